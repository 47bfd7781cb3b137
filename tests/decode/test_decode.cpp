// Decoding and local search against brute force on small seeded models:
// decoding a converged tree is optimal, one block move solves a chain with
// fixed ends, the search never loses value or feasibility, and the objective
// read from the reparametrised tables is the original one.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <numeric>
#include <stdexcept>

#include "CMRFDecode.h"
#include "TestModels.h"

using namespace testmodels;

namespace {

using Decoder = pelmor::CDecoder<unsigned char, int, double>;
using Labels = std::vector<unsigned char>;

double tol(double v) { return 1e-9 * (1 + std::fabs(v)); }

// Best objective over the labellings that agree with `fixed` wherever
// `isFixed` is set (no constraints).
double bruteForceWith(const Model& md, const std::vector<char>& isFixed, const Labels& fixed,
                      Labels* arg) {
    Labels x = fixed;
    for (int i = 0; i < md.n; ++i)
        if (!isFixed[i]) x[i] = 0;
    double best = -1e300;
    for (;;) {
        const double v = md.objective(x);
        if (v > best) {
            best = v;
            *arg = x;
        }
        int i = 0;
        while (i < md.n && (isFixed[i] || ++x[i] == md.dim[i])) {
            if (!isFixed[i]) x[i] = 0;
            ++i;
        }
        if (i == md.n) return best;
    }
}

Labels randomLabels(std::mt19937& rng, const Model& md) {
    Labels x(md.n);
    for (int j = 0; j < md.n; ++j) x[j] = static_cast<unsigned char>(rng() % md.dim[j]);
    return x;
}

// Random values on a given graph.
Model onGraph(std::mt19937& rng, std::vector<unsigned char> dim, EdgeList edges) {
    Model md;
    md.n = static_cast<int>(dim.size());
    md.dim = std::move(dim);
    md.edges = std::move(edges);
    std::uniform_real_distribution<double> val(-5.0, 5.0);
    for (int i = 0; i < md.n; ++i)
        for (int k = 0; k < md.dim[i]; ++k) md.node.push_back(val(rng));
    for (auto [u, v] : md.edges)
        for (int k = 0; k < md.dim[u] * md.dim[v]; ++k) md.edge.push_back(val(rng));
    return md;
}

// A random tree whose node numbering is shuffled and whose edges point
// either way, so index order is not a tree order.
Model randomTree(std::mt19937& rng, int n, int maxLabels) {
    std::vector<int> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    EdgeList edges;
    for (int i = 1; i < n; ++i) {
        int u = perm[i], v = perm[rng() % i];
        if (rng() % 2) std::swap(u, v);
        edges.emplace_back(u, v);
    }
    std::vector<unsigned char> dim(n);
    for (auto& d : dim) d = static_cast<unsigned char>(1 + rng() % maxLabels);
    return onGraph(rng, dim, edges);
}

// Runs Iterate until the dual stops moving (or the limit).
void converge(Solver& s, int limit) {
    double prev = 1e300;
    for (int it = 0; it < limit; ++it) {
        s.Iterate();
        if (std::fabs(s.m_BestDual - prev) < 1e-13 * (1 + std::fabs(prev))) return;
        prev = s.m_BestDual;
    }
}

}  // namespace

TEST(Decode, WorkedExampleDecodeThenBlockMove) {
    // Node 0 prefers label 1 on its own, but the pair (0, 1) is worth 5.
    Model md;
    md.n = 2;
    md.dim = {2, 2};
    md.edges = {{0, 1}};
    md.node = {0, 1, 0, 0};
    md.edge = {0, 5, 0, 0};
    Solver s = md.solver();
    Decoder dec(s);
    Labels x;
    dec.Decode(x);
    EXPECT_EQ(x, (Labels{1, 0}));
    EXPECT_EQ(dec.Objective(x), 1.0);
    // Neither node gains alone; the block move over the edge does.
    EXPECT_EQ(dec.Improve(x), 5.0);
    EXPECT_EQ(x, (Labels{0, 1}));
    EXPECT_EQ(dec.ForestCount(), 1u);
}

TEST(Decode, NodeWithNoCandidateKeepsTheSolversLabel) {
    Model md;
    md.n = 2;
    md.dim = {3, 2};
    md.node = {-3e20, -2e20, -5e20, 1, 2};
    Solver s = md.solver(pelmor::ValueCheck::Accept);
    s.m_Label[0] = 2;  // as a caller may have left it
    Labels x;
    Decoder(s).Decode(x);
    EXPECT_EQ(x, (Labels{2, 1}));
}

TEST(Decode, EmptyModel) {
    Model md;
    Solver s = md.solver();
    Decoder dec(s);
    EXPECT_EQ(dec.ForestCount(), 0u);
    EXPECT_EQ(dec.Polish(), 0.0);
    EXPECT_EQ(dec.m_BestValue, 0.0);
    EXPECT_TRUE(dec.m_BestLabel.empty());
}

TEST(Decode, ConvergedTreeDecodesToTheOptimum) {
    std::mt19937 rng(20240611);
    for (int trial = 0; trial < 60; ++trial) {
        const Model md = randomTree(rng, 2 + trial % 8, 1 + trial % 4);
        Labels opt;
        const double best = bruteForce(md, &opt);
        Solver s = md.solver();
        converge(s, 20000);
        ASSERT_NEAR(s.m_BestDual, best, 1e-6 * (1 + std::fabs(best))) << "trial " << trial;
        const Labels x = pelmor::DecodeLabelling(s);
        EXPECT_EQ(x, opt) << "trial " << trial;
        EXPECT_NEAR(pelmor::LabellingObjective(s, x), best, tol(best));
    }
}

TEST(Decode, OneBlockMoveSolvesAChainWithFixedEnds) {
    struct Case {
        int n;
        int maxLabels;
        bool parallel;  // a second edge between nodes 2 and 3
        int iterations;  // sweeps before the move: the tables are reparametrised
    };
    const Case cases[] = {{3, 4, false, 0},   {8, 3, false, 0}, {8, 4, false, 7},
                          {9, 5, true, 0},    {9, 3, true, 4},  {12, 2, false, 3},
                          {3, 255, false, 2}, {4, 40, true, 1}};
    std::mt19937 rng(777);
    for (const Case& c : cases) {
        for (int rep = 0; rep < 5; ++rep) {
            EdgeList edges;
            for (int i = 0; i + 1 < c.n; ++i)
                edges.push_back(rng() % 2 ? std::make_pair(i, i + 1) : std::make_pair(i + 1, i));
            if (c.parallel) edges.emplace_back(3, 2);
            std::vector<unsigned char> dim(c.n);
            for (auto& d : dim) d = static_cast<unsigned char>(1 + rng() % c.maxLabels);
            const Model md = onGraph(rng, dim, edges);
            Solver s = md.solver();
            for (int it = 0; it < c.iterations; ++it) s.Iterate();

            Labels x = randomLabels(rng, md);
            std::vector<char> isFixed(c.n, 0);
            isFixed[0] = isFixed[c.n - 1] = 1;
            Labels opt;
            const double best = bruteForceWith(md, isFixed, x, &opt);
            const double before = md.objective(x);

            std::vector<int> interior;
            for (int i = 1; i + 1 < c.n; ++i) interior.push_back(i);
            Decoder dec(s);
            const double gain = dec.BlockMove(x, interior);
            EXPECT_EQ(x, opt) << "n " << c.n << " rep " << rep;
            EXPECT_NEAR(gain, best - before, tol(best));
        }
    }
}

TEST(Decode, LocalSearchKeepsValueAndFeasibility) {
    std::mt19937 rng(4242);
    int starts = 0, repaired = 0;
    for (int trial = 0; trial < 150; ++trial) {
        RandomShape shape;
        shape.nodes = 3 + trial % 6;
        shape.edges = trial % 11;
        shape.maxLabels = 2 + trial % 3;
        shape.constraints = trial % 4;
        shape.coefSign = trial % 3 - 1;
        shape.integerValues = trial % 5 == 0;
        const Model md = randomModel(rng, shape);
        Solver s = md.solver();
        {
            CoutCapture quiet;
            for (int it = 0; it < trial % 4; ++it) s.Iterate();
            if (trial % 7 == 3) s.SubgradientStep(0.5);
        }
        Decoder dec(s);
        for (int p = 0; p < 6; ++p) {
            Labels x = randomLabels(rng, md);
            const Labels x0 = x;
            const bool wasFeasible = dec.Feasible(x);
            const double v = dec.Improve(x);
            if (v == Decoder::kNoValue) {
                EXPECT_FALSE(wasFeasible);
                EXPECT_EQ(x, x0);  // a failed repair leaves the labelling alone
                continue;
            }
            ASSERT_TRUE(dec.Feasible(x)) << "trial " << trial;
            EXPECT_TRUE(md.feasible(x, 1e-9)) << "trial " << trial;
            EXPECT_EQ(v, dec.Objective(x));
            EXPECT_NEAR(md.objective(x), v, tol(v));
            if (wasFeasible) {
                ++starts;
                EXPECT_GE(v, dec.Objective(x0)) << "trial " << trial;
            } else {
                ++repaired;
            }
            // No single feasible label change gains.
            for (int j = 0; j < md.n; ++j)
                for (int k = 0; k < md.dim[j]; ++k) {
                    Labels y = x;
                    y[j] = static_cast<unsigned char>(k);
                    if (dec.Feasible(y)) {
                        EXPECT_LE(dec.Objective(y), v + tol(v));
                    }
                }
        }
    }
    EXPECT_GT(starts, 300);  // the check above must have had work to do
    EXPECT_GT(repaired, 20);
}

TEST(Decode, ABlockMoveOnAConstraintBoundaryFollowsTheExactSlack) {
    // Three nodes on a chain whose edges reward (1, 1) and punish mixed
    // pairs: no single node gains, the block move to (1, 1, 1) does, and it
    // lands exactly on the constraint w . x <= w0 + w1 + w2. Its tracked
    // slack is summed in another order than the exact one, so the move is
    // taken exactly when the solver's evaluation would accept (1, 1, 1).
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coef(0.05, 3.0);
    int taken = 0, refused = 0;
    for (int trial = 0; trial < 200; ++trial) {
        Model md;
        md.n = 3;
        md.dim = {2, 2, 2};
        md.edges = {{0, 1}, {1, 2}};
        md.node = {0, -1, 0, -1, 0, -1};
        md.edge = {0, -5, -5, 3, 0, -5, -5, 3};
        md.m = 1;
        md.W = {coef(rng), coef(rng), coef(rng)};
        md.b = {md.W[0] + md.W[1] + md.W[2]};
        Solver s = md.solver();
        Decoder dec(s);
        Labels x{0, 0, 0};
        const bool ok = dec.Feasible(Labels{1, 1, 1});
        dec.Improve(x);
        EXPECT_EQ(x, (ok ? Labels{1, 1, 1} : Labels{0, 0, 0})) << "trial " << trial;
        ++(ok ? taken : refused);
    }
    EXPECT_GT(taken, 0);
    EXPECT_GT(refused, 0);
}

TEST(Decode, PolishKeepsTheBestFeasibleLabelling) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 40; ++trial) {
        RandomShape shape;
        shape.nodes = 3 + trial % 5;
        shape.edges = 2 + trial % 9;
        shape.maxLabels = 2 + trial % 3;
        shape.constraints = trial % 3;
        shape.coefSign = trial % 3 - 1;
        const Model md = randomModel(rng, shape);
        const double opt = bruteForce(md);
        Solver s = md.solver();
        Decoder dec(s);
        double kept = Decoder::kNoValue;
        for (int it = 0; it < 30; ++it) {
            s.Iterate();
            // A repeated decoded labelling reuses the last search: it must
            // give what a fresh search gives.
            const double fresh = Decoder(s).Polish();
            const double v = dec.Polish();
            if (fresh == Decoder::kNoValue) {
                EXPECT_EQ(v, Decoder::kNoValue);
            } else {
                EXPECT_NEAR(v, fresh, tol(fresh));
            }
            EXPECT_GE(dec.m_BestValue, kept);
            kept = dec.m_BestValue;
        }
        if (kept == Decoder::kNoValue) continue;
        EXPECT_TRUE(md.feasible(dec.m_BestLabel, 1e-9));
        EXPECT_NEAR(md.objective(dec.m_BestLabel), kept, tol(kept));
        EXPECT_LE(kept, opt + tol(opt));
    }
}

TEST(Decode, TableObjectiveIsTheOriginalObjective) {
    std::mt19937 rng(31337);
    for (int trial = 0; trial < 60; ++trial) {
        RandomShape shape;
        shape.nodes = 2 + trial % 9;
        shape.edges = trial % 14;
        shape.maxLabels = 1 + trial % 6;
        shape.constraints = trial % 3;
        shape.coefSign = trial % 3 - 1;
        const Model md = randomModel(rng, shape);
        Solver s = md.solver();
        Decoder dec(s);
        CoutCapture quiet;
        for (int it = 0; it < 8; ++it) {
            if (it % 4 == 3)
                s.SubgradientStep(0.3);
            else
                s.Iterate();
            for (int p = 0; p < 5; ++p) {
                const Labels x = randomLabels(rng, md);
                const double want = md.objective(x);
                EXPECT_NEAR(dec.Objective(x), want, tol(want));
                if (md.feasible(x, 1e-9) == md.feasible(x, -1e-9)) {  // not on a boundary
                    EXPECT_EQ(dec.Feasible(x), md.feasible(x, 0.0));
                }
            }
        }
    }
}

TEST(Decode, DenseGraphKeepsTheSearchMonotone) {
    // An induced forest of K_12 holds one edge, and there are more edges than
    // forests are built: the rest are left to the single-node moves.
    std::mt19937 rng(8);
    EdgeList edges;
    for (int u = 0; u < 12; ++u)
        for (int v = u + 1; v < 12; ++v) edges.emplace_back(u, v);
    const Model md = onGraph(rng, std::vector<unsigned char>(12, 3), edges);
    Solver s = md.solver();
    for (int it = 0; it < 5; ++it) s.Iterate();
    Decoder dec(s);
    EXPECT_EQ(dec.ForestCount(), 64u);
    for (int p = 0; p < 10; ++p) {
        Labels x = randomLabels(rng, md);
        const double before = md.objective(x);
        const double v = dec.Improve(x, Decoder::kFinalRounds);
        EXPECT_EQ(v, dec.Objective(x));
        EXPECT_GE(md.objective(x), before - tol(before));
        for (int j = 0; j < md.n; ++j)
            for (int k = 0; k < 3; ++k) {
                Labels y = x;
                y[j] = static_cast<unsigned char>(k);
                EXPECT_LE(dec.Objective(y), v + tol(v));
            }
    }
}

TEST(Decode, RefusesBadLabellingsAndCycles) {
    Model md;
    md.n = 3;
    md.dim = {2, 3, 2};
    md.edges = {{0, 1}, {1, 2}, {2, 0}};
    md.node.assign(7, 0.0);
    md.edge.assign(6 + 6 + 4, 0.0);
    Solver s = md.solver();
    Decoder dec(s);
    Labels shortX{0, 0};
    Labels badLabel{0, 3, 0};
    Labels x{0, 0, 0};
    EXPECT_THROW(dec.Objective(shortX), std::invalid_argument);
    EXPECT_THROW(dec.Improve(badLabel), std::invalid_argument);
    EXPECT_THROW(dec.BlockMove(x, {0, 1, 2}), std::invalid_argument);  // the triangle
    EXPECT_THROW(dec.BlockMove(x, {0, 5}), std::invalid_argument);
    EXPECT_EQ(dec.BlockMove(x, {0, 1}), 0.0);
    // An induced forest of a triangle holds one edge: three cover it.
    EXPECT_EQ(dec.ForestCount(), 3u);
}

TEST(Decode, ANaNObjectiveIsNeverKept) {
    // Label 1 of node 0 has a NaN potential: a labelling using it has no
    // value and must not shadow a real one found later.
    const double node[] = {0, std::nan(""), 1, 2}, edge[] = {0, 0, 0, 0};
    Solver s(2, {2, 2}, {{0, 1}}, node, edge, 0, nullptr, nullptr, pelmor::ValueCheck::Accept);
    Decoder dec(s);
    dec.Consider(Labels{1, 1}, 0);
    dec.Consider(Labels{0, 1}, 0);
    EXPECT_EQ(dec.m_BestValue, 2.0);
    EXPECT_EQ(dec.m_BestLabel, (Labels{0, 1}));
}

// Feasibility is judged on the rows as given: a labelling that meets a row
// with equality in the caller's integers is kept, though the scaled row's
// rounding puts it just outside.
TEST(Decode, BoundaryLabellingsOfIntegerRowsAreFeasible) {
    Model md;
    md.n = 6;
    md.dim.assign(6, 2);
    md.node = {0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};  // x = (1 1 0 1 0 1) scores 6
    md.m = 2;
    md.W = {1, -3, 5, -1, 3, 3, -3, 5, 3, 0, 2, -1};
    md.b = {3, 1};
    const Labels x{1, 1, 0, 1, 0, 1};
    ASSERT_TRUE(md.feasible(x, 0.0));
    Solver s = md.solver();
    Decoder dec(s);
    EXPECT_TRUE(dec.Feasible(x));
    EXPECT_EQ(dec.Consider(x, 0), 6.0);
    EXPECT_EQ(dec.m_BestLabel, x);
    EXPECT_EQ(pelmor::LabellingFeasible(s, x), true);
    EXPECT_EQ(bruteForce(md), 6.0);
}
