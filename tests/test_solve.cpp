// The solve loop: its stop rules on worked models, the best labelling and its
// value under the original tables, brute force on tiny models, energies as
// negated tables, multipliers in the caller's units, the callbacks, and the
// gateway's plain loop reproduced on a caller's solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "SolveModels.h"

using namespace testmodels;

namespace {

using Options = pelmor::SolveOptions<unsigned char, int, double>;
using Result = pelmor::SolveResult<unsigned char, int, double>;
using pelmor::SolveMethod;
using pelmor::SolveSense;
using pelmor::StopReason;

constexpr double kInf = std::numeric_limits<double>::infinity();

Model negated(Model md) {
    for (double& v : md.node) v = -v;
    for (double& v : md.edge) v = -v;
    return md;
}

// Two nodes, one edge: the optimum (0, 0) = 1 + 0 + 2 = 3. The first
// iteration reaches it and a tight bound; the dual settles in the second.
Model twoNodes() {
    Model md;
    md.n = 2;
    md.dim = {2, 2};
    md.edges = {{0, 1}};
    md.node = {1, 0, 0, 0.5};
    md.edge = {2, 0, 0, 2};
    return md;
}

// A frustrated triangle: no labelling meets the bound, so the gap stays open.
Model frustrated() {
    Model md;
    md.n = 3;
    md.dim = {2, 2, 2};
    md.edges = {{0, 1}, {1, 2}, {0, 2}};
    md.node = {0, 0.1, 0, 0, 0, 0};
    md.edge = {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0};
    return md;
}

// Exactly equal values (0 and -0 count as equal: a sum of negated terms
// can end at 0 where the negated sum ends at -0).
void expectSame(const std::vector<double>& a, const std::vector<double>& b, double sign) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i], sign * b[i]) << i;
    }
}

}  // namespace

TEST(Solve, StopReasonsOnWorkedModels) {
    struct Case {
        const char* name;
        Model md;
        std::function<void(Options&)> set;
        StopReason stop;
        int iterations;
    };
    const Case cases[] = {
        {"gap closed at once", twoNodes(), [](Options&) {}, StopReason::Optimal, 1},
        {"gap stop off: the dual settles", twoNodes(), [](Options& o) { o.stopOnGap = false; },
         StopReason::Converged, 2},
        {"no decoding, gap still closes", twoNodes(), [](Options& o) { o.decode = false; },
         StopReason::Optimal, 1},
        {"no iteration", twoNodes(), [](Options& o) { o.maxIter = 0; }, StopReason::MaxIter, 0},
        {"limit first", frustrated(),
         [](Options& o) {
             o.tol = 0;
             o.maxIter = 7;
             o.tighten = false;
         },
         StopReason::MaxIter, 7},
        {"limit first, then the stage closes the gap", frustrated(),
         [](Options& o) {
             o.tol = 0;
             o.maxIter = 7;
         },
         StopReason::Optimal, 7},
        {"open gap: the dual settles", frustrated(), [](Options& o) { o.tighten = false; },
         StopReason::Converged, 12},
        {"open gap closed by the triangle's cluster", frustrated(), [](Options&) {},
         StopReason::Optimal, 12},
        {"time limit", frustrated(),
         [](Options& o) {
             o.tol = 0;
             o.maxIter = std::numeric_limits<std::int32_t>::max();
             o.timeLimit = 1e-9;
         },
         StopReason::TimeLimit, -1},
        {"interrupted after the first", frustrated(),
         [](Options& o) {
             o.tol = 0;
             o.interrupted = [] { return true; };
         },
         StopReason::Interrupted, 1},
        {"subgradient: tol on the gap", twoNodes(),
         [](Options& o) {
             o.method = SolveMethod::Subgradient;
             o.stepBias = 0.5;
             o.stopOnGap = false;
             o.tol = 0.5;
         },
         StopReason::Converged, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        c.set(o);
        const Result r = pelmor::Solve(view(c.md), o);
        EXPECT_EQ(r.stop, c.stop) << pelmor::StopReasonName(r.stop);
        if (c.iterations >= 0) {
            EXPECT_EQ(r.iterations, c.iterations);
        }
        EXPECT_EQ(r.history.primal.size(), std::size_t(r.iterations));
        EXPECT_EQ(r.history.dual.size(), std::size_t(r.iterations));
        EXPECT_EQ(r.history.time.size(), std::size_t(r.iterations));
    }
    EXPECT_STREQ(pelmor::StopReasonName(StopReason::Optimal), "optimal");
    EXPECT_STREQ(pelmor::StopReasonName(StopReason::Interrupted), "interrupted");
}

TEST(Solve, WorkedValuesAndNoneBeforeAnyIteration) {
    const Model md = twoNodes();
    const Result r = pelmor::Solve(view(md), Options());
    EXPECT_EQ(r.labels, (std::vector<unsigned char>{0, 0}));
    EXPECT_EQ(r.primal, 3.0);
    EXPECT_EQ(r.dual, 3.0);
    EXPECT_EQ(r.gap, 0.0);
    EXPECT_TRUE(r.feasible);

    Options none;
    none.maxIter = 0;
    none.decode = false;
    const Result z = pelmor::Solve(view(md), none);
    EXPECT_EQ(z.labels, (std::vector<unsigned char>{0, 1}));  // each node's best label
    EXPECT_EQ(z.primal, -kInf);
    EXPECT_EQ(z.dual, kInf);
    EXPECT_EQ(z.gap, kInf);
    none.sense = SolveSense::Min;
    const Result zm = pelmor::Solve(view(md), none);
    EXPECT_EQ(zm.primal, kInf);
    EXPECT_EQ(zm.dual, -kInf);
    EXPECT_EQ(zm.gap, kInf);
}

// On tiny random models: the value is the labelling's objective under the
// tables as given, bit for bit; primal <= optimum <= dual (no constraints);
// the history's primal never falls and ends at the result; an "optimal"
// stop has its gap within the tolerance.
TEST(Solve, BestLabellingAgainstBruteForce) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 80; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        RandomShape shape;
        shape.nodes = 2 + trial % 6;
        shape.edges = trial % 9;
        shape.maxLabels = 2 + trial % 3;
        shape.constraints = trial % 4 == 3 ? 1 + trial % 2 : 0;
        shape.integerValues = trial % 2 == 0;
        const Model md = randomModel(rng, shape);
        Options o;
        o.maxIter = 1 + trial % 40;
        o.decode = trial % 3 != 0;
        o.decodeEvery = 1 + trial % 4;
        const Result r = pelmor::Solve(view(md), o);
        const double best = bruteForce(md);
        if (!r.feasible) {
            EXPECT_EQ(r.primal, -kInf);
            continue;
        }
        EXPECT_EQ(bits(r.primal), bits(pelmor::ModelObjective(view(md), r.labels)));
        EXPECT_LE(r.primal, best + 1e-9);
        EXPECT_LE(r.ownPrimal, r.primal);
        if (md.m == 0 && r.iterations > 0) {
            EXPECT_GE(r.dual, best - 1e-9);
        }
        ASSERT_FALSE(r.history.primal.empty());
        for (std::size_t i = 1; i < r.history.primal.size(); ++i)
            EXPECT_LE(r.history.primal[i - 1], r.history.primal[i]);
        EXPECT_EQ(r.history.primal.back(), r.primal);
        if (r.stop == StopReason::Optimal) {
            const double scale = std::max(1.0, std::fabs(r.primal));
            EXPECT_LE(r.gap, std::max({o.gapTol, o.relGapTol * scale, o.kRoundingGap * scale}));
        }
    }
}

// Sense Min on costs is Max on the negated tables: the same labels, every
// value exactly negated, the same gap and multipliers.
TEST(Solve, MinOnCostsIsMaxOnNegatedTables) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        RandomShape shape;
        shape.nodes = 3 + trial % 12;
        shape.edges = 2 + trial % 20;
        shape.maxLabels = 4;
        shape.constraints = trial % 3;
        shape.integerValues = trial % 4 == 1;
        const Model costs = randomModel(rng, shape);
        const Model gains = negated(costs);
        Options o;
        o.maxIter = 5 + trial % 50;
        if (trial % 5 == 4) {
            o.method = SolveMethod::Subgradient;
            o.stepBias = 0.3;
            o.lambdaMax = {2.0};
        }
        const Result mx = pelmor::Solve(view(gains), o);
        o.sense = SolveSense::Min;
        const Result mn = pelmor::Solve(view(costs), o);
        EXPECT_EQ(mn.labels, mx.labels);
        EXPECT_EQ(mn.stop, mx.stop);
        EXPECT_EQ(mn.iterations, mx.iterations);
        EXPECT_EQ(mn.primal, -mx.primal);
        EXPECT_EQ(mn.dual, -mx.dual);
        EXPECT_EQ(mn.ownPrimal, -mx.ownPrimal);
        EXPECT_EQ(mn.gap, mx.gap);
        EXPECT_GE(mn.gap, 0.0);
        expectSame(mn.history.primal, mx.history.primal, -1);
        expectSame(mn.history.dual, mx.history.dual, -1);
        expectSame(mn.lambda, mx.lambda, 1);
    }
}

// Rows and right-hand sides written twice as large describe the same set;
// the solver's scaled rows are the same bits, and the multipliers in the
// caller's units halve. LambdaMax is in the caller's units too.
TEST(Solve, MultipliersInTheCallersUnits) {
    std::mt19937 rng(91);
    RandomShape shape;
    shape.nodes = 8;
    shape.edges = 10;
    shape.constraints = 2;
    const Model md = randomModel(rng, shape);
    Model twice = md;
    for (double& w : twice.W) w *= 2;
    for (double& b : twice.b) b *= 2;
    Options o;
    o.method = SolveMethod::Subgradient;
    o.stepBias = 0.2;
    o.maxIter = 30;
    const Result a = pelmor::Solve(view(md), o);
    const Result b = pelmor::Solve(view(twice), o);
    ASSERT_EQ(a.lambda.size(), 2u);
    EXPECT_EQ(a.labels, b.labels);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(bits(b.lambda[i]), bits(a.lambda[i] / 2));
    }

    const double cap = 0.5 * std::max(a.lambda[0], a.lambda[1]);
    ASSERT_GT(cap, 0.0);
    o.lambdaMax = {cap};
    for (double l : pelmor::Solve(view(md), o).lambda) {
        EXPECT_LE(l, cap);
    }
    o.lambdaMax = {0.0, kInf};
    const Result c = pelmor::Solve(view(md), o);
    EXPECT_EQ(c.lambda[0], 0.0);
}

// An interrupt once the iterations have ended (after the final Polish,
// after the Consider, or between search steps) ends the run right there:
// nothing asks again, the stop says so, the best labelling so far is kept.
// Without one the search goes on asking.
TEST(Solve, InterruptEndsTheFinalStagesAtOnce) {
    std::mt19937 rng(23);
    const Model md = frustratedGrid(rng, 12, 12, false);
    constexpr int kIter = 5;  // iterations 1 to 4 ask; the fifth stops on the limit
    for (const int at : {1, 2, 50, 0}) {
        SCOPED_TRACE("true at the final stages' ask " + std::to_string(at));
        Options o;
        o.tol = 0;
        o.maxIter = kIter;
        o.tighten = false;
        o.searchSteps = 400;  // the search asks before every step: well past ask 50
        int asks = 0;
        o.interrupted = [&] { return ++asks - (kIter - 1) == at && at > 0; };
        const Result r = pelmor::Solve(view(md), o);
        EXPECT_EQ(r.iterations, kIter);
        EXPECT_EQ(r.primal, pelmor::ModelObjective(view(md), r.labels));
        EXPECT_EQ(r.history.primal.back(), r.primal);
        if (at > 0) {
            EXPECT_EQ(r.stop, StopReason::Interrupted);
            EXPECT_EQ(asks, kIter - 1 + at);
        } else {
            EXPECT_EQ(r.stop, StopReason::MaxIter);
            EXPECT_GT(asks, kIter - 1 + 50);
        }
    }
}

TEST(Solve, CallbacksSeeEveryIterationAndEveryImprovement) {
    std::mt19937 rng(5);
    RandomShape shape;
    shape.nodes = 30;
    shape.edges = 80;
    shape.maxLabels = 4;
    const Model md = randomModel(rng, shape);
    Options o;
    o.tol = 0;
    o.maxIter = 40;
    std::vector<int> seen;
    std::vector<double> improved;
    std::vector<unsigned char> lastImproved;
    o.onIteration = [&](const pelmor::SolveProgress& p) {
        seen.push_back(p.iteration);
        EXPECT_GE(p.seconds, 0.0);
        EXPECT_LE(p.primal, p.dual + 1e-9);
    };
    o.onImproved = [&](const std::vector<unsigned char>& x, double v) {
        if (!improved.empty()) {
            EXPECT_GT(v, improved.back());
        }
        EXPECT_EQ(v, pelmor::ModelObjective(view(md), x));
        improved.push_back(v);
        lastImproved = x;
    };
    const Result r = pelmor::Solve(view(md), o);
    ASSERT_EQ(seen.size(), std::size_t(r.iterations));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], int(i) + 1);
    }
    ASSERT_FALSE(improved.empty());
    EXPECT_EQ(improved.back(), r.primal);
    EXPECT_EQ(lastImproved, r.labels);
}

TEST(Solve, ProgressLineFormat) {
    pelmor::SolveProgress p;
    p.seconds = 0.25;
    p.iteration = 3;
    p.solverPrimal = -1e20;
    p.solverDual = 12.5;
    p.curDual = 1e20;
    std::ostringstream os;
    pelmor::WriteProgressLine(os, p);
    EXPECT_EQ(os.str(), "Time 0.25 Iter 3 Primal -1e+20 Dual 12.5 CDual 1e+20\n");
}

// The gateway's loop: Iterate until the best dual moves by less than 1e-6
// or the limit; run through Solve on the caller's solver with the plain
// settings, the solver ends in the same state.
TEST(Solve, OnACallersSolverReproducesThePlainLoop) {
    std::mt19937 rng(808);
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        RandomShape shape;
        shape.nodes = 4 + trial % 20;
        shape.edges = 3 + trial % 40;
        shape.maxLabels = 5;
        shape.integerValues = trial % 3 == 0;
        const Model md = randomModel(rng, shape);
        const int maxIter = 1 + trial % 60;
        Solver plain = md.solver();
        int plainIter = 0;
        for (double prev = plain.m_BestDual; plainIter < maxIter;) {
            plain.Iterate();
            ++plainIter;
            if (std::fabs(prev - plain.m_BestDual) < 1e-6) break;
            prev = plain.m_BestDual;
        }
        Solver s = md.solver();
        const Result r = pelmor::Solve(s, pelmor::PlainLoopOptions(s, maxIter));
        EXPECT_EQ(r.iterations, plainIter);
        EXPECT_FALSE(r.tightened);
        EXPECT_EQ(s.m_Label, plain.m_Label);
        EXPECT_EQ(bits(s.m_BestDual), bits(plain.m_BestDual));
        EXPECT_EQ(bits(s.m_BestPrimal), bits(plain.m_BestPrimal));
        EXPECT_EQ(s.m_NodePot, plain.m_NodePot);
    }
}

// The same run whatever the thread count, 0 (the cores available) included;
// the solver shares out even this small model.
TEST(Solve, ThreadCountLeavesTheRunUnchanged) {
    std::mt19937 rng(16);
    RandomShape shape;
    shape.nodes = 60;
    shape.edges = 200;
    shape.maxLabels = 4;
    const Model md = randomModel(rng, shape);
    Options o;
    o.maxIter = 6;
    o.decodeEvery = 3;
    o.stopOnGap = false;
    std::vector<Result> runs;
    for (int threads : {1, 3, 0}) {
        Solver s = md.solver();
        s.m_EntriesPerThread = 0;
        o.threads = threads;
        runs.push_back(pelmor::Solve(s, o));
    }
    for (std::size_t k = 1; k < runs.size(); ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        EXPECT_EQ(runs[k].labels, runs[0].labels);
        EXPECT_EQ(bits(runs[k].primal), bits(runs[0].primal));
        EXPECT_EQ(bits(runs[k].dual), bits(runs[0].dual));
        EXPECT_EQ(runs[k].iterations, runs[0].iterations);
        EXPECT_EQ(runs[k].history.dual, runs[0].history.dual);
    }
}

TEST(Solve, QuietKeepsTheMultiplierLinesOffStdout) {
    std::mt19937 rng(3);
    RandomShape shape;
    shape.constraints = 1;
    const Model md = randomModel(rng, shape);
    Options o;
    o.method = SolveMethod::Subgradient;
    o.stepBias = 0.5;
    o.maxIter = 2;
    o.stopOnGap = false;
    std::string quiet, loud;
    {
        const CoutCapture capture;
        pelmor::Solve(view(md), o);
        quiet = capture.text();
    }
    o.quiet = false;
    {
        const CoutCapture capture;
        pelmor::Solve(view(md), o);
        loud = capture.text();
    }
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(loud.rfind("Constraints 0 Lambda ", 0), 0u) << loud;
}

TEST(Solve, RefusesBadOptions) {
    const Model md = twoNodes();
    const std::pair<const char*, std::function<void(Options&)>> cases[] = {
        {"maxIter", [](Options& o) { o.maxIter = -1; }},
        {"tol", [](Options& o) { o.tol = std::nan(""); }},
        {"gapTol", [](Options& o) { o.gapTol = -1; }},
        {"timeLimit", [](Options& o) { o.timeLimit = 0; }},
        {"stepBias", [](Options& o) {
             o.method = SolveMethod::Subgradient;
             o.stepBias = kInf;
         }},
        {"stepBias", [](Options& o) {
             o.method = SolveMethod::Subgradient;
             o.stepBias = -1.0104;
         }},
        {"decodeEvery", [](Options& o) { o.decodeEvery = 0; }},
        {"tightenTime", [](Options& o) { o.tightenTime = -1; }},
        {"tightenShare", [](Options& o) { o.tightenShare = 1.5; }},
        {"tightenDecodeEvery", [](Options& o) { o.tightenDecodeEvery = 0; }},
        {"lambdaMax", [](Options& o) { o.lambdaMax = {1, 2}; }},
        {"lambdaMax", [](Options& o) { o.lambdaMax = {-1}; }},
        {"threads", [](Options& o) { o.threads = -1; }},
    };
    for (const auto& [what, set] : cases) {
        Options o;
        set(o);
        try {
            pelmor::Solve(view(md), o);
            ADD_FAILURE() << what << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
        }
    }
    Solver s = md.solver();
    Options min;
    min.sense = SolveSense::Min;
    EXPECT_THROW(pelmor::Solve(s, min), std::invalid_argument);
}

// Feasibility as the caller wrote the rows: the best labelling meets an
// integer row with equality, which the scaled row's rounding would refuse;
// the loop reports it as feasible at the brute-force optimum.
TEST(Solve, BoundaryLabellingsOfIntegerRowsAreFeasible) {
    Model md;
    md.n = 6;
    md.dim.assign(6, 2);
    md.node = {0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};  // (1 1 0 1 0 1) scores 6
    md.m = 2;
    md.W = {1, -3, 5, -1, 3, 3, -3, 5, 3, 0, 2, -1};
    md.b = {3, 1};
    ASSERT_EQ(bruteForce(md), 6.0);
    for (const bool decode : {true, false}) {
        Options o;
        o.decode = decode;
        o.maxIter = 50;
        const Result r = pelmor::Solve(view(md), o);
        EXPECT_TRUE(r.feasible) << "decode " << decode;
        EXPECT_TRUE(md.feasible(r.labels, 0.0));
        EXPECT_EQ(r.primal, md.objective(r.labels));
        if (decode) {
            EXPECT_EQ(r.primal, 6.0);
        }
    }
}
