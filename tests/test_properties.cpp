// Properties on seeded random models: the tables stay a reparametrisation,
// every edge maximum is at most 0 after a sweep, the primal is a real
// labelling's objective, and dual >= optimum >= primal on tiny models.
#include <gtest/gtest.h>

#include <cmath>

#include "TestModels.h"

using namespace testmodels;

namespace {

// Objective of x under the solver's current tables.
double tableObjective(const Solver& s, const std::vector<unsigned char>& x) {
    double v = 0;
    for (int j = 0; j < s.m_NodeCnt; ++j) v += s.m_NodePotPtr[j][x[j]];
    for (std::size_t e = 0; e < s.m_Edges.size(); ++e) {
        auto [u, w] = s.m_Edges[e];
        v += s.m_EdgePotPtr[e][x[u] * s.m_NodeDim[w] + x[w]];
    }
    return v;
}

std::vector<unsigned char> randomLabelling(std::mt19937& rng, const Model& md) {
    std::vector<unsigned char> x(md.n);
    for (int j = 0; j < md.n; ++j) x[j] = static_cast<unsigned char>(rng() % md.dim[j]);
    return x;
}

void expectClose(double want, double got) { EXPECT_NEAR(got, want, 1e-9 * (1 + std::fabs(want))); }

}  // namespace

TEST(Properties, SweepKeepsTotalsAndLeavesEdgeMaximaAtMostZero) {
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 60; ++trial) {
        RandomShape shape;
        shape.nodes = 2 + trial % 9;
        shape.edges = trial % 13;
        shape.maxLabels = 1 + trial % 7;
        shape.constraints = trial % 3 == 0 ? 0 : 1 + trial % 2;
        shape.coefSign = trial % 3 - 1;
        const Model md = randomModel(rng, shape);
        Solver s = md.solver();
        std::vector<std::vector<unsigned char>> probes;
        for (int p = 0; p < 8; ++p) probes.push_back(randomLabelling(rng, md));
        CoutCapture quiet;
        for (int it = 0; it < 6; ++it) {
            if (it % 3 == 2)
                s.SubgradientStep(0.5);
            else
                s.Iterate();
            for (const auto& x : probes) expectClose(md.objective(x), tableObjective(s, x));
            if (it % 3 == 2) continue;
            for (std::size_t e = 0; e < s.m_Edges.size(); ++e) {
                const int size = s.m_NodeDim[s.m_Edges[e].first] * s.m_NodeDim[s.m_Edges[e].second];
                for (int k = 0; k < size; ++k) EXPECT_LE(s.m_EdgePotPtr[e][k], 0.0);
            }
        }
    }
}

TEST(Properties, BoundsBracketTheBruteForceOptimum) {
    std::mt19937 rng(99);
    int constrainedWithFeasiblePrimal = 0;
    for (int trial = 0; trial < 300; ++trial) {
        RandomShape shape;
        shape.nodes = 1 + trial % 6;
        shape.edges = trial % 8;
        shape.maxLabels = 2 + trial % 3;
        shape.constraints = trial % 4;  // 0 to 3 constraints
        shape.coefSign = trial % 3 - 1;
        shape.integerValues = trial % 5 == 0;
        const Model md = randomModel(rng, shape);
        const double opt = bruteForce(md);
        Solver s = md.solver();
        double lastPrimal = s.m_BestPrimal;
        for (int it = 0; it < 25; ++it) {
            s.Iterate();
            const double tol = 1e-9 * (1 + std::fabs(opt));
            if (md.m == 0) {
                EXPECT_GE(s.m_BestDual, opt - tol);
            } else if (opt > -1e300) {
                EXPECT_GE(s.m_BestDual, opt - tol) << "trial " << trial << " iteration " << it;
            }
            for (double l : s.m_Lambda) EXPECT_GE(l, 0.0);
            if (s.m_BestPrimal > lastPrimal) {
                // Raised by this call: it is the objective of the current labelling.
                EXPECT_TRUE(md.feasible(s.m_Label, 1e-9));
                expectClose(md.objective(s.m_Label), s.m_BestPrimal);
                lastPrimal = s.m_BestPrimal;
            }
            EXPECT_LE(s.m_BestPrimal, opt > -1e300 ? opt + tol : -1e20);
        }
        if (md.m > 0 && s.m_BestPrimal > -1e20) ++constrainedWithFeasiblePrimal;
    }
    EXPECT_GT(constrainedWithFeasiblePrimal, 20);  // the primal check is not vacuous
}
