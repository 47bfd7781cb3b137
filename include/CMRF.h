// CMRF.h: the solver. Its state, the four phases of Iterate (coefficient
// vector, edge sweep, constraint multiplier steps, bound and primal
// evaluation) and the deflected subgradient step.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "CMRFBase.h"
#include "CMRFMultiplier.h"
#include "CMRFVector.h"

namespace pelmor {

// The cores this process may run on (its affinity mask, which taskset and
// container limits set), else the cores the standard library counts, 1 if
// neither can tell.
inline int AvailableCores() {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 && n < 1u << 16 ? int(n) : 1;
}

namespace detail {

// A fixed team of threads that shares out one job at a time, the caller
// taking part as member 0. A job is a count of work items that the members
// claim one after another as they come free, so a member the system has not
// run yet (or has stopped) is not waited for: the others take its items,
// and a member that wakes after the items are gone skips the job. Every
// wait spins briefly, then yields, then sleeps on a condition variable, so
// that a team larger than the free cores gives its cores away rather than
// spinning on them.
class ThreadTeam {
public:
    explicit ThreadTeam(int size) : m_Size(size) {
        m_Workers.reserve(size - 1);
        try {
            for (int t = 1; t < size; ++t) m_Workers.emplace_back([this, t] { work(t); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ThreadTeam() { stop(); }
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    int size() const { return m_Size; }

    // job(member) on the caller as member 0, and on every other member that
    // comes while the caller is inside it; returns when no member is inside.
    // A member the system is slow to run may miss the job, so the job must
    // get done by any set of members that includes the caller. No throwing.
    template <class Job>
    void run(const Job& job) {
        m_Job = &job;
        m_Call = [](const void* j, int member) { (*static_cast<const Job*>(j))(member); };
        const std::uint64_t g = m_Generation.load(std::memory_order_relaxed) + 1;
        m_Open.store(g, std::memory_order_seq_cst);
        m_Generation.store(g, std::memory_order_seq_cst);
        notify();
        job(0);
        close();
    }

    // item(i) for every i in [0, count), each once, on whichever member
    // claims it first; returns when all have run. Items must not throw.
    template <class Item>
    void forEach(std::uint32_t count, const Item& item) {
        m_Next.store(0, std::memory_order_relaxed);
        run([this, count, &item](int) {
            for (std::uint32_t i; (i = m_Next.fetch_add(1, std::memory_order_relaxed)) < count;)
                item(i);
        });
    }

    // Returns once ready() holds; another member makes it hold and then
    // calls notify().
    template <class Ready>
    void waitUntil(Ready ready) {
        for (int i = 0; i < kSpins; ++i) {
            if (ready()) return;
#if PELMOR_VECTOR_COPIES
            __builtin_ia32_pause();
#endif
        }
        for (int i = 0; i < kYields; ++i) {
            if (ready()) return;
            std::this_thread::yield();
        }
        m_Sleepers.fetch_add(1, std::memory_order_seq_cst);
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            // The timeout only bounds the cost of a wake-up lost to a bug.
            while (!ready()) m_Wake.wait_for(lock, std::chrono::milliseconds(1));
        }
        m_Sleepers.fetch_sub(1, std::memory_order_relaxed);
    }

    // Call after a seq_cst store that some member may wait for.
    void notify() {
        if (m_Sleepers.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Wake.notify_all();
        }
    }

private:
    static constexpr int kSpins = 2000, kYields = 20;

    // A worker joins a job only while it is open: the caller closes it once
    // every item is claimed and then waits just for the members inside.
    void work(int member) {
        std::uint64_t seen = 0;
        for (;;) {
            waitUntil([&] { return m_Generation.load(std::memory_order_acquire) != seen; });
            seen = m_Generation.load(std::memory_order_acquire);
            if (m_Stop.load(std::memory_order_acquire)) return;
            m_Inside.fetch_add(1, std::memory_order_seq_cst);
            if (m_Open.load(std::memory_order_seq_cst) == seen) m_Call(m_Job, member);
            if (m_Inside.fetch_sub(1, std::memory_order_seq_cst) == 1) notify();
        }
    }

    void close() {
        m_Open.store(0, std::memory_order_seq_cst);
        waitUntil([this] { return m_Inside.load(std::memory_order_seq_cst) == 0; });
    }

    void stop() {
        m_Stop.store(true, std::memory_order_seq_cst);
        m_Generation.fetch_add(1, std::memory_order_seq_cst);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Wake.notify_all();
        }
        for (std::thread& w : m_Workers) w.join();
        m_Workers.clear();
    }

    int m_Size;
    std::vector<std::thread> m_Workers;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::atomic<int> m_Sleepers{0};
    std::atomic<int> m_Inside{0};              // workers inside the current job
    std::atomic<std::uint64_t> m_Generation{0};  // jobs started
    std::atomic<std::uint64_t> m_Open{0};        // the job workers may join (0: none)
    std::atomic<bool> m_Stop{false};
    alignas(64) std::atomic<std::uint32_t> m_Next{0};  // the next item to claim
    alignas(64) const void* m_Job = nullptr;
    void (*m_Call)(const void*, int) = nullptr;
};

// Storage for n objects of a type that needs no construction, left
// uninitialised: the members that fill it touch its pages first, in
// parallel, where zeroing them would fault them in one by one on the caller
// (a fault costs microseconds on a virtual machine, and the schedule's
// arrays take thousands of pages).
template <class T>
class RawArray {
    static_assert(std::is_trivially_destructible<T>::value, "nothing to destroy");

public:
    void allocate(std::size_t n) {
        m_Data.reset(static_cast<T*>(::operator new(n * sizeof(T))));
        m_Size = n;
    }
    T* data() const { return m_Data.get(); }
    std::size_t size() const { return m_Size; }
    T& operator[](std::size_t i) const { return m_Data.get()[i]; }

private:
    struct Free {
        void operator()(T* p) const { ::operator delete(p); }
    };
    std::unique_ptr<T, Free> m_Data;
    std::size_t m_Size = 0;
};

// Whether a call runs with the team or alone, from the median of the last
// kSamples times each way took: the team first (its first call wakes the
// threads and touches its scratch for the first time, so it is not timed),
// then the two ways in turn until each has kSamples times, then the faster
// way, and every kRecheck-th call the other way to see whether that has
// changed (on a busy machine the system stops threads in the middle of
// their share, and one thread can become the faster). One slow call, which
// a busy machine gives either way now and then, does not flip the choice.
class TimedChoice {
public:
    static constexpr std::uint32_t kRecheck = 16;
    static constexpr int kSamples = 3;  // Times::median takes three

    bool withTeam() {
        ++m_Calls;
        if (!m_TeamWarm) return true;
        if (m_Team.count < kSamples || m_Alone.count < kSamples) return m_Team.count <= m_Alone.count;
        return (m_Team.median() <= m_Alone.median()) != (m_Calls % kRecheck == 0);
    }

    void took(bool team, double seconds) {
        if (team && !m_TeamWarm) {
            m_TeamWarm = true;
            return;
        }
        (team ? m_Team : m_Alone).add(seconds);
    }

private:
    // The last kSamples times of one way, oldest overwritten first.
    struct Times {
        double last[kSamples] = {};
        int count = 0, next = 0;
        void add(double seconds) {
            last[next] = seconds;
            next = (next + 1) % kSamples;
            count = std::min(count + 1, kSamples);
        }
        // Once all three are in.
        double median() const {
            const double a = last[0], b = last[1], c = last[2];
            return std::max(std::min(a, b), std::min(std::max(a, b), c));
        }
    };

    Times m_Team, m_Alone;
    bool m_TeamWarm = false;  // the team's first call is over
    std::uint32_t m_Calls = 0;
};

}  // namespace detail

// Lagrangian-relaxation solver for the MAP labelling of a CMRFBase model.
//
// Lifecycle: construct with the model, then call Iterate() (or
// SubgradientStep()) repeatedly and read the public members:
//   m_Label       current labelling (each node's best label after construction)
//   m_BestPrimal  best objective of a labelling that met every constraint
//                 (-1e20 until one is found)
//   m_BestDual    dual bound, an upper bound on the optimum (1e20 at first)
//   m_CurDual     dual value of the last SubgradientStep (1e20 until one runs)
// The tables are reparametrised in place: for every labelling the total of
// node and edge entries stays the objective under the original potentials.
//
// Example (two nodes with two labels, one edge with a zero table):
//   std::vector<unsigned char> dim{2, 2};
//   std::vector<std::pair<int, int>> edges{{0, 1}};
//   double bi[] = {1, 0, 0, 2}, be[] = {0, 0, 0, 0};
//   pelmor::CMRF<unsigned char, int, double> s(2, dim, edges, bi, be, 0, nullptr, nullptr);
//   s.Iterate();   // m_Label = (0, 1), m_BestPrimal = 3, m_BestDual = 3
//
// 1e20 and -1e20 stand for plus and minus infinity. Every argmax starts at
// -1e20 and takes a candidate only if strictly greater: the first candidate
// in scan order wins ties, and nothing is chosen if nothing exceeds -1e20.
template <typename TLabel, typename TIndex, typename TValue>
class CMRF : public CMRFBase<TLabel, TIndex, TValue> {
    using Base = CMRFBase<TLabel, TIndex, TValue>;

public:
    using typename Base::Edge;
    using Base::m_NodeCnt;
    using Base::m_Edges;
    using Base::m_NodeDim;
    using Base::m_NodePot;
    using Base::m_EdgePot;
    using Base::m_Wcnt;
    using Base::m_W;
    using Base::m_Wb;

    using BreakPoint = CBreakPoint<TLabel, TIndex, TValue>;
    using ZeroArray = CZeroArray<TValue>;

    std::vector<TValue> m_Lambda;     // multiplier of each constraint
    std::vector<TValue> m_LambdaMax;  // upper bound of each multiplier (SubgradientStep); 1e20 = none
    // Each multiplier before its last step in Iterate: how fast it moves
    // tells the next step how far to look (a guess; any value gives the same bits).
    std::vector<TValue> m_LambdaBefore;
    CRowScreen<TIndex, TValue> m_RowScreen;  // the rows, coarse: most slacks' signs at a glance
    std::vector<TValue> m_Residual;   // slacks of the labelling of the last SubgradientStep
    // Search direction: per edge a block of d_u then d_v entries, then one per constraint.
    ZeroArray m_Direction;
    TValue m_PrevDirNorm2;
    TValue m_BestDual;
    TValue m_BestPrimal;
    TValue m_CurDual;
    std::vector<TValue*> m_NodePotPtr;                  // start of node j's table
    std::vector<TValue*> m_EdgePotPtr;                  // start of edge e's table
    std::vector<std::pair<TIndex, TIndex>> m_EdgeDirOffset;  // edge e's two blocks in m_Direction
    TIndex m_AgreeCnt;
    std::vector<TLabel> m_Label;
    std::vector<std::pair<TLabel, TLabel>> m_EdgeLabel;
    TIndex m_BreakCap;
    std::unique_ptr<BreakPoint[]> m_Breaks;  // scratch of the constraint step, m_BreakCap records
    // Threads of Iterate (1 or less: the caller's alone). Any count gives the
    // same bits; models too small or too serial to gain run on one thread.
    int m_Threads = 1;
    // Instruction set of the hot loops; every one gives the same bits.
    // Setting one the processor lacks is the caller's fault (VectorIsaSupported).
    VectorIsa m_Isa = BestVectorIsa();
    // Table entries each thread must have before a model is shared out;
    // 0 shares every model (tests use it to reach the threaded paths).
    std::int64_t m_EntriesPerThread = 1 << 16;
    // Whether Iterate times itself with the threads and on one thread now
    // and then and runs the faster way meanwhile (the same bits either way):
    // on a busy machine, where the system stops threads in the middle of
    // their share, one thread can be the faster. Off: always m_Threads.
    bool m_TimeThreads = true;


    CMRF(TIndex nodeCnt, const std::vector<TLabel>& nodeDim, const std::vector<Edge>& edges,
         const TValue* nodePot, const TValue* edgePot, TIndex wCnt, const TValue* W,
         const TValue* Wb, ValueCheck check = ValueCheck::Refuse)
        : Base(nodeCnt, nodeDim, edges, nodePot, edgePot, wCnt, W, Wb, check) {
        buildState();
    }

    // The same, taking the two tables over (see CMRFBase).
    CMRF(TIndex nodeCnt, std::vector<TLabel> nodeDim, std::vector<Edge> edges,
         std::vector<TValue>&& nodePot, std::vector<TValue>&& edgePot, TIndex wCnt,
         const TValue* W, const TValue* Wb, ValueCheck check = ValueCheck::Refuse)
        : Base(nodeCnt, std::move(nodeDim), std::move(edges), std::move(nodePot),
               std::move(edgePot), wCnt, W, Wb, check) {
        buildState();
    }

    ~CMRF() override = default;

    // One step of a deflected subgradient method on the same dual; prints one
    // "Constraints i Lambda v" line per constraint.
    virtual void SubgradientStep(double stepbias) {
        std::vector<TValue> coef(m_NodeCnt, 0.0);
        detail::StartSubgradientDual(*this);
        buildCoefficients(coef, nullptr);

        // The dual, the labelling's value V and the subgradient's product G
        // with the previous direction, each summed in this order.
        const TValue* C = m_Direction.get() + m_AgreeCnt;
        TValue V = detail::ChooseNodeLabels(*this, coef);
        TValue G = 0;
        const bool feasible = detail::ConstraintProducts(*this, C, G);
        chooseEdgePairs(V, G);

        if (!feasible) V = -kInf;
        if (m_CurDual < m_BestDual) m_BestDual = m_CurDual;
        if (V > m_BestPrimal) m_BestPrimal = V;

        const TValue Q = deflectDirection(detail::Deflection(G, m_PrevDirNorm2));
        m_PrevDirNorm2 = Q;
        const TValue t = detail::StepLength(m_CurDual, m_BestDual, TValue(stepbias), Q);
        moveTables(t);
        detail::StepMultipliers(*this, C, t);
    }

    // One iteration: coefficient vector, edge sweep, one exact coordinate
    // step per multiplier (with constraints), then bound and primal.
    virtual void Iterate() {
        Schedule* team = scheduleFor(m_Threads);
        if (!team || !m_TimeThreads) return iterateWith(team);
        const bool withTeam = team->choice.withTeam();
        const auto start = std::chrono::steady_clock::now();
        iterateWith(withTeam ? team : nullptr);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        team->choice.took(withTeam, took.count());
    }

private:
    struct Schedule;

    // The four phases, shared out over the team of `schedule` (null: none).
    void iterateWith(Schedule* schedule) {
        std::vector<TValue> coef(m_NodeCnt, 0.0);
        buildCoefficients(coef, schedule);
        if (schedule)
            sweepParallel(*schedule, coef.data());
        else
            sweepEdges(coef.data());
        if (m_Wcnt > 0) stepConstraints(coef, schedule);
        if (schedule)
            evaluateBoundsShared(*schedule);
        else
            evaluateBounds();
    }

    // The multiplier steps, their passes over the nodes shared out over the
    // team of `schedule` (null: none).
    void stepConstraints(std::vector<TValue>& coef, Schedule* schedule) {
        detail::MultiplierSteps<CMRF, TLabel, TIndex, TValue> steps{*this};
        if (schedule) {
            steps.share = [schedule](std::uint32_t n,
                                     const std::function<void(std::uint32_t)>& item) {
                schedule->team.forEach(n, item);
            };
            steps.slices = std::uint32_t(kRunsPerMember * schedule->team.size());
        }
        steps.stepMultipliers(coef);
    }

    // Pointer and offset tables, bounds, the initial labelling, scratch.
    void buildState() {
        m_PrevDirNorm2 = 0;
        m_BestDual = kInf;
        m_BestPrimal = -kInf;
        m_CurDual = kInf;
        m_NodePotPtr.assign(m_NodeCnt, nullptr);
        m_EdgePotPtr.assign(m_Edges.size(), nullptr);
        m_EdgeDirOffset.assign(m_Edges.size(), std::pair<TIndex, TIndex>(0, 0));
        m_AgreeCnt = 0;
        m_Label.assign(m_NodeCnt, 0);
        m_EdgeLabel.assign(m_Edges.size(), std::pair<TLabel, TLabel>(0, 0));
        m_BreakCap = 0;

        m_SweepNodes.assign(m_NodeCnt, SweepNode{0.0, 0, 0});
        TIndex s = 0;
        for (TIndex j = 0; j < m_NodeCnt; ++j) {
            const int d = m_NodeDim[j];
            m_NodePotPtr[j] = m_NodePot.data() + s;
            m_SweepNodes[j] = SweepNode{0.0, s, d};
            m_BreakCap += d - 1;
            s += d;
            TValue best = -kInf;
            for (int k = 0; k < d; ++k)
                if (m_NodePotPtr[j][k] > best) {
                    m_Label[j] = static_cast<TLabel>(k);
                    best = m_NodePotPtr[j][k];
                }
        }
        m_Breaks.reset(new BreakPoint[m_BreakCap]);
        TIndex S = 0, r = 0;
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            const int du = m_NodeDim[m_Edges[e].first], dv = m_NodeDim[m_Edges[e].second];
            m_EdgePotPtr[e] = m_EdgePot.data() + r;
            m_EdgeDirOffset[e] = std::pair<TIndex, TIndex>(S, S + du);
            S += du + dv;
            r += du * dv;
        }
        m_AgreeCnt = S;
        m_Residual.assign(m_Wcnt, 0.0);
        // + 1: with no edges and no rows the size is 0, and calloc(0) may
        // return null, which would read as out of memory.
        m_Direction.reset(static_cast<TValue*>(std::calloc(directionSize() + 1, sizeof(TValue))));
        if (!m_Direction) throw std::bad_alloc();
        m_Lambda.assign(m_Wcnt, 0.0);
        m_LambdaMax.assign(m_Wcnt, kInf);
        m_LambdaBefore.assign(m_Wcnt, 0.0);
        m_RowScreen.build(m_W.data(), m_Wcnt, m_NodeCnt);
    }

    static constexpr TValue kInf = 1e20;
    static constexpr int kMaxLabels = 256;
    // Per-edge and per-node scratch lives on the stack, sized for the label type.
    static_assert(std::numeric_limits<TLabel>::max() < kMaxLabels, "at most 255 labels per node");

    // A run of updates of one level. No two updates of a level share a node,
    // so the runs of a level may go in any order, on any member, once every
    // run with an earlier update of one of its nodes has finished: either
    // every run of the earlier levels (`need` runs in all), or, where the
    // schedule lists them, its predecessors alone.
    struct SweepRun {
        std::uint32_t begin, end;  // positions of the schedule
        std::uint32_t need;        // runs of the earlier levels (0 with listed predecessors)
        std::uint32_t levelEnd;    // runs of the earlier levels and this one
    };

    // A member's claim on its own runs, alone on its cache line.
    struct alignas(64) Claim {
        std::atomic<std::uint32_t> next{0};
    };

    // The sweep split so that every pair of updates that share a node keeps
    // its visiting order. Updates are grouped by the length of their longest
    // chain of earlier updates sharing a node (their level); a level's
    // updates, in visiting order, are cut into runs of about equal work, and
    // the level's runs into one share per member. A member takes its own
    // share of each level in turn, so that a node's data mostly stays in one
    // core's cache from level to level; while it would wait for a level to
    // end it takes runs of the level that others have not started, so that
    // a member the system has stopped holds up nobody for longer than the
    // run it is in.
    struct Schedule {
        detail::ThreadTeam team;
        detail::TimedChoice choice;
        // The edges level by level, in visiting order within each: update p
        // of the schedule is edge `edges[p]` with table `tables[p]`, and
        // writes its pair to `edgeLabel[p]`. A level's edges lie far apart in
        // the model's arrays; in the schedule's they follow one another.
        detail::RawArray<Edge> edges;
        detail::RawArray<TValue*> tables;
        detail::RawArray<std::pair<TLabel, TLabel>> edgeLabel;  // kNoPair: not chosen (yet)
        detail::RawArray<TIndex> edgeAt;  // per position p, its edge
        // Per position, whether the update is the last of its first end's
        // (bit 0) and of its second end's (bit 1): its pair sets their labels.
        detail::RawArray<std::uint8_t> lastOf;
        // Per member, where its updates write node labels: m_Label is set
        // from the pairs of the nodes' last updates alone (settleRun), since
        // members writing bytes of the same lines of m_Label would take the
        // lines from each other at every update. Never read.
        std::vector<detail::RawArray<TLabel>> labelScratch;
        std::atomic<bool> unsettled{false};  // a node's last update chose nothing
        std::vector<SweepRun> runs;                // level by level
        std::vector<std::vector<std::uint32_t>> shares;  // per member: its runs, level by level
        std::unique_ptr<Claim[]> claims;           // per member: its next run in `shares`
        // With point-to-point waits, run r's predecessors are
        // preds[predStart[r], predStart[r + 1]); else none are listed.
        bool pointToPoint = false;
        std::vector<std::uint32_t> predStart, preds;
        std::unique_ptr<std::atomic<std::uint32_t>[]> doneIn;  // per run: the last sweep it finished in
        std::uint32_t sweep = 0;                                // sweeps begun
        // evaluateBoundsShared's ring of slots for the slices of terms (node
        // terms, then edge terms): slice i goes to slot i % slots once slice
        // i - slots is summed, and termReady[i % slots] = i + 1 then says it
        // is looked up.
        int slots;
        detail::RawArray<TValue> terms;
        std::unique_ptr<std::atomic<std::uint32_t>[]> termReady;
        alignas(64) std::atomic<std::uint32_t> termNext{0};    // the next slice to look up
        alignas(64) std::atomic<std::uint32_t> termSummed{0};  // slices summed
        alignas(64) std::atomic<std::uint32_t> finished{0};    // runs of this sweep done
        explicit Schedule(int members)
            : team(members), labelScratch(members), shares(members), claims(new Claim[members]),
              slots(kSlotsPerMember * members), termReady(new std::atomic<std::uint32_t>[slots]) {
            terms.allocate(std::size_t(slots) * kTermSlice);
        }

        // Run `run` of this sweep is over. Waiting for levels, nobody waits
        // for the middle of a level, so only its end wakes anyone.
        void done(std::uint32_t run) {
            doneIn[run].store(sweep, std::memory_order_release);
            const std::uint32_t f = finished.fetch_add(1, std::memory_order_seq_cst) + 1;
            if (pointToPoint || f == runs[run].levelEnd) team.notify();
        }
        bool isDone(std::uint32_t run) const {
            return doneIn[run].load(std::memory_order_acquire) == sweep;
        }
    };

    std::unique_ptr<Schedule> m_Schedule;  // for m_Schedule->team.size() threads
    int m_ScheduledFor = 1;                // the m_Threads that m_Schedule (or none) is for

    // What an edge update reads of each end, in one record: on sparse graphs
    // the ends are far apart in memory, and one record costs one miss where
    // the label count, table pointer and coefficient cost three. The
    // coefficient is this sweep's; the table is at m_NodePot + table.
    struct SweepNode {
        TValue coef;
        TIndex table;
        TIndex dim;
    };
    std::vector<SweepNode> m_SweepNodes;

    std::size_t directionSize() const { return static_cast<std::size_t>(m_AgreeCnt) + m_Wcnt; }

    const TValue* wRow(TIndex i) const { return m_W.data() + std::size_t(i) * m_NodeCnt; }

    // The k-th edge of the visiting order: every edge once, starting at
    // 2147483647 mod E and wrapping around.
    static std::size_t firstVisited(std::size_t E) {
        return static_cast<std::size_t>(2147483647ull % std::uint64_t(E));
    }

    // The edge visited k-th, of E edges with `first` visited first.
    static std::size_t visitedAt(std::size_t k, std::size_t E, std::size_t first) {
        return k < E - first ? first + k : k - (E - first);
    }

    // c_j = -sum_i W[i][j] * lambda_i, constraint by constraint so each row is
    // read contiguously; every c_j still sees its terms in constraint order,
    // whichever member computes it. A row with lambda_i = 0 is passed over:
    // its terms W * 0 = +-0 (W is finite) leave c_j as it is, since c_j is
    // never -0 (it starts at +0, and a difference is -0 only from a -0).
    void buildCoefficients(std::vector<TValue>& coef, Schedule* schedule) const {
        const auto range = [&](TIndex lo, TIndex hi) {
            for (TIndex i = 0; i < m_Wcnt; ++i) {
                const TValue* Wi = wRow(i);
                const TValue li = m_Lambda[i];
                if (li == 0.0) continue;
                for (TIndex j = lo; j < hi; ++j) coef[j] = coef[j] - Wi[j] * li;
            }
        };
        if (schedule && std::int64_t(m_Wcnt) * m_NodeCnt >= kParallelNodeWork)
            forNodeRanges(*schedule, range);
        else
            range(0, m_NodeCnt);
    }

    static constexpr std::int64_t kParallelNodeWork = 1 << 16;

    // range(lo, hi) over slices of the nodes, each slice on one member.
    template <class Range>
    void forNodeRanges(Schedule& schedule, const Range& range) const {
        const std::int64_t N = m_NodeCnt;
        const std::int64_t slices = std::min<std::int64_t>(N, std::int64_t(kRunsPerMember) * schedule.team.size());
        schedule.team.forEach(std::uint32_t(slices), [&](std::uint32_t i) {
            range(TIndex(N * i / slices), TIndex(N * (i + 1) / slices));
        });
    }

    void sweepEdges(const TValue* coef) {
        placeCoefficients(coef);
#if PELMOR_VECTOR_COPIES
        if (m_Isa == VectorIsa::Avx512) return sweepEdgesAvx512();
        if (m_Isa == VectorIsa::Avx2) return sweepEdgesAvx2();
#endif
        sweepEdgesOn<2>();
    }

    // Without constraints every coefficient is 0, as the records start.
    void placeCoefficients(const TValue* coef) {
        if (m_Wcnt == 0) return;
        for (TIndex j = 0; j < m_NodeCnt; ++j) m_SweepNodes[j].coef = coef[j];
    }

    // Edges in visiting order; the table and ends of the one kSweepAhead
    // places on, and the records of the one 2 kSweepAhead places on, are
    // fetched ahead (round the end too: they are edges all the same). The
    // tables lie in visiting order, but the processor's own fetching ahead
    // falls behind while it also waits for the ends.
    // W: doubles per vector of the instruction set compiled for.
    template <int W>
    PELMOR_INLINE void sweepEdgesOn() {
        const std::size_t E = m_Edges.size();
        if (E == 0) return;
        const SweepView w = sweepView();
        std::size_t e = firstVisited(E);
        std::size_t near = (e + kSweepAhead) % E, far = (e + 2 * kSweepAhead) % E;
        for (std::size_t k = 0; k < E; ++k) {
            prefetchEdgeTable(w, near);
            prefetchNodes(w, near, far);
            updateEdge<W>(w, e);
            e = e + 1 == E ? 0 : e + 1;
            near = near + 1 == E ? 0 : near + 1;
            far = far + 1 == E ? 0 : far + 1;
        }
    }

    // The sweep's arrays as plain pointers, held in locals: a label store is
    // of a byte type, which may alias anything, and would otherwise make the
    // compiler read every array's address again after it.
    struct SweepView {
        const Edge* edges;
        const SweepNode* nodes;
        TValue* nodePot;
        TValue* const* edgePot;
        TLabel* label;
        std::pair<TLabel, TLabel>* edgeLabel;
    };

    SweepView sweepView() {
        return SweepView{m_Edges.data(), m_SweepNodes.data(), m_NodePot.data(),
                         m_EdgePotPtr.data(), m_Label.data(), m_EdgeLabel.data()};
    }

    // On sparse graphs an update waits mostly for its ends' data: fetch the
    // tables and labels of the update kAhead places on, and the records of
    // the one 2 kAhead places on.
    static constexpr std::size_t kAhead = 8;
    // The whole sweep in one stream fetches further ahead: with 3 labels an
    // update is short, and 8 places were less than the time the ends' data
    // takes to come in from L3 (measured 8, 12, 16, 24, 32: best 12-16).
    static constexpr std::size_t kSweepAhead = 16;

    PELMOR_INLINE static void prefetchNodes(const SweepView& w, std::size_t near, std::size_t far) {
#if defined(__GNUC__)
        const Edge a = w.edges[near];
        prefetchTable(w, w.nodes[a.first]);
        prefetchTable(w, w.nodes[a.second]);
        __builtin_prefetch(w.label + a.first, 1);
        __builtin_prefetch(w.label + a.second, 1);
        prefetchRecords(w, far);
#else
        (void)w, (void)near, (void)far;
#endif
    }

    // The two ends' records of update p.
    PELMOR_INLINE static void prefetchRecords(const SweepView& w, std::size_t p) {
#if defined(__GNUC__)
        const Edge b = w.edges[p];
        __builtin_prefetch(w.nodes + b.first);
        __builtin_prefetch(w.nodes + b.second);
#else
        (void)w, (void)p;
#endif
    }

    // The lines of the first four entries: a short table may cross a line.
    // (As an address, not a pointer: the table may end before.)
    PELMOR_INLINE static void prefetchTable(const SweepView& w, const SweepNode& n) {
#if defined(__GNUC__)
        const std::uintptr_t t = reinterpret_cast<std::uintptr_t>(w.nodePot + n.table);
        __builtin_prefetch(reinterpret_cast<const void*>(t), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(t + 3 * sizeof(TValue)), 1);
#else
        (void)w, (void)n;
#endif
    }

    // One run of the sweep, positions [from, to) of the schedule; every
    // update of the run touches nodes that no other update running at the
    // same time touches.
    void sweepRun(const SweepView& w, std::size_t from, std::size_t to) {
#if PELMOR_VECTOR_COPIES
        if (m_Isa == VectorIsa::Avx512) return sweepRunAvx512(w, from, to);
        if (m_Isa == VectorIsa::Avx2) return sweepRunAvx2(w, from, to);
#endif
        sweepRunOn<2>(w, from, to);
    }

    // The schedule's copies of the per-edge data stream as the plain sweep's
    // arrays do; the edge tables stay where they are, out of order, and are
    // fetched ahead with the ends' data.
    // Nothing past the run's end is fetched: those updates are other runs',
    // and their lines may be another core's.
    template <int W>
    PELMOR_INLINE static void sweepRunOn(const SweepView& w, std::size_t from, std::size_t to) {
        if (from == to) return;
        const std::size_t last = to - 1;
        startRun(w, from, last);
        for (std::size_t p = from; p != to; ++p) {
            const std::size_t near = std::min(p + kAhead, last);
            prefetchEdgeTable(w, near);
            prefetchNodes(w, near, std::min(p + 2 * kAhead, last));
            updateEdge<W>(w, p);
        }
    }

    // The data of the run's first updates, which the loop's fetching ahead
    // does not reach: the records of the first 2 kAhead, then the tables
    // and labels of the first kAhead. A run is a few hundred updates, and
    // without this every run would begin by waiting for them one by one.
    PELMOR_INLINE static void startRun(const SweepView& w, std::size_t from, std::size_t last) {
        for (std::size_t p = from; p <= std::min(from + 2 * kAhead - 1, last); ++p)
            prefetchRecords(w, p);
        for (std::size_t p = from; p <= std::min(from + kAhead - 1, last); ++p) {
            prefetchEdgeTable(w, p);
            prefetchNodes(w, p, p);
        }
    }

    // The sweep's view for `member` of the schedule: update p of the view is
    // update p of the schedule.
    SweepView scheduleView(Schedule& s, int member) {
        SweepView w = sweepView();
        w.edges = s.edges.data();
        w.edgePot = s.tables.data();
        w.edgeLabel = s.edgeLabel.data();
        w.label = s.labelScratch[member].data();
        return w;
    }

    // The first two lines of the table of update p. (As an address: the
    // table may end before the second.)
    PELMOR_INLINE static void prefetchEdgeTable(const SweepView& w, std::size_t p) {
#if defined(__GNUC__)
        const std::uintptr_t t = reinterpret_cast<std::uintptr_t>(w.edgePot[p]);
        __builtin_prefetch(reinterpret_cast<const void*>(t), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(t + 64), 1);
#else
        (void)w, (void)p;
#endif
    }

#if PELMOR_VECTOR_COPIES
    PELMOR_TARGET_AVX2 void sweepEdgesAvx2() { sweepEdgesOn<4>(); }
    PELMOR_TARGET_AVX512 void sweepEdgesAvx512() { sweepEdgesOn<8>(); }
    PELMOR_TARGET_AVX2 static void sweepRunAvx2(const SweepView& w, std::size_t from,
                                                std::size_t to) {
        sweepRunOn<4>(w, from, to);
    }
    PELMOR_TARGET_AVX512 static void sweepRunAvx512(const SweepView& w, std::size_t from,
                                                    std::size_t to) {
        sweepRunOn<8>(w, from, to);
    }
#endif

    // The runs shared out over the team.
    void sweepParallel(Schedule& s, const TValue* coef) {
        placeCoefficients(coef);
        ++s.sweep;
        s.finished.store(0, std::memory_order_relaxed);
        for (int t = 0; t < s.team.size(); ++t) s.claims[t].next.store(0, std::memory_order_relaxed);
        s.unsettled.store(false, std::memory_order_relaxed);
        s.team.run([&](int member) { sweepShare(s, member); });
        if (s.unsettled.load(std::memory_order_relaxed)) replayLabels(s);
    }

    // Until the sweep is over: the member's own next run if it may start,
    // else one of another member's, else a wait for the level to end (or,
    // with point-to-point waits, for any run to end). A run is claimed only
    // when it can start at once, so no member holds up others while it
    // waits or sleeps; and the earliest unfinished run can always start, so
    // the sweep always goes on.
    void sweepShare(Schedule& s, int member) {
        const int T = s.team.size();
        const std::uint32_t all = std::uint32_t(s.runs.size());
        for (std::uint32_t f; (f = s.finished.load(std::memory_order_acquire)) < all;) {
            bool took = takeRun(s, member, member, f);
            for (int k = 1; k < T && !took; ++k) took = takeRun(s, member, (member + k) % T, f);
            if (took) continue;
            const std::uint32_t end = s.pointToPoint ? f + 1 : s.runs[f].levelEnd;
            s.team.waitUntil([&] { return s.finished.load(std::memory_order_acquire) >= end; });
        }
    }

    // Runs member t's next run on `member` if it may start (f runs done);
    // true also when another member claimed it first (look again).
    bool takeRun(Schedule& s, int member, int t, std::uint32_t f) {
        std::atomic<std::uint32_t>& next = s.claims[t].next;
        std::uint32_t i = next.load(std::memory_order_relaxed);
        const std::vector<std::uint32_t>& share = s.shares[t];
        if (i >= share.size() || !mayStart(s, share[i], f)) return false;
        if (!next.compare_exchange_strong(i, i + 1, std::memory_order_relaxed)) return true;
        const SweepRun& r = s.runs[share[i]];
        std::fill(s.edgeLabel.data() + r.begin, s.edgeLabel.data() + r.end, kNoPair);
        sweepRun(scheduleView(s, member), r.begin, r.end);
        settleRun(s, r);
        s.done(share[i]);
        return true;
    }

    // Whether every run with an earlier update of run r's nodes is over.
    static bool mayStart(const Schedule& s, std::uint32_t r, std::uint32_t f) {
        if (s.runs[r].need > f) return false;
        for (std::uint32_t k = s.predStart[r]; k < s.predStart[r + 1]; ++k)
            if (!s.isDone(s.preds[k])) return false;
        return true;
    }

    // A label is below its node's label count, which a TLabel holds: the
    // largest TLabel is no label.
    static constexpr std::pair<TLabel, TLabel> kNoPair{std::numeric_limits<TLabel>::max(),
                                                       std::numeric_limits<TLabel>::max()};

    // The pairs run r chose into m_EdgeLabel, and into m_Label those of
    // its nodes' last updates, as the plain sweep leaves them, while they
    // are in cache. A run's edges lie close together in the model's arrays
    // (a level is mostly one window of the visiting order; a piece is a
    // stretch of it), so members seldom write the same lines. An update
    // that chose nothing leaves its pair, and its ends' labels, as they
    // were before it: if it was a node's last, the sweep's choices are
    // replayed once it is over.
    void settleRun(Schedule& s, const SweepRun& r) {
        for (std::uint32_t p = r.begin; p < r.end; ++p) {
            const std::pair<TLabel, TLabel> chosen = s.edgeLabel[p];
            const std::uint8_t last = s.lastOf[p];
            if (chosen == kNoPair) {
                if (last != 0) s.unsettled.store(true, std::memory_order_relaxed);
                continue;
            }
            m_EdgeLabel[std::size_t(s.edgeAt[p])] = chosen;
            // First then second: an edge from a node to itself leaves the second.
            if (last & 1) m_Label[s.edges[p].first] = chosen.first;
            if (last & 2) m_Label[s.edges[p].second] = chosen.second;
        }
    }

    // The node labels as the updates wrote them one after another (a node's
    // updates keep their order in the schedule).
    void replayLabels(const Schedule& s) {
        for (std::size_t p = 0; p < s.edges.size(); ++p) {
            if (s.edgeLabel[p] == kNoPair) continue;
            m_Label[s.edges[p].first] = s.edgeLabel[p].first;
            m_Label[s.edges[p].second] = s.edgeLabel[p].second;
        }
    }

    // The sweep's levels: per edge the length of the longest chain of
    // earlier updates sharing a node that ends at it.
    struct Levels {
        std::vector<TIndex> level;       // per edge
        std::vector<TIndex> next;        // per node, its last update's level + 1 (0: none)
        TIndex count = 0;
        std::vector<std::size_t> start;  // per level where it starts in level order; last E
        std::vector<double> work;        // per level, its updates' work
    };

    static constexpr int kMaxThreads = 256;

    // The team and schedule for `threads`, or none when the model would run
    // no faster on more than one; decided at the first call for each count.
    // The visiting order cut into pieces where that pipelines, else levels.
    Schedule* scheduleFor(int threads) {
        if (threads == m_ScheduledFor) return m_Schedule.get();
        m_Schedule.reset();
        const int T = threadsForWork(threads);
        if (T > 1) m_Schedule = pipelineSchedule(T);
        if (T > 1 && !m_Schedule) {
            Levels levels;  // counted once, for both steps
            const int TL = usefulThreads(T, levels);
            if (TL > 1) m_Schedule = buildSchedule(TL, levels);
        }
        m_ScheduledFor = threads;
        return m_Schedule.get();
    }

    // At most `threads`, each with m_EntriesPerThread table entries at least.
    int threadsForWork(int threads) const {
        if (threads <= 1 || m_Edges.empty()) return 1;
        if (m_EntriesPerThread <= 0) return std::min(threads, kMaxThreads);
        const std::int64_t work = std::int64_t(m_EdgePot.size()) + std::int64_t(m_Wcnt) * m_NodeCnt;
        return int(std::max<std::int64_t>(
            1, std::min<std::int64_t>({threads, kMaxThreads, work / m_EntriesPerThread})));
    }

    // Of T members, as many as the levels keep busy: below a few updates or
    // a sixteenth of m_EntriesPerThread per member in an average level,
    // waiting for the levels to end costs more than sharing saves.
    int usefulThreads(int T, Levels& levels) const {
        if (m_EntriesPerThread <= 0) return T;
        sweepLevels(levels);
        const std::int64_t L = levels.count;
        const double levelWork = sweepWork() / double(L) / (double(m_EntriesPerThread) / 16);
        const std::int64_t most = std::min<std::int64_t>(
            {T, std::int64_t(m_Edges.size()) / (4 * L), std::int64_t(levelWork)});
        return int(std::max<std::int64_t>(most, 1));
    }

    // The updates' work summed (see updateWork).
    double sweepWork() const {
        return double(m_EdgePot.size()) + double(m_AgreeCnt) + 8.0 * double(m_Edges.size());
    }

    // Work of a window of the level floor (see sweepLevels): a few times
    // what a member must have, so that a level still has runs for every
    // member (on sparse200k_1M_3 with 4 threads, 1, 2, 4, 8 and 16 times
    // with one level per window: 4 and 8 best, the sweep 25-35% shorter
    // than with no floor; with two, 8 times was 3-10% shorter than 4).
    double levelWindow() const {
        return std::max(kRunWork, kLevelWindows * double(m_EntriesPerThread));
    }

    static constexpr double kLevelWindows = 8;
    static constexpr TIndex kLevelsPerWindow = 2;

    // The runs of a pipelined schedule: pieces of the visiting order, each
    // with its predecessors and its depth (the longest chain of pieces
    // before it, each a predecessor of the next).
    struct Pieces {
        std::vector<SweepRun> runs;
        std::vector<std::uint32_t> predStart{0}, preds, depth;
        std::vector<double> work;
        std::uint32_t longest = 0;  // depths
    };

    // The visiting order itself cut into runs, each waiting for the runs of
    // the earlier updates at its nodes, where every run has few of them and
    // the runs are many for their longest chain: a grid's rows then go down
    // in a pipeline, a piece of a row waiting for the piece before it and
    // the two above it, and each member streams along its rows' tables (in
    // level order a member reads one table per row, a row's length apart).
    // Null if not (a random graph: a run depends on most runs before it).
    std::unique_ptr<Schedule> pipelineSchedule(int T) const {
        Pieces pc;
        std::vector<TIndex> last;
        if (!cutPieces(pc, last, T)) return nullptr;
        auto s = std::make_unique<Schedule>(T);
        placeInOrder(*s, last);
        for (detail::RawArray<TLabel>& scratch : s->labelScratch) scratch.allocate(std::size_t(m_NodeCnt));
        sharePieces(*s, pc);
        return s;
    }

    // Pieces of an eighth of m_EntriesPerThread's work, or of one update
    // each when every model is shared out.
    double pieceWork() const { return double(m_EntriesPerThread) / 8; }

    // The pieces, their predecessors and depths into `pc`, and per node its
    // last update's position into `last`. A piece ends at pieceWork(), and
    // where an update's level is below the one before it: the walk has
    // moved to another stretch of the graph (a grid's next row), and a
    // piece across both would chain the end of one row to the start of the
    // next. False as soon as a piece has more than kMostPredecessors, or
    // the pieces are too small to be worth claiming (levels that fall at
    // nearly every update: a random graph), or at the end if the pieces
    // number fewer than kPipelineWidth T times their longest chain.
    bool cutPieces(Pieces& pc, std::vector<TIndex>& last, int T) const {
        const std::size_t E = m_Edges.size(), first = firstVisited(E), N = std::size_t(m_NodeCnt);
        std::vector<std::uint32_t> lastRun(N, kNoRun), seen;
        std::vector<TIndex> next(N, 0);  // per node, its last update's level + 1
        last.assign(N, -1);
        PieceCut cut;
        for (std::size_t k = 0; k < E; ++k) {
            const std::size_t e = visitedAt(k, E, first);
            const Edge uv = m_Edges[e];
            const TIndex l = std::max(next[std::size_t(uv.first)], next[std::size_t(uv.second)]);
            if (k > cut.begin && (cut.work >= pieceWork() || l < cut.level)) {
                closePiece(pc, cut, k, seen);
                if (pieceWork() > 0 && pc.runs.size() > 2 * cut.total / pieceWork() + kFewPieces)
                    return false;
            }
            cut.level = l;
            const std::uint32_t r = std::uint32_t(pc.runs.size());
            for (const TIndex j : {uv.first, uv.second}) {
                next[std::size_t(j)] = l + 1;
                last[std::size_t(j)] = TIndex(k);
                if (!addPredecessor(j, r, lastRun, seen, pc.preds)) continue;
                cut.depth = std::max(cut.depth, pc.depth[pc.preds.back()] + 1);
                if (pc.preds.size() - pc.predStart.back() > kMostPredecessors) return false;
            }
            cut.work += updateWork(uv);
            cut.total += updateWork(uv);
        }
        closePiece(pc, cut, E, seen);
        return pc.runs.size() >= std::size_t(kPipelineWidth) * std::size_t(T) * pc.longest;
    }

    // The piece cutPieces is filling: from `begin`, its work and depth so
    // far, the level of its last update; the work of all pieces so far.
    struct PieceCut {
        std::size_t begin = 0;
        double work = 0, total = 0;
        std::uint32_t depth = 0;
        TIndex level = 0;
    };

    // Pieces beyond twice the full ones that the work so far would make.
    static constexpr double kFewPieces = 16;

    // The piece [cut.begin, end) into `pc`; `cut` starts the next at end.
    static void closePiece(Pieces& pc, PieceCut& cut, std::size_t end, std::vector<std::uint32_t>& seen) {
        pc.runs.push_back(SweepRun{std::uint32_t(cut.begin), std::uint32_t(end), 0, 0});
        pc.predStart.push_back(std::uint32_t(pc.preds.size()));
        pc.depth.push_back(cut.depth);
        pc.work.push_back(cut.work);
        seen.push_back(kNoRun);
        pc.longest = std::max(pc.longest, cut.depth + 1);
        cut.begin = end;
        cut.work = 0;
        cut.depth = 0;
    }

    static constexpr int kPipelineWidth = 2;

    // The schedule's per-edge data in visiting order (update k of the
    // schedule is the k-th visited), copied by the team.
    // (`last`: per node, its last update's place in the visiting order.)
    void placeInOrder(Schedule& s, const std::vector<TIndex>& last) const {
        const std::size_t E = m_Edges.size(), first = firstVisited(E);
        allocatePlaces(s);
        const std::size_t pieces =
            std::min<std::size_t>(E, kRunsPerMember * std::size_t(s.team.size()));
        s.team.forEach(std::uint32_t(pieces), [&](std::uint32_t c) {
            for (std::size_t k = E * c / pieces, end = E * (c + 1) / pieces; k < end; ++k) {
                const std::size_t e = visitedAt(k, E, first);
                const TIndex p = TIndex(k);
                placeEdge(s, p, e, last[m_Edges[e].first] == p, last[m_Edges[e].second] == p);
            }
        });
    }

    // The schedule's per-edge arrays, left for the team to write first.
    void allocatePlaces(Schedule& s) const {
        const std::size_t E = m_Edges.size();
        s.edges.allocate(E);
        s.tables.allocate(E);
        s.edgeLabel.allocate(E);
        s.edgeAt.allocate(E);
        s.lastOf.allocate(E);
    }

    // Update p of the schedule is edge e, the last update of its first end
    // and of its second end or not.
    void placeEdge(Schedule& s, TIndex p, std::size_t e, bool lastOfFirst, bool lastOfSecond) const {
        s.edges[p] = m_Edges[e];
        s.tables[p] = m_EdgePotPtr[e];
        s.edgeLabel[p] = kNoPair;
        s.edgeAt[p] = TIndex(e);
        s.lastOf[p] = std::uint8_t((lastOfFirst ? 1 : 0) | (lastOfSecond ? 2 : 0));
    }

    // The pieces as the schedule's runs, with their predecessors; the
    // pieces of each depth, in visiting order, shared out in T contiguous
    // parts of about equal work (a member keeps about the same stretch of
    // the rows from depth to depth), the members' shares depth by depth.
    void sharePieces(Schedule& s, Pieces& pc) const {
        const std::uint32_t R = std::uint32_t(pc.runs.size()), D = pc.longest;
        const int T = s.team.size();
        s.runs = std::move(pc.runs);
        s.predStart = std::move(pc.predStart);
        s.preds = std::move(pc.preds);
        s.pointToPoint = true;
        startDoneMarks(s);
        // at[d]: where depth d starts in `order`, the runs depth by depth.
        std::vector<std::uint32_t> at(D + 1, 0), order(R);
        std::vector<double> total(D, 0.0);
        for (std::uint32_t r = 0; r < R; ++r) {
            ++at[pc.depth[r] + 1];
            total[pc.depth[r]] += pc.work[r];
        }
        for (std::uint32_t d = 0; d < D; ++d) at[d + 1] += at[d];
        for (std::uint32_t r = 0; r < R; ++r) order[at[pc.depth[r]]++] = r;
        double done = 0;
        for (std::uint32_t k = 0; k < R; ++k) {
            const std::uint32_t r = order[k];
            if (k > 0 && pc.depth[order[k - 1]] != pc.depth[r]) done = 0;
            s.shares[std::min(T - 1, int(done * T / total[pc.depth[r]]))].push_back(r);
            done += pc.work[r];
        }
    }

    // The one pass that cannot be shared out, kept to the levels alone. (Per
    // node the level after its last update so far: a small array that stays
    // in cache, where the edges' levels would be looked up at random.)
    // An update's level is at least kLevelsPerWindow times the number of
    // its window, the visiting order being cut into windows of
    // levelWindow() work. Left to the lowest level their chains allow, a
    // random graph's updates spread each level over a third of the visiting
    // order, and a level's updates read their tables (which lie in visiting
    // order) one here, one there, each a miss. With the floor a level is
    // mostly one window, whose tables its members read along the lines.
    // The window's second level takes its updates that follow an earlier
    // one of the window at a node (about a tenth on a random graph): with
    // one level per window they opened the next window's level, and as the
    // first in its visiting order all fell to one member, whose runs then
    // cost three times the others' (their node and table lines had just
    // been written on other cores). A grid's or a chain's levels rise
    // faster than the floor and stay as they were.
    void sweepLevels(Levels& lv) const {
        const std::size_t E = m_Edges.size(), first = firstVisited(E);
        const std::size_t perWindow = std::max<std::size_t>(
            1, std::size_t(double(E) * levelWindow() / std::max(1.0, sweepWork())));
        std::vector<TIndex>& next = lv.next;
        next.assign(m_NodeCnt, 0);
        lv.level.resize(E);
        TIndex count = 0, floor = 0;
        for (std::size_t k = 0, left = perWindow; k < E; ++k, --left) {
            if (left == 0) {
                // No further than the level after the last one so far, so
                // that no level is empty.
                floor = std::min(floor + kLevelsPerWindow, count);
                left = perWindow;
            }
            const std::size_t e = visitedAt(k, E, first);
            const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
            const TIndex l = std::max({next[u], next[v], floor});
            lv.level[e] = l;
            next[u] = next[v] = l + 1;
            count = std::max(count, l + 1);
        }
        lv.count = count;
    }

    // Every level, in visiting order within it, cut into runs of about equal
    // work: enough runs for the members to balance their loads and to take
    // over the share of a member that is not running, few enough that a run
    // is worth claiming.
    // `levels`: if counted already.
    std::unique_ptr<Schedule> buildSchedule(int T, Levels& levels) const {
        if (levels.level.empty()) sweepLevels(levels);
        auto s = std::make_unique<Schedule>(T);
        orderByLevel(levels, *s);
        for (detail::RawArray<TLabel>& scratch : s->labelScratch) scratch.allocate(std::size_t(m_NodeCnt));
        cutLevels(levels, *s);
        listPredecessors(*s);
        return s;
    }

    // The schedule's per-edge data in level order, visiting order within a
    // level, and which updates are their nodes' last; each level's start
    // and work into `lv`. The team shares the work: the visiting order is
    // cut into pieces, and a piece's edges of a level go after those of
    // the pieces before it.
    void orderByLevel(Levels& lv, Schedule& s) const {
        const std::size_t E = m_Edges.size(), L = std::size_t(lv.count);
        const std::size_t pieces = std::max<std::size_t>(
            1, std::min<std::size_t>(kRunsPerMember * std::size_t(s.team.size()), E / L));
        allocatePlaces(s);
        // at[c L + l]: first the count of piece c's edges in level l, then
        // the position of the next of them; work[c L + l]: their work.
        std::vector<std::size_t> at(pieces * L, 0);
        std::vector<double> work(pieces * L, 0.0);
        s.team.forEach(std::uint32_t(pieces), [&](std::uint32_t c) {
            forPiece(c, pieces, [&](std::size_t e) {
                const std::size_t l = std::size_t(lv.level[e]);
                ++at[c * L + l];
                work[c * L + l] += updateWork(m_Edges[e]);
            });
        });
        lv.start.assign(L + 1, 0);
        lv.work.assign(L, 0.0);
        for (std::size_t l = 0, p = 0; l < L; ++l) {
            lv.start[l] = p;
            for (std::size_t c = 0; c < pieces; ++c) {
                const std::size_t n = at[c * L + l];
                at[c * L + l] = p;
                p += n;
                lv.work[l] += work[c * L + l];
            }
        }
        lv.start[L] = E;
        s.team.forEach(std::uint32_t(pieces), [&](std::uint32_t c) {
            forPiece(c, pieces, [&](std::size_t e) {
                const TIndex l = lv.level[e], p = TIndex(at[c * L + std::size_t(l)]++);
                const Edge uv = m_Edges[e];
                // A node's levels rise from update to update: one is its last.
                placeEdge(s, p, e, lv.next[uv.first] == l + 1, lv.next[uv.second] == l + 1);
            });
        });
    }

    // edge(e) for the edges of piece c of `pieces` of the visiting order, in
    // visiting order.
    template <class Edgewise>
    void forPiece(std::size_t c, std::size_t pieces, const Edgewise& edge) const {
        const std::size_t E = m_Edges.size(), first = firstVisited(E);
        for (std::size_t k = E * c / pieces, end = E * (c + 1) / pieces; k < end; ++k)
            edge(visitedAt(k, E, first));
    }

    // A run's work is worth about this many table entries at least.
    static constexpr double kRunWork = 4096;
    static constexpr int kRunsPerMember = 8;

    // Work of one update: its table entries, node entries and a fixed part.
    double updateWork(const Edge& uv) const {
        const double du = m_NodeDim[uv.first], dv = m_NodeDim[uv.second];
        return du * dv + du + dv + 8;
    }

    // Every level cut into runs by the team, each level's runs after the
    // earlier levels' (their counts known from the levels' sizes and work),
    // then each member's share listed level by level.
    void cutLevels(const Levels& lv, Schedule& s) const {
        const std::size_t L = std::size_t(lv.count);
        const int T = s.team.size();
        std::vector<std::uint32_t> first(L + 1, 0);
        for (std::size_t l = 0; l < L; ++l)
            first[l + 1] = first[l] + runsOf(lv.start[l + 1] - lv.start[l], lv.work[l], T);
        s.runs.resize(first[L]);
        std::vector<int> member(first[L]);
        s.team.forEach(std::uint32_t(L), [&](std::uint32_t l) {
            cutLevel(s, lv.start[l], lv.start[l + 1], lv.work[l], first[l], first[l + 1], member.data());
        });
        for (std::uint32_t r = 0; r < first[L]; ++r) s.shares[member[r]].push_back(r);
    }

    // Each run's predecessors, the runs of the updates before its updates
    // at the same nodes, where every run has at most kMostPredecessors: a
    // grid's run then waits for the two or three runs of the level before
    // that share its nodes rather than for the whole level, and members
    // need not meet at every level's end. (A random graph's runs depend on
    // most runs of the level before; there the walk stops early, and the
    // runs wait for levels.)
    void listPredecessors(Schedule& s) const {
        const std::uint32_t R = std::uint32_t(s.runs.size());
        startDoneMarks(s);
        std::vector<std::uint32_t> lastRun(std::size_t(m_NodeCnt), kNoRun), seen(R, kNoRun);
        s.predStart.assign(R + 1, 0);
        s.pointToPoint = true;
        for (std::uint32_t r = 0; r < R && s.pointToPoint; ++r) {
            for (std::uint32_t p = s.runs[r].begin; p < s.runs[r].end; ++p)
                for (const TIndex j : {s.edges[p].first, s.edges[p].second})
                    addPredecessor(j, r, lastRun, seen, s.preds);
            s.predStart[r + 1] = std::uint32_t(s.preds.size());
            s.pointToPoint = s.predStart[r + 1] - s.predStart[r] <= kMostPredecessors;
        }
        if (!s.pointToPoint) {
            s.preds.clear();
            s.predStart.assign(R + 1, 0);
            return;
        }
        for (SweepRun& run : s.runs) run.need = 0;
    }

    static constexpr std::uint32_t kMostPredecessors = 16;
    static constexpr std::uint32_t kNoRun = ~std::uint32_t(0);

    // Run r updates node j: the run that updated j last, if another one and
    // not yet listed for r (seen[q] == r), is one of r's predecessors. True
    // if it was added to preds.
    static bool addPredecessor(TIndex j, std::uint32_t r, std::vector<std::uint32_t>& lastRun,
                               std::vector<std::uint32_t>& seen, std::vector<std::uint32_t>& preds) {
        const std::uint32_t q = lastRun[std::size_t(j)];
        lastRun[std::size_t(j)] = r;
        if (q == kNoRun || q == r || seen[q] == r) return false;
        seen[q] = r;
        preds.push_back(q);
        return true;
    }

    // Every run's "done in sweep" mark at 0 (no sweep yet).
    static void startDoneMarks(Schedule& s) {
        const std::size_t R = s.runs.size();
        s.doneIn.reset(new std::atomic<std::uint32_t>[R]);
        for (std::size_t r = 0; r < R; ++r) s.doneIn[r].store(0, std::memory_order_relaxed);
    }

    // Runs of a level of `size` updates and work `total` for T members.
    static std::uint32_t runsOf(std::size_t size, double total, int T) {
        const double most = std::min<double>(double(size), double(kRunsPerMember) * T);
        return std::uint32_t(std::max(1.0, std::min(most, std::floor(total / kRunWork))));
    }

    // The level s.edges[lo, hi), of work `total`, as runs [need, levelEnd)
    // of s.runs, shared out in T contiguous parts of about equal work
    // (member[r]: run r's member).
    void cutLevel(Schedule& s, std::size_t lo, std::size_t hi, double total, std::uint32_t need,
                  std::uint32_t levelEnd, int* member) const {
        const int T = s.team.size();
        const std::uint32_t runs = levelEnd - need;
        double done = 0;
        std::size_t begin = lo;
        for (std::uint32_t r = 1; r <= runs; ++r) {
            member[need + r - 1] = std::min(T - 1, int(done * T / total));
            std::size_t end = begin;
            const double upTo = total * r / runs;
            while (end < hi && (r == runs || done < upTo || end == begin))
                done += updateWork(s.edges[end++]);
            s.runs[need + r - 1] = SweepRun{std::uint32_t(begin), std::uint32_t(end), need, levelEnd};
            begin = end;
        }
    }

    // Block-coordinate update of one edge: absorb the two node tables (with
    // their coefficient terms) into the edge table, choose the best pair, and
    // hand half of each max-marginal back to each end. W: doubles per vector.
    template <int W>
    PELMOR_INLINE static void updateEdge(const SweepView& w, std::size_t e) {
        const TIndex u = w.edges[e].first, v = w.edges[e].second;
        const SweepNode a = w.nodes[u], b = w.nodes[v];
        // Few labels: the same loops unrolled for the exact size.
        if (a.dim == b.dim) {
            switch (a.dim) {
                case 2: return updateEdgeSmall<2>(w, e, u, v, a, b);
                case 3: return updateEdgeSmall<3>(w, e, u, v, a, b);
                case 4: return updateEdgeSmall<4>(w, e, u, v, a, b);
#if PELMOR_VECTOR_COPIES
                case 8: return updateEdgeLanes<8 / W, W>(w, e, u, v, a, b);
                case 16: return updateEdgeLanes<16 / W, W>(w, e, u, v, a, b);
                // Longer rows fit the registers only in vectors of 4 or 8.
                case 32:
                    if constexpr (W >= 4) return updateEdgeLanes<32 / W, W>(w, e, u, v, a, b);
                    break;
                case 64:
                    if constexpr (W >= 4) return updateEdgeLanes<64 / W, W>(w, e, u, v, a, b);
                    break;
#endif
                default: break;
            }
        }
#if PELMOR_VECTOR_COPIES
        if (a.dim > 0 && b.dim > 0) return updateEdgeWide<W>(w, e, u, v, a, b);
#endif
        updateEdgeAny(w, e, u, v, a, b);
    }

#if PELMOR_VECTOR_COPIES
    // Both ends have D = N W labels: the steps of updateEdgeAny with a row
    // of the table in N vectors of W lanes, and the second end's values,
    // coefficient terms and column maxima in registers for the whole table.
    // Every lane does the plain loops' operations in their order; only the
    // row maxima and the table's are taken across lanes, in another order.
    // For values that are never NaN that gives the same maximum, but for
    // the sign of a zero, and there the fold keeps the lowest lane of equal
    // values: a combined entry is -0 only in column 0 (k c_v is -0 only for
    // k = 0, a coefficient being 0.0 less products, never -0), the first
    // value of lane 0, so the fold's zero is the first zero of the row.
    template <int N, int W>
    PELMOR_INLINE static void updateEdgeLanes(const SweepView& w, std::size_t e, TIndex u, TIndex v,
                                              const SweepNode& a, const SweepNode& b) {
        using V = typename lanes::Of<W>::V;
        static_assert(N * W + W <= 256, "place numbers past the last place");
        TValue* Nu = w.nodePot + a.table;
        TValue* Nv = w.nodePot + b.table;
        TValue* T = w.edgePot[e];
        V nv[N], coefTerm[N], colMax[N], rowMax[N], low;
        lanes::splat(low, -kInf);
        for (int i = 0; i < N; ++i) {
            lanes::load(nv[i], Nv, i);
            lanes::numbers(coefTerm[i], i);
            coefTerm[i] = coefTerm[i] * b.coef;
            colMax[i] = low;
        }
        alignas(64) TValue rowStart[N * W];
        startRows<N, V>(Nu, a.coef, rowStart);
        if (b.coef == 0) {
            // Then every k c_v is 0 or every one -0, and adding it after
            // N_u(j) + j c_u + N_v(k) gives what adding it to N_v(k) first
            // does (+0 only turns a -0 sum into 0, and that sum is -0 only
            // if both terms are): one addition per entry less.
            for (int i = 0; i < N; ++i) nv[i] = nv[i] + coefTerm[i];
            absorbTable<N, false>(T, rowStart, nv, coefTerm, colMax, rowMax);
        } else {
            absorbTable<N, true>(T, rowStart, nv, coefTerm, colMax, rowMax);
        }

        V best;
        maxOfLanes<N>(best, rowMax);
        if (best[0] > -kInf) {
            const int bestRow = firstAtLeastOfLanes<N>(rowMax, best[0]);
            V row[N];
            for (int i = 0; i < N; ++i) lanes::load(row[i], T + bestRow * N * W, i);
            chooseLabels(w, e, u, v, bestRow, firstAtLeastOfLanes<N>(row, best[0]));
        }
        handBackOfLanes<N>(T, Nu, Nv, a.coef, rowMax, colMax, coefTerm);
    }

    // Lanes: V holds W doubles; a table of D = N W labels a side has its
    // row j in N vectors starting at T + j D.
    template <typename V>
    static constexpr int kWidth = int(sizeof(V) / sizeof(TValue));

    // N_u(j) + j c_u for every row j, to be spread over a vector per row.
    template <int N, typename V>
    PELMOR_INLINE static void startRows(const TValue* Nu, TValue cu, TValue* start) {
        V x, j;
        for (int i = 0; i < N; ++i) {
            lanes::load(x, Nu, i);
            lanes::numbers(j, i);
            lanes::store(start, i, x + j * cu);
        }
    }

    // Every row, W rows at a time; lane r of rowMax[g] is row g W + r's maximum.
    template <int N, bool terms, typename V>
    PELMOR_INLINE static void absorbTable(TValue* T, const TValue* start, const V* nv,
                                          const V* coefTerm, V* colMax, V* rowMax) {
        constexpr int W = kWidth<V>;
        for (int g = 0; g < N; ++g)
            absorbRowsOfLanes<N, terms>(T + g * W * N * W, start + g * W, nv, coefTerm, colMax,
                                        rowMax[g]);
    }

    // W rows from `row`: t = ((start + N_v(k)) + k c_v) + T(j, k) stored
    // (without `terms`, N_v(k) holds k c_v already), and folded lane by lane
    // into the column maxima (rows in order, as the plain loop) and into
    // the rows' maxima from -1e20; lane r of rowMax then holds row r's.
    template <int N, bool terms, typename V>
    PELMOR_INLINE static void absorbRowsOfLanes(TValue* row, const TValue* start, const V* nv,
                                                const V* coefTerm, V* colMax, V& rowMax) {
        constexpr int W = kWidth<V>;
        V m[W], low;
        lanes::splat(low, -kInf);
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r, row += N * W) {
            const TValue a = start[r];  // a scalar operand (see absorbRowWide)
            V x;
            m[r] = low;
            for (int i = 0; i < N; ++i) {
                lanes::load(x, row, i);
                const V t = (terms ? (a + nv[i]) + coefTerm[i] : a + nv[i]) + x;
                lanes::store(row, i, t);
                colMax[i] = t > colMax[i] ? t : colMax[i];
                m[r] = t > m[r] ? t : m[r];
            }
        }
        lanes::foldEach(m);
        rowMax = m[0];
    }

    // Every lane of m: the largest lane of x[0..N).
    template <int N, typename V>
    PELMOR_INLINE static void maxOfLanes(V& m, const V* x) {
        m = x[0];
        for (int i = 1; i < N; ++i) m = x[i] > m ? x[i] : m;
        lanes::foldLanes<false>(m);
    }

    // The first place among the lanes of x[0..N) whose value is at least v
    // (one is): the lowest place number among those lanes (as doubles:
    // 64-bit integer lanes have no compare before SSE4.2).
    template <int N, typename V>
    PELMOR_INLINE static int firstAtLeastOfLanes(const V* x, TValue v) {
        V p, at, bar;
        lanes::numbers(p, N);  // past every place
        lanes::splat(bar, v);
        for (int i = N - 1; i >= 0; --i) {
            lanes::numbers(at, i);
            p = x[i] >= bar ? at : p;
        }
        lanes::foldLanes<true>(p);
        return int(p[0]);
    }

    // handBack on lanes: half of each maximum to each end, the edge
    // reparametrised by them, the coefficient terms taken out.
    template <int N, typename V>
    PELMOR_INLINE static void handBackOfLanes(TValue* T, TValue* Nu, TValue* Nv, TValue cu,
                                              const V* rowMax, const V* colMax, const V* coefTerm) {
        constexpr int W = kWidth<V>;
        alignas(64) TValue hu[N * W];
        V hv[N], h, j, x;
        for (int i = 0; i < N; ++i) {
            h = rowMax[i] * 0.5;
            lanes::store(hu, i, h);
            lanes::numbers(j, i);
            lanes::store(Nu, i, h - j * cu);
            hv[i] = colMax[i] * 0.5;
            lanes::store(Nv, i, hv[i] - coefTerm[i]);
        }
#pragma GCC unroll 16
        for (int r = 0; r < N * W; ++r, T += N * W) {
            const TValue hr = hu[r];  // a scalar operand (see absorbRowWide)
            for (int i = 0; i < N; ++i) {
                lanes::load(x, T, i);
                lanes::store(T, i, x - (hr + hv[i]));
            }
        }
    }

    // Any label counts (both at least 1): the steps of updateEdgeAny with a
    // row in vectors of W lanes and its last dv % W columns in vectors of 4
    // and 2 lanes where they fill one, then one by one (a masked move stalls
    // the load that next reads the same place; with 8 lanes, 255 labels
    // leave 7 columns, a tenth of a row's work one by one). As in
    // updateEdgeLanes only the row maxima are taken across lanes, and lane 0
    // of a row's first vector holds column 0, the only column whose
    // combined entry can be -0; the shorter vectors and the columns one by
    // one come after every full vector's, in column order, as in the plain
    // scan.
    template <int W>
    PELMOR_INLINE static void updateEdgeWide(const SweepView& w, std::size_t e, TIndex u, TIndex v,
                                             const SweepNode& a, const SweepNode& b) {
        const bool terms = b.coef != 0;
        if constexpr (W >= 4) {
            if (a.dim * b.dim >= kCombineTwiceFrom)
                return terms ? updateWide<W, true, true>(w, e, u, v, a, b)
                             : updateWide<W, false, true>(w, e, u, v, a, b);
        }
        terms ? updateWide<W, true, false>(w, e, u, v, a, b)
              : updateWide<W, false, false>(w, e, u, v, a, b);
    }

    // With `twice` the first pass only reads the table (for its maxima) and
    // the second combines each entry again, from the same operands in the
    // same order, before it reparametrises it: each entry is written once,
    // not twice, which pays where the table streams from memory or the
    // outer caches. Smaller tables stay in the inner caches, where the
    // passes are bound by their instructions and the additions again cost
    // more, and so are the passes on 2 lanes.
    static constexpr int kCombineTwiceFrom = 2048;  // table entries

    // updateEdgeWide with (`terms`) or without a coefficient at the second
    // end, and (`twice`) or without a first pass that only reads the table.
    template <int W, bool terms, bool twice>
    PELMOR_INLINE static void updateWide(const SweepView& w, std::size_t e, TIndex u, TIndex v,
                                         const SweepNode& a, const SweepNode& b) {
        const int du = a.dim, dv = b.dim;
        TValue* Nu = w.nodePot + a.table;
        TValue* Nv = w.nodePot + b.table;
        TValue* T = w.edgePot[e];
        alignas(64) TValue nv[kMaxLabels], coefTerm[kMaxLabels], colMax[kMaxLabels];
        TValue rowStart[kMaxLabels], rowMaxima[kMaxLabels];
        takeSecondEnd(Nv, b.coef, dv, nv, coefTerm, colMax);
        // Without a coefficient k c_v joins N_v(k) first (see updateEdgeLanes).
        if (!terms)
            for (int k = 0; k < dv; ++k) nv[k] = nv[k] + coefTerm[k];

        typename lanes::Of<W>::V low;
        lanes::splat(low, -kInf);
        TValue best = -kInf;
        int bestRow = -1;
        for (int j = 0; j < du; ++j) {
            if (dv >= kLongRow) prefetchRowAhead(T + j * dv);
            rowStart[j] = Nu[j] + TValue(j) * a.coef;
            const TValue rm =
                absorbRowWide<terms, !twice>(T + j * dv, rowStart[j], low, nv, coefTerm, colMax, dv);
            rowMaxima[j] = rm;
            const bool better = rm > best;
            best = better ? rm : best;
            bestRow = better ? j : bestRow;
        }
        if (bestRow >= 0) {
            const TValue* row = T + bestRow * dv;
            TValue combinedRow[kMaxLabels];
            if (twice) row = combineRow<terms>(row, rowStart[bestRow], nv, coefTerm, dv, combinedRow);
            chooseLabels(w, e, u, v, bestRow, firstPlace(row, best));
        }
        handBackWide<W, terms, twice>(T, Nu, Nv, a.coef, rowStart, rowMaxima, colMax, nv, coefTerm,
                                      du, dv);
    }

    // Rows of long tables, as the first pass reaches them: the line
    // kRowAhead bytes on (as an address: the table may end before) is
    // fetched. The processor's own fetching ahead does not cross 4 KB pages,
    // which such a table crosses every few rows; one fetch a row, far ahead,
    // starts each page's stream before the pass gets there (one fetch a line
    // was slower: it holds the outstanding misses the stream needs).
    static constexpr int kLongRow = 128;                    // labels, 1 KB a row
    static constexpr std::uintptr_t kRowAhead = 64 * 1024;  // bytes
    PELMOR_INLINE static void prefetchRowAhead(const TValue* row) {
#if defined(__GNUC__)
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(row) + kRowAhead));
#else
        (void)row;
#endif
    }

    // The combined entries of columns [k, k + lanes of X) of a row that
    // starts at `start`: ((start + N_v(k)) + k c_v) + T(j, k), or without
    // `terms` (start + n) + T(j, k), nv then holding N_v(k) + k c_v.
    // (start: a scalar operand; a splat of it met in every row was built
    // lane by lane by GCC 12 in the AVX-512 copy.)
    // (Vectors pass out through a reference: returned, they would change
    // the calling convention of the copies without AVX.)
    template <bool terms, typename X>
    PELMOR_INLINE static void combinedAt(X& t, const TValue* row, TValue start, const TValue* nv,
                                         const TValue* coefTerm, int k) {
        X x, n, c;
        lanes::load(x, row + k, 0);
        lanes::load(n, nv + k, 0);
        if constexpr (terms) {
            lanes::load(c, coefTerm + k, 0);
            t = ((start + n) + c) + x;
        } else {
            t = (start + n) + x;
        }
    }

    // A row's combined entries into `out` (returned).
    template <bool terms>
    PELMOR_INLINE static const TValue* combineRow(const TValue* row, TValue start, const TValue* nv,
                                                  const TValue* coefTerm, int dv, TValue* out) {
        for (int k = 0; k < dv; ++k) combinedAt<terms>(out[k], row, start, nv, coefTerm, k);
        return out;
    }

    // The row's combined entries (stored in place with `keep`) and their
    // maximum (from -1e20) in one pass: the vectors lane by lane into the
    // column maxima and a running maximum, whose lanes are folded (lowest
    // lane first among equal values), then the columns left in shorter
    // vectors and one by one.
    template <bool terms, bool keep, typename V>
    PELMOR_INLINE static TValue absorbRowWide(TValue* row, TValue start, const V& low,
                                              const TValue* nv, const TValue* coefTerm,
                                              TValue* colMax, int dv) {
        constexpr int W = kWidth<V>;
        const int full = dv / W;
        V m = low, t, cm;
#pragma GCC unroll 4
        for (int i = 0; i < full; ++i) {
            combinedAt<terms>(t, row, start, nv, coefTerm, i * W);
            if (keep) lanes::store(row, i, t);
            lanes::load(cm, colMax, i);
            lanes::store(colMax, i, t > cm ? t : cm);
            m = t > m ? t : m;
        }
        lanes::foldLanes<false>(m);
        TValue rm = m[0];
        int k = full * W;
        if constexpr (W >= 8) absorbPart<terms, keep, 4>(row, start, nv, coefTerm, colMax, dv, k, rm);
        if constexpr (W >= 4) absorbPart<terms, keep, 2>(row, start, nv, coefTerm, colMax, dv, k, rm);
        for (; k < dv; ++k) {
            TValue t1;
            combinedAt<terms>(t1, row, start, nv, coefTerm, k);
            if (keep) row[k] = t1;
            colMax[k] = t1 > colMax[k] ? t1 : colMax[k];
            rm = t1 > rm ? t1 : rm;
        }
        return rm;
    }

    // The row's columns [k, k + P), if as many are left, in one vector of P
    // lanes (k then moves past them): combined (stored with `keep`), into
    // the column maxima, and their maximum after the earlier columns'
    // (strict >, the earlier kept). Its fold keeps lane 0 among equal
    // values, and lane 0 is column 0, the only one that can be -0, when no
    // full vector came before.
    template <bool terms, bool keep, int P>
    PELMOR_INLINE static void absorbPart(TValue* row, TValue start, const TValue* nv,
                                         const TValue* coefTerm, TValue* colMax, int dv, int& k,
                                         TValue& rm) {
        using U = typename lanes::Of<P>::V;
        if (dv - k < P) return;
        U t, cm, m;
        combinedAt<terms>(t, row, start, nv, coefTerm, k);
        if (keep) lanes::store(row + k, 0, t);
        lanes::load(cm, colMax + k, 0);
        lanes::store(colMax + k, 0, t > cm ? t : cm);
        lanes::splat(m, -kInf);
        m = t > m ? t : m;
        lanes::foldLanes<false>(m);
        rm = m[0] > rm ? m[0] : rm;
        k += P;
    }

    // The entries of columns [k, k + lanes of X) as the first pass left
    // them combined: stored in the table, or combined again.
    template <bool terms, bool twice, typename X>
    PELMOR_INLINE static void absorbedAt(X& x, const TValue* row, TValue start, const TValue* nv,
                                         const TValue* coefTerm, int k) {
        if constexpr (twice)
            combinedAt<terms>(x, row, start, nv, coefTerm, k);
        else
            lanes::load(x, row + k, 0);
    }

    // handBack with the rows' loops on vectors, their last columns in
    // shorter vectors and one by one.
    template <int W, bool terms, bool twice>
    PELMOR_INLINE static void handBackWide(TValue* T, TValue* Nu, TValue* Nv, TValue cu,
                                           const TValue* rowStart, TValue* rowMaxima,
                                           TValue* colMax, const TValue* nv,
                                           const TValue* coefTerm, int du, int dv) {
        for (int j = 0; j < du; ++j) rowMaxima[j] = rowMaxima[j] * 0.5;
        for (int k = 0; k < dv; ++k) colMax[k] = colMax[k] * 0.5;
        for (int j = 0; j < du; ++j, T += dv)
            reparametriseRowWide<W, terms, twice>(T, rowStart[j], rowMaxima[j], colMax, nv, coefTerm, dv);
        for (int j = 0; j < du; ++j) Nu[j] = rowMaxima[j] - TValue(j) * cu;
        for (int k = 0; k < dv; ++k) Nv[k] = colMax[k] - coefTerm[k];
    }

    // reparametriseRow with each entry as the first pass left it combined.
    template <int W, bool terms, bool twice>
    PELMOR_INLINE static void reparametriseRowWide(TValue* row, TValue start, TValue h,
                                                   const TValue* colHalf, const TValue* nv,
                                                   const TValue* coefTerm, int dv) {
        using V = typename lanes::Of<W>::V;
        const int full = dv / W;
        V x, hv;
#pragma GCC unroll 4
        for (int i = 0; i < full; ++i) {
            absorbedAt<terms, twice>(x, row, start, nv, coefTerm, i * W);
            lanes::load(hv, colHalf, i);
            lanes::store(row, i, x - (h + hv));
        }
        int k = full * W;
        if constexpr (W >= 8)
            reparametrisePart<terms, twice, 4>(row, start, h, colHalf, nv, coefTerm, dv, k);
        if constexpr (W >= 4)
            reparametrisePart<terms, twice, 2>(row, start, h, colHalf, nv, coefTerm, dv, k);
        for (; k < dv; ++k) {
            TValue x1;
            absorbedAt<terms, twice>(x1, row, start, nv, coefTerm, k);
            row[k] = x1 - (h + colHalf[k]);
        }
    }

    // The row's columns [k, k + P) reparametrised, if as many are left, in
    // one vector of P lanes; k then moves past them.
    template <bool terms, bool twice, int P>
    PELMOR_INLINE static void reparametrisePart(TValue* row, TValue start, TValue h,
                                                const TValue* colHalf, const TValue* nv,
                                                const TValue* coefTerm, int dv, int& k) {
        using U = typename lanes::Of<P>::V;
        if (dv - k < P) return;
        U x, hv;
        absorbedAt<terms, twice>(x, row, start, nv, coefTerm, k);
        lanes::load(hv, colHalf + k, 0);
        lanes::store(row + k, 0, x - (h + hv));
        k += P;
    }
#endif

    // The second end's table copied, its coefficient terms, and the column
    // maxima's start: what both kernels read while they absorb the rows.
    PELMOR_INLINE static void takeSecondEnd(const TValue* Nv, TValue cv, int dv, TValue* nv,
                                            TValue* coefTerm, TValue* colMax) {
        for (int k = 0; k < dv; ++k) {
            nv[k] = Nv[k];
            coefTerm[k] = TValue(k) * cv;
            colMax[k] = -kInf;
        }
    }

    // Any label counts: the steps of updateEdgeSmall on loops sized at run time.
    PELMOR_INLINE static void updateEdgeAny(const SweepView& w, std::size_t e, TIndex u, TIndex v,
                                            const SweepNode& a, const SweepNode& b) {
        const int du = a.dim, dv = b.dim;
        TValue* Nu = w.nodePot + a.table;
        TValue* Nv = w.nodePot + b.table;
        TValue* T = w.edgePot[e];
        const TValue cu = a.coef, cv = b.coef;

        // Local copies: the node tables are overwritten only after the last
        // read, and locals let the compiler vectorise without alias checks.
        TValue nv[kMaxLabels], coefTerm[kMaxLabels], colMax[kMaxLabels], rowMaxima[kMaxLabels];
        takeSecondEnd(Nv, cv, dv, nv, coefTerm, colMax);

        TValue best = -kInf;
        int bestRow = -1;
        for (int j = 0; j < du; ++j) {
            TValue* row = T + j * dv;
            const TValue a = Nu[j] + TValue(j) * cu;
            absorbRow(row, a, nv, coefTerm, colMax, dv);
            // The first-wins argmax over the table is the first row whose
            // maximum beats the maxima of all earlier rows.
            const TValue rm = rowMaximum(row, dv);
            rowMaxima[j] = rm;
            // Selects, not a branch: with real data the comparison is random.
            const bool better = rm > best;
            best = better ? rm : best;
            bestRow = better ? j : bestRow;
        }
        if (bestRow >= 0) {
            const int bestCol = firstPlace(T + bestRow * dv, best);
            chooseLabels(w, e, u, v, bestRow, bestCol);
        }
        handBack(T, Nu, Nv, cu, rowMaxima, colMax, coefTerm, du, dv);
    }

    // Both ends have D labels, D small: every loop unrolled, and no branch
    // that depends on the values, so that the processor runs on into the next
    // updates while this one waits for its ends' tables (sparse graphs).
    template <int D>
    PELMOR_INLINE static void updateEdgeSmall(const SweepView& w, std::size_t e, TIndex u, TIndex v,
                                              const SweepNode& a, const SweepNode& b) {
        TValue* Nu = w.nodePot + a.table;
        TValue* Nv = w.nodePot + b.table;
        TValue* T = w.edgePot[e];
        const TValue cu = a.coef, cv = b.coef;

        TValue nv[D], coefTerm[D], colMax[D], rowMaxima[D];
        takeSecondEnd(Nv, cv, D, nv, coefTerm, colMax);
        // The combined table is kept in registers and stored once, at the
        // end: read back from memory right after its stores, it waited for
        // every store before it to reach the cache, the node tables' of the
        // update before too, which with threads are often another core's
        // lines (the same values are stored either way).
        TValue t[D * D];
        for (int i = 0; i < D * D; ++i) t[i] = T[i];
        // The rows' maxima by the plain scan (a row is too short to split),
        // the table's by a first-wins fold of them.
        TValue best = -kInf;
        for (int j = 0; j < D; ++j) {
            TValue* row = t + j * D;
            absorbRow(row, Nu[j] + TValue(j) * cu, nv, coefTerm, colMax, D);
            TValue rm = -kInf;
            for (int k = 0; k < D; ++k) rm = row[k] > rm ? row[k] : rm;
            rowMaxima[j] = rm;
            best = rm > best ? rm : best;
        }
        // The plain scan's choice is the first row that reaches the maximum,
        // and in it the first entry that does (none is above it; -0 and 0
        // count as equal, and the scan keeps the first of them).
        if (best > -kInf) {
            const int bestRow = firstAtLeast<D>(rowMaxima, best);
            chooseLabels(w, e, u, v, bestRow, firstAtLeast<D>(t + bestRow * D, best));
        }
        handBack(t, Nu, Nv, cu, rowMaxima, colMax, coefTerm, D, D);
        for (int i = 0; i < D * D; ++i) T[i] = t[i];
    }

    // The first of N values that is at least v, one being so: the lowest bit
    // of a mask of comparisons, not a branch per value, which would go either
    // way at random (NaN is never at least v).
    template <int N>
    PELMOR_INLINE static int firstAtLeast(const TValue* t, TValue v) {
        std::uint32_t mask = 0;
        for (int k = 0; k < N; ++k) mask |= std::uint32_t(t[k] >= v) << k;
        return lowestBit(mask);
    }

    PELMOR_INLINE static int lowestBit(std::uint32_t mask) {
#if defined(__GNUC__) || defined(__clang__)
        return __builtin_ctz(mask);
#else
        int k = 0;
        while (!(mask >> k & 1u)) ++k;
        return k;
#endif
    }

    PELMOR_INLINE static void chooseLabels(const SweepView& w, std::size_t e, TIndex u, TIndex v,
                                           int j, int k) {
        w.label[u] = static_cast<TLabel>(j);
        w.label[v] = static_cast<TLabel>(k);
        w.edgeLabel[e] = std::pair<TLabel, TLabel>(TLabel(j), TLabel(k));
    }

    // Half of each max-marginal to each end, the edge reparametrised by
    // them, the coefficient terms taken out. coefTerm[k] is k c_v.
    PELMOR_INLINE static void handBack(TValue* T, TValue* Nu, TValue* Nv, TValue cu,
                                       TValue* rowMaxima, TValue* colMax, const TValue* coefTerm,
                                       int du, int dv) {
        for (int j = 0; j < du; ++j) rowMaxima[j] = rowMaxima[j] * 0.5;
        for (int k = 0; k < dv; ++k) colMax[k] = colMax[k] * 0.5;
        for (int j = 0; j < du; ++j) reparametriseRow(T + j * dv, rowMaxima[j], colMax, dv);
        for (int j = 0; j < du; ++j) Nu[j] = rowMaxima[j] - TValue(j) * cu;
        for (int k = 0; k < dv; ++k) Nv[k] = colMax[k] - coefTerm[k];
    }

    // t = (((N_u(j) + j c_u) + N_v(k)) + k c_v) + T(j, k), stored, and folded
    // into the column maxima (t > m ? t : m keeps the first of equal values).
    // coefTerm[k] is k c_v.
    PELMOR_INLINE static void absorbRow(TValue* row, TValue a, const TValue* nv,
                                        const TValue* coefTerm, TValue* colMax, int dv) {
#pragma GCC unroll 4
        for (int k = 0; k < dv; ++k) {
            const TValue t = ((a + nv[k]) + coefTerm[k]) + row[k];
            row[k] = t;
            colMax[k] = t > colMax[k] ? t : colMax[k];
        }
    }

    // max(-1e20, row) by a strict first-wins scan. Eight running maxima over
    // the first multiple of 8 entries break the compare chain; they can only
    // disagree with the plain scan on which of several equal values comes
    // first, and among non-NaN doubles only 0 and -0 are equal with different
    // bits, so a zero result is re-read from its first occurrence.
    PELMOR_INLINE static TValue rowMaximum(const TValue* row, int n) {
        const int n8 = n / 8 * 8;
        TValue m = eightLaneMaximum(row, n8);
        for (int k = n8; k < n; ++k) m = row[k] > m ? row[k] : m;
        return n8 > 0 && m == 0 ? row[firstPlace(row, 0.0)] : m;
    }

    // max(-1e20, the running maxima of 8 lanes) over n entries, n a multiple
    // of 8. The compiler keeps the lanes in vectors of two when told to: it
    // does not split a chain of selects into lanes by itself.
    PELMOR_INLINE static TValue eightLaneMaximum(const TValue* row, int n) {
#if defined(__GNUC__) && !defined(__clang__)
        if constexpr (std::is_same<TValue, double>::value) {
            typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
            Pair m[4];
            for (Pair& p : m) p = Pair{-kInf, -kInf};
            for (int k = 0; k < n; k += 8)
                for (int l = 0; l < 4; ++l) {
                    Pair r;
                    std::memcpy(&r, row + k + 2 * l, sizeof r);
                    m[l] = r > m[l] ? r : m[l];
                }
            m[0] = m[1] > m[0] ? m[1] : m[0];
            m[2] = m[3] > m[2] ? m[3] : m[2];
            m[0] = m[2] > m[0] ? m[2] : m[0];
            return m[0][1] > m[0][0] ? m[0][1] : m[0][0];
        }
#endif
        TValue m[8] = {-kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf};
        for (int k = 0; k < n; k += 8)
            for (int l = 0; l < 8; ++l) m[l] = row[k + l] > m[l] ? row[k + l] : m[l];
        for (int l = 1; l < 8; ++l) m[0] = m[l] > m[0] ? m[l] : m[0];
        return m[0];
    }

    // Position of the first entry equal to v, which must be present.
    PELMOR_INLINE static int firstPlace(const TValue* row, TValue v) {
        int k = 0;
        while (!(row[k] == v)) ++k;
        return k;
    }

    // First-wins maximum of a du-by-dv table, from -1e20, and its first
    // place (row -1 when no entry beats -1e20).
    static TValue firstMaximum(const TValue* T, int du, int dv, int& bestRow, int& bestCol) {
        TValue best = -kInf;
        for (int j = 0; j < du; ++j) {
            const TValue rm = rowMaximum(T + j * dv, dv);
            if (rm > best) {
                best = rm;
                bestRow = j;
            }
        }
        if (bestRow >= 0) bestCol = firstPlace(T + bestRow * dv, best);
        return best;
    }

    PELMOR_INLINE static void reparametriseRow(TValue* row, TValue hu, const TValue* hv, int dv) {
#pragma GCC unroll 4
        for (int k = 0; k < dv; ++k) row[k] = row[k] - (hu + hv[k]);
    }

    // SubgradientStep's edge part: each edge's own best pair (kept when no
    // entry beats -1e20) and its maximum into m_CurDual, the labelling's
    // entry into V, the agreement part of the product into G.
    void chooseEdgePairs(TValue& V, TValue& G) {
        const TValue* const dir = m_Direction.get();
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
            const int du = m_NodeDim[u], dv = m_NodeDim[v];
            const TValue* T = m_EdgePotPtr[e];
            const int xu = m_Label[u], xv = m_Label[v];
            V += T[xu * dv + xv];
            int bestRow = -1, bestCol = 0;
            const TValue best = firstMaximum(T, du, dv, bestRow, bestCol);
            if (bestRow >= 0)
                m_EdgeLabel[e] = std::pair<TLabel, TLabel>(TLabel(bestRow), TLabel(bestCol));
            m_CurDual += best;
            const TValue* A = dir + m_EdgeDirOffset[e].first;
            const TValue* B = dir + m_EdgeDirOffset[e].second;
            const int pe = m_EdgeLabel[e].first, qe = m_EdgeLabel[e].second;
            G += (A[xu] - A[pe]) + (B[xv] - B[qe]);
        }
    }

    // The new direction, beta times the previous plus the subgradient (+1 at
    // the labelling's label and -1 at the edge's own in each block, the
    // slack in the constraint part); returns its squared norm.
    TValue deflectDirection(TValue beta) {
        TValue* const dir = m_Direction.get();
        const std::size_t dirSize = directionSize();
        for (std::size_t k = 0; k < dirSize; ++k) dir[k] *= beta;
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            TValue* A = dir + m_EdgeDirOffset[e].first;
            TValue* B = dir + m_EdgeDirOffset[e].second;
            A[m_Label[m_Edges[e].first]] += 1;
            A[m_EdgeLabel[e].first] -= 1;
            B[m_Label[m_Edges[e].second]] += 1;
            B[m_EdgeLabel[e].second] -= 1;
        }
        TValue* C = dir + m_AgreeCnt;
        for (TIndex i = 0; i < m_Wcnt; ++i) C[i] += m_Residual[i];

        TValue Q = 0;
        for (std::size_t k = 0; k < dirSize; ++k) Q += dir[k] * dir[k];
        return Q;
    }

    // Node and edge tables a step t along the direction's agreement part;
    // every labelling keeps its total.
    void moveTables(TValue t) {
        const TValue* const dir = m_Direction.get();
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
            const int du = m_NodeDim[u], dv = m_NodeDim[v];
            TValue* Nu = m_NodePotPtr[u];
            TValue* Nv = m_NodePotPtr[v];
            TValue* T = m_EdgePotPtr[e];
            const TValue* A = dir + m_EdgeDirOffset[e].first;
            const TValue* B = dir + m_EdgeDirOffset[e].second;
            for (int i = 0; i < du; ++i) Nu[i] = Nu[i] - A[i] * t;
            for (int k = 0; k < dv; ++k) Nv[k] = Nv[k] - B[k] * t;
            for (int i = 0; i < du; ++i)
                for (int k = 0; k < dv; ++k) T[i * dv + k] = T[i * dv + k] + (A[i] + B[k]) * t;
        }
    }

    // Without constraints the dual bound is the labelling's node sum; the
    // labelling becomes the best primal if it meets every constraint and
    // scores higher.
    void evaluateBounds() {
        const TIndex N = m_NodeCnt, M = m_Wcnt;
        TValue P = 0.0;
        for (TIndex j = 0; j < N; ++j) P = P + m_NodePotPtr[j][m_Label[j]];
        if (M == 0) m_BestDual = P;
        if (!meetsConstraints()) return;
        P = addEdgeTerms(P);
        if (P > m_BestPrimal) m_BestPrimal = P;
    }

    // P plus every edge's term, in edge order.
    TValue addEdgeTerms(TValue P) const {
        forEdgeTerms(0, m_Edges.size(), [&P](std::size_t, TValue t) { P = P + t; });
        return P;
    }

    // term(e, edge e's term) for e in [lo, hi), in order. Each term is one
    // entry of its own table, and most tables were last touched long ago
    // in the sweep: the term kTermsAhead edges on is fetched while this one
    // is taken. Small tables are read as a stream instead.
    template <class Term>
    PELMOR_INLINE void forEdgeTerms(std::size_t lo, std::size_t hi, const Term& term) const {
        if (lo >= hi) return;
        if (m_EdgePot.size() <= kSmallTable * m_Edges.size()) return forSmallEdgeTerms(lo, hi, term);
        for (std::size_t e = lo; e < hi; ++e) {
#if defined(__GNUC__)
            if (e + kTermsAhead < hi) __builtin_prefetch(edgeTermAt(e + kTermsAhead));
#endif
            term(e, *edgeTermAt(e));
        }
    }

    // The same where the tables are a line or two each: the tables lie back
    // to back in edge order, so nearly every line holds a term, and the
    // lines kStreamAhead bytes on are fetched one after another, which the
    // processor takes in faster than one term's line per edge.
    template <class Term>
    PELMOR_INLINE void forSmallEdgeTerms(std::size_t lo, std::size_t hi, const Term& term) const {
        const auto place = [](const TValue* t) { return reinterpret_cast<std::uintptr_t>(t); };
        const std::uintptr_t end = place(m_EdgePot.data() + m_EdgePot.size());
        std::uintptr_t next = place(m_EdgePotPtr[lo]);  // the next line to fetch
        for (std::size_t e = lo; e < hi; ++e) {
#if defined(__GNUC__)
            const std::uintptr_t ahead = std::min(place(m_EdgePotPtr[e]) + kStreamAhead, end);
            for (; next < ahead; next += 64) __builtin_prefetch(reinterpret_cast<const void*>(next));
#endif
            term(e, *edgeTermAt(e));
        }
    }

    static constexpr std::size_t kTermsAhead = 32;
    static constexpr std::size_t kSmallTable = 16;      // entries on average
    static constexpr std::uintptr_t kStreamAhead = 1024;  // bytes

    // The same, the terms looked up by the team slice by slice and summed
    // by the caller in the same order, slice after slice as they are ready:
    // the sum is one long chain of additions, which the look-ups of the
    // later slices overlap. The slices pass through a small ring of slots
    // (a few per member) that stays in cache.
    void evaluateBoundsShared(Schedule& s) {
        const bool meets = meetsConstraints();
        const std::size_t N = std::size_t(m_NodeCnt), E = meets ? m_Edges.size() : 0;
        const std::uint32_t slices = std::uint32_t((N + E + kTermSlice - 1) / kTermSlice);
        for (int k = 0; k < s.slots; ++k) s.termReady[k].store(0, std::memory_order_relaxed);
        s.termNext.store(0, std::memory_order_relaxed);
        s.termSummed.store(0, std::memory_order_relaxed);
        TValue P = 0.0;
        s.team.run([&](int member) {
            if (member != 0) return lookUpAllTerms(s, slices, N, E);
            for (std::uint32_t i = 0; i < slices; ++i) {
                const auto ready = [&] {
                    return s.termReady[i % s.slots].load(std::memory_order_acquire) == i + 1;
                };
                while (!ready())
                    if (!lookUpTerms(s, slices, N, E)) s.team.waitUntil(ready);
                const std::size_t lo = i * kTermSlice;
                P = sumTerms(termSlot(s, i), lo, std::min(N + E, lo + kTermSlice), N, P);
                s.termSummed.store(i + 1, std::memory_order_seq_cst);
                s.team.notify();
            }
        });
        if (!meets) return;
        if (P > m_BestPrimal) m_BestPrimal = P;
    }

    static constexpr std::size_t kTermSlice = 1 << 12;
    static constexpr int kSlotsPerMember = 4;

    static TValue* termSlot(const Schedule& s, std::uint32_t i) {
        return s.terms.data() + std::size_t(i % std::uint32_t(s.slots)) * kTermSlice;
    }

    // A member's part: slices until none is left to claim, waiting for a
    // free slot when the ring is full.
    void lookUpAllTerms(Schedule& s, std::uint32_t slices, std::size_t N, std::size_t E) {
        for (;;) {
            if (lookUpTerms(s, slices, N, E)) continue;
            const std::uint32_t i = s.termNext.load(std::memory_order_relaxed);
            if (i >= slices) return;
            s.team.waitUntil([&] {
                return s.termSummed.load(std::memory_order_acquire) + s.slots > i ||
                       s.termNext.load(std::memory_order_relaxed) != i;
            });
        }
    }

    // The next slice of terms no member has claimed, if its slot is free
    // (the slice `slots` before it summed): node terms, then edge terms.
    // False if there was none to claim, so that no member holds a claim
    // while it waits.
    bool lookUpTerms(Schedule& s, std::uint32_t slices, std::size_t N, std::size_t E) {
        std::uint32_t i = s.termNext.load(std::memory_order_relaxed);
        do {
            if (i >= slices || i >= s.termSummed.load(std::memory_order_acquire) + s.slots) return false;
        } while (!s.termNext.compare_exchange_weak(i, i + 1, std::memory_order_relaxed));
        const std::size_t lo = i * kTermSlice, hi = std::min(N + E, lo + kTermSlice);
        TValue* slot = termSlot(s, i);
        for (std::size_t k = lo; k < std::min(hi, N); ++k) slot[k - lo] = m_NodePotPtr[k][m_Label[k]];
        if (hi > N)
            forEdgeTerms(std::max(lo, N) - N, hi - N,
                         [slot, lo, N](std::size_t e, TValue t) { slot[e + N - lo] = t; });
        s.termReady[i % s.slots].store(i + 1, std::memory_order_seq_cst);
        s.team.notify();
        return true;
    }

    // P plus terms [lo, hi) (at slot[0, hi - lo)) in order; the bound once
    // the node terms are in.
    TValue sumTerms(const TValue* slot, std::size_t lo, std::size_t hi, std::size_t N, TValue P) {
        for (std::size_t k = lo; k < std::min(hi, N); ++k) P = P + slot[k - lo];
        if (m_Wcnt == 0 && lo <= N && N <= hi) m_BestDual = P;
        for (std::size_t k = std::max(lo, N); k < hi; ++k) P = P + slot[k - lo];
        return P;
    }

    // Edge e's entry for the labelling.
    const TValue* edgeTermAt(std::size_t e) const {
        const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
        return m_EdgePotPtr[e] + (m_Label[u] * m_NodeDim[v] + m_Label[v]);
    }

    // Whether no slack of m_Label is below 0.
    bool meetsConstraints() const { return detail::MeetsConstraints(*this, m_Label); }
};

}  // namespace pelmor
