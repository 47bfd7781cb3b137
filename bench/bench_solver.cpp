// Benchmarks of the solver on the model families users meet: per model the
// construction, one Iterate, one SubgradientStep, the floor (one pass that
// reads and rewrites as many doubles as the edge table holds), the plain
// transcription for the speed-up, and the peak resident memory of the solve.
//
// Run one model per process (bench/run.sh does) so that the peak memory
// belongs to that model alone:
//   bench_solver --benchmark_filter=/grid64x64x64/
// The peak is read right after the Iterate benchmark, before the floor and the
// plain version allocate their own copies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "BenchModels.h"
#include "CMRF.h"
#include "PlainCMRF.h"

namespace {

using Fast = pelmor::CMRF<unsigned char, int, double>;
using Plain = plain::PlainCMRF;

using namespace benchmodels;

struct ModelFamily {
    const char* name;
    Model (*make)();
    int calls;  // Iterate or SubgradientStep calls per measurement
    bool constrained;
};

const ModelFamily kFamilies[] = {
    {"grid256x256x16", [] { return grid(256, 256, 16, 1); }, 5, false},
    {"grid64x64x64", [] { return grid(64, 64, 64, 2); }, 5, false},
    {"chain1000x255", [] { return chain(1000, 255, 3); }, 3, false},
    {"sparse200k_1M_3", [] { return sparse(200000, 1000000, 3, 4); }, 5, false},
    {"constrained20k_8_50", [] { return constrained(200, 100, 8, 50, 5); }, 5, true},
};

// Thread counts of the multi-threaded runs (1: the same calls on one).
const int kThreadCounts[] = {1, 2, 4, 8};
// Thread counts of the shared floors.
const int kFloorThreads[] = {4, 8};

// Models are built on first use and kept: they are the caller's arrays.
const Model& model(int id) {
    static std::unique_ptr<Model> cache[std::size(kFamilies)];
    if (!cache[id]) cache[id] = std::make_unique<Model>(kFamilies[id].make());
    return *cache[id];
}

// Peak resident set of the process so far, in bytes.
double peakRss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return 1024.0 * std::stod(line.substr(6));
    return 0;
}

// Swallows SubgradientStep's multiplier lines for the scope of the object.
class SilenceCout {
public:
    SilenceCout() : m_Old(std::cout.rdbuf(&m_Null)) {}
    ~SilenceCout() { std::cout.rdbuf(m_Old); }

private:
    struct Null : std::streambuf {
        int overflow(int c) override { return c; }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } m_Null;
    std::streambuf* m_Old;
};

void perEntry(benchmark::State& st, double entries) {
    st.counters["entries"] = entries;
    // time / (iterations * entries), in nanoseconds
    st.counters["ns_per_entry"] = benchmark::Counter(
        entries * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Construct(benchmark::State& st, int id) {
    const Model& md = model(id);
    for (auto _ : st) {
        auto s = md.solver<Fast>();
        benchmark::DoNotOptimize(s->m_Label.data());
    }
    st.counters["entries"] = md.entries();
}

void Iterate(benchmark::State& st, int id) {
    const Model& md = model(id);
    auto s = md.solver<Fast>();
    for (auto _ : st) {
        s->Iterate();
        benchmark::ClobberMemory();
    }
    perEntry(st, md.entries());
    st.counters["peak_rss"] = peakRss();
    st.counters["table_bytes"] = md.tableBytes();
}

// Iterate with `threads` threads, the instruction set as Iterate's; timed:
// as the solve loop runs it (one thread now and then, and whenever that is
// the faster), else always `threads`. The calls before the timed ones (the
// first builds the schedule and starts the team; timed, the choice then
// times each way in turn) are left out of the figure, so that it is what
// a call with that many threads takes; the first call's time is reported
// beside it. Every column times the same calls of its solver: a
// constrained model's later calls cost more (its multipliers leave 0).
void IterateThreads(benchmark::State& st, int id, int threads, bool timed) {
    const Model& md = model(id);
    auto s = md.solver<Fast>();
    s->m_Threads = threads;
    s->m_TimeThreads = timed;
    const auto start = std::chrono::steady_clock::now();
    s->Iterate();
    const std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - start;
    for (int k = 0; k < 2 * pelmor::detail::TimedChoice::kSamples; ++k) s->Iterate();
    for (auto _ : st) {
        s->Iterate();
        benchmark::ClobberMemory();
    }
    perEntry(st, md.entries());
    st.counters["first_call_ms"] = first.count();
}

// Iterate on the portable loops, as a build without dispatch would run.
void IteratePortable(benchmark::State& st, int id) {
    const Model& md = model(id);
    auto s = md.solver<Fast>();
    s->m_Isa = pelmor::VectorIsa::Portable;
    for (auto _ : st) {
        s->Iterate();
        benchmark::ClobberMemory();
    }
    perEntry(st, md.entries());
}

// The sweep alone: the same model with its constraints left out.
void IterateNoConstraints(benchmark::State& st, int id) {
    const Model& md = model(id);
    auto s = md.solver<Fast>(false);
    for (auto _ : st) {
        s->Iterate();
        benchmark::ClobberMemory();
    }
    perEntry(st, md.entries());
}

template <class Solver>
void Subgradient(benchmark::State& st, int id) {
    const Model& md = model(id);
    auto s = md.solver<Solver>();
    SilenceCout quiet;
    for (auto _ : st) {
        s->SubgradientStep(0.01);
        benchmark::ClobberMemory();
    }
    perEntry(st, md.entries());
}

void PlainIterate(benchmark::State& st, int id) {
    const Model& md = model(id);
    auto s = md.solver<Plain>();
    for (auto _ : st) {
        s->Iterate();
        benchmark::ClobberMemory();
    }
    perEntry(st, md.entries());
}

// The least a sweep can do: read and rewrite every entry once.
void Floor(benchmark::State& st, std::size_t size, double entries) {
    std::vector<double> a(size, 1.0);
    volatile double step = 1e-9;
    const double h = step;
    for (auto _ : st) {
        double* p = a.data();
        for (std::size_t i = 0; i < size; ++i) p[i] = p[i] - h;
        benchmark::ClobberMemory();
    }
    perEntry(st, entries);
}

void EdgeFloor(benchmark::State& st, int id) {
    const Model& md = model(id);
    Floor(st, md.edge.size(), md.entries());
}

// The same pass shared by `threads` threads, each over its own slice (the
// solver's team runs it, so starting the threads is not timed).
void EdgeFloorThreads(benchmark::State& st, int id, int threads) {
    const Model& md = model(id);
    const std::size_t size = md.edge.size();
    std::vector<double> a(size, 1.0);
    volatile double step = 1e-9;
    const double h = step;
    pelmor::detail::ThreadTeam team(threads);
    auto pass = [&](std::uint32_t t) {
        double* p = a.data();
        const std::size_t lo = size * t / threads, hi = size * (t + 1) / threads;
        for (std::size_t i = lo; i < hi; ++i) p[i] = p[i] - h;
    };
    for (auto _ : st) {
        team.forEach(std::uint32_t(threads), pass);
        benchmark::ClobberMemory();
    }
    perEntry(st, md.entries());
}

// One pass over the node table, the unit of the constraint phase's cost.
void NodeFloor(benchmark::State& st, int id) {
    const Model& md = model(id);
    Floor(st, md.node.size(), double(md.node.size()));
}

}  // namespace

int main(int argc, char** argv) {
    for (int id = 0; id < int(std::size(kFamilies)); ++id) {
        const ModelFamily& family = kFamilies[id];
        const std::string at = std::string("/") + family.name;
        // Every solver benchmark starts from a fresh solver and makes the same
        // number of calls, fast and plain alike: the cost of a call depends on
        // how far the solve has come (branches in the argmax scans).
        auto fast = [&](benchmark::internal::Benchmark* b) {
            return b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(family.calls)
                ->Repetitions(5)->ReportAggregatesOnly(true);
        };
        auto plain = [&](benchmark::internal::Benchmark* b) {
            return b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(family.calls)
                ->Repetitions(3)->ReportAggregatesOnly(true);
        };
        // Registration order is run order: the peak is read in Iterate, before
        // anything below allocates a second copy of the tables.
        fast(benchmark::RegisterBenchmark(("Construct" + at).c_str(), Construct, id));
        fast(benchmark::RegisterBenchmark(("Iterate" + at).c_str(), Iterate, id));
        if (family.constrained)
            fast(benchmark::RegisterBenchmark(("IterateNoConstraints" + at).c_str(),
                                              IterateNoConstraints, id));
        fast(benchmark::RegisterBenchmark(("IteratePortable" + at).c_str(), IteratePortable, id));
        for (int threads : kThreadCounts)
            fast(benchmark::RegisterBenchmark(
                ("IterateThreads" + std::to_string(threads) + at).c_str(), IterateThreads, id,
                threads, false));
        // Every core this process may use, as a front end's default runs it.
        fast(benchmark::RegisterBenchmark(("IterateThreadsAll" + at).c_str(), IterateThreads, id,
                                          pelmor::AvailableCores(), true));
        fast(benchmark::RegisterBenchmark(("SubgradientStep" + at).c_str(), Subgradient<Fast>, id));
        // The floor is cheap and noisy (memory bandwidth): more passes.
        fast(benchmark::RegisterBenchmark(("EdgeFloor" + at).c_str(), EdgeFloor, id))
            ->Iterations(20);
        fast(benchmark::RegisterBenchmark(("NodeFloor" + at).c_str(), NodeFloor, id))
            ->Iterations(200);
        for (int threads : kFloorThreads)
            fast(benchmark::RegisterBenchmark(
                     ("EdgeFloorThreads" + std::to_string(threads) + at).c_str(), EdgeFloorThreads,
                     id, threads))
                ->Iterations(20);
        plain(benchmark::RegisterBenchmark(("PlainIterate" + at).c_str(), PlainIterate, id));
        plain(benchmark::RegisterBenchmark(("PlainSubgradientStep" + at).c_str(), Subgradient<Plain>,
                                           id));
    }
    static const char* const isaNames[] = {"portable", "AVX2", "AVX-512"};
    benchmark::AddCustomContext("vector_isa", isaNames[int(pelmor::BestVectorIsa())]);
    benchmark::AddCustomContext("available_cores", std::to_string(pelmor::AvailableCores()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
