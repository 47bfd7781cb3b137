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
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "CMRFBase.h"
#include "CMRFMultiplier.h"
#include "CMRFVector.h"

namespace pelmor {

// The threads a front end offers by default: the cores the standard library
// counts, 1 if it cannot tell.
inline int AvailableCores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 && n < 1u << 16 ? int(n) : 1;
}

namespace detail {

// A fixed team of threads that runs one job at a time, the caller taking
// part as member 0. Every wait spins briefly, then yields, then sleeps on a
// condition variable: a member that was descheduled costs the others a
// sleep, not a spinning core, when the team outnumbers the free cores.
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

    // job(member) on every member; returns when all have finished. The job
    // must not throw.
    template <class Job>
    void run(Job& job) {
        m_Job = &job;
        m_Call = [](void* j, int t) { (*static_cast<Job*>(j))(t); };
        m_Pending.store(m_Size - 1, std::memory_order_relaxed);
        m_Generation.fetch_add(1, std::memory_order_seq_cst);
        notify();
        job(0);
        waitUntil([this] { return m_Pending.load(std::memory_order_acquire) == 0; });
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

    void work(int member) {
        std::uint64_t seen = 0;
        for (;;) {
            waitUntil([&] { return m_Generation.load(std::memory_order_acquire) != seen; });
            seen = m_Generation.load(std::memory_order_acquire);
            if (m_Stop.load(std::memory_order_acquire)) return;
            m_Call(m_Job, member);
            if (m_Pending.fetch_sub(1, std::memory_order_seq_cst) == 1) notify();
        }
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
    std::atomic<int> m_Pending{0};
    std::atomic<std::uint64_t> m_Generation{0};
    std::atomic<bool> m_Stop{false};
    void* m_Job = nullptr;
    void (*m_Call)(void*, int) = nullptr;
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
        const TIndex M = m_Wcnt;
        std::vector<TValue> coef(m_NodeCnt, 0.0);

        m_CurDual = 0;
        for (TIndex i = 0; i < M; ++i) {
            m_Residual[i] = m_Wb[i];
            m_CurDual += m_Lambda[i] * m_Wb[i];
        }
        buildCoefficients(coef, nullptr);

        // The dual, the labelling's value V and the subgradient's product G
        // with the previous direction, each summed in this order.
        TValue V = chooseNodeLabels(coef);
        TValue G = 0;
        const bool feasible = constraintProducts(G);
        chooseEdgePairs(V, G);

        if (!feasible) V = -kInf;
        if (m_CurDual < m_BestDual) m_BestDual = m_CurDual;
        if (V > m_BestPrimal) m_BestPrimal = V;

        const TValue Q = deflectDirection(deflection(G));
        m_PrevDirNorm2 = Q;
        // A zero direction gives no step (rather than dividing by zero).
        const TValue t = Q != 0 ? (m_CurDual - m_BestDual + stepbias * Q * 0.5) / Q : TValue(0);
        moveTables(t);
        moveMultipliers(t);
    }

    // One iteration: coefficient vector, edge sweep, one exact coordinate
    // step per multiplier (with constraints), then bound and primal.
    virtual void Iterate() {
        std::vector<TValue> coef(m_NodeCnt, 0.0);
        Schedule* schedule = scheduleFor(m_Threads);
        buildCoefficients(coef, schedule);
        if (schedule)
            sweepParallel(*schedule, coef.data());
        else
            sweepEdges(coef.data());
        if (m_Wcnt > 0)
            detail::MultiplierSteps<CMRF, TLabel, TIndex, TValue>{*this}.stepMultipliers(coef);
        evaluateBounds();
    }

private:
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
    }

    static constexpr TValue kInf = 1e20;
    static constexpr int kMaxLabels = 256;
    // Per-edge and per-node scratch lives on the stack, sized for the label type.
    static_assert(std::numeric_limits<TLabel>::max() < kMaxLabels, "at most 255 labels per node");

    // One edge update of a member's share of the sweep, with the updates on
    // other members that must finish first (-1: none) and whether some other
    // member waits for this one.
    struct SweepItem {
        TIndex edge;
        TIndex wait[2];
        bool publish;
    };

    // The sweep split over the members of a team so that every pair of
    // updates that share a node keeps its visiting order: each update waits
    // for the previous update of each of its two nodes. Updates are grouped
    // by the length of their longest such chain (their level); every member
    // takes a share of every level, levels in order.
    struct Schedule {
        detail::ThreadTeam team;
        std::vector<SweepItem> items;       // member t's are [begin[t], begin[t + 1])
        std::vector<std::size_t> begin;
        std::unique_ptr<std::atomic<std::uint32_t>[]> done;  // per edge: last sweep it finished in
        std::uint32_t sweep = 0;
        explicit Schedule(int members) : team(members) {}

        // The fast path is one load; a wait that is not over goes to the team.
        void waitFor(TIndex e) {
            if (done[e].load(std::memory_order_acquire) != sweep) waitSlowly(e);
        }
        void waitSlowly(TIndex e) {
            team.waitUntil([&] { return done[e].load(std::memory_order_acquire) == sweep; });
        }
        void finished(TIndex e) {
            done[e].store(sweep, std::memory_order_seq_cst);
            team.notify();
        }
    };

    std::unique_ptr<Schedule> m_Schedule;  // for m_Schedule->team.size() threads
    TIndex m_SweepLevels = -1;             // levels of the sweep; -1: not counted yet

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

    // range(lo, hi) over one slice of the nodes on every member.
    template <class Range>
    void forNodeRanges(Schedule& schedule, const Range& range) const {
        const int T = schedule.team.size();
        const std::int64_t N = m_NodeCnt;
        auto job = [&](int t) { range(TIndex(N * t / T), TIndex(N * (t + 1) / T)); };
        schedule.team.run(job);
    }

    void sweepEdges(const TValue* coef) {
        placeCoefficients(coef);
#if PELMOR_VECTOR_COPIES
        if (m_Isa == VectorIsa::Avx512) return sweepEdgesAvx512();
        if (m_Isa == VectorIsa::Avx2) return sweepEdgesAvx2();
#endif
        sweepEdgesOn();
    }

    // Without constraints every coefficient is 0, as the records start.
    void placeCoefficients(const TValue* coef) {
        if (m_Wcnt == 0) return;
        for (TIndex j = 0; j < m_NodeCnt; ++j) m_SweepNodes[j].coef = coef[j];
    }

    // Edges in visiting order; the ones kAhead and 2 kAhead places on are
    // fetched ahead (round the end too: they are edges all the same).
    PELMOR_INLINE void sweepEdgesOn() {
        const std::size_t E = m_Edges.size();
        if (E == 0) return;
        const SweepView w = sweepView();
        std::size_t e = firstVisited(E), near = (e + kAhead) % E, far = (e + 2 * kAhead) % E;
        for (std::size_t k = 0; k < E; ++k) {
            prefetchNodes(w, near, far);
            updateEdge(w, e);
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

    PELMOR_INLINE static void prefetchNodes(const SweepView& w, std::size_t near, std::size_t far) {
#if defined(__GNUC__)
        const Edge a = w.edges[near];
        prefetchTable(w, w.nodes[a.first]);
        prefetchTable(w, w.nodes[a.second]);
        __builtin_prefetch(w.label + a.first, 1);
        __builtin_prefetch(w.label + a.second, 1);
        const Edge b = w.edges[far];
        __builtin_prefetch(w.nodes + b.first);
        __builtin_prefetch(w.nodes + b.second);
#else
        (void)w, (void)near, (void)far;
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

    // A member's share of the sweep.
    void sweepItems(Schedule& s, int member) {
        const SweepItem* from = s.items.data() + s.begin[member];
        const SweepItem* to = s.items.data() + s.begin[member + 1];
#if PELMOR_VECTOR_COPIES
        if (m_Isa == VectorIsa::Avx512) return sweepItemsAvx512(s, from, to);
        if (m_Isa == VectorIsa::Avx2) return sweepItemsAvx2(s, from, to);
#endif
        sweepItemsOn(s, from, to);
    }

    PELMOR_INLINE void sweepItemsOn(Schedule& s, const SweepItem* from, const SweepItem* to) {
        const SweepView w = sweepView();
        for (const SweepItem* it = from; it != to; ++it) {
            if (to - it > std::ptrdiff_t(2 * kAhead))
                prefetchNodes(w, it[kAhead].edge, it[2 * kAhead].edge);
            if (it->wait[0] >= 0) s.waitFor(it->wait[0]);
            if (it->wait[1] >= 0) s.waitFor(it->wait[1]);
            updateEdge(w, it->edge);
            if (it->publish) s.finished(it->edge);
        }
    }

#if PELMOR_VECTOR_COPIES
    PELMOR_TARGET_AVX2 void sweepEdgesAvx2() { sweepEdgesOn(); }
    PELMOR_TARGET_AVX512 void sweepEdgesAvx512() { sweepEdgesOn(); }
    PELMOR_TARGET_AVX2 void sweepItemsAvx2(Schedule& s, const SweepItem* from,
                                           const SweepItem* to) {
        sweepItemsOn(s, from, to);
    }
    PELMOR_TARGET_AVX512 void sweepItemsAvx512(Schedule& s, const SweepItem* from,
                                               const SweepItem* to) {
        sweepItemsOn(s, from, to);
    }
#endif

    void sweepParallel(Schedule& s, const TValue* coef) {
        placeCoefficients(coef);
        ++s.sweep;
        auto job = [&](int t) { sweepItems(s, t); };
        s.team.run(job);
    }

    static constexpr int kMaxThreads = 256;

    // The team and schedule for `threads`, or none when the model would run
    // no faster on more than one.
    Schedule* scheduleFor(int threads) {
        const int T = usefulThreads(threads);
        if (T <= 1) return nullptr;
        if (!m_Schedule || m_Schedule->team.size() != T) {
            m_Schedule.reset();
            m_Schedule = buildSchedule(T);
        }
        return m_Schedule.get();
    }

    // Below m_EntriesPerThread table entries per thread, or a few updates per
    // member and level, waiting costs more than sharing saves.
    int usefulThreads(int threads) {
        if (threads <= 1 || m_Edges.empty()) return 1;
        if (m_EntriesPerThread <= 0) return std::min(threads, kMaxThreads);
        const std::int64_t work = std::int64_t(m_EdgePot.size()) + std::int64_t(m_Wcnt) * m_NodeCnt;
        std::int64_t T = std::min<std::int64_t>({threads, kMaxThreads, work / m_EntriesPerThread});
        if (T <= 1) return 1;
        if (m_SweepLevels < 0) {
            std::vector<TIndex> level, pred;
            m_SweepLevels = levelsAndPredecessors(level, pred);
        }
        T = std::min<std::int64_t>(T, std::int64_t(m_Edges.size()) / (4 * std::int64_t(m_SweepLevels)));
        return int(std::max<std::int64_t>(T, 1));
    }

    // Per edge its level (the longest chain of earlier updates sharing a
    // node that ends at it) and the previous updates of its first and second
    // node (-1: none, or the same as the first). Returns the level count.
    TIndex levelsAndPredecessors(std::vector<TIndex>& level, std::vector<TIndex>& pred) const {
        const std::size_t E = m_Edges.size(), first = firstVisited(E);
        std::vector<TIndex> last(m_NodeCnt, -1);
        level.assign(E, 0);
        pred.assign(2 * E, -1);
        TIndex levels = 0;
        for (std::size_t k = 0; k < E; ++k) {
            const std::size_t e = k < E - first ? first + k : k - (E - first);
            const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
            const TIndex p = last[u], q = last[v] == p ? -1 : last[v];
            TIndex l = p >= 0 ? level[p] + 1 : 0;
            if (q >= 0) l = std::max(l, level[q] + 1);
            level[e] = l;
            pred[2 * e] = p;
            pred[2 * e + 1] = q;
            last[u] = last[v] = TIndex(e);
            levels = std::max(levels, l + 1);
        }
        return levels;
    }

    // Every level, in visiting order within it, cut into T runs of about
    // equal work, run t going to member t; an update waits only for
    // predecessors on other members, since its own member ran the earlier
    // levels first.
    std::unique_ptr<Schedule> buildSchedule(int T) const {
        const std::size_t E = m_Edges.size(), first = firstVisited(E);
        std::vector<TIndex> level, pred;
        const TIndex L = levelsAndPredecessors(level, pred);
        std::vector<std::size_t> levelStart(std::size_t(L) + 1, 0);
        for (std::size_t e = 0; e < E; ++e) ++levelStart[level[e] + 1];
        for (TIndex l = 0; l < L; ++l) levelStart[l + 1] += levelStart[l];
        std::vector<TIndex> byLevel(E);
        {
            std::vector<std::size_t> at(levelStart.begin(), levelStart.end() - 1);
            for (std::size_t k = 0; k < E; ++k) {
                const std::size_t e = k < E - first ? first + k : k - (E - first);
                byLevel[at[level[e]]++] = TIndex(e);
            }
        }
        const auto work = [&](TIndex e) {
            const double du = m_NodeDim[m_Edges[e].first], dv = m_NodeDim[m_Edges[e].second];
            return du * dv + du + dv + 8;  // 8: the per-update cost beyond its entries
        };
        std::vector<int> owner(E);
        std::vector<std::size_t> share(std::size_t(T) + 1, 0);
        for (TIndex l = 0; l < L; ++l) {
            double total = 0, done = 0;
            for (std::size_t p = levelStart[l]; p < levelStart[l + 1]; ++p) total += work(byLevel[p]);
            for (std::size_t p = levelStart[l]; p < levelStart[l + 1]; ++p) {
                const int t = std::min(T - 1, int(done * T / total));
                owner[byLevel[p]] = t;
                ++share[t + 1];
                done += work(byLevel[p]);
            }
        }
        auto s = std::make_unique<Schedule>(T);
        for (int t = 0; t < T; ++t) share[t + 1] += share[t];
        s->begin = share;
        s->items.resize(E);
        std::vector<std::size_t> slot(E);
        for (std::size_t p = 0; p < E; ++p) {
            const TIndex e = byLevel[p];
            const std::size_t at = share[owner[e]]++;
            slot[e] = at;
            s->items[at] = SweepItem{e, {-1, -1}, false};
        }
        for (std::size_t e = 0; e < E; ++e)
            for (int w = 0; w < 2; ++w) {
                const TIndex q = pred[2 * e + w];
                if (q < 0 || owner[q] == owner[e]) continue;
                s->items[slot[e]].wait[w] = q;
                s->items[slot[q]].publish = true;
            }
        s->done.reset(new std::atomic<std::uint32_t>[E]());
        return s;
    }

    // Block-coordinate update of one edge: absorb the two node tables (with
    // their coefficient terms) into the edge table, choose the best pair, and
    // hand half of each max-marginal back to each end.
    PELMOR_INLINE static void updateEdge(const SweepView& w, std::size_t e) {
        const TIndex u = w.edges[e].first, v = w.edges[e].second;
        const SweepNode a = w.nodes[u], b = w.nodes[v];
        // Few labels: the same loops unrolled for the exact size.
        if (a.dim == b.dim) {
            switch (a.dim) {
                case 2: return updateEdgeSmall<2>(w, e, u, v, a, b);
                case 3: return updateEdgeSmall<3>(w, e, u, v, a, b);
                case 4: return updateEdgeSmall<4>(w, e, u, v, a, b);
                default: break;
            }
        }
        updateEdgeAny(w, e, u, v, a, b);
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
        for (int k = 0; k < dv; ++k) {
            nv[k] = Nv[k];
            coefTerm[k] = TValue(k) * cv;
            colMax[k] = -kInf;
        }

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
        for (int k = 0; k < D; ++k) {
            nv[k] = Nv[k];
            coefTerm[k] = TValue(k) * cv;
            colMax[k] = -kInf;
        }
        // The rows' maxima by the plain scan (a row is too short to split),
        // the table's by a first-wins fold of them.
        TValue best = -kInf;
        for (int j = 0; j < D; ++j) {
            TValue* row = T + j * D;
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
            chooseLabels(w, e, u, v, bestRow, firstAtLeast<D>(T + bestRow * D, best));
        }
        handBack(T, Nu, Nv, cu, rowMaxima, colMax, coefTerm, D, D);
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
        for (int k = 0; k < dv; ++k) {
            const TValue t = ((a + nv[k]) + coefTerm[k]) + row[k];
            row[k] = t;
            colMax[k] = t > colMax[k] ? t : colMax[k];
        }
    }

    // max(-1e20, row) by a strict first-wins scan. Four running maxima break
    // the compare chain; they can only disagree with the plain scan on which
    // of several equal values comes first, and among non-NaN doubles only 0
    // and -0 are equal with different bits, so a zero result is re-read from
    // its first occurrence.
    PELMOR_INLINE static TValue rowMaximum(const TValue* row, int n) {
        TValue m[4] = {-kInf, -kInf, -kInf, -kInf};
        int k = 0;
        for (; k + 4 <= n; k += 4)
            for (int l = 0; l < 4; ++l) m[l] = row[k + l] > m[l] ? row[k + l] : m[l];
        for (; k < n; ++k) m[0] = row[k] > m[0] ? row[k] : m[0];
        m[0] = m[1] > m[0] ? m[1] : m[0];
        m[2] = m[3] > m[2] ? m[3] : m[2];
        m[0] = m[2] > m[0] ? m[2] : m[0];
        return n >= 4 && m[0] == 0 ? row[firstPlace(row, 0.0)] : m[0];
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
        for (int k = 0; k < dv; ++k) row[k] = row[k] - (hu + hv[k]);
    }

    // SubgradientStep's node part: each node's best label under the
    // coefficient vector (first of equal scores) into m_Label, its score
    // added to m_CurDual; returns the labelling's node sum. The slacks then
    // see their node terms in node order, as if interleaved.
    TValue chooseNodeLabels(const std::vector<TValue>& coef) {
        TValue V = 0;
        for (TIndex j = 0; j < m_NodeCnt; ++j) {
            const TValue* Nj = m_NodePotPtr[j];
            const TValue cj = coef[j];
            TValue best = -kInf;
            for (int k = 0, d = m_NodeDim[j]; k < d; ++k) {
                const TValue score = TValue(k) * cj + Nj[k];
                if (score > best) {
                    m_Label[j] = static_cast<TLabel>(k);
                    best = score;
                }
            }
            m_CurDual += best;
            V += Nj[m_Label[j]];
        }
        for (TIndex i = 0; i < m_Wcnt; ++i) m_Residual[i] = Base::Slack(i, m_Label);
        return V;
    }

    // The constraint part of the previous direction times the slacks, into
    // G; whether every slack is at least 0.
    bool constraintProducts(TValue& G) const {
        const TValue* C = m_Direction.get() + m_AgreeCnt;
        bool feasible = true;
        for (TIndex i = 0; i < m_Wcnt; ++i) {
            G += C[i] * m_Residual[i];
            if (m_Residual[i] < 0) feasible = false;
        }
        return feasible;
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

    // The deflection factor from the product G of the subgradient and the
    // previous direction: max(0, -1.5 G / |previous|^2). The factor 1.5 and
    // the 1e-6 below which the previous direction counts as none are fixed:
    // they decide every later step, so changing them changes the results.
    TValue deflection(TValue G) const {
        TValue beta = 0;
        if (std::fabs(m_PrevDirNorm2) > 1e-6) {
            beta = -1.5 * G / m_PrevDirNorm2;
            if (!(beta > 0)) beta = 0;
        }
        return beta;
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

    // Multipliers a step t along the constraint part, kept in
    // [0, m_LambdaMax]; one "Constraints i Lambda v" line each.
    void moveMultipliers(TValue t) {
        const TValue* C = m_Direction.get() + m_AgreeCnt;
        for (TIndex i = 0; i < m_Wcnt; ++i) {
            TValue l = m_Lambda[i] - C[i] * t;
            if (l < 0) l = 0;
            if (m_LambdaMax[i] < l) l = m_LambdaMax[i];
            m_Lambda[i] = l;
            std::cout << "Constraints " << i << " Lambda " << m_Lambda[i] << std::endl;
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
        for (std::size_t e = 0; e < m_Edges.size(); ++e) {
            const TIndex u = m_Edges[e].first, v = m_Edges[e].second;
            P = P + m_EdgePotPtr[e][m_Label[u] * m_NodeDim[v] + m_Label[v]];
        }
        if (P > m_BestPrimal) m_BestPrimal = P;
    }

    // Whether no slack of m_Label is below 0. Four rows at a time: each
    // slack is its own chain in node order, and four chains overlap.
    bool meetsConstraints() const {
        const TIndex N = m_NodeCnt, M = m_Wcnt;
        const TLabel* x = m_Label.data();
        TIndex i = 0;
        for (; i + 4 <= M; i += 4) {
            const TValue *W0 = wRow(i), *W1 = wRow(i + 1), *W2 = wRow(i + 2), *W3 = wRow(i + 3);
            TValue s0 = m_Wb[i], s1 = m_Wb[i + 1], s2 = m_Wb[i + 2], s3 = m_Wb[i + 3];
            for (TIndex j = 0; j < N; ++j) {
                const TValue xj = TValue(x[j]);
                s0 = s0 - W0[j] * xj;
                s1 = s1 - W1[j] * xj;
                s2 = s2 - W2[j] * xj;
                s3 = s3 - W3[j] * xj;
            }
            if (s0 < 0.0 || s1 < 0.0 || s2 < 0.0 || s3 < 0.0) return false;
        }
        for (; i < M; ++i) {
            const TValue* Wi = wRow(i);
            TValue slack = m_Wb[i];
            for (TIndex j = 0; j < N; ++j) slack = slack - Wi[j] * TValue(x[j]);
            if (slack < 0.0) return false;
        }
        return true;
    }
};

}  // namespace pelmor
