// QuorbelSolve.cpp: the whole solver from MATLAB/Octave, with bounds, limits,
// constraints and decoding (help text: QuorbelSolve.m).
//
//   [labels, info] = QuorbelSolve(nodedim, edges, bi, be, Name, Value, ...)
//
// Validates every argument and option, builds a CMRF (with the constraints
// W x <= b when given), runs Iterate or SubgradientStep until the stop rule,
// the iteration limit or the time limit ends the run, keeps the best feasible
// labelling (its own and, with Decode, the decoded and improved ones), and
// returns it with the bounds and their history.
#define QUORBEL_GATEWAY "QuorbelSolve"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <optional>
#include <vector>

#include "mex.h"

#include "CMRF.h"
#include "CMRFDecode.h"
#include "QuorbelArgs.h"

namespace {

enum { IN_NODEDIM, IN_EDGES, IN_BI, IN_BE, IN_OPTIONS };
enum { OUT_LABELS, OUT_INFO, OUT_END };

using Solver = pelmor::CMRF<unsigned char, int, double>;
using Decoder = pelmor::CDecoder<unsigned char, int, double>;
using quorbel::ArgId;
using quorbel::Num;
using quorbel::Shape;
using quorbel::refuse;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNone = 1e20;  // the solver's infinity, and its "no bound"
// With Decode, the labelling is decoded and improved after every
// kDecodeEvery-th iteration and after the last one.
constexpr int kDecodeEvery = 10;

// Option names, in the order the help lists them.
enum Opt { MAXITER, TOL, TIMELIMIT, METHOD, STEPBIAS, W, B, LAMBDAMAX, DECODE, VERBOSE,
           INDEXBASE, OPT_END };
const char* const kOptNames[OPT_END] = {"MaxIter", "Tol",       "TimeLimit", "Method",
                                        "StepBias", "W",        "b",         "LambdaMax",
                                        "Decode",   "Verbose",  "IndexBase"};

// "MaxIter, Tol, ..., IndexBase", for the refusals of option names.
struct OptList {
    char str[128];
    OptList() {
        int n = 0;
        for (int o = 0; o < OPT_END; ++o)
            n += std::snprintf(str + n, sizeof str - n, o ? ", %s" : "%s", kOptNames[o]);
    }
};

enum class Method { Iterate, Subgradient };
enum class Stop { Converged, MaxIter, TimeLimit };
const char* const kStopNames[] = {"converged", "maxiter", "timelimit"};

struct Options {
    std::int32_t maxIter = 1000;
    double tol = 1e-6;
    double timeLimit = kInf;
    Method method = Method::Iterate;
    std::optional<double> stepBias;
    const mxArray* W = nullptr;
    const mxArray* b = nullptr;
    const mxArray* lambdaMax = nullptr;
    bool decode = true;
    bool verbose = false;
    int indexBase = 0;
};

// A checked call: counts, options and read-only views of MATLAB's data.
struct Call {
    Options opt;
    std::int32_t nodeCnt = 0;
    const double* nodeDim = nullptr;
    std::int32_t edgeCnt = 0;
    const double* edges = nullptr;
    const double* nodePot = nullptr;
    const double* edgePot = nullptr;
    std::int32_t wCnt = 0;                 // constraints: rows of W
    const double* W = nullptr;             // wCnt-by-nodeCnt, column-major
    const double* b = nullptr;             // wCnt values
    const double* lambdaMax = nullptr;     // 1 or wCnt values, or none
    std::size_t lambdaMaxCnt = 0;
};

// What the run hands back, held until the solver is gone.
struct Outcome {
    std::vector<unsigned char> labels;  // counting from 0
    double primal = -kNone, dual = kNone, seconds = 0;
    std::int32_t iterations = 0;
    Stop stop = Stop::MaxIter;
    bool feasible = true;
    std::vector<double> lambda, histPrimal, histDual, histTime;
};

// ---------------------------------------------------------------------------
// Options

bool sameName(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const char x = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        const char y = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// A character row vector (or '') into buf, cut to size - 1 bytes; false if
// it is not one.
bool textValue(const mxArray* a, char* buf, std::size_t size) {
    buf[0] = '\0';
    if (!mxIsChar(a) || mxGetNumberOfDimensions(a) != 2 ||
        (mxGetM(a) != 1 && mxGetNumberOfElements(a) != 0))
        return false;
    char* text = mxArrayToString(a);
    if (!text) return false;
    std::snprintf(buf, size, "%s", text);
    mxFree(text);
    return true;
}

double scalarValue(const mxArray* a, const char* name) {
    quorbel::requireRealDouble(a, name);
    if (mxGetNumberOfElements(a) != 1)
        refuse(ArgId(name, "notScalar").str, "%s must be a scalar (it is %s)", name, Shape(a).str);
    return mxGetScalar(a);
}

bool flagValue(const mxArray* a, const char* name) {
    const bool logical = mxIsLogical(a) && !mxIsSparse(a);
    if (!logical && !(mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a)))
        refuse(ArgId(name, "notLogical").str, "%s must be true or false (it is %s%s)", name,
               mxIsSparse(a) ? "sparse " : mxIsComplex(a) ? "complex " : "", mxGetClassName(a));
    if (mxGetNumberOfElements(a) != 1)
        refuse(ArgId(name, "notScalar").str, "%s must be a scalar (it is %s)", name, Shape(a).str);
    if (logical) return *static_cast<const mxLogical*>(mxGetData(a)) != 0;
    const double v = mxGetScalar(a);
    if (v != 0 && v != 1)
        refuse(ArgId(name, "outOfRange").str, "%s = %s must be true or false (1 or 0)", name,
               Num(v).str);
    return v == 1;
}

void parseOption(Opt o, const mxArray* a, Options& opt) {
    const char* name = kOptNames[o];
    switch (o) {
        case MAXITER: {
            const double v = scalarValue(a, name);
            if (v == kInf) {
                opt.maxIter = std::numeric_limits<std::int32_t>::max();
                break;
            }
            if (!(v >= 0 && v <= quorbel::kInt32Max && v == std::trunc(v)))
                refuse(ArgId(name, "outOfRange").str,
                       "MaxIter = %s must be a whole number from 0 to 2147483647, or Inf",
                       Num(v).str);
            opt.maxIter = static_cast<std::int32_t>(v);
            break;
        }
        case TOL:
            opt.tol = scalarValue(a, name);
            if (!(opt.tol >= 0 && opt.tol < kInf))
                refuse(ArgId(name, "outOfRange").str, "Tol = %s must be a finite number, 0 or more",
                       Num(opt.tol).str);
            break;
        case TIMELIMIT:
            opt.timeLimit = scalarValue(a, name);
            if (!(opt.timeLimit > 0))
                refuse(ArgId(name, "outOfRange").str,
                       "TimeLimit = %s must be a positive number of seconds, or Inf",
                       Num(opt.timeLimit).str);
            break;
        case METHOD: {
            char text[16];
            if (!textValue(a, text, sizeof text)) {
                if (!mxIsChar(a))
                    refuse(ArgId(name, "notText").str,
                           "Method must be 'iterate' or 'subgradient' (it is %s)",
                           mxGetClassName(a));
                if (mxGetNumberOfDimensions(a) != 2 || mxGetM(a) > 1)
                    refuse(ArgId(name, "notText").str,
                           "Method must be 'iterate' or 'subgradient' (it is a %s char array)",
                           Shape(a).str);
            }
            if (sameName(text, "iterate")) opt.method = Method::Iterate;
            else if (sameName(text, "subgradient")) opt.method = Method::Subgradient;
            else
                refuse(ArgId(name, "unknown").str,
                       "Method must be 'iterate' or 'subgradient' (it is '%s%s')", text,
                       mxGetNumberOfElements(a) >= sizeof text ? "..." : "");
            break;
        }
        case STEPBIAS:
            opt.stepBias = scalarValue(a, name);
            if (!std::isfinite(*opt.stepBias))
                refuse(ArgId(name, "notFinite").str, "StepBias = %s must be a finite number",
                       Num(*opt.stepBias).str);
            break;
        case W:
        case B:
            quorbel::requireRealDouble(a, name);
            if (mxGetNumberOfDimensions(a) != 2)
                refuse(ArgId(name, "notMatrix").str, "%s must be a matrix (it is %s)", name,
                       Shape(a).str);
            (o == W ? opt.W : opt.b) = a;
            break;
        case LAMBDAMAX: {
            quorbel::requireRealDouble(a, name);
            const double* pr = mxGetPr(a);
            const std::size_t n = mxGetNumberOfElements(a);
            for (std::size_t i = 0; i < n; ++i)
                if (!(pr[i] >= 0))
                    refuse(ArgId(name, "outOfRange").str,
                           "LambdaMax(%llu) = %s must be 0 or more (Inf: no bound)",
                           static_cast<unsigned long long>(i) + 1, Num(pr[i]).str);
            opt.lambdaMax = a;
            break;
        }
        case DECODE:
            opt.decode = flagValue(a, name);
            break;
        case VERBOSE:
            opt.verbose = flagValue(a, name);
            break;
        case INDEXBASE: {
            const double v = scalarValue(a, name);
            if (v != 0 && v != 1)
                refuse(ArgId(name, "outOfRange").str, "IndexBase = %s must be 0 or 1", Num(v).str);
            opt.indexBase = static_cast<int>(v);
            break;
        }
        case OPT_END:
            break;
    }
}

// Name, Value pairs from prhs[first]; a repeated name takes its last value.
Options parseOptions(int nrhs, const mxArray* prhs[], int first) {
    Options opt;
    for (int k = first; k < nrhs; k += 2) {
        char name[40];
        if (!textValue(prhs[k], name, sizeof name)) {
            if (!mxIsChar(prhs[k]))
                refuse(ArgId("options", "notText").str,
                       "argument %d must be an option name (it is %s); valid options are %s", k + 1,
                       mxGetClassName(prhs[k]), OptList().str);
            if (mxGetNumberOfDimensions(prhs[k]) != 2 || mxGetM(prhs[k]) > 1)
                refuse(ArgId("options", "notText").str,
                       "argument %d must be an option name (it is a %s char array); valid "
                       "options are %s", k + 1, Shape(prhs[k]).str, OptList().str);
        }
        int o = 0;
        while (o < OPT_END && !sameName(name, kOptNames[o])) ++o;
        if (o == OPT_END)
            refuse(ArgId("options", "unknownName").str,
                   "argument %d: unknown option '%s%s'; valid options are %s", k + 1, name,
                   mxGetNumberOfElements(prhs[k]) >= sizeof name ? "..." : "", OptList().str);
        if (k + 1 >= nrhs)
            refuse(ArgId("options", "noValue").str, "option %s (argument %d) has no value",
                   kOptNames[o], k + 1);
        parseOption(static_cast<Opt>(o), prhs[k + 1], opt);
    }
    if (opt.method == Method::Subgradient && !opt.stepBias)
        refuse(ArgId("StepBias", "missing").str,
               "Method 'subgradient' needs a StepBias: its step length is at least StepBias/2, "
               "in the units of the potentials");
    return opt;
}

// ---------------------------------------------------------------------------
// Checks

// The constraints W (M-by-N) and b (M values), and LambdaMax (1 or M values).
void checkConstraints(Call& call, std::int64_t direction) {
    const Options& opt = call.opt;
    const std::int32_t n = call.nodeCnt;
    const mxArray* W = opt.W;
    if (W && mxGetNumberOfElements(W) > 0) {
        if (static_cast<std::uint64_t>(mxGetN(W)) != static_cast<std::uint64_t>(n))
            refuse(ArgId("W", "wrongSize").str,
                   "W must have one column per node, numel(nodedim) = %d (it is %s)", int(n),
                   Shape(W).str);
        const std::uint64_t rows = mxGetM(W);
        if (rows * std::uint64_t(n) > std::uint64_t(quorbel::kInt32Max) ||
            std::int64_t(rows) + direction > std::int64_t(quorbel::kInt32Max))
            refuse(ArgId("W", "tooLarge").str,
                   "W has %llu rows; the constraint matrix and the solver's search direction "
                   "must stay within 2147483647 values", static_cast<unsigned long long>(rows));
        call.wCnt = static_cast<std::int32_t>(rows);
        call.W = mxGetPr(W);
        for (std::int32_t i = 0; i < call.wCnt; ++i) {
            bool nonZero = false;
            double sum = 0.0;  // as the model sums it to scale the row
            for (std::int32_t j = 0; j < n; ++j) {
                const double w = call.W[i + std::size_t(j) * call.wCnt];
                if (!std::isfinite(w))
                    refuse(ArgId("W", "notFinite").str, "W(%d,%d) = %s is not a finite number",
                           int(i + 1), int(j + 1), Num(w).str);
                nonZero = nonZero || w != 0;
                sum = sum + w * w;
            }
            if (!nonZero)
                refuse(ArgId("W", "zeroRow").str,
                       "W(%d,:) has no non-zero coefficient; a constraint needs one", int(i + 1));
            if (!(sum > 0 && sum < kInf))
                refuse(ArgId("W", "badScale").str,
                       "W(%d,:) cannot be scaled to norm 25: the sum of its squares is %s in "
                       "doubles; divide the row and b(%d) by a common factor", int(i + 1),
                       Num(sum).str, int(i + 1));
        }
    }

    const mxArray* b = opt.b;
    const std::size_t bCnt = b ? mxGetNumberOfElements(b) : 0;
    if (call.wCnt > 0 && !b)
        refuse(ArgId("b", "missing").str,
               "b is missing: W has M = %d rows, and b needs a right-hand side for each",
               int(call.wCnt));
    if (bCnt != std::size_t(call.wCnt) || (bCnt > 0 && mxGetM(b) != 1 && mxGetN(b) != 1))
        refuse(ArgId("b", "wrongSize").str, "b must be %d-by-1, one value per row of W (it is %s)",
               int(call.wCnt), Shape(b).str);
    if (bCnt > 0) {
        call.b = mxGetPr(b);
        for (std::size_t i = 0; i < bCnt; ++i)
            if (!std::isfinite(call.b[i]))
                refuse(ArgId("b", "notFinite").str, "b(%llu) = %s is not a finite number",
                       static_cast<unsigned long long>(i) + 1, Num(call.b[i]).str);
    }

    if (const mxArray* lm = opt.lambdaMax) {
        const std::size_t cnt = mxGetNumberOfElements(lm);
        const bool vector = mxGetM(lm) == 1 || mxGetN(lm) == 1;
        if (!(cnt == 1 || (cnt == std::size_t(call.wCnt) && (cnt == 0 || vector))))
            refuse(ArgId("LambdaMax", "wrongSize").str,
                   "LambdaMax must be a scalar or %d-by-1, one bound per row of W (it is %s)",
                   int(call.wCnt), Shape(lm).str);
        call.lambdaMax = mxGetPr(lm);
        call.lambdaMaxCnt = cnt;
    }
}

// Refusals come in this order: the counts of inputs and outputs; the options,
// pair by pair (the name, then the value on its own); the four arrays in call
// order, each one's class before its data; then the options that depend on
// the model's size (W, b, LambdaMax).
Call checkCall(int nlhs, int nrhs, const mxArray* prhs[]) {
    if (nrhs < IN_OPTIONS)
        refuse(ArgId("inputs", "tooFew").str,
               "QuorbelSolve needs four inputs nodedim, edges, bi, be, then Name, Value "
               "options (it got %d)", nrhs);
    if (nlhs > OUT_END)
        refuse(ArgId("outputs", "tooMany").str,
               "QuorbelSolve gives two outputs, labels and info (%d were asked for)", nlhs);
    Call call;
    call.opt = parseOptions(nrhs, prhs, IN_OPTIONS);
    const int base = call.opt.indexBase;

    const mxArray* nodedim = prhs[IN_NODEDIM];
    quorbel::requireRealDouble(nodedim, "nodedim");
    if (mxGetNumberOfElements(nodedim) > static_cast<std::size_t>(quorbel::kInt32Max))
        refuse(ArgId("nodedim", "tooLarge").str,
               "nodedim has %llu elements; a model has at most 2147483647 nodes",
               static_cast<unsigned long long>(mxGetNumberOfElements(nodedim)));
    call.nodeCnt = static_cast<std::int32_t>(mxGetNumberOfElements(nodedim));
    call.nodeDim = mxGetPr(nodedim);
    const std::int64_t nodeTable = quorbel::checkLabelCounts(call.nodeDim, call.nodeCnt, "nodedim");

    const mxArray* edges = prhs[IN_EDGES];
    quorbel::requireRealDouble(edges, "edges");
    quorbel::EdgeListSizes sizes{0, 0, 0};
    if (mxGetNumberOfElements(edges) > 0) {
        if (mxGetNumberOfDimensions(edges) != 2 || mxGetM(edges) != 2)
            refuse(ArgId("edges", "notTwoRows").str,
                   "edges must be 2-by-E, one column per edge (it is %s)", Shape(edges).str);
        call.edges = mxGetPr(edges);
        sizes = quorbel::checkEdgeList(call.edges, mxGetN(edges), call.nodeDim, call.nodeCnt,
                                       "edges", base);
    }
    call.edgeCnt = sizes.edgeCnt;

    call.nodePot = quorbel::requireTable(prhs[IN_BI], "bi", nodeTable,
                                         "the node table (the sum of nodedim)", true);
    call.edgePot = quorbel::requireTable(
        prhs[IN_BE], "be", sizes.edgeTable,
        "the edge table (the sum over edges of the two label counts' product)", true);
    checkConstraints(call, sizes.direction);
    return call;
}

// ---------------------------------------------------------------------------
// Run

// The solver's own test: no slack b_i - sum_j W[i][j] x_j below 0.
bool feasible(const Solver& s, const std::vector<unsigned char>& x) {
    for (int i = 0; i < s.m_Wcnt; ++i) {
        const double* Wi = s.m_W.data() + std::size_t(i) * s.m_NodeCnt;
        double slack = s.m_Wb[i];
        for (int j = 0; j < s.m_NodeCnt; ++j) slack = slack - Wi[j] * double(x[j]);
        if (slack < 0.0) return false;
    }
    return true;
}

// The best feasible labelling so far: the solver's own (the labelling that
// last raised m_BestPrimal) or the decoder's, whichever scores higher.
struct Best {
    std::vector<unsigned char> own;
    double ownValue = -kNone;
    double value(const std::optional<Decoder>& dec) const {
        return dec && dec->m_BestValue > ownValue ? dec->m_BestValue : ownValue;
    }
};

// The constraints converted for the solver.
struct Constraints {
    std::vector<double> W;          // M-by-N, row-major
    std::vector<double> b;
    std::vector<double> scale;      // the model divides row i of [W b] by scale[i]
    std::vector<double> lambdaMax;  // per row as given, Inf: none
};

// MATLAB's column-major M-by-N W into the solver's row-major layout. With
// IndexBase 1 the constraints hold for the labels counted from 1: W (x + 1)
// <= b is W x <= b - W 1. The scales are computed as the model computes them.
Constraints toConstraints(const Call& call) {
    const std::int32_t N = call.nodeCnt, M = call.wCnt;
    Constraints c{std::vector<double>(std::size_t(M) * N), std::vector<double>(M),
                  std::vector<double>(M), std::vector<double>(M, kInf)};
    for (std::int32_t i = 0; i < M; ++i) {
        double* row = c.W.data() + std::size_t(i) * N;
        c.b[i] = call.b[i];
        double sum = 0.0;
        for (std::int32_t j = 0; j < N; ++j) {
            row[j] = call.W[i + std::size_t(j) * M];
            if (call.opt.indexBase == 1) c.b[i] = c.b[i] - row[j];
            sum = sum + row[j] * row[j];
        }
        c.scale[i] = std::sqrt(sum) / 25.0;
        if (call.lambdaMax) c.lambdaMax[i] = call.lambdaMax[call.lambdaMaxCnt == 1 ? 0 : i];
    }
    return c;
}

// Iterate or step until a stop rule holds, with one history entry (and with
// Verbose one progress line) per iteration. With a decoder: decode every
// kDecodeEvery-th iteration but the last, then after the last a longer
// search from the decoded labelling and from the iteration's own, as the
// command line does. console is the command window with Verbose, else null.
void iterate(Solver& solver, std::optional<Decoder>& dec, const Options& opt,
             const quorbel::CoutToMexPrintf* console, Best& best, Outcome& out) {
    const std::clock_t start = std::clock();
    const auto seconds = [start] { return double(std::clock() - start) / CLOCKS_PER_SEC; };
    // Built with the clock running: its set-up is part of what decoding costs.
    if (opt.decode && opt.maxIter >= 1) dec.emplace(solver);
    double lastPoll = 0;
    double prevDual = solver.m_BestDual;
    const std::size_t expected = std::min<std::int32_t>(opt.maxIter, 1 << 16);
    out.histPrimal.reserve(expected);
    out.histDual.reserve(expected);
    out.histTime.reserve(expected);
    for (std::int32_t iter = 1; iter <= opt.maxIter; ++iter) {
        {
            std::optional<quorbel::CoutSilenced> silence;
            if (!console) silence.emplace();
            if (opt.method == Method::Iterate) solver.Iterate();
            else solver.SubgradientStep(*opt.stepBias);
        }
        if (solver.m_BestPrimal > best.ownValue) {
            best.ownValue = solver.m_BestPrimal;
            best.own = solver.m_Label;
        }
        out.seconds = seconds();
        // Iterate: the gateway's rule, the best dual settles. A subgradient
        // step need not lower the bound, so there only a closed gap stops it.
        const bool converged = opt.method == Method::Iterate
                                   ? std::fabs(prevDual - solver.m_BestDual) < opt.tol
                                   : solver.m_BestDual - best.value(dec) <= opt.tol;
        bool last = true;
        if (converged) out.stop = Stop::Converged;
        else if (iter == opt.maxIter) out.stop = Stop::MaxIter;
        else if (out.seconds >= opt.timeLimit) out.stop = Stop::TimeLimit;
        else last = false;
        if (dec && !last && iter % kDecodeEvery == 0) {
            dec->Polish();
            out.seconds = seconds();
            if (out.seconds >= opt.timeLimit) {
                out.stop = Stop::TimeLimit;
                last = true;
            }
        }

        out.iterations = iter;
        out.histPrimal.push_back(best.value(dec));
        out.histDual.push_back(solver.m_BestDual);
        out.histTime.push_back(out.seconds);
        if (console) {
            std::cout << "Time " << out.seconds << " Iter " << iter << " Primal "
                      << solver.m_BestPrimal << " Dual " << solver.m_BestDual << " CDual "
                      << solver.m_CurDual << std::endl;
            if (console->interrupted())
                refuse("QuorbelSolve:Interrupted", "Interrupted after %d iterations", int(iter));
        } else if (out.seconds - lastPoll >= 0.1) {
            lastPoll = out.seconds;
            if (quorbel::interruptRequested())
                refuse("QuorbelSolve:Interrupted", "Interrupted after %d iterations", int(iter));
        }
        if (last) break;
        prevDual = solver.m_BestDual;
    }
    if (dec) {
        // The iteration's best (its last labelling if none met the
        // constraints) is searched from too, so decoding never ends worse.
        dec->Polish(Decoder::kFinalRounds);
        dec->Consider(best.ownValue > -kNone ? best.own : solver.m_Label, Decoder::kFinalRounds);
        // The last decoding belongs to the last iteration.
        out.seconds = seconds();
        out.histPrimal.back() = best.value(dec);
        out.histTime.back() = out.seconds;
    }
}

void run(const Call& call, Outcome& out) {
    const Options& opt = call.opt;
    const std::int32_t N = call.nodeCnt, M = call.wCnt;
    const std::vector<unsigned char> nodeDim = quorbel::toLabelCounts(call.nodeDim, N);
    const std::vector<Solver::Edge> edges =
        quorbel::toEdgeList(call.edges, call.edgeCnt, opt.indexBase);
    const Constraints c = toConstraints(call);

    std::optional<quorbel::CoutToMexPrintf> console;
    if (opt.verbose) console.emplace();
    Solver solver(N, nodeDim, edges, call.nodePot, call.edgePot, M, M ? c.W.data() : nullptr,
                  M ? c.b.data() : nullptr);
    // The multiplier of the scaled row i is scale[i] times that of the row.
    for (std::int32_t i = 0; i < M; ++i)
        solver.m_LambdaMax[i] = c.lambdaMax[i] == kInf ? kNone : c.lambdaMax[i] * c.scale[i];
    std::optional<Decoder> dec;
    Best best;
    iterate(solver, dec, opt, console ? &*console : nullptr, best, out);

    out.primal = best.value(dec);
    if (dec && dec->m_BestValue > best.ownValue) out.labels = dec->m_BestLabel;
    else if (best.ownValue > -kNone) out.labels = best.own;
    else out.labels = solver.m_Label;  // nothing feasible found: the solver's last labelling
    out.feasible = feasible(solver, out.labels);
    out.dual = solver.m_BestDual;
    // Rounding in the two scalings must not show a multiplier above its bound.
    out.lambda.resize(M);
    for (std::int32_t i = 0; i < M; ++i)
        out.lambda[i] = std::min(solver.m_Lambda[i] / c.scale[i], c.lambdaMax[i]);
}

// ---------------------------------------------------------------------------
// Outputs

// The solver's +-1e20 as MATLAB's +-Inf.
double bound(double v) { return v >= kNone ? kInf : v <= -kNone ? -kInf : v; }

mxArray* column(const std::vector<double>& v, bool bounds) {
    mxArray* a = mxCreateDoubleMatrix(static_cast<mwSize>(v.size()), 1, mxREAL);
    double* pr = mxGetPr(a);
    for (std::size_t i = 0; i < v.size(); ++i) pr[i] = bounds ? bound(v[i]) : v[i];
    return a;
}

mxArray* labelsArray(const Outcome& out, int base) {
    mxArray* a = mxCreateNumericMatrix(static_cast<mwSize>(out.labels.size()), 1, mxUINT8_CLASS,
                                       mxREAL);
    unsigned char* p = static_cast<unsigned char*>(mxGetData(a));
    for (std::size_t i = 0; i < out.labels.size(); ++i)
        p[i] = static_cast<unsigned char>(out.labels[i] + base);
    return a;
}

mxArray* infoStruct(const Outcome& out) {
    const char* hist[] = {"Primal", "Dual", "Time"};
    mxArray* h = mxCreateStructMatrix(1, 1, 3, hist);
    mxSetField(h, 0, "Primal", column(out.histPrimal, true));
    mxSetField(h, 0, "Dual", column(out.histDual, true));
    mxSetField(h, 0, "Time", column(out.histTime, false));

    const char* fields[] = {"Primal", "Dual",     "Gap",    "Iterations", "Time",
                            "StopReason", "Feasible", "Lambda", "History"};
    mxArray* s = mxCreateStructMatrix(1, 1, 9, fields);
    const double primal = bound(out.primal), dual = bound(out.dual);
    mxSetField(s, 0, "Primal", mxCreateDoubleScalar(primal));
    mxSetField(s, 0, "Dual", mxCreateDoubleScalar(dual));
    mxSetField(s, 0, "Gap", mxCreateDoubleScalar(dual - primal));
    mxSetField(s, 0, "Iterations", mxCreateDoubleScalar(out.iterations));
    mxSetField(s, 0, "Time", mxCreateDoubleScalar(out.seconds));
    mxSetField(s, 0, "StopReason", mxCreateString(kStopNames[static_cast<int>(out.stop)]));
    mxSetField(s, 0, "Feasible", mxCreateLogicalScalar(out.feasible));
    mxSetField(s, 0, "Lambda", column(out.lambda, false));
    mxSetField(s, 0, "History", h);
    return s;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    quorbel::Refusal failure;
    Call call;
    if (!quorbel::guarded(failure, [&] { call = checkCall(nlhs, nrhs, prhs); })) {
        mexErrMsgIdAndTxt(failure.id, "%s", failure.text);
        return;
    }
    bool ok;
    {
        // The solver and every other C++ object of the run are gone when
        // run() returns; only the outcome is left while MATLAB makes the
        // outputs.
        Outcome out;
        ok = quorbel::guarded(failure, [&] { run(call, out); });
        if (ok) {
            // The first slot even when nlhs is 0: MATLAB then assigns it to ans.
            plhs[OUT_LABELS] = labelsArray(out, call.opt.indexBase);
            if (nlhs > OUT_INFO) plhs[OUT_INFO] = infoStruct(out);
        }
    }
    if (!ok) mexErrMsgIdAndTxt(failure.id, "%s", failure.text);
}
