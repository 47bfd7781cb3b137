// The compact form (shared and parametric pairwise terms) against the dense
// solver on models written both ways, against brute force, and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CMRFCompact.h"
#include "CMRFDecode.h"
#include "CMRFSolve.h"
#include "TestModels.h"

using namespace testmodels;

namespace {

using Term = pelmor::CPairTerm<double>;
using Compact = pelmor::CMRFCompact<unsigned char, int, double>;
using Wide = pelmor::CMRFCompact<std::uint16_t, int, double>;

enum class Terms { Potts, Linear, Quadratic, Table, Mixed };

// One model in both forms: `compact` holds the terms, `dense` the same
// values written out as w_e * S_e(a, b) per edge.
struct TwoWays {
    Model dense;
    std::vector<Term> terms;
    std::vector<int> edgeTerm;
    std::vector<double> weight;

    Compact compact() const {
        const Model& md = dense;
        return Compact(md.n, md.dim, md.edges, md.node.data(), terms, edgeTerm, weight, md.m,
                       md.m ? md.W.data() : nullptr, md.m ? md.b.data() : nullptr);
    }
};

Term randomTerm(std::mt19937& rng, Terms kind, int rows, int cols) {
    std::uniform_real_distribution<double> tau(0.5, 6.0), val(-3.0, 3.0);
    switch (kind == Terms::Mixed ? Terms(rng() % 4) : kind) {
        case Terms::Potts: return Term::Potts();
        case Terms::Linear: return Term::TruncatedLinear(rng() % 4 == 0 ? 1e9 : tau(rng));
        case Terms::Quadratic: return Term::TruncatedQuadratic(rng() % 4 == 0 ? 1e9 : tau(rng) * tau(rng));
        default: break;
    }
    std::vector<double> v(std::size_t(rows) * cols);
    for (double& x : v) x = val(rng);
    return Term::Table(rows, cols, v);
}

// A random model (shape and node tables from randomModel) whose edges use a
// few shared or parametric terms with random weights.
TwoWays twoWays(std::mt19937& rng, const RandomShape& shape, Terms kind, bool negativeWeights) {
    TwoWays m;
    m.dense = randomModel(rng, shape);
    Model& md = m.dense;
    std::uniform_real_distribution<double> wd(negativeWeights ? -1.5 : 0.0, 2.0);
    md.edge.clear();
    for (auto [u, v] : md.edges) {
        // Terms are reused by later edges of the same shape.
        int t = -1;
        for (std::size_t s = 0; s < m.terms.size() && t < 0; ++s) {
            const Term& c = m.terms[s];
            const bool fits = c.kind != pelmor::PairKind::Table || (c.rows == md.dim[u] && c.cols == md.dim[v]);
            if (fits && rng() % 3 != 0) t = int(s);
        }
        if (t < 0) {
            t = int(m.terms.size());
            m.terms.push_back(randomTerm(rng, kind, md.dim[u], md.dim[v]));
        }
        const double w = rng() % 5 == 0 ? 1.0 : wd(rng);
        m.edgeTerm.push_back(t);
        m.weight.push_back(w);
        for (int a = 0; a < md.dim[u]; ++a)
            for (int b = 0; b < md.dim[v]; ++b) md.edge.push_back(w * m.terms[t].Value(a, b));
    }
    return m;
}

bool close(double want, double got, double rel = 1e-9) {
    return std::fabs(got - want) <= rel * (1 + std::fabs(want));
}

struct Family {
    const char* name;
    Terms terms;
    int constraints;
    bool negativeWeights;
    int subgradientPercent;
    bool wide = false;  // 9 to 64 labels at every node, or 15 to 17
};

const Family kFamilies[] = {
    {"potts", Terms::Potts, 0, false, 0},
    {"linear", Terms::Linear, 0, false, 0},
    {"quadratic", Terms::Quadratic, 0, false, 0},
    {"table", Terms::Table, 0, false, 0},
    {"mixed_negative_weights", Terms::Mixed, 0, true, 0},
    {"mixed_constrained", Terms::Mixed, 2, false, 0},
    {"mixed_subgradient", Terms::Mixed, 1, true, 40},
    // The sweep's own update for edges with the same label count at both
    // ends (whole vectors, and vectors only partly used), window
    // radii 0 to 5 and beyond (tau 1e9), on every instruction set it is
    // compiled for.
    {"wide_potts", Terms::Potts, 0, false, 0, true},
    {"wide_linear", Terms::Linear, 0, false, 0, true},
    {"wide_quadratic", Terms::Quadratic, 0, false, 0, true},
    {"wide_mixed_constrained", Terms::Mixed, 2, true, 0, true},
};

// Label counts of a wide trial: all 16, 32, 64, 9, 28, 44 or 60, or 15 to
// 17 (edges of mixed sizes, which the general update takes).
void wideLabels(RandomShape& shape, int trial) {
    const int counts[] = {16, 32, 64, 9, 28, 44, 60};
    shape.minLabels = shape.maxLabels = counts[trial % 7];
    if (trial % 4 == 3) shape.minLabels = 15, shape.maxLabels = 17;
}

std::vector<pelmor::VectorIsa> supportedIsas() {
    std::vector<pelmor::VectorIsa> isas;
    for (auto isa : {pelmor::VectorIsa::Portable, pelmor::VectorIsa::Avx2, pelmor::VectorIsa::Avx512})
        if (pelmor::VectorIsaSupported(isa)) isas.push_back(isa);
    return isas;
}

// Where a subgradient step of the two forms chose differently, each choice
// was among the maxima (within rounding) of the tables before the step:
// node scores k c_j + N_j(k) and edge entries.
void expectTiedChoices(const Solver& d, const Compact& c, const std::vector<double>& node,
                       const std::vector<double>& edge, const std::vector<double>& lambda) {
    std::size_t off = 0;
    for (int j = 0; j < d.m_NodeCnt; ++j) {
        double cj = 0;
        for (int i = 0; i < d.m_Wcnt; ++i) cj = cj - d.m_W[std::size_t(i) * d.m_NodeCnt + j] * lambda[i];
        const auto score = [&](int k) { return k * cj + node[off + k]; };
        EXPECT_TRUE(close(score(d.m_Label[j]), score(c.m_Label[j]))) << "node " << j;
        off += d.m_NodeDim[j];
    }
    off = 0;
    for (std::size_t e = 0; e < d.m_Edges.size(); ++e) {
        const int dv = d.m_NodeDim[d.m_Edges[e].second];
        const auto at = [&](std::pair<unsigned char, unsigned char> p) { return edge[off + p.first * dv + p.second]; };
        EXPECT_TRUE(close(at(d.m_EdgeLabel[e]), at(c.m_EdgeLabel[e]))) << "edge " << e;
        off += std::size_t(d.m_NodeDim[d.m_Edges[e].first]) * dv;
    }
}

class Agreement : public ::testing::TestWithParam<Family> {};

// After every operation the bounds agree within 1e-9 relative and so does
// every edge's current table. The two forms round differently, so where a
// node's table holds an exact tie (converged models have them) they may
// choose different labels; the test then checks that it is a tie, and stops
// comparing what depends on the choice: the primal, and after a subgradient
// step (whose direction depends on the labels) or with constraints the rest.
TEST_P(Agreement, SameBoundsAndTablesAsTheDensePathAfterEveryOperation) {
    const Family& f = GetParam();
    std::mt19937 rng(2024 + f.constraints * 7 + f.subgradientPercent);
    int diverged = 0;
    const int trials = 40;
    for (int trial = 0; trial < trials; ++trial) {
        RandomShape shape;
        shape.nodes = 2 + trial % 12;
        shape.edges = 1 + trial % 20;
        shape.maxLabels = 1 + trial % 9;
        shape.constraints = f.constraints ? 1 + trial % f.constraints : 0;
        shape.coefSign = trial % 3 - 1;
        if (f.wide) wideLabels(shape, trial);
        const TwoWays m = twoWays(rng, shape, f.terms, f.negativeWeights);
        Solver d = m.dense.solver();
        Compact c = m.compact();
        const std::vector<pelmor::VectorIsa> isas = supportedIsas();
        c.m_Isa = isas[trial % isas.size()];
        CoutCapture quiet;
        bool sameLabels = true;
        for (int op = 0; op < 12; ++op) {
            const bool subgradient = int(rng() % 100) < f.subgradientPercent;
                    const std::vector<double> nodeBefore = d.m_NodePot, edgeBefore = d.m_EdgePot,
                                      lambdaBefore = d.m_Lambda;
            if (subgradient) {
                d.SubgradientStep(0.3);
                c.SubgradientStep(0.3);
            } else {
                d.Iterate();
                c.Iterate();
            }
            SCOPED_TRACE(std::string(f.name) + " trial " + std::to_string(trial) + " op " + std::to_string(op));
            if (subgradient && (d.m_Label != c.m_Label || d.m_EdgeLabel != c.m_EdgeLabel)) {
                // Different choices among tied maxima: different directions from here on.
                expectTiedChoices(d, c, nodeBefore, edgeBefore, lambdaBefore);
                ++diverged;
                break;
            }
            ASSERT_TRUE(close(d.m_BestDual, c.m_BestDual)) << d.m_BestDual << " vs " << c.m_BestDual;
            ASSERT_TRUE(close(d.m_CurDual, c.m_CurDual));
            for (std::size_t e = 0; e < d.m_Edges.size(); ++e) {
                const int du = d.m_NodeDim[d.m_Edges[e].first], dv = d.m_NodeDim[d.m_Edges[e].second];
                for (int a = 0; a < du; ++a)
                    for (int b = 0; b < dv; ++b)
                        ASSERT_TRUE(close(d.m_EdgePotPtr[e][a * dv + b], c.EdgeValue(e, a, b), 1e-8));
            }
            for (int j = 0; j < m.dense.n; ++j)
                for (int k = 0; k < m.dense.dim[j]; ++k)
                    ASSERT_TRUE(close(d.m_NodePotPtr[j][k], c.m_NodePotPtr[j][k], 1e-8));
            for (std::size_t i = 0; i < d.m_Lambda.size(); ++i)
                ASSERT_TRUE(close(d.m_Lambda[i], c.m_Lambda[i], 1e-8));
            if (d.m_Label != c.m_Label) {
                if (sameLabels) ++diverged;
                sameLabels = false;
                if (f.constraints || f.subgradientPercent) break;
                for (int j = 0; j < m.dense.n; ++j)
                    ASSERT_TRUE(close(d.m_NodePotPtr[j][d.m_Label[j]], d.m_NodePotPtr[j][c.m_Label[j]]))
                        << "node " << j << " labels " << int(d.m_Label[j]) << " and " << int(c.m_Label[j]);
            }
            if (sameLabels) {
                ASSERT_TRUE(close(d.m_BestPrimal, c.m_BestPrimal));
            }
        }
    }
    // Random real data has few exact ties: most runs choose the same labels
    // throughout. A sweep leaves exact zeros in the edge tables, so the edge
    // pairs of a subgradient step that follows one tie more often.
    EXPECT_LE(diverged, f.subgradientPercent ? trials / 2 : trials / 4) << diverged;
}

INSTANTIATE_TEST_SUITE_P(RandomModels, Agreement, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// A w x h grid with d labels, small integer node values and weights (1 or
// 2) and one term: both forms' sums are exact for the first iterations (a
// few halvings of small integers), so their tables are equal and every tie
// is a tie in both.
TwoWays integerGrid(std::mt19937& rng, int w, int h, int d, const Term& term) {
    TwoWays m;
    Model& md = m.dense;
    md.n = w * h;
    md.dim.assign(md.n, static_cast<unsigned char>(d));
    for (int i = 0; i < md.n * d; ++i) md.node.push_back(double(int(rng() % 5) - 2));
    m.terms = {term};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (const int to : {x + 1 < w ? y * w + x + 1 : -1, y + 1 < h ? (y + 1) * w + x : -1}) {
                if (to < 0) continue;
                md.edges.emplace_back(y * w + x, to);
                m.edgeTerm.push_back(0);
                m.weight.push_back(double(1 + rng() % 2));
                for (int a = 0; a < d; ++a)
                    for (int b = 0; b < d; ++b) md.edge.push_back(m.weight.back() * term.Value(a, b));
            }
    return m;
}

// Among exact ties each edge takes the first best pair in row-major order,
// as the dense path does, however the window update finds it (the row's
// own label, a label in the window or the cap's first): on integer grids
// the two forms choose the same labels and reach the same bounds, bit for
// bit, on every instruction set.
TEST(Compact, ChoosesTheDensePathsLabelsAmongExactTies) {
    // Window radii 0, 1, 2 and 4 at 16 labels, 0, 1 and 2 at 32; the
    // 12 x 9 grids sweep in two runs (the order wraps) of several blocks of
    // edges.
    struct Case {
        Term term;
        int labels;
        int w = 6, h = 5;
    };
    const Case cases[] = {{Term::Potts(), 16},          {Term::TruncatedLinear(2), 16},
                          {Term::TruncatedQuadratic(4), 16}, {Term::TruncatedLinear(3), 32},
                          {Term::Potts(), 60},          {Term::TruncatedLinear(1), 9},
                          {Term::Potts(), 16, 12, 9},   {Term::TruncatedLinear(3), 16, 12, 9},
                          {Term::TruncatedLinear(5), 16}, {Term::Potts(), 32},
                          {Term::TruncatedLinear(2), 32}};
    std::mt19937 rng(77);
    for (const Case& c : cases)
        for (const pelmor::VectorIsa isa : supportedIsas()) {
            const TwoWays m = integerGrid(rng, c.w, c.h, c.labels, c.term);
            Solver d = m.dense.solver();
            Compact s = m.compact();
            s.m_Isa = isa;
            for (int it = 0; it < 4; ++it) {
                d.Iterate();
                s.Iterate();
                SCOPED_TRACE(std::to_string(c.labels) + " labels, term kind " + std::to_string(int(c.term.kind)) +
                             ", instruction set " + std::to_string(int(isa)) + ", iteration " + std::to_string(it));
                ASSERT_EQ(d.m_Label, s.m_Label);
                ASSERT_EQ(d.m_EdgeLabel, s.m_EdgeLabel);
                ASSERT_EQ(d.m_BestDual, s.m_BestDual);
                ASSERT_EQ(d.m_BestPrimal, s.m_BestPrimal);
            }
        }
}

// Original objective of x in the compact model.
template <class S>
double compactObjective(const S& s, const std::vector<double>& node, const std::vector<int>& x) {
    double v = 0;
    std::size_t off = 0;
    for (int j = 0; j < s.m_NodeCnt; ++j) {
        v += node[off + x[j]];
        off += s.m_NodeDim[j];
    }
    for (std::size_t e = 0; e < s.m_Edges.size(); ++e)
        v += s.PairValue(e, x[s.m_Edges[e].first], x[s.m_Edges[e].second]);
    return v;
}

// The same objective from the solver's current tables.
template <class S>
double currentObjective(const S& s, const std::vector<int>& x) {
    double v = 0;
    for (int j = 0; j < s.m_NodeCnt; ++j) v += s.m_NodePotPtr[j][x[j]];
    for (std::size_t e = 0; e < s.m_Edges.size(); ++e)
        v += s.EdgeValue(e, x[s.m_Edges[e].first], x[s.m_Edges[e].second]);
    return v;
}

TEST(Compact, BoundsBracketTheBruteForceOptimum) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 200; ++trial) {
        RandomShape shape;
        shape.nodes = 1 + trial % 6;
        shape.edges = trial % 9;
        shape.maxLabels = 2 + trial % 4;
        shape.constraints = trial % 3;
        shape.coefSign = trial % 3 - 1;
        const TwoWays m = twoWays(rng, shape, Terms::Mixed, trial % 2 == 1);
        const double opt = bruteForce(m.dense);
        Compact c = m.compact();
        for (int it = 0; it < 20; ++it) {
            c.Iterate();
            const double scale = 1e-9 * (1 + std::fabs(opt));
            ASSERT_GE(c.m_BestDual, opt - scale) << "trial " << trial << " iteration " << it;
            ASSERT_LE(c.m_BestPrimal, opt + scale) << "trial " << trial;
        }
    }
}

// Beyond 255 labels, where no dense model exists: the tables stay a
// reparametrisation of the model and the bound stays above the optimum of
// two nodes (found by enumeration), for every kind of term.
TEST(Compact, SixteenBitLabelsKeepTheReparametrisationAndAValidBound) {
    std::mt19937 rng(5);
    const std::vector<Term> terms{Term::Potts(), Term::TruncatedLinear(40.0),
                                  Term::TruncatedQuadratic(900.0)};
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const std::vector<std::uint16_t> dim{300, 260, 300};
        std::vector<double> node;
        std::uniform_real_distribution<double> val(-50.0, 50.0);
        for (int d : dim)
            for (int k = 0; k < d; ++k) node.push_back(val(rng));
        const std::vector<std::pair<int, int>> edges{{0, 1}, {1, 2}};
        Wide s(3, dim, edges, node.data(), {terms[t]}, {}, {0.7, 1.3}, 0, nullptr, nullptr);
        std::vector<std::vector<int>> probes;
        for (int p = 0; p < 5; ++p) probes.push_back({int(rng() % 300), int(rng() % 260), int(rng() % 300)});
        for (int it = 0; it < 4; ++it) {
            s.Iterate();
            for (const auto& x : probes)
                EXPECT_TRUE(close(compactObjective(s, node, x), currentObjective(s, x), 1e-10));
        }
        // A chain: the optimum by dynamic programming over the 260 middle labels.
        double opt = -1e300;
        for (int b = 0; b < 260; ++b) {
            double left = -1e300, right = -1e300;
            for (int a = 0; a < 300; ++a) {
                left = std::max(left, node[a] + s.PairValue(0, a, b));
                right = std::max(right, node[560 + a] + s.PairValue(1, b, a));
            }
            opt = std::max(opt, left + node[300 + b] + right);
        }
        EXPECT_GE(s.m_BestDual, opt - 1e-9 * std::fabs(opt));
        EXPECT_LE(s.m_BestPrimal, opt + 1e-9 * std::fabs(opt));
        // A chain is a tree: the relaxation is tight and the sweep finds it.
        EXPECT_TRUE(close(opt, s.m_BestPrimal, 1e-9)) << "term " << t;
    }
}

TEST(Compact, WorkedExampleOfTheHeader) {
    std::vector<std::uint16_t> dim(4, 3);
    std::vector<std::pair<int, int>> edges{{0, 1}, {2, 3}, {0, 2}, {1, 3}};
    std::vector<double> node(12, 0.0);
    node[0 * 3 + 2] = 1;
    Wide s(4, dim, edges, node.data(), {Term::Potts()}, {}, {0.5, 0.5, 0.5, 0.5}, 0, nullptr, nullptr);
    s.Iterate();
    EXPECT_EQ(s.m_Label, (std::vector<std::uint16_t>{2, 2, 2, 0}));
    s.Iterate();
    EXPECT_EQ(s.m_Label, (std::vector<std::uint16_t>{2, 2, 2, 2}));
    EXPECT_EQ(s.m_BestPrimal, 1.0);
    EXPECT_EQ(s.m_BestDual, 1.0);
}

TEST(Compact, RefusesMalformedModelsNamingWhatIsWrong) {
    const std::vector<unsigned char> dim{2, 3};
    const std::vector<std::pair<int, int>> edge{{0, 1}};
    const double node[5] = {0, 0, 0, 0, 0};
    const double nan = std::nan("");
    struct Case {
        std::vector<std::pair<int, int>> edges;
        std::vector<Term> terms;
        std::vector<int> edgeTerm;
        std::vector<double> weight;
        const char* says;
    };
    const Case cases[] = {
        {edge, {Term::Potts()}, {1}, {}, "edge 0 uses term 1 of 1"},
        {edge, {}, {}, {}, "edge 0 uses term 0 of 0"},
        {edge, {Term::Table(2, 2, {0, 0, 0, 0})}, {}, {}, "its term 0 is 2 by 2"},
        {edge, {Term::Table(2, 3, {0, 0})}, {}, {}, "term 0 holds 2 values"},
        {edge, {Term::Table(2, 3, {0, 0, 0, 0, nan, 0})}, {}, {}, "not a finite number"},
        {edge, {Term::TruncatedLinear(-1)}, {}, {}, "truncation"},
        {edge, {Term::Potts()}, {}, {nan}, "weight of edge 0"},
        {edge, {Term::Potts()}, {0, 0}, {}, "one entry per edge"},
        {{{0, 0}}, {Term::Potts()}, {}, {}, "to itself"},
        {{{0, 2}}, {Term::Potts()}, {}, {}, "CMRFCompact: edge 0 = (0, 2) names a node outside 0..1"},
    };
    for (const Case& c : cases)
        EXPECT_THAT(
            [&] { Compact(2, dim, c.edges, node, c.terms, c.edgeTerm, c.weight, 0, nullptr, nullptr); },
            testing::ThrowsMessage<pelmor::CInvalidModel>(testing::HasSubstr(c.says)));
}

}  // namespace

// The decoder reads both forms through one interface: on models written both
// ways it values labellings alike, its searches never lose value and stay
// within the brute-force optimum, and beyond 255 labels it finds a chain's
// optimum (its block moves are exact on trees).
namespace {

using Decoder = pelmor::CDecoder<unsigned char, int, double>;

TEST(CompactDecoder, ValuesLabellingsAsTheDenseFormAndSearchesWithinTheOptimum) {
    std::mt19937 rng(31);
    for (int trial = 0; trial < 60; ++trial) {
        RandomShape shape;
        shape.nodes = 2 + trial % 7;
        shape.edges = 1 + trial % 10;
        shape.maxLabels = 2 + trial % 3;
        shape.constraints = trial % 3 == 0 ? 1 : 0;
        const TwoWays m = twoWays(rng, shape, Terms::Mixed, trial % 2 == 1);
        const double opt = bruteForce(m.dense);
        Solver d = m.dense.solver();
        Compact c = m.compact();
        for (int it = 0; it < 3; ++it) {
            d.Iterate();
            c.Iterate();
        }
        Decoder dd(d), dc(c);
        for (int p = 0; p < 5; ++p) {
            std::vector<unsigned char> x(m.dense.n);
            for (int j = 0; j < m.dense.n; ++j) x[j] = static_cast<unsigned char>(rng() % m.dense.dim[j]);
            ASSERT_TRUE(close(dd.Objective(x), dc.Objective(x)));
            ASSERT_TRUE(close(m.dense.objective(x), dc.Objective(x)));
            EXPECT_EQ(dd.Feasible(x), dc.Feasible(x));
            const bool feasible = dc.Feasible(x);
            const double before = dc.Objective(x);
            const double after = dc.Improve(x);
            if (after == Decoder::kNoValue) continue;
            // An infeasible start is repaired first, which may cost value.
            if (feasible) {
                EXPECT_GE(after, before - 1e-9 * (1 + std::fabs(before)));
            }
            EXPECT_LE(m.dense.objective(x), opt + 1e-9 * (1 + std::fabs(opt)));
        }
        dc.Polish(Decoder::kFinalRounds);
        if (dc.m_BestValue != Decoder::kNoValue) {
            EXPECT_TRUE(m.dense.feasible(dc.m_BestLabel));
            EXPECT_LE(m.dense.objective(dc.m_BestLabel), opt + 1e-9 * (1 + std::fabs(opt)));
        }
    }
}

// The block moves' messages through a compact edge come from the sweep's
// max-marginals (O(d)), and a node's sums of its edges at fixed neighbours
// from rows of the term: against every entry read one by one, through both
// ends, for every kind of term (windows, the distance transform and the
// envelope beyond them, negative weights, tables of unequal sides), with
// scores of -inf and NaN, which never win.
TEST(CompactDecoder, EdgeMessagesAndSumsMatchTheEntriesOneByOne) {
    std::mt19937 rng(47);
    const double kLow = -std::numeric_limits<double>::infinity();
    for (int trial = 0; trial < 40; ++trial) {
        RandomShape shape;
        shape.nodes = 6;
        shape.edges = 8;
        shape.minLabels = trial % 2 ? 12 : 1;
        shape.maxLabels = trial % 2 ? 40 : 6;
        const TwoWays m = twoWays(rng, shape, Terms::Mixed, trial % 3 == 1);
        Compact c = m.compact();
        for (int it = 0; it < 2; ++it) c.Iterate();  // shifts on every edge
        const pelmor::CSolverTables<unsigned char, int, double> tables(c);
        const int D = *std::max_element(m.dense.dim.begin(), m.dense.dim.end());
        std::vector<double> acc(D), msg(D), score(D), want(D), buf(D), scratch(3 * D + 2);
        std::vector<int> vertex(D + 1);
        std::uniform_real_distribution<double> val(-10.0, 10.0);
        for (std::size_t e = 0; e < c.m_Edges.size(); ++e)
            for (const bool fromFirst : {true, false}) {
                const int du = c.m_NodeDim[c.m_Edges[e].first], dv = c.m_NodeDim[c.m_Edges[e].second];
                const int nIn = fromFirst ? du : dv, nOut = fromFirst ? dv : du;
                const auto entry = [&](int i, int b) {
                    return fromFirst ? c.EdgeValue(e, i, b) : c.EdgeValue(e, b, i);
                };
                for (int i = 0; i < nIn; ++i) {
                    const int r = int(rng() % 8);
                    acc[i] = r == 0 ? kLow : r == 1 ? std::nan("") : val(rng);
                }
                ASSERT_TRUE(tables.EdgeMessage(e, fromFirst, acc.data(), msg.data(), scratch.data(),
                                               vertex.data()));
                for (int b = 0; b < nOut; ++b) {
                    double top = kLow;
                    for (int i = 0; i < nIn; ++i) top = std::max(top, acc[i] + entry(i, b));
                    if (top == kLow) {
                        EXPECT_EQ(msg[b], kLow) << "edge " << e << " label " << b;
                    } else {
                        EXPECT_TRUE(close(top, msg[b], 1e-12)) << "edge " << e << " label " << b;
                    }
                }
                // The sums: b is the neighbour's label, k the node's.
                const int lb = int(rng() % nIn);
                for (int k = 0; k < nOut; ++k) score[k] = want[k] = val(rng);
                for (int k = 0; k < nOut; ++k) want[k] += entry(lb, k);
                tables.AddEdgeTerms(e, !fromFirst, lb, nOut, score.data(), buf.data());
                for (int k = 0; k < nOut; ++k) EXPECT_EQ(want[k], score[k]) << "edge " << e;
            }
    }
}

TEST(CompactDecoder, FindsTheOptimumOfAChainWithSixteenBitLabels) {
    std::mt19937 rng(8);
    const int n = 6, d = 280;
    const std::vector<std::uint16_t> dim(n, d);
    std::vector<double> node;
    std::uniform_real_distribution<double> val(-20.0, 20.0);
    for (int i = 0; i < n * d; ++i) node.push_back(val(rng));
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
    Wide s(n, dim, edges, node.data(), {Term::TruncatedLinear(30.0)}, {}, {1.0, 0.5, 2.0, 1.5, 0.25},
           0, nullptr, nullptr);
    // The optimum by dynamic programming along the chain.
    std::vector<double> best(node.begin(), node.begin() + d);
    for (int i = 1; i < n; ++i) {
        std::vector<double> next(d, -1e300);
        for (int b = 0; b < d; ++b)
            for (int a = 0; a < d; ++a)
                next[b] = std::max(next[b], best[a] + s.PairValue(i - 1, a, b) + node[i * d + b]);
        best = next;
    }
    const double opt = *std::max_element(best.begin(), best.end());
    s.Iterate();
    pelmor::CDecoder<std::uint16_t, int, double> dec(s);
    dec.Polish(dec.kFinalRounds);
    EXPECT_TRUE(close(opt, compactObjective(s, node, std::vector<int>(dec.m_BestLabel.begin(), dec.m_BestLabel.end()))));
}

}  // namespace

// The solve loop on the compact form: against brute force, against the same
// model solved in the dense form, and Sense Min as Max on negated costs.
namespace {

using CompactModel = pelmor::CompactModel<unsigned char, int, double>;
using Options = pelmor::SolveOptions<unsigned char, int, double>;

CompactModel compactModel(const TwoWays& m) {
    CompactModel cm;
    cm.nodeCnt = m.dense.n;
    cm.nodeDim = m.dense.dim;
    cm.edges = m.dense.edges;
    cm.nodePot = m.dense.node.data();
    cm.terms = m.terms;
    cm.edgeTerm = m.edgeTerm;
    cm.weight = m.weight;
    cm.wCnt = m.dense.m;
    cm.W = m.dense.m ? m.dense.W.data() : nullptr;
    cm.b = m.dense.m ? m.dense.b.data() : nullptr;
    return cm;
}

TEST(CompactSolve, BracketsTheOptimumAndAgreesWithTheDenseForm) {
    std::mt19937 rng(12);
    for (int trial = 0; trial < 80; ++trial) {
        RandomShape shape;
        shape.nodes = 2 + trial % 6;
        shape.edges = 1 + trial % 9;
        shape.maxLabels = 2 + trial % 3;
        shape.constraints = trial % 4 == 0 ? 1 : 0;
        const TwoWays m = twoWays(rng, shape, Terms::Mixed, trial % 2 == 1);
        const double opt = bruteForce(m.dense);
        Options o;
        o.maxIter = 30;
        const auto rc = pelmor::Solve(compactModel(m), o);
        pelmor::MRFModel<unsigned char, int, double> dm;
        dm.nodeCnt = m.dense.n;
        dm.nodeDim = m.dense.dim;
        dm.edges = m.dense.edges;
        dm.nodePot = m.dense.node.data();
        dm.edgePot = m.dense.edge.data();
        dm.wCnt = m.dense.m;
        dm.W = compactModel(m).W;
        dm.b = compactModel(m).b;
        const auto rd = pelmor::Solve(dm, o);
        const double tol = 1e-9 * (1 + std::fabs(opt));
        if (rc.feasible) {
            EXPECT_TRUE(close(m.dense.objective(rc.labels), rc.primal));
            EXPECT_LE(rc.primal, opt + tol) << trial;
        }
        EXPECT_GE(rc.dual, opt - tol) << trial;
        // The loop keeps the best labelling it meets; both forms meet the
        // optimum on these small models unless constraints make it hard.
        if (m.dense.m == 0) {
            EXPECT_TRUE(close(rd.primal, rc.primal, 1e-6)) << trial << ": " << rd.primal << " vs " << rc.primal;
        }
    }
}

TEST(CompactSolve, SenseMinIsMaxOnNegatedCosts) {
    std::mt19937 rng(13);
    for (int trial = 0; trial < 30; ++trial) {
        RandomShape shape;
        shape.nodes = 3 + trial % 8;
        shape.edges = 2 + trial % 12;
        shape.maxLabels = 2 + trial % 5;
        const TwoWays m = twoWays(rng, shape, Terms::Mixed, false);
        CompactModel costs = compactModel(m);
        std::vector<double> negNode = m.dense.node;
        for (double& v : negNode) v = -v;
        costs.nodePot = negNode.data();
        for (auto& t : costs.terms)
            for (double& v : t.values) v = -v;
        Options o;
        o.maxIter = 20;
        const auto rmax = pelmor::Solve(compactModel(m), o);
        o.sense = pelmor::SolveSense::Min;
        const auto rmin = pelmor::Solve(costs, o);
        EXPECT_EQ(rmax.labels, rmin.labels);
        EXPECT_EQ(rmax.primal, -rmin.primal);
        EXPECT_EQ(rmax.dual, -rmin.dual);
        EXPECT_EQ(pelmor::ModelObjective(costs, rmin.labels, pelmor::SolveSense::Min), rmin.primal);
    }
}

}  // namespace

namespace {

// Tables repeated, scaled or new: every edge's value is kept bit for bit,
// and only the new ones become terms.
TEST(ShareEdgeTables, GroupsEqualAndScaledTablesKeepingEveryValue) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> val(-4.0, 4.0);
    const std::vector<unsigned char> dim{3, 3, 2, 3};
    const std::vector<std::pair<int, int>> edges{{0, 1}, {1, 3}, {0, 3}, {2, 0}, {3, 2}, {0, 2}, {2, 1}};
    std::vector<double> A(9), B(6), C(6);
    for (double& x : A) x = val(rng);
    for (double& x : B) x = val(rng);
    for (double& x : C) x = std::round(val(rng));
    std::vector<double> be;
    const auto put = [&](const std::vector<double>& t, double w) {
        for (double x : t) be.push_back(w * x);
    };
    put(A, 1);    // new, 3 x 3
    put(A, 1);    // the same
    put(A, 0.5);  // a multiple
    put(B, 1);    // new, 2 x 3
    put(C, 1);    // new, 3 x 2
    put(C, -3);   // a negative multiple
    put(B, 2);    // a multiple of the 2 x 3 one
    const auto shared = pelmor::ShareEdgeTables(dim, edges, be.data());
    EXPECT_EQ(shared.terms.size(), 3u);
    EXPECT_EQ(shared.values, 21u);
    Compact c(4, dim, edges, std::vector<double>(11, 0.0).data(), shared.terms, shared.edgeTerm,
              shared.weight, 0, nullptr, nullptr);
    std::size_t off = 0;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const int du = dim[edges[e].first], dv = dim[edges[e].second];
        for (int a = 0; a < du; ++a)
            for (int b = 0; b < dv; ++b)
                EXPECT_EQ(bits(c.PairValue(e, a, b)), bits(be[off + a * dv + b])) << e;
        off += std::size_t(du) * dv;
    }
}

// Potts tables written out become Potts terms with the same values; a
// grouping over its value budget gives up.
TEST(ShareEdgeTables, PottsTablesBecomePottsTermsAndTheBudgetHolds) {
    const std::vector<unsigned char> dim{3, 3, 3};
    const std::vector<std::pair<int, int>> edges{{0, 1}, {1, 2}, {0, 2}};
    const double c = -0.7;
    std::vector<double> be;
    for (const double w : {1.0, 3.0}) {
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) be.push_back(a == b ? 0.0 : w * c);
    }
    for (int k = 0; k < 9; ++k) be.push_back(k == 4 ? 0.0 : c);  // not Potts: one zero off the diagonal
    auto shared = pelmor::ShareEdgeTables(dim, edges, be.data());
    ASSERT_EQ(shared.terms.size(), 2u);
    pelmor::PottsTerms(shared);
    EXPECT_EQ(shared.terms[0].kind, pelmor::PairKind::Potts);
    EXPECT_EQ(shared.terms[1].kind, pelmor::PairKind::Table);
    EXPECT_EQ(shared.values, 9u);
    Compact s(3, dim, edges, std::vector<double>(9, 0.0).data(), shared.terms, shared.edgeTerm,
              shared.weight, 0, nullptr, nullptr);
    for (std::size_t e = 0; e < edges.size(); ++e)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                EXPECT_EQ(bits(s.PairValue(e, a, b) + 0.0), bits(be[e * 9 + a * 3 + b] + 0.0)) << e;
    EXPECT_EQ(pelmor::ShareEdgeTables(dim, edges, be.data(), 17).terms.size(), 0u);
    EXPECT_EQ(pelmor::ShareEdgeTables(dim, edges, be.data(), 18).terms.size(), 2u);
}

}  // namespace
