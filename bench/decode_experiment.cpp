// Runs the iteration on UAI models and reports what decoding and local
// search make of the tables: the iteration's own best primal against the best
// polished labelling, every K iterations (R rounds of local search) and after
// the last (F rounds). "best@" is the iteration whose polish first reached
// the final best.
//   decode_experiment [--iters N] [--every K] [--rounds R] [--final-rounds F]
//                     [--trace] [--dump FILE] file.uai ...
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CMRFDecode.h"
#include "UaiModel.h"

namespace {

using Solver = pelmor::CMRF<unsigned char, int, double>;
using Decoder = pelmor::CDecoder<unsigned char, int, double>;

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int iters = 1000, every = 10, rounds = Decoder::kDefaultRounds, finalRounds = Decoder::kFinalRounds;
    bool trace = false;
    const char* dump = nullptr;  // file for the best labellings, one line per model
    std::vector<std::string> files;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--iters") && a + 1 < argc) iters = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--every") && a + 1 < argc) every = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--rounds") && a + 1 < argc) rounds = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--final-rounds") && a + 1 < argc)
            finalRounds = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--trace")) trace = true;
        else if (!std::strcmp(argv[a], "--dump") && a + 1 < argc) dump = argv[++a];
        else files.push_back(argv[a]);
    }
    std::printf("%-20s %8s %14s %14s %14s %9s %9s %7s\n", "model", "forests", "iter primal",
                "decoded", "dual", "t iter", "t decode", "best@");
    std::FILE* out = dump ? std::fopen(dump, "w") : nullptr;
    for (const std::string& f : files) {
        const quorbel::UaiModel md = quorbel::readUai(f);
        Solver s(md.N, md.nodeDim, md.edges, md.nodePot.data(), md.edgePot.data(), 0, nullptr,
                 nullptr);
        Decoder dec(s);
        double tIter = 0, tDec = 0;
        int bestAt = 0;
        for (int it = 1; it <= iters; ++it) {
            auto t0 = std::chrono::steady_clock::now();
            s.Iterate();
            tIter += seconds(t0);
            if (it % every == 0 || it == iters) {
                t0 = std::chrono::steady_clock::now();
                const double before = dec.m_BestValue + 1e-9 * (1 + std::fabs(dec.m_BestValue));
                const double v = dec.Polish(it == iters ? finalRounds : rounds);
                if (trace)
                    std::printf("  it %5d  own %.6f  primal %.6f  polished %.6f  best %.6f\n", it,
                                dec.Objective(s.m_Label), s.m_BestPrimal, v, dec.m_BestValue);
                if (dec.m_BestValue > before) bestAt = it;
                tDec += seconds(t0);
            }
        }
        std::string name = f.substr(f.find_last_of('/') + 1);
        std::printf("%-20s %8zu %14.3f %14.3f %14.3f %9.3f %9.3f %7d\n", name.c_str(),
                    dec.ForestCount(), s.m_BestPrimal + md.offset, dec.m_BestValue + md.offset, s.m_BestDual + md.offset, tIter, tDec,
                    bestAt);
        if (out) {
            for (unsigned char l : dec.m_BestLabel) std::fprintf(out, "%d ", l);
            std::fprintf(out, "\n");
        }
    }
    if (out) std::fclose(out);
}
