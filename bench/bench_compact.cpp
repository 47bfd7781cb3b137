// Benchmarks of compact pairwise terms on stereo models from the shared
// pair (node scores from the two views, a contrast-weighted truncated
// linear or Potts term shared by every edge): one Iterate of the compact
// solver, of the dense solver on the same model written out per edge (where
// it fits in memory), and the floors of both forms (one pass that reads and
// rewrites what a sweep must touch: the per-edge vectors and node tables,
// or the dense edge table).
//
// Run one model per process so that the peak memory is its own; the peak is
// read after the compact Iterate, before the dense tables exist:
//   bench_compact --benchmark_filter=/stereo450x375x60_linear/
// bench/compact.sh runs every model that way and prints the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CMRF.h"
#include "CMRFCompact.h"

#ifndef QUORBEL_STEREO_DIR
#define QUORBEL_STEREO_DIR "../shared/stereo"
#endif

namespace {

using Compact = pelmor::CMRFCompact<std::uint16_t, int, double>;
using Dense = pelmor::CMRF<unsigned char, int, double>;
using Term = pelmor::CPairTerm<double>;

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> pixel;
    int at(int x, int y) const { return pixel[std::size_t(y) * width + x]; }
};

Image readPgm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    Image im;
    int maxval = 0;
    in >> magic >> im.width >> im.height >> maxval;
    in.get();
    if (!in || magic != "P5" || maxval != 255) throw std::runtime_error("cannot read " + path);
    im.pixel.resize(std::size_t(im.width) * im.height);
    in.read(reinterpret_cast<char*>(im.pixel.data()), std::streamsize(im.pixel.size()));
    return im;
}

// The caller's side of a stereo model on the top-left width x height of
// the pair: node scores minus the 3x3 mean of min(|L - R(x - d)|, 20), one
// shared term, weight 4 across grey-level steps below 8 and 2 elsewhere.
struct StereoModel {
    int n = 0, labels = 0;
    std::vector<std::pair<int, int>> edges;
    std::vector<double> node, weight;
    Term term;

    std::size_t denseEntries() const { return edges.size() * std::size_t(labels) * labels; }
    std::size_t compactEntries() const { return edges.size() * 2 * std::size_t(labels) + node.size(); }
};

StereoModel stereo(int width, int height, int labels, Term term) {
    const Image L = readPgm(QUORBEL_STEREO_DIR "/left.pgm"), R = readPgm(QUORBEL_STEREO_DIR "/right.pgm");
    StereoModel md;
    md.n = width * height;
    md.labels = labels;
    md.term = std::move(term);
    std::vector<double> raw(std::size_t(md.n) * labels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int d = 0; d < labels; ++d)
                raw[(std::size_t(y) * width + x) * labels + d] =
                    x - d >= 0 ? std::min(std::abs(L.at(x, y) - R.at(x - d, y)), 20) : 20;
    md.node.resize(raw.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int d = 0; d < labels; ++d) {
                double sum = 0;
                int cnt = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int xx = x + dx, yy = y + dy;
                        if (xx < 0 || yy < 0 || xx >= width || yy >= height) continue;
                        sum += raw[(std::size_t(yy) * width + xx) * labels + d];
                        ++cnt;
                    }
                md.node[(std::size_t(y) * width + x) * labels + d] = -sum / cnt;
            }
    const auto link = [&](int x, int y, int x2, int y2) {
        md.edges.emplace_back(y * width + x, y2 * width + x2);
        md.weight.push_back(std::abs(L.at(x, y) - L.at(x2, y2)) < 8 ? 4.0 : 2.0);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (x + 1 < width) link(x, y, x + 1, y);
            if (y + 1 < height) link(x, y, x, y + 1);
        }
    return md;
}

struct Family {
    const char* name;
    int width, height, labels;
    Term term;
    bool dense;  // the dense tables fit in memory
};

const Family kFamilies[] = {
    {"stereo384x288x16_linear", 384, 288, 16, Term::TruncatedLinear(2), true},
    {"stereo384x288x16_potts", 384, 288, 16, Term::Potts(), true},
    {"stereo192x144x32_linear", 192, 144, 32, Term::TruncatedLinear(2), true},
    {"stereo192x144x32_potts", 192, 144, 32, Term::Potts(), true},
    {"stereo96x96x64_linear", 96, 96, 64, Term::TruncatedLinear(2), true},
    {"stereo96x96x64_potts", 96, 96, 64, Term::Potts(), true},
    {"stereo450x375x60_linear", 450, 375, 60, Term::TruncatedLinear(2), false},  // dense: 9.7 GB
    {"stereo450x375x60_potts", 450, 375, 60, Term::Potts(), false},
    {"stereo384x288x16_quadratic", 384, 288, 16, Term::TruncatedQuadratic(4), true},
};
constexpr int kCalls = 5;

const StereoModel& model(int id) {
    static std::unique_ptr<StereoModel> cache[std::size(kFamilies)];
    const Family& f = kFamilies[id];
    if (!cache[id]) cache[id] = std::make_unique<StereoModel>(stereo(f.width, f.height, f.labels, f.term));
    return *cache[id];
}

double peakRss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return 1024.0 * std::stod(line.substr(6));
    return 0;
}

void CompactIterate(benchmark::State& st, int id) {
    const StereoModel& md = model(id);
    const std::vector<std::uint16_t> dim(md.n, std::uint16_t(md.labels));
    Compact s(md.n, dim, md.edges, md.node.data(), {md.term}, {}, md.weight, 0, nullptr, nullptr);
    for (auto _ : st) {
        s.Iterate();
        benchmark::ClobberMemory();
    }
    st.counters["peak_rss"] = peakRss();
    st.counters["dual"] = s.m_BestDual;
}

void DenseIterate(benchmark::State& st, int id) {
    const StereoModel& md = model(id);
    const int d = md.labels;
    std::vector<double> edge(md.denseEntries());
    for (std::size_t e = 0; e < md.edges.size(); ++e)
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < d; ++b)
                edge[(e * d + a) * d + b] = md.weight[e] * md.term.Value(a, b);
    const std::vector<unsigned char> dim(md.n, static_cast<unsigned char>(d));
    Dense s(md.n, dim, md.edges, md.node.data(), edge.data(), 0, nullptr, nullptr);
    std::vector<double>().swap(edge);
    for (auto _ : st) {
        s.Iterate();
        benchmark::ClobberMemory();
    }
    st.counters["peak_rss"] = peakRss();
    st.counters["dual"] = s.m_BestDual;
}

// Read and rewrite `size` doubles once.
void Floor(benchmark::State& st, std::size_t size) {
    std::vector<double> a(size, 1.0);
    volatile double step = 1e-9;
    const double h = step;
    for (auto _ : st) {
        double* p = a.data();
        for (std::size_t i = 0; i < size; ++i) p[i] = p[i] - h;
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int id = 0; id < int(std::size(kFamilies)); ++id) {
        const Family& f = kFamilies[id];
        const std::string at = std::string("/") + f.name + "/";
        auto setup = [&](benchmark::internal::Benchmark* b) {
            return b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kCalls)
                ->Repetitions(3)->ReportAggregatesOnly(true);
        };
        // Registration order is run order: the compact peak comes first.
        setup(benchmark::RegisterBenchmark(("CompactIterate" + at).c_str(), CompactIterate, id));
        setup(benchmark::RegisterBenchmark(("CompactFloor" + at).c_str(), [id](benchmark::State& st) {
            Floor(st, model(id).compactEntries());
        }))->Iterations(20);
        if (!f.dense) continue;
        setup(benchmark::RegisterBenchmark(("DenseFloor" + at).c_str(), [id](benchmark::State& st) {
            Floor(st, model(id).denseEntries());
        }))->Iterations(20);
        setup(benchmark::RegisterBenchmark(("DenseIterate" + at).c_str(), DenseIterate, id));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
