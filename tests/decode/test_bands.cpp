// Band moves: grid shapes read off the edge pattern, exact moves against
// brute force on grids and general graphs small enough for one band, the
// constraints kept, and frustrated grids where the bands beat the moves
// without them.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "CMRFDecode.h"
#include "TestModels.h"

using namespace testmodels;

namespace {

using Decoder = pelmor::CDecoder<unsigned char, int, double>;
using Labels = std::vector<unsigned char>;

double tol(double v) { return 1e-9 * (1 + std::fabs(v)); }

Model randomValues(std::mt19937& rng, int n, int labels, EdgeList edges) {
    Model md;
    md.n = n;
    md.dim.assign(n, static_cast<unsigned char>(labels));
    md.edges = std::move(edges);
    std::uniform_real_distribution<double> val(-5.0, 5.0);
    for (int i = 0; i < n * labels; ++i) md.node.push_back(val(rng));
    for (std::size_t e = 0; e < md.edges.size() * labels * labels; ++e) md.edge.push_back(val(rng));
    return md;
}

Labels randomLabels(std::mt19937& rng, const Model& md) {
    Labels x(md.n);
    for (int j = 0; j < md.n; ++j) x[j] = static_cast<unsigned char>(rng() % md.dim[j]);
    return x;
}

// Exact optimum of a two-label grid without wrap by a row-to-row transfer
// over all 2^C labellings of a row.
double gridOptimum(const Model& md, int R, int C) {
    const int S = 1 << C;
    auto node = [&](int v, int k) { return md.node[2 * v + k]; };
    // Edge tables by their ends, as gridEdges lays them out (no flip, no wrap).
    std::vector<int> right(md.n, -1), down(md.n, -1);
    for (std::size_t e = 0; e < md.edges.size(); ++e) {
        const auto [u, v] = md.edges[e];
        (v == u + 1 ? right : down)[u] = static_cast<int>(e);
    }
    auto pair = [&](int e, int a, int b) { return md.edge[4 * e + 2 * a + b]; };
    auto rowValue = [&](int r, int s) {
        double v = 0;
        for (int c = 0; c < C; ++c) {
            v += node(r * C + c, (s >> c) & 1);
            if (c + 1 < C) v += pair(right[r * C + c], (s >> c) & 1, (s >> (c + 1)) & 1);
        }
        return v;
    };
    std::vector<double> best(S), next(S);
    for (int s = 0; s < S; ++s) best[s] = rowValue(0, s);
    for (int r = 1; r < R; ++r) {
        for (int s = 0; s < S; ++s) {
            double top = -1e300;
            for (int p = 0; p < S; ++p) {
                double v = best[p];
                for (int c = 0; c < C; ++c)
                    v += pair(down[(r - 1) * C + c], (p >> c) & 1, (s >> c) & 1);
                top = std::max(top, v);
            }
            next[s] = top + rowValue(r, s);
        }
        best.swap(next);
    }
    return *std::max_element(best.begin(), best.end());
}

}  // namespace

TEST(Bands, GridShapeFromTheEdgePattern) {
    struct Case {
        int R, C;
        bool wrapRows, wrapCols, flip;
    };
    const Case cases[] = {{4, 5, false, false, false}, {4, 5, true, false, true},
                          {3, 6, false, true, false},  {5, 5, true, true, true},
                          {2, 7, false, false, true},  {20, 20, true, true, false}};
    std::mt19937 rng(12);
    for (const Case& c : cases) {
        const Model md = randomValues(rng, c.R * c.C, 2, gridEdges(c.R, c.C, c.wrapRows, c.wrapCols, c.flip));
        Solver s = md.solver();
        const Decoder dec(s);
        EXPECT_EQ(dec.GridRows(), c.R) << c.R << "x" << c.C;
        EXPECT_EQ(dec.GridCols(), c.C) << c.R << "x" << c.C;
        EXPECT_EQ(dec.GridWrapsRows(), c.wrapRows) << c.R << "x" << c.C;
        EXPECT_EQ(dec.GridWrapsCols(), c.wrapCols) << c.R << "x" << c.C;
        EXPECT_GE(dec.BandRows(), 2);
        EXPECT_GT(dec.BandCount(), 0u);
    }
    // A diagonal is no grid edge: bands of breadth-first nodes instead.
    EdgeList edges = gridEdges(4, 4, false, false, false);
    edges.emplace_back(0, 5);
    const Model md = randomValues(rng, 16, 2, edges);
    Solver s = md.solver();
    const Decoder dec(s);
    EXPECT_EQ(dec.GridRows(), 0);
    EXPECT_GT(dec.BandCount(), 0u);
    // A tree needs no bands: its block moves are exact.
    const Model chain = randomValues(rng, 6, 3, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}});
    Solver sc = chain.solver();
    EXPECT_EQ(Decoder(sc).BandCount(), 0u);
}

TEST(Bands, OneRoundOfBandMovesSolvesSmallModels) {
    // Small enough for one band over every node: the move from any
    // labelling is the optimum (on reparametrised tables too).
    struct Case {
        int R, C;  // C == 0: a random graph on R nodes with `extra` edges
        bool wrapRows, wrapCols;
        int labels, iterations, extra;
    };
    const Case cases[] = {{3, 4, false, false, 2, 0, 0}, {4, 4, true, false, 2, 3, 0},
                          {3, 3, true, true, 3, 0, 0},   {2, 5, false, true, 2, 5, 0},
                          {4, 3, true, true, 2, 1, 0},   {9, 0, false, false, 2, 0, 20},
                          {7, 0, false, false, 3, 4, 12}, {8, 0, false, false, 2, 2, 28},
                          {6, 0, false, false, 4, 0, 9}};
    std::mt19937 rng(2026);
    for (const Case& c : cases) {
        for (int rep = 0; rep < 4; ++rep) {
            EdgeList edges;
            int n = c.R * std::max(c.C, 1);
            if (c.C > 0) {
                edges = gridEdges(c.R, c.C, c.wrapRows, c.wrapCols, rep % 2 == 1);
            } else if (c.extra == n * (n - 1) / 2) {
                for (int u = 0; u < n; ++u)
                    for (int v = u + 1; v < n; ++v) edges.emplace_back(u, v);
            } else {
                // A spanning path in shuffled order, then random chords.
                std::vector<int> perm(n);
                std::iota(perm.begin(), perm.end(), 0);
                std::shuffle(perm.begin(), perm.end(), rng);
                for (int i = 1; i < n; ++i) edges.emplace_back(perm[i - 1], perm[i]);
                while (static_cast<int>(edges.size()) < n - 1 + c.extra) {
                    const int u = rng() % n, v = rng() % n;
                    if (u != v) edges.emplace_back(u, v);
                }
            }
            const Model md = randomValues(rng, n, c.labels, edges);
            Labels opt;
            const double best = bruteForce(md, &opt);
            Solver s = md.solver();
            for (int it = 0; it < c.iterations; ++it) s.Iterate();
            Decoder dec(s);
            ASSERT_GT(dec.BandCount(), 0u);
            Labels x = randomLabels(rng, md);
            const double before = md.objective(x);
            const double gain = dec.BandMoves(x);
            EXPECT_NEAR(md.objective(x), best, tol(best)) << "n " << n << " rep " << rep;
            EXPECT_NEAR(gain, md.objective(x) - before, 1e-7 * (1 + std::fabs(best)));
            // Already optimal: nothing left to gain.
            EXPECT_EQ(dec.BandMoves(x), 0.0);
        }
    }
}

TEST(Bands, ConstraintsHoldThroughBandMoves) {
    // Grids with rows that often cut off the unconstrained optimum: every
    // result is feasible, never below its start, never above the optimum.
    std::mt19937 rng(77);
    int cut = 0, moved = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const int R = 3, C = 3 + trial % 2, labels = C == 3 && trial % 4 == 0 ? 3 : 2;
        Model md = randomValues(rng, R * C, labels, gridEdges(R, C, trial % 3 == 0, false, false));
        md.m = 1 + trial % 2;
        std::uniform_real_distribution<double> coef(0.1, 2.0);
        for (int r = 0; r < md.m; ++r) {
            double total = 0;
            for (int j = 0; j < md.n; ++j) {
                md.W.push_back(coef(rng));
                total += md.W.back() * (md.dim[j] - 1);
            }
            md.b.push_back(total * 0.3);
        }
        const double best = bruteForce(md);
        Model free = md;
        free.m = 0;
        free.W.clear();
        free.b.clear();
        cut += bruteForce(free) > best + tol(best);
        Solver s = md.solver();
        Decoder dec(s);
        for (int p = 0; p < 4; ++p) {
            Labels x(md.n, 0);  // all zero meets every row (positive coefficients)
            for (int j = 0; j < md.n; ++j)
                if (rng() % 4 == 0) x[j] = 1;
            if (!dec.Feasible(x)) x.assign(md.n, 0);
            const double start = md.objective(x);
            moved += dec.BandMoves(x) > 0;
            EXPECT_TRUE(md.feasible(x, 1e-9)) << "trial " << trial;
            EXPECT_GE(md.objective(x), start - tol(start));
            const double v = dec.Improve(x, Decoder::kFinalRounds);
            EXPECT_TRUE(md.feasible(x, 1e-9)) << "trial " << trial;
            EXPECT_LE(v, best + tol(best));
        }
    }
    EXPECT_GT(cut, 10);  // the rows did bind
    EXPECT_GT(moved, 5);  // and band moves were taken within them
}

TEST(Bands, FrustratedGridsGainOverTheMovesWithoutBands) {
    // +-1 couplings on two-label grids: the search with bands (the final
    // rounds) never ends below the one without (the rounds between
    // iterations), and on 8 x 8 grids, one band high, it is exact.
    struct Case {
        int side;
        bool wrap;
        int seeds;
    };
    const Case cases[] = {{8, false, 4}, {20, false, 2}, {20, true, 2}};
    std::mt19937 rng(4711);
    for (const Case& c : cases) {
        int exact = 0;
        for (int seed = 0; seed < c.seeds; ++seed) {
            const Model md = frustratedGrid(rng, c.side, c.side, c.wrap);
            Solver s = md.solver();
            for (int it = 0; it < 30; ++it) s.Iterate();
            Decoder dec(s);
            Labels x;
            dec.Decode(x);
            Labels y = x;
            const double without = dec.Improve(x, Decoder::kDefaultRounds);
            const double with = dec.Improve(y, Decoder::kFinalRounds);
            EXPECT_GE(with, without - tol(without)) << c.side << " seed " << seed;
            if (c.side == 8) {
                const double opt = gridOptimum(md, c.side, c.side);
                EXPECT_NEAR(md.objective(y), opt, tol(opt)) << "seed " << seed;
                exact += std::fabs(md.objective(y) - opt) <= tol(opt);
            }
        }
        if (c.side == 8) {
            EXPECT_EQ(exact, c.seeds);
        }
    }
}
