// CMRFBase.h: the model of a pairwise discrete Markov random field with
// optional linear constraints on the label values: its storage, the table
// layouts and the checks made at construction.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pelmor {

// Thrown when a model is refused at construction. The message names the
// failed condition and, where there is one, the node, edge or row.
class CInvalidModel : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The model. Objective of a labelling x (x_i in 0..d_i-1):
//
//   sum_i N_i(x_i) + sum_e T_e(x_u, x_v)        e = (u, v) = m_Edges[e]
//
// subject to sum_j W[r][j] * x_j <= b_r for every constraint r.
//
// Layouts (flat arrays of values, no gaps):
//   m_NodePot  node i's block starts at d_0 + ... + d_(i-1); entry l is N_i(l)
//   m_EdgePot  edge e's block starts after the blocks of the edges before it;
//              entry (a, b) is at a * d_v + b (one row per label of u)
//   m_W        M rows of N coefficients: W[r][j] at r * N + j
//   m_Wb       M right-hand sides
//
// Everything is copied; the caller's buffers may go away after construction.
// Every constraint row is rescaled to Euclidean norm 25 (row and right-hand
// side both divided by sqrt(sum W^2) / 25), which keeps the set it describes.
//
// Example: labels (2, 3), one edge (0, 1). The node table holds 5 values,
// node 1's block starts at value 2; the edge table holds 6 values and the
// pair (label 1 of node 0, label 2 of node 1) is value 1 * 3 + 2 = 5.
//
// Construction refuses (CInvalidModel) a negative node or constraint count,
// and every model that would make the solver leave its buffers or divide by
// zero: fewer than N label counts, a label count of 0, a node index outside
// 0..N-1, an edge whose ends are the same node, sizes beyond 32 bits, a null
// table with a non-zero size, a constraint row of zeros.
template <typename TLabel, typename TIndex, typename TValue>
class CMRFBase {
public:
    using Edge = std::pair<TIndex, TIndex>;

    TIndex m_NodeCnt;
    std::vector<Edge> m_Edges;
    std::vector<TLabel> m_NodeDim;
    std::vector<TValue> m_NodePot;
    std::vector<TValue> m_EdgePot;
    TIndex m_Wcnt;
    std::vector<TValue> m_W;
    std::vector<TValue> m_Wb;

    CMRFBase(TIndex nodeCnt, const std::vector<TLabel>& nodeDim,
             const std::vector<Edge>& edges, const TValue* nodePot,
             const TValue* edgePot, TIndex wCnt, const TValue* W,
             const TValue* Wb)
        : m_NodeCnt(nodeCnt), m_Edges(edges), m_NodeDim(nodeDim), m_Wcnt(wCnt) {
        // Callers match these two texts, line numbers included, as they stand.
        require(m_NodeCnt >= 0, "Assertion failed: m_NodeCnt >= 0, file CMRFBase, line 36");
        require(m_Wcnt >= 0, "Assertion failed: m_Wcnt >= 0, file CMRFBase, line 37");
        checkLimits(nodePot, edgePot, W, Wb);

        const TIndex N = m_NodeCnt;
        std::int32_t nodeSum = 0;
        for (TIndex i = 0; i < N; ++i) nodeSum += m_NodeDim[i];
        std::int32_t edgeSum = 0;
        for (const Edge& e : m_Edges) edgeSum += m_NodeDim[e.first] * m_NodeDim[e.second];

        m_NodePot.assign(nodePot, nodePot + nodeSum);
        m_EdgePot.assign(edgePot, edgePot + edgeSum);
        const std::size_t wSize = static_cast<std::size_t>(m_Wcnt) * N;
        if (m_Wcnt > 0) {
            m_W.assign(W, W + wSize);
            m_Wb.assign(Wb, Wb + m_Wcnt);
        }
        for (TIndex r = 0; r < m_Wcnt; ++r) {
            TValue* row = m_W.data() + static_cast<std::size_t>(r) * N;
            const TValue f = RowScale(row, N);
            for (TIndex j = 0; j < N; ++j) row[j] = row[j] / f;
            m_Wb[r] = m_Wb[r] / f;
        }
    }

    // The factor construction divides a constraint row (n coefficients as
    // the caller wrote them) and its right-hand side by: sqrt of the sum of
    // squares, added in node order from 0.0, over 25. A multiplier of the
    // stored row is this factor times the multiplier of the row as written.
    static TValue RowScale(const TValue* row, TIndex n) {
        TValue s = 0.0;
        for (TIndex j = 0; j < n; ++j) s = s + row[j] * row[j];
        return std::sqrt(s) / 25.0;
    }

    // Slack of stored constraint r under labelling x (m_NodeCnt labels):
    // b_r - sum_j W[r][j] * x_j, subtracted from b_r in node order.
    TValue Slack(TIndex r, const std::vector<TLabel>& x) const {
        const TValue* Wr = m_W.data() + static_cast<std::size_t>(r) * m_NodeCnt;
        TValue s = m_Wb[r];
        for (TIndex j = 0; j < m_NodeCnt; ++j) s = s - Wr[j] * TValue(x[j]);
        return s;
    }

    // x meets the constraints when no slack is below 0.0 (a NaN slack
    // passes); the rows are tested in order and the first failure ends it.
    bool Feasible(const std::vector<TLabel>& x) const {
        for (TIndex r = 0; r < m_Wcnt; ++r)
            if (Slack(r, x) < 0.0) return false;
        return true;
    }

    virtual ~CMRFBase() = default;

    CMRFBase(const CMRFBase&) = delete;
    CMRFBase& operator=(const CMRFBase&) = delete;

private:
    static void require(bool ok, const char* what) {
        if (!ok) throw CInvalidModel(what);
    }
    [[noreturn]] static void refuse(const std::string& what) {
        throw CInvalidModel("CMRFBase: " + what);
    }

    // Everything the solver relies on without testing it, sized in 64 bits
    // so that no overflow can hide a short buffer.
    void checkLimits(const TValue* nodePot, const TValue* edgePot,
                     const TValue* W, const TValue* Wb) const {
        constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
        const std::int64_t N = m_NodeCnt;
        if (static_cast<std::int64_t>(m_NodeDim.size()) < N)
            refuse("the label-count vector has " + std::to_string(m_NodeDim.size()) +
                   " entries, fewer than the " + std::to_string(N) + " nodes");
        std::int64_t nodeSum = 0;
        for (std::int64_t i = 0; i < N; ++i) {
            if (m_NodeDim[i] < 1)
                refuse("node " + std::to_string(i) + " has no labels (label count 0)");
            nodeSum += m_NodeDim[i];
        }
        if (nodeSum > kMax) refuse("the node table has more than 2147483647 values");
        if (static_cast<std::uint64_t>(m_Edges.size()) > static_cast<std::uint64_t>(kMax))
            refuse("more than 2147483647 edges");
        std::int64_t edgeSum = 0, agreeCnt = 0;
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            const std::int64_t u = m_Edges[e].first, v = m_Edges[e].second;
            if (u < 0 || u >= N || v < 0 || v >= N)
                refuse("edge " + std::to_string(e) + " = (" + std::to_string(u) + ", " +
                       std::to_string(v) + ") names a node outside 0.." + std::to_string(N - 1));
            if (u == v)
                refuse("edge " + std::to_string(e) + " joins node " + std::to_string(u) +
                       " to itself; add a pairwise term on one node to its node table");
            edgeSum += std::int64_t(m_NodeDim[u]) * m_NodeDim[v];
            agreeCnt += std::int64_t(m_NodeDim[u]) + m_NodeDim[v];
            if (edgeSum > kMax) refuse("the edge table has more than 2147483647 values");
        }
        if (std::int64_t(m_Wcnt) * N > kMax)
            refuse("the constraint matrix has more than 2147483647 values");
        if (agreeCnt + m_Wcnt > kMax)
            refuse("the search direction has more than 2147483647 entries");
        if (nodeSum > 0 && nodePot == nullptr) refuse("the node table pointer is null");
        if (edgeSum > 0 && edgePot == nullptr) refuse("the edge table pointer is null");
        if (m_Wcnt > 0 && N > 0 && W == nullptr) refuse("the constraint matrix pointer is null");
        if (m_Wcnt > 0 && Wb == nullptr) refuse("the right-hand side pointer is null");
        for (std::int64_t r = 0; r < m_Wcnt; ++r) {
            bool nonZero = false;
            for (std::int64_t j = 0; j < N && !nonZero; ++j) nonZero = W[r * N + j] != 0.0;
            if (!nonZero)
                refuse("constraint row " + std::to_string(r) + " has no non-zero coefficient");
        }
    }
};

}  // namespace pelmor
