// Quorbel.cpp: the MATLAB/Octave gateway of the solver (help text: Quorbel.m).
//
//   labels = Quorbel(nodecnt, nodedim, edges, bi, be, MaxIter)
//
// Validates and converts the six inputs, builds a CMRF without constraints,
// runs the library's loop with its plain settings (Iterate until the best
// dual moves by less than 1e-6 or MaxIter iterations have run), printing one
// progress line after each, and returns the solver's last labelling as an
// N-by-1 uint8 array in the first output slot.
#include <cstdint>
#include <iostream>
#include <vector>

#include "mex.h"

#include "CMRFSolve.h"
#include "QuorbelArgs.h"
#include "QuorbelConsole.h"

namespace {

enum { IN_NODECNT, IN_NODEDIM, IN_EDGES, IN_BI, IN_BE, IN_MAXITER, IN_END };
enum { OUT_LABELS };

using Solver = pelmor::CMRF<unsigned char, int, double>;

// A checked call: the counts and read-only views of MATLAB's data.
struct Call {
    std::int32_t nodeCnt;
    const double* nodeDim;  // nodeCnt label counts
    std::int32_t edgeCnt;
    const double* edges;    // 2 * edgeCnt node indices, one column per edge
    const double* nodePot;
    const double* edgePot;
    std::int32_t maxIter;
};

// The three checks that name an expression and a line keep both fixed:
// callers match on the text.
void assertion(bool ok, const char* id, const char* expr, int line) {
    if (!ok) quorbel::refuse(id, "Assertion failed: %s, file Quorbel, line %d", expr, line);
}

// Refusals come in this order: the input count; then argument by argument,
// its class before its data is read, its assertion, its values. The two
// shape assertions read no data, so they come before their argument's class:
// every call that fails one of the three gets that assertion's message.
Call checkCall(int nrhs, const mxArray* prhs[]) {
    if (nrhs != IN_END)
        quorbel::refuse("CQuorbel:InvalidNumverOfInputs",
                        "Need six inputs nodecnt, nodedim, edges, bi, be, MaxIter");
    Call call{};

    const double nodecnt = quorbel::truncatedScalar(prhs[IN_NODECNT], "nodecnt");
    assertion(!(nodecnt < 0), "Quorbel:nodecnt:negative", "nodecnt >= 0", 40);
    call.nodeCnt = quorbel::toInt32(nodecnt, "nodecnt");

    const mxArray* nodedim = prhs[IN_NODEDIM];
    assertion(static_cast<std::uint64_t>(mxGetM(nodedim)) * mxGetN(nodedim) ==
                  static_cast<std::uint64_t>(call.nodeCnt),
              "Quorbel:nodedim:wrongCount", "mxGetM(prhs[1]) * mxGetN(prhs[1]) == nodecnt", 43);
    quorbel::requireRealDouble(nodedim, "nodedim");
    call.nodeDim = mxGetPr(nodedim);
    const std::int64_t nodeTable =
        quorbel::checkLabelCounts(call.nodeDim, call.nodeCnt, "nodedim");

    const mxArray* edges = prhs[IN_EDGES];
    assertion(mxGetM(edges) == 2, "Quorbel:edges:notTwoRows", "mxGetM(prhs[2]) == 2", 46);
    quorbel::requireRealDouble(edges, "edges");
    call.edges = mxGetPr(edges);
    const quorbel::EdgeListSizes sizes =
        quorbel::checkEdgeList(call.edges, mxGetN(edges), call.nodeDim, call.nodeCnt, "edges");
    call.edgeCnt = sizes.edgeCnt;

    call.nodePot = quorbel::requireTable(prhs[IN_BI], "bi", nodeTable,
                                         "the node table (the sum of nodedim)");
    // A NaN, an infinity or a value past the solver's own infinity gives
    // meaningless bounds and labels: refused instead.
    quorbel::checkPotentials(call.nodePot, nodeTable, "bi", 0);
    call.edgePot = quorbel::requireTable(
        prhs[IN_BE], "be", sizes.edgeTable,
        "the edge table (the sum over edges of the two label counts' product)");
    quorbel::checkPotentials(call.edgePot, sizes.edgeTable, "be", 0);
    call.maxIter = quorbel::toInt32(quorbel::truncatedScalar(prhs[IN_MAXITER], "MaxIter"),
                                    "MaxIter");
    return call;
}

// Build the solver, iterate, copy its labelling into labels (nodeCnt uint8).
// The solver copies the model, so nothing refers to MATLAB's data afterwards.
// Ctrl-C (seen by Octave while a line is shown) ends the call with an error.
void solve(const Call& call, mxArray* labels) {
    const std::vector<unsigned char> nodeDim = quorbel::toLabelCounts(call.nodeDim, call.nodeCnt);
    const std::vector<Solver::Edge> edges = quorbel::toEdgeList(call.edges, call.edgeCnt);
    quorbel::CoutToMexPrintf console;
    Solver solver(call.nodeCnt, nodeDim, edges, call.nodePot, call.edgePot, 0, nullptr, nullptr);
    auto opt = pelmor::PlainLoopOptions(solver, call.maxIter);
    opt.onIteration = [](const pelmor::SolveProgress& p) { pelmor::WriteProgressLine(std::cout, p); };
    opt.interrupted = [&console] { return console.interrupted(); };
    const auto result = pelmor::Solve(solver, opt);
    if (result.stop == pelmor::StopReason::Interrupted)
        quorbel::refuse("Quorbel:Interrupted", "Interrupted after %d iterations",
                        int(result.iterations));
    unsigned char* out = static_cast<unsigned char*>(mxGetData(labels));
    for (std::int32_t i = 0; i < call.nodeCnt; ++i) out[i] = solver.m_Label[i];
}

}  // namespace

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    quorbel::Refusal failure;
    Call call{};
    if (!quorbel::guarded(failure, [&] { call = checkCall(nrhs, prhs); })) {
        mexErrMsgIdAndTxt(failure.id, "%s", failure.text);
        return;
    }

    // Made while no C++ object of the call exists: should MATLAB's allocation
    // fail, MATLAB ends the call itself and nothing is left behind.
    const mwSize dims[1] = {static_cast<mwSize>(call.nodeCnt)};
    mxArray* labels = mxCreateNumericArray(1, dims, mxUINT8_CLASS, mxREAL);

    if (!quorbel::guarded(failure, [&] { solve(call, labels); })) {
        mxDestroyArray(labels);
        mexErrMsgIdAndTxt(failure.id, "%s", failure.text);
        return;
    }
    // The first slot even when nlhs is 0: MATLAB then assigns it to ans.
    plhs[OUT_LABELS] = labels;
}
