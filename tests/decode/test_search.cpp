// The neighbourhood search: the same seed and step budget give the same
// labelling, the value never drops, never passes the optimum and reaches
// it on small models, constraints hold; through Solve, its options.
#include <gtest/gtest.h>

#include <cmath>

#include "CMRFSearch.h"
#include "SolveModels.h"

using namespace testmodels;

namespace {

using Decoder = pelmor::CDecoder<unsigned char, int, double>;
using Search = pelmor::CSearch<unsigned char, int, double>;
using Labels = std::vector<unsigned char>;

double tol(double v) { return 1e-9 * (1 + std::fabs(v)); }

pelmor::SearchBudget steps(std::int64_t n, std::uint64_t seed) {
    pelmor::SearchBudget b;
    b.steps = n;
    b.seed = seed;
    return b;
}

}  // namespace

TEST(Search, TheGeneratorIsFixed) {
    // The stream is part of what a seed reproduces: pinned, on every platform.
    pelmor::CSearchRandom r(1);
    const std::uint64_t first = r.Next(), second = r.Next();
    pelmor::CSearchRandom again(1);
    EXPECT_EQ(again.Next(), first);
    EXPECT_EQ(again.Next(), second);
    EXPECT_EQ(first, 0xb3f2af6d0fc710c5ULL);
    for (std::uint64_t n : {1ULL, 2ULL, 3ULL, 1000ULL, (1ULL << 63) + 5})
        for (int i = 0; i < 100; ++i) EXPECT_LT(r.Below(n), n);
}

TEST(Search, ASeedAndAStepBudgetGiveOneLabelling) {
    std::mt19937 rng(90);
    for (int trial = 0; trial < 4; ++trial) {
        Model md;
        if (trial % 2 == 0) {
            md = frustratedGrid(rng, 10, 10, true);
        } else {
            RandomShape shape;
            shape.nodes = 40;
            shape.edges = 120;
            shape.maxLabels = 4;
            md = randomModel(rng, shape);
        }
        Solver s = md.solver();
        for (int it = 0; it < 20; ++it) s.Iterate();
        Labels runs[2];
        for (Labels& x : runs) {
            Decoder dec(s);
            dec.Polish(Decoder::kFinalRounds);
            x = dec.m_BestLabel;
            const double start = dec.m_BestValue;
            Search search(dec);
            const double v = search.Run(x, steps(400, 42 + trial));
            EXPECT_EQ(search.m_Steps, 400);
            EXPECT_GE(v, start);
            EXPECT_EQ(v, dec.Objective(x));
            EXPECT_EQ(dec.m_BestValue, v);  // offered to the decoder
        }
        EXPECT_EQ(runs[0], runs[1]) << "trial " << trial;
    }
}

TEST(Search, SmallModelsAgainstBruteForce) {
    // Never below the start, never above the optimum (with constraints,
    // feasible), and the optimum on nearly every model.
    std::mt19937 rng(515);
    int trials = 0, optimal = 0;
    for (int trial = 0; trial < 60; ++trial) {
        RandomShape shape;
        shape.nodes = 4 + trial % 6;
        shape.edges = 3 + trial % 17;
        shape.maxLabels = 2 + trial % 3;
        shape.constraints = trial % 3 == 2 ? 1 + trial % 2 : 0;
        shape.integerValues = trial % 5 == 0;
        const Model md = randomModel(rng, shape);
        const double best = bruteForce(md);
        if (best == -1e300) continue;
        Solver s = md.solver();
        for (int it = 0; it < 3; ++it) s.Iterate();
        Decoder dec(s);
        Labels x(md.n, 0);
        if (!dec.Feasible(x)) continue;  // positive rows: all zero is their feasible start
        const double start = md.objective(x);
        Search search(dec);
        search.Run(x, steps(3000, trial));
        ++trials;
        EXPECT_TRUE(md.feasible(x, 1e-9)) << "trial " << trial;
        EXPECT_GE(md.objective(x), start - tol(start)) << "trial " << trial;
        EXPECT_LE(md.objective(x), best + tol(best)) << "trial " << trial;
        optimal += md.objective(x) >= best - tol(best);
    }
    EXPECT_GT(trials, 40);
    EXPECT_GE(optimal, trials - 2);
}

TEST(Search, AnInfeasibleStartIsRefused) {
    Model md;
    md.n = 2;
    md.dim = {2, 2};
    md.edges = {{0, 1}};
    md.node = {0, 1, 0, 1};
    md.edge = {0, 0, 0, 3};
    md.m = 1;
    md.W = {1, 1};
    md.b = {1};  // at most one label 1
    Solver s = md.solver();
    Decoder dec(s);
    Labels x{1, 1};
    EXPECT_EQ(Search(dec).Run(x, steps(100, 1)), Decoder::kNoValue);
    EXPECT_EQ(x, (Labels{1, 1}));
    Labels y{0, 0};
    EXPECT_EQ(Search(dec).Run(y, steps(100, 1)), 1.0);
    EXPECT_TRUE(md.feasible(y));
}

TEST(Search, SolveOptions) {
    std::mt19937 rng(3);
    const Model md = frustratedGrid(rng, 10, 10, true);
    const SolveModel m = view(md);
    pelmor::SolveOptions<unsigned char, int, double> o;
    o.maxIter = 30;
    o.searchTime = 0;  // no search
    const auto none = pelmor::Solve(m, o);
    o.searchTime = -1;
    o.searchSteps = 400;
    o.seed = 5;
    const auto a = pelmor::Solve(m, o);
    const auto b = pelmor::Solve(m, o);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.primal, b.primal);
    EXPECT_GE(a.primal, none.primal);
    EXPECT_NEAR(a.primal, md.objective(a.labels), tol(a.primal));
    EXPECT_LE(a.primal, a.dual);
    // An automatic budget stays within the time limit: none left, no search.
    o.searchSteps = -1;
    o.timeLimit = 1e-9;
    const auto limited = pelmor::Solve(m, o);
    o.searchTime = 0;
    const auto unsearched = pelmor::Solve(m, o);
    EXPECT_EQ(limited.stop, pelmor::StopReason::TimeLimit);
    EXPECT_EQ(limited.labels, unsearched.labels);
    o.searchTime = std::nan("");
    EXPECT_THROW(pelmor::Solve(m, o), std::invalid_argument);
}
