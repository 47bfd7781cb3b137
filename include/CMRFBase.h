// CMRFBase.h: the model of a pairwise discrete Markov random field with
// optional linear constraints on the label values: its storage, the table
// layouts and the checks made at construction.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pelmor {

// The solver's infinity: table values, bounds and limits at or beyond
// +-kSolverInf stand for +-infinity or "none" (messages and callers rely on
// the number 1e20).
constexpr double kSolverInf = 1e20;

// Thrown when a model is refused at construction. The message names the
// failed condition and, where there is one, the node, edge or row.
class CInvalidModel : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Whether construction refuses table entries that are NaN, infinite or
// beyond +-1e20. Accept is for callers that exercise the arithmetic itself
// on such values (the solver then computes with them as they stand).
enum class ValueCheck { Refuse, Accept };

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
// Everything is copied (or, by the second constructor, the tables taken
// over); the caller's buffers may go away after construction. Every
// constraint row is rescaled to Euclidean norm 25 (row and right-hand side
// both divided by RowScale = sqrt(sum W^2) / 25), which keeps the set it
// describes up to rounding. The rows as given stay in m_WGiven and
// m_WbGiven: GivenSlack judges a labelling on them, so a labelling on a
// row's boundary in the caller's numbers is not lost to that rounding (for
// integer rows and labels the test is exact while the sums stay below 2^53).
//
// Example: labels (2, 3), one edge (0, 1). The node table holds 5 values,
// node 1's block starts at value 2; the edge table holds 6 values and the
// pair (label 1 of node 0, label 2 of node 1) is value 1 * 3 + 2 = 5.
//
// Construction refuses (CInvalidModel) a negative node or constraint count,
// and every model that would make the solver leave its buffers, divide by
// zero or report meaningless bounds: fewer than N label counts, a label
// count of 0, a node index outside 0..N-1, an edge whose ends are the same
// node, sizes beyond 32 bits, a null table with a non-zero size, a table
// entry that is NaN, infinite or beyond +-1e20 (the solver's infinities;
// -1e20 forbids a label), and a constraint row that cannot be scaled:
//   - a coefficient or right-hand side that is not finite, or no non-zero
//     coefficient;
//   - a sum of squares that overflows or falls below the smallest normal
//     double (the row would become zeros, infinities or lose its norm);
//   - a non-zero coefficient below 2^-26 of the row's largest: the
//     multiplier step divides score differences by it, and the rounding of
//     the multiplier it gives (relative 2^-53, times the large coefficients)
//     would reach the scores themselves, so neither the tables nor the bound
//     would mean anything;
//   - a right-hand side beyond +-1e20 (the solver's infinity) once the row
//     has norm 25: the step's squared residuals and the multiplier terms
//     would overflow. No labelling comes near such a bound (|W x| is at
//     most 25 * 254 * sqrt(N) at norm 25): every labelling meets the row,
//     which can be left out, or none does.
// Other rows that every labelling meets, or none does, are valid and
// solved as they stand (none: the model has no feasible labelling).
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
    std::vector<TValue> m_WGiven;   // the rows before scaling, laid out as m_W
    std::vector<TValue> m_WbGiven;  // their right-hand sides

    // The largest magnitude of a table entry and of a scaled right-hand
    // side: the solver's stand-in for infinity.
    static constexpr TValue kMaxValue = TValue(kSolverInf);

    // Copies NodeSum and EdgeSum values from the two table pointers.
    CMRFBase(TIndex nodeCnt, const std::vector<TLabel>& nodeDim,
             const std::vector<Edge>& edges, const TValue* nodePot,
             const TValue* edgePot, TIndex wCnt, const TValue* W,
             const TValue* Wb, ValueCheck check = ValueCheck::Refuse)
        : m_NodeCnt(nodeCnt), m_Edges(edges), m_NodeDim(nodeDim), m_Wcnt(wCnt) {
        // Callers match these two texts, line numbers included, as they stand.
        require(m_NodeCnt >= 0, "Assertion failed: m_NodeCnt >= 0, file CMRFBase, line 36");
        require(m_Wcnt >= 0, "Assertion failed: m_Wcnt >= 0, file CMRFBase, line 37");
        const Sizes z = checkLimits(nodePot, edgePot, W, Wb);
        if (check == ValueCheck::Refuse) checkTables(nodePot, edgePot, z);
        m_NodePot.assign(nodePot, nodePot + z.nodeSum);
        m_EdgePot.assign(edgePot, edgePot + z.edgeSum);
        TakeRows(m_Wcnt, m_NodeCnt, W, Wb, "CMRFBase", m_WGiven, m_WbGiven, m_W, m_Wb);
    }

    // Takes the two tables over instead of copying them, so that a model
    // read from a file is held once; they must hold exactly NodeSum and
    // EdgeSum values. After a refusal they are left to the caller unchanged.
    CMRFBase(TIndex nodeCnt, std::vector<TLabel> nodeDim, std::vector<Edge> edges,
             std::vector<TValue>&& nodePot, std::vector<TValue>&& edgePot, TIndex wCnt,
             const TValue* W, const TValue* Wb, ValueCheck check = ValueCheck::Refuse)
        : m_NodeCnt(nodeCnt), m_Edges(std::move(edges)), m_NodeDim(std::move(nodeDim)),
          m_Wcnt(wCnt) {
        require(m_NodeCnt >= 0, "Assertion failed: m_NodeCnt >= 0, file CMRFBase, line 36");
        require(m_Wcnt >= 0, "Assertion failed: m_Wcnt >= 0, file CMRFBase, line 37");
        const Sizes z = checkLimits(nodePot.data(), edgePot.data(), W, Wb);
        requireSize(nodePot.size(), z.nodeSum, "node");
        requireSize(edgePot.size(), z.edgeSum, "edge");
        if (check == ValueCheck::Refuse) checkTables(nodePot.data(), edgePot.data(), z);
        m_NodePot = std::move(nodePot);
        m_EdgePot = std::move(edgePot);
        TakeRows(m_Wcnt, m_NodeCnt, W, Wb, "CMRFBase", m_WGiven, m_WbGiven, m_W, m_Wb);
    }

    virtual ~CMRFBase() = default;

    CMRFBase(const CMRFBase&) = delete;
    CMRFBase& operator=(const CMRFBase&) = delete;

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
        return RowSlack(m_W.data() + static_cast<std::size_t>(r) * m_NodeCnt, m_Wb[r], m_NodeCnt, x);
    }

    // x meets the stored constraints when no slack is below 0.0 (a NaN
    // slack passes); the rows are tested in order and the first failure
    // ends it. This is the solver's own test.
    bool Feasible(const std::vector<TLabel>& x) const {
        for (TIndex r = 0; r < m_Wcnt; ++r)
            if (Slack(r, x) < 0.0) return false;
        return true;
    }

    // b_r - sum_j W[r][j] * x_j for row r as the caller gave it, subtracted
    // in node order. x holds m_NodeCnt labels.
    TValue GivenSlack(TIndex r, const std::vector<TLabel>& x) const {
        return RowSlack(m_WGiven.data() + static_cast<std::size_t>(r) * m_NodeCnt, m_WbGiven[r],
                        m_NodeCnt, x);
    }

    // Whether x meets every row as the caller gave it: no slack below 0.0
    // (a NaN slack passes, as in Feasible). This is the test reported to
    // users.
    bool MeetsGivenRows(const std::vector<TLabel>& x) const {
        for (TIndex r = 0; r < m_Wcnt; ++r)
            if (GivenSlack(r, x) < 0.0) return false;
        return true;
    }

    // b - sum_j row[j] * x_j, subtracted in node order.
    static TValue RowSlack(const TValue* row, TValue b, TIndex n, const std::vector<TLabel>& x) {
        TValue s = b;
        for (TIndex j = 0; j < n; ++j) s = s - row[j] * TValue(x[j]);
        return s;
    }

    // The graph of a model of n nodes: a label count of at least 1 for each
    // node, at most 2^31 - 1 edges, each between two different nodes that
    // exist. Refusals are prefixed by `who`. Shared by every model type.
    static void CheckGraph(const char* who, TIndex n, const std::vector<TLabel>& dim,
                           const std::vector<Edge>& edges) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
        const std::int64_t N = n;
        const auto refuse = [who](const std::string& what) { refuseAs(who, what); };
        if (static_cast<std::int64_t>(dim.size()) < N)
            refuse("the label-count vector has " + std::to_string(dim.size()) +
                   " entries, fewer than the " + std::to_string(N) + " nodes");
        for (std::int64_t i = 0; i < N; ++i)
            if (dim[i] < 1) refuse("node " + std::to_string(i) + " has no labels (label count 0)");
        if (static_cast<std::uint64_t>(edges.size()) > kMax) refuse("more than 2147483647 edges");
        for (std::size_t e = 0; e < edges.size(); ++e) {
            const std::int64_t u = edges[e].first, v = edges[e].second;
            if (u < 0 || u >= N || v < 0 || v >= N)
                refuse("edge " + std::to_string(e) + " = (" + std::to_string(u) + ", " +
                       std::to_string(v) + ") names a node outside 0.." + std::to_string(N - 1));
            if (u == v)
                refuse("edge " + std::to_string(e) + " joins node " + std::to_string(u) +
                       " to itself; add a pairwise term on one node to its node table");
        }
    }

    // The constraints of a model of n nodes: M rows as given (checked: see
    // the class comment; refusals name the row, prefixed by `who`), and the
    // same rows scaled to norm 25. Shared by every model type.
    static void TakeRows(TIndex M, TIndex n, const TValue* W, const TValue* Wb, const char* who,
                         std::vector<TValue>& given, std::vector<TValue>& givenB,
                         std::vector<TValue>& scaled, std::vector<TValue>& scaledB) {
        const std::size_t N = static_cast<std::size_t>(n);
        for (TIndex r = 0; r < M; ++r) checkRow(r, W + r * N, n, Wb[r], who);
        if (M > 0) {
            given.assign(W, W + M * N);
            givenB.assign(Wb, Wb + M);
        }
        scaled = given;
        scaledB = givenB;
        for (TIndex r = 0; r < M; ++r) {
            TValue* row = scaled.data() + static_cast<std::size_t>(r) * N;
            const TValue f = RowScale(row, n);
            for (std::size_t j = 0; j < N; ++j) row[j] = row[j] / f;
            scaledB[r] = scaledB[r] / f;
            if (!(std::fabs(scaledB[r]) <= kMaxValue))
                refuseAs(who, "constraint row " + std::to_string(r) + ": its right-hand side " +
                                  number(givenB[r]) + " is " + number(scaledB[r]) +
                                  " once the row has norm 25, beyond +-1e20: " +
                                  (scaledB[r] > 0 ? "every labelling meets the row; leave it out"
                                                  : "no labelling meets the row"));
        }
    }

private:
    struct Sizes {
        std::size_t nodeSum, edgeSum;
    };

    static void require(bool ok, const char* what) {
        if (!ok) throw CInvalidModel(what);
    }
    [[noreturn]] static void refuse(const std::string& what) { refuseAs("CMRFBase", what); }
    [[noreturn]] static void refuseAs(const char* who, const std::string& what) {
        throw CInvalidModel(std::string(who) + ": " + what);
    }
    static std::string number(TValue v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", double(v));
        return buf;
    }

    // Everything the solver relies on without testing it, sized in 64 bits
    // so that no overflow can hide a short buffer.
    Sizes checkLimits(const TValue* nodePot, const TValue* edgePot,
                      const TValue* W, const TValue* Wb) const {
        constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
        const std::int64_t N = m_NodeCnt;
        CheckGraph("CMRFBase", m_NodeCnt, m_NodeDim, m_Edges);
        std::int64_t nodeSum = 0;
        for (std::int64_t i = 0; i < N; ++i) nodeSum += m_NodeDim[i];
        if (nodeSum > kMax) refuse("the node table has more than 2147483647 values");
        std::int64_t edgeSum = 0, agreeCnt = 0;
        for (const Edge& e : m_Edges) {
            edgeSum += std::int64_t(m_NodeDim[e.first]) * m_NodeDim[e.second];
            agreeCnt += std::int64_t(m_NodeDim[e.first]) + m_NodeDim[e.second];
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
        return Sizes{static_cast<std::size_t>(nodeSum), static_cast<std::size_t>(edgeSum)};
    }

    static void requireSize(std::size_t have, std::size_t want, const char* which) {
        if (have != want)
            refuse(std::string("the ") + which + " table holds " + std::to_string(have) +
                   " values; the label counts and edges need " + std::to_string(want));
    }

    // Numbers that the scale can be computed from (see the class comment).
    static void checkRow(TIndex r, const TValue* row, TIndex n, TValue b, const char* who) {
        const auto refuse = [who](const std::string& what) { refuseAs(who, what); };
        const std::string name = "constraint row " + std::to_string(r);
        TValue s = 0.0, largest = 0.0;
        for (TIndex j = 0; j < n; ++j) {
            if (!std::isfinite(row[j]))
                refuse(name + ": the coefficient of node " + std::to_string(j) + " is " +
                       number(row[j]) + ", not a finite number");
            largest = std::max(largest, std::fabs(row[j]));
            s = s + row[j] * row[j];
        }
        if (largest == 0.0) refuse(name + " has no non-zero coefficient");
        const TValue smallest = largest * std::ldexp(TValue(1), -26);
        for (TIndex j = 0; j < n; ++j)
            if (row[j] != 0.0 && std::fabs(row[j]) < smallest)
                refuse(name + ": the coefficient of node " + std::to_string(j) + ", " +
                       number(row[j]) + ", is below 2^-26 of the row's largest, " +
                       number(largest) + "; the solver's rounding would swamp it: make it 0 "
                       "or give the row in other units");
        if (!std::isfinite(b))
            refuse(name + ": the right-hand side is " + number(b) + ", not a finite number");
        if (!(s >= std::numeric_limits<TValue>::min() && s <= std::numeric_limits<TValue>::max()))
            refuse(name + " cannot be scaled to norm 25: the sum of its squares " +
                   (s > 1 ? "overflows" : "underflows") +
                   " in doubles; divide the row and its right-hand side by a common factor");
    }

    // Every entry finite and within +-kMaxValue; a refusal names the node or
    // the edge, and the labels of the entry.
    void checkTables(const TValue* node, const TValue* edge, const Sizes& z) const {
        std::size_t p = firstBad(node, z.nodeSum);
        if (p < z.nodeSum) {
            std::size_t i = 0, start = 0;
            for (; start + m_NodeDim[i] <= p; ++i) start += m_NodeDim[i];
            refuse("node " + std::to_string(i) + ", label " + std::to_string(p - start) +
                   ": the potential " + number(node[p]) + badValue(node[p]));
        }
        p = firstBad(edge, z.edgeSum);
        if (p < z.edgeSum) {
            std::size_t e = 0, start = 0;
            for (;; ++e) {
                const std::size_t n =
                    std::size_t(m_NodeDim[m_Edges[e].first]) * m_NodeDim[m_Edges[e].second];
                if (start + n > p) break;
                start += n;
            }
            const std::size_t dv = m_NodeDim[m_Edges[e].second], k = p - start;
            refuse("edge " + std::to_string(e) + ", labels (" + std::to_string(k / dv) + ", " +
                   std::to_string(k % dv) + "): the potential " + number(edge[p]) +
                   badValue(edge[p]));
        }
    }
    static std::size_t firstBad(const TValue* t, std::size_t n) {
        std::size_t p = 0;
        while (p < n && std::fabs(t[p]) <= kMaxValue) ++p;  // a NaN stops it too
        return p;
    }
    static const char* badValue(TValue v) {
        return std::isnan(v) ? " is not a number"
               : std::isinf(v) ? " is infinite; -1e20 forbids a label"
                               : " is beyond +-1e20";
    }
};

}  // namespace pelmor
