// Cost of decoding and local search next to the iteration they follow: per
// model one Iterate, building the decoder, one Decode, one Improve of the
// decoded labelling, and decode + improve together, each after ten
// iterations so the tables are reparametrised. The column "iterates" is the
// call's time in units of one Iterate of the same model.
//   bench_decode --benchmark_filter=/grid64x64x64
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchModels.h"
#include "CMRFDecode.h"

namespace {

using Solver = pelmor::CMRF<unsigned char, int, double>;
using Decoder = pelmor::CDecoder<unsigned char, int, double>;

using namespace benchmodels;

struct ModelKind {
    const char* name;
    Model (*make)();
};
const ModelKind kModels[] = {
    {"grid256x256x16", [] { return grid(256, 256, 16, 1); }},
    {"grid64x64x64", [] { return grid(64, 64, 64, 2); }},
};

// One solver per model, iterated ten times, shared by the benchmarks; none
// of them changes its tables after that (only Iterate's own benchmark does,
// and it runs on a solver of its own).
struct Fixture {
    Model md;
    std::unique_ptr<Solver> s;
    double iterateSeconds = 0;
};

std::unique_ptr<Solver> iterated(const Model& md, int calls) {
    auto s = std::make_unique<Solver>(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), 0,
                                      nullptr, nullptr);
    for (int it = 0; it < calls; ++it) s->Iterate();
    return s;
}

Fixture& fixture(int id) {
    static std::unique_ptr<Fixture> cache[std::size(kModels)];
    if (!cache[id]) {
        auto f = std::make_unique<Fixture>();
        f->md = kModels[id].make();
        f->s = iterated(f->md, 10);
        // The unit of the "iterates" column: one Iterate on a copy, so the
        // shared solver's tables stay as they are.
        auto probe = iterated(f->md, 10);
        const int calls = 3;
        const auto t0 = std::chrono::steady_clock::now();
        for (int it = 0; it < calls; ++it) probe->Iterate();
        f->iterateSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
        cache[id] = std::move(f);
    }
    return *cache[id];
}

// Times the calls themselves (not the set-up between them) for the
// "iterates" column.
struct Clock {
    double total = 0;
    template <class F>
    void time(F&& call) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    void report(benchmark::State& st, const Fixture& f) const {
        if (st.iterations() > 0)
            st.counters["iterates"] = total / double(st.iterations()) / f.iterateSeconds;
    }
};

void Iterate(benchmark::State& st, int id) {
    Fixture& f = fixture(id);
    auto s = iterated(f.md, 10);
    Clock c;
    for (auto _ : st) c.time([&] { s->Iterate(); });
    c.report(st, f);
}

void Build(benchmark::State& st, int id) {
    Fixture& f = fixture(id);
    std::size_t forests = 0;
    Clock c;
    for (auto _ : st)
        c.time([&] {
            Decoder dec(*f.s);
            forests = dec.ForestCount();
            benchmark::DoNotOptimize(forests);
        });
    st.counters["forests"] = double(forests);
    c.report(st, f);
}

void Decode(benchmark::State& st, int id) {
    Fixture& f = fixture(id);
    Decoder dec(*f.s);
    std::vector<unsigned char> x;
    Clock c;
    for (auto _ : st)
        c.time([&] {
            dec.Decode(x);
            benchmark::DoNotOptimize(x.data());
        });
    c.report(st, f);
}

void Improve(benchmark::State& st, int id) {
    Fixture& f = fixture(id);
    Decoder dec(*f.s);
    std::vector<unsigned char> decoded, x;
    dec.Decode(decoded);
    double value = 0;
    Clock c;
    for (auto _ : st) {
        st.PauseTiming();
        x = decoded;
        st.ResumeTiming();
        c.time([&] { value = dec.Improve(x); });
    }
    st.counters["gain"] = value - dec.Objective(decoded);
    c.report(st, f);
}

// What Polish costs when the decoded labelling is new (a repeated one is
// not searched again), for the default and for a generous round limit.
void DecodeImprove(benchmark::State& st, int id, int rounds) {
    Fixture& f = fixture(id);
    Decoder dec(*f.s);
    std::vector<unsigned char> x;
    double value = 0;
    Clock c;
    for (auto _ : st)
        c.time([&] {
            dec.Decode(x);
            value = dec.Improve(x, rounds);
        });
    st.counters["value"] = value;
    st.counters["rounds"] = rounds;
    c.report(st, f);
}

const int kRegistered = [] {
    for (int id = 0; id < int(std::size(kModels)); ++id) {
        const std::string m = kModels[id].name;
        for (auto [kind, fn] : {std::pair{"Iterate", &Iterate}, {"Build", &Build},
                                {"Decode", &Decode}, {"Improve", &Improve}})
            benchmark::RegisterBenchmark((std::string(kind) + "/" + m).c_str(), fn, id)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        for (int rounds : {Decoder::kDefaultRounds, 20})
            benchmark::RegisterBenchmark(
                ("DecodeImprove/" + m + "/rounds:" + std::to_string(rounds)).c_str(),
                DecodeImprove, id, rounds)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
