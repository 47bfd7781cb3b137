// CMRFSolve.h: the solve loop. Every front end (the MEX files, the command
// line, the Python binding) runs the solver through Solve, so a stop rule or
// an option reaches all of them at once.
//
// Contract of Solve(model, options):
//   1. Builds a CMRF for the model (the caller's tables as they are for
//      Sense Max; negated for Sense Min, where the tables are costs), and
//      with options.decode and maxIter >= 1 a CDecoder beside it. The clock
//      (processor time, std::clock) starts before the decoder is built.
//   2. Iterations 1, 2, ..., each:
//        step      Iterate(), or SubgradientStep(stepBias) (std::cout off
//                  during the step unless options.quiet is false);
//        own       the solver's labelling, if it raised m_BestPrimal, is a
//                  candidate for the best labelling;
//        stop?     the first rule that holds, in this order:
//                    Optimal    stopOnGap, a labelling and a bound exist, and
//                               dual - primal <= max(gapTol, relGapTol, 1e-12) * max(1, |primal|)
//                               with gapTol absolute (primal: the best labelling's
//                               value; 1e-12: a gap closed up to rounding)
//                    Converged  Iterate: |previous m_BestDual - m_BestDual| < tol;
//                               SubgradientStep: m_BestDual - primal <= tol
//                    MaxIter    the iteration count reached maxIter
//                    TimeLimit  seconds >= timeLimit
//        decode    with a decoder, no stop yet and iteration % decodeEvery == 0:
//                  Polish() (its labelling is a candidate); then Optimal and
//                  TimeLimit are tested again;
//        record    one history entry (best primal, m_BestDual, seconds), then
//                  onIteration(progress);
//        interrupt with no stop yet, interrupted() returning true stops the
//                  run (Interrupted).
//      maxIter 0 runs no iteration (stop MaxIter).
//   3. With tighten, on a dense solver (CMRF), when the stop is Converged
//      or MaxIter after at least one iteration and the stage has time: the
//      tightening stage on a copy of the solver's tables (the solver is not
//      changed). Every tightenDecodeEvery rounds its tables are decoded and
//      the labelling searched (Consider) as a candidate; the bound reported
//      from then on is the lower of the solver's and the stage's. The stop
//      becomes Optimal when the gap closes, Interrupted when interrupted()
//      (polled at the same points) says so. The last history entry is
//      rewritten to include the stage.
//   4. With a decoder, unless the stop is Optimal (nothing left to find) or
//      Interrupted (the caller wants out now): Polish(kFinalRounds), then
//      Consider(the iteration's best labelling, or the solver's last when
//      none met the constraints, kFinalRounds). Both results are candidates;
//      the last history entry is rewritten to include them. This runs even
//      past timeLimit.
//   5. With a decoder, unless the stop is Optimal or Interrupted: the
//      neighbourhood search of CMRFSearch.h from the decoder's best
//      labelling, seeded by seed, for at most searchSteps steps and at most
//      searchTime processor seconds (0 in either: no search); it ends early
//      once the labelling meets the gap rule against the bound. Its result
//      is a candidate. Automatic (< 0) limits: both automatic,
//      kSearchStepsPerNode steps per node within max(kSearchSeconds, the
//      seconds of steps 1 and 2) seconds (the tightening stage has a budget
//      of its own) and within what is left of a finite timeLimit (none
//      left: no search); steps given, no time limit (the labelling is then
//      the same on every machine); time given, no step limit.
//      interrupted() is asked after the final Polish, after the Consider
//      and before every search step; true ends the run there (Interrupted)
//      with the best labelling found so far.
//   A candidate replaces the best labelling when its value is higher
//   (maximisation; the first of equal values stays); onImproved(labels,
//   value) is called on each replacement. Values are objectives under the
//   caller's ORIGINAL tables, in the caller's sense (costs for Min), summed
//   node by node then edge by edge from 0.0. "None" is -inf for a primal
//   (+inf with Min) and +inf for a bound (-inf with Min).
//
// Solve(solver, options) runs steps 2 and 3 on a solver the caller built:
// maximisation, values as the solver and decoder compute them from the
// current (reparametrised) tables, lambdaMax and lambda in the units of the
// stored (scaled) rows; the caller may read the solver afterwards (its
// m_Label is the last iteration's labelling).
//
// Threads: the loop has no state of its own; separate Solve calls may run at
// the same time on separate models or solvers. Silencing std::cout (quiet)
// swaps its buffer, so runs at the same time with SubgradientStep should
// keep quiet off and not care what is printed.
//
// Example:
//   pelmor::MRFModel<unsigned char, int, double> m;
//   m.nodeCnt = 3; m.nodeDim = {2, 2, 2}; m.edges = {{0, 1}, {1, 2}};
//   m.nodePot = node; m.edgePot = edge;         // caller's tables, kept alive
//   pelmor::SolveOptions<unsigned char, int, double> opt;
//   auto r = pelmor::Solve(m, opt);             // r.labels, r.primal, r.dual, r.stop
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "CMRF.h"
#include "CMRFCompact.h"
#include "CMRFDecode.h"
#include "CMRFTighten.h"
#include "CMRFSearch.h"

namespace pelmor {

enum class SolveMethod { Iterate, Subgradient };
enum class SolveSense { Max, Min };
enum class StopReason { Optimal, Converged, MaxIter, TimeLimit, Interrupted };

// "optimal" "converged" "maxiter" "timelimit" "interrupted": texts callers
// (MATLAB's info.StopReason, the command line's summary) rely on.
inline const char* StopReasonName(StopReason r) {
    switch (r) {
        case StopReason::Optimal: return "optimal";
        case StopReason::Converged: return "converged";
        case StopReason::MaxIter: return "maxiter";
        case StopReason::TimeLimit: return "timelimit";
        case StopReason::Interrupted: return "interrupted";
    }
    return "?";
}

// Handed to onIteration after every iteration.
struct SolveProgress {
    std::int32_t iteration = 0;  // counting from 1
    double seconds = 0;          // processor seconds since the loop began
    double primal = 0, dual = 0;  // best labelling's value, bound: caller's sense, +-inf for none
    // As the solver holds them (maximisation, 1e20 sentinels): what the
    // progress line shows.
    double solverPrimal = 0, solverDual = 0, curDual = 0;
};

// "Time <s> Iter <n> Primal <m_BestPrimal> Dual <m_BestDual> CDual
// <m_CurDual>", ended and flushed, in the stream's formatting: the progress
// line every front end prints (callers match on it).
inline void WriteProgressLine(std::ostream& os, const SolveProgress& p) {
    os << "Time " << p.seconds << " Iter " << p.iteration << " Primal " << p.solverPrimal
       << " Dual " << p.solverDual << " CDual " << p.curDual << std::endl;
}

template <typename TLabel, typename TIndex, typename TValue>
struct SolveOptions {
    std::int32_t maxIter = 1000;
    double tol = 1e-6;
    // The gap stop. A gap closed up to rounding (kRoundingGap relative)
    // always stops while it is on. kRelGapTol was measured: 1e-4 and 1e-5
    // stopped large Potts denoisings with labellings 41 and 3.9 below the
    // final one, 1e-6 with the final one in a third to a half of the
    // iterations.
    static constexpr double kGapTol = 1e-9;
    static constexpr double kRelGapTol = 1e-6;
    static constexpr double kRoundingGap = 1e-12;
    bool stopOnGap = true;
    double gapTol = kGapTol;
    double relGapTol = kRelGapTol;
    double timeLimit = std::numeric_limits<double>::infinity();  // processor seconds
    SolveMethod method = SolveMethod::Iterate;
    double stepBias = 0;
    // Upper bounds of the multipliers (SubgradientStep): empty for none, one
    // for every row, or one per row; +inf for none. Units: the rows as the
    // caller wrote them (Solve on a solver: the stored rows).
    std::vector<TValue> lambdaMax;
    SolveSense sense = SolveSense::Max;
    bool decode = true;
    std::int32_t decodeEvery = 10;
    // The search after the final decoding (contract step 5). The automatic
    // budget: enough on the shared grid and constraint-like models
    // (measured: wcsp_15 from -276.3 to -175.0 in 25,000 steps, about 1 s),
    // a few milliseconds on small ones, and on large models at most about
    // the time the iterations took.
    static constexpr double kSearchSeconds = 1.5;
    static constexpr std::int64_t kSearchStepsPerNode = 200;
    std::int64_t searchSteps = -1;  // < 0: automatic; 0: no search
    double searchTime = -1;         // processor seconds; < 0: automatic; 0: no search
    std::uint64_t seed = 1;
    bool quiet = true;  // SubgradientStep's "Constraints i Lambda v" lines off std::cout
    // Threads of Iterate; 0 (the default): the cores available. Models too
    // small or too serial to gain stay on one, and a run that finds one
    // thread faster (a busy machine) runs mostly on one. Every count gives
    // the same result; the processor time (timeLimit, seconds) counts every
    // thread's.
    std::int32_t threads = 0;
    std::function<void(const SolveProgress&)> onIteration;
    std::function<bool()> interrupted;
    std::function<void(const std::vector<TLabel>&, double)> onImproved;
    // Cycle clusters (CMRFTighten.h) once the iterations end with the gap
    // open (Converged or MaxIter): a tighter bound, and labellings decoded
    // from its tables every tightenDecodeEvery rounds. The stage takes at
    // most tightenTime processor seconds, and with a finite timeLimit at
    // most tightenShare of it (and never past it); it ends when the gap
    // closes (the gap stop's tolerances) or the bound stalls.
    bool tighten = true;
    double tightenTime = 10;
    double tightenShare = 0.5;
    std::int32_t tightenDecodeEvery = 20;
};

template <typename TLabel, typename TIndex, typename TValue>
struct SolveResult {
    // The best labelling found; the solver's last labelling when none met
    // the constraints (feasible then tells).
    std::vector<TLabel> labels;
    double primal = 0;     // its objective under the original tables (caller's sense)
    double dual = 0;       // the bound at the end (solver's or tightened), never below primal (caller's sense)
    double gap = 0;        // dual - primal (Min: primal - dual); +inf without both
    double ownPrimal = 0;  // the iteration's own best labelling's objective (no decoding)
    std::int32_t iterations = 0;
    double seconds = 0;    // processor seconds, final decoding included
    StopReason stop = StopReason::MaxIter;
    bool feasible = true;  // labels meet every constraint as the caller gave it
    std::vector<TValue> lambda;  // multipliers, in the units of lambdaMax
    bool tightened = false;      // the tightening stage ran; what it did:
    TightenResult tightening;    // its bounds in the loop's sense (maximisation)
    struct History {
        std::vector<double> primal, dual, time;  // one entry per iteration
    } history;
};

// The model as the caller has it: tables in the caller's sense (Sense Min:
// costs), constraint rows as written (before the solver scales them). The
// four pointers are the caller's and must stay valid during Solve; the layouts
// are CMRFBase's. W (wCnt rows of nodeCnt values, row after row) and b may be
// null when wCnt is 0.
template <typename TLabel, typename TIndex, typename TValue>
struct MRFModel {
    TIndex nodeCnt = 0;
    std::vector<TLabel> nodeDim;
    std::vector<std::pair<TIndex, TIndex>> edges;
    const TValue* nodePot = nullptr;
    const TValue* edgePot = nullptr;
    TIndex wCnt = 0;
    const TValue* W = nullptr;
    const TValue* b = nullptr;
};

// Objective of x under the model's tables as given: node terms in node order,
// then edge terms in edge order, from 0.0.
template <typename TLabel, typename TIndex, typename TValue>
TValue ModelObjective(const MRFModel<TLabel, TIndex, TValue>& m, const std::vector<TLabel>& x) {
    TValue v = 0.0;
    std::size_t off = 0;
    for (TIndex j = 0; j < m.nodeCnt; ++j) {
        v = v + m.nodePot[off + x[j]];
        off += m.nodeDim[j];
    }
    off = 0;
    for (const auto& e : m.edges) {
        const std::size_t dv = m.nodeDim[e.second];
        v = v + m.edgePot[off + x[e.first] * dv + x[e.second]];
        off += m.nodeDim[e.first] * dv;
    }
    return v;
}

namespace detail {

// While alive, std::cout writes nowhere; the previous buffer comes back on
// every exit path.
class CCoutSilenced {
public:
    explicit CCoutSilenced(bool on) : m_Prev(on ? std::cout.rdbuf(&m_Null) : nullptr) {}
    ~CCoutSilenced() {
        if (m_Prev != nullptr) std::cout.rdbuf(m_Prev);
    }
    CCoutSilenced(const CCoutSilenced&) = delete;
    CCoutSilenced& operator=(const CCoutSilenced&) = delete;

private:
    struct CNullBuf : std::streambuf {
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    };
    CNullBuf m_Null;
    std::streambuf* m_Prev;
};

constexpr double kInfinity = std::numeric_limits<double>::infinity();

template <typename TLabel, typename TIndex, typename TValue>
void checkOptions(const SolveOptions<TLabel, TIndex, TValue>& o, TIndex wCnt) {
    const auto bad = [](const std::string& what) {
        throw std::invalid_argument("SolveOptions: " + what);
    };
    if (o.maxIter < 0) bad("maxIter must be 0 or more");
    if (!(o.tol >= 0) || !std::isfinite(o.tol)) bad("tol must be a finite number, 0 or more");
    if (!(o.gapTol >= 0) || !(o.relGapTol >= 0)) bad("gapTol and relGapTol must be 0 or more");
    if (!(o.timeLimit > 0)) bad("timeLimit must be a positive number of seconds");
    // A negative bias steps the multipliers uphill.
    if (o.method == SolveMethod::Subgradient && !(std::isfinite(o.stepBias) && o.stepBias >= 0))
        bad("stepBias must be a finite number, 0 or more");
    if (o.decodeEvery < 1) bad("decodeEvery must be 1 or more");
    if (!(o.tightenTime >= 0)) bad("tightenTime must be 0 or more seconds");
    if (!(o.tightenShare >= 0 && o.tightenShare <= 1)) bad("tightenShare must be between 0 and 1");
    if (o.tightenDecodeEvery < 1) bad("tightenDecodeEvery must be 1 or more");
    if (std::isnan(o.searchTime) || std::isinf(o.searchTime))
        bad("searchTime must be a finite number of seconds (< 0: automatic)");
    if (o.threads < 0) bad("threads must be 0 (the cores available) or more");
    const std::size_t n = o.lambdaMax.size();
    if (n > 1 && n != static_cast<std::size_t>(wCnt))
        bad("lambdaMax has " + std::to_string(n) + " values; give none, one, or one per row (" +
            std::to_string(wCnt) + ")");
    for (const TValue l : o.lambdaMax)
        if (!(l >= 0)) bad("lambdaMax values must be 0 or more (+inf: none)");
}

// The loop of the contract above, in maximisation; `value` turns a
// candidate's own value (solver or decoder tables) into the value the best
// labelling is judged by.
template <typename TLabel, typename TIndex, typename TValue,
          typename TSolver = CMRF<TLabel, TIndex, TValue>>
class CSolveLoop {
public:
    using Solver = TSolver;  // CMRF, or CMRFCompact
    using Decoder = CDecoder<TLabel, TIndex, TValue>;
    using Options = SolveOptions<TLabel, TIndex, TValue>;
    using Result = SolveResult<TLabel, TIndex, TValue>;
    using Labelling = std::vector<TLabel>;
    using Value = std::function<double(const Labelling&, double)>;

    // sign: +1 for the caller's sense Max, -1 for Min (values reported are
    // sign times the loop's).
    CSolveLoop(Solver& s, const Options& o, Value value, double sign)
        : m_Solver(s), m_O(o), m_Value(std::move(value)), m_Sign(sign) {
        useThreads(m_Solver, o.threads > 0 ? o.threads : AvailableCores(), 0);
    }

    // The dense solver takes the thread count; a solver without one (the
    // compact solver) runs on the caller's thread.
    template <class S>
    static auto useThreads(S& s, int threads, int) -> decltype(void(s.m_Threads = threads)) {
        s.m_Threads = threads;
    }
    template <class S>
    static void useThreads(S&, int, long) {}

    Result run() {
        m_Start = std::clock();
        // Built with the clock running: its set-up is part of what decoding costs.
        if (m_O.decode && m_O.maxIter >= 1) m_Dec.reset(new Decoder(m_Solver));
        const std::size_t expected = std::min<std::int32_t>(m_O.maxIter, 1 << 16);
        m_R.history.primal.reserve(expected);
        m_R.history.dual.reserve(expected);
        m_R.history.time.reserve(expected);
        m_R.stop = StopReason::MaxIter;
        iterations();
        m_IterSeconds = seconds();
        // Clusters need the dense tables; compact edges have none.
        if constexpr (std::is_same_v<TSolver, CMRF<TLabel, TIndex, TValue>>)
            if (m_O.tighten && m_R.iterations > 0 &&
                (m_R.stop == StopReason::Converged || m_R.stop == StopReason::MaxIter))
                tighten();
        if (m_Dec && m_R.stop != StopReason::Optimal && m_R.stop != StopReason::Interrupted)
            finalSearch();
        finish();
        return std::move(m_R);
    }

private:
    Solver& m_Solver;
    const Options& m_O;
    Value m_Value;
    double m_Sign;
    std::unique_ptr<Decoder> m_Dec;
    std::clock_t m_Start = 0;
    double m_IterSeconds = 0;  // at the end of step 2
    Result m_R;
    bool m_HaveBest = false, m_HaveOwn = false;
    double m_Best = -kSolverInf;      // value of m_R.labels (loop's sense)
    double m_OwnSeen = -kSolverInf;   // m_BestPrimal when own was last taken
    double m_OwnValue = -kSolverInf;  // own's judged value
    double m_DecSeen = -kSolverInf;   // the decoder's m_BestValue last seen
    double m_TightDual = kSolverInf;  // the tightening stage's bound
    Labelling m_Own;

    double seconds() const { return double(std::clock() - m_Start) / CLOCKS_PER_SEC; }

    void iterations() {
        double prevDual = m_Solver.m_BestDual;
        for (std::int32_t iter = 1; iter <= m_O.maxIter; ++iter) {
            step();
            takeOwn();
            m_R.iterations = iter;
            m_R.seconds = seconds();
            bool stop = stopRule(iter, prevDual);
            if (!stop && m_Dec && iter % m_O.decodeEvery == 0) {
                m_Dec->Polish();
                takeDecoded();
                m_R.seconds = seconds();
                stop = true;
                if (gapClosed()) m_R.stop = StopReason::Optimal;
                else if (m_R.seconds >= m_O.timeLimit) m_R.stop = StopReason::TimeLimit;
                else stop = false;
            }
            record();
            if (!stop && m_O.interrupted && m_O.interrupted()) {
                m_R.stop = StopReason::Interrupted;
                stop = true;
            }
            if (stop) return;
            prevDual = m_Solver.m_BestDual;
        }
    }

    void step() {
        const CCoutSilenced silence(m_O.quiet);
        if (m_O.method == SolveMethod::Iterate) m_Solver.Iterate();
        else m_Solver.SubgradientStep(m_O.stepBias);
    }

    bool stopRule(std::int32_t iter, double prevDual) {
        const bool converged = m_O.method == SolveMethod::Iterate
                                   ? std::fabs(prevDual - m_Solver.m_BestDual) < m_O.tol
                                   : m_Solver.m_BestDual - m_Best <= m_O.tol;
        if (gapClosed()) m_R.stop = StopReason::Optimal;
        else if (converged) m_R.stop = StopReason::Converged;
        else if (iter == m_O.maxIter) m_R.stop = StopReason::MaxIter;
        else if (m_R.seconds >= m_O.timeLimit) m_R.stop = StopReason::TimeLimit;
        else return false;
        return true;
    }

    bool gapClosed() const {
        if (!m_O.stopOnGap || !m_HaveBest || !haveDual()) return false;
        return bound() - m_Best <= gapTolerance();
    }

    double gapTolerance() const {
        const double scale = std::max(1.0, std::fabs(m_Best));
        return std::max({m_O.gapTol, m_O.relGapTol * scale, Options::kRoundingGap * scale});
    }

    // Cycle clusters on a copy of the tables; its labellings are searched
    // on the solver's own tables, which value them as the iterations do.
    void tighten() {
        double budget = m_O.tightenTime;
        if (std::isfinite(m_O.timeLimit))
            budget = std::min({budget, m_O.tightenShare * m_O.timeLimit, m_O.timeLimit - seconds()});
        if (!(budget > 0)) return;
        CTightener<TLabel, TIndex, TValue> t(m_Solver);
        TightenOptions to;
        to.timeLimit = budget;
        to.callbackEvery = std::max<std::int32_t>(1, m_O.tightenDecodeEvery);
        Labelling x;
        to.onRound = [&](double b, double&) {
            m_TightDual = std::min(m_TightDual, b);
            if (m_Dec) {
                t.Decode(x);
                m_Dec->Consider(x);
                takeDecoded();
            }
            if (gapClosed()) return false;
            if (m_O.interrupted && m_O.interrupted()) {
                m_R.stop = StopReason::Interrupted;
                return false;
            }
            return true;
        };
        // The stage's own gap test only catches a gap closed before it starts.
        if (m_O.stopOnGap && m_HaveBest) {
            to.primal = m_Best;
            to.gapTol = gapTolerance();
        }
        m_R.tightening = t.Run(to);
        m_R.tightened = true;
        m_TightDual = std::min(m_TightDual, m_R.tightening.dual);
        if (m_Dec && m_R.stop != StopReason::Interrupted) {
            t.Decode(x);
            m_Dec->Consider(x, Decoder::kFinalRounds);
            takeDecoded();
        }
        if (m_R.stop != StopReason::Interrupted && gapClosed()) m_R.stop = StopReason::Optimal;
        m_R.seconds = seconds();
        if (!m_R.history.primal.empty()) {
            m_R.history.primal.back() = primalOut();
            m_R.history.dual.back() = dualOut();
            m_R.history.time.back() = m_R.seconds;
        }
    }

    // The solver tests its labelling on the scaled rows, whose rounding
    // can refuse a labelling on a row's boundary that the rows as given
    // accept, or let one through that they refuse: the rows as given
    // decide what is offered.
    void takeOwn() {
        const Labelling& x = m_Solver.m_Label;
        if (m_Solver.m_BestPrimal > m_OwnSeen) {
            m_OwnSeen = m_Solver.m_BestPrimal;
            if (m_Solver.MeetsGivenRows(x)) takeOwnLabelling(m_Value(x, m_OwnSeen));
        } else if (m_Solver.m_Wcnt > 0 && !m_Solver.Feasible(x) && m_Solver.MeetsGivenRows(x)) {
            const double v = m_Value(x, tableValue(x));
            if (!m_HaveOwn || v > m_OwnValue) takeOwnLabelling(v);
        }
    }

    void takeOwnLabelling(double v) {
        m_Own = m_Solver.m_Label;
        m_OwnValue = v;
        m_HaveOwn = true;
        offer(m_Own, m_OwnValue);
    }

    // x's objective under the solver's current tables, summed as its
    // primal is.
    double tableValue(const Labelling& x) const {
        const CSolverTables<TLabel, TIndex, TValue> t(m_Solver);
        double v = 0.0;
        for (TIndex j = 0; j < t.m_NodeCnt; ++j) v = v + t.m_NodePotPtr[j][x[j]];
        for (std::size_t e = 0; e < t.m_Edges.size(); ++e)
            v = v + t.EdgeValue(e, x[t.m_Edges[e].first], x[t.m_Edges[e].second]);
        return v;
    }

    void takeDecoded() {
        if (!(m_Dec->m_BestValue > m_DecSeen)) return;
        m_DecSeen = m_Dec->m_BestValue;
        offer(m_Dec->m_BestLabel, m_Value(m_Dec->m_BestLabel, m_DecSeen));
    }

    void offer(const Labelling& x, double v) {
        if (m_HaveBest && !(v > m_Best)) return;
        m_R.labels = x;
        m_Best = v;
        m_HaveBest = true;
        if (m_O.onImproved) m_O.onImproved(m_R.labels, m_Sign * v);
    }

    bool haveDual() const { return bound() < kSolverInf; }
    double bound() const { return std::min<double>(m_Solver.m_BestDual, m_TightDual); }
    // A bound below a labelling's value is rounding (the two are summed over
    // different tables); the bound shown is never below the labelling.
    double dual() const { return m_HaveBest ? std::max(bound(), m_Best) : bound(); }
    double primalOut() const { return m_HaveBest ? m_Sign * m_Best : -m_Sign * kInfinity; }
    double dualOut() const { return haveDual() ? m_Sign * dual() : m_Sign * kInfinity; }

    void record() {
        m_R.history.primal.push_back(primalOut());
        m_R.history.dual.push_back(dualOut());
        m_R.history.time.push_back(m_R.seconds);
        if (!m_O.onIteration) return;
        SolveProgress p;
        p.iteration = m_R.iterations;
        p.seconds = m_R.seconds;
        p.primal = primalOut();
        p.dual = dualOut();
        p.solverPrimal = m_Solver.m_BestPrimal;
        p.solverDual = m_Solver.m_BestDual;
        p.curDual = m_Solver.m_CurDual;
        m_O.onIteration(p);
    }

    void finalSearch() {
        m_Dec->Polish(Decoder::kFinalRounds);
        takeDecoded();
        if (!askedToStop()) {
            m_Dec->Consider(m_HaveOwn ? m_Own : m_Solver.m_Label, Decoder::kFinalRounds);
            takeDecoded();
            if (!askedToStop()) search();
        }
        // The last decoding belongs to the last iteration.
        m_R.seconds = seconds();
        if (!m_R.history.primal.empty()) {
            m_R.history.primal.back() = primalOut();
            m_R.history.time.back() = m_R.seconds;
        }
    }

    void search() {
        if (m_O.searchSteps == 0 || m_O.searchTime == 0 || m_Dec->m_BestValue == Decoder::kNoValue)
            return;
        const bool autoSteps = m_O.searchSteps < 0, autoTime = m_O.searchTime < 0;
        SearchBudget budget;
        budget.steps = !autoSteps ? m_O.searchSteps
                       : autoTime ? Options::kSearchStepsPerNode * std::int64_t(m_Solver.m_NodeCnt)
                                  : 0;
        budget.seconds = !autoTime ? m_O.searchTime
                         : autoSteps ? std::max(Options::kSearchSeconds, m_IterSeconds)
                                     : 0.0;
        // An automatic time budget stays within timeLimit; a given one is the caller's.
        if (autoTime && autoSteps && std::isfinite(m_O.timeLimit)) {
            budget.seconds = std::min(budget.seconds, m_O.timeLimit - seconds());
            if (!(budget.seconds > 0)) return;
        }
        budget.seed = m_O.seed;
        if (m_O.interrupted) budget.interrupted = [this] { return askedToStop(); };
        // The gap rule, on the solver's tables (the search's own values).
        if (m_O.stopOnGap && haveDual()) {
            const double top = bound();
            budget.target = top - std::max(m_O.gapTol, m_O.relGapTol * std::max(1.0, std::fabs(top)));
        }
        CSearch<TLabel, TIndex, TValue> search(*m_Dec);
        Labelling x = m_Dec->m_BestLabel;
        search.Run(x, budget);
        takeDecoded();
    }

    // After the iterations: a caller's interrupt ends the final stages at
    // once, with what they found so far.
    bool askedToStop() {
        if (!m_O.interrupted || !m_O.interrupted()) return false;
        m_R.stop = StopReason::Interrupted;
        return true;
    }

    void finish() {
        if (!m_HaveBest) m_R.labels = m_Solver.m_Label;
        m_R.feasible = m_Solver.MeetsGivenRows(m_R.labels);
        m_R.primal = primalOut();
        m_R.dual = dualOut();
        m_R.ownPrimal = m_HaveOwn ? m_Sign * m_OwnValue : -m_Sign * kInfinity;
        m_R.gap = m_HaveBest && haveDual() ? dual() - m_Best : kInfinity;
        m_R.lambda = m_Solver.m_Lambda;
    }
};

// +inf means no bound: the solver's 1e20.
template <typename TValue>
TValue solverBound(TValue l, TValue scale) {
    return std::isinf(l) ? TValue(kSolverInf) : l * scale;
}

// Solve on a solver the caller built, of either form.
template <typename TLabel, typename TIndex, typename TValue, class TSolver>
SolveResult<TLabel, TIndex, TValue> solveOn(TSolver& s, const SolveOptions<TLabel, TIndex, TValue>& o) {
    checkOptions(o, s.m_Wcnt);
    if (o.sense != SolveSense::Max)
        throw std::invalid_argument("SolveOptions: Solve on a solver maximises; sense must be Max");
    for (TIndex i = 0; i < s.m_Wcnt && !o.lambdaMax.empty(); ++i)
        s.m_LambdaMax[i] = solverBound(o.lambdaMax[o.lambdaMax.size() == 1 ? 0 : i], 1.0);
    CSolveLoop<TLabel, TIndex, TValue, TSolver> loop(
        s, o, [](const std::vector<TLabel>&, double v) { return v; }, 1.0);
    return loop.run();
}

// Sets the multiplier bounds from the caller's units (rows as written) and
// runs the loop, valuing labellings by `value` (the loop's sense, from the
// labelling and its value under the solver's tables); the multipliers come
// back in the caller's units.
template <typename TLabel, typename TIndex, typename TValue, class TSolver>
SolveResult<TLabel, TIndex, TValue> solveModel(
    TSolver& s, TIndex nodeCnt, const TValue* W, const SolveOptions<TLabel, TIndex, TValue>& o,
    typename CSolveLoop<TLabel, TIndex, TValue, TSolver>::Value value) {
    const TIndex M = s.m_Wcnt;
    std::vector<TValue> scale(M), lambdaMax(M, kInfinity);
    for (TIndex i = 0; i < M; ++i) {
        scale[i] = CMRFBase<TLabel, TIndex, TValue>::RowScale(W + std::size_t(i) * nodeCnt, nodeCnt);
        if (!o.lambdaMax.empty()) lambdaMax[i] = o.lambdaMax[o.lambdaMax.size() == 1 ? 0 : i];
        s.m_LambdaMax[i] = solverBound(lambdaMax[i], scale[i]);
    }
    const double sign = o.sense == SolveSense::Min ? -1.0 : 1.0;
    CSolveLoop<TLabel, TIndex, TValue, TSolver> loop(s, o, std::move(value), sign);
    SolveResult<TLabel, TIndex, TValue> r = loop.run();
    // Rounding in the two scalings must not show a multiplier above its bound.
    for (TIndex i = 0; i < M; ++i) r.lambda[i] = std::min(r.lambda[i] / scale[i], lambdaMax[i]);
    return r;
}

}  // namespace detail

// The plain loop of the Quorbel extension: Iterate until the best dual moves
// by less than 1e-6 (a NaN change never stops it) or maxIter iterations have
// run (none when maxIter < 1); no decoding, no gap stop, no tightening (its
// answer would not change, only take longer). Its answer is the
// solver's last labelling, m_Label, not the result's labels.
template <typename TLabel, typename TIndex, typename TValue>
SolveOptions<TLabel, TIndex, TValue> PlainLoopOptions(const CMRF<TLabel, TIndex, TValue>&,
                                                      std::int32_t maxIter) {
    SolveOptions<TLabel, TIndex, TValue> o;
    o.maxIter = std::max<std::int32_t>(maxIter, 0);
    o.tol = 1e-6;
    o.stopOnGap = false;
    o.decode = false;
    o.tighten = false;
    return o;
}

template <typename TLabel, typename TIndex, typename TValue>
SolveResult<TLabel, TIndex, TValue> Solve(CMRF<TLabel, TIndex, TValue>& s,
                                          const SolveOptions<TLabel, TIndex, TValue>& o) {
    return detail::solveOn(s, o);
}

template <typename TLabel, typename TIndex, typename TValue>
SolveResult<TLabel, TIndex, TValue> Solve(CMRFCompact<TLabel, TIndex, TValue>& s,
                                          const SolveOptions<TLabel, TIndex, TValue>& o) {
    return detail::solveOn(s, o);
}

template <typename TLabel, typename TIndex, typename TValue>
SolveResult<TLabel, TIndex, TValue> Solve(const MRFModel<TLabel, TIndex, TValue>& m,
                                          const SolveOptions<TLabel, TIndex, TValue>& o) {
    detail::checkOptions(o, m.wCnt);
    const bool min = o.sense == SolveSense::Min;
    std::unique_ptr<CMRF<TLabel, TIndex, TValue>> s;
    {
        // Costs are maximised as negated values; negation is exact, so every
        // value is the maximisation's, negated.
        std::vector<TValue> negNode, negEdge;
        const TValue* nodePot = m.nodePot;
        const TValue* edgePot = m.edgePot;
        if (min) {
            std::size_t nodeSum = 0, edgeSum = 0;
            for (TIndex j = 0; j < m.nodeCnt && j < TIndex(m.nodeDim.size()); ++j)
                nodeSum += m.nodeDim[j];
            for (const auto& e : m.edges)
                if (e.first >= 0 && e.second >= 0 && e.first < m.nodeCnt && e.second < m.nodeCnt &&
                    std::size_t(e.first) < m.nodeDim.size() && std::size_t(e.second) < m.nodeDim.size())
                    edgeSum += std::size_t(m.nodeDim[e.first]) * m.nodeDim[e.second];
            if (nodePot) negNode.assign(nodePot, nodePot + nodeSum);
            if (edgePot) negEdge.assign(edgePot, edgePot + edgeSum);
            for (TValue& v : negNode) v = -v;
            for (TValue& v : negEdge) v = -v;
            nodePot = nodePot ? negNode.data() : nullptr;
            edgePot = edgePot ? negEdge.data() : nullptr;
        }
        s.reset(new CMRF<TLabel, TIndex, TValue>(m.nodeCnt, m.nodeDim, m.edges, nodePot, edgePot,
                                                 m.wCnt, m.W, m.b));
    }
    const double sign = min ? -1.0 : 1.0;
    return detail::solveModel(*s, m.nodeCnt, m.W, o, [&m, sign](const std::vector<TLabel>& x, double) {
        return sign * ModelObjective(m, x);
    });
}

// The same on tables the caller hands over (the command line reads a model
// straight into them): the solver keeps the only copy, so a large model is
// held once. With the caller's tables gone, labellings are valued as the
// solver and the decoder sum them over its current tables, the objective
// up to rounding (the bound shown is still never below the best
// labelling's value). lambdaMax and lambda are in the caller's units, as
// for an MRFModel; W and b need only live during the call.
template <typename TLabel, typename TIndex, typename TValue>
SolveResult<TLabel, TIndex, TValue> SolveTaken(TIndex nodeCnt, std::vector<TLabel> nodeDim,
                                               std::vector<std::pair<TIndex, TIndex>> edges,
                                               std::vector<TValue>&& nodePot,
                                               std::vector<TValue>&& edgePot, TIndex wCnt,
                                               const TValue* W, const TValue* b,
                                               const SolveOptions<TLabel, TIndex, TValue>& o) {
    detail::checkOptions(o, wCnt);
    if (o.sense == SolveSense::Min) {
        // Costs are maximised as negated values (exact).
        for (TValue& v : nodePot) v = -v;
        for (TValue& v : edgePot) v = -v;
    }
    CMRF<TLabel, TIndex, TValue> s(nodeCnt, std::move(nodeDim), std::move(edges), std::move(nodePot),
                                   std::move(edgePot), wCnt, W, b);
    return detail::solveModel(s, nodeCnt, W, o, [](const std::vector<TLabel>&, double v) { return v; });
}

// A model with compact pairwise terms (CMRFCompact.h) as the caller has it:
// the node table and the rows as for MRFModel; edge e's pairwise value is
// weight[e] * terms[edgeTerm[e]] (empty edgeTerm: every edge uses term 0;
// empty weight: all 1). With Sense Min the node table and the table terms
// are costs, and the parametric terms are costs too: Potts costs
// w * [a != b], truncated linear w * min(|a - b|, tau), truncated quadratic
// w * min((a - b)^2, tau) -- a penalty for disagreeing in either sense.
template <typename TLabel, typename TIndex, typename TValue>
struct CompactModel {
    TIndex nodeCnt = 0;
    std::vector<TLabel> nodeDim;
    std::vector<std::pair<TIndex, TIndex>> edges;
    const TValue* nodePot = nullptr;
    std::vector<CPairTerm<TValue>> terms;
    std::vector<TIndex> edgeTerm;
    std::vector<TValue> weight;
    TIndex wCnt = 0;
    const TValue* W = nullptr;
    const TValue* b = nullptr;
};

// Objective of x in the caller's sense (node terms in node order, then edge
// terms in edge order, from 0.0).
template <typename TLabel, typename TIndex, typename TValue>
TValue ModelObjective(const CompactModel<TLabel, TIndex, TValue>& m, const std::vector<TLabel>& x,
                      SolveSense sense = SolveSense::Max) {
    TValue v = 0.0;
    std::size_t off = 0;
    for (TIndex j = 0; j < m.nodeCnt; ++j) {
        v = v + m.nodePot[off + x[j]];
        off += m.nodeDim[j];
    }
    for (std::size_t e = 0; e < m.edges.size(); ++e) {
        const CPairTerm<TValue>& t = m.terms[m.edgeTerm.empty() ? 0 : m.edgeTerm[e]];
        const TValue w = m.weight.empty() ? TValue(1) : m.weight[e];
        const TValue p = w * t.Value(x[m.edges[e].first], x[m.edges[e].second]);
        v = v + (sense == SolveSense::Min && t.kind != PairKind::Table ? -p : p);
    }
    return v;
}

template <typename TLabel, typename TIndex, typename TValue>
SolveResult<TLabel, TIndex, TValue> Solve(const CompactModel<TLabel, TIndex, TValue>& m,
                                          const SolveOptions<TLabel, TIndex, TValue>& o) {
    detail::checkOptions(o, m.wCnt);
    const bool min = o.sense == SolveSense::Min;
    std::unique_ptr<CMRFCompact<TLabel, TIndex, TValue>> s;
    {
        // Costs are maximised as negated values (exact): the node table and
        // the table terms; the parametric terms are penalties either way.
        std::vector<TValue> negNode;
        std::vector<CPairTerm<TValue>> terms = m.terms;
        const TValue* nodePot = m.nodePot;
        if (min) {
            std::size_t nodeSum = 0;
            for (TIndex j = 0; j < m.nodeCnt && j < TIndex(m.nodeDim.size()); ++j) nodeSum += m.nodeDim[j];
            if (nodePot) negNode.assign(nodePot, nodePot + nodeSum);
            for (TValue& v : negNode) v = -v;
            nodePot = nodePot ? negNode.data() : nullptr;
            for (CPairTerm<TValue>& t : terms)
                for (TValue& v : t.values) v = -v;
        }
        s.reset(new CMRFCompact<TLabel, TIndex, TValue>(m.nodeCnt, m.nodeDim, m.edges, nodePot, terms,
                                                        m.edgeTerm, m.weight, m.wCnt, m.W, m.b));
    }
    const SolveSense sense = o.sense;
    const double sign = sense == SolveSense::Min ? -1.0 : 1.0;
    return detail::solveModel(*s, m.nodeCnt, m.W, o, [&m, sense, sign](const std::vector<TLabel>& x, double) {
        return sign * ModelObjective(m, x, sense);
    });
}

}  // namespace pelmor
