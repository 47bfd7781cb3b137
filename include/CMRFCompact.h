// CMRFCompact.h: models whose pairwise terms are shared or parametric, and
// their solver, without a dense table per edge.
//
// Every change the sweep and the subgradient step make to an edge table adds
// a term of the first node's label and a term of the second node's label.
// So edge e's current table is always
//
//   T_e(a, b) = w_e * S_e(a, b) + alpha_e(a) + beta_e(b)
//
// with S_e the edge's original term (shared by many edges, or parametric),
// w_e its weight, and two vectors per edge. The solver keeps the vectors
// instead of rewriting tables: O(d_u + d_v) per edge, and max-marginals in
// O(d) for Potts and truncated linear terms (distance transforms) and for
// truncated quadratic ones (lower envelope of parabolas).
//
// The iteration is the dense solver's (CMRF.h): the same phases, the same
// rotated edge order, the same half max-marginal updates, constraint steps
// and subgradient steps. Sums are grouped differently, so the results equal
// the dense path's up to rounding, not bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CMRF.h"
#include "CMRFBase.h"
#include "CMRFMultiplier.h"

namespace pelmor {

// Storage that starts on a cache line: the sweep's vectors of 16, 32 or 64
// doubles (every node's and edge's, one after another) then lie on whole
// lines, and no vector load or store straddles two (from malloc, half of
// them did; the 16-label iteration took a twelfth longer so).
template <typename T>
struct CLineAllocator {
    using value_type = T;
    CLineAllocator() = default;
    template <typename U>
    CLineAllocator(const CLineAllocator<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(64)); }
    template <typename U>
    bool operator==(const CLineAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const CLineAllocator<U>&) const { return false; }
};

// The kinds of pairwise term, by their value at labels (a, b) before the
// edge's weight (maximisation: penalties are negative):
//   Table                S(a, b) = values[a * cols + b]
//   Potts                -[a != b]
//   TruncatedLinear      -min(|a - b|, tau)
//   TruncatedQuadratic   -min((a - b)^2, tau)
enum class PairKind : std::uint8_t { Table, Potts, TruncatedLinear, TruncatedQuadratic };

template <typename TValue>
struct CPairTerm {
    PairKind kind = PairKind::Potts;
    TValue tau = 0;
    int rows = 0, cols = 0;      // Table only: its shape (first node's labels by second's)
    std::vector<TValue> values;  // Table only: row-major

    static CPairTerm Potts() { return CPairTerm(); }
    static CPairTerm TruncatedLinear(TValue tau) { return CPairTerm{PairKind::TruncatedLinear, tau, 0, 0, {}}; }
    static CPairTerm TruncatedQuadratic(TValue tau) {
        return CPairTerm{PairKind::TruncatedQuadratic, tau, 0, 0, {}};
    }
    static CPairTerm Table(int rows, int cols, std::vector<TValue> values) {
        return CPairTerm{PairKind::Table, 0, rows, cols, std::move(values)};
    }

    // S(a, b), before the weight.
    TValue Value(int a, int b) const {
        const TValue d = TValue(a > b ? a - b : b - a);
        switch (kind) {
            case PairKind::Table: return values[std::size_t(a) * cols + b];
            case PairKind::Potts: return a != b ? TValue(-1) : TValue(0);
            case PairKind::TruncatedLinear: return -std::min(d, tau);
            case PairKind::TruncatedQuadratic: return -std::min(d * d, tau);
        }
        return 0;
    }
};

// The model. Objective of a labelling x:
//
//   sum_i N_i(x_i) + sum_e w_e * S_e(x_u, x_v)     e = (u, v) = m_Edges[e]
//
// with S_e = m_Terms[m_EdgeTerm[e]] and w_e = m_EdgeWeight[e], subject to
// sum_j W[r][j] * x_j <= b_r. The node table and the constraints are laid
// out and rescaled as in CMRFBase. Construction arguments: edgeTerm empty
// means every edge uses term 0; edgeWeight empty means every weight is 1.
// Label counts go up to the label type's maximum (65535 with 16-bit labels).
//
// Example: a 2x2 grid, 3 labels, one Potts term weighted per edge:
//   std::vector<std::uint16_t> dim(4, 3);
//   std::vector<std::pair<int, int>> edges{{0, 1}, {2, 3}, {0, 2}, {1, 3}};
//   std::vector<double> node(12, 0.0); node[0 * 3 + 2] = 1;   // node 0 likes label 2
//   pelmor::CMRFCompact<std::uint16_t, int, double> s(4, dim, edges, node.data(),
//       {pelmor::CPairTerm<double>::Potts()}, {}, {0.5, 0.5, 0.5, 0.5}, 0, nullptr, nullptr);
//   s.Iterate();   // m_Label = (2, 2, 2, 0): node 3 has heard nothing yet
//   s.Iterate();   // m_Label = (2, 2, 2, 2), m_BestPrimal = 1, m_BestDual = 1
//
// Construction refuses (CInvalidModel) what CMRFBase refuses, and further:
// a term index out of range, a table term whose shape is not (d_u, d_v) on
// an edge that uses it, a table value, weight or truncation that is not a
// finite number, a negative truncation.
template <typename TLabel, typename TIndex, typename TValue>
class CMRFCompactBase {
    using Rows = CMRFBase<TLabel, TIndex, TValue>;  // the constraint rows' rules

public:
    using Edge = std::pair<TIndex, TIndex>;
    using Term = CPairTerm<TValue>;

    TIndex m_NodeCnt;
    std::vector<Edge> m_Edges;
    std::vector<TLabel> m_NodeDim;
    std::vector<TValue, CLineAllocator<TValue>> m_NodePot;
    std::vector<Term> m_Terms;
    std::vector<TIndex> m_EdgeTerm;
    std::vector<TValue> m_EdgeWeight;
    TIndex m_Wcnt;
    std::vector<TValue> m_W;
    std::vector<TValue> m_Wb;
    std::vector<TValue> m_WGiven;   // the rows as given, before scaling (as CMRFBase)
    std::vector<TValue> m_WbGiven;

    CMRFCompactBase(TIndex nodeCnt, const std::vector<TLabel>& nodeDim,
                    const std::vector<Edge>& edges, const TValue* nodePot,
                    const std::vector<Term>& terms, const std::vector<TIndex>& edgeTerm,
                    const std::vector<TValue>& edgeWeight, TIndex wCnt, const TValue* W,
                    const TValue* Wb)
        : m_NodeCnt(nodeCnt), m_Edges(edges), m_NodeDim(nodeDim), m_Terms(terms), m_Wcnt(wCnt) {
        if (m_NodeCnt < 0) refuse("the node count is negative");
        if (m_Wcnt < 0) refuse("the constraint count is negative");
        const std::size_t E = m_Edges.size();
        m_EdgeTerm = edgeTerm.empty() ? std::vector<TIndex>(E, 0) : edgeTerm;
        m_EdgeWeight = edgeWeight.empty() ? std::vector<TValue>(E, TValue(1)) : edgeWeight;
        checkGraph();
        checkTerms();
        const std::size_t N = m_NodeCnt;
        std::size_t nodeSum = 0;
        for (std::size_t i = 0; i < N; ++i) nodeSum += m_NodeDim[i];
        if (nodeSum > 0 && nodePot == nullptr) refuse("the node table pointer is null");
        m_NodePot.assign(nodePot, nodePot + nodeSum);
        copyConstraints(W, Wb);
    }

    virtual ~CMRFCompactBase() = default;
    CMRFCompactBase(const CMRFCompactBase&) = delete;
    CMRFCompactBase& operator=(const CMRFCompactBase&) = delete;

    // The original pairwise value of edge e at labels (a, b).
    TValue PairValue(std::size_t e, int a, int b) const {
        return m_EdgeWeight[e] * m_Terms[m_EdgeTerm[e]].Value(a, b);
    }

    // Slack of stored constraint r under x, and feasibility: as CMRFBase.
    TValue Slack(TIndex r, const std::vector<TLabel>& x) const {
        return Rows::RowSlack(m_W.data() + static_cast<std::size_t>(r) * m_NodeCnt, m_Wb[r],
                              m_NodeCnt, x);
    }
    bool Feasible(const std::vector<TLabel>& x) const {
        for (TIndex r = 0; r < m_Wcnt; ++r)
            if (Slack(r, x) < 0.0) return false;
        return true;
    }
    // The same on the rows as given: the test reported to users.
    TValue GivenSlack(TIndex r, const std::vector<TLabel>& x) const {
        return Rows::RowSlack(m_WGiven.data() + static_cast<std::size_t>(r) * m_NodeCnt,
                              m_WbGiven[r], m_NodeCnt, x);
    }
    bool MeetsGivenRows(const std::vector<TLabel>& x) const {
        for (TIndex r = 0; r < m_Wcnt; ++r)
            if (GivenSlack(r, x) < 0.0) return false;
        return true;
    }

private:
    [[noreturn]] static void refuse(const std::string& what) {
        throw CInvalidModel("CMRFCompact: " + what);
    }

    void checkGraph() const {
        constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
        const std::int64_t N = m_NodeCnt;
        Rows::CheckGraph("CMRFCompact", m_NodeCnt, m_NodeDim, m_Edges);
        if (m_EdgeTerm.size() != m_Edges.size() || m_EdgeWeight.size() != m_Edges.size())
            refuse("the term indices and the weights need one entry per edge (" +
                   std::to_string(m_Edges.size()) + ") or none");
        if (m_Wcnt > 0 && std::int64_t(m_Wcnt) * N > kMax)
            refuse("the constraint matrix has more than 2147483647 values");
    }

    void checkTerms() const {
        for (std::size_t t = 0; t < m_Terms.size(); ++t) {
            const Term& s = m_Terms[t];
            const std::string name = "term " + std::to_string(t);
            if (s.kind == PairKind::Table) {
                if (s.rows < 0 || s.cols < 0 || s.values.size() != std::size_t(s.rows) * std::size_t(s.cols))
                    refuse(name + " holds " + std::to_string(s.values.size()) +
                           " values, not rows * cols");
                for (const TValue x : s.values)
                    if (!std::isfinite(x)) refuse(name + " holds a value that is not a finite number");
            } else if (!std::isfinite(s.tau) || s.tau < 0) {
                refuse(name + " has a truncation that is not a finite number >= 0");
            }
        }
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            const TIndex t = m_EdgeTerm[e];
            if (t < 0 || std::size_t(t) >= m_Terms.size())
                refuse("edge " + std::to_string(e) + " uses term " + std::to_string(t) + " of " +
                       std::to_string(m_Terms.size()));
            if (!std::isfinite(m_EdgeWeight[e]))
                refuse("the weight of edge " + std::to_string(e) + " is not a finite number");
            const Term& s = m_Terms[t];
            const int du = m_NodeDim[m_Edges[e].first], dv = m_NodeDim[m_Edges[e].second];
            if (s.kind == PairKind::Table && (s.rows != du || s.cols != dv))
                refuse("edge " + std::to_string(e) + " joins nodes with " + std::to_string(du) +
                       " and " + std::to_string(dv) + " labels, but its term " + std::to_string(t) +
                       " is " + std::to_string(s.rows) + " by " + std::to_string(s.cols));
        }
    }

    // The rows checked and rescaled to norm 25 exactly as CMRFBase does.
    void copyConstraints(const TValue* W, const TValue* Wb) {
        if (m_Wcnt == 0) return;
        if (m_NodeCnt > 0 && W == nullptr) refuse("the constraint matrix pointer is null");
        if (Wb == nullptr) refuse("the right-hand side pointer is null");
        Rows::TakeRows(m_Wcnt, m_NodeCnt, W, Wb, "CMRFCompact", m_WGiven, m_WbGiven, m_W, m_Wb);
    }
};

// The solver. Lifecycle and public members as CMRF's: construct, then call
// Iterate() or SubgradientStep() and read m_Label, m_BestPrimal, m_BestDual,
// m_CurDual. Instead of edge tables it keeps m_EdgeShift: per edge e,
// alpha_e (d_u values) at m_EdgeOffset[e], then beta_e (d_v values). The
// search direction of SubgradientStep has the same layout, then one entry
// per constraint.
template <typename TLabel, typename TIndex, typename TValue>
class CMRFCompact : public CMRFCompactBase<TLabel, TIndex, TValue> {
    using Base = CMRFCompactBase<TLabel, TIndex, TValue>;

public:
    using typename Base::Edge;
    using typename Base::Term;
    using Base::m_NodeCnt;
    using Base::m_Edges;
    using Base::m_NodeDim;
    using Base::m_NodePot;
    using Base::m_Terms;
    using Base::m_EdgeTerm;
    using Base::m_EdgeWeight;
    using Base::m_Wcnt;
    using Base::m_W;
    using Base::m_Wb;

    using BreakPoint = CBreakPoint<TLabel, TIndex, TValue>;
    using ZeroArray = CZeroArray<TValue>;

    std::vector<TValue> m_Lambda;
    std::vector<TValue> m_LambdaMax;  // 1e20 = none
    std::vector<TValue> m_LambdaBefore;  // each multiplier before its last step in Iterate (a guess)
    CRowScreen<TIndex, TValue> m_RowScreen;  // the rows, coarse: most slacks' signs at a glance
    std::vector<TValue> m_Residual;
    ZeroArray m_Direction;  // calloc'd: not resident until SubgradientStep uses it
    TValue m_PrevDirNorm2;
    TValue m_BestDual;
    TValue m_BestPrimal;
    TValue m_CurDual;
    std::vector<TValue*> m_NodePotPtr;
    std::vector<std::size_t> m_EdgeOffset;  // alpha_e's start in m_EdgeShift and m_Direction
    std::size_t m_AgreeCnt;
    std::vector<TValue, CLineAllocator<TValue>> m_EdgeShift;
    std::vector<TLabel> m_Label;
    std::vector<std::pair<TLabel, TLabel>> m_EdgeLabel;
    std::size_t m_BreakCap;
    std::unique_ptr<BreakPoint[]> m_Breaks;
    // Instruction set of the sweep and the multiplier step (the widest the processor has).
    VectorIsa m_Isa = BestVectorIsa();

    CMRFCompact(TIndex nodeCnt, const std::vector<TLabel>& nodeDim, const std::vector<Edge>& edges,
                const TValue* nodePot, const std::vector<Term>& terms,
                const std::vector<TIndex>& edgeTerm, const std::vector<TValue>& edgeWeight,
                TIndex wCnt, const TValue* W, const TValue* Wb)
        : Base(nodeCnt, nodeDim, edges, nodePot, terms, edgeTerm, edgeWeight, wCnt, W, Wb),
          m_PrevDirNorm2(0),
          m_BestDual(kInf),
          m_BestPrimal(-kInf),
          m_CurDual(kInf),
          m_NodePotPtr(m_NodeCnt, nullptr),
          m_EdgeOffset(m_Edges.size(), 0),
          m_AgreeCnt(0),
          m_Label(m_NodeCnt, 0),
          m_EdgeLabel(m_Edges.size(), std::pair<TLabel, TLabel>(0, 0)),
          m_BreakCap(0) {
        std::size_t s = 0;
        int maxDim = 1;
        for (TIndex j = 0; j < m_NodeCnt; ++j) {
            const int d = m_NodeDim[j];
            m_NodePotPtr[j] = m_NodePot.data() + s;
            m_BreakCap += d - 1;
            s += d;
            maxDim = std::max(maxDim, d);
            m_Label[j] = static_cast<TLabel>(firstBest(m_NodePotPtr[j], d));
        }
        // Left uninitialised, so not resident unless constraints use it.
        m_Breaks.reset(new BreakPoint[m_BreakCap + 1]);
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            m_EdgeOffset[e] = m_AgreeCnt;
            m_AgreeCnt += std::size_t(m_NodeDim[m_Edges[e].first]) + m_NodeDim[m_Edges[e].second];
        }
        m_EdgeShift.assign(m_AgreeCnt, 0.0);
        m_Residual.assign(m_Wcnt, 0.0);
        m_Direction.reset(static_cast<TValue*>(std::calloc(directionSize() + 1, sizeof(TValue))));
        if (!m_Direction) throw std::bad_alloc();
        m_Lambda.assign(m_Wcnt, 0.0);
        m_LambdaMax.assign(m_Wcnt, kInf);
        m_LambdaBefore.assign(m_Wcnt, 0.0);
        m_RowScreen.build(m_W.data(), m_Wcnt, m_NodeCnt);
        m_Scratch.assign(6 * std::size_t(maxDim) + 8, 0.0);
        m_Vertex.assign(std::size_t(maxDim) + 1, 0);
        for (const Term& t : m_Terms) {
            m_TermWindow.push_back(termWindow(t, maxDim));
            termCosts(t);
        }
        m_WindowDim.resize(m_Edges.size());
        for (std::size_t e = 0; e < m_Edges.size(); ++e) m_WindowDim[e] = std::uint8_t(windowKey(e));
        findRuns();
        if (m_Wcnt == 0) orderFinalTerms();
    }

    ~CMRFCompact() override = default;

    // The current value of edge e's table at labels (a, b).
    TValue EdgeValue(std::size_t e, int a, int b) const {
        const TValue* alpha = m_EdgeShift.data() + m_EdgeOffset[e];
        const TValue* beta = alpha + m_NodeDim[m_Edges[e].first];
        return (this->PairValue(e, a, b) + alpha[a]) + beta[b];
    }

    // score[k] += EdgeValue(e, k, b) for the labels k of the first node when
    // atFirst, else += EdgeValue(e, b, k) for those of the second: the same
    // values, a row of the term at a time. buf: the largest label count.
    void AddEdgeTerms(std::size_t e, bool atFirst, int b, TValue* __restrict score,
                      TValue* __restrict buf) const {
        const int du = m_NodeDim[m_Edges[e].first], dv = m_NodeDim[m_Edges[e].second];
        const TValue* alpha = m_EdgeShift.data() + m_EdgeOffset[e];
        const TValue* beta = alpha + du;
        if (!atFirst) {
            PairRow(e, b, dv, buf);
            for (int k = 0; k < dv; ++k) score[k] += (buf[k] + alpha[b]) + beta[k];
            return;
        }
        PairColumn(e, b, du, buf);
        for (int k = 0; k < du; ++k) score[k] += (buf[k] + alpha[k]) + beta[b];
    }

    // The max-plus product through edge e's current table, for the
    // decoder's block moves: msg[b] = max over a of acc[a] + T_e(a, b), a a
    // label of the first node when fromFirst (else of the second) and b of
    // the other end; NaN never wins. O(d) for the parametric terms, by the
    // sweep's max-marginals, so the sums are grouped as (acc + shift) +
    // term, then + the other end's shift, not as EdgeValue's.
    // scratch: 3 * (the largest label count) + 2 values, vertex that count + 1.
    void EdgeMessage(std::size_t e, bool fromFirst, const TValue* acc, TValue* msg, TValue* scratch,
                     int* vertex) const {
        const int du = m_NodeDim[m_Edges[e].first], dv = m_NodeDim[m_Edges[e].second];
        const TValue* alpha = m_EdgeShift.data() + m_EdgeOffset[e];
        const TValue* beta = alpha + du;
        const int nIn = fromFirst ? du : dv, nOut = fromFirst ? dv : du;
        const TValue* inShift = fromFirst ? alpha : beta;
        const TValue* outShift = fromFirst ? beta : alpha;
        TValue* in = scratch;
        TValue* out = scratch + nIn;
        for (int k = 0; k < nIn; ++k) in[k] = acc[k] + inShift[k];
        termMarginals(m_EdgeTerm[e], m_EdgeWeight[e], in, nIn, out, nOut, fromFirst, out + nOut, vertex);
        for (int b = 0; b < nOut; ++b) msg[b] = out[b] + outShift[b];
    }

    // Row a of edge e's original term: out[b] = w_e * S_e(a, b) for b < n,
    // each the same value as PairValue(e, a, b), in passes that vectorise.
    PELMOR_INLINE void PairRow(std::size_t e, int a, int n, TValue* __restrict out) const {
        const Term& s = m_Terms[m_EdgeTerm[e]];
        const TValue w = m_EdgeWeight[e], tau = s.tau;
        switch (s.kind) {
            case PairKind::Table: {
                const TValue* row = s.values.data() + std::size_t(a) * s.cols;
                for (int b = 0; b < n; ++b) out[b] = w * row[b];
                return;
            }
            case PairKind::Potts:
                for (int b = 0; b < n; ++b) out[b] = w * TValue(-1);
                if (a < n) out[a] = w * TValue(0);
                return;
            case PairKind::TruncatedLinear:
                for (int b = 0; b < n; ++b) {
                    const TValue d = TValue(a > b ? a - b : b - a);
                    out[b] = w * -(d < tau ? d : tau);
                }
                return;
            case PairKind::TruncatedQuadratic:
                for (int b = 0; b < n; ++b) {
                    const TValue d = TValue(a > b ? a - b : b - a);
                    out[b] = w * -(d * d < tau ? d * d : tau);
                }
                return;
        }
    }

    // Column b of edge e's original term: out[a] = w_e * S_e(a, b) for a < n,
    // as PairValue; the parametric terms are symmetric, so a row.
    PELMOR_INLINE void PairColumn(std::size_t e, int b, int n, TValue* __restrict out) const {
        const Term& s = m_Terms[m_EdgeTerm[e]];
        if (s.kind != PairKind::Table) return PairRow(e, b, n, out);
        const TValue w = m_EdgeWeight[e];
        for (int a = 0; a < n; ++a) out[a] = w * s.values[std::size_t(a) * s.cols + b];
    }

    // One deflected subgradient step, as CMRF::SubgradientStep; prints one
    // "Constraints i Lambda v" line per constraint.
    virtual void SubgradientStep(double stepbias) {
        std::vector<TValue> coef(m_NodeCnt, 0.0);
        detail::StartSubgradientDual(*this);
        buildCoefficients(coef);
        TValue V = detail::ChooseNodeLabels(*this, coef);
        const TValue* C = m_Direction.get() + m_AgreeCnt;
        TValue G = 0;
        const bool feasible = detail::ConstraintProducts(*this, C, G);
        V += chooseEdgePairs(G);
        if (!feasible) V = -kInf;
        if (m_CurDual < m_BestDual) m_BestDual = m_CurDual;
        if (V > m_BestPrimal) m_BestPrimal = V;

        const TValue t = newDirection(detail::Deflection(G, m_PrevDirNorm2), stepbias);
        stepTables(t);
        detail::StepMultipliers(*this, C, t);
    }

    // One iteration, as CMRF::Iterate.
    virtual void Iterate() {
        std::vector<TValue> coef(m_NodeCnt, 0.0);
        buildCoefficients(coef);
        sweepEdges(coef);
        if (m_Wcnt > 0)
            detail::MultiplierSteps<CMRFCompact, TLabel, TIndex, TValue>{*this}.stepMultipliers(coef);
        evaluateBounds();
    }

private:
    static constexpr TValue kInf = 1e20;
    static constexpr TValue kLow = -std::numeric_limits<TValue>::infinity();
    // Windows up to this radius are cheaper than a distance transform.
    static constexpr int kMaxWindow = 12;

    std::vector<TValue> m_Scratch;
    std::vector<std::uint8_t> m_WindowDim;  // per edge: windowKey
    // The sweep's runs: visiting places where one ends (the last is E).
    std::vector<std::uint32_t> m_RunEnds;
    // Without constraints the sweep adds up the bound's node terms and the
    // primal value's edge terms itself, each once the labels it depends on
    // are final, while what it reads is still in cache: the edge at visiting
    // place k updates the last time its first node (bit 1 of
    // m_FinalNodes[k]) and its second (bit 2); edge m_FinalEdges[r] has
    // both labels final once the edge at place k with m_FinalUpTo[k] > r
    // has been updated (its vectors were written a few thousand edges
    // before). Nodes on no edge, m_LoneNodes, are added after the sweep.
    // A final edge in m_FinalEdges (in the order they are added): its index
    // and, for an edge that takes the window update, its term (whose
    // m_TermCosts it reads), else -1. Eight bytes: the rest (nodes, offset, weight)
    // is read from the per-edge arrays, which the update read a few
    // thousand edges before and which are still in cache; with every field
    // in the record (40 bytes) the stream of records missed the cache.
    struct CFinalEdge {
        std::uint32_t edge;
        std::int32_t term;  // at most the edge count, which fits 31 bits
    };
    std::vector<std::uint8_t> m_FinalNodes;
    std::vector<CFinalEdge> m_FinalEdges;
    std::vector<std::uint32_t> m_FinalUpTo;
    std::vector<TIndex> m_LoneNodes;
    TValue m_SweepNodeSum = 0, m_SweepEdgeSum = 0;

    std::size_t directionSize() const { return m_AgreeCnt + std::size_t(m_Wcnt); }
    const TValue* wRow(TIndex i) const { return m_W.data() + std::size_t(i) * m_NodeCnt; }
    TValue* alphaOf(std::size_t e) { return m_EdgeShift.data() + m_EdgeOffset[e]; }

    // First label with the largest value above -1e20 (0 if none).
    static int firstBest(const TValue* x, int d) {
        TValue best = -kInf;
        int arg = 0;
        for (int k = 0; k < d; ++k)
            if (x[k] > best) {
                best = x[k];
                arg = k;
            }
        return arg;
    }

    void buildCoefficients(std::vector<TValue>& coef) const {
        const TIndex N = m_NodeCnt;
        for (TIndex i = 0; i < m_Wcnt; ++i) {
            const TValue* Wi = wRow(i);
            const TValue li = m_Lambda[i];
            for (TIndex j = 0; j < N; ++j) coef[j] = coef[j] - Wi[j] * li;
        }
    }

    // ---- max-marginals of one term ------------------------------------
    // out[j] = max over k < nIn of (w * S(j, k) + in[k]) for j < nOut, with
    // S read transposed (S(k, j)) when `transposed`; NaN inputs never win
    // and an empty maximum is -inf.
    PELMOR_INLINE void maxMarginals(std::size_t e, const TValue* in, int nIn, TValue* out, int nOut,
                      bool transposed) {
        const std::size_t D = maxScratchDim();
        termMarginals(m_EdgeTerm[e], m_EdgeWeight[e], in, nIn, out, nOut, transposed,
                      m_Scratch.data() + 4 * D, m_Vertex.data());
    }

    // maxMarginals of term t at weight w. tmp and vertex: scratch of
    // max(nIn, nOut) + 1 entries each.
    PELMOR_INLINE void termMarginals(TIndex t, TValue w, const TValue* in, int nIn, TValue* out, int nOut,
                                     bool transposed, TValue* tmp, int* vertex) const {
        const Term& s = m_Terms[t];
        if (s.kind == PairKind::Table) return tableMarginals(s, w, in, nIn, out, nOut, transposed);
        if (w >= 0) {
            const int R = m_TermWindow[t];
            if (R <= kMaxWindow) return windowMarginals(s, w, R, in, nIn, out, nOut);
            if (s.kind == PairKind::TruncatedLinear) return linearMarginals(w, s.tau, in, nIn, out, nOut, tmp);
            if (w > 0) return quadraticMarginals(w, s.tau, in, nIn, out, nOut, tmp, vertex);
        }
        if (s.kind == PairKind::Potts) return pottsMarginals(w, in, nIn, out, nOut);
        // Negative weights on distance terms: no envelope, every pair.
        for (int j = 0; j < nOut; ++j) {
            TValue m = kLow;
            for (int k = 0; k < nIn; ++k) {
                const TValue c = w * s.Value(j, k) + in[k];
                m = c > m ? c : m;
            }
            out[j] = m;
        }
    }

    // Distances up to which a parametric term costs less than its cap (Potts:
    // 0; at and beyond, every label pays the cap, -w tau resp. -w).
    static int termWindow(const Term& s, int maxDim) {
        int r = 0;
        if (s.kind != PairKind::Table && s.kind != PairKind::Potts)
            while (r + 1 < maxDim && -s.Value(0, r + 1) < s.tau) ++r;
        return r;
    }

    // For w >= 0: every label within the window at its own cost, and the
    // best label anywhere at the cap (never above the true value, since the
    // cost of a pair is never above the cap). Short vectorisable passes with
    // no dependency chain; each candidate is the term's own value,
    // w * S(j, k) + in[k].
    PELMOR_INLINE static void windowMarginals(const Term& s, TValue w, int R, const TValue* __restrict in,
                                int nIn, TValue* __restrict out, int nOut) {
        const TValue m1 = maxOf(in, nIn);
        const TValue cap = m1 + w * (s.kind == PairKind::Potts ? TValue(-1) : -s.tau);
        for (int j = 0; j < nOut; ++j) out[j] = cap;
        for (int d = -R; d <= R; ++d) {
            const TValue c = w * s.Value(0, d < 0 ? -d : d);
            const int lo = std::max(0, -d), hi = std::min(nOut, nIn - d);
            for (int j = lo; j < hi; ++j) {
                const TValue t = c + in[j + d];
                out[j] = t > out[j] ? t : out[j];
            }
        }
    }

    // The largest and second-largest inputs (first place of the largest).
    PELMOR_INLINE static void topTwo(const TValue* in, int n, TValue& m1, int& k1, TValue& m2) {
        m1 = kLow, m2 = kLow, k1 = -1;
        for (int k = 0; k < n; ++k) {
            if (in[k] > m1) {
                m2 = m1;
                m1 = in[k];
                k1 = k;
            } else if (in[k] > m2) {
                m2 = in[k];
            }
        }
    }

    // max(in[j], max over k != j of in[k] - w): the best other label pays w.
    PELMOR_INLINE static void pottsMarginals(TValue w, const TValue* in, int nIn, TValue* out, int nOut) {
        TValue m1, m2;
        int k1;
        topTwo(in, nIn, m1, k1, m2);
        for (int j = 0; j < nOut; ++j) {
            const TValue other = (j == k1 ? m2 : m1) - w;
            const TValue own = j < nIn ? in[j] : kLow;
            out[j] = own > other ? own : other;
        }
    }

    // Distance transform for slope w >= 0 (forward, then backward pass),
    // capped below by the truncation: max(in[k] - w |j - k|, max(in) - w tau).
    PELMOR_INLINE static void linearMarginals(TValue w, TValue tau, const TValue* in, int nIn, TValue* out,
                                              int nOut, TValue* f) {
        const int D = std::max(nIn, nOut);
        TValue m1 = kLow;
        for (int k = 0; k < D; ++k) {
            const TValue x = k < nIn && in[k] > kLow ? in[k] : kLow;
            f[k] = x;
            m1 = x > m1 ? x : m1;
        }
        for (int k = 1; k < D; ++k) {
            const TValue t = f[k - 1] - w;
            f[k] = t > f[k] ? t : f[k];
        }
        for (int k = D - 2; k >= 0; --k) {
            const TValue t = f[k + 1] - w;
            f[k] = t > f[k] ? t : f[k];
        }
        const TValue cap = m1 + w * -tau;
        for (int j = 0; j < nOut; ++j) out[j] = f[j] > cap ? f[j] : cap;
    }

    // Upper envelope of the parabolas in[k] - w (x - k)^2 (w > 0), read at
    // every j and capped below by the truncation. The envelope only chooses
    // the k; the value is the term's own, in[k] - w * (j - k)^2.
    // z: the boundaries, up to nIn + 1; v: the parabolas' places.
    PELMOR_INLINE static void quadraticMarginals(TValue w, TValue tau, const TValue* in, int nIn, TValue* out,
                                                 int nOut, TValue* z, int* v) {
        int n = -1;
        TValue m1 = kLow;
        for (int q = 0; q < nIn; ++q) {
            if (!(in[q] > kLow) || !std::isfinite(in[q])) continue;
            m1 = in[q] > m1 ? in[q] : m1;
            TValue x = kLow;
            while (n >= 0) {
                const int p = v[n];
                x = ((in[p] - in[q]) / (w * TValue(q - p)) + TValue(q + p)) * 0.5;
                if (x > z[n]) break;
                --n;
            }
            v[++n] = q;
            z[n] = n == 0 ? kLow : x;
        }
        const TValue cap = m1 + w * -tau;
        int at = 0;
        for (int j = 0; j < nOut; ++j) {
            TValue best = kLow;
            if (n >= 0) {
                while (at < n && z[at + 1] <= TValue(j)) ++at;
                const TValue d = TValue(j - v[at]);
                best = in[v[at]] - w * (d * d);
            }
            out[j] = best > cap ? best : cap;
        }
    }

    PELMOR_INLINE static void tableMarginals(const Term& s, TValue w, const TValue* in, int nIn, TValue* out,
                               int nOut, bool transposed) {
        const TValue* S = s.values.data();
        if (!transposed) {  // out[j] = max_k w S[j][k] + in[k]: one row per output
            for (int j = 0; j < nOut; ++j) {
                const TValue* row = S + std::size_t(j) * nIn;
                TValue m = kLow;
                for (int k = 0; k < nIn; ++k) {
                    const TValue t = w * row[k] + in[k];
                    m = t > m ? t : m;
                }
                out[j] = m;
            }
            return;
        }
        // out[k] = max_j w S[j][k] + in[j]: rows folded into running maxima.
        for (int k = 0; k < nOut; ++k) out[k] = kLow;
        for (int j = 0; j < nIn; ++j) {
            const TValue* row = S + std::size_t(j) * nOut;
            const TValue a = in[j];
            for (int k = 0; k < nOut; ++k) {
                const TValue t = w * row[k] + a;
                out[k] = t > out[k] ? t : out[k];
            }
        }
    }

    int maxScratchDim() const { return int((m_Scratch.size() - 8) / 6); }

    // First k maximising w * S(j, k) + in[k]; row j must hold a value
    // above -inf.
    PELMOR_INLINE int firstBestInRow(std::size_t e, int j, const TValue* in, int n) {
        TValue* t = m_Scratch.data() + 4 * std::size_t(maxScratchDim());
        PairRow(e, j, n, t);
        for (int k = 0; k < n; ++k) t[k] = t[k] + in[k];
        return firstPlace(t, maxOf(t, n));
    }

    // ---- the sweep ------------------------------------------------------
    // Edges in visiting order, in runs that take the same update, each run
    // one loop in the copy for the widest instruction set the processor has
    // (CMRF.h's copies; no copy fuses a multiply and an add). Without
    // constraints the loop also adds up the primal value's edge terms, each
    // as soon as the edge's two labels are final.
    struct CSweep {
        const std::vector<TValue>& coef;
        std::size_t E, first;  // edge count, the edge visited first
        TValue nodes, edges;   // node and edge terms added so far
        std::size_t final;     // of m_FinalEdges
        // The floors of the window update's maxima, -1e20 and -inf, as
        // values the copies read: a maximum against a literal vector became
        // a compare and a blend (GCC 12), against a value one max.
        TValue low, none;
    };

    void sweepEdges(const std::vector<TValue>& coef) {
        const std::size_t E = m_Edges.size();
        CSweep s{coef, E, E ? static_cast<std::size_t>(2147483647ull % E) : 0, 0, 0, 0, -kInf, kLow};
        std::size_t k = 0;
        for (const std::uint32_t end : m_RunEnds) k = sweepRun(k, end, s);
        m_SweepNodeSum = s.nodes, m_SweepEdgeSum = s.edges;
    }

    // m_RunEnds: runs of edges in visiting order that take the same update
    // with the same term, cut where the order wraps from the last edge to
    // the first, so that a run's edges are consecutive.
    void findRuns() {
        const std::size_t E = m_Edges.size();
        if (E == 0) return;
        const std::size_t first = static_cast<std::size_t>(2147483647ull % E);
        for (std::size_t k = 1; k < E; ++k) {
            const std::size_t e = first + k < E ? first + k : first + k - E;
            const std::size_t prev = e == 0 ? E - 1 : e - 1;
            if (e == 0 || m_WindowDim[e] != m_WindowDim[prev] ||
                (m_WindowDim[e] != 0 && m_EdgeTerm[e] != m_EdgeTerm[prev]))
                m_RunEnds.push_back(std::uint32_t(k));
        }
        m_RunEnds.push_back(std::uint32_t(E));
    }

    // The edge at visiting place k.
    PELMOR_INLINE static std::size_t edgeAt(std::size_t k, const CSweep& s) {
        return k < s.E - s.first ? s.first + k : k - (s.E - s.first);
    }

    // Updates the edges at places k to end (one run); returns end.
    std::size_t sweepRun(std::size_t k, std::size_t end, CSweep& s) {
        switch (m_WindowDim[edgeAt(k, s)]) {
            case 16: return runOf<16, true>(k, end, s);
            case 17: return runOf<16, false>(k, end, s);
            case 32: return runOf<32, true>(k, end, s);
            case 33: return runOf<32, false>(k, end, s);
            case 48: return runOf<48, true>(k, end, s);
            case 49: return runOf<48, false>(k, end, s);
            case 64: return runOf<64, true>(k, end, s);
            case 65: return runOf<64, false>(k, end, s);
            default: return runOn<0, true, true>(k, end, s);
        }
    }
    // Without constraints, runs of 16 or 32 labels at both ends with a
    // window of radius 0, 1 or 2 (Potts, truncated linear and quadratic
    // terms with a small truncation: the stereo models) take a copy for that
    // radius, with no test of the radius per edge (at 32 labels 14-17 % fewer
    // instructions per edge). Only these: each copy is one more function per
    // instruction set to compile.
    template <int D, bool Whole>
    std::size_t runOf(std::size_t k, std::size_t end, CSweep& s) {
        if (m_Wcnt > 0) return runOn<D, true, Whole, kAnyRadius>(k, end, s);
        if constexpr ((D == 16 || D == 32) && Whole) {
            switch (m_TermWindow[m_EdgeTerm[edgeAt(k, s)]]) {
                case 0: return runOn<D, false, Whole, 0>(k, end, s);
                case 1: return runOn<D, false, Whole, 1>(k, end, s);
                case 2: return runOn<D, false, Whole, 2>(k, end, s);
                default: break;
            }
        }
        return runOn<D, false, Whole, kAnyRadius>(k, end, s);
    }
    static constexpr int kAnyRadius = -1;  // the run's term's radius, read per run

    template <int D, bool Coef, bool Whole, int Rad = kAnyRadius>
    std::size_t runOn(std::size_t k, std::size_t end, CSweep& s) {
#if PELMOR_VECTOR_COPIES
        if (m_Isa == VectorIsa::Avx512) return runAvx512<D, Coef, Whole, Rad>(k, end, s);
        if (m_Isa == VectorIsa::Avx2) return runAvx2<D, Coef, Whole, Rad>(k, end, s);
#endif
        return runPortable<D, Coef, Whole, Rad>(k, end, s);
    }
    template <int D, bool Coef, bool Whole, int Rad>
    PELMOR_NOINLINE std::size_t runPortable(std::size_t k, std::size_t end, CSweep& s) {
        return runEdges<D, 2, Coef, Whole, Rad>(k, end, s);
    }
#if PELMOR_VECTOR_COPIES
    template <int D, bool Coef, bool Whole, int Rad>
    PELMOR_TARGET_AVX2 PELMOR_NOINLINE std::size_t runAvx2(std::size_t k, std::size_t end, CSweep& s) {
        return runEdges<D, 4, Coef, Whole, Rad>(k, end, s);
    }
    template <int D, bool Coef, bool Whole, int Rad>
    PELMOR_TARGET_AVX512 PELMOR_NOINLINE std::size_t runAvx512(std::size_t k, std::size_t end, CSweep& s) {
        return runEdges<D, 8, Coef, Whole, Rad>(k, end, s);
    }
#endif

    // One run on vectors of up to W lanes: edges that take the window update
    // for D lanes (D = 0: edges that take the general one), all with the
    // same term (so its costs and window are read once per run) and all
    // with D labels (Whole) or all with fewer. Without constraints every
    // coefficient is 0 and the window update leaves out the coefficient
    // terms (adding j * 0 changes no value). Rad: the window radius of the
    // run's term, or kAnyRadius.
    //
    // The bound's and the primal value's terms follow the updates block by
    // block (kBlock edges): they are final (no later update touches them)
    // and still in cache, and each loop keeps its own few values in
    // registers.
    template <int D, int W, bool Coef, bool Whole, int Rad>
    PELMOR_INLINE std::size_t runEdges(std::size_t k, const std::size_t end, CSweep& s) {
        const std::size_t first = edgeAt(k, s);
        const CWindowTerm t = windowTerm(m_EdgeTerm[first]);
        CFloors<typename lanes::Of<laneCount(D, W)>::V> floors;
        lanes::splat(floors.low, s.low), lanes::splat(floors.none, s.none);
        for (std::size_t at = k; at < end; at += kBlock) {
            const std::size_t blockEnd = std::min(end, at + kBlock), e0 = first + (at - k);
            for (std::size_t p = at, e = e0; p < blockEnd; ++p, ++e) {
                if (D > 0 && e + kAhead < s.E) fetchVectors(e + kAhead, 2 * D);
                if constexpr (D == 0)
                    updateAnyEdge(e, s.coef);
                else
                    updateWindowEdge<D, W, Coef, Whole, Rad>(e, t, s.coef, floors);
            }
            if (!m_FinalUpTo.empty()) addFinalTerms(at, blockEnd, e0, s);
        }
        return end;
    }
    static constexpr std::size_t kBlock = 64;

    // Adds the terms that the updates at places k to end (edges from e on)
    // made final: node terms, then edge terms, each in visiting order.
    PELMOR_INLINE void addFinalTerms(std::size_t k, const std::size_t end, std::size_t e, CSweep& s) const {
        TValue nodes = s.nodes, edges = s.edges;
        for (std::size_t p = k; p < end; ++p, ++e) {
            const unsigned ends = m_FinalNodes[p];
            if (ends & 1) nodes = nodes + nodeValue(m_Edges[e].first);
            if (ends & 2) nodes = nodes + nodeValue(m_Edges[e].second);
        }
        const CFinalEdge* f = m_FinalEdges.data();
        std::size_t final = s.final;
        for (const std::size_t upTo = m_FinalUpTo[end - 1]; final < upTo; ++final)
            edges = edges + finalEdgeValue(f[final]);
        s.nodes = nodes, s.edges = edges, s.final = final;
    }

    // EdgeValue at the current labels. A window term's value depends on the
    // distance only: its cost there (m_TermCosts), the cap beyond the
    // window. The same product w * S(a, b), so the same value.
    PELMOR_INLINE TValue finalEdgeValue(const CFinalEdge& f) const {
        const Edge& uv = m_Edges[f.edge];
        const int a = m_Label[uv.first], b = m_Label[uv.second];
        if (f.term < 0) return EdgeValue(f.edge, a, b);
        const int dist = a > b ? a - b : b - a;
        const TValue* costs = windowTerm(f.term).costs;
        const TValue pair = m_EdgeWeight[f.edge] * costs[dist <= kMaxWindow ? dist : kMaxWindow + 1];
        const TValue* alpha = m_EdgeShift.data() + m_EdgeOffset[f.edge];
        return (pair + alpha[a]) + alpha[m_NodeDim[uv.first] + b];
    }

    // The first n values of edge e's vectors, fetched into cache ahead of
    // their update: the window runs read the vectors in visiting order, but
    // faster than the processor fetched them ahead on its own (a 16-label
    // iteration took a sixth longer without).
    static constexpr std::size_t kAhead = 16;
    PELMOR_INLINE void fetchVectors(std::size_t e, int n) const {
#if defined(__GNUC__) || defined(__clang__)
        const char* p = reinterpret_cast<const char*>(m_EdgeShift.data() + m_EdgeOffset[e]);
        // Blocks follow each other: a line shared with the next block is
        // fetched with that one.
        for (int b = 0; b < n * int(sizeof(TValue)); b += 64) __builtin_prefetch(p + b, 1);
#else
        (void)e, (void)n;
#endif
    }

    // Node j's term at its label.
    PELMOR_INLINE TValue nodeValue(TIndex j) const { return m_NodePotPtr[j][m_Label[j]]; }

    // m_FinalNodes, m_LoneNodes, m_FinalEdges and m_FinalUpTo: each node and
    // edge at the visiting place after which no edge touches its nodes
    // again, edges of one place in increasing index order.
    void orderFinalTerms() {
        const std::size_t E = m_Edges.size();
        if (E == 0) return;
        const std::size_t first = static_cast<std::size_t>(2147483647ull % E);
        const auto place = [&](std::size_t e) { return e >= first ? e - first : e + (E - first); };
        constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> last(m_NodeCnt, kNone);
        for (std::size_t k = 0; k < E; ++k) {  // places in increasing order
            const std::size_t e = first + k < E ? first + k : first + k - E;
            last[m_Edges[e].first] = last[m_Edges[e].second] = std::uint32_t(k);
        }
        m_FinalNodes.assign(E, 0);
        for (std::size_t e = 0; e < E; ++e) {
            if (last[m_Edges[e].first] == place(e)) m_FinalNodes[place(e)] |= 1;
            if (last[m_Edges[e].second] == place(e)) m_FinalNodes[place(e)] |= 2;
        }
        for (TIndex j = 0; j < m_NodeCnt; ++j)
            if (last[j] == kNone) m_LoneNodes.push_back(j);
        m_FinalUpTo.assign(E, 0);
        for (std::size_t e = 0; e < E; ++e)
            ++m_FinalUpTo[std::max(last[m_Edges[e].first], last[m_Edges[e].second])];
        for (std::size_t k = 1; k < E; ++k) m_FinalUpTo[k] += m_FinalUpTo[k - 1];
        m_FinalEdges.resize(E);
        std::vector<std::uint32_t> at(E, 0);  // next free slot per place
        for (std::size_t k = 1; k < E; ++k) at[k] = m_FinalUpTo[k - 1];
        for (std::size_t e = 0; e < E; ++e)
            m_FinalEdges[at[std::max(last[m_Edges[e].first], last[m_Edges[e].second])]++] = finalEdge(e);
    }
    CFinalEdge finalEdge(std::size_t e) const {
        const std::int32_t term = m_WindowDim[e] == 0 ? -1 : std::int32_t(m_EdgeTerm[e]);
        return CFinalEdge{std::uint32_t(e), term};
    }

    // What the window update needs of a term: its window radius and its
    // m_TermCosts.
    struct CWindowTerm {
        int R;
        const TValue* costs;
    };
    PELMOR_INLINE CWindowTerm windowTerm(TIndex t) const {
        return CWindowTerm{m_TermWindow[t], m_TermCosts.data() + std::size_t(t) * (kMaxWindow + 2)};
    }

    // The lanes of the window update that edge e takes, a copy of the
    // update with every loop of that fixed length: edges with the same label
    // count d at both ends, 8 < d <= 64, and a term that takes the window
    // max-marginals run the one for the next multiple D of 16 (lanes beyond
    // d held at -inf) when fewer than 8 lanes go unused (with more, the
    // general update was as fast). Its key: D, D + 1 if d < D, and 0 for
    // the general update.
    int windowKey(std::size_t e) const {
        const int du = m_NodeDim[m_Edges[e].first], dv = m_NodeDim[m_Edges[e].second];
        const Term& s = m_Terms[m_EdgeTerm[e]];
        // Whether maxMarginals takes windowMarginals for the edge.
        const bool window = s.kind != PairKind::Table && m_EdgeWeight[e] >= 0 &&
                            m_TermWindow[m_EdgeTerm[e]] <= kMaxWindow;
        if (du != dv || !std::is_same<TValue, double>::value || !window) return 0;
        const int lanes = (du + 15) / 16 * 16;
        if (du <= 8 || du > 64 || lanes - du >= 8) return 0;
        return du == lanes ? lanes : lanes + 1;
    }

    // The dense update in the compact form: with A(j) = N_u(j) + j c_u +
    // alpha(j) and B(k) likewise, the combined table is A(j) + B(k) + w S(j, k),
    // its row maxima A(j) + max_k (w S(j, k) + B(k)) and its column maxima
    // B(k) + max_j (w S(j, k) + A(j)). Half of each goes to the node; what
    // the edge keeps is A - half (resp. B - half).
    PELMOR_INLINE void updateAnyEdge(std::size_t e, const std::vector<TValue>& coef) {
        const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
        const int du = m_NodeDim[u], dv = m_NodeDim[v];
        const std::size_t D = maxScratchDim();
        // Distinct buffers (the ends of an edge are different nodes): the
        // restrict lets the passes vectorise without overlap checks.
        TValue* __restrict A = m_Scratch.data();
        TValue* __restrict B = A + D;
        TValue* __restrict hu = B + D;
        TValue* __restrict hv = hu + D;
        TValue* __restrict Nu = m_NodePotPtr[u];
        TValue* __restrict Nv = m_NodePotPtr[v];
        TValue* __restrict alpha = alphaOf(e);
        TValue* __restrict beta = alpha + du;
        const TValue cu = coef[u], cv = coef[v];
        for (int j = 0; j < du; ++j) A[j] = (Nu[j] + TValue(j) * cu) + alpha[j];
        for (int k = 0; k < dv; ++k) B[k] = (Nv[k] + TValue(k) * cv) + beta[k];
        maxMarginals(e, B, dv, hu, du, false);
        maxMarginals(e, A, du, hv, dv, true);

        // Row maxima of the combined table, from -1e20; the first row holding
        // the largest gives the labels (none if nothing beats -1e20).
        for (int j = 0; j < du; ++j) {
            const TValue r = A[j] + hu[j];
            hu[j] = r > -kInf ? r : -kInf;
        }
        const TValue best = maxOf(hu, du);
        if (best > -kInf) {
            const int bestRow = firstPlace(hu, best);
            const int bestCol = firstBestInRow(e, bestRow, B, dv);
            m_Label[u] = static_cast<TLabel>(bestRow);
            m_Label[v] = static_cast<TLabel>(bestCol);
            m_EdgeLabel[e] = std::pair<TLabel, TLabel>(TLabel(bestRow), TLabel(bestCol));
        }
        for (int j = 0; j < du; ++j) {
            const TValue h = hu[j] * 0.5;
            alpha[j] = A[j] - h;
            Nu[j] = h - TValue(j) * cu;
        }
        for (int k = 0; k < dv; ++k) {
            const TValue c = B[k] + hv[k];
            hv[k] = c > -kInf ? c : -kInf;
        }
        for (int k = 0; k < dv; ++k) {
            const TValue h = hv[k] * 0.5;
            beta[k] = B[k] - h;
            Nv[k] = h - TValue(k) * cv;
        }
    }

    // ---- the update for up to D labels at both ends and a short window --
#if PELMOR_VECTOR_COPIES
    // updateAnyEdge's steps and arithmetic, value for value, on the d labels
    // of both ends held in D / L vectors of L lanes (in registers: one
    // AVX-512, AVX2 or SSE2 register per vector). Each lane does the scalar
    // loop's operations in its order; only maxima are formed in another
    // order, and a maximum that never takes a NaN is the same in any order.
    // Lanes d to D - 1 hold -inf: no maximum takes them, no label lies
    // there, and they are neither read nor written.
    // Vectors pass between the steps by reference only: a vector argument
    // or result would change the calling convention between the copies.
    static constexpr int kPad = 16;  // >= kMaxWindow, whole vectors

    // Lanes per vector for D labels in the copy for W lanes. The AVX-512
    // copy takes up to 32 labels on vectors of 4 lanes, in its 32 registers:
    // on a processor that runs each 8-lane operation in two halves (AMD Zen
    // 4) 16 and 32 labels went faster so, 64 did not.
    static constexpr int laneCount(int D, int W) { return W == 8 && D <= 32 ? 4 : W; }

    // The floors -1e20 and -inf in every lane (CSweep's low and none).
    template <typename V>
    struct CFloors {
        V low, none;
    };

    // Whole: d = D, every lane a label.
    template <int D, int W, bool Coef, bool Whole, int Rad>
    PELMOR_INLINE void updateWindowEdge(std::size_t e, const CWindowTerm& t, const std::vector<TValue>& coef,
                                        const CFloors<typename lanes::Of<laneCount(D, W)>::V>& f) {
        const int R = Rad == kAnyRadius ? t.R : Rad;
        constexpr int N = D / laneCount(D, W);
        using V = typename lanes::Of<laneCount(D, W)>::V;
        const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
        const int d = m_NodeDim[u];
        TValue* Nu = m_NodePotPtr[u];
        TValue* Nv = m_NodePotPtr[v];
        TValue* alpha = alphaOf(e);
        TValue* beta = alpha + d;
        const TValue cu = Coef ? coef[u] : 0, cv = Coef ? coef[v] : 0;
        V A[N], B[N], hu[N], hv[N];
        combine<N, Coef, Whole>(A, Nu, alpha, d, cu);
        combine<N, Coef, Whole>(B, Nv, beta, d, cv);
        TValue cost[kMaxWindow + 2];
        windowCosts(t, R, m_EdgeWeight[e], cost);
        const TValue capCost = cost[kMaxWindow + 1];
        // The caps in every lane, the sums max + the cap's cost: the folds
        // leave the maximum in every lane, so no scalar is taken out and
        // broadcast again (5-8 % on 16 labels).
        V rowCap, colCap;
        maxInLanes<N>(B, f.none, rowCap);
        maxInLanes<N>(A, f.none, colCap);
        rowCap = rowCap + capCost, colCap = colCap + capCost;
        windowMax<N>(B, cost, R, rowCap, f.none, hu);
        windowMax<N>(A, cost, R, colCap, f.none, hv);
        const CRow row{cost, R, rowCap[0], Whole ? D : d, Nv, beta, cv};
        chooseLabels<N, Coef>(e, row, A, B, f, hu);
        giveHalves<N, Coef, Whole>(hu, A, alpha, Nu, d, cu);
        columnMaxima<N>(B, f.low, hv);
        giveHalves<N, Coef, Whole>(hv, B, beta, Nv, d, cv);
    }

    // x = (N(j) + j c) + shift(j), lane by lane. Without the coefficient
    // term (every c is 0): N(j) + shift(j), the same value.
    template <bool Coef>
    PELMOR_INLINE static TValue combined(const TValue* Nn, const TValue* shift, int j, TValue c) {
        return Coef ? (Nn[j] + TValue(j) * c) + shift[j] : Nn[j] + shift[j];
    }
    template <int N, bool Coef, bool Whole, typename V>
    PELMOR_INLINE static void combine(V* x, const TValue* Nn, const TValue* shift, int d, TValue c) {
        V a, b, k;
        for (int i = 0; i < N; ++i) {
            loadPart<Whole>(a, Nn, i, d), loadPart<Whole>(b, shift, i, d);
            if constexpr (Coef) {
                lanes::numbers(k, i);
                a = a + k * c;
            }
            x[i] = a + b;
        }
    }

    // Half of each maximum m to the node (less j c), the rest stays with the
    // edge: shift(j) = x(j) - half.
    template <int N, bool Coef, bool Whole, typename V>
    PELMOR_INLINE static void giveHalves(const V* m, const V* x, TValue* shift, TValue* Nn, int d, TValue c) {
        V h, k;
        for (int i = 0; i < N; ++i) {
            h = m[i] * 0.5;
            storePart<Whole>(shift, i, x[i] - h, d);
            if constexpr (Coef) {
                lanes::numbers(k, i);
                h = h - k * c;
            }
            storePart<Whole>(Nn, i, h, d);
        }
    }

    // Column maxima of the combined table, from -1e20: hv = max(B + hv, -1e20).
    template <int N, typename V>
    PELMOR_INLINE static void columnMaxima(const V* B, const V& low, V* hv) {
        V c;
        for (int i = 0; i < N; ++i) {
            c = B[i] + hv[i];
            hv[i] = c > low ? c : low;
        }
    }

    // What the label choice needs of a row of the combined table beyond
    // the vectors: the edge's costs (windowCosts), its window radius, the
    // cap of the row maxima (max B + the cap's cost), the label count, and
    // the second end's terms, B(k) = combined(Nv, beta, k, cv).
    struct CRow {
        const TValue* cost;
        int R;
        TValue cap;
        int d;
        const TValue* Nv;
        const TValue* beta;
        TValue cv;
    };

    // Row maxima of the combined table, from -1e20 (they replace hu), and the
    // labels: the first row holding the largest (none if nothing beats
    // -1e20), then the first column of that row holding the row's window
    // maximum (hu's entry there before).
    template <int N, bool Coef, typename V>
    PELMOR_INLINE void chooseLabels(std::size_t e, const CRow& w, const V* A, const V* B, const CFloors<V>& f,
                                    V* hu) {
        V r[N], at;
        for (int i = 0; i < N; ++i) {
            r[i] = A[i] + hu[i];
            r[i] = r[i] > f.low ? r[i] : f.low;
        }
        maxInLanes<N>(r, f.none, at);
        const TValue best = at[0];
        if (best > -kInf) {
            const int row = firstLaneOf<N>(r, at);
            const int col = firstInRow<N, Coef>(w, row, B);
            const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
            m_Label[u] = static_cast<TLabel>(row);
            m_Label[v] = static_cast<TLabel>(col);
            m_EdgeLabel[e] = std::pair<TLabel, TLabel>(TLabel(row), TLabel(col));
        }
        for (int i = 0; i < N; ++i) hu[i] = r[i];
    }

    // load and store of the lanes below d only (all of them if Whole); the
    // others load as -inf. A vector that is partly used passes through a
    // copy on the stack. Whole vectors are read and written as vectors of
    // doubles, not as bytes (memcpy): the compiler then knows that the
    // stores leave the solver's members alone and keeps their values in
    // registers from edge to edge (a sixteenth to a tenth faster).
    template <bool Whole, typename V>
    PELMOR_INLINE static void loadPart(V& l, const TValue* x, int i, int d) {
        constexpr int L = sizeof(V) / sizeof(TValue);
        typedef TValue Unaligned __attribute__((vector_size(sizeof(V)), aligned(sizeof(TValue))));
        if (Whole || L * (i + 1) <= d) {
            l = *reinterpret_cast<const Unaligned*>(x + L * i);
            return;
        }
        TValue part[L];
        for (int j = 0; j < L; ++j) part[j] = L * i + j < d ? x[L * i + j] : kLow;
        lanes::load(l, part, 0);
    }
    template <bool Whole, typename V>
    PELMOR_INLINE static void storePart(TValue* x, int i, const V& l, int d) {
        constexpr int L = sizeof(V) / sizeof(TValue);
        typedef TValue Unaligned __attribute__((vector_size(sizeof(V)), aligned(sizeof(TValue))));
        if (Whole || L * (i + 1) <= d) {
            *reinterpret_cast<Unaligned*>(x + L * i) = l;
            return;
        }
        TValue part[L];
        lanes::store(part, 0, l);
        for (int j = 0; L * i + j < d; ++j) x[L * i + j] = part[j];
    }

    // out = max(cap, max over |d| <= R of cost[|d|] + in[j + d]), the
    // candidates of windowMarginals. Shifts up to 2 move lanes between
    // registers; longer ones read a copy of `in` back. cost[0] is w S(j, j),
    // 0 for every window term: the own candidate is in[j] itself (adding a
    // zero changes no value, at most the sign of a zero).
    template <int N, typename V>
    PELMOR_INLINE static void windowMax(const V* in, const TValue* cost, int R, const V& cap, const V& none,
                                        V* out) {
        if (R > 2) return windowMaxFromCopy<N>(in, cost, R, cap, out);
        for (int i = 0; i < N; ++i) out[i] = in[i] > cap ? in[i] : cap;
        if (R >= 1) shiftedMax<N, 1>(in, cost[1], none, out);
        if (R == 2) shiftedMax<N, 2>(in, cost[2], none, out);
    }

    // out = max(out, c + in[j - s], c + in[j + s]), lane by lane, for s <= 2
    // (-inf beyond the ends): lanes of the vector and its neighbour. One sum
    // c + max(in[j - s], in[j + s]): rounding never reverses an order, so it
    // is the larger of the two sums.
    template <int N, int s, typename V>
    PELMOR_INLINE static void shiftedMax(const V* in, TValue c, const V& low, V* out) {
        constexpr int L = sizeof(V) / 8;
        const auto each = std::make_index_sequence<L>{};
        V t, u;
        for (int i = 0; i < N; ++i) {
            const V& prev = i > 0 ? in[i - 1] : low;
            const V& next = i + 1 < N ? in[i + 1] : low;
            pickLanes<L - s>(t, prev, in[i], each);
            pickLanes<s>(u, in[i], next, each);
            t = c + (u > t ? u : t);
            out[i] = t > out[i] ? t : out[i];
        }
    }

    template <int N, typename V>
    PELMOR_INLINE static void windowMaxFromCopy(const V* in, const TValue* cost, int R, const V& cap, V* out) {
        constexpr int L = sizeof(V) / 8;
        alignas(64) TValue padded[kPad + N * L + kPad];
        TValue* at = padded + kPad;
        for (int i = 0; i < N; ++i) lanes::store(at, i, in[i]);
        for (int r = 1; r <= R; ++r) at[-r] = at[N * L - 1 + r] = kLow;
        V t;
        for (int i = 0; i < N; ++i) out[i] = cap;
        for (int d = -R; d <= R; ++d) {
            const TValue c = cost[d < 0 ? -d : d];
            for (int i = 0; i < N; ++i) {
                lanes::load(t, at + d, i);
                t = c + t;
                out[i] = t > out[i] ? t : out[i];
            }
        }
    }

    // t[l] = lane l + s of a followed by b.
    template <int s, typename V, std::size_t... I>
    PELMOR_INLINE static void pickLanes(V& t, const V& a, const V& b, std::index_sequence<I...>) {
        t = __builtin_shufflevector(a, b, (int(I) + s)...);
    }

    // maxOf over the lanes of x[0..N), in every lane of m (none: -inf).
    template <int N, typename V>
    PELMOR_INLINE static void maxInLanes(const V* x, const V& none, V& m) {
        m = none;
        for (int i = 0; i < N; ++i) m = x[i] > m ? x[i] : m;
        lanes::foldLanes<false>(m);
    }

    // The lowest place k of the lanes of x[0..N) with c + x(k) == v (N * L
    // if none; without c: x(k) == v): each comparison (-1 where it holds)
    // keeps its places' bits 2^k, the vectors and then the lanes are or'ed
    // together, and the lowest bit set is the place.
    template <int N, typename V>
    PELMOR_INLINE static int firstLaneOf(const V* x, const V& v, TValue c) {
        V y[N];
        for (int i = 0; i < N; ++i) y[i] = c + x[i];
        return firstLaneOf<N>(y, v);
    }
    template <int N, typename V>
    PELMOR_INLINE static int firstLaneOf(const V* x, const V& v) {
        constexpr int L = sizeof(V) / 8;
        using M = decltype(x[0] == v);
        M bits, place, t;
        placeBits(place, 0);
        bits = (x[0] == v) & place;
        for (int i = 1; i < N; ++i) {
            placeBits(place, i);
            bits |= (x[i] == v) & place;
        }
        orLanes<L / 2>(bits, t);
        const std::uint64_t b = std::uint64_t(bits[0]);
        return b ? __builtin_ctzll(b) : N * L;
    }
    // Lane l: 2^(L i + l).
    template <typename M>
    PELMOR_INLINE static void placeBits(M& m, int i) {
        struct Bits {
            std::uint64_t bit[64];
            constexpr Bits() : bit() {
                for (int k = 0; k < 64; ++k) bit[k] = std::uint64_t(1) << k;
            }
        };
        static constexpr Bits table{};
        lanes::load(m, table.bit, i);
    }
    // Every lane of m becomes the or of all (h = L / 2, ..., 1).
    template <int h, typename M>
    PELMOR_INLINE static void orLanes(M& m, M& t) {
        if constexpr (h >= 1) {
            lanes::swapLanes<h>(t, m, std::make_index_sequence<sizeof(M) / 8>{});
            m |= t;
            orLanes<h / 2>(m, t);
        }
    }

    // The first column k of row j holding the row's maximum m: row j's
    // entries are cost[|j - k|] + B(k) in the window, the cap's cost plus
    // B(k) elsewhere (the sums firstBestInRow forms, so the same values), and
    // m is the largest of the window's and the row cap (the window maximum
    // forms the same values). Where the cap is m, its first lane (firstCapLane)
    // holds it; a window lane that holds m at the cap's cost holds it at its
    // own too (its cost is no lower, m is the largest), so the first place
    // is the smaller of that and the window's first. m is formed here from
    // the window's entries, so this waits on row j only, not on a copy of
    // the window maxima.
    template <int N, bool Coef, typename V>
    PELMOR_INLINE static int firstInRow(const CRow& w, int j, const V* B) {
        const TValue own = combined<Coef>(w.Nv, w.beta, j, w.cv);  // as windowMax: no cost[0]
        switch (w.R) {
            case 0: {  // no window beyond the own column (Potts): j or the cap's first
                if (own > w.cap) return j;
                const int capFirst = firstCapLane<N>(w, B);
                return own == w.cap && j < capFirst ? j : capFirst;
            }
            case 1: return firstInWindow<N, Coef, 1>(w, j, B, own);
            case 2: return firstInWindow<N, Coef, 2>(w, j, B, own);
            default: return firstInWindow<N, Coef, 0>(w, j, B, own);
        }
    }
    // The first lane at the cap's cost that holds the cap: searched only
    // where the cap is the row's maximum (about one edge in ten on the
    // stereo models), so the branch costs less than the search.
    template <int N, typename V>
    PELMOR_INLINE static int firstCapLane(const CRow& w, const V* B) {
        V cap;
        lanes::splat(cap, w.cap);
        return firstLaneOf<N>(B, cap, w.cost[kMaxWindow + 1]);
    }
    // firstInRow for a window of radius R (0: w.R, any).
    template <int N, bool Coef, int R, typename V>
    PELMOR_INLINE static int firstInWindow(const CRow& w, int j, const V* B, TValue own) {
        const int n = R > 0 ? R : w.R;
        TValue entry[2 * kMaxWindow + 1];  // place j + r at r + n
        TValue m = own > w.cap ? own : w.cap;
        entry[n] = own;
        for (int r = 1; r <= n; ++r) {
            const TValue left = entryAt<Coef>(w, j - r, r), right = entryAt<Coef>(w, j + r, r);
            entry[n - r] = left, entry[n + r] = right;
            m = left > m ? left : m;
            m = right > m ? right : m;
        }
        // From the far end, so that the lowest place is the last taken; no
        // branch on the values (whether the node's own label or the cap wins
        // changes from edge to edge).
        int col = m == w.cap ? firstCapLane<N>(w, B) : w.d;
        for (int r = n; r >= -n; --r) col = entry[n + r] == m && j + r < col ? j + r : col;
        return col;
    }
    // Entry k of the row, r = |j - k| (-inf beyond the labels).
    template <bool Coef>
    PELMOR_INLINE static TValue entryAt(const CRow& w, int k, int r) {
        const bool inside = unsigned(k) < unsigned(w.d);
        const TValue b = combined<Coef>(w.Nv, w.beta, inside ? k : 0, w.cv);
        return inside ? w.cost[r] + b : kLow;
    }
#else
    template <typename V>
    struct CFloors {};
    static constexpr int laneCount(int, int W) { return W; }
    template <int D, int W, bool Coef, bool Whole, int Rad, typename F>
    void updateWindowEdge(std::size_t e, const CWindowTerm&, const std::vector<TValue>& coef, const F&) {
        updateAnyEdge(e, coef);
    }
#endif

    // windowMarginals' costs of an edge of weight w: cost[r] = w * S(0, r)
    // for r <= R (at least up to 2: short windows take no loop), and the
    // cap's, w * S at the truncation, at kMaxWindow + 1.
    PELMOR_INLINE static void windowCosts(const CWindowTerm& t, int R, TValue w, TValue* cost) {
        cost[0] = w * t.costs[0], cost[1] = w * t.costs[1], cost[2] = w * t.costs[2];
        for (int r = 3; r <= R; ++r) cost[r] = w * t.costs[r];
        cost[kMaxWindow + 1] = w * t.costs[kMaxWindow + 1];
    }

    // A term's m_TermCosts: S(0, r) for r <= kMaxWindow (S(a, b) for
    // |a - b| = r), then S at the truncation, so that a window's costs are
    // one product each (tables: zeros, unused).
    void termCosts(const Term& s) {
        const std::size_t at = m_TermCosts.size();
        m_TermCosts.resize(at + kMaxWindow + 2, 0);
        if (s.kind == PairKind::Table) return;
        for (int r = 0; r <= kMaxWindow; ++r) m_TermCosts[at + r] = s.Value(0, r);
        m_TermCosts[at + kMaxWindow + 1] = s.kind == PairKind::Potts ? TValue(-1) : -s.tau;
    }

    // Largest of x[0..n) (-inf if none, NaN never). Four running maxima
    // break the compare chain; a maximum is the same in any order.
    PELMOR_INLINE static TValue maxOf(const TValue* x, int n) {
        TValue m[4] = {kLow, kLow, kLow, kLow};
        int k = 0;
        for (; k + 4 <= n; k += 4)
            for (int l = 0; l < 4; ++l) m[l] = x[k + l] > m[l] ? x[k + l] : m[l];
        for (; k < n; ++k) m[0] = x[k] > m[0] ? x[k] : m[0];
        m[0] = m[1] > m[0] ? m[1] : m[0];
        m[2] = m[3] > m[2] ? m[3] : m[2];
        return m[2] > m[0] ? m[2] : m[0];
    }

    // Position of the first entry equal to v, which must be present.
    PELMOR_INLINE static int firstPlace(const TValue* x, TValue v) {
        int k = 0;
        while (!(x[k] == v)) ++k;
        return k;
    }

    // ---- subgradient step ---------------------------------------------
    // Every edge's own best pair of its current table; adds its maximum to
    // m_CurDual and its part of g . D_prev to G; returns the edge part of
    // the primal value.
    TValue chooseEdgePairs(TValue& G) {
        const TValue* dir = m_Direction.get();
        const std::size_t D = maxScratchDim();
        TValue* mu = m_Scratch.data() + 2 * D;
        TValue V = 0;
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
            const int du = m_NodeDim[u], dv = m_NodeDim[v];
            const TValue* alpha = alphaOf(e);
            const TValue* beta = alpha + du;
            const int xu = m_Label[u], xv = m_Label[v];
            V += EdgeValue(e, xu, xv);
            maxMarginals(e, beta, dv, mu, du, false);
            TValue best = -kInf;
            int bestRow = -1;
            for (int j = 0; j < du; ++j) {
                const TValue r = alpha[j] + mu[j];
                if (r > best) {
                    best = r;
                    bestRow = j;
                }
            }
            if (bestRow >= 0)
                m_EdgeLabel[e] = std::pair<TLabel, TLabel>(
                    TLabel(bestRow), TLabel(firstBestInRow(e, bestRow, beta, dv)));
            m_CurDual += best;
            const TValue* Ae = dir + m_EdgeOffset[e];
            const TValue* Be = Ae + du;
            const int pe = m_EdgeLabel[e].first, qe = m_EdgeLabel[e].second;
            G += (Ae[xu] - Ae[pe]) + (Be[xv] - Be[qe]);
        }
        return V;
    }

    // D = beta D_prev + g; returns the step length.
    TValue newDirection(TValue beta, TValue stepbias) {
        TValue* const dir = m_Direction.get();
        const std::size_t dirSize = directionSize();
        for (std::size_t k = 0; k < dirSize; ++k) dir[k] *= beta;
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            TValue* A = dir + m_EdgeOffset[e];
            TValue* B = A + m_NodeDim[m_Edges[e].first];
            A[m_Label[m_Edges[e].first]] += 1;
            A[m_EdgeLabel[e].first] -= 1;
            B[m_Label[m_Edges[e].second]] += 1;
            B[m_EdgeLabel[e].second] -= 1;
        }
        TValue* C = dir + m_AgreeCnt;
        for (TIndex i = 0; i < m_Wcnt; ++i) C[i] += m_Residual[i];
        TValue Q = 0;
        for (std::size_t k = 0; k < dirSize; ++k) Q += dir[k] * dir[k];
        m_PrevDirNorm2 = Q;
        return detail::StepLength(m_CurDual, m_BestDual, stepbias, Q);
    }

    // Node tables down by the direction, the edge's two vectors up by it:
    // T(i, k) + (A(i) + B(k)) t.
    void stepTables(TValue t) {
        const TValue* dir = m_Direction.get();
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
            const int du = m_NodeDim[u], dv = m_NodeDim[v];
            TValue* Nu = m_NodePotPtr[u];
            TValue* Nv = m_NodePotPtr[v];
            TValue* alpha = alphaOf(e);
            TValue* beta = alpha + du;
            const TValue* A = dir + m_EdgeOffset[e];
            const TValue* B = A + du;
            for (int i = 0; i < du; ++i) {
                Nu[i] = Nu[i] - A[i] * t;
                alpha[i] = alpha[i] + A[i] * t;
            }
            for (int k = 0; k < dv; ++k) {
                Nv[k] = Nv[k] - B[k] * t;
                beta[k] = beta[k] + B[k] * t;
            }
        }
    }

    std::vector<int> m_Vertex;      // parabola indices of the quadratic envelope
    std::vector<int> m_TermWindow;  // per term: its window radius
    std::vector<TValue> m_TermCosts;  // per term: termCosts

    void evaluateBounds() {
        if (!m_FinalUpTo.empty()) return recordSweptBounds();
        const TIndex N = m_NodeCnt, M = m_Wcnt;
        TValue P = 0.0;
        for (TIndex j = 0; j < N; ++j) P = P + nodeValue(j);
        if (M == 0) m_BestDual = P;
        if (!detail::MeetsConstraints(*this, m_Label)) return;
        for (std::size_t e = 0; e < m_Edges.size(); ++e)
            P = P + EdgeValue(e, m_Label[m_Edges[e].first], m_Label[m_Edges[e].second]);
        if (P > m_BestPrimal) m_BestPrimal = P;
    }

    // evaluateBounds without constraints from the sums the sweep made: the
    // bound is the node terms, the primal value adds the edge terms.
    void recordSweptBounds() {
        TValue P = m_SweepNodeSum;
        for (const TIndex j : m_LoneNodes) P = P + nodeValue(j);
        m_BestDual = P;
        P = P + m_SweepEdgeSum;
        if (P > m_BestPrimal) m_BestPrimal = P;
    }
};

// ---------------------------------------------------------------------------
// Sharing the tables of a dense model.

// The edges of a dense model (CMRFBase's edge-table layout) grouped by
// table: edges whose tables are equal, or an exact multiple w * S of an
// earlier edge's table S (w * S(a, b) == T_e(a, b) bit for bit, at every
// entry), refer to one term; so the compact model has the same values as
// the dense one. `values` counts the doubles the terms hold. With
// maxValues, the grouping gives up (no terms, no edges) as soon as the
// terms would hold more: a model that shares little is not copied whole.
template <typename TIndex, typename TValue>
struct CSharedTables {
    std::vector<CPairTerm<TValue>> terms;
    std::vector<TIndex> edgeTerm;
    std::vector<TValue> weight;
    std::size_t values = 0;
};

namespace detail {

// A term's first table, where it lies in edgePot: copied only once the
// whole model is known to share (a model that does not pays no copy while
// it is looked at).
struct CFirstTable {
    std::size_t off;
    int rows, cols;
};

// Place of the first entry of largest magnitude (0 for an empty table).
template <typename TValue>
std::size_t firstLargest(const TValue* T, std::size_t n) {
    std::size_t p = 0;
    for (std::size_t k = 1; k < n; ++k)
        if (std::fabs(T[k]) > std::fabs(T[p])) p = k;
    return p;
}

// Key of a du-by-dv table: its shape and the table divided by its pivot
// (equal for exact multiples, up to rounding: a multiple that rounds
// elsewhere just gets its own term). unit is scratch.
template <typename TValue>
std::uint64_t multipleKey(const TValue* T, int du, int dv, TValue pivot,
                          std::vector<TValue>& unit) {
    std::uint64_t h = std::uint64_t(du) * 1000003u + std::uint64_t(dv);
    unit.assign(T, T + std::size_t(du) * dv);
    if (pivot != 0)
        for (TValue& x : unit) x = x / pivot;
    for (const TValue x : unit) {
        std::uint64_t bits;
        const TValue y = x == 0 ? TValue(0) : x;  // -0 and 0 alike
        std::memcpy(&bits, &y, sizeof bits);
        h = (h ^ bits) * 0x100000001b3ull;
    }
    return h;
}

// Whether T (n entries, pivot T[p]) is w * S bit for bit at every entry;
// sets w if so.
template <typename TValue>
bool exactMultiple(const TValue* S, const TValue* T, std::size_t n, std::size_t p, TValue pivot,
                   TValue& w) {
    const TValue sp = n ? S[p] : TValue(0);
    const TValue c = sp != 0 ? pivot / sp : TValue(pivot == 0 ? 1 : 0);
    bool exact = c != 0 || pivot == 0;
    for (std::size_t k = 0; k < n && exact; ++k) {
        const TValue v = c * S[k];
        exact = std::memcmp(&v, &T[k], sizeof v) == 0;
    }
    if (exact) w = c;
    return exact;
}

}  // namespace detail

template <typename TLabel, typename TIndex, typename TValue>
CSharedTables<TIndex, TValue> ShareEdgeTables(const std::vector<TLabel>& nodeDim,
                                              const std::vector<std::pair<TIndex, TIndex>>& edges,
                                              const TValue* edgePot,
                                              std::size_t maxValues = std::size_t(-1)) {
    CSharedTables<TIndex, TValue> out;
    std::unordered_multimap<std::uint64_t, TIndex> seen;  // candidates by key
    std::vector<detail::CFirstTable> firsts;
    std::vector<TValue> unit;
    std::size_t off = 0;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const int du = nodeDim[edges[e].first], dv = nodeDim[edges[e].second];
        const std::size_t n = std::size_t(du) * dv;
        const TValue* T = edgePot + off;
        off += n;
        const std::size_t p = detail::firstLargest(T, n);
        const TValue pivot = n ? T[p] : TValue(0);
        const std::uint64_t h = detail::multipleKey(T, du, dv, pivot, unit);
        TIndex found = -1;
        TValue w = 1;
        const auto range = seen.equal_range(h);
        for (auto it = range.first; it != range.second && found < 0; ++it) {
            const detail::CFirstTable& s = firsts[it->second];
            if (s.rows == du && s.cols == dv &&
                detail::exactMultiple(edgePot + s.off, T, n, p, pivot, w))
                found = it->second;
        }
        if (found < 0) {
            if (n > maxValues - out.values) return CSharedTables<TIndex, TValue>();
            found = static_cast<TIndex>(firsts.size());
            firsts.push_back(detail::CFirstTable{off - n, du, dv});
            out.values += n;
            seen.emplace(h, found);
        }
        out.edgeTerm.push_back(found);
        out.weight.push_back(w);
    }
    out.terms.reserve(firsts.size());
    for (const detail::CFirstTable& f : firsts) {
        const TValue* T = edgePot + f.off;
        out.terms.push_back(CPairTerm<TValue>::Table(
            f.rows, f.cols, std::vector<TValue>(T, T + std::size_t(f.rows) * f.cols)));
    }
    return out;
}

// Table terms that are Potts terms written out (0 on the diagonal, one
// non-zero value c everywhere else, square) become Potts terms, their
// edges' weights times -c: (w * -c) * -1 is w * c bit for bit, so every
// edge keeps its values, and the sweep takes the O(d) Potts max-marginals.
// With `costs` (the tables of a Sense Min model, where a Potts term costs
// w * [a != b]) the weights are times c instead.
template <typename TIndex, typename TValue>
void PottsTerms(CSharedTables<TIndex, TValue>& t, bool costs = false) {
    std::vector<TValue> scale(t.terms.size(), 0);
    for (std::size_t k = 0; k < t.terms.size(); ++k) {
        const CPairTerm<TValue>& s = t.terms[k];
        if (s.kind != PairKind::Table || s.rows != s.cols || s.rows < 2) continue;
        const TValue c = s.values[1];
        bool potts = c != 0 && std::isfinite(c);
        for (int a = 0; a < s.rows && potts; ++a)
            for (int b = 0; b < s.cols && potts; ++b) {
                const TValue v = s.values[std::size_t(a) * s.cols + b];
                potts = a == b ? v == 0 : std::memcmp(&v, &c, sizeof v) == 0;
            }
        if (!potts) continue;
        scale[k] = costs ? c : -c;
        t.values -= s.values.size();
        t.terms[k] = CPairTerm<TValue>::Potts();
    }
    for (std::size_t e = 0; e < t.edgeTerm.size(); ++e)
        if (scale[t.edgeTerm[e]] != 0) t.weight[e] = t.weight[e] * scale[t.edgeTerm[e]];
}

}  // namespace pelmor
