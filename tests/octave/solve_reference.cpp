// solve_reference: the library's solve loop on a model file, for the Octave
// tests to compare QuorbelSolve's outputs with (what they test is then the
// gateway's conversion of MATLAB's arguments), and a check of what the loop
// promises about its result.
//
//   solve_reference MODEL_FILE
//
// MODEL_FILE holds the model (ModelFile.h, node indices from 0), then
//   M  W (M*N values, row by row)  b (M values)  LambdaMax (M values, inf allowed)
//   maxIter  tol  method (0 iterate, 1 subgradient)  stepBias  decode (0/1)
//   base (1: the constraints hold for the labels counted from 1)
//   gapStop (0/1)  gapTol  relGapTol  sense (0 max, 1 min)
// The potentials are converted as QuorbelSolve converts them: a forbidden
// entry (-inf, or +inf with sense min) becomes -1e10 (+1e10).
// Prints what the solver prints with Verbose (progress lines, multiplier
// lines), then one line per output, each value with 17 digits:
//   Labels .. / Primal / Dual / Iterations / StopReason / Feasible /
//   Lambda .. / HistoryPrimal .. / HistoryDual ..
// Exits with 3 and a message on standard error when the result breaks the
// loop's contract.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "CMRFSolve.h"
#include "ModelFile.h"

namespace {

using Model = pelmor::MRFModel<unsigned char, int, double>;
using Options = pelmor::SolveOptions<unsigned char, int, double>;
using Result = pelmor::SolveResult<unsigned char, int, double>;

void printValues(const char* name, const std::vector<double>& v) {
    std::printf("%s", name);
    for (const double x : v) std::printf(" %.17g", x);
    std::printf("\n");
}

// The labelling's value, table entry by table entry, in the caller's sense.
double plainObjective(const modelfile::Model& md, const std::vector<unsigned char>& x) {
    double v = 0;
    std::size_t off = 0;
    for (int j = 0; j < md.n; ++j) {
        v += md.bi[off + x[j]];
        off += md.dims[j];
    }
    off = 0;
    for (const auto& e : md.edges) {
        v += md.be[off + x[e.first] * md.dims[e.second] + x[e.second]];
        off += std::size_t(md.dims[e.first]) * md.dims[e.second];
    }
    return v;
}

// What Solve promises: the value is the labelling's under the tables as
// given; the history has one entry per iteration, its best never worsens and
// ends at the result; the gap is the bound's distance from it, never
// negative, and within the tolerance when the stop is "optimal".
std::string brokenContract(const modelfile::Model& md, const Options& o, const Result& r) {
    const double sign = o.sense == pelmor::SolveSense::Min ? -1 : 1;
    const std::vector<double>& hp = r.history.primal;
    if (hp.size() != std::size_t(r.iterations) || r.history.dual.size() != hp.size())
        return "history length differs from the iteration count";
    for (std::size_t i = 1; i < hp.size(); ++i)
        if (sign * hp[i] < sign * hp[i - 1]) return "history primal worsens";
    if (!hp.empty() && !(hp.back() == r.primal)) return "history does not end at the primal";
    if (std::isfinite(r.primal) && std::fabs(r.primal - plainObjective(md, r.labels)) >
                                       1e-9 * (1 + std::fabs(r.primal)))
        return "primal is not the labelling's objective";
    if (std::isfinite(r.primal) && std::isfinite(r.dual) && !(r.gap == sign * (r.dual - r.primal)))
        return "gap is not dual - primal";
    if (!(r.gap >= 0)) return "negative gap";
    if (r.stop == pelmor::StopReason::Optimal &&
        !(r.gap <= std::max({o.gapTol, o.relGapTol * std::max(1.0, std::fabs(r.primal)),
                             o.kRoundingGap * std::max(1.0, std::fabs(r.primal))})))
        return "optimal with an open gap";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: solve_reference MODEL_FILE\n";
        return 2;
    }
    modelfile::Reader r("solve_reference", argv[1]);
    const modelfile::Model md = modelfile::readModel(r);
    const int n = md.n;
    const int m = r.nextInt();
    const std::vector<double> W = r.values(std::size_t(m) * n);
    std::vector<double> b = r.values(m);
    Options o;
    o.lambdaMax = r.values(m);
    o.maxIter = r.nextInt();
    o.tol = r.next();
    o.method = r.nextInt() == 1 ? pelmor::SolveMethod::Subgradient : pelmor::SolveMethod::Iterate;
    o.stepBias = r.next();
    o.decode = r.nextInt() == 1;
    if (r.nextInt() == 1)
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) b[i] = b[i] - W[std::size_t(i) * n + j];
    o.stopOnGap = r.nextInt() == 1;
    o.gapTol = r.next();
    o.relGapTol = r.next();
    o.sense = r.nextInt() == 1 ? pelmor::SolveSense::Min : pelmor::SolveSense::Max;
    const double forbidden = o.sense == pelmor::SolveSense::Min ? 1e10 : -1e10;
    modelfile::Model conv = md;
    for (std::vector<double>* t : {&conv.bi, &conv.be})
        for (double& v : *t)
            if (std::isinf(v) && (v < 0) == (forbidden < 0)) v = forbidden;
    o.quiet = false;
    o.onIteration = [](const pelmor::SolveProgress& p) { pelmor::WriteProgressLine(std::cout, p); };

    Model model;
    model.nodeCnt = n;
    model.nodeDim = md.dims;
    model.edges = md.edges;
    model.nodePot = conv.bi.data();
    model.edgePot = conv.be.data();
    model.wCnt = m;
    model.W = W.data();
    model.b = b.data();
    const Result res = pelmor::Solve(model, o);

    std::cout.flush();
    std::printf("Labels");
    for (const unsigned char l : res.labels) std::printf(" %d", int(l));
    std::printf("\nPrimal %.17g\nDual %.17g\nIterations %d\nStopReason %s\nFeasible %d\n",
                res.primal, res.dual, res.iterations, pelmor::StopReasonName(res.stop),
                int(res.feasible));
    printValues("Lambda", res.lambda);
    printValues("HistoryPrimal", res.history.primal);
    printValues("HistoryDual", res.history.dual);
    const std::string broken = brokenContract(conv, o, res);
    if (!broken.empty()) {
        std::cerr << "solve_reference: the loop's contract is broken: " << broken << "\n";
        return 3;
    }
    return 0;
}
