// Construction: table layouts, pointer and offset tables, row rescaling, the
// initial labelling and bounds, and every refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "TestModels.h"

using namespace testmodels;

// The label counts 2, 3 and 4 all differ, and the last edge runs from node 2 back to node 0, so
// mixing up two nodes or the two ends of an edge shifts one of the expected offsets.
TEST(Model, LayoutOfThreeNodesAndThreeEdges) {
    Model md;
    md.n = 3;
    md.dim = {2, 3, 4};
    md.edges = {{0, 1}, {1, 2}, {2, 0}};
    md.node.assign(9, 0.0);
    // One block per edge, with the product of its ends' label counts as its size: 2 * 3, 3 * 4 and
    // 4 * 2, together 26 values.
    md.edge.assign(6 + 12 + 8, 0.0);
    Solver s = md.solver();
    EXPECT_EQ(s.m_NodePot.size(), 9u);
    EXPECT_EQ(s.m_EdgePot.size(), 26u);
    const double* base = s.m_NodePot.data();
    // Each node's table starts where the one before it ends, so the starts are running sums of the
    // label counts: 0, 2, 2 + 3 = 5.
    EXPECT_EQ(s.m_NodePotPtr[0] - base, 0);
    EXPECT_EQ(s.m_NodePotPtr[1] - base, 2);
    EXPECT_EQ(s.m_NodePotPtr[2] - base, 5);
    const double* ebase = s.m_EdgePot.data();
    // The same running sum over the edge blocks: 0, 6, 6 + 12 = 18.
    EXPECT_EQ(s.m_EdgePotPtr[0] - ebase, 0);
    EXPECT_EQ(s.m_EdgePotPtr[1] - ebase, 6);
    EXPECT_EQ(s.m_EdgePotPtr[2] - ebase, 18);
    using P = std::pair<int, int>;
    // Each edge takes one entry per label of its first node, then one per label of its second.
    // Edge 0 covers 0..1 and 2..4, edge 1 covers 5..7 and 8..11, edge 2 covers 12..15 and 16..17.
    // The 18 entries in all are m_AgreeCnt.
    EXPECT_EQ(s.m_EdgeDirOffset, (std::vector<P>{{0, 2}, {5, 8}, {12, 16}}));
    EXPECT_EQ(s.m_AgreeCnt, 18);
    EXPECT_EQ(s.m_BreakCap, 6);
    for (int k = 0; k < 18; ++k) EXPECT_EQ(s.m_Direction[k], 0.0);
    // These vectors stay empty in a model without constraints.
    EXPECT_TRUE(s.m_Lambda.empty() && s.m_LambdaMax.empty() && s.m_Residual.empty());
}

TEST(Model, EmptyModelAndModelWithoutEdges) {
    // Null tables are accepted here because a model without nodes, edges or constraints has no
    // value to read from them. The refusal cases below pass the same null pointers with a count
    // above 0.
    Solver empty(0, {}, {}, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_TRUE(empty.m_NodePot.empty() && empty.m_EdgePot.empty() && empty.m_W.empty() &&
                empty.m_Wb.empty() && empty.m_Label.empty());
    EXPECT_EQ(empty.m_BreakCap, 0);

    // One constraint but no edge: the edge table may be null while the matrix and the right-hand
    // side must be given.
    const double node[] = {0, 1, 2, 3}, W[] = {1, 1}, b[] = {1};
    Solver noEdges(2, {2, 2}, {}, node, nullptr, 1, W, b);
    EXPECT_EQ(noEdges.m_AgreeCnt, 0);
    // m_AgreeCnt is 0, so this entry belongs to no edge. Reading it relies on the direction vector
    // having at least one entry in a model with one constraint.
    EXPECT_EQ(noEdges.m_Direction[0], 0.0);
    EXPECT_EQ(noEdges.m_LambdaMax, std::vector<double>{1e20});
}

TEST(Model, InitialLabelsAndBounds) {
    // Node 0 ties at 2.0 between labels 1 and 2, and the lower one is taken. Node 1 has only the
    // forbidding value -1e20 and still gets the valid label 0. Node 2 ties at 7 and gets label 0.
    const double node[] = {0.5, 2.0, 2.0, -1e20, -1e20, 7, 7};
    Solver s(3, {3, 2, 2}, {}, node, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(s.m_Label, (std::vector<unsigned char>{1, 0, 0}));
    // The upper bounds start at 1e20 and the primal value at -1e20, the far ends of the permitted
    // range. A primal still at -1e20 after a run means that no feasible labelling has been found.
    EXPECT_EQ(s.m_BestDual, 1e20);
    EXPECT_EQ(s.m_CurDual, 1e20);
    EXPECT_EQ(s.m_BestPrimal, -1e20);
    EXPECT_EQ(s.m_PrevDirNorm2, 0.0);
}

// The row and its right-hand side are divided by the same positive number, norm / 25, so the same
// labellings satisfy the constraint afterwards. For (0, 2) <= 1 the divisor is 2 / 25 = 0.08,
// which gives (0, 25) <= 12.5. The row (15, 20) already has norm 25 and must come out unchanged.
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
    // RowScale returns the divisor, not the factor: the norm 5 over 25 is 0.2, and 3 / 0.2 = 15.
    EXPECT_EQ(Solver::RowScale(row, 2), 0.2);
}

// Slack b - W x of the stored rows, and feasibility: a slack of exactly 0
// passes, any negative one fails.
TEST(Model, SlackAndFeasibility) {
    const double node[] = {0, 0, 0, 0, 0, 0};
    // Both rows already have norm 25, so construction leaves them as they are and the slacks below
    // can be compared exactly.
    const double W[] = {0, 25, 15, 20};  // rows (0, 2) <= 1 and (3, 4) <= 2, stored
    const double b[] = {12.5, 10};
    Solver s(2, {2, 3}, {}, node, nullptr, 2, W, b);
    struct Case {
        std::vector<unsigned char> x;
        double slack0, slack1;
        bool feasible;
    };
    // Slacks by hand: x = (0, 1) gives 12.5 - 25 = -12.5 and 10 - 20 = -10. x = (1, 0) leaves row
    // 0 at 12.5 but takes row 1 to 10 - 15 = -5, and one violated row is enough to make a
    // labelling infeasible.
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
    // The row reads 25 x0 <= 0: label 0 on node 0 lands exactly on the boundary, label 1 gives a
    // slack of -25.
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
    // The caller's data is overwritten after construction. Assigning the same number of values
    // reuses the vectors' storage, so a solver that had kept the raw pointers would now read -1.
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
    // Static, so the lambdas without a capture can use it. It is far shorter than the tables that
    // the "beyond 32 bits" cases describe, so those cases also depend on the sizes being refused
    // before any table is read.
    static const double zeros[64] = {};
    const double one[] = {1};
    // As a matrix of two rows over two nodes this is (1, 0) and (0, 0), so row 1 is the one
    // reported.
    const double firstRowOnly[] = {1, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<void()> build;
        std::string message;
    };
    // The size cases use the smallest counts that pass the limit: 33026 edges of 255 * 255 values
    // make 2147515650, and 8421505 nodes of 255 labels make 2147483775. Labels in the messages
    // follow from the position in the edge block, first node's label * second node's count +
    // second label: entry 5 of a 2 by 3 block is (1, 2). Entry 6 of two 2 by 2 blocks is entry 2
    // of edge 1, so (1, 0).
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
        {"NaN in the node table", [] { const double n[] = {0, 1, NAN, 2}; Solver(2, {2, 2}, {}, n, nullptr, 0, nullptr, nullptr); },
         "CMRFBase: node 1, label 0: the potential nan is not a number"},
        {"infinity in the edge table",
         [] { const double e[] = {0, 0, 0, 0, 0, -INFINITY}; Solver(2, {2, 3}, {{0, 1}}, zeros, e, 0, nullptr, nullptr); },
         "CMRFBase: edge 0, labels (1, 2): the potential -inf is infinite; -1e20 forbids a label"},
        {"beyond the sentinels in the second edge",
         [] { const double e[] = {0, 0, 0, 0, 0, 0, 1e300, 0}; Solver(3, {2, 2, 2}, {{0, 1}, {2, 1}}, zeros, e, 0, nullptr, nullptr); },
         "CMRFBase: edge 1, labels (1, 0): the potential 1.0000000000000001e+300 is beyond +-1e20"},
        {"just below -1e20",
         [] { const double n[] = {-1.0000000000000002e20, 0}; Solver(1, {2}, {}, n, nullptr, 0, nullptr, nullptr); },
         "CMRFBase: node 0, label 0: the potential -1.0000000000000002e+20 is beyond +-1e20"},
        {"NaN coefficient",
         [] { const double w[] = {1, NAN}, b[] = {1}; Solver(2, {2, 2}, {}, zeros, nullptr, 1, w, b); },
         "CMRFBase: constraint row 0: the coefficient of node 1 is nan, not a finite number"},
        {"infinite right-hand side",
         [] { const double w[] = {1, 1, 0, 1}, b[] = {1, INFINITY}; Solver(2, {2, 2}, {}, zeros, nullptr, 2, w, b); },
         "CMRFBase: constraint row 1: the right-hand side is inf, not a finite number"},
        {"squares overflow (1e200 (x0 + x1) <= 1e200)",
         [] { const double w[] = {1e200, 1e200}, b[] = {1e200}; Solver(2, {2, 2}, {}, zeros, nullptr, 1, w, b); },
         "CMRFBase: constraint row 0 cannot be scaled to norm 25: the sum of its squares overflows "
         "in doubles; divide the row and its right-hand side by a common factor"},
        {"squares underflow (1e-200 x0 <= -1)",
         [] { const double w[] = {1e-200, 0}, b[] = {-1}; Solver(2, {2, 2}, {}, zeros, nullptr, 1, w, b); },
         "CMRFBase: constraint row 0 cannot be scaled to norm 25: the sum of its squares underflows "
         "in doubles; divide the row and its right-hand side by a common factor"},
        {"squares below the smallest normal double",
         [] { const double w[] = {1e-155, 1e-155}, b[] = {0}; Solver(2, {2, 2}, {}, zeros, nullptr, 1, w, b); },
         "CMRFBase: constraint row 0 cannot be scaled to norm 25: the sum of its squares underflows "
         "in doubles; divide the row and its right-hand side by a common factor"},
        {"right-hand side overflows when scaled",
         [] { const double w[] = {1e-150, 0}, b[] = {1e300}; Solver(2, {2, 2}, {}, zeros, nullptr, 1, w, b); },
         "CMRFBase: constraint row 0: its right-hand side 1.0000000000000001e+300 is inf once the "
         "row has norm 25, beyond +-1e20: every labelling meets the row; leave it out"},
        {"always met, by far (1e-45 x0 <= 3)",
         [] { const double w[] = {-2.98e-45, 0}, b[] = {3}; Solver(2, {2, 2}, {}, zeros, nullptr, 1, w, b); },
         "CMRFBase: constraint row 0: its right-hand side 3 is 2.5167785234899329e+46 once the row "
         "has norm 25, beyond +-1e20: every labelling meets the row; leave it out"},
        {"never met, by far (x0 + x1 <= -1e300)",
         [] { const double w[] = {1, 1}, b[] = {-1e300}; Solver(2, {2, 2}, {}, zeros, nullptr, 1, w, b); },
         "CMRFBase: constraint row 0: its right-hand side -1.0000000000000001e+300 is "
         "-1.7677669529663688e+301 once the row has norm 25, beyond +-1e20: no labelling meets the row"},
        {"a coefficient below the row's precision",
         [] { const double w[] = {2, 2.5, 1e-200}, b[] = {0}; Solver(3, {2, 2, 2}, {}, zeros, nullptr, 1, w, b); },
         "CMRFBase: constraint row 0: the coefficient of node 2, 9.9999999999999998e-201, is below "
         "2^-26 of the row's largest, 2.5; the solver's rounding would swamp it: make it 0 or give "
         "the row in other units"},
        {"taken-over node table of the wrong size",
         [] { Solver(2, {2, 2}, {}, std::vector<double>(3), {}, 0, nullptr, nullptr); },
         "CMRFBase: the node table holds 3 values; the label counts and edges need 4"},
        {"taken-over edge table of the wrong size",
         [] { Solver(2, {2, 2}, {{0, 1}}, std::vector<double>(4), std::vector<double>(5), 0, nullptr, nullptr); },
         "CMRFBase: the edge table holds 5 values; the label counts and edges need 4"},
        {"matrix beyond 32 bits",
         [] { Solver(4096, std::vector<unsigned char>(4096, 1), {}, zeros, nullptr, 1 << 20, zeros, zeros); },
         "CMRFBase: the constraint matrix has more than 2147483647 values"},
    };
    // The exception type and the whole text must match, so any change of wording in a message has
    // to be made here too. Each model is built inside its lambda, because the matcher has to make
    // the call itself to catch the exception.
    for (const Case& c : cases)
        EXPECT_THAT(c.build, testing::ThrowsMessage<pelmor::CInvalidModel>(testing::StrEq(c.message)))
            << c.name;
}

// Rows whose scaling is extreme but computable are valid, and so are rows
// that every labelling meets or none does, however far their bounds lie.
TEST(Model, ExtremeButScalableRowsAreKept) {
    struct Case {
        std::vector<double> row;
        double rhs;
    };
    // These sit just inside limits that the refusals cross. -1e18 over sqrt(2) / 25 is about
    // -1.8e19, still within 1e20. A coefficient of exactly 2^-26 of the largest is kept. The
    // squares of 1e-150 and 1e150 are 1e-300 and 1e300, both normal doubles.
    const Case cases[] = {
        {{-2.98e-45, 0}, 1e-45},  // scaled up by about 1e46
        {{1, 1}, -1e18},          // never met
        {{1, 1}, 1e18},           // always met
        {{1e7, 1}, 1},
        {{1, std::ldexp(1.0, -26)}, 0},
        {{1e-150, 0}, 1e-150},
        {{1e150, 0}, 1e150},
    };
    const double node[] = {0, 0, 0, 0};
    for (const Case& c : cases) {
        Solver s(2, {2, 2}, {}, node, nullptr, 1, c.row.data(), &c.rhs);
        // The solver keeps two versions of each constraint: the scaled one, compared here with the
        // same division in doubles, and the caller's own numbers, which must be stored without any
        // rounding.
        EXPECT_EQ(s.m_Wb[0], c.rhs / Solver::RowScale(c.row.data(), 2));
        EXPECT_EQ(s.m_WGiven, c.row);
        EXPECT_EQ(s.m_WbGiven, std::vector<double>{c.rhs});
    }
}

// The tables are taken over, not copied, and the result is the same model.
TEST(Model, TakesTheTablesOver) {
    std::vector<double> node{1, 2, 3, 4, 5}, edge{0, 1, 2, 3, 4, 5};
    // Taken before the move, since afterwards the buffers belong to the solver and can no longer
    // be reached through these vectors.
    const double* nodeData = node.data();
    const double* edgeData = edge.data();
    const double W[] = {3, 4}, b[] = {2};
    // This one must be built first: it reads the tables that the next line moves away.
    Solver copy(2, {2, 3}, {{0, 1}}, node.data(), edge.data(), 1, W, b);
    Solver taken(2, {2, 3}, {{0, 1}}, std::move(node), std::move(edge), 1, W, b);
    EXPECT_EQ(taken.m_NodePot.data(), nodeData);
    EXPECT_EQ(taken.m_EdgePot.data(), edgeData);
    EXPECT_EQ(taken.m_NodePot, copy.m_NodePot);
    EXPECT_EQ(taken.m_EdgePot, copy.m_EdgePot);
    EXPECT_EQ(taken.m_W, copy.m_W);
    EXPECT_EQ(taken.m_Label, copy.m_Label);
    // The pointer table has to point into the buffer taken over: node 1 starts after node 0's two
    // labels.
    EXPECT_EQ(taken.m_NodePotPtr[1] - taken.m_NodePot.data(), 2);
}

// A labelling on a row's boundary in the caller's integers meets the row,
// although the scaled row's rounding puts it outside; the solver's own test
// keeps the scaled rows.
TEST(Model, BoundaryLabellingsMeetTheGivenRows) {
    // Two rows of six: for the x below, row 0 sums to 1 - 3 - 1 + 3 = 0, a slack of 3, and row 1
    // to -3 + 5 - 1 = 1, a slack of exactly 0. Small integers add up without rounding in doubles,
    // so both results are exact.
    const double W[] = {1, -3, 5, -1, 3, 3, -3, 5, 3, 0, 2, -1}, b[] = {3, 1};
    const std::vector<double> node(12, 0.0);
    Solver s(6, std::vector<unsigned char>(6, 2), {}, node.data(), nullptr, 2, W, b);
    const std::vector<unsigned char> x{1, 1, 0, 1, 0, 1};
    EXPECT_EQ(s.GivenSlack(0, x), 3.0);
    EXPECT_EQ(s.GivenSlack(1, x), 0.0);
    EXPECT_TRUE(s.MeetsGivenRows(x));
    // Row 1 has norm sqrt(48), so its scaled coefficients are rounded. The terms are subtracted
    // one by one in node order because the tiny remainder, and with it the sign tested below,
    // depends on the order.
    double scaled = s.m_Wb[1];
    for (int j = 0; j < 6; ++j) scaled = scaled - s.m_W[6 + j] * x[j];
    EXPECT_LT(scaled, 0.0);  // what the scaled row says
    EXPECT_FALSE(s.MeetsGivenRows({1, 1, 0, 1, 1, 0}));  // row 1: -3 + 5 + 2 = 4 > 1
}
