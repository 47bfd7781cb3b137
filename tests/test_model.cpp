// Construction: table layouts, pointer and offset tables, row rescaling, the
// initial labelling and bounds, and every refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "TestModels.h"

using namespace testmodels;

TEST(Model, LayoutOfThreeNodesAndThreeEdges) {
    Model md;
    md.n = 3;
    md.dim = {2, 3, 4};
    md.edges = {{0, 1}, {1, 2}, {2, 0}};
    md.node.assign(9, 0.0);
    md.edge.assign(6 + 12 + 8, 0.0);
    Solver s = md.solver();
    EXPECT_EQ(s.m_NodePot.size(), 9u);
    EXPECT_EQ(s.m_EdgePot.size(), 26u);
    const double* base = s.m_NodePot.data();
    EXPECT_EQ(s.m_NodePotPtr[0] - base, 0);
    EXPECT_EQ(s.m_NodePotPtr[1] - base, 2);
    EXPECT_EQ(s.m_NodePotPtr[2] - base, 5);
    const double* ebase = s.m_EdgePot.data();
    EXPECT_EQ(s.m_EdgePotPtr[0] - ebase, 0);
    EXPECT_EQ(s.m_EdgePotPtr[1] - ebase, 6);
    EXPECT_EQ(s.m_EdgePotPtr[2] - ebase, 18);
    using P = std::pair<int, int>;
    EXPECT_EQ(s.m_EdgeDirOffset, (std::vector<P>{{0, 2}, {5, 8}, {12, 16}}));
    EXPECT_EQ(s.m_AgreeCnt, 18);
    EXPECT_EQ(s.m_BreakCap, 6);
    for (int k = 0; k < 18; ++k) EXPECT_EQ(s.m_Direction[k], 0.0);
    EXPECT_TRUE(s.m_Lambda.empty() && s.m_LambdaMax.empty() && s.m_Residual.empty());
}

TEST(Model, EmptyModelAndModelWithoutEdges) {
    Solver empty(0, {}, {}, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_TRUE(empty.m_NodePot.empty() && empty.m_EdgePot.empty() && empty.m_W.empty() &&
                empty.m_Wb.empty() && empty.m_Label.empty());
    EXPECT_EQ(empty.m_BreakCap, 0);

    const double node[] = {0, 1, 2, 3}, W[] = {1, 1}, b[] = {1};
    Solver noEdges(2, {2, 2}, {}, node, nullptr, 1, W, b);
    EXPECT_EQ(noEdges.m_AgreeCnt, 0);
    EXPECT_EQ(noEdges.m_Direction[0], 0.0);
    EXPECT_EQ(noEdges.m_LambdaMax, std::vector<double>{1e20});
}

TEST(Model, InitialLabelsAndBounds) {
    const double node[] = {0.5, 2.0, 2.0, -1e20, -1e20, 7, 7};
    Solver s(3, {3, 2, 2}, {}, node, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(s.m_Label, (std::vector<unsigned char>{1, 0, 0}));
    EXPECT_EQ(s.m_BestDual, 1e20);
    EXPECT_EQ(s.m_CurDual, 1e20);
    EXPECT_EQ(s.m_BestPrimal, -1e20);
    EXPECT_EQ(s.m_PrevDirNorm2, 0.0);
}

TEST(Model, RowsRescaledToNorm25) {
    struct Case {
        std::vector<double> row;
        double rhs;
        std::vector<double> wantRow;
        double wantRhs;
    };
    const Case cases[] = {
        {{3, 4}, 2, {15, 20}, 10},
        {{0, 2}, 1, {0, 25}, 12.5},
        {{15, 20}, 7, {15, 20}, 7},
    };
    const double node[] = {0, 0, 0, 0};
    for (const Case& c : cases) {
        Solver s(2, {2, 2}, {}, node, nullptr, 1, c.row.data(), &c.rhs);
        EXPECT_EQ(s.m_W, c.wantRow);
        EXPECT_EQ(s.m_Wb, std::vector<double>{c.wantRhs});
    }
    const double row[] = {3, 4};
    EXPECT_EQ(Solver::RowScale(row, 2), 0.2);
}

// Slack b - W x of the stored rows, and feasibility: a slack of exactly 0
// passes, any negative one fails.
TEST(Model, SlackAndFeasibility) {
    const double node[] = {0, 0, 0, 0, 0, 0};
    const double W[] = {0, 25, 15, 20};  // rows (0, 2) <= 1 and (3, 4) <= 2, stored
    const double b[] = {12.5, 10};
    Solver s(2, {2, 3}, {}, node, nullptr, 2, W, b);
    struct Case {
        std::vector<unsigned char> x;
        double slack0, slack1;
        bool feasible;
    };
    const Case cases[] = {
        {{0, 0}, 12.5, 10, true},
        {{0, 1}, -12.5, -10, false},
        {{1, 0}, 12.5, -5, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.Slack(0, c.x), c.slack0);
        EXPECT_EQ(s.Slack(1, c.x), c.slack1);
        EXPECT_EQ(s.Feasible(c.x), c.feasible);
    }
    const double edgeW[] = {25, 0};
    const double zero = 0;
    Solver t(2, {2, 2}, {}, node, nullptr, 1, edgeW, &zero);
    EXPECT_TRUE(t.Feasible({0, 1}));   // slack exactly 0
    EXPECT_FALSE(t.Feasible({1, 0}));
}

TEST(Model, CopiesEverything) {
    std::vector<unsigned char> dim{2, 3};
    EdgeList edges{{0, 1}};
    std::vector<double> node{1, 2, 3, 4, 5}, edge{0, 1, 2, 3, 4, 5};
    Solver s(2, dim, edges, node.data(), edge.data(), 0, nullptr, nullptr);
    dim[1] = 9;
    edges[0] = {1, 1};
    node.assign(5, -1);
    edge.assign(6, -1);
    EXPECT_EQ(s.m_NodeDim[1], 3);
    EXPECT_EQ(s.m_Edges[0], std::make_pair(0, 1));
    EXPECT_EQ(s.m_NodePot, (std::vector<double>{1, 2, 3, 4, 5}));
    EXPECT_EQ(s.m_EdgePot[5], 5.0);
}

TEST(Model, Refusals) {
    static const double zeros[64] = {};
    const double one[] = {1};
    const double firstRowOnly[] = {1, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<void()> build;
        std::string message;
    };
    const Case cases[] = {
        {"negative node count", [] { Solver(-1, {}, {}, nullptr, nullptr, 0, nullptr, nullptr); },
         "Assertion failed: m_NodeCnt >= 0, file CMRFBase, line 36"},
        {"node count tested first", [] { Solver(-1, {}, {}, nullptr, nullptr, -1, nullptr, nullptr); },
         "Assertion failed: m_NodeCnt >= 0, file CMRFBase, line 36"},
        {"negative constraint count", [] { Solver(0, {}, {}, nullptr, nullptr, -2, nullptr, nullptr); },
         "Assertion failed: m_Wcnt >= 0, file CMRFBase, line 37"},
        {"short label counts", [] { Solver(3, {2, 2}, {}, zeros, nullptr, 0, nullptr, nullptr); },
         "CMRFBase: the label-count vector has 2 entries, fewer than the 3 nodes"},
        {"no labels", [] { Solver(2, {2, 0}, {}, zeros, nullptr, 0, nullptr, nullptr); },
         "CMRFBase: node 1 has no labels (label count 0)"},
        {"index too large", [] { Solver(2, {2, 2}, {{0, 1}, {1, 2}}, zeros, zeros, 0, nullptr, nullptr); },
         "CMRFBase: edge 1 = (1, 2) names a node outside 0..1"},
        {"negative index", [] { Solver(2, {2, 2}, {{-1, 1}}, zeros, zeros, 0, nullptr, nullptr); },
         "CMRFBase: edge 0 = (-1, 1) names a node outside 0..1"},
        {"self loop", [] { Solver(2, {2, 2}, {{0, 1}, {1, 1}}, zeros, zeros, 0, nullptr, nullptr); },
         "CMRFBase: edge 1 joins node 1 to itself; add a pairwise term on one node to its node table"},
        {"null node table", [] { Solver(1, {2}, {}, nullptr, nullptr, 0, nullptr, nullptr); },
         "CMRFBase: the node table pointer is null"},
        {"null edge table", [] { Solver(2, {2, 2}, {{0, 1}}, zeros, nullptr, 0, nullptr, nullptr); },
         "CMRFBase: the edge table pointer is null"},
        {"null matrix", [&] { Solver(1, {2}, {}, zeros, nullptr, 1, nullptr, one); },
         "CMRFBase: the constraint matrix pointer is null"},
        {"null right-hand side", [&] { Solver(1, {2}, {}, zeros, nullptr, 1, one, nullptr); },
         "CMRFBase: the right-hand side pointer is null"},
        {"zero row", [&] { Solver(2, {2, 2}, {}, zeros, nullptr, 2, firstRowOnly, zeros); },
         "CMRFBase: constraint row 1 has no non-zero coefficient"},
        {"constraint without nodes", [&] { Solver(0, {}, {}, nullptr, nullptr, 1, nullptr, one); },
         "CMRFBase: constraint row 0 has no non-zero coefficient"},
        {"edge table beyond 32 bits",
         [] { Solver(2, {255, 255}, EdgeList(33026, {0, 1}), zeros, zeros, 0, nullptr, nullptr); },
         "CMRFBase: the edge table has more than 2147483647 values"},
        {"node table beyond 32 bits",
         [] { Solver(8421505, std::vector<unsigned char>(8421505, 255), {}, zeros, nullptr, 0, nullptr, nullptr); },
         "CMRFBase: the node table has more than 2147483647 values"},
        {"matrix beyond 32 bits",
         [] { Solver(4096, std::vector<unsigned char>(4096, 1), {}, zeros, nullptr, 1 << 20, zeros, zeros); },
         "CMRFBase: the constraint matrix has more than 2147483647 values"},
    };
    for (const Case& c : cases)
        EXPECT_THAT(c.build, testing::ThrowsMessage<pelmor::CInvalidModel>(testing::StrEq(c.message)))
            << c.name;
}
