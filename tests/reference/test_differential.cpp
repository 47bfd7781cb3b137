// Differential test: the optimised solver against the plain transcription in
// PlainCMRF.h, on many seeded random models and random sequences of Iterate
// and SubgradientStep. After construction and after every operation every
// table, label, multiplier, direction entry and bound must be the same bit
// pattern in both, and SubgradientStep must print the same lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchModels.h"
#include "CMRF.h"
#include "PlainCMRF.h"
#include "TestModels.h"

namespace {

using Fast = pelmor::CMRF<unsigned char, int, double>;
using Plain = plain::PlainCMRF;
using Rng = std::mt19937_64;

struct Model {
    int n = 0;
    std::vector<unsigned char> dim;
    std::vector<std::pair<int, int>> edges;
    std::vector<double> node, edge;
    int m = 0;
    std::vector<double> W, b;
    std::vector<double> lambdaMax;  // empty: keep the default (no bound)
};

// How the potentials are drawn. Integer and constant tables make ties the
// rule; the sentinel mix puts entries at and around -1e20; the non-finite
// mix sprinkles NaN and infinities (which the sweep carries along).
enum class Values { Real, Integer, Constant, Sentinel, Wide, NonFinite };
// How the constraint coefficients are drawn.
enum class Signs { None, Positive, Negative, Mixed, IntegerMixed };

struct Family {
    const char* name;
    std::uint64_t seed;
    int models;
    int maxNodes;
    int maxDim;         // label counts 1..maxDim
    int bigDimPercent;  // chance of a node with 200..255 labels
    int maxConstraints;
    Signs signs;
    int subgradientPercent;  // share of SubgradientStep among the operations
    int maxOps;
    bool nonFinite;  // tables may hold NaN and infinities
    int laneDim;     // most nodes have this many labels (0: none), for the vector kernels
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

int uniformInt(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
double uniformReal(Rng& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}
bool chance(Rng& rng, int percent) { return uniformInt(rng, 0, 99) < percent; }

double drawValue(Rng& rng, Values kind, double constant) {
    switch (kind) {
        case Values::Real: return uniformReal(rng, -10.0, 10.0);
        case Values::Integer: return double(uniformInt(rng, -3, 3));
        case Values::Constant: return constant;
        case Values::Sentinel: {
            static const double near[] = {-1e20, -1e20, -2e20, -1e20 + 65536.0, -1e20 - 65536.0,
                                          -5e19, -1e20 * (1 + 1e-15)};
            if (chance(rng, 40)) return near[uniformInt(rng, 0, 6)];
            return double(uniformInt(rng, -2, 2));
        }
        case Values::Wide: return uniformReal(rng, -1.0, 1.0) * std::ldexp(1.0, uniformInt(rng, -30, 40));
        case Values::NonFinite: {
            static const double odd[] = {std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(), -0.0};
            if (chance(rng, 10)) return odd[uniformInt(rng, 0, 3)];
            return double(uniformInt(rng, -2, 2));
        }
    }
    return 0.0;
}

void drawDims(Rng& rng, const Family& f, Model& md) {
    md.n = uniformInt(rng, 0, f.maxNodes);
    const int dimMode = uniformInt(rng, 0, 9);  // 0: all single labels, 1: all two labels
    for (int i = 0; i < md.n; ++i) {
        int d = dimMode == 0 ? 1 : dimMode == 1 ? 2 : uniformInt(rng, 1, f.maxDim);
        if (chance(rng, f.bigDimPercent)) d = uniformInt(rng, 200, 255);
        if (f.laneDim && chance(rng, 70)) d = f.laneDim;
        md.dim.push_back(static_cast<unsigned char>(d));
    }
}

// Edges among a subset of the nodes, so that some nodes stay isolated,
// with parallel and reversed copies mixed in.
void drawEdges(Rng& rng, Model& md) {
    if (md.n < 2) return;
    const int reach = chance(rng, 30) ? uniformInt(rng, 2, md.n) : md.n;
    int e = uniformInt(rng, 0, 3 * md.n);
    long entries = 0;
    for (int k = 0; k < e; ++k) {
        int u = uniformInt(rng, 0, reach - 1), v = uniformInt(rng, 0, reach - 2);
        if (v >= u) ++v;
        if (!md.edges.empty() && chance(rng, 15)) {
            auto prev = md.edges[uniformInt(rng, 0, int(md.edges.size()) - 1)];
            u = prev.first;
            v = prev.second;
            if (chance(rng, 50)) std::swap(u, v);
        }
        entries += long(md.dim[u]) * md.dim[v];
        if (entries > 200000) break;  // keeps big-label models quick
        md.edges.emplace_back(u, v);
    }
}

void drawTables(Rng& rng, const Family& f, Model& md) {
    const Values kind = static_cast<Values>(uniformInt(rng, 0, f.nonFinite ? 5 : 4));
    const double constant = double(uniformInt(rng, -2, 2));
    long nodeSum = 0, edgeSum = 0;
    for (int i = 0; i < md.n; ++i) nodeSum += md.dim[i];
    for (auto [u, v] : md.edges) edgeSum += long(md.dim[u]) * md.dim[v];
    for (long k = 0; k < nodeSum; ++k) md.node.push_back(drawValue(rng, kind, constant));
    for (long k = 0; k < edgeSum; ++k) md.edge.push_back(drawValue(rng, kind, constant));
}

double drawWeight(Rng& rng, Signs signs) {
    switch (signs) {
        case Signs::Positive: return uniformReal(rng, 0.1, 3.0);
        case Signs::Negative: return -uniformReal(rng, 0.1, 3.0);
        case Signs::Mixed: return uniformReal(rng, -3.0, 3.0);
        case Signs::IntegerMixed: return double(uniformInt(rng, -2, 2));
        case Signs::None: break;
    }
    return 0;
}

void drawConstraints(Rng& rng, const Family& f, Model& md) {
    if (f.signs == Signs::None || md.n == 0) return;
    md.m = uniformInt(rng, 1, f.maxConstraints);
    const int zeroPercent = chance(rng, 50) ? 30 : 0;
    for (int r = 0; r < md.m; ++r) {
        bool nonZero = false;
        double total = 0;
        for (int j = 0; j < md.n; ++j) {
            double w = drawWeight(rng, f.signs);
            if (chance(rng, zeroPercent)) w = 0;
            if (j == md.n - 1 && !nonZero && w == 0) w = 1;
            nonZero = nonZero || w != 0;
            total += std::fabs(w) * (md.dim[j] - 1);
            md.W.push_back(w);
        }
        // Right-hand sides from clearly slack to infeasible.
        md.b.push_back(f.signs == Signs::IntegerMixed ? double(uniformInt(rng, -2, 4))
                                                      : uniformReal(rng, -0.2, 0.6) * total);
    }
    if (chance(rng, 25))
        for (int r = 0; r < md.m; ++r) md.lambdaMax.push_back(uniformReal(rng, -0.05, 1.0));
}

// The draws in a fixed order, so a family's seed gives the same models.
Model drawModel(Rng& rng, const Family& f) {
    Model md;
    drawDims(rng, f, md);
    drawEdges(rng, md);
    drawTables(rng, f, md);
    drawConstraints(rng, f, md);
    return md;
}

std::string show(double x) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%.17g (%a)", x, x);
    return buf;
}

// Bit-pattern comparison: -0.0 differs from 0.0. Two NaNs count as equal
// whatever their sign and payload: the compiler may swap the operands of a
// commutative operation, which changes which NaN propagates but no number.
::testing::AssertionResult sameBits(const char* what, const double* fast, const double* ref,
                                    std::size_t n) {
    if (n == 0 || std::memcmp(fast, ref, n * sizeof(double)) == 0)
        return ::testing::AssertionSuccess();
    for (std::size_t k = 0; k < n; ++k) {
        if (std::memcmp(fast + k, ref + k, sizeof(double)) == 0) continue;
        if (std::isnan(fast[k]) && std::isnan(ref[k])) continue;
        return ::testing::AssertionFailure() << what << "[" << k << "]: fast " << show(fast[k])
                                             << ", plain " << show(ref[k]);
    }
    return ::testing::AssertionSuccess();
}

// The solver's arrays are reached with [] only, so that they may be vectors or
// owned plain arrays; their length is the plain version's.
template <class Array>
::testing::AssertionResult sameBits(const char* what, const Array& fast,
                                    const std::vector<double>& ref) {
    if (ref.empty()) return ::testing::AssertionSuccess();
    return sameBits(what, &fast[0], ref.data(), ref.size());
}

template <class Array>
const double* start(const Array& a) {
    return &a[0];
}

::testing::AssertionResult sameState(const Fast& a, const Plain& p) {
    ::testing::AssertionResult r = ::testing::AssertionSuccess();
    if (!(r = sameBits("node table", a.m_NodePot, p.m_NodePot))) return r;
    if (!(r = sameBits("edge table", a.m_EdgePot, p.m_EdgePot))) return r;
    if (!(r = sameBits("m_Lambda", a.m_Lambda, p.m_Lambda))) return r;
    if (!(r = sameBits("m_Residual", a.m_Residual, p.m_Residual))) return r;
    if (!(r = sameBits("m_Direction", a.m_Direction, p.m_Direction))) return r;
    if (!(r = sameBits("m_PrevDirNorm2", &a.m_PrevDirNorm2, &p.m_PrevDirNorm2, 1))) return r;
    if (!(r = sameBits("m_BestDual", &a.m_BestDual, &p.m_BestDual, 1))) return r;
    if (!(r = sameBits("m_BestPrimal", &a.m_BestPrimal, &p.m_BestPrimal, 1))) return r;
    if (!(r = sameBits("m_CurDual", &a.m_CurDual, &p.m_CurDual, 1))) return r;
    for (std::size_t j = 0; j < p.m_Label.size(); ++j)
        if (a.m_Label[j] != p.m_Label[j])
            return ::testing::AssertionFailure() << "m_Label[" << j << "]: fast " << int(a.m_Label[j])
                                                 << ", plain " << int(p.m_Label[j]);
    for (std::size_t e = 0; e < p.m_EdgeLabel.size(); ++e)
        if (a.m_EdgeLabel[e] != p.m_EdgeLabel[e])
            return ::testing::AssertionFailure()
                   << "m_EdgeLabel[" << e << "]: fast (" << int(a.m_EdgeLabel[e].first) << ", "
                   << int(a.m_EdgeLabel[e].second) << "), plain (" << int(p.m_EdgeLabel[e].first)
                   << ", " << int(p.m_EdgeLabel[e].second) << ")";
    return r;
}

// What construction alone fixes: the normalised constraints, the index tables.
::testing::AssertionResult sameLayout(const Fast& a, const Plain& p) {
    ::testing::AssertionResult r = ::testing::AssertionSuccess();
    if (!(r = sameBits("m_W", a.m_W, p.m_W))) return r;
    if (!(r = sameBits("m_Wb", a.m_Wb, p.m_Wb))) return r;
    if (!(r = sameBits("m_LambdaMax", a.m_LambdaMax, p.m_LambdaMax))) return r;
    if (a.m_AgreeCnt != p.m_AgreeCnt || a.m_BreakCap != p.m_BreakCap)
        return ::testing::AssertionFailure() << "m_AgreeCnt/m_BreakCap: fast " << a.m_AgreeCnt << "/"
                                             << a.m_BreakCap << ", plain " << p.m_AgreeCnt << "/"
                                             << p.m_BreakCap;
    for (std::size_t e = 0; e < p.m_EdgeDirOffset.size(); ++e)
        if (a.m_EdgeDirOffset[e] != p.m_EdgeDirOffset[e])
            return ::testing::AssertionFailure() << "m_EdgeDirOffset[" << e << "] differs";
    for (std::size_t j = 0; j < p.m_NodePotPtr.size(); ++j)
        if (a.m_NodePotPtr[j] - start(a.m_NodePot) != p.m_NodePotPtr[j] - p.m_NodePot.data())
            return ::testing::AssertionFailure() << "m_NodePotPtr[" << j << "] offset differs";
    for (std::size_t e = 0; e < p.m_EdgePotPtr.size(); ++e)
        if (a.m_EdgePotPtr[e] - start(a.m_EdgePot) != p.m_EdgePotPtr[e] - p.m_EdgePot.data())
            return ::testing::AssertionFailure() << "m_EdgePotPtr[" << e << "] offset differs";
    return sameState(a, p);
}

std::string describe(const Model& md) {
    std::ostringstream os;
    os << "n " << md.n << ", edges " << md.edges.size() << ", constraints " << md.m << ", dims (";
    for (int i = 0; i < md.n && i < 12; ++i) os << (i ? " " : "") << int(md.dim[i]);
    os << (md.n > 12 ? " ...)" : ")");
    return os.str();
}

const double kStepBias[] = {0.0, 0.0, 0.01, 0.5, 1.0, 2.5};

// Every path must give the same bits: each instruction set this processor
// has, each with 1, 2, 3, 4 and 8 threads.
struct Path {
    pelmor::VectorIsa isa;
    int threads;
};

std::vector<Path> everyPath() {
    std::vector<Path> paths;
    for (auto isa : {pelmor::VectorIsa::Portable, pelmor::VectorIsa::Avx2, pelmor::VectorIsa::Avx512})
        if (pelmor::VectorIsaSupported(isa))
            for (int threads : {1, 2, 3, 4, 8}) paths.push_back(Path{isa, threads});
    return paths;
}

Path pathFor(const std::vector<Path>& paths, int model) {
    const int isas = int(paths.size()) / 5;
    const int threads = model % 4 ? 0 : (model / 4) % 5;
    return paths[(model % isas) * 5 + threads];
}

std::string describe(const Path& p) {
    static const char* const names[] = {"portable", "AVX2", "AVX-512"};
    return std::string(names[int(p.isa)]) + ", " + std::to_string(p.threads) + " threads";
}

class Differential : public ::testing::TestWithParam<Family> {};

TEST_P(Differential, SameBitsAfterEveryOperation) {
    const Family& f = GetParam();
    const std::vector<Path> paths = everyPath();
    Rng rng(f.seed);
    for (int model = 0; model < f.models; ++model) {
        const Model md = drawModel(rng, f);
        SCOPED_TRACE("model " + std::to_string(model) + " of family " + f.name + ": " + describe(md));
        const double* W = md.m ? md.W.data() : nullptr;
        const double* b = md.m ? md.b.data() : nullptr;
        // The tables may hold NaN, infinities and values past the sentinels.
        Fast fast(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), md.m, W, b,
                  pelmor::ValueCheck::Accept);
        Plain ref(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), md.m, W, b);
        ASSERT_TRUE(sameLayout(fast, ref)) << "after construction";
        // The models take turns over the instruction sets, and one in four
        // over the thread counts too (threads cost time to start); even the
        // smallest is shared out, so that the schedule meets every shape of
        // edge list.
        const Path path = pathFor(paths, model);
        SCOPED_TRACE(describe(path));
        fast.m_Isa = path.isa;
        fast.m_Threads = path.threads;
        fast.m_EntriesPerThread = 0;
        fast.m_TimeThreads = false;  // hold the thread count, whatever the machine's load
        if (!md.lambdaMax.empty()) {
            for (int r = 0; r < md.m; ++r) fast.m_LambdaMax[r] = md.lambdaMax[r];
            ref.m_LambdaMax = md.lambdaMax;
        }

        const int ops = uniformInt(rng, 1, f.maxOps);
        for (int op = 0; op < ops; ++op) {
            std::string fastOut, refOut, name;
            if (chance(rng, f.subgradientPercent)) {
                const double bias = kStepBias[uniformInt(rng, 0, 5)];
                name = "SubgradientStep(" + std::to_string(bias) + ")";
                {
                    testmodels::CoutCapture out;
                    fast.SubgradientStep(bias);
                    fastOut = out.text();
                }
                {
                    testmodels::CoutCapture out;
                    ref.SubgradientStep(bias);
                    refOut = out.text();
                }
            } else {
                name = "Iterate()";
                {
                    testmodels::CoutCapture out;
                    fast.Iterate();
                    fastOut = out.text();
                }
                ref.Iterate();
            }
            ASSERT_EQ(fastOut, refOut) << "printed lines after operation " << op << " " << name;
            ASSERT_TRUE(sameState(fast, ref)) << "after operation " << op << " " << name;
        }
    }
}

// seed, models, nodes, labels, big-label %, constraints, signs, subgradient %, operations,
// non-finite values, lane label count
const Family kFamilies[] = {
    {"Unconstrained", 0x5eed0001, 4500, 10, 5, 0, 0, Signs::None, 0, 8, false, 0},
    {"UnconstrainedMixedOps", 0x5eed0002, 3600, 10, 6, 0, 0, Signs::None, 40, 12, false, 0},
    {"UnconstrainedBigLabels", 0x5eed0003, 120, 5, 255, 30, 0, Signs::None, 30, 4, false, 0},
    {"Positive", 0x5eed0004, 3600, 8, 6, 0, 4, Signs::Positive, 0, 8, false, 0},
    {"Negative", 0x5eed0005, 3000, 8, 6, 0, 4, Signs::Negative, 0, 8, false, 0},
    {"Mixed", 0x5eed0006, 3600, 8, 6, 0, 5, Signs::Mixed, 0, 8, false, 0},
    {"IntegerCoefficients", 0x5eed0007, 3600, 8, 5, 0, 4, Signs::IntegerMixed, 0, 8, false, 0},
    {"ConstrainedMixedOps", 0x5eed0008, 4500, 8, 6, 0, 5, Signs::Mixed, 50, 12, false, 0},
    {"ConstrainedPositiveMixedOps", 0x5eed0009, 3000, 8, 6, 0, 4, Signs::Positive, 50, 12, false, 0},
    {"ConstrainedBigLabels", 0x5eed000a, 120, 5, 255, 30, 3, Signs::Mixed, 40, 4, false, 0},
    {"UnconstrainedNonFinite", 0x5eed000c, 2400, 8, 5, 0, 0, Signs::None, 40, 8, true, 0},
    {"ManyConstraints", 0x5eed000b, 600, 30, 8, 0, 40, Signs::Mixed, 30, 6, false, 0},
    {"SixteenLabels", 0x5eed000d, 500, 8, 5, 0, 0, Signs::None, 30, 6, true, 16},
    {"SixteenLabelsConstrained", 0x5eed000e, 500, 8, 5, 0, 4, Signs::Mixed, 30, 6, false, 16},
    {"ThirtyTwoLabels", 0x5eed000f, 150, 6, 5, 0, 0, Signs::None, 30, 4, true, 32},
    {"SixtyFourLabelsConstrained", 0x5eed0010, 80, 5, 5, 0, 3, Signs::Mixed, 30, 4, false, 64},
    // Label counts that are no multiple of a vector: rows end in a part vector.
    {"SevenLabels", 0x5eed0011, 2500, 8, 5, 0, 0, Signs::None, 30, 6, true, 7},
    {"NineLabelsConstrained", 0x5eed0012, 2500, 8, 5, 0, 4, Signs::Mixed, 30, 6, false, 9},
    {"SeventeenLabels", 0x5eed0013, 1500, 8, 5, 0, 0, Signs::None, 30, 6, true, 17},
    {"ThirtyThreeLabelsConstrained", 0x5eed0014, 800, 6, 5, 0, 3, Signs::Mixed, 30, 4, false, 33},
    {"SixtyThreeLabels", 0x5eed0015, 400, 6, 5, 0, 0, Signs::None, 30, 4, true, 63},
    {"SixtyFiveLabelsConstrained", 0x5eed0016, 400, 5, 5, 0, 3, Signs::Mixed, 30, 4, false, 65},
    {"HundredLabels", 0x5eed0017, 200, 5, 5, 0, 0, Signs::None, 30, 4, true, 100},
    {"MaxLabels", 0x5eed0018, 100, 4, 5, 0, 0, Signs::None, 30, 3, true, 255},
    {"MaxLabelsConstrained", 0x5eed0019, 100, 4, 5, 0, 3, Signs::Mixed, 30, 3, false, 255},
};

INSTANTIATE_TEST_SUITE_P(RandomModels, Differential, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param.name);
                         });

// NaN and infinities in some node tables: whole tables (no label a number)
// and single entries, the best label then taken among the numbers.
benchmodels::Model withNonFinite(benchmodels::Model md) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < md.node.size(); k += 97) md.node[k] = k % 3 ? nan : inf;
    for (std::size_t k = 0; k < 8; ++k) md.node[8 * 500 + k] = nan;
    return md;
}

// A row whose maximum is both -0 and 0: the scan keeps the first (-0), whose
// sign reaches the edge table (T(0, 0) = -0 - (-0 + -0) = 0, not -0). Only a
// negative coefficient makes a combined entry -0 (0 times it is -0), so the
// multiplier is set by hand: row 0 of the edge table combines to
// (-0, 0, 2 c_v, 3 c_v, ...), every other row to about -100. One edge, both
// ends with d labels (2 to 4 take the unrolled loops, 16, 32 and 64 the
// vector one with rows in registers, the others the vector one with a part
// vector at the end of each row; -0 and 0 share a vector). With `allZero`
// every later entry of row 0 combines to 0 too (-k c_v + k c_v = 0), so the
// zeros meet the -0 in every lane, every vector, the shorter vectors at a
// row's end and the columns one by one.
Model signedZeroTie(int d, double cv, bool allZero = false) {
    Model md;
    md.n = 2;
    md.dim.assign(2, static_cast<unsigned char>(d));
    md.edges = {{0, 1}};
    md.node.assign(2 * d, 0.0);
    for (int j = 0; j < d; ++j) md.node[j] = j == 0 ? -0.0 : -100.0;
    md.node[d] = -0.0;
    md.node[d + 1] = -cv;  // (-cv + 1 c_v) + 0 = 0
    for (int k = 2; allZero && k < d; ++k) md.node[d + k] = -(double(k) * cv);
    md.edge.assign(d * d, 0.0);
    md.edge[0] = -0.0;
    md.m = 1;
    md.W = {3.0, 4.0};
    md.b = {1.0};
    return md;
}

TEST(DifferentialSignedZero, FirstOfEqualZerosOnEveryPath) {
    for (int d : {2, 3, 4, 5, 6, 7, 9, 14, 16, 17, 32, 33, 63, 64, 65, 100, 255}) {
        // The coefficients as the solver forms them from its scaled row.
        const Model probe = signedZeroTie(d, 0.0);
        const Fast scaled(probe.n, probe.dim, probe.edges, probe.node.data(), probe.edge.data(), 1,
                          probe.W.data(), probe.b.data(), pelmor::ValueCheck::Accept);
        const double lambda = 0.25, cv = 0.0 - scaled.m_W[1] * lambda;
        for (const bool allZero : {false, true}) {
            const Model md = signedZeroTie(d, cv, allZero);
            for (const Path& path : everyPath()) {
                SCOPED_TRACE(std::to_string(d) + " labels, " + describe(path) +
                             (allZero ? ", zeros across the row" : ""));
                Fast fast(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), md.m,
                          md.W.data(), md.b.data(), pelmor::ValueCheck::Accept);
                Plain ref(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), md.m,
                          md.W.data(), md.b.data());
                fast.m_Isa = path.isa;
                fast.m_Threads = path.threads;
                fast.m_EntriesPerThread = 0;
                fast.m_Lambda[0] = ref.m_Lambda[0] = lambda;
                fast.Iterate();
                ref.Iterate();
                ASSERT_TRUE(sameState(fast, ref));
            }
        }
    }
}

// The multipliers before their last step only guide how far a step looks
// for breakpoints: guesses far too low (the first try and its retry fall
// short), far too high, equal to the multiplier (the least room), or none
// give the same bits, on a model large enough for the sampled first guess.
TEST(DifferentialGuesses, AnyGrowthGuessGivesTheSameBits) {
    const benchmodels::Model md = benchmodels::constrained(40, 40, 8, 4, 15);
    const struct {
        const char* name;
        double (*guess)(double lambda);
    } kGuesses[] = {
        {"none", [](double) { return 0.0; }},
        {"as the multiplier", [](double l) { return l; }},
        {"grew a thousandfold", [](double l) { return l * 1e-3; }},
        {"fell tenfold", [](double l) { return l * 10; }},
        {"not a number", [](double) { return std::numeric_limits<double>::quiet_NaN(); }},
    };
    for (const auto& g : kGuesses) {
        SCOPED_TRACE(g.name);
        Fast fast(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), md.m, md.W.data(),
                  md.b.data());
        Plain ref(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), md.m, md.W.data(),
                  md.b.data());
        for (int k = 0; k < 6; ++k) {
            for (int r = 0; r < md.m; ++r) fast.m_LambdaBefore[r] = g.guess(fast.m_Lambda[r]);
            fast.Iterate();
            ref.Iterate();
            ASSERT_TRUE(sameState(fast, ref)) << "after call " << k;
        }
    }
}

// Models of the benchmarks' shapes on every path, shared out by the rule on
// level widths (the one on entries per thread lowered to keep them small);
// a few operations each, the state compared after every one.
struct LargeModel {
    const char* name;
    benchmodels::Model (*make)();
};

const LargeModel kLargeModels[] = {
    {"grid64x64x8", [] { return benchmodels::grid(64, 64, 8, 11); }},
    {"sparse10k_40k_3", [] { return benchmodels::sparse(10000, 40000, 3, 12); }},
    {"constrained40x40x8_4", [] { return benchmodels::constrained(40, 40, 8, 4, 13); }},
    {"constrained40x40x8_4_nonFinite",
     [] { return withNonFinite(benchmodels::constrained(40, 40, 8, 4, 14)); }},
};

void PrintTo(const LargeModel& m, std::ostream* os) { *os << m.name; }

class DifferentialLarge : public ::testing::TestWithParam<LargeModel> {};

TEST_P(DifferentialLarge, SameBitsOnEveryPath) {
    const benchmodels::Model md = GetParam().make();
    const double* W = md.m ? md.W.data() : nullptr;
    const double* b = md.m ? md.b.data() : nullptr;
    const char* const ops = "IISIS";  // Iterate or SubgradientStep(0.01)
    for (const Path& path : everyPath()) {
        SCOPED_TRACE(describe(path));
        Fast fast(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), md.m, W, b,
                  pelmor::ValueCheck::Accept);  // one shape holds NaN and infinities
        Plain ref(md.n, md.dim, md.edges, md.node.data(), md.edge.data(), md.m, W, b);
        fast.m_Isa = path.isa;
        fast.m_Threads = path.threads;
        fast.m_EntriesPerThread = 4096;
        fast.m_TimeThreads = false;
        testmodels::CoutCapture out;
        for (int k = 0; ops[k]; ++k) {
            if (ops[k] == 'I') {
                fast.Iterate();
                ref.Iterate();
            } else {
                fast.SubgradientStep(0.01);
                ref.SubgradientStep(0.01);
            }
            ASSERT_TRUE(sameState(fast, ref)) << "after operation " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BenchmarkShapes, DifferentialLarge, ::testing::ValuesIn(kLargeModels),
                         [](const ::testing::TestParamInfo<LargeModel>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
