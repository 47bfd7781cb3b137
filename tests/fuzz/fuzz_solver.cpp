// Fuzz target: the library on small models drawn from the bytes, with
// entries from a palette of NaN, infinities, +-1e20, +-1e300, -2e20, a
// denormal and small multiples of 1/8 (ties), and constraint rows from a
// palette of zero, tiny, huge and plain coefficients. A refused model must
// be refused as CInvalidModel; an accepted one holds only finite entries
// within +-1e20, and under any sequence of Iterate and SubgradientStep
// (biases >= 0) the dual (once below 1e20) stays above the brute-force
// optimum and the best
// primal below it, and the decoder's labelling is in range, meets the rows
// as given when it has a value, and is worth what the tables say.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include "CMRF.h"
#include "CMRFDecode.h"
#include "FuzzFile.h"

namespace {

using Solver = pelmor::CMRF<unsigned char, int, double>;
using Decoder = pelmor::CDecoder<unsigned char, int, double>;
using Labels = std::vector<unsigned char>;

class CBytes {
public:
    CBytes(const std::uint8_t* d, std::size_t n) : m_D(d), m_N(n) {}
    unsigned take() { return m_P < m_N ? m_D[m_P++] : 0; }
    bool empty() const { return m_P >= m_N; }

private:
    const std::uint8_t* m_D;
    std::size_t m_N, m_P = 0;
};

double potential(unsigned b) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    static const double odd[] = {std::nan(""), inf, -inf, 1e20, -1e20, 1e300, -1e300,
                                 5e-324, -2e20, 1e20 * (1 + 1e-15)};
    return b < 10 ? odd[b] : (double(b) - 10) / 8.0 - 15.0;
}

double coefficient(unsigned b) {
    static const double odd[] = {0, 0, 1e-200, -2.98e-45, 1e200, 1e-150, 1e150, 1e300,
                                 std::nan(""), std::numeric_limits<double>::infinity()};
    return b < 10 ? odd[b] : (double(b % 16) - 8) / 2.0;
}

struct Model {
    int n = 0;
    std::vector<unsigned char> dim;
    std::vector<std::pair<int, int>> edges;
    std::vector<double> node, edge, W, b;
    int m = 0;

    double objective(const Labels& x) const {
        double v = 0;
        std::size_t off = 0;
        for (int i = 0; i < n; ++i) v += node[off + x[i]], off += dim[i];
        off = 0;
        for (auto [u, w] : edges) v += edge[off + x[u] * dim[w] + x[w]], off += dim[u] * dim[w];
        return v;
    }
    bool feasible(const Labels& x) const {
        for (int r = 0; r < m; ++r) {
            double s = b[r];
            for (int j = 0; j < n; ++j) s = s - W[r * n + j] * x[j];
            if (s < 0) return false;
        }
        return true;
    }
};

Model draw(CBytes& in) {
    Model md;
    md.n = 1 + in.take() % 5;
    for (int i = 0; i < md.n; ++i) md.dim.push_back(static_cast<unsigned char>(1 + in.take() % 3));
    for (int e = 0, ne = int(in.take() % 7); e < ne && md.n > 1; ++e) {
        const int u = int(in.take() % md.n), v = int(in.take() % md.n);
        if (u != v) md.edges.emplace_back(u, v);
    }
    for (int i = 0; i < md.n; ++i)
        for (int k = 0; k < md.dim[i]; ++k) md.node.push_back(potential(in.take()));
    for (auto [u, v] : md.edges)
        for (int k = 0; k < md.dim[u] * md.dim[v]; ++k) md.edge.push_back(potential(in.take()));
    md.m = int(in.take() % 3);
    for (int r = 0; r < md.m; ++r) {
        for (int j = 0; j < md.n; ++j) md.W.push_back(coefficient(in.take()));
        md.b.push_back(coefficient(in.take()) * (in.take() % 2 ? 1 : -1));
    }
    return md;
}

// The best objective among the labellings that meet the rows; -inf if none.
double bruteForce(const Model& md) {
    double best = -std::numeric_limits<double>::infinity();
    for (Labels x(md.n, 0);;) {
        if (md.feasible(x)) best = std::max(best, md.objective(x));
        int i = 0;
        while (i < md.n && ++x[i] == md.dim[i]) x[i++] = 0;
        if (i == md.n) return best;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (std::cout.setstate(std::ios::failbit), true);
    (void)quiet;
    CBytes in(data, size);
    const Model md = draw(in);
    double scale = 1;  // rounding is relative to the entries' size
    for (double v : md.node) scale += std::fabs(v);
    for (double v : md.edge) scale += std::fabs(v);
    Solver* made = nullptr;
    try {
        made = new Solver(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), md.m,
                          md.m ? md.W.data() : nullptr, md.m ? md.b.data() : nullptr);
    } catch (const pelmor::CInvalidModel&) {
        return 0;
    }
    std::unique_ptr<Solver> s(made);
    fuzz::check(std::isfinite(scale) && scale < 1e22, "accepted tables are finite, within 1e20");
    const double opt = bruteForce(md);
    const double tol = 1e-9 * scale;
    for (int op = 0; op < 8 && !in.empty(); ++op) {
        const unsigned c = in.take();
        if (c % 3 == 0) s->SubgradientStep(c % 2 ? 0.1 : (c % 4 ? 0.0 : 1.0));
        else s->Iterate();
        if (opt > -std::numeric_limits<double>::infinity()) {
            // 1e20 is "no bound yet" (a sum of +1e20 entries can pass it).
            fuzz::check(s->m_BestDual >= 1e20 || s->m_BestDual >= opt - tol,
                        "the dual bound is above the optimum");
            // -1e20 is "no labelling yet" (a sum of -1e20 entries lies below it).
            fuzz::check(s->m_BestPrimal <= -1e20 || s->m_BestPrimal <= opt + tol,
                        "the best primal is below the optimum");
        }
    }
    Decoder dec(*s);
    dec.Polish();
    if (dec.m_BestValue != Decoder::kNoValue) {
        const Labels& x = dec.m_BestLabel;
        fuzz::check(int(x.size()) == md.n, "one label per node");
        for (int j = 0; j < md.n; ++j) fuzz::check(x[j] < md.dim[j], "labels in range");
        fuzz::check(md.feasible(x) && s->MeetsGivenRows(x), "the decoded labelling meets the rows");
        fuzz::check(std::fabs(dec.m_BestValue - md.objective(x)) <= tol,
                    "the decoded labelling is worth what it says");
        fuzz::check(dec.m_BestValue <= opt + tol, "nothing beats the optimum");
    }
    return 0;
}
