// The library's solve loop on a model file, for the Python tests' bit-for-bit
// comparison: solve_reference MODEL prints the result, every number with 17
// significant digits.
//
// MODEL: whitespace-separated numbers
//   N  d_0 .. d_(N-1)  E  u_0 v_0 .. u_(E-1) v_(E-1)
//   node table (sum d_i values)  edge table (sum d_u d_v values)
//   M  W (M rows of N)  b (M values)  L  lambdaMax (L values)
//   maxIter tol sense(0 max, 1 min) method(0 iterate, 1 subgradient) stepBias decode
//   then any of: "name value" for the options below (setOption)
// Output lines: "labels ...", "primal P dual D gap G iterations I stop S
// feasible F tightened T", "lambda ...", "history_primal ...", "history_dual ...".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CMRFSolve.h"

namespace {

template <typename T>
std::vector<T> readN(std::istream& in, std::size_t n) {
    std::vector<T> v(n);
    for (T& x : v) in >> x;
    return v;
}

void print(const char* name, const std::vector<double>& v) {
    std::printf("%s", name);
    for (double x : v) std::printf(" %.17g", x);
    std::printf("\n");
}

using Options = pelmor::SolveOptions<unsigned char, int, double>;

// The options beyond the fixed line, by the Python package's names.
bool setOption(Options& opt, const std::string& name, double value) {
    if (name == "gap_stop") opt.stopOnGap = value != 0;
    else if (name == "gap_tol") opt.gapTol = value;
    else if (name == "rel_gap_tol") opt.relGapTol = value;
    else if (name == "tighten") opt.tighten = value != 0;
    else if (name == "tighten_time") opt.tightenTime = value;
    else if (name == "search_steps") opt.searchSteps = static_cast<std::int64_t>(value);
    else if (name == "search_time") opt.searchTime = value;
    else if (name == "seed") opt.seed = static_cast<std::uint64_t>(value);
    else if (name == "threads") opt.threads = static_cast<std::int32_t>(value);
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: solve_reference MODEL\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    pelmor::MRFModel<unsigned char, int, double> m;
    in >> m.nodeCnt;
    for (int d : readN<int>(in, m.nodeCnt)) m.nodeDim.push_back(static_cast<unsigned char>(d));
    std::size_t e = 0, nodeSum = 0, edgeSum = 0;
    in >> e;
    for (std::size_t k = 0; k < e; ++k) {
        int u, v;
        in >> u >> v;
        m.edges.emplace_back(u, v);
        edgeSum += std::size_t(m.nodeDim[u]) * m.nodeDim[v];
    }
    for (unsigned char d : m.nodeDim) nodeSum += d;
    const std::vector<double> node = readN<double>(in, nodeSum), edge = readN<double>(in, edgeSum);
    in >> m.wCnt;
    const std::vector<double> W = readN<double>(in, std::size_t(m.wCnt) * m.nodeCnt);
    const std::vector<double> b = readN<double>(in, m.wCnt);
    std::size_t lCnt = 0;
    in >> lCnt;
    Options opt;
    opt.lambdaMax = readN<double>(in, lCnt);
    int sense = 0, method = 0, decode = 1;
    in >> opt.maxIter >> opt.tol >> sense >> method >> opt.stepBias >> decode;
    if (!in) {
        std::fprintf(stderr, "solve_reference: %s: malformed model file\n", argv[1]);
        return 2;
    }
    std::string name, value;  // strtod reads "inf", which >> does not
    while (in >> name >> value)
        if (!setOption(opt, name, std::strtod(value.c_str(), nullptr))) {
            std::fprintf(stderr, "solve_reference: %s: unknown option %s\n", argv[1], name.c_str());
            return 2;
        }
    opt.sense = sense ? pelmor::SolveSense::Min : pelmor::SolveSense::Max;
    opt.method = method ? pelmor::SolveMethod::Subgradient : pelmor::SolveMethod::Iterate;
    opt.decode = decode != 0;
    m.nodePot = node.data();
    m.edgePot = edge.data();
    m.W = W.data();
    m.b = b.data();
    const auto r = pelmor::Solve(m, opt);

    std::printf("labels");
    for (unsigned char l : r.labels) std::printf(" %d", int(l));
    std::printf("\nprimal %.17g dual %.17g gap %.17g iterations %d stop %s feasible %d tightened %d\n",
                r.primal, r.dual, r.gap, int(r.iterations), pelmor::StopReasonName(r.stop),
                int(r.feasible), int(r.tightened));
    print("lambda", r.lambda);
    print("history_primal", r.history.primal);
    print("history_dual", r.history.dual);
    return 0;
}
