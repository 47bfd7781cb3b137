// SubgradientStep: the first and a deflected step on the two-node example,
// a zero step, the multiplier bounds and the lines it prints.
#include <gtest/gtest.h>


#include "TestModels.h"

using namespace testmodels;

namespace {

std::vector<double> direction(const Solver& s) {
    return std::vector<double>(s.m_Direction.get(), s.m_Direction.get() + s.m_AgreeCnt + s.m_Wcnt);
}

Solver twoNodes(const double (&edge)[4]) {
    static const double node[] = {1, 0, 0, 2};
    return Solver(2, {2, 2}, {{0, 1}}, node, edge, 0, nullptr, nullptr);
}

}  // namespace

TEST(Subgradient, FirstThenDeflectedStep) {
    const double zero[4] = {};
    Solver s = twoNodes(zero);
    CoutCapture out;
    s.SubgradientStep(2.0);  // beta 0, step length stepbias / 2 = 1
    EXPECT_EQ(s.m_CurDual, 3.0);
    EXPECT_EQ(s.m_BestDual, 3.0);
    EXPECT_EQ(s.m_BestPrimal, 3.0);
    EXPECT_EQ(s.m_Label, (std::vector<unsigned char>{0, 1}));
    EXPECT_EQ(s.m_EdgeLabel[0], (std::pair<unsigned char, unsigned char>(0, 0)));
    EXPECT_EQ(direction(s), (std::vector<double>{0, 0, -1, 1}));
    EXPECT_EQ(s.m_PrevDirNorm2, 2.0);
    EXPECT_EQ(s.m_NodePot, (std::vector<double>{1, 0, 1, 1}));
    EXPECT_EQ(s.m_EdgePot, (std::vector<double>{-1, 1, -1, 1}));

    s.SubgradientStep(2.0);  // g.D = -2, beta = 1.5
    EXPECT_EQ(s.m_Label, (std::vector<unsigned char>{0, 0}));
    EXPECT_EQ(s.m_EdgeLabel[0], (std::pair<unsigned char, unsigned char>(0, 1)));
    EXPECT_EQ(s.m_CurDual, 3.0);
    EXPECT_EQ(s.m_BestPrimal, 3.0);
    EXPECT_EQ(direction(s), (std::vector<double>{0, 0, -0.5, 0.5}));
    EXPECT_EQ(s.m_PrevDirNorm2, 0.5);
    EXPECT_EQ(s.m_NodePot, (std::vector<double>{1, 0, 1.5, 0.5}));
    EXPECT_EQ(s.m_EdgePot, (std::vector<double>{-1.5, 1.5, -1.5, 1.5}));
    EXPECT_EQ(out.text(), "");  // no constraints, no lines
}

TEST(Subgradient, ZeroStepsLeaveTheTables) {
    const double zero[4] = {}, agreeing[4] = {0, 1, 0, 0};
    struct Case {
        const char* name;
        const double (&edge)[4];
        double stepbias;
    };
    // stepbias 0 on the first call; and a direction of norm 0 (the edge's best
    // pair is the node labels), where no step is taken instead of dividing by 0.
    const Case cases[] = {{"stepbias 0", zero, 0.0}, {"zero direction", agreeing, 5.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Solver s = twoNodes(c.edge);
        const std::vector<double> node = s.m_NodePot, edge = s.m_EdgePot;
        s.SubgradientStep(c.stepbias);
        EXPECT_EQ(s.m_NodePot, node);
        EXPECT_EQ(s.m_EdgePot, edge);
        EXPECT_EQ(s.m_Label, (std::vector<unsigned char>{0, 1}));
        EXPECT_EQ(s.m_BestDual, s.m_CurDual);
    }
}

TEST(Subgradient, MultipliersAndTheirLines) {
    // One node with table (0, 10) and one constraint 25 x <= b.
    struct Case {
        const char* name;
        double rhs, lambda0, lambdaMax, stepbias;
        double lambda, primal;
        const char* line;
    };
    const Case cases[] = {
        {"rises", 0.5, 0, 1e20, 0.08, 0.5, -1e20, "Constraints 0 Lambda 0.5\n"},
        {"upper bound", 0.5, 0, 0.3, 0.08, 0.3, -1e20, "Constraints 0 Lambda 0.3\n"},
        {"bound below 0 wins", 0.5, 0, -1, 0.08, -1, -1e20, "Constraints 0 Lambda -1\n"},
        {"clipped at 0", 1.5, 1, 1e20, 1.0, 0, 0, "Constraints 0 Lambda 0\n"},
    };
    const double node[] = {0, 10}, w = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Solver s(1, {2}, {}, node, nullptr, 1, &w, &c.rhs);
        s.m_Lambda[0] = c.lambda0;
        s.m_LambdaMax[0] = c.lambdaMax;
        CoutCapture out;
        s.SubgradientStep(c.stepbias);
        EXPECT_EQ(s.m_Lambda[0], c.lambda);
        EXPECT_EQ(s.m_BestPrimal, c.primal);  // label 1 breaks x <= 0.5: no primal
        EXPECT_EQ(out.text(), c.line);
    }
}
