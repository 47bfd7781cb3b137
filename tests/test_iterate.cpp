// Iterate: the edge update on worked examples, the visiting order, the
// constraint multiplier step and the bound and primal evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "TestModels.h"

using namespace testmodels;

namespace {

// Two nodes with two labels each and one edge (0, 1).
struct TwoNodes {
    std::vector<double> node{1, 0, 0, 2}, edge{0, 0, 0, 0};
    // Rows (1, 0) and (0, 1) rescale to exactly (25, 0) and (0, 25), so the
    // multipliers 0.04 and -0.02 give the coefficients -1 and 0.5 exactly.
    std::vector<double> W{1, 0, 0, 1}, b{100, 100};
    Solver make(int m) const {
        return Solver(2, {2, 2}, {{0, 1}}, node.data(), edge.data(), m, W.data(), b.data());
    }
};

}  // namespace

TEST(Sweep, TwoNodeExampleWithoutCoefficients) {
    Solver s = TwoNodes().make(0);
    s.Iterate();
    EXPECT_EQ(s.m_Label, (std::vector<unsigned char>{0, 1}));
    EXPECT_EQ(s.m_EdgeLabel[0], (std::pair<unsigned char, unsigned char>(0, 1)));
    EXPECT_EQ(s.m_NodePot, (std::vector<double>{1.5, 1, 0.5, 1.5}));
    EXPECT_EQ(s.m_EdgePot, (std::vector<double>{-1, 0, -1.5, -0.5}));
    EXPECT_EQ(s.m_BestDual, 3.0);
    EXPECT_EQ(s.m_BestPrimal, 3.0);
    EXPECT_EQ(s.m_CurDual, 1e20);
}

TEST(Sweep, TwoNodeExampleWithCoefficients) {
    Solver s = TwoNodes().make(2);
    s.m_Lambda = {0.04, -0.02};
    s.Iterate();  // the multiplier step that follows reads the tables but never writes them
    EXPECT_EQ(s.m_EdgeLabel[0], (std::pair<unsigned char, unsigned char>(0, 1)));
    EXPECT_EQ(s.m_NodePot, (std::vector<double>{1.75, 1.75, 0.5, 1.25}));
    EXPECT_EQ(s.m_EdgePot, (std::vector<double>{-1.25, 0, -2.25, -1}));
    const double totals[2][2] = {{1, 3}, {0, 2}};
    for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(s.m_NodePot[a] + s.m_NodePot[2 + c] + s.m_EdgePot[a * 2 + c], totals[a][c]);
}

TEST(Sweep, TiesGoToTheFirstEntry) {
    const double node[] = {0, 0, 0, 0, 0, 0}, edge[9] = {};
    Solver s(2, {3, 3}, {{0, 1}}, node, edge, 0, nullptr, nullptr);
    s.m_Label = {2, 2};
    s.Iterate();
    EXPECT_EQ(s.m_Label, (std::vector<unsigned char>{0, 0}));
}

TEST(Sweep, NothingAboveMinusInfinityWritesNoLabel) {
    const double node[] = {-1e20, -1e20, -1e20, -1e20}, edge[] = {-1e20, -1e20, -1e20, -1e20};
    Solver s(2, {2, 2}, {{0, 1}}, node, edge, 0, nullptr, nullptr);
    s.m_Label = {1, 1};
    s.m_EdgeLabel[0] = {1, 0};
    s.Iterate();
    EXPECT_EQ(s.m_Label, (std::vector<unsigned char>{1, 1}));
    EXPECT_EQ(s.m_EdgeLabel[0], (std::pair<unsigned char, unsigned char>(1, 0)));
    for (double v : s.m_NodePot) EXPECT_EQ(v, -1e20 * 0.5);
    for (double v : s.m_EdgePot) EXPECT_EQ(v, -3e20 + 1e20);
}

TEST(Sweep, IsolatedNodeKeepsItsTable) {
    const double node[] = {0, 1, 4, 2, 0, 0}, edge[] = {0, 0, 0, 0};
    Solver s(3, {2, 2, 2}, {{0, 2}}, node, edge, 0, nullptr, nullptr);
    s.Iterate();
    EXPECT_EQ(s.m_NodePot[2], 4.0);
    EXPECT_EQ(s.m_NodePot[3], 2.0);
    EXPECT_EQ(s.m_Label[1], 0);
}

// A star: edge e joins the centre to leaf e + 1 and prefers centre label e by
// 1000. A centre value never reaches 1000 (each update halves it), so every
// update picks its own label and the centre ends with the last edge's.
TEST(Sweep, RotatedVisitingOrder) {
    for (int E : {1, 2, 3, 4, 5, 8, 10, 1000}) {
        SCOPED_TRACE(E);
        Model md;
        md.n = E + 1;
        md.dim.assign(E + 1, 2);
        md.dim[0] = static_cast<unsigned char>(std::min(E, 255));
        const int d0 = md.dim[0];
        md.node.assign(d0 + 2 * E, 0.0);
        for (int e = 0; e < E; ++e) {
            md.edges.emplace_back(0, e + 1);
            for (int j = 0; j < d0; ++j)
                for (int k = 0; k < 2; ++k) md.edge.push_back(j == e % d0 ? 1000.0 : 0.0);
        }
        Solver s = md.solver();
        s.Iterate();
        const int last = static_cast<int>((2147483647ull + E - 1) % E);
        EXPECT_EQ(s.m_Label[0], last % d0);
    }
}

TEST(Evaluate, WorkedValues) {
    Solver empty(0, {}, {}, nullptr, nullptr, 0, nullptr, nullptr);
    empty.Iterate();
    EXPECT_EQ(empty.m_BestDual, 0.0);
    EXPECT_EQ(empty.m_BestPrimal, 0.0);

    const double node[] = {1.0, 3.0};
    Solver one(1, {2}, {}, node, nullptr, 0, nullptr, nullptr);
    one.Iterate();
    EXPECT_EQ(one.m_BestDual, 3.0);
    EXPECT_EQ(one.m_BestPrimal, 3.0);
    EXPECT_EQ(one.m_CurDual, 1e20);
}

TEST(Evaluate, DualIsRewrittenAndPrimalOnlyRises) {
    const double node[] = {1.0, 3.0};
    Solver s(1, {2}, {}, node, nullptr, 0, nullptr, nullptr);
    s.Iterate();
    s.m_NodePot[1] = 7.0;  // a larger bound replaces the old one: no running minimum
    s.Iterate();
    EXPECT_EQ(s.m_BestDual, 7.0);
    EXPECT_EQ(s.m_BestPrimal, 7.0);
    s.m_NodePot[1] = 2.0;
    s.Iterate();
    EXPECT_EQ(s.m_BestDual, 2.0);
    EXPECT_EQ(s.m_BestPrimal, 7.0);
}

TEST(Evaluate, FeasibilityHasNoTolerance) {
    struct Case {
        std::vector<double> table;
        double rhs, primal;
    };
    // x <= 1 rescales to 25 x <= 25: label 1 leaves a slack of exactly 0 and
    // counts; x <= -1 leaves label 0 (no breakpoint) at a slack of -25.
    const Case cases[] = {{{0, 5}, 1, 5}, {{4, 1}, -1, -1e20}};
    const double w = 1;
    for (const Case& c : cases) {
        Solver s(1, {2}, {}, c.table.data(), nullptr, 1, &w, &c.rhs);
        s.Iterate();
        EXPECT_EQ(s.m_BestPrimal, c.primal);
    }
}

TEST(MultiplierStep, OneNodeWorkedExample) {
    const double node[] = {0, 10}, W[] = {1}, b[] = {0.5};
    Solver s(1, {2}, {}, node, nullptr, 1, W, b);
    EXPECT_EQ(s.m_W[0], 25.0);
    EXPECT_EQ(s.m_Wb[0], 12.5);
    for (int call = 0; call < 3; ++call) {
        s.Iterate();
        EXPECT_EQ(s.m_Lambda[0], 0.4);
        EXPECT_EQ(s.m_BestDual, 5.0);
        EXPECT_EQ(s.m_Label[0], 0);
        EXPECT_EQ(s.m_BestPrimal, 0.0);
        EXPECT_EQ(s.m_CurDual, 1e20);
    }
}

// One node, the constraint x <= 0.5 (or x >= 1.5 with a negative row), and the
// breakpoint chain that the node's table gives.
TEST(MultiplierStep, BreakpointChains) {
    struct Case {
        const char* name;
        std::vector<double> table;
        double w, rhs;
        double lambda, dual;
        int label;
    };
    const Case cases[] = {
        // labels 3 and 1 are passed over; one breakpoint 2 -> 0 at 2 / 25
        {"passed over", {5, 1, 9, 8}, 1, 0.5, ((5.0 - 9.0) / 25.0) / -2.0,
         12.5 * (((5.0 - 9.0) / 25.0) / -2.0) + ((5.0 - 9.0) + 9.0), 0},
        // the envelope goes 2 -> 0 directly; label 1 never becomes best
        {"no rising label", {8.9, 9, 10}, 1, 0.5, ((8.9 - 10.0) / 25.0) / -2.0,
         12.5 * (((8.9 - 10.0) / 25.0) / -2.0) + ((8.9 - 10.0) + 10.0), 0},
        // a negative row raises labels: 0 -> 3 at 1/15, bound 7.5 (optimum 5)
        {"negative row", {10, 0, 0, 5}, -1, -1.5, ((5.0 - 10.0) / -25.0) / 3.0,
         37.5 * (((5.0 - 10.0) / -25.0) / 3.0) + ((5.0 - 10.0) + 10.0), 3},
        // satisfied at the unpenalised best label: multiplier 0
        {"already feasible", {0, 3, 1}, 1, 1.5, 0, 3, 1},
        // violated, but the best label is already 0: no breakpoint
        {"no breakpoint", {4, 1}, 1, -1, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Solver s(1, {static_cast<unsigned char>(c.table.size())}, {}, c.table.data(), nullptr, 1, &c.w,
                 &c.rhs);
        s.Iterate();
        EXPECT_EQ(s.m_Lambda[0], c.lambda);
        EXPECT_DOUBLE_EQ(s.m_BestDual, c.dual);
        EXPECT_EQ(s.m_Label[0], c.label);
        EXPECT_GE(s.m_Lambda[0], 0.0);
    }
}

TEST(MultiplierStep, ZeroCoefficientGivesNoBreakpoint) {
    // Node 1 is outside the constraint: its label never moves for it.
    const double node[] = {0, 10, 0, 10}, W[] = {1, 0}, b[] = {0.5};
    Solver s(2, {2, 2}, {}, node, nullptr, 1, W, b);
    s.Iterate();
    EXPECT_EQ(s.m_Lambda[0], 0.4);
    EXPECT_EQ(s.m_Label, (std::vector<unsigned char>{0, 1}));
    EXPECT_EQ(s.m_BestDual, 15.0);
    EXPECT_EQ(s.m_BestPrimal, 10.0);
}

// The coarse rows against the plain sum in node order, on rows of several
// kinds and sizes (blocks of nodes and their last part): a sign they tell is
// always the plain slack's, and a slack well away from 0 gets one. The
// right-hand side sets the plain slack near 0 at several distances, 0 itself
// included.
TEST(RowScreen, SignsAreThePlainSlacks) {
    using Screen = pelmor::CRowScreen<int, double>;
    const struct {
        const char* name;
        double (*coef)(std::mt19937_64& rng);
    } kRows[] = {
        {"positive", [](std::mt19937_64& g) { return 0.5 + std::uniform_real_distribution<>()(g); }},
        {"mixed signs", [](std::mt19937_64& g) { return std::uniform_real_distribution<>(-2, 2)(g); }},
        {"small integers", [](std::mt19937_64& g) { return double(int(g() % 7) - 3); }},
        {"tiny", [](std::mt19937_64& g) { return 1e-200 * std::uniform_real_distribution<>(-1, 1)(g); }},
        {"huge", [](std::mt19937_64& g) { return 1e200 * std::uniform_real_distribution<>(0, 1)(g); }},
        {"one large, the rest small",
         [](std::mt19937_64& g) { return g() % 64 ? 1e-9 * double(g() % 5) : 3.0; }},
        {"zero", [](std::mt19937_64&) { return 0.0; }},
    };
    const double kNear[] = {0.0, 1e-300, -1e-300, 1e-12, -1e-12, 1e-6, -1e-6, 0.5, -0.5};
    std::mt19937_64 rng(0x5c7ee7);
    for (const auto& kind : kRows)
        for (int n : {1, 7, 1024, 1025, 3000}) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(n) + " nodes");
            std::vector<double> W(n);
            for (double& w : W) w = kind.coef(rng);
            Screen screen;
            screen.build(W.data(), 1, n);
            // Labels of one byte, and of 16 bits (the compact solver's), whose
            // products no longer add up in 32 bits per block.
            auto check = [&](auto label, int maxLabel) {
                using Label = decltype(label);
                SCOPED_TRACE("labels up to " + std::to_string(maxLabel));
                std::vector<Label> x(n);
                double size = 0;  // sum_j |W_j| x_j
                for (int j = 0; j < n; ++j) {
                    x[j] = static_cast<Label>(rng() % (maxLabel + 1));
                    size += std::fabs(W[j]) * x[j];
                }
                double plainSum = 0;  // b - plainSum is the plain slack for b = 0
                for (int j = 0; j < n; ++j) plainSum = plainSum + W[j] * double(x[j]);
                const int rows[] = {0};
                std::int64_t Q = 0, X = 0;
                screen.sums(pelmor::VectorIsa::Portable, rows, 1, x.data(), &Q, X);
                for (auto isa : {pelmor::VectorIsa::Avx2, pelmor::VectorIsa::Avx512}) {
                    std::int64_t q = 0, labels = 0;
                    if (!pelmor::VectorIsaSupported(isa)) continue;
                    screen.sums(isa, rows, 1, x.data(), &q, labels);
                    EXPECT_EQ(q, Q);
                    EXPECT_EQ(labels, X);
                }
                for (const double near : kNear) {
                    const double b = plainSum + near * size;
                    double slack = b;
                    for (int j = 0; j < n; ++j) slack = slack - W[j] * double(x[j]);
                    double estimate;
                    const Screen::Sign sign = screen.sign(0, b, Q, X, estimate);
                    if (sign == Screen::Sign::Above) {
                        EXPECT_GT(slack, 0.0) << near;
                    } else if (sign == Screen::Sign::Below) {
                        EXPECT_LT(slack, 0.0) << near;
                    } else {
                        // Told once the slack is past the coarse rows'
                        // resolution, unit / 2 per unit of label.
                        EXPECT_FALSE(std::fabs(near) >= 0.5 &&
                                     std::fabs(slack) > screen.unit[0] * double(X) + 1e-3 * size)
                            << near << ": a slack well away from 0 not told";
                    }
                }
            };
            for (int maxLabel : {1, 7, 255}) check(static_cast<unsigned char>(0), maxLabel);
            for (int maxLabel : {256, 4000, 65535}) check(std::uint16_t(0), maxLabel);
        }
}

// The choice between the team and one thread, fed recorded durations (no
// clock): T a call with the team, A one alone. The team's first call is a
// warm-up whose time does not count, so a slow first call cannot keep the
// team out; then each way is timed three times in turn, and the medians of
// the last three decide, so one slow call does not flip the choice.
TEST(TimedChoice, RunsTheFasterWayAndRechecksTheOther) {
    struct Case {
        const char* name;
        double (*seconds)(int call, bool team);
        const char* choices;  // calls 1, 2, ...
    };
    const Case cases[] = {
        {"team faster, its first call slow",
         [](int c, bool team) { return team ? (c == 1 ? 10.0 : 1.0) : 2.0; },
         "TTATATATTTTTTTTATTTTTTTTTTTTTTTATT"},
        {"alone faster", [](int c, bool team) { return team ? (c == 1 ? 10.0 : 3.0) : 1.0; },
         "TTATATAAAAAAAAATAAAAAAAAAAAAAAATAA"},
        {"equal times go to the team", [](int, bool) { return 2.0; },
         "TTATATATTTTTTTTATTTTTTTTTTTTTTTATT"},
        {"team slows down after call 20", [](int c, bool team) { return team ? (c <= 20 ? 1.0 : 5.0) : 2.0; },
         "TTATATATTTTTTTTATTTTTTAAAAAAAAATAA"},
        {"team speeds up after call 10 (two rechecks tell)",
         [](int c, bool team) { return team ? (c < 10 ? 5.0 : 1.0) : 2.0; },
         "TTATATAAAAAAAAATAAAAAAAAAAAAAAATTT"},
        {"one slow team call", [](int c, bool team) { return team ? (c == 20 ? 10.0 : 1.0) : 2.0; },
         "TTATATATTTTTTTTATTTTTTTTTTTTTTTATT"},
        {"one fast call alone", [](int c, bool team) { return team ? 1.0 : (c == 5 ? 0.5 : 2.0); },
         "TTATATATTTTTTTTATTTTTTTTTTTTTTTATT"},
    };
    for (const Case& c : cases) {
        pelmor::detail::TimedChoice choice;
        std::string got;
        for (int call = 1; got.size() < std::strlen(c.choices); ++call) {
            const bool team = choice.withTeam();
            got += team ? 'T' : 'A';
            choice.took(team, c.seconds(call, team));
        }
        EXPECT_EQ(got, c.choices) << c.name;
    }
}
