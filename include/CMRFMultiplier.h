// CMRFMultiplier.h: the constraint phase of Iterate, one exact coordinate
// step per multiplier, and the parts of the subgradient step that do not
// touch edge terms; shared by the solvers of dense and of compact edge terms
// (their node tables, rows and multipliers have the same layout).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "CMRFBase.h"
#include "CMRFVector.h"

namespace pelmor {

// One label change of one node at multiplier value `ratio`, with what the
// change adds to the score sum and to the slack when the node's earlier
// changes come first.
template <typename TLabel, typename TIndex, typename TValue>
struct CBreakPoint {
    TValue ratio;
    TValue dScore;
    TValue dSlack;
    TIndex node;
    TLabel label;
};

// An owned array of zeros from calloc: large ones come as untouched zero
// pages, so a search direction costs no memory until it is used.
template <typename TValue>
struct CZeroFree {
    void operator()(TValue* p) const { std::free(p); }
};
template <typename TValue>
using CZeroArray = std::unique_ptr<TValue[], CZeroFree<TValue>>;

// A coarse copy of the scaled constraint rows that tells the sign of most
// slacks without the exact sum in node order. Row r is held as integers
// q_rj of at most kLevels in size with W_rj = q_rj unit_r + e_rj,
// |e_rj| <= unit_r / 2 (unit_r a power of two, so the scaling is exact).
// For a labelling x the integer Q_r = sum_j q_rj x_j is then exact, and the
// exact slack b_r - sum_j W_rj x_j lies within unit_r / 2 X of
// b_r - unit_r Q_r (X = sum_j x_j). The plain sum in node order lies within
// (N + 2) u (|b_r| + top_r X) of the exact slack (u half an ulp, top_r the
// largest |W_rj|: N products and N subtractions, each rounding by u at most,
// and no more than N 2^-1074 from products that underflow), and the
// estimate's own subtraction rounds by u |estimate|. Built once from the
// rows, which do not change after construction.
template <typename TIndex, typename TValue>
struct CRowScreen {
    static constexpr int kLevels = 8191;
    // Nodes whose terms q_rj x_j (each at most kLevels * 255 in size with
    // labels of one byte) add up in 32 bits: 1024 * 8191 * 255 < 2^31.
    static constexpr TIndex kBlock = 1024;
    // Below this a row's unit would lose the exactness of its scaling.
    static constexpr TValue kUnitLow = 0x1p-900;

    std::vector<std::int16_t> q;   // as the rows: q_rj at r * N + j
    std::vector<TValue> unit, top;  // per row; unit NaN: the row tells nothing
    TIndex nodes = 0;

    void build(const TValue* W, TIndex M, TIndex N) {
        nodes = N;
        q.assign(std::size_t(M) * N, 0);
        unit.assign(M, 0.0);
        top.assign(M, 0.0);
        for (TIndex r = 0; r < M; ++r) {
            const TValue* Wr = W + std::size_t(r) * N;
            for (TIndex j = 0; j < N; ++j) top[r] = std::max(top[r], std::fabs(Wr[j]));
            unit[r] = unitFor(top[r]);
            if (!(unit[r] > 0.0)) continue;  // all zero, or no unit
            std::int16_t* qr = q.data() + std::size_t(r) * N;
            for (TIndex j = 0; j < N; ++j) qr[j] = std::int16_t(std::lround(Wr[j] / unit[r]));
        }
    }

    // The least power of two with top / unit <= kLevels (0 for a zero row,
    // NaN where that power is too small or top no number).
    static TValue unitFor(TValue top) {
        if (top == 0.0) return 0.0;
        int e = 0;
        std::frexp(top / kLevels, &e);  // top / kLevels < 2^e, and so is the exact quotient
        const TValue unit = std::ldexp(TValue(1), e);
        return unit >= kUnitLow && unit <= std::numeric_limits<TValue>::max()
                   ? unit
                   : std::numeric_limits<TValue>::quiet_NaN();
    }

    enum class Sign { Above, Below, Unknown };

    // Where the plain slack of row r under a labelling with coarse sum Q and
    // label sum X lies: above 0, below 0, or too close to tell (also for
    // anything not finite). The estimate b - unit_r Q into `estimate`.
    Sign sign(TIndex r, TValue b, std::int64_t Q, std::int64_t X, TValue& estimate) const {
        const TValue u = std::numeric_limits<TValue>::epsilon() / 2, labels = TValue(X);
        estimate = b - unit[r] * TValue(Q);  // |Q| < 2^53: exact, and so is the product
        const TValue plain = (TValue(nodes) + 2) * u * (std::fabs(b) + top[r] * labels) * 1.01;
        const TValue margin =
            (unit[r] * 0.5 * labels + 2 * u * std::fabs(estimate) + plain + TValue(nodes) * 1e-300) *
            1.001;  // the margin's own rounding
        if (!(margin <= std::numeric_limits<TValue>::max())) return Sign::Unknown;
        if (estimate > margin) return Sign::Above;
        if (estimate < -margin) return Sign::Below;
        return Sign::Unknown;
    }

    // Q[k] for the n rows rows[k] under the labels x, and X.
    template <typename TLabel>
    void sums(VectorIsa isa, const TIndex* rows, int n, const TLabel* x, std::int64_t* Q,
              std::int64_t& X) const {
#if PELMOR_VECTOR_COPIES
        if (isa == VectorIsa::Avx512) return sumsAvx512(rows, n, x, Q, X);
        if (isa == VectorIsa::Avx2) return sumsAvx2(rows, n, x, Q, X);
#endif
        (void)isa;
        sumsOn(rows, n, x, Q, X);
    }

#if PELMOR_VECTOR_COPIES
    template <typename TLabel>
    PELMOR_TARGET_AVX2 void sumsAvx2(const TIndex* rows, int n, const TLabel* x, std::int64_t* Q,
                                     std::int64_t& X) const {
        sumsOn(rows, n, x, Q, X);
    }
    template <typename TLabel>
    PELMOR_TARGET_AVX512 void sumsAvx512(const TIndex* rows, int n, const TLabel* x,
                                         std::int64_t* Q, std::int64_t& X) const {
        sumsOn(rows, n, x, Q, X);
    }
#endif

    // Row after row (each read as one stream) its products summed exactly:
    // integer sums, so any order gives the same Q.
    template <typename TLabel>
    PELMOR_INLINE void sumsOn(const TIndex* rows, int n, const TLabel* x, std::int64_t* Q,
                              std::int64_t& X) const {
        if constexpr (sizeof(TLabel) == 1)
            byteSums(rows, n, x, Q, X);
        else
            wideSums(rows, n, x, Q, X);
    }

    // Labels of one byte as 16-bit integers once, the products summed in 32
    // bits block by block (kBlock).
    template <typename TLabel>
    PELMOR_INLINE void byteSums(const TIndex* rows, int n, const TLabel* x, std::int64_t* Q,
                                std::int64_t& X) const {
        std::vector<std::int16_t> xs(x, x + nodes);
        X = 0;
        for (TIndex j = 0; j < nodes; ++j) X += xs[j];
        for (int k = 0; k < n; ++k) {
            const std::int16_t* qr = q.data() + std::size_t(rows[k]) * nodes;
            Q[k] = 0;
            for (TIndex j0 = 0; j0 < nodes; j0 += kBlock) {
                const TIndex end = std::min<TIndex>(nodes, j0 + kBlock);
                std::int32_t part = 0;
                for (TIndex j = j0; j < end; ++j) part += std::int32_t(qr[j]) * std::int32_t(xs[j]);
                Q[k] += part;
            }
        }
    }

    // Wider labels summed in 64 bits: 16-bit labels reach 65535, which as
    // 16-bit integers would wrap, and 1024 of their products overflow 32
    // bits from labels of about 256 on.
    template <typename TLabel>
    PELMOR_INLINE void wideSums(const TIndex* rows, int n, const TLabel* x, std::int64_t* Q,
                                std::int64_t& X) const {
        X = 0;
        for (TIndex j = 0; j < nodes; ++j) X += std::int64_t(x[j]);
        for (int k = 0; k < n; ++k) {
            const std::int16_t* qr = q.data() + std::size_t(rows[k]) * nodes;
            std::int64_t sum = 0;
            for (TIndex j = 0; j < nodes; ++j) sum += std::int64_t(qr[j]) * std::int64_t(x[j]);
            Q[k] = sum;
        }
    }
};

namespace detail {

// Row r's slack under the labels x: b_r - sum_j W_rj x_j in node order.
template <class S, typename TLabel>
auto PlainSlack(const S& s, decltype(s.m_Wcnt) r, const TLabel* x) {
    using TValue = typename decltype(s.m_Wb)::value_type;
    const TValue* Wr = s.m_W.data() + std::size_t(r) * s.m_NodeCnt;
    TValue slack = s.m_Wb[r];
    for (decltype(s.m_NodeCnt) j = 0; j < s.m_NodeCnt; ++j) slack = slack - Wr[j] * TValue(x[j]);
    return slack;
}

// Whether no slack of the labelling x is below 0 (no tolerance; a NaN
// passes), on a solver with the members of MultiplierSteps and its coarse
// rows in m_RowScreen: the coarse rows tell most signs in one pass, the
// others are summed in node order.
template <class S, typename TLabel>
bool MeetsConstraints(const S& s, const std::vector<TLabel>& x) {
    using TIndex = decltype(s.m_Wcnt);
    using Screen = std::decay_t<decltype(s.m_RowScreen)>;
    const TIndex M = s.m_Wcnt;
    if (M == 0) return true;
    std::vector<TIndex> rows(M);
    std::vector<std::int64_t> Q(M);
    for (TIndex r = 0; r < M; ++r) rows[r] = r;
    std::int64_t X = 0;
    s.m_RowScreen.sums(s.m_Isa, rows.data(), int(M), x.data(), Q.data(), X);
    std::vector<TIndex> unknown;
    for (TIndex r = 0; r < M; ++r) {
        typename decltype(s.m_Wb)::value_type estimate;
        const auto sign = s.m_RowScreen.sign(r, s.m_Wb[r], Q[r], X, estimate);
        if (sign == Screen::Sign::Below) return false;
        if (sign == Screen::Sign::Unknown) unknown.push_back(r);
    }
    for (const TIndex r : unknown)
        if (PlainSlack(s, r, x.data()) < 0.0) return false;
    return true;
}

// The phase on a solver s holding, as public members: m_NodeCnt, m_NodeDim,
// m_NodePotPtr (node j's table), m_Wcnt, m_W and m_Wb (the scaled rows,
// W[i][j] at i * N + j) with their coarse copy m_RowScreen, m_Lambda,
// m_LambdaBefore, m_BestDual, m_Label, m_Breaks (room for m_BreakCap
// records) and m_Isa. It reads and writes nothing else. With
// `share` set, the breakpoints of a step are collected in up to `slices`
// ranges of nodes at once (share(n, item) runs item(0..n-1), possibly on
// several threads, and returns when all are done) and then taken in node
// order, so the bits are those of one thread.
template <class Solver, typename TLabel, typename TIndex, typename TValue>
struct MultiplierSteps {
    using BreakPoint = CBreakPoint<TLabel, TIndex, TValue>;
    static constexpr TValue kInf = 1e20;
    static constexpr int kMaxLabels = 256;
    static constexpr TValue kMaxFinite = std::numeric_limits<TValue>::max();
    static constexpr TValue kNoCutoff = std::numeric_limits<TValue>::infinity();
    static constexpr TValue kHalfUlp = std::numeric_limits<TValue>::epsilon() / 2;
    // The ranges in which a walk below a cutoff is bounded (Reach,
    // cutoffFrom): scores, |W_ij| and its inverse, cutoffs.
    static constexpr TValue kScoreRange = 1e200, kWeightRange = 1e-100;
    static constexpr TValue kCutoffLow = 1e-200, kCutoffHigh = 1e100;

    using Share = std::function<void(std::uint32_t, const std::function<void(std::uint32_t)>&)>;

    Solver& s;
    Share share = {};
    std::uint32_t slices = 1;

    const TValue* row(TIndex i) const { return s.m_W.data() + std::size_t(i) * s.m_NodeCnt; }

    // Exact coordinate step on every multiplier in turn, starting at 997 mod M.
    // The 997 fixes the visiting order, and with it every result: it is
    // part of the method, not a tuning knob.
    void stepMultipliers(std::vector<TValue>& coef) {
        const TIndex M = s.m_Wcnt, N = s.m_NodeCnt;
        TValue lambdaB = 0.0;
        for (TIndex r = 0; r < M; ++r) lambdaB = s.m_Lambda[r] * s.m_Wb[r] + lambdaB;
        StepScratch sc{std::vector<TLabel>(N), std::vector<TLabel>(N),
                       std::unique_ptr<Order[]>(new Order[s.m_BreakCap]),
                       std::unique_ptr<Order[]>(new Order[s.m_BreakCap]), 0.0, false, 0, 0, {},
                       0, {}, {}};
        TIndex prev = -1;
        for (TIndex m = 0; m < M; ++m) {
            const TIndex i = visited(m);
            stepMultiplier(m, i, prev, coef, lambdaB, sc);
            prev = i;
        }
        // The last row's terms are not put back into coef: nothing reads it
        // after this phase.
    }

    TIndex visited(TIndex m) const {
        return static_cast<TIndex>((std::int64_t(m) + 997) % s.m_Wcnt);
    }

    // A breakpoint's place in the walk: its sort key (see ratioKey) and its
    // record in m_Breaks. The sort moves these, half a record's size.
    struct Order {
        std::uint64_t key;
        std::uint32_t at;
    };

    static constexpr int kAhead = 8;

    // A phase's scratch: the labelling y (a copy y0 for the walk), the sort's
    // two buffers, whether y with its score sum is still the choice under
    // the coefficient vector as it stands, the coarse sums under y of the
    // rows visited at aheadFrom.. (aheadCount of them; see CRowScreen) with
    // the sum of the labels, where the breakpoints of
    // each range of nodes lie in m_Breaks (first record, count), and every
    // node's largest |N_j[k]| once a row needs them.
    struct StepScratch {
        std::vector<TLabel> y, y0;
        std::unique_ptr<Order[]> order, spare;
        TValue scoreSum;
        bool current;
        TIndex aheadFrom;
        int aheadCount;
        std::int64_t ahead[kAhead];
        std::int64_t labelSum;
        std::vector<std::pair<std::size_t, std::size_t>> regions;
        std::vector<TValue> tops;  // see tableTops; empty until then
    };

    // Where a walk starts: lambdaB without the row, the dual at t = 0 and
    // the two sums under the best labels.
    struct WalkStart {
        TValue lambdaB, dualAtZero, scoreSum, slack;
    };

    // What bounds every breakpoint of a row, collected or not (see
    // cutoffMargin), over the nodes j with W_ij != 0: the least |W_ij|, the
    // sum of (d_j - 1) |W_ij| (a node's changes move its label by at most
    // d_j - 1), the largest |c_j| and |N_j[k]|. `bounded` is false if some
    // |W_ij| lies outside kWeightRange..1 / kWeightRange, or some |c_j| or
    // |N_j[k]| beyond kScoreRange or is no number.
    struct Reach {
        bool bounded;
        TValue weightLow, weightSum, coefTop, tableTop;
    };

    // What collecting a row's breakpoints found: their count, whether
    // every node's ratios rise along its chain, and the magnitudes the
    // walk's early end is bounded by (settledMargin): the sum of the dSlack
    // (each > 0), the sum of the |dScore|, the largest |ratio| and the
    // largest |N_j[k]| + k |c_j| over the labels of a change. Collected
    // below a cutoff, the bounds on all of them instead (the magnitudes
    // are then left at 0: cutoffMargin does not read them).
    struct Collected {
        std::size_t count;
        bool chained;
        TValue slackRise, scoreFall, ratioMax, labelMax;
        Reach reach;
    };

    // The exact minimum of the dual over multiplier i >= 0, the others fixed.
    // On entry coef holds the coefficient vector and lambdaB = sum over all
    // rows r of lambda_r b_r; on exit both hold the new lambda_i. Between two
    // breakpoints each node keeps its best label y_j under t = lambda_i, so
    // the dual there is
    //   slack * t + scoreSum + lambdaB      (lambdaB without row i)
    // with scoreSum the sum of the best scores N_j(y_j) + y_j c_j (c without
    // row i) and slack = b_i - sum_j W_ij y_j. From t = 0 the slack only
    // grows at each breakpoint (one node's label moves), so the dual is
    // convex in t and the lowest value over the breakpoints is the minimum.
    // Every value on the way also lowers m_BestDual, taking the labelling.
    // The previous step's row prev (-1: none) is put back into coef and
    // lambdaB here, in the same pass over the nodes that takes row i out.
    void stepMultiplier(TIndex m, TIndex i, TIndex prev, std::vector<TValue>& coef,
                        TValue& lambdaB, StepScratch& sc) {
        const TValue* Wi = row(i);
        const TValue bi = s.m_Wb[i];
        const TValue prevLambda = prev >= 0 ? s.m_Lambda[prev] : 0.0;

        if (prev >= 0) lambdaB = prevLambda * s.m_Wb[prev] + lambdaB;
        lambdaB = lambdaB - bi * s.m_Lambda[i];
        TValue scoreSum = 0.0, slack = bi;
        if (sc.current && prevLambda == 0.0 && s.m_Lambda[i] == 0.0) {
            // Both rows' terms are W * 0 = +-0 (W is finite), which leaves
            // every c_j as it is (c_j is never -0: it starts at +0, and a sum
            // or difference is -0 only from a -0): the labels still hold.
            scoreSum = sc.scoreSum;
            slack = slackOfVisit(m, sc);
        } else {
            sc.aheadCount = 0;
            const RowTerms rows{prev >= 0 ? row(prev) : nullptr, prevLambda, Wi, s.m_Lambda[i]};
            bestLabels(coef.data(), rows, sc, scoreSum, slack);
            sc.scoreSum = scoreSum;
            sc.current = true;
        }

        const TValue oldLambda = s.m_Lambda[i];
        s.m_Lambda[i] = 0.0;
        const TValue dualAtZero = (slack * 0.0 + scoreSum) + lambdaB;
        if (dualAtZero < s.m_BestDual) {
            s.m_Label = sc.y;
            s.m_BestDual = dualAtZero;
        }
        // Breakpoints matter only when the multiplier has to rise. Most of
        // them lie far above where the walk settles: first only those up to
        // a cutoff past the row's last multiplier, all of them if that
        // does not settle it.
        const TValue lambdaBefore = s.m_LambdaBefore[i];
        s.m_LambdaBefore[i] = oldLambda;
        if (slack >= 0.0) return;
        const WalkStart start{lambdaB, dualAtZero, scoreSum, slack};
        const TValue cutoff = oldLambda > 0.0
                                  ? cutoffFrom(oldLambda, growthRoom(oldLambda, lambdaBefore))
                                  : sampledCutoff(Wi, coef, sc, slack);
        // A guess too low: once more with room for a multiplier that grew
        // faster than the guess (where collecting everything costs more
        // than a second screen), then everything.
        Below got = walkBelow(cutoff, i, Wi, coef, start, sc);
        if (got == Below::Unsettled && s.m_NodeCnt >= kShareNodes)
            got = walkBelow(widened(cutoff), i, Wi, coef, start, sc);
        if (got != Below::Settled) walkAll(i, Wi, coef, start, sc);
    }

    // How far past the row's multiplier before the step a walk below a
    // cutoff collects at most: multipliers still grow by up to about half
    // in a step early in a solve. Later they grow by less in each step than
    // in the one before (kGrowthSpread times the last step's change), and
    // by kLeastRoom at least.
    static constexpr TValue kCutoffGrowth = 2.0;
    static constexpr TValue kGrowthSpread = 1.5, kLeastRoom = 0.05;

    // The cutoff's factor for a row whose multiplier went from before to
    // lambda in its last step (before 0: unknown, the widest).
    static TValue growthRoom(TValue lambda, TValue before) {
        if (!(before > 0.0)) return kCutoffGrowth;
        const TValue change = std::fabs(lambda / before - 1.0);
        return std::min(kCutoffGrowth, 1.0 + std::max(kLeastRoom, kGrowthSpread * change));
    }

    // The cutoff for a row whose multiplier was lambda before the step
    // (kNoCutoff: collect everything): lambda times room, raised to at
    // least kCutoffLow so that the absolute rounding of tiny ratios
    // (subnormal quotients) stays far below its relative room.
    static TValue cutoffFrom(TValue lambda, TValue room) {
        const TValue cutoff = lambda * room;
        if (!(lambda > 0.0) || !(cutoff <= kCutoffHigh)) return kNoCutoff;
        return std::max(cutoff, kCutoffLow);
    }

    // The second try's cutoff after one that did not settle the walk.
    static constexpr TValue kRetryGrowth = 4.0;
    static TValue widened(TValue cutoff) {
        return cutoff < kNoCutoff ? cutoffFrom(cutoff, kRetryGrowth) : kNoCutoff;
    }

    // Every kSampleStride-th node stands for its neighbours in sampledCutoff.
    static constexpr TIndex kSampleStride = 16;

    // The cutoff for a row whose multiplier was 0 before the step: from
    // where the slack turns non-negative if every sampled node's changes
    // came kSampleStride times (kNoCutoff if it never does, or for fewer
    // nodes than a sample pays for). A guess: walkBelow checks it.
    TValue sampledCutoff(const TValue* Wi, const std::vector<TValue>& coef,
                         const StepScratch& sc, TValue slack) const {
        if (s.m_NodeCnt < kShareNodes) return kNoCutoff;
        Chains ch{s.m_Breaks.get(), 0, true, 0.0, 0.0, 0.0, 0.0};
        const RowView row{Wi, coef.data(), sc.y.data(), nullptr, kNoCutoff};
        for (TIndex j = 0; j < s.m_NodeCnt; j += kSampleStride)
            if (Wi[j] != 0.0) chainOf(row, j, kNoCutoff, ch);
        std::vector<std::pair<TValue, TValue>> rise(ch.nb);
        for (std::size_t p = 0; p < ch.nb; ++p) rise[p] = {ch.br[p].ratio, ch.br[p].dSlack};
        std::sort(rise.begin(), rise.end());
        for (const auto& [ratio, dSlack] : rise) {
            slack = TValue(kSampleStride) * dSlack + slack;
            if (slack >= 0.0) return cutoffFrom(ratio, kCutoffGrowth);
        }
        return kNoCutoff;
    }

    // A ratio that no breakpoint left out below `cutoff` can lie at or below.
    // Along a node's chain a computed ratio falls below the one before it by
    // rounding only: the next label n minimises the computed ratios from
    // cur, each within 3.01u of the exact slope rho (and 2^-1072 for
    // subnormal quotients), so every label q beyond n has
    // rho(q|cur) >= rho(n|cur) (1 - 6.02u); as rho(q|cur) is a weighted mean
    // of rho(q|n) and rho(n|cur) with the weight (n - q) / (cur - q) >= 1/d
    // on rho(q|n), rho(q|n) >= rho(n|cur) (1 - 6.02u d). Over the at most d
    // steps of a chain the later ratios stay above the first one beyond
    // the cutoff times 1 - 6.1u d^2, less 1e-300 for the subnormal terms.
    static TValue unseenAbove(TValue cutoff) {
        return cutoff * (1 - 8 * kHalfUlp * kMaxLabels * kMaxLabels) - 1e-300;
    }

    // What a walk below a cutoff came to: settled with the bits of the
    // whole walk, not settled below it, or not to be bounded at all.
    enum class Below { Settled, Unsettled, Unbounded };

    // The walk over the breakpoints below `cutoff` only, settled if that
    // settles the row with the bits of the whole walk: every breakpoint
    // not collected lies above unseenAbove(cutoff), so the points up to
    // there come in the whole walk's order, and the walk must settle
    // (cutoffMargin) before it reaches one above.
    Below walkBelow(TValue cutoff, TIndex i, const TValue* Wi, const std::vector<TValue>& coef,
                    const WalkStart& start, StepScratch& sc) {
        if (!(cutoff < kNoCutoff)) return Below::Unbounded;
        const Collected got = collectBreakpoints(Wi, coef, sc, cutoff);
        if (!got.reach.bounded || !(scoreBound(got.reach) <= kScoreRange) || !got.chained)
            return Below::Unbounded;
        if (got.count == 0) return Below::Unsettled;
        const bool settled = walkChained(i, got, start, sc, sc.y, cutoffMargin(got.reach, start),
                                         unseenAbove(cutoff), true);
        return settled ? Below::Settled : Below::Unsettled;
    }

    // The walk over every breakpoint of row i (the last one may end it
    // early, see walkChained).
    void walkAll(TIndex i, const TValue* Wi, const std::vector<TValue>& coef,
                 const WalkStart& start, StepScratch& sc) {
        const Collected got = collectBreakpoints(Wi, coef, sc, kNoCutoff);
        const std::size_t nb = got.count;
        if (nb == 0) return;
        // Equal ratios keep their generation order (node, then along the
        // node's chain), so the order is the same in every run and build.
        if (got.chained) {
            walkChained(i, got, start, sc, sc.y, settledMargin(got, start), kNoCutoff, false);
            return;
        }
        const Order* order = sortByRatio(s.m_Breaks.get(), sc.regions, sc.order.get(),
                                         sc.spare.get(), nb, neverDone);
        sc.aheadCount = 0;
        sc.y0 = sc.y;
        walkBreakpoints(i, order, nb, coef, Wi, start, sc.y, sc.y0);
        // A multiplier left at 0 leaves coef as it is: back to its labels.
        if (s.m_Lambda[i] == 0.0) std::swap(sc.y, sc.y0);
    }

    // The slack under sc.y of the row visited at m where it may lie below 0.
    // Where the coarse rows tell that it lies above 0, their estimate
    // instead: only its sign is used then (slack * 0.0 is +0 for any finite
    // slack above 0). The coarse sums of the rows visited from m on (up to
    // kAhead) are taken in one pass over the labels.
    TValue slackOfVisit(TIndex m, StepScratch& sc) const {
        if (m < sc.aheadFrom || m >= sc.aheadFrom + sc.aheadCount) screenAhead(m, sc);
        const TIndex r = visited(m);
        TValue estimate;
        const auto sign = s.m_RowScreen.sign(r, s.m_Wb[r], sc.ahead[m - sc.aheadFrom],
                                             sc.labelSum, estimate);
        if (sign == std::decay_t<decltype(s.m_RowScreen)>::Sign::Above) return estimate;
        return PlainSlack(s, r, sc.y.data());
    }

    void screenAhead(TIndex m, StepScratch& sc) const {
        const int n = int(std::min<TIndex>(kAhead, s.m_Wcnt - m));
        TIndex rows[kAhead];
        for (int k = 0; k < n; ++k) rows[k] = visited(m + k);
        s.m_RowScreen.sums(s.m_Isa, rows, n, sc.y.data(), sc.ahead, sc.labelSum);
        sc.aheadFrom = m;
        sc.aheadCount = n;
    }

    // A chained walk as it goes: the two sums, the lowest dual so far, the
    // multiplier and bound it set, the points walked, the last one that
    // lowered m_BestDual (none: nb) and whether it is settled.
    struct ChainWalk {
        TValue scoreSum, slack, best, bestDual, lambda;
        std::size_t walked, lastImproved;
        bool settled;
    };

    // walkBreakpoints when every node's changes come in the order they were
    // collected (their ratios never fall along a node's chain): each change
    // then adds its dScore and dSlack, the same terms the walk would form
    // from y, and y itself is left alone. The sort hands over its buckets
    // in order as each is finished, and the walk ends at the first point
    // after which no dual can come below the lowest so far (the dual more
    // than margin above it, see settledMargin): the later buckets are then
    // neither sorted nor walked. It also ends, unsettled, at a point above
    // limit. Returns false, leaving everything as it was, when mustSettle
    // and it did not settle.
    bool walkChained(TIndex i, const Collected& got, const WalkStart& start, StepScratch& sc,
                     const std::vector<TLabel>& y, TValue margin, TValue limit, bool mustSettle) {
        const std::size_t nb = got.count;
        ChainWalk w{start.scoreSum, start.slack, start.dualAtZero, s.m_BestDual, s.m_Lambda[i],
                    0, nb, false};
        const BreakPoint* br = s.m_Breaks.get();
        const auto walk = [&](const Order* first, const Order* last) {
            return walkRange(first, last, start.lambdaB, margin, limit, w);
        };
        const Order* order = sortByRatio(br, sc.regions, sc.order.get(), sc.spare.get(), nb, walk);
        if (mustSettle && !w.settled) return false;
        s.m_Lambda[i] = w.lambda;
        s.m_BestDual = w.bestDual;
        if (w.lastImproved < nb) {
            s.m_Label = y;
            for (std::size_t p = 0; p <= w.lastImproved; ++p)
                s.m_Label[br[order[p].at].node] = br[order[p].at].label;
        }
        return true;
    }

    // The chained walk over the sorted points first..last; true once it is
    // settled (the slack at least 0 and the dual more than margin above the
    // lowest) or has come to a point above limit.
    bool walkRange(const Order* first, const Order* last, TValue lambdaB, TValue margin,
                   TValue limit, ChainWalk& w) const {
        const BreakPoint* br = s.m_Breaks.get();
        TValue scoreSum = w.scoreSum, slack = w.slack, best = w.best;
        bool settled = false;
        for (const Order* o = first; o < last && !settled; ++o, ++w.walked) {
            const BreakPoint& b = br[o->at];
            if (b.ratio > limit) return true;
            scoreSum = b.dScore + scoreSum;
            slack = b.dSlack + slack;
            const TValue dual = (slack * b.ratio + scoreSum) + lambdaB;
            if (dual < best) {
                w.lambda = b.ratio;
                if (dual < w.bestDual) {
                    w.bestDual = dual;
                    w.lastImproved = w.walked;
                }
                best = dual;
            }
            settled = slack >= 0.0 && dual - best > margin;
        }
        w.scoreSum = scoreSum;
        w.slack = slack;
        w.best = best;
        w.settled = settled;
        return settled;
    }

    // How far above the lowest dual so far a point of a chained walk must
    // lie, its slack at least 0, for no later point to come below the
    // lowest. Each later change q adds dSlack_q > 0 at a ratio t_q between
    // the point's and the later point's, and dScore_q = -t_q dSlack_q + e_q,
    // so the dual at a later point p is the point's plus
    //   slack (t_p - t) + sum_q dSlack_q (t_p - t_q) + sum_q e_q >= sum_q e_q
    // less the rounding of the two sums and of the dual's three operations.
    // With u half an ulp, |e_q| <= 17 u m (m: the largest |N_j[k]| + k |c_j|
    // over the labels of a change, the scores' and the ratio's rounding),
    // each sum's step <= u times its largest magnitude (the slack stays
    // within |slack| + sum dSlack, the score sum within |scoreSum| + sum
    // |dScore|, the ratios within ratioMax), and each dual <= 3.1 u G off.
    // The margin doubles that for the rounding of the test itself, for
    // every one of the nb changes, and adds room for underflow.
    static TValue settledMargin(const Collected& got, const WalkStart& start) {
        const TValue u = std::numeric_limits<TValue>::epsilon() / 2;
        const TValue slackMax = std::fabs(start.slack) + got.slackRise;
        const TValue scoreMax = std::fabs(start.scoreSum) + got.scoreFall;
        const TValue G = slackMax * got.ratioMax + scoreMax + std::fabs(start.lambdaB);
        const TValue n = TValue(got.count);
        return 4 * u * (8 * G + n * (G + 20 * got.labelMax)) + 1e-280 * n * (1 + slackMax);
    }

    // Every |N_j[k]| + k |c_j|, and with it every |score_k|, lies below this.
    static TValue scoreBound(const Reach& r) {
        return (r.tableTop + (kMaxLabels - 1) * r.coefTop) * (1 + 8 * kHalfUlp);
    }

    // settledMargin for a walk that has not seen every breakpoint, from
    // bounds on all of them: at most m_BreakCap, every one's m and |dScore|
    // within scoreBound L and 2 L, ratios within 2 L / weightLow, the slack
    // within |slack| + weightSum. The margin also holds for the walk of
    // every breakpoint in ratio order where rounding makes a ratio fall
    // along a node's chain and the node's labels then come out of chain
    // order: from a settled point P on, a node whose label moved from l_a
    // to l_k adds
    //   sum over its chain steps a < s <= k of (t_p - t_s) dSlack_s
    // to the dual at a later point p, and a step not yet walked (t_s > t_p)
    // has t_s - t_p <= t_s - t_k, a fall along the chain: at most
    // 6.1u d^2 t_s (unseenAbove). The last term takes twice that over
    // every step.
    TValue cutoffMargin(const Reach& r, const WalkStart& start) const {
        const TValue u = kHalfUlp, widen = 1.001;  // widen: the bounds' own rounding
        const TValue L = scoreBound(r), n = TValue(s.m_BreakCap) * widen;
        const TValue ratioMax = 2 * L / r.weightLow * widen;
        const TValue slackMax = (std::fabs(start.slack) + r.weightSum) * widen;
        const TValue scoreMax = (std::fabs(start.scoreSum) + 2 * L * n) * widen;
        const TValue G = slackMax * ratioMax + scoreMax + std::fabs(start.lambdaB);
        const TValue falls = (13 * u * kMaxLabels * kMaxLabels * ratioMax + 2e-300) * slackMax;
        return 4 * u * (8 * G + n * (G + 20 * L)) + 1e-280 * n * (1 + slackMax) + falls;
    }

    // stepMultiplier's walk along the nb breakpoints in `order`, from the
    // labelling y (a copy in y0) with the dual dualAtZero at t = 0: the
    // lowest dual sets lambda_i, and the last point that lowered m_BestDual
    // gives m_Label.
    void walkBreakpoints(TIndex i, const Order* order, std::size_t nb,
                         const std::vector<TValue>& coef, const TValue* Wi, const WalkStart& start,
                         std::vector<TLabel>& y, const std::vector<TLabel>& y0) {
        const TValue lambdaB = start.lambdaB;
        TValue best = start.dualAtZero, scoreSum = start.scoreSum, slack = start.slack;
        std::size_t lastImproved = nb;  // nb: m_BestDual not lowered by the walk
        const BreakPoint* br = s.m_Breaks.get();
        for (std::size_t p = 0; p < nb; ++p) {
            const BreakPoint& b = br[order[p].at];
            const TIndex n = b.node;
            const TValue t = b.ratio;
            const int to = b.label, from = y[n];
            const TValue* Nn = s.m_NodePotPtr[n];
            scoreSum = ((Nn[to] - Nn[from]) + TValue(to - from) * coef[n]) + scoreSum;
            slack = TValue(from - to) * Wi[n] + slack;
            y[n] = static_cast<TLabel>(to);
            const TValue dual = (slack * t + scoreSum) + lambdaB;
            if (dual < best) {
                s.m_Lambda[i] = t;
                if (dual < s.m_BestDual) {
                    s.m_BestDual = dual;
                    lastImproved = p;
                }
                best = dual;
            }
        }
        // The labelling at the walk's best point, rebuilt once instead of
        // copied at every improvement.
        if (lastImproved < nb) {
            s.m_Label = y0;
            for (std::size_t p = 0; p <= lastImproved; ++p)
                s.m_Label[br[order[p].at].node] = br[order[p].at].label;
        }
    }

    // The n records of br in `regions` (first record, count; in node order)
    // in the order of their ratios (finite), equal ratios in the records'
    // order: their keys into a, then sorted most
    // significant digit first into b (a clobbered), about two buckets per
    // key so that most hold one or two; each pass is stable, buckets that
    // stay large are split again, small ones finished by insertion. Each
    // top-level bucket, once in place, goes to done(first, last); when that
    // returns true the rest is left unsorted. Returns b.
    template <class Done>
    static Order* sortByRatio(const BreakPoint* br,
                              const std::vector<std::pair<std::size_t, std::size_t>>& regions,
                              Order* a, Order* b, std::size_t n, Done&& done) {
        std::size_t k = 0;
        for (const auto& [first, count] : regions)
            for (std::size_t p = first; p < first + count; ++p)
                a[k++] = Order{ratioKey(br[p].ratio), std::uint32_t(p)};
        sortInto(a, b, n, done);
        return b;
    }

    static bool neverDone(const Order*, const Order*) { return false; }

    template <class Done>
    static void sortInto(Order* from, Order* to, std::size_t n, Done&& done) {
        constexpr int kMaxBits = 11;
        constexpr std::size_t kSmall = 16;
        std::uint64_t lo = ~std::uint64_t(0), hi = 0;
        for (std::size_t p = 0; p < n; ++p) {
            lo = std::min(lo, from[p].key);
            hi = std::max(hi, from[p].key);
        }
        if (n <= kSmall || lo == hi) {
            std::copy(from, from + n, to);
            if (lo != hi) insertionSort(to, to + n);
            done(to, to + n);
            return;
        }
        int span = 64, bits = 1;
        while (!((hi - lo) >> (span - 1))) --span;
        while (bits < kMaxBits && (std::size_t(1) << bits) < 2 * n) ++bits;
        bits = std::min(bits, span);
        const int shift = span - bits;
        const std::size_t buckets = ((hi - lo) >> shift) + 1;
        std::uint32_t start[(1 << kMaxBits) + 2];
        std::fill(start, start + buckets + 2, 0u);
        for (std::size_t p = 0; p < n; ++p) ++start[((from[p].key - lo) >> shift) + 2];
        for (std::size_t v = 2; v < buckets + 2; ++v) start[v] += start[v - 1];
        for (std::size_t p = 0; p < n; ++p) to[start[((from[p].key - lo) >> shift) + 1]++] = from[p];
        // start[v] is now where bucket v ends.
        for (std::size_t v = 0; v < buckets; ++v) {
            const std::size_t first = start[v], last = start[v + 1];
            if (last - first > kSmall) {
                sortInto(to + first, from + first, last - first, neverDone);
                std::copy(from + first, from + last, to + first);
            } else if (last - first > 1) {
                insertionSort(to + first, to + last);
            }
            if (first < last && done(to + first, to + last)) return;
        }
    }

    // The ratio's bits as an unsigned of the same order, -0 taken as 0 so
    // that it ties with 0 as the comparison does.
    static std::uint64_t ratioKey(TValue ratio) {
        std::uint64_t u;
        std::memcpy(&u, &ratio, sizeof u);
        if (u == 0x8000000000000000ull) u = 0;
        return (u >> 63) ? ~u : (u | 0x8000000000000000ull);
    }

    static void insertionSort(Order* first, Order* last) {
        for (Order* p = first + 1; p < last; ++p) {
            const Order x = *p;
            Order* q = p;
            for (; q > first && x.key < q[-1].key; --q) *q = q[-1];
            *q = x;
        }
    }

    // The coefficient terms a multiplier step changes: row `prev` (null:
    // none) put back with its multiplier, then row `cur` taken out, each
    // c_j in that order: c_j - W_pj l_p, then W_ij l_i + c_j.
    struct RowTerms {
        const TValue* prev;
        TValue prevLambda;
        const TValue* cur;
        TValue curLambda;
    };

    // Nodes whose best labels are chosen together: enough for the loops
    // over them to run across nodes in vector lanes, few enough for the
    // block's scratch to stay in registers and the first-level cache.
    static constexpr int kLabelBlock = 32;

    // Every node's best label under the coefficient vector (updated by
    // `rows` on the way) into y (ties: lowest label, NaN scores last), their
    // scores added to scoreSum and their terms W_ij * y_j taken from slack.
    // A block's labels are chosen first, then its terms join the two sums,
    // which stay separate chains in node order.
    void bestLabels(TValue* coef, const RowTerms& rows, StepScratch& sc, TValue& scoreSum,
                    TValue& slack) const {
        TLabel* y = sc.y.data();
#if PELMOR_VECTOR_COPIES
        if (s.m_Isa == VectorIsa::Avx512) return bestLabelsAvx512(coef, rows, y, scoreSum, slack);
        if (s.m_Isa == VectorIsa::Avx2) return bestLabelsAvx2(coef, rows, y, scoreSum, slack);
#endif
        bestLabelsOn<false>(coef, rows, y, scoreSum, slack);
    }

#if PELMOR_VECTOR_COPIES
    PELMOR_TARGET_AVX2 void bestLabelsAvx2(TValue* coef, const RowTerms& rows, TLabel* y,
                                           TValue& scoreSum, TValue& slack) const {
        bestLabelsOn<true>(coef, rows, y, scoreSum, slack);
    }
    PELMOR_TARGET_AVX512 void bestLabelsAvx512(TValue* coef, const RowTerms& rows, TLabel* y,
                                               TValue& scoreSum, TValue& slack) const {
        bestLabelsOn<true>(coef, rows, y, scoreSum, slack);
    }
#endif

    // Across: blocks of equal label counts run label by label across their
    // nodes, which pays where the loads across nodes are gathers (AVX2,
    // AVX-512); the portable loops take node after node.
    template <bool Across>
    PELMOR_INLINE void bestLabelsOn(TValue* coef, const RowTerms& rows, TLabel* y,
                                    TValue& scoreSum, TValue& slack) const {
        const TIndex N = s.m_NodeCnt;
        const TValue* Wi = rows.cur;
        TValue sum = scoreSum, sl = slack;  // locals: the chains stay in registers
        TValue best[kLabelBlock], label[kLabelBlock];
        for (TIndex j0 = 0; j0 < N; j0 += kLabelBlock) {
            const int n = int(std::min<TIndex>(kLabelBlock, N - j0));
            updateCoefficients(coef + j0, rows, j0, n);
            chooseBlock(coef + j0, j0, n, best, label, Across);
            for (int b = 0; b < n; ++b) {
                y[j0 + b] = static_cast<TLabel>(int(label[b]));
                sum = sum + best[b];
                sl = sl - label[b] * Wi[j0 + b];
            }
        }
        scoreSum = sum;
        slack = sl;
    }

    PELMOR_INLINE static void updateCoefficients(TValue* c, const RowTerms& rows, TIndex j0,
                                                 int n) {
        if (rows.prev) {
            const TValue* Wp = rows.prev + j0;
            for (int b = 0; b < n; ++b) c[b] = c[b] - Wp[b] * rows.prevLambda;
        }
        const TValue* Wi = rows.cur + j0;
        for (int b = 0; b < n; ++b) c[b] = Wi[b] * rows.curLambda + c[b];
    }

    // The largest label count for which a block's tables are copied
    // label-major all at once (a few kilobytes of scratch).
    static constexpr int kWholeCopyLabels = 16;

    // The entries of a full block of nodes with equal label counts d whose
    // tables lie back to back, label by label: label(k)[b] = N_(j0+b)[k].
    // Up to kWholeCopyLabels labels the block is copied label-major all at
    // once, for the usual label counts with d known at compile time, so that
    // the copy runs as vector shuffles; more labels are gathered one label
    // at a time.
    struct BlockTable {
        const TValue* base;
        int d;
        TValue whole[kLabelBlock * kWholeCopyLabels];
        TValue column[kLabelBlock];

        PELMOR_INLINE BlockTable(const TValue* first, int labels) : base(first), d(labels) {
            switch (d) {
                case 2: copyWhole<2>(); return;
                case 3: copyWhole<3>(); return;
                case 4: copyWhole<4>(); return;
                case 8: copyWhole<8>(); return;
                case 16: copyWhole<16>(); return;
                default:
                    if (d > kWholeCopyLabels) return;
                    for (int b = 0; b < kLabelBlock; ++b)
                        for (int k = 0; k < d; ++k) whole[k * kLabelBlock + b] = base[b * d + k];
            }
        }
        template <int D>
        PELMOR_INLINE void copyWhole() {
            for (int b = 0; b < kLabelBlock; ++b)
                for (int k = 0; k < D; ++k) whole[k * kLabelBlock + b] = base[b * D + k];
        }
        PELMOR_INLINE const TValue* label(int k) {
            if (d <= kWholeCopyLabels) return whole + k * kLabelBlock;
            for (int b = 0; b < kLabelBlock; ++b) column[b] = base[std::size_t(b) * d + k];
            return column;
        }
    };

    // Whether the n nodes from j0 on make a full block of equal label counts
    // whose tables lie back to back, so that a scan can run label by label
    // across them.
    PELMOR_INLINE bool backToBack(TIndex j0, int n) const {
        if (n != kLabelBlock) return false;
        const int d = s.m_NodeDim[j0];
        for (int b = 1; b < n; ++b)
            if (s.m_NodeDim[j0 + b] != d) return false;
        return s.m_NodePotPtr[j0 + n - 1] == s.m_NodePotPtr[j0] + std::size_t(n - 1) * d;
    }

    // Best label and score of the n nodes from j0 on: the first maximum
    // among the scores that are numbers, label 0 if none is. A full block
    // whose nodes have equal label counts (their tables then lie back to
    // back) runs label by label across its nodes.
    // Labels are held as doubles, so the selects run on lanes as wide as
    // the scores'.
    PELMOR_INLINE void chooseBlock(const TValue* c, TIndex j0, int n, TValue* best,
                                   TValue* label, bool across) const {
        const int d = s.m_NodeDim[j0];
        const TValue* base = s.m_NodePotPtr[j0];
        if (across && backToBack(j0, n)) {
            // The block's tables label-major first, so that the scan reads
            // whole vectors instead of gathering across the tables.
            BlockTable tables(base, d);
            for (int b = 0; b < kLabelBlock; ++b) {
                best[b] = TValue(0) * c[b] + base[std::size_t(b) * d];
                label[b] = 0;
            }
            for (int k = 1; k < d; ++k) {
                const TValue kv = TValue(k);
                const TValue* table = tables.label(k);
                // A strict scan from label 0 in which a number also replaces a NaN.
                for (int b = 0; b < kLabelBlock; ++b) {
                    const TValue score = kv * c[b] + table[b];
                    const bool take = (score > best[b]) | ((best[b] != best[b]) & (score == score));
                    best[b] = take ? score : best[b];
                    label[b] = take ? kv : label[b];
                }
            }
            return;
        }
        // Node by node: the scan starts at the first score that is a number,
        // which then needs no NaN test.
        for (int b = 0; b < n; ++b) {
            const TValue* Nj = s.m_NodePotPtr[j0 + b];
            const TValue cj = c[b];
            const int dj = s.m_NodeDim[j0 + b];
            int at = 0;
            while (at + 1 < dj && std::isnan(TValue(at) * cj + Nj[at])) ++at;
            TValue top = TValue(at) * cj + Nj[at];
            if (std::isnan(top)) {
                at = 0;
                top = TValue(0) * cj + Nj[0];
            }
            for (int k = at + 1; k < dj; ++k) {
                const TValue score = TValue(k) * cj + Nj[k];
                const bool take = score > top;
                top = take ? score : top;
                at = take ? k : at;
            }
            best[b] = top;
            label[b] = TValue(at);
        }
    }

    // The breakpoints of constraint row Wi into m_Breaks, node after node,
    // each node's starting at its best label y_j. They follow the upper
    // envelope of score_k - t * W_ij * k for t >= 0: towards lower labels for
    // W_ij > 0, higher ones for W_ij < 0, none for W_ij = 0, so every ratio
    // is at least 0 and they rise along a node's chain; `chained` turns
    // false if rounding makes one fall.
    // Below a cutoff (kNoCutoff: none) a node's chain stops at its first
    // ratio above it (see unseenAbove for what that leaves out).
    // Shared out, each range of nodes writes its records from where the
    // room of the nodes before it ends (a node has at most d_j - 1), and
    // sc.regions lists where they are.
    Collected collectBreakpoints(const TValue* Wi, const std::vector<TValue>& coef,
                                 StepScratch& sc, TValue cutoff) {
        const TValue* tops = cutoff < kNoCutoff ? tableTops(sc) : nullptr;
        const RowView row{Wi, coef.data(), sc.y.data(), tops, cutoff};
        BreakPoint* br = s.m_Breaks.get();
        sc.regions.clear();
        if (!shared()) {
            const Collected got = collectRange(row, 0, s.m_NodeCnt, br);
            sc.regions.emplace_back(0, got.count);
            return got;
        }
        const std::uint32_t n = sliceCount();
        std::vector<std::size_t> first(n);
        for (std::uint32_t i = 0, j = 0; i < n; ++i) {
            first[i] = i ? first[i - 1] : 0;
            for (const TIndex lo = sliceStart(i, n); TIndex(j) < lo; ++j)
                first[i] += s.m_NodeDim[j] - 1;
        }
        std::vector<Collected> part(n);
        forSlices([&](std::uint32_t i, TIndex lo, TIndex hi) {
            part[i] = collectRange(row, lo, hi, br + first[i]);
        });
        Collected got{0, true, 0.0, 0.0, 0.0, 0.0, noReach()};
        for (std::uint32_t i = 0; i < n; ++i) {
            sc.regions.emplace_back(first[i], part[i].count);
            got.count += part[i].count;
            got.chained = got.chained && part[i].chained;
            got.slackRise = got.slackRise + part[i].slackRise;
            got.scoreFall = got.scoreFall + part[i].scoreFall;
            got.ratioMax = std::max(got.ratioMax, part[i].ratioMax);
            got.labelMax = std::max(got.labelMax, part[i].labelMax);
            joinReach(got.reach, part[i].reach);
        }
        return got;
    }

    static Reach noReach() { return Reach{true, kNoCutoff, 0.0, 0.0, 0.0}; }

    static void joinReach(Reach& to, const Reach& r) {
        to.bounded = to.bounded && r.bounded;
        to.weightLow = std::min(to.weightLow, r.weightLow);
        to.weightSum = to.weightSum + r.weightSum;
        to.coefTop = std::max(to.coefTop, r.coefTop);
        to.tableTop = std::max(to.tableTop, r.tableTop);
    }

    static constexpr TIndex kShareNodes = 1024;  // fewer nodes: one thread

    bool shared() const { return share && slices > 1 && s.m_NodeCnt >= kShareNodes; }

    // f(i, lo, hi) over the shared-out ranges of nodes.
    template <class F>
    void forSlices(const F& f) const {
        const std::uint32_t n = sliceCount();
        share(n, [&](std::uint32_t i) { f(i, sliceStart(i, n), sliceStart(i + 1, n)); });
    }

    std::uint32_t sliceCount() const {
        const std::uint32_t blocks = std::uint32_t(s.m_NodeCnt / kLabelBlock);
        return std::max<std::uint32_t>(1, std::min(slices, blocks));
    }

    TIndex sliceStart(std::uint32_t i, std::uint32_t n) const {
        if (i >= n) return s.m_NodeCnt;
        return TIndex(std::int64_t(s.m_NodeCnt) * i / n / kLabelBlock * kLabelBlock);
    }

    // A range's breakpoints as they are collected, with what Collected
    // reports on them.
    struct Chains {
        BreakPoint* br;
        std::size_t nb;
        bool chained;
        TValue slackRise, scoreFall, ratioMax, labelMax;
    };

    // What a range's collection reads: the row, the coefficient vector, the
    // best labels, every node's largest |N_j[k]| (below a cutoff; see
    // tableTops) and the cutoff (kNoCutoff: none).
    struct RowView {
        const TValue* W;
        const TValue* coef;
        const TLabel* y;
        const TValue* tops;
        TValue cutoff;
    };

    // Every node's largest |N_j[k]| (see largest) for the screens of a
    // phase, found once: the node tables do not change in it.
    const TValue* tableTops(StepScratch& sc) const {
        if (!sc.tops.empty()) return sc.tops.data();
        sc.tops.resize(s.m_NodeCnt);
#if PELMOR_VECTOR_COPIES
        if (s.m_Isa == VectorIsa::Avx512) tableTopsAvx512(sc.tops.data());
        else if (s.m_Isa == VectorIsa::Avx2) tableTopsAvx2(sc.tops.data());
        else
#endif
            tableTopsOn(sc.tops.data());
        return sc.tops.data();
    }

#if PELMOR_VECTOR_COPIES
    PELMOR_TARGET_AVX2 void tableTopsAvx2(TValue* top) const { tableTopsOn(top); }
    PELMOR_TARGET_AVX512 void tableTopsAvx512(TValue* top) const { tableTopsOn(top); }
#endif

    PELMOR_INLINE void tableTopsOn(TValue* top) const {
        for (TIndex j0 = 0; j0 < s.m_NodeCnt; j0 += kLabelBlock)
            blockTops(j0, int(std::min<TIndex>(kLabelBlock, s.m_NodeCnt - j0)), top + j0);
    }

    // tableTops of the n nodes from j0 on; a full block of equal label
    // counts label by label across its nodes, so that the maxima run in
    // vector lanes.
    PELMOR_INLINE void blockTops(TIndex j0, int n, TValue* top) const {
        if (!backToBack(j0, n)) {
            for (int b = 0; b < n; ++b) {
                const TValue* Nj = s.m_NodePotPtr[j0 + b];
                top[b] = 0.0;
                for (int k = 0; k < s.m_NodeDim[j0 + b]; ++k) top[b] = largest(top[b], std::fabs(Nj[k]));
            }
            return;
        }
        const int d = s.m_NodeDim[j0];
        BlockTable tables(s.m_NodePotPtr[j0], d);
        TValue lane[kLabelBlock];
        for (int b = 0; b < kLabelBlock; ++b) lane[b] = 0.0;
        for (int k = 0; k < d; ++k) {
            const TValue* table = tables.label(k);
            for (int b = 0; b < kLabelBlock; ++b) lane[b] = largest(lane[b], std::fabs(table[b]));
        }
        std::copy(lane, lane + kLabelBlock, top);
    }

    // The breakpoints of nodes lo..hi into br, from its first record on.
    // Below a cutoff the nodes whose ratios from y_j all lie above it are
    // passed over (screenBlock) and the bounds gathered in reach.
    Collected collectRange(const RowView& row, TIndex lo, TIndex hi, BreakPoint* br) const {
        Chains ch{br, 0, true, 0.0, 0.0, 0.0, 0.0};
        Reach reach = noReach();
        if (row.cutoff < kNoCutoff)
            collectBelow(row, lo, hi, ch, reach);
        else
            for (TIndex j = lo; j < hi; ++j)
                if (row.W[j] != 0.0) chainOf(row, j, kNoCutoff, ch);
        return Collected{ch.nb,       ch.chained,  ch.slackRise, ch.scoreFall,
                         ch.ratioMax, ch.labelMax, reach};
    }

    void collectBelow(const RowView& row, TIndex lo, TIndex hi, Chains& ch, Reach& reach) const {
#if PELMOR_VECTOR_COPIES
        if (s.m_Isa == VectorIsa::Avx512) return collectBelowAvx512(row, lo, hi, ch, reach);
        if (s.m_Isa == VectorIsa::Avx2) return collectBelowAvx2(row, lo, hi, ch, reach);
#endif
        collectBelowOn(row, lo, hi, ch, reach);
    }

#if PELMOR_VECTOR_COPIES
    PELMOR_TARGET_AVX2 void collectBelowAvx2(const RowView& row, TIndex lo, TIndex hi, Chains& ch,
                                             Reach& reach) const {
        collectBelowOn(row, lo, hi, ch, reach);
    }
    PELMOR_TARGET_AVX512 void collectBelowAvx512(const RowView& row, TIndex lo, TIndex hi,
                                                 Chains& ch, Reach& reach) const {
        collectBelowOn(row, lo, hi, ch, reach);
    }
#endif

    // Block by block: first which nodes may have a ratio at or below the
    // cutoff, then their chains in node order.
    PELMOR_INLINE void collectBelowOn(const RowView& row, TIndex lo, TIndex hi, Chains& ch,
                                      Reach& reach) const {
        const TValue screen = row.cutoff * (1 + 32 * kHalfUlp);
        Chains got = ch;  // a local: the stores of records cannot alias it
        ReachLanes lanes;
        bool active[kLabelBlock];
        for (TIndex j0 = lo; j0 < hi; j0 += kLabelBlock) {
            const int n = int(std::min<TIndex>(kLabelBlock, hi - j0));
            screenBlock(row, j0, n, screen, active, lanes);
            for (int b = 0; b < n; ++b)
                if (active[b]) chainOf(row, j0 + b, screen, got);
        }
        ch = got;
        lanes.into(reach);
    }

    // The larger of a running top and a size >= 0, where a size that is no
    // number or beyond kScoreRange makes the top infinite for good.
    PELMOR_INLINE static TValue largest(TValue top, TValue size) {
        return size <= top ? top : size <= kScoreRange ? size : kNoCutoff;
    }

    // Reach gathered lane by lane (the lanes of a block of nodes), so that
    // a block's terms join it in vector steps; its bounds do not depend
    // on the order they are gathered in.
    struct ReachLanes {
        TValue low[kLabelBlock], high[kLabelBlock], sum[kLabelBlock];
        TValue coefTop[kLabelBlock], tableTop[kLabelBlock];
        ReachLanes() {
            for (int b = 0; b < kLabelBlock; ++b) {
                low[b] = kNoCutoff;
                high[b] = sum[b] = coefTop[b] = tableTop[b] = 0.0;
            }
        }
        // A node's terms into lane b: W_ij (0: none; rows are finite), c_j,
        // its label count and largest |N_j[k]| (see largest).
        PELMOR_INLINE void add(int b, TValue w, TValue cj, int d, TValue top) {
            const TValue aw = std::fabs(w);
            const bool on = w != 0.0;
            low[b] = (on & (aw < low[b])) ? aw : low[b];
            high[b] = aw > high[b] ? aw : high[b];
            sum[b] = TValue(d - 1) * aw + sum[b];
            coefTop[b] = on ? largest(coefTop[b], std::fabs(cj)) : coefTop[b];
            tableTop[b] = on ? largest(tableTop[b], top) : tableTop[b];
        }
        void into(Reach& r) const {
            for (int b = 0; b < kLabelBlock; ++b) {
                r.bounded = r.bounded && high[b] <= 1 / kWeightRange &&
                            coefTop[b] <= kScoreRange && tableTop[b] <= kScoreRange;
                r.weightLow = std::min(r.weightLow, low[b]);
                r.weightSum = r.weightSum + sum[b];
                r.coefTop = std::max(r.coefTop, coefTop[b]);
                r.tableTop = std::max(r.tableTop, tableTop[b]);
            }
            r.bounded = r.bounded && r.weightLow >= kWeightRange;
        }
    };

    // Node j's chain from y_j into ch, up to its first ratio above the
    // cutoff; below one, a label from which every ratio lies above it
    // (allAbove) ends the chain without dividing.
    PELMOR_INLINE void chainOf(const RowView& row, TIndex j, TValue screen, Chains& ch) const {
        TValue score[kMaxLabels], ratio[kMaxLabels];
        const int d = s.m_NodeDim[j];
        const TValue* Nj = s.m_NodePotPtr[j];
        const TValue w = row.W[j], cj = row.coef[j];
        const bool below = row.cutoff < kNoCutoff;
        for (int k = 0; k < d; ++k) score[k] = TValue(k) * cj + Nj[k];
        TValue last = -kInf;
        for (int cur = row.y[j];;) {
            const int next = nextByRatios(score, cur, d, w, ratio);
            if (next < 0 || ratio[next] > row.cutoff) break;
            ch.chained = ch.chained && !(ratio[next] < last);
            last = ratio[next];
            // The walk's terms for this change, formed as it would form them.
            const TValue dScore = (Nj[next] - Nj[cur]) + TValue(next - cur) * cj;
            const TValue dSlack = TValue(cur - next) * w;
            ch.br[ch.nb++] = BreakPoint{ratio[next], dScore, dSlack, j, static_cast<TLabel>(next)};
            // Below a cutoff the walk is bounded by Reach instead.
            if (!below) {
                ch.slackRise = ch.slackRise + dSlack;
                ch.scoreFall = ch.scoreFall + std::fabs(dScore);
                ch.ratioMax = std::max(ch.ratioMax, std::fabs(ratio[next]));
                const TValue size = std::max(std::fabs(Nj[cur]) + TValue(cur) * std::fabs(cj),
                                             std::fabs(Nj[next]) + TValue(next) * std::fabs(cj));
                ch.labelMax = std::max(ch.labelMax, size);
            }
            cur = next;
            if (below && allAbove(score, cur, d, w, screen)) break;
        }
    }

    // Whether every ratio from label `at` on the chain's side,
    // ((score_q - score_at) / w) / (q - at), lies above the cutoff, tested
    // without dividing: score_at - score_q > screen |w| |q - at| in rounded
    // arithmetic, with screen = cutoff (1 + 32u). The three roundings of
    // the test and the three of the ratio move it by less than 10u
    // relative (every number normal in the ranges of Reach), so a ratio at
    // or below the cutoff always fails it.
    static bool allAbove(const TValue* score, int at, int d, TValue w, TValue screen) {
        const TValue step = screen * std::fabs(w), top = score[at];
        const int first = w > 0 ? 0 : at + 1, last = w > 0 ? at : d;
        bool above = true;
        for (int q = first; q < last; ++q)
            above = above & (top - score[q] > step * TValue(std::abs(q - at)));
        return above;
    }

    // Which of the n nodes from j0 on may have a ratio from y_j at or below
    // the cutoff (allAbove from y_j fails; W_ij != 0), their magnitudes
    // into the lanes of `lanes`. A full block whose nodes have equal label
    // counts (their tables then lie back to back) runs label by label
    // across its nodes.
    PELMOR_INLINE void screenBlock(const RowView& row, TIndex j0, int n, TValue screen,
                                   bool* active, ReachLanes& lanes) const {
        const int d = s.m_NodeDim[j0];
        const TValue* base = s.m_NodePotPtr[j0];
        if (!backToBack(j0, n)) {
            for (int b = 0; b < n; ++b) active[b] = screenNode(row, j0 + b, screen, b, lanes);
            return;
        }
        const TValue* w = row.W + j0;
        const TValue* c = row.coef + j0;
        TValue at[kLabelBlock], step[kLabelBlock], label[kLabelBlock];
        TValue above[kLabelBlock];
        BlockTable tables(base, d);
        for (int b = 0; b < kLabelBlock; ++b) {
            const int yb = row.y[j0 + b];
            label[b] = TValue(yb);
            at[b] = label[b] * c[b] + base[std::size_t(b) * d + yb];
            step[b] = screen * std::fabs(w[b]);
            above[b] = 1.0;
        }
        for (int k = 0; k < d; ++k) {
            const TValue kv = TValue(k);
            const TValue* table = tables.label(k);
            for (int b = 0; b < kLabelBlock; ++b) {
                const TValue score = kv * c[b] + table[b], apart = kv - label[b];
                // The chain's side (below y_j for W_ij > 0, above it for
                // W_ij < 0) by the product's sign, which rounding keeps.
                const bool side = apart * w[b] < 0;
                const bool clear = at[b] - score > step[b] * std::fabs(apart);
                above[b] = (side & !clear) ? 0.0 : above[b];
            }
        }
        for (int b = 0; b < kLabelBlock; ++b) {
            active[b] = (w[b] != 0.0) & (above[b] == 0.0);
            lanes.add(b, w[b], c[b], d, row.tops[j0 + b]);
        }
    }

    // screenBlock for node j alone, its magnitudes into lane b.
    bool screenNode(const RowView& row, TIndex j, TValue screen, int b, ReachLanes& lanes) const {
        const TValue w = row.W[j], cj = row.coef[j];
        if (w == 0.0) return false;
        const int d = s.m_NodeDim[j];
        const TValue* Nj = s.m_NodePotPtr[j];
        TValue score[kMaxLabels];
        for (int k = 0; k < d; ++k) score[k] = TValue(k) * cj + Nj[k];
        lanes.add(b, w, cj, d, row.tops[j]);
        return !allAbove(score, row.y[j], d, w, screen);
    }

    // The label after cur on a node's chain: the label whose ratio
    // ((score_q - score_cur) / w) / (q - cur) is the smallest finite one on
    // the chain's side, the farthest from cur among equal ratios (scanning
    // from the far end, "<" keeps the first); -1 if none. Its ratio is left
    // in ratio[next].
    static int nextByRatios(const TValue* score, int cur, int d, TValue w, TValue* ratio) {
        // From the far end towards cur, one label at a time: the division
        // and the choice in one pass.
        const int far = w > 0 ? 0 : d - 1, step = w > 0 ? 1 : -1, n = w > 0 ? cur : d - 1 - cur;
        const TValue at = score[cur];
        int next = -1;
        TValue least = kNoCutoff;  // every finite ratio lies below it
        // Selects, not branches: the values decide.
        for (int i = 0, q = far; i < n; ++i, q += step) {
            const TValue r = ((score[q] - at) / w) / TValue(q - cur);
            const bool take = std::fabs(r) <= kMaxFinite && r < least;
            next = take ? q : next;
            least = take ? r : least;
        }
        if (next >= 0) ratio[next] = least;
        return next;
    }
};

// The parts of the deflected subgradient step that do not depend on how a
// solver S (CMRF or CMRFCompact) holds its edge terms.

// The dual's constraint part, sum_i lambda_i b_i in row order, as the start
// of m_CurDual.
template <class S>
void StartSubgradientDual(S& s) {
    s.m_CurDual = 0;
    for (decltype(s.m_Wcnt) i = 0; i < s.m_Wcnt; ++i) s.m_CurDual += s.m_Lambda[i] * s.m_Wb[i];
}

// Each node's best label under the coefficient terms (first of equal
// scores) into m_Label, its score added to m_CurDual; the slacks of that
// labelling into m_Residual. Returns the labelling's node sum.
template <class S, class TValue>
TValue ChooseNodeLabels(S& s, const std::vector<TValue>& coef) {
    using TLabel = typename decltype(s.m_Label)::value_type;
    TValue V = 0;
    for (decltype(s.m_NodeCnt) j = 0; j < s.m_NodeCnt; ++j) {
        const TValue* Nj = s.m_NodePotPtr[j];
        const TValue cj = coef[j];
        TValue best = -TValue(kSolverInf);  // no score above it: the label stays
        for (int k = 0, d = s.m_NodeDim[j]; k < d; ++k) {
            const TValue score = TValue(k) * cj + Nj[k];
            if (score > best) {
                s.m_Label[j] = static_cast<TLabel>(k);
                best = score;
            }
        }
        s.m_CurDual += best;
        V += Nj[s.m_Label[j]];
    }
    for (decltype(s.m_Wcnt) i = 0; i < s.m_Wcnt; ++i) s.m_Residual[i] = s.Slack(i, s.m_Label);
    return V;
}

// The constraint part C of the previous direction times the slacks, into
// G; whether every slack is at least 0.
template <class S, class TValue>
bool ConstraintProducts(const S& s, const TValue* C, TValue& G) {
    bool feasible = true;
    for (decltype(s.m_Wcnt) i = 0; i < s.m_Wcnt; ++i) {
        G += C[i] * s.m_Residual[i];
        if (s.m_Residual[i] < 0) feasible = false;
    }
    return feasible;
}

// The deflection factor from the product G of the subgradient and the
// previous direction: max(0, -1.5 G / |previous|^2). The factor 1.5 and the
// 1e-6 below which the previous direction counts as none are fixed: they
// decide every later step, so changing them changes the results.
template <class TValue>
TValue Deflection(TValue G, TValue prevNorm2) {
    TValue beta = 0;
    if (std::fabs(prevNorm2) > 1e-6) {
        beta = -1.5 * G / prevNorm2;
        if (!(beta > 0)) beta = 0;
    }
    return beta;
}

// The step length along a direction of squared norm Q; a zero direction
// gives no step (rather than dividing by zero).
template <class TValue>
TValue StepLength(TValue curDual, TValue bestDual, TValue stepbias, TValue Q) {
    return Q != 0 ? (curDual - bestDual + stepbias * Q * 0.5) / Q : TValue(0);
}

// Multipliers a step t along the direction's constraint part C, kept in
// [0, m_LambdaMax]; one "Constraints i Lambda v" line each (callers read
// these lines).
template <class S, class TValue>
void StepMultipliers(S& s, const TValue* C, TValue t) {
    for (decltype(s.m_Wcnt) i = 0; i < s.m_Wcnt; ++i) {
        TValue l = s.m_Lambda[i] - C[i] * t;
        if (l < 0) l = 0;
        if (s.m_LambdaMax[i] < l) l = s.m_LambdaMax[i];
        s.m_Lambda[i] = l;
        std::cout << "Constraints " << i << " Lambda " << s.m_Lambda[i] << std::endl;
    }
}

}  // namespace detail
}  // namespace pelmor
