// CMRFSearch.h: a budgeted neighbourhood search that continues from the
// decoder's best labelling.
//
// The decoder's moves stop at a labelling no single node, tree or band can
// improve. This search leaves such labellings by perturbation: each step
// gives a random connected ball of nodes random labels, lets the nodes the
// ball touched move to their best labels given their neighbours until none
// gains, and keeps the result if it is not worse (sideways steps walk
// plateaus). Failed steps grow the ball; a run of failures returns to the
// best labelling. On grid-shaped models a step also re-runs the decoder's
// band moves over the bands its changes reach. A long run of failures ends
// a period; periods alternate between walking on from the best labelling
// and walking from a fresh start (sequential decoding in a random node
// order, polished by the decoder). A fresh walk's best is then fused with
// the best: at every node where the two differ the choice between them is
// a two-label model, solved by the solver and decoder of this library on
// the nodes that differ. Two good labellings from separate walks fuse into
// better ones where the relaxation says little and the walk from the best
// stalls (constraint-like models).
//
// A step only reads and writes the nodes its ball reaches and their
// neighbours; the value is tracked by the changes and recomputed exactly
// whenever a labelling is kept as the best.
//
// Budget: a number of steps (the labelling is then a function of the
// tables, the start and the seed alone: same on every machine and build,
// by the portable generator below) and/or processor seconds (whichever ends
// first; a time budget is not reproducible).
//
//   pelmor::CDecoder<unsigned char, int, double> dec(solver);
//   ... dec.Polish(dec.kFinalRounds);
//   pelmor::CSearch<unsigned char, int, double> search(dec);
//   pelmor::SearchBudget budget; budget.steps = 20000; budget.seed = 7;
//   search.Run(dec.m_BestLabel, budget);   // improves dec's best in place
//   // dec.m_BestValue: its value (never lower than before)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "CMRF.h"
#include "CMRFDecode.h"

namespace pelmor {

// xoshiro256** seeded by splitmix64: the same stream on every platform,
// which the standard library's distributions do not promise.
class CSearchRandom {
public:
    explicit CSearchRandom(std::uint64_t seed) {
        for (std::uint64_t& w : m_State) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            w = z ^ (z >> 31);
        }
    }
    std::uint64_t Next() {
        const std::uint64_t result = rotl(m_State[1] * 5, 7) * 9;
        const std::uint64_t t = m_State[1] << 17;
        m_State[2] ^= m_State[0];
        m_State[3] ^= m_State[1];
        m_State[1] ^= m_State[2];
        m_State[0] ^= m_State[3];
        m_State[2] ^= t;
        m_State[3] = rotl(m_State[3], 45);
        return result;
    }
    // Uniform in [0, n), n > 0, by rejection (no modulo bias).
    std::uint64_t Below(std::uint64_t n) {
        const std::uint64_t threshold = (0 - n) % n;
        for (;;) {
            const std::uint64_t r = Next();
            if (r >= threshold) return r % n;
        }
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t m_State[4];
};

struct SearchBudget {
    std::int64_t steps = 0;  // 0: no step limit
    double seconds = 0.0;    // processor seconds; 0: no time limit (both 0: no search)
    std::uint64_t seed = 1;
    // Stop once the best value reaches this (a bound: nothing above it exists).
    double target = std::numeric_limits<double>::infinity();
    // Asked before every step; true ends the search with the best so far
    // (a caller that wants out must not wait for the budget).
    std::function<bool()> interrupted;
};

// Search over one decoder (and through it, its solver's current tables).
// The decoder must outlive the search; the solver's tables must not change
// during Run.
template <typename TLabel, typename TIndex, typename TValue>
class CSearch {
public:
    using Decoder = CDecoder<TLabel, TIndex, TValue>;
    using Labelling = std::vector<TLabel>;

    // Balls of kMinBall to kMaxBall nodes; a period ends after
    // kMaxFailures steps without a gain on its walk. Measured over seeds 1
    // to 8 with step budgets (bench/search_experiment --steps): with fresh
    // walks and 150, 90,000 steps reach the best values of all runs on
    // Grids_26 (3051.0128) and wcsp_15 (-174.9965) with every seed, and
    // 30,000 steps reach them with 4 and 6 seeds; walking from the best
    // only (and 400) reached them with 5 and 0 seeds; fresh walks with 400
    // need more steps on both.
    static constexpr std::size_t kMinBall = 2;
    static constexpr std::size_t kMaxBall = 60;
    static constexpr std::int64_t kMaxFailures = 150;
    // Solver iterations on a fused two-label model (it stops earlier once
    // the bound settles).
    static constexpr int kFuseIterations = 100;

    // Steps taken, and how many of them raised the best value, in the last Run.
    std::int64_t m_Steps = 0;
    std::int64_t m_Gains = 0;

    explicit CSearch(Decoder& dec);

    // Searches from x (m_NodeCnt labels; feasible with constraints, else
    // nothing is done) within the budget and replaces x by the best
    // labelling found, which is feasible and whose Objective is never below
    // x's. Also offers it to the decoder (m_BestValue / m_BestLabel).
    // Returns its Objective, or Decoder::kNoValue for an infeasible start.
    TValue Run(Labelling& x, const SearchBudget& budget);

private:
    Decoder& m_Dec;
    TIndex m_N;
    CSearchRandom m_Rng{1};
    Labelling m_Cur, m_Best;
    TValue m_CurValue = 0, m_BestValue = 0;
    // The best labelling of the current walk, and whether the walk began
    // from a fresh start (else from m_Best).
    Labelling m_Walk;
    TValue m_WalkValue = 0;
    bool m_Fresh = false;
    std::vector<TValue> m_Slack;         // rows' slacks at m_Cur
    std::vector<TIndex> m_Ball;
    std::vector<TIndex> m_Queue;
    std::vector<std::uint64_t> m_InBall;  // == m_Token: reached by this step's ball
    std::vector<std::uint64_t> m_Queued;
    std::vector<std::pair<TIndex, TLabel>> m_Undo;
    std::vector<TValue> m_Score;
    std::vector<TIndex> m_Order;
    std::uint64_t m_Token = 0;
    // Bands of the decoder through each node: a step re-runs the band moves
    // over the bands its changes reach.
    std::vector<std::size_t> m_BandStart, m_BandOf;
    std::vector<std::uint64_t> m_BandSeen;
    std::vector<std::size_t> m_Touched;

    static TValue tolerance(TValue v) { return TValue(1e-12) * (TValue(1) + std::fabs(v)); }
    TValue setLabel(TIndex v, int to);
    bool ballStep(std::size_t ballSize);
    void collectBall(std::size_t ballSize);
    TValue descend();
    TValue bandRepair();
    bool slacksHold();
    void undo();
    bool keepIfBest(const Labelling& x, TValue value);
    void nextPeriod();
    void walkFrom(const Labelling& x, TValue value);
    void randomOrderDecode(Labelling& y);
    bool fuse(const Labelling& y);
};

// ---------------------------------------------------------------------------

template <typename TLabel, typename TIndex, typename TValue>
CSearch<TLabel, TIndex, TValue>::CSearch(Decoder& dec)
    : m_Dec(dec), m_N(dec.m_Tables.m_NodeCnt) {
    m_InBall.assign(m_N, 0);
    m_Queued.assign(m_N, 0);
    m_Score.resize(dec.m_MaxDim);
    m_Slack.resize(dec.m_M);
    m_BandStart.assign(static_cast<std::size_t>(m_N) + 1, 0);
    for (const auto& b : dec.m_Bands)
        for (const TIndex v : b.node) ++m_BandStart[v + 1];
    for (TIndex v = 0; v < m_N; ++v) m_BandStart[v + 1] += m_BandStart[v];
    m_BandOf.resize(m_BandStart[m_N]);
    std::vector<std::size_t> fill(m_BandStart.begin(), m_BandStart.end() - 1);
    for (std::size_t i = 0; i < dec.m_Bands.size(); ++i)
        for (const TIndex v : dec.m_Bands[i].node) m_BandOf[fill[v]++] = i;
    m_BandSeen.assign(dec.m_Bands.size(), 0);
}

template <typename TLabel, typename TIndex, typename TValue>
TValue CSearch<TLabel, TIndex, TValue>::Run(Labelling& x, const SearchBudget& budget) {
    m_Dec.checkLabelling(x, "Search");
    m_Steps = m_Gains = 0;
    if (!m_Dec.Feasible(x)) return Decoder::kNoValue;
    m_Rng = CSearchRandom(budget.seed);
    m_Best = m_Cur = m_Walk = x;
    m_BestValue = m_CurValue = m_WalkValue = m_Dec.Objective(x);
    m_Fresh = false;
    for (TIndex i = 0; i < m_Dec.m_M; ++i) m_Slack[i] = m_Dec.exactSlack(i, m_Cur);
    for (auto& b : m_Dec.m_Bands) b.done = 0;
    const bool timed = budget.seconds > 0.0;
    const std::clock_t start = std::clock();
    const std::clock_t limit = timed ? static_cast<std::clock_t>(budget.seconds * CLOCKS_PER_SEC) : 0;
    std::size_t ball = kMinBall;
    std::int64_t failures = 0;
    while (m_N > 0 && (budget.steps > 0 || timed) && m_BestValue < budget.target) {
        if (budget.steps > 0 && m_Steps >= budget.steps) break;
        if (timed && std::clock() - start >= limit) break;
        if (budget.interrupted && budget.interrupted()) break;
        ++m_Steps;
        if (ballStep(ball)) {
            ball = kMinBall;
            failures = 0;
            continue;
        }
        ball = std::min(kMaxBall, ball + 1);
        if (++failures >= kMaxFailures) {
            nextPeriod();
            failures = 0;
            ball = kMinBall;
        }
    }
    x = m_Best;
    m_Dec.keep(x, m_BestValue);
    return m_BestValue;
}

// Node v to label `to` at m_Cur; returns the change of the objective.
template <typename TLabel, typename TIndex, typename TValue>
TValue CSearch<TLabel, TIndex, TValue>::setLabel(TIndex v, int to) {
    TValue* score = m_Score.data();
    m_Dec.nodeScores(v, m_Cur, score);
    const int from = m_Cur[v];
    m_Undo.emplace_back(v, m_Cur[v]);
    for (std::size_t a = m_Dec.m_ColStart[v]; a < m_Dec.m_ColStart[v + 1]; ++a)
        m_Slack[m_Dec.m_ColRow[a]] += m_Dec.m_ColGiven[a] * TValue(from - to);
    m_Cur[v] = static_cast<TLabel>(to);
    m_Dec.m_Changed[v] = ++m_Dec.m_Moves;
    return score[to] - score[from];
}

// Up to ballSize nodes breadth-first from a random centre.
template <typename TLabel, typename TIndex, typename TValue>
void CSearch<TLabel, TIndex, TValue>::collectBall(std::size_t ballSize) {
    ++m_Token;
    m_Ball.clear();
    const TIndex centre = static_cast<TIndex>(m_Rng.Below(static_cast<std::uint64_t>(m_N)));
    m_Ball.push_back(centre);
    m_InBall[centre] = m_Token;
    for (std::size_t q = 0; q < m_Ball.size() && m_Ball.size() < ballSize; ++q) {
        const TIndex v = m_Ball[q];
        for (std::size_t a = m_Dec.m_AdjStart[v]; a < m_Dec.m_AdjStart[v + 1]; ++a) {
            const TIndex w = m_Dec.m_AdjOther[a];
            if (m_InBall[w] == m_Token) continue;
            m_InBall[w] = m_Token;
            m_Ball.push_back(w);
            if (m_Ball.size() >= ballSize) break;
        }
    }
}

// Single-node moves over the ball and whatever its changes reach, each
// node to its best label while that gains; returns the total change.
template <typename TLabel, typename TIndex, typename TValue>
TValue CSearch<TLabel, TIndex, TValue>::descend() {
    TValue delta = 0.0;
    m_Queue.assign(m_Ball.begin(), m_Ball.end());
    for (const TIndex v : m_Queue) m_Queued[v] = m_Token;
    TValue* score = m_Score.data();
    for (std::size_t q = 0; q < m_Queue.size(); ++q) {
        const TIndex v = m_Queue[q];
        m_Queued[v] = 0;
        m_Dec.nodeScores(v, m_Cur, score);
        const int cur = m_Cur[v];
        int arg = cur;
        for (int k = 0; k < m_Dec.dim(v); ++k)
            if (score[k] > score[arg]) arg = k;
        if (arg == cur || !(score[arg] - score[cur] > tolerance(score[cur]))) continue;
        delta += setLabel(v, arg);
        for (std::size_t a = m_Dec.m_AdjStart[v]; a < m_Dec.m_AdjStart[v + 1]; ++a) {
            const TIndex w = m_Dec.m_AdjOther[a];
            if (m_Queued[w] == m_Token) continue;
            m_Queued[w] = m_Token;
            m_Queue.push_back(w);
        }
        // Strict gains end the descent; the bound is against rounding.
        if (m_Queue.size() > 64 * (m_Ball.size() + 16)) break;
    }
    for (std::size_t q = 0; q < m_Queue.size(); ++q) m_Queued[m_Queue[q]] = 0;
    return delta;
}

// Do the rows the step touched hold at m_Cur (exactly, near 0)?
template <typename TLabel, typename TIndex, typename TValue>
bool CSearch<TLabel, TIndex, TValue>::slacksHold() {
    for (const auto& u : m_Undo) {
        const TIndex v = u.first;
        for (std::size_t a = m_Dec.m_ColStart[v]; a < m_Dec.m_ColStart[v + 1]; ++a) {
            const TIndex i = m_Dec.m_ColRow[a];
            if (!m_Dec.rowHolds(i, m_Slack[i], m_Cur)) return false;
        }
    }
    return true;
}

template <typename TLabel, typename TIndex, typename TValue>
void CSearch<TLabel, TIndex, TValue>::undo() {
    for (std::size_t u = m_Undo.size(); u-- > 0;) {
        const TIndex v = m_Undo[u].first;
        const int from = m_Cur[v], to = m_Undo[u].second;
        for (std::size_t a = m_Dec.m_ColStart[v]; a < m_Dec.m_ColStart[v + 1]; ++a)
            m_Slack[m_Dec.m_ColRow[a]] += m_Dec.m_ColGiven[a] * TValue(from - to);
        m_Cur[v] = static_cast<TLabel>(to);
        m_Dec.m_Changed[v] = ++m_Dec.m_Moves;
    }
    m_Undo.clear();
}

// Band moves over the bands through the nodes the step changed (grids
// only: on other graphs they cost more steps than they gain, measured on the
// shared models); the decoder skips those still optimal. Without the
// constraints: the decoder's slack bookkeeping is not the search's.
template <typename TLabel, typename TIndex, typename TValue>
TValue CSearch<TLabel, TIndex, TValue>::bandRepair() {
    if (m_Dec.m_M > 0 || m_Dec.m_Bands.empty() || m_Dec.m_Grid.rows == 0) return 0.0;
    const std::uint64_t token = ++m_Token;
    m_Touched.clear();
    for (std::size_t u = 0; u < m_Undo.size(); ++u) {
        const TIndex v = m_Undo[u].first;
        for (std::size_t i = m_BandStart[v]; i < m_BandStart[v + 1]; ++i)
            if (m_BandSeen[m_BandOf[i]] != token) {
                m_BandSeen[m_BandOf[i]] = token;
                m_Touched.push_back(m_BandOf[i]);
            }
    }
    TValue gain = 0.0;
    for (const std::size_t i : m_Touched) {
        auto& b = m_Dec.m_Bands[i];
        const std::size_t mark = m_Undo.size();
        for (const TIndex v : b.node) m_Undo.emplace_back(v, m_Cur[v]);
        if (!m_Dec.bandMove(b, m_Cur, &gain)) m_Undo.resize(mark);
    }
    return gain;
}

// Perturb a ball, descend, keep if not worse. True if the walk's best
// improved.
template <typename TLabel, typename TIndex, typename TValue>
bool CSearch<TLabel, TIndex, TValue>::ballStep(std::size_t ballSize) {
    // Any size up to the current one: small balls stay possible on small
    // models, where the largest covers everything.
    collectBall(1 + static_cast<std::size_t>(m_Rng.Below(ballSize)));
    m_Undo.clear();
    TValue delta = 0.0;
    for (const TIndex v : m_Ball) {
        const int d = m_Dec.dim(v);
        if (d < 2) continue;
        // Another label than the current one, uniformly.
        int to = static_cast<int>(m_Rng.Below(static_cast<std::uint64_t>(d - 1)));
        if (to >= m_Cur[v]) ++to;
        delta += setLabel(v, to);
    }
    delta += descend();
    delta += bandRepair();
    if (delta < -tolerance(m_CurValue) || (m_Dec.m_M > 0 && !slacksHold())) {
        undo();
        return false;
    }
    m_Undo.clear();
    m_CurValue += delta;
    if (!(m_CurValue > m_WalkValue + tolerance(m_WalkValue))) return false;
    // Tracked sums drift: the best is judged by the exact objective.
    m_CurValue = m_Dec.Objective(m_Cur);
    if (!(m_CurValue > m_WalkValue)) return false;
    m_Walk = m_Cur;
    m_WalkValue = m_CurValue;
    keepIfBest(m_Cur, m_CurValue);
    return true;
}

template <typename TLabel, typename TIndex, typename TValue>
bool CSearch<TLabel, TIndex, TValue>::keepIfBest(const Labelling& x, TValue value) {
    if (!(value > m_BestValue) || (m_Dec.m_M > 0 && !m_Dec.Feasible(x))) return false;
    m_Best = x;
    m_BestValue = value;
    ++m_Gains;
    return true;
}

// Sequential decoding in a random node order: each node its best label
// (constraints priced by the multipliers) given the nodes already decided.
template <typename TLabel, typename TIndex, typename TValue>
void CSearch<TLabel, TIndex, TValue>::randomOrderDecode(Labelling& y) {
    const auto& S = m_Dec.m_Tables;
    m_Order.resize(m_N);
    for (TIndex v = 0; v < m_N; ++v) m_Order[v] = v;
    for (TIndex i = m_N - 1; i > 0; --i)
        std::swap(m_Order[i], m_Order[m_Rng.Below(static_cast<std::uint64_t>(i) + 1)]);
    y = m_Best;
    ++m_Token;
    TValue* score = m_Score.data();
    for (const TIndex v : m_Order) {
        TValue c = 0.0;
        for (std::size_t a = m_Dec.m_ColStart[v]; a < m_Dec.m_ColStart[v + 1]; ++a)
            c = c - m_Dec.m_ColW[a] * S.m_Lambda[m_Dec.m_ColRow[a]];
        const int dv = m_Dec.dim(v);
        const TValue* th = S.m_NodePotPtr[v];
        for (int k = 0; k < dv; ++k) score[k] = th[k] + TValue(k) * c;
        for (std::size_t a = m_Dec.m_AdjStart[v]; a < m_Dec.m_AdjStart[v + 1]; ++a) {
            const TIndex w = m_Dec.m_AdjOther[a];
            if (m_InBall[w] == m_Token) m_Dec.addColumn(a, y[w], dv, score);
        }
        int arg = 0;
        for (int k = 1; k < dv; ++k)
            if (score[k] > score[arg]) arg = k;
        y[v] = static_cast<TLabel>(arg);
        m_InBall[v] = m_Token;
    }
}

// A stalled walk ends its period. After a walk from the best, a fresh
// start: a decoding in random order polished by the decoder (with
// constraints, only if feasible). After a fresh walk, its best is fused
// with the best, and the next walk starts from the best.
template <typename TLabel, typename TIndex, typename TValue>
void CSearch<TLabel, TIndex, TValue>::nextPeriod() {
    if (m_Fresh) {
        fuse(m_Walk);
        m_Fresh = false;
        walkFrom(m_Best, m_BestValue);
        return;
    }
    Labelling y;
    randomOrderDecode(y);
    const TValue value = m_Dec.Improve(y, Decoder::kFinalRounds);
    if (value == Decoder::kNoValue) {
        walkFrom(m_Best, m_BestValue);
        return;
    }
    keepIfBest(y, value);
    m_Fresh = true;
    walkFrom(y, value);
}

template <typename TLabel, typename TIndex, typename TValue>
void CSearch<TLabel, TIndex, TValue>::walkFrom(const Labelling& x, TValue value) {
    // The decoder's bands were last optimal around another labelling.
    for (auto& b : m_Dec.m_Bands) b.done = 0;
    m_Cur = m_Walk = x;
    m_CurValue = m_WalkValue = value;
    for (TIndex i = 0; i < m_Dec.m_M; ++i) m_Slack[i] = m_Dec.exactSlack(i, m_Cur);
}

// Best of the two-label model "m_Best's label or y's" at the nodes where
// they differ, all others fixed.
template <typename TLabel, typename TIndex, typename TValue>
bool CSearch<TLabel, TIndex, TValue>::fuse(const Labelling& y) {
    const auto& S = m_Dec.m_Tables;
    std::vector<TIndex> at(m_N, -1), nodes;
    for (TIndex v = 0; v < m_N; ++v)
        if (m_Best[v] != y[v]) {
            at[v] = static_cast<TIndex>(nodes.size());
            nodes.push_back(v);
        }
    if (nodes.size() < 2) return false;
    std::vector<TValue> node, edge;
    std::vector<std::pair<TIndex, TIndex>> edges;
    TValue* score = m_Score.data();
    for (const TIndex v : nodes) {
        // Node terms and edges to the nodes both agree on.
        const int dv = m_Dec.dim(v);
        const TValue* th = S.m_NodePotPtr[v];
        for (int k = 0; k < dv; ++k) score[k] = th[k];
        for (std::size_t a = m_Dec.m_AdjStart[v]; a < m_Dec.m_AdjStart[v + 1]; ++a) {
            const TIndex w = m_Dec.m_AdjOther[a];
            if (at[w] < 0) m_Dec.addColumn(a, m_Best[w], dv, score);
            else if (m_Dec.m_AdjFirst[a]) {
                edges.emplace_back(at[v], at[w]);
                const TLabel lv[2] = {m_Best[v], y[v]}, lw[2] = {m_Best[w], y[w]};
                for (int i = 0; i < 2; ++i)
                    for (int j = 0; j < 2; ++j) edge.push_back(m_Dec.pairValue(a, lv[i], lw[j]));
            }
        }
        node.push_back(score[m_Best[v]]);
        node.push_back(score[y[v]]);
    }
    const TIndex n = static_cast<TIndex>(nodes.size());
    // Two labels per node (keep or take y's): 8-bit labels whatever TLabel
    // is. Sums of the solver's current tables may pass its +-1e20 range; the
    // fusion only compares them.
    using Bit = unsigned char;
    CMRF<Bit, TIndex, TValue> sub(n, std::vector<Bit>(n, 2), edges, node.data(), edge.data(), 0,
                                  nullptr, nullptr, ValueCheck::Accept);
    CDecoder<Bit, TIndex, TValue> subDec(sub);
    for (int it = 1; it <= kFuseIterations; ++it) {
        const TValue before = sub.m_BestDual;
        sub.Iterate();
        if (it % 10 == 0) subDec.Polish();
        if (std::fabs(before - sub.m_BestDual) < 1e-9 * (1 + std::fabs(before))) break;
    }
    subDec.Polish(Decoder::kFinalRounds);
    subDec.Consider(std::vector<Bit>(n, 0), Decoder::kFinalRounds);
    Labelling z = m_Best;
    for (TIndex i = 0; i < n; ++i) z[nodes[i]] = subDec.m_BestLabel[i] ? y[nodes[i]] : m_Best[nodes[i]];
    return keepIfBest(z, m_Dec.Objective(z));
}

}  // namespace pelmor
