// Value against processor time for the stages after the iterations: the
// loop with decoding and band moves but no search, then the neighbourhood
// search with growing time budgets, on UAI models and generated frustrated
// grids (+-1 couplings, two labels, weak fields).
//   search_experiment [--budgets 0.25,0.5,1,2] [--steps] [--seed S] [--no-tighten]
//                     [--grids [K]] file.uai ...
// --steps: the budgets are step counts (no time limit; the values are then
// the same on every machine). --no-tighten: without the tightening stage,
// so the search is what closes a gap. --grids K: K frustrated grids of each
// size (default 3).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "BenchModels.h"
#include "ExperimentModel.h"

namespace {

using Options = pelmor::SolveOptions<unsigned char, int, double>;

using experiment::Model;

Model frustratedGrid(int w, std::uint64_t seed) {
    benchmodels::Rng rng{seed};
    return experiment::spinGrid(
        w, [&] { return 0.1 * rng.symmetric(); },
        [&] { return rng.next() % 2 ? 1.0 : -1.0; });
}

// Exact optimum of a frustratedGrid by dynamic programming over the labels
// of the last w nodes in row-major order (2^w states; w <= 20 here).
double gridOptimum(const Model& p, int w) {
    const std::size_t S = std::size_t(1) << w;
    std::vector<int> right(p.N, -1), down(p.N, -1);
    for (std::size_t e = 0; e < p.edges.size(); ++e)
        (p.edges[e].second == p.edges[e].first + 1 ? right : down)[p.edges[e].first] = int(e);
    std::vector<double> cur(S, -1e300), next(S);
    cur[0] = 0;
    for (int i = 0; i < p.N; ++i) {
        const int c = i % w;
        std::fill(next.begin(), next.end(), -1e300);
        for (std::size_t s = 0; s < S; ++s) {
            if (cur[s] == -1e300) continue;
            for (int k = 0; k < 2; ++k) {
                double v = cur[s] + p.nodePot[2 * i + k];
                if (i >= w) v += p.edgePot[4 * down[i - w] + 2 * (s & 1) + k];
                if (c > 0) v += p.edgePot[4 * right[i - 1] + 2 * ((s >> (w - 1)) & 1) + k];
                const std::size_t t = (s >> 1) | (std::size_t(k) << (w - 1));
                if (v > next[t]) next[t] = v;
            }
        }
        cur.swap(next);
    }
    return *std::max_element(cur.begin(), cur.end());
}

struct Setup {
    std::vector<double> budgets{0.25, 0.5, 1, 2};
    bool steps = false, tighten = true;
    std::uint64_t seed = 1;
};

void run(const std::string& name, const Model& md, const Setup& setup) {
    const auto m = experiment::view(md);
    Options o;
    o.seed = setup.seed;
    o.tighten = setup.tighten;
    o.searchTime = 0;
    const auto base = pelmor::Solve(m, o);
    std::printf("%-18s %6d %12.4f %12.4f %7.3f", name.c_str(), base.iterations,
                base.dual + md.offset, base.primal + md.offset, base.seconds);
    for (const double b : setup.budgets) {
        if (setup.steps) {
            o.searchSteps = static_cast<std::int64_t>(b);
            o.searchTime = -1;
        } else {
            o.searchTime = b;
        }
        const auto r = pelmor::Solve(m, o);
        std::printf(" %12.4f %6.3f", r.primal + md.offset, r.seconds);
    }
    o.searchTime = -1;
    o.searchSteps = -1;
    const auto def = pelmor::Solve(m, o);
    std::printf(" | %12.4f %6.3f", def.primal + md.offset, def.seconds);
    if (name.rfind("frustrated20", 0) == 0) std::printf("  optimum %.4f", gridOptimum(md, 20));
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Setup setup;
    int grids = 0;
    std::vector<std::string> files;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--budgets") && a + 1 < argc) {
            setup.budgets.clear();
            std::stringstream ss(argv[++a]);
            for (std::string t; std::getline(ss, t, ',');)
                setup.budgets.push_back(std::atof(t.c_str()));
        } else if (!std::strcmp(argv[a], "--seed") && a + 1 < argc) {
            setup.seed = std::strtoull(argv[++a], nullptr, 10);
        } else if (!std::strcmp(argv[a], "--steps")) {
            setup.steps = true;
        } else if (!std::strcmp(argv[a], "--no-tighten")) {
            setup.tighten = false;
        } else if (!std::strcmp(argv[a], "--grids")) {
            grids = a + 1 < argc && std::isdigit(argv[a + 1][0]) ? std::atoi(argv[++a]) : 3;
        } else {
            files.push_back(argv[a]);
        }
    }
    std::printf("%-18s %6s %12s %12s %7s", "model", "iters", "dual", "no search", "s");
    for (const double b : setup.budgets)
        std::printf(setup.steps ? " %9.0f st: value  s" : " %9.2fs: value  s", b);
    std::printf(" | %12s %6s\n", "default", "s");
    for (const std::string& f : files) {
        run(f.substr(f.find_last_of('/') + 1), quorbel::readUai(f), setup);
    }
    for (const int w : {20, 40})
        for (int g = 1; g <= grids; ++g)
            run("frustrated" + std::to_string(w) + "#" + std::to_string(g),
                frustratedGrid(w, std::uint64_t(g)), setup);
}
