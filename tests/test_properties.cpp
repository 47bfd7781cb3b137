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

namespace {

// A constraint row of one of the kinds whose scaling is extreme: the row
// and its right-hand side are appended to md.W and md.b.
void addExtremeRow(std::mt19937& rng, Model& md, int kind) {
    std::uniform_real_distribution<double> half(0.5, 1.0);
    const auto unit = [&](std::mt19937& g) { return g() % 2 ? half(g) : -half(g); };
    std::vector<double> w(md.n, 0.0);
    double b = 0;
    const int j0 = static_cast<int>(rng() % md.n);
    std::vector<unsigned char> x = randomLabelling(rng, md);
    switch (kind) {
    case 0:  // one tiny coefficient: the row is scaled up by about 1e46
        w[j0] = rng() % 2 ? -2.98e-45 : 2.98e-45;
        b = rng() % 2 ? 3e-45 : -3e-45;
        break;
    case 1:  // coefficients seven orders apart, bound inside the range
        for (int j = 0; j < md.n; ++j) w[j] = unit(rng) * (j % 3 == 0 ? 1e4 : j % 3 == 1 ? 1.0 : 1e-3);
        for (int j = 0; j < md.n; ++j) b += w[j] * x[j];
        break;
    case 2:  // integers, the bound met with equality by x
        for (int j = 0; j < md.n; ++j) w[j] = double(int(rng() % 9) - 3);
        if (w[j0] == 0) w[j0] = 1;
        for (int j = 0; j < md.n; ++j) b += w[j] * x[j];
        break;
    case 3:  // every labelling meets it, or none does, by far
        for (int j = 0; j < md.n; ++j) w[j] = unit(rng);
        w[j0] = 1;
        b = rng() % 2 ? 1e15 : -1e15;
        break;
    default:  // a plain row scaled by 1e150 or 1e-150 (its squares stay normal)
        const double f = rng() % 2 ? 1e150 : 1e-150;
        for (int j = 0; j < md.n; ++j) w[j] = unit(rng) * f;
        w[j0] = f;
        for (int j = 0; j < md.n; ++j) b += w[j] * x[j];
        break;
    }
    md.W.insert(md.W.end(), w.begin(), w.end());
    md.b.push_back(b);
    ++md.m;
}

}  // namespace

// Rows whose scaling is extreme but which construction accepts: under any
// sequence of iterations and subgradient steps (non-negative biases) the
// tables keep every labelling's objective and the bounds bracket the optimum.
TEST(Properties, ExtremeRowsKeepTheBoundValidUnderMixedSteps) {
    std::mt19937 rng(20261221);
    const double biases[] = {0.0, 0.01, 0.5, 2.0};
    int feasibleModels = 0;
    for (int trial = 0; trial < 250; ++trial) {
        RandomShape shape;
        shape.nodes = 2 + trial % 4;
        shape.edges = trial % 6;
        shape.maxLabels = 2 + trial % 2;
        shape.integerValues = trial % 3 == 0;
        Model md = randomModel(rng, shape);
        for (int r = 0, rows = 1 + trial % 3; r < rows; ++r) addExtremeRow(rng, md, int(rng() % 5));
        const double opt = bruteForce(md);
        const bool feasible = opt > -1e300;
        feasibleModels += feasible;
        const double tol = 1e-6 * (1 + std::fabs(opt));
        Solver s = md.solver();
        std::vector<std::vector<unsigned char>> all;
        for (std::vector<unsigned char> x(md.n, 0);;) {
            all.push_back(x);
            int i = 0;
            while (i < md.n && ++x[i] == md.dim[i]) x[i++] = 0;
            if (i == md.n) break;
        }
        CoutCapture quiet;
        for (int op = 0; op < 30; ++op) {
            const bool step = rng() % 2 == 0;
            const double bias = biases[rng() % 4];
            if (step) s.SubgradientStep(bias);
            else s.Iterate();
            SCOPED_TRACE("trial " + std::to_string(trial) + " op " + std::to_string(op) +
                         (step ? " SubgradientStep(" + std::to_string(bias) + ")" : " Iterate"));
            for (const auto& x : all)
                ASSERT_NEAR(tableObjective(s, x), md.objective(x), tol);
            if (feasible) {
                ASSERT_GE(s.m_BestDual, opt - tol);
                ASSERT_LE(s.m_BestPrimal, opt + tol);
            }
        }
    }
    EXPECT_GT(feasibleModels, 50);
}
