// Cycle clusters: the tightened bound is never below the optimum (brute force
// on many small models, at every round), the tables stay a
// reparametrisation, frustrated cycles close exactly, caps are reported.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "CMRFTighten.h"
#include "SolveModels.h"

using namespace testmodels;

namespace {

using Tightener = pelmor::CTightener<unsigned char, int, double>;
using Labels = std::vector<unsigned char>;
using Options = pelmor::SolveOptions<unsigned char, int, double>;
using Result = pelmor::SolveResult<unsigned char, int, double>;
using pelmor::StopReason;

double scaleOf(const Model& md) {
    double s = 1;
    for (double v : md.node) s += std::fabs(v);
    for (double v : md.edge) s += std::fabs(v);
    return s;
}

Model gridModel(std::mt19937& rng, int w, int h, int maxLabels) {
    Model md;
    md.n = w * h;
    std::uniform_int_distribution<int> lab(2, maxLabels);
    std::uniform_real_distribution<double> val(-5.0, 5.0);
    for (int i = 0; i < md.n; ++i) md.dim.push_back(static_cast<unsigned char>(lab(rng)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (x + 1 < w) md.edges.emplace_back(y * w + x, y * w + x + 1);
            if (y + 1 < h) md.edges.emplace_back(y * w + x, (y + 1) * w + x);
        }
    for (int i = 0; i < md.n; ++i)
        for (int k = 0; k < md.dim[i]; ++k) md.node.push_back(val(rng));
    for (auto [u, v] : md.edges)
        for (int k = 0; k < md.dim[u] * md.dim[v]; ++k) md.edge.push_back(val(rng));
    return md;
}

// The multiplier terms the stage folds into the node tables.
double multiplierTerms(const Solver& s, const Labels& x) {
    double t = 0;
    for (int j = 0; j < s.m_NodeCnt; ++j) {
        double c = 0;
        for (int i = 0; i < s.m_Wcnt; ++i) c -= s.m_W[std::size_t(i) * s.m_NodeCnt + j] * s.m_Lambda[i];
        t += x[j] * c;
    }
    return t;
}

Model negated(Model md) {
    for (double& v : md.node) v = -v;
    for (double& v : md.edge) v = -v;
    return md;
}

// Ising couplings on a cycle or clique: +1 where the ends agree on an
// "agree" edge or differ on a "differ" edge, 0 otherwise.
Model couplings(int n, const EdgeList& edges, const std::vector<bool>& agree) {
    Model md;
    md.n = n;
    md.dim.assign(n, 2);
    md.node.assign(2 * n, 0.0);
    md.edges = edges;
    for (bool a : agree) md.edge.insert(md.edge.end(), a ? std::initializer_list<double>{1, 0, 0, 1}
                                                         : std::initializer_list<double>{0, 1, 1, 0});
    return md;
}

}  // namespace

// 1000 models: grids and general graphs, 2-4 labels, a third with
// constraints, the solver stopped after a few iterations (so the stage
// starts from tables in any state). The bound is checked after every round.
TEST(Tighten, BoundNeverBelowTheOptimum) {
    std::mt19937 rng(1313);
    int closedCount = 0, tightened = 0, loose = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        Model md;
        if (trial % 2 == 0) {
            const int w = 2 + int(rng() % 2), h = 2 + int(rng() % 2);
            md = gridModel(rng, w, h, w * h > 6 ? 3 : 4);
        } else {
            RandomShape shape;
            shape.nodes = 4 + int(rng() % 4);
            shape.edges = shape.nodes + int(rng() % 8);
            shape.maxLabels = shape.nodes > 5 ? 3 : 4;
            shape.integerValues = trial % 5 == 1;
            md = randomModel(rng, shape);
        }
        if (trial % 3 == 0) {
            RandomShape rows;
            rows.nodes = md.n;
            rows.constraints = 1 + int(rng() % 2);
            rows.coefSign = int(rng() % 3) - 1;
            Model c = randomModel(rng, rows);
            md.m = c.m;
            md.W = c.W;
            md.b = c.b;
        }
        const double opt = bruteForce(md);
        if (opt < -1e299) continue;  // nothing feasible
        Solver s = md.solver();
        for (int it = 0, n = int(rng() % 20); it < n; ++it) s.Iterate();
        Tightener t(s);
        pelmor::TightenOptions o;
        o.maxRounds = 60;
        o.callbackEvery = 1;
        const double tol = 1e-9 * scaleOf(md);
        double last = t.Bound();
        o.onRound = [&](double bound, double&) {
            EXPECT_GE(bound, opt - tol) << "trial " << trial;
            EXPECT_LE(bound, last + tol) << "trial " << trial;
            last = bound;
            return true;
        };
        const pelmor::TightenResult r = t.Run(o);
        ASSERT_GE(r.dual, opt - tol) << "trial " << trial;
        EXPECT_LE(r.dual, r.startDual + tol) << "trial " << trial;
        // Still a reparametrisation of the model (with the multiplier terms).
        Labels x(md.n);
        for (int j = 0; j < md.n; ++j) x[j] = static_cast<unsigned char>(rng() % md.dim[j]);
        EXPECT_NEAR(t.Objective(x), md.objective(x) + multiplierTerms(s, x), tol) << "trial " << trial;
        tightened += r.clusters > 0;
        closedCount += md.m == 0 && r.startDual - opt > tol && r.dual - opt <= tol;
        loose += md.m == 0 && r.startDual - opt > tol;
    }
    // Not a vacuous check: most models got clusters, and many closed.
    // Seed 1313: 669 with clusters, 174 loose, 164 of those closed.
    EXPECT_GT(tightened, 600);
    EXPECT_GT(loose, 140);
    EXPECT_GT(closedCount, 130);
}

// Frustrated cycles, where the edge relaxation is loose by exactly 1 and one
// cluster makes it exact: a 4-cycle (added as a face) and a triangle (chosen
// by its frustration), each decoded to an optimum from the tightened tables;
// two parallel edges that disagree need no cluster, only their sum.
TEST(Tighten, FrustratedCyclesCloseExactly) {
    struct Case {
        const char* name;
        Model md;
        double optimum;
        bool allCycles;
        std::size_t clusters;
    } cases[] = {
        {"4-cycle, one differ edge", couplings(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, {true, true, true, false}), 3, true, 1},
        {"triangle, all differ", couplings(3, {{0, 1}, {1, 2}, {0, 2}}, {false, false, false}), 2, false, 1},
        {"parallel edges", couplings(2, {{0, 1}, {1, 0}}, {true, false}), 1, true, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(bruteForce(c.md), c.optimum);
        Solver s = c.md.solver();
        for (int it = 0; it < 50; ++it) s.Iterate();
        ASSERT_NEAR(s.m_BestDual, c.optimum + 1, 1e-9);  // the relaxation's gap
        Tightener t(s);
        const pelmor::TightenResult r = t.Run(pelmor::TightenOptions());
        EXPECT_EQ(r.clusters, c.clusters);
        EXPECT_EQ(r.allCycles, c.allCycles);
        EXPECT_NEAR(r.dual, c.optimum, 1e-9);
        Labels x;
        t.Decode(x);
        EXPECT_EQ(c.md.objective(x), c.optimum);
    }
}

// Caps: a cluster too large for the entry cap or for the total is skipped,
// counted, and the bound stays the solver's, with no round run.
TEST(Tighten, ClustersOverTheCapsAreSkippedAndCounted) {
    const Model md = couplings(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, {true, true, true, false});
    struct Case {
        std::size_t maxClusterEntries, maxTotalEntries, large, memory, clusters;
    } cases[] = {{16, 16, 0, 0, 1}, {15, 1000, 1, 0, 0}, {16, 15, 0, 1, 0}};
    for (const Case& c : cases) {
        Solver s = md.solver();
        for (int it = 0; it < 50; ++it) s.Iterate();
        Tightener t(s);
        pelmor::TightenOptions o;
        o.maxClusterEntries = c.maxClusterEntries;
        o.maxTotalEntries = c.maxTotalEntries;
        const pelmor::TightenResult r = t.Run(o);
        EXPECT_EQ(r.skippedLarge, c.large);
        EXPECT_EQ(r.skippedMemory, c.memory);
        EXPECT_EQ(r.maxClusterEntries, c.maxClusterEntries);
        EXPECT_EQ(r.clusters, c.clusters);
        EXPECT_EQ(r.rounds == 0, c.clusters == 0);  // nothing added, nothing to update
        EXPECT_NEAR(r.dual, c.clusters ? 3.0 : 4.0, 1e-9);
    }
}

// Stop rules: the gap to a known labelling closes; the caller's callback
// stops the stage; a round limit of 0 runs nothing.
TEST(Tighten, StopsWhenTheGapClosesOrTheCallerSays) {
    const Model md = couplings(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, {true, true, true, false});
    Solver s = md.solver();
    for (int it = 0; it < 50; ++it) s.Iterate();
    {
        Tightener t(s);
        pelmor::TightenOptions o;
        o.primal = 3;
        o.gapTol = 1e-6;
        const pelmor::TightenResult r = t.Run(o);
        EXPECT_TRUE(r.closed);
        EXPECT_LE(r.dual - 3, 1e-6);
    }
    {
        Tightener t(s);
        pelmor::TightenOptions o;
        o.callbackEvery = 1;
        int calls = 0;
        o.onRound = [&](double, double&) { return ++calls < 2; };
        const pelmor::TightenResult r = t.Run(o);
        EXPECT_TRUE(r.stopped);
        EXPECT_EQ(r.rounds, 2);
        EXPECT_EQ(calls, 2);
    }
    {
        Tightener t(s);
        pelmor::TightenOptions o;
        o.maxRounds = 0;
        const pelmor::TightenResult r = t.Run(o);
        EXPECT_EQ(r.rounds, 0);
        EXPECT_EQ(r.dual, r.startDual);
        EXPECT_FALSE(r.closed);
    }
}

// No edges, no nodes: nothing to add, the bound is the node maxima.
TEST(Tighten, EmptyAndEdgelessModels) {
    Model md;
    Tightener t0(md.solver());
    EXPECT_EQ(t0.Run(pelmor::TightenOptions()).dual, 0.0);
    md.n = 2;
    md.dim = {2, 3};
    md.node = {1, 2, -1, 5, 0};
    Tightener t1(md.solver());
    const pelmor::TightenResult r = t1.Run(pelmor::TightenOptions());
    EXPECT_EQ(r.dual, 7.0);
    EXPECT_EQ(r.clusters, 0u);
    Labels x;
    t1.Decode(x);
    EXPECT_EQ(x, (Labels{1, 1}));
}

// The solve loop with the stage (on by default) against brute force, both
// senses, with and without constraints: the bound reported is valid and
// never above the loop's without the stage; "optimal" means optimal.
TEST(Tighten, SolveLoopReportsTheTightenedBound) {
    std::mt19937 rng(2626);
    int optimal = 0, lowered = 0, open = 0;
    for (int trial = 0; trial < 120; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Model md = trial % 2 ? gridModel(rng, 3, 3, 2 + trial % 2) : [&] {
            RandomShape shape;
            shape.nodes = 6;
            shape.edges = 10;
            shape.constraints = trial % 4 == 0 ? 1 : 0;
            return randomModel(rng, shape);
        }();
        const double opt = bruteForce(md);
        if (opt < -1e299) continue;
        const double tol = 1e-9 * scaleOf(md);
        Options on, off;
        off.tighten = false;
        const Result r = pelmor::Solve(view(md), on), r0 = pelmor::Solve(view(md), off);
        EXPECT_GE(r.dual, opt - tol);
        EXPECT_LE(r.dual, r0.dual + tol);
        EXPECT_LE(r.primal, opt + tol);
        EXPECT_EQ(r.tightened, r0.stop == StopReason::Converged || r0.stop == StopReason::MaxIter);
        EXPECT_FALSE(r0.tightened);
        if (r.stop == StopReason::Optimal) {
            EXPECT_NEAR(r.primal, opt, std::max(tol, 1e-4 * std::max(1.0, std::fabs(opt))));
            optimal += r0.stop != StopReason::Optimal;
        }
        lowered += r.dual < r0.dual - tol;
        open += r0.stop != StopReason::Optimal;
        // Costs: the same run on negated tables.
        Options mn;
        mn.sense = pelmor::SolveSense::Min;
        const Result rm = pelmor::Solve(view(negated(md)), mn);
        EXPECT_EQ(rm.dual, -r.dual);
        EXPECT_EQ(rm.stop, r.stop);
    }
    // Seed 2626: 34 gaps open without the stage (22 of them from the
    // constraints, which cycles do not close); the stage closed 13 and
    // lowered 21 bounds.
    EXPECT_GT(open, 25);
    EXPECT_GT(optimal, 8);
    EXPECT_GT(lowered, 14);
}

// The stage's budget: none (tightenTime 0) means it does not run; it is
// reported when it does.
TEST(Tighten, SolveLoopStageBudgetAndReport) {
    const Model md = couplings(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, {true, true, true, false});
    Options o;
    Result r = pelmor::Solve(view(md), o);
    EXPECT_TRUE(r.tightened);
    EXPECT_EQ(r.tightening.clusters, 1u);
    EXPECT_EQ(r.stop, StopReason::Optimal);
    EXPECT_NEAR(r.dual, 3, 1e-9);
    EXPECT_EQ(r.history.dual.back(), r.dual);
    o.tightenTime = 0;
    r = pelmor::Solve(view(md), o);
    EXPECT_FALSE(r.tightened);
    EXPECT_NEAR(r.dual, 4, 1e-9);
}
