// Runs the iteration until the bound stalls, then the tightening stage, on
// UAI models and on generated frustrated grids, and reports the bounds, the
// best labelling found (decoded from the solver's and the tightened tables,
// then polished) and the stage's processor time.
//   tighten_experiment [--iters N] [--time S] [--grids K] [--size W] file.uai ...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CMRFDecode.h"
#include "CMRFTighten.h"
#include "UaiModel.h"

namespace {

using Solver = pelmor::CMRF<unsigned char, int, double>;
using Decoder = pelmor::CDecoder<unsigned char, int, double>;
using Tightener = pelmor::CTightener<unsigned char, int, double>;

struct Plain {
    int n = 0;
    std::vector<unsigned char> dim;
    std::vector<std::pair<int, int>> edges;
    std::vector<double> node, edge;
    double offset = 0;
};

// Binary spin glass on a WxW grid: couplings +-U(0,1) and weak fields.
Plain frustratedGrid(int w, unsigned seed, double field) {
    Plain p;
    p.n = w * w;
    p.dim.assign(p.n, 2);
    std::srand(seed);
    auto u = [] { return 2.0 * std::rand() / RAND_MAX - 1.0; };
    for (int i = 0; i < p.n; ++i) {
        p.node.push_back(0);
        p.node.push_back(field * u());
    }
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            for (int j : {x + 1 < w ? i + 1 : -1, y + 1 < w ? i + w : -1}) {
                if (j < 0) continue;
                p.edges.emplace_back(i, j);
                const double J = u();
                p.edge.insert(p.edge.end(), {J, -J, -J, J});
            }
        }
    return p;
}

double cpu() { return double(std::clock()) / CLOCKS_PER_SEC; }

void run(const std::string& name, const Plain& md, int iters, double timeLimit) {
    Solver s(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), 0, nullptr, nullptr);
    Decoder dec(s);
    double t0 = cpu(), prev = 1e20;
    int it = 0;
    while (it < iters) {
        s.Iterate();
        ++it;
        if (it % 10 == 0) dec.Polish();
        if (std::fabs(s.m_BestDual - prev) < 1e-6) break;
        prev = s.m_BestDual;
    }
    dec.Polish(Decoder::kFinalRounds);
    const double tIter = cpu() - t0;
    const double solverDual = s.m_BestDual;
    t0 = cpu();
    Tightener t(s);
    pelmor::TightenOptions o;
    o.timeLimit = timeLimit;
    if (std::getenv("STALL")) o.stallTol = std::atof(std::getenv("STALL"));
    o.primal = dec.m_BestValue;
    o.gapTol = 1e-6 * std::fabs(dec.m_BestValue);
    std::vector<unsigned char> x;
    o.callbackEvery = std::getenv("EVERY") ? std::atoi(std::getenv("EVERY")) : 10;
    o.onRound = [&](double, double& primal) {
        t.Decode(x);
        dec.Consider(x);
        primal = dec.m_BestValue;
        return true;
    };
    const pelmor::TightenResult r = t.Run(o);
    t.Decode(x);
    dec.Consider(x, Decoder::kFinalRounds);
    const double tT = cpu() - t0;
    const double P = dec.m_BestValue;
    std::printf("%-18s it %5d  primal %12.4f  dual %12.4f (gap %6.2f%%)  tightened %12.4f "
                "(gap %7.4f%%)  clusters %6zu/%zu  rounds %5d  t_iter %7.3f  t_tight %7.3f%s\n",
                name.c_str(), it, P + md.offset, solverDual + md.offset,
                100 * (solverDual - P) / std::fabs(P), r.dual + md.offset,
                100 * (r.dual - P) / std::fabs(P), r.clusters, r.candidates, r.rounds, tIter, tT,
                r.closed ? "  closed" : "");
}

}  // namespace

int main(int argc, char** argv) {
    int iters = 1000, grids = 0, size = 40;
    double timeLimit = 60, field = 0.2;
    std::vector<std::string> files;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--iters") && a + 1 < argc) iters = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--time") && a + 1 < argc) timeLimit = std::atof(argv[++a]);
        else if (!std::strcmp(argv[a], "--grids") && a + 1 < argc) grids = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--size") && a + 1 < argc) size = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--field") && a + 1 < argc) field = std::atof(argv[++a]);
        else files.push_back(argv[a]);
    }
    for (const std::string& f : files) {
        const quorbel::UaiModel u = quorbel::readUai(f);
        Plain p{u.N, u.nodeDim, u.edges, u.nodePot, u.edgePot, u.offset};
        run(f.substr(f.find_last_of('/') + 1), p, iters, timeLimit);
    }
    for (int g = 0; g < grids; ++g)
        run("grid" + std::to_string(size) + "#" + std::to_string(g), frustratedGrid(size, 1000 + g, field),
            iters, timeLimit);
}
