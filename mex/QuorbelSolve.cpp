// QuorbelSolve.cpp: the whole solver from MATLAB/Octave, with bounds, limits,
// constraints and decoding (help text: QuorbelSolve.m).
//
//   [labels, info] = QuorbelSolve(nodedim, edges, bi, be, Name, Value, ...)
//
// Validates every argument and option, converts them, runs the library's
// solve loop (CMRFSolve.h) and returns its best labelling with the bounds
// and their history.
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

#include "CMRFSolve.h"
#include "QuorbelArgs.h"
#include "QuorbelConsole.h"
#include "QuorbelInputs.h"
#include "QuorbelPairwise.h"

namespace {

// The order follows the call's arguments, so each value indexes prhs. IN_OPTIONS (4) has two uses:
// checkCall takes it as the number of required inputs, and parseOptions starts reading Name, Value
// pairs at prhs[4].
enum { IN_NODEDIM, IN_EDGES, IN_BI, IN_BE, IN_OPTIONS };
// OUT_END (2) is the number of outputs, which checkCall compares with nlhs; the other two index
// plhs.
enum { OUT_LABELS, OUT_INFO, OUT_END };

using Model = pelmor::MRFModel<unsigned char, int, double>;
using SolveOptions = pelmor::SolveOptions<unsigned char, int, double>;
using Outcome = pelmor::SolveResult<unsigned char, int, double>;
// The compact forms take up to 65535 labels.
using CompactModel = pelmor::CompactModel<std::uint16_t, int, double>;
using CompactOutcome = pelmor::SolveResult<std::uint16_t, int, double>;
using quorbel::PairForm;
using quorbel::ArgId;
using quorbel::Num;
using quorbel::Shape;
using quorbel::refuse;
using quorbel::choice;
using quorbel::flagValue;
using quorbel::sameName;
using quorbel::scalarValue;
using quorbel::textValue;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Above 2^53 a double no longer holds every whole number (2^53 + 1 rounds to 2^53), so SearchSteps
// and Seed stop here.
constexpr double kExactWhole = 9007199254740992.0;  // 2^53

// Option names, in the order the help lists them.
enum Opt { MAXITER, TOL, GAPSTOP, GAPTOL, RELGAPTOL, TIMELIMIT, METHOD, STEPBIAS, W, B,
           LAMBDAMAX, DECODE, TIGHTEN, SEARCHSTEPS, SEARCHTIME, SEED, SENSE, VERBOSE, INDEXBASE,
           PAIRWISE, TRUNCATION, WEIGHTS, THREADS, OPT_END };
// Must stay in step with enum Opt: parseOptions finds a name's position here and casts it to Opt,
// so a name out of place would set another option.
const char* const kOptNames[OPT_END] = {
    "MaxIter", "Tol", "GapStop", "GapTol",    "RelGapTol", "TimeLimit", "Method",   "StepBias",
    "W",       "b",   "LambdaMax", "Decode", "Tighten", "SearchSteps", "SearchTime", "Seed",
    "Sense",   "Verbose", "IndexBase", "Pairwise", "Truncation", "Weights", "Threads"};

// "MaxIter, Tol, ..., IndexBase", for the refusals of option names.
struct OptList {
    // Includes the terminating zero, so at most 511 characters of names.
    char str[512];
    // Each name is appended at offset n, with a separator before all but the first: "MaxIter"
    // brings n to 7, then ", Tol" brings it to 12.
    OptList() {
        std::size_t n = 0;
        str[0] = '\0';
        // A list longer than the buffer is cut, never written past it.
        for (int o = 0; o < OPT_END && n < sizeof str; ++o) {
            // snprintf returns the length the text would have had, not what it wrote. A name that
            // does not fit therefore lifts n to the buffer size or beyond, and the loop condition
            // ends the list before sizeof str - n can wrap around.
            const int k = std::snprintf(str + n, sizeof str - n, o ? ", %s" : "%s", kOptNames[o]);
            if (k < 0) break;
            n += static_cast<std::size_t>(k);
        }
    }
};

using Method = pelmor::SolveMethod;

// The member initialisers are the defaults for options the caller leaves out. The mxArray pointers
// are borrowed from prhs and not owned here; null means the option was not given.
struct Options {
    std::int32_t maxIter = 1000;
    double tol = 1e-6;
    bool gapStop = true;
    double gapTol = SolveOptions::kGapTol;
    double relGapTol = SolveOptions::kRelGapTol;
    double timeLimit = kInfinity;
    Method method = Method::Iterate;
    pelmor::SolveSense sense = pelmor::SolveSense::Max;
    // Kept apart from a plain 0, which is a legal bias: parseOptions must know whether the caller
    // gave one when the method is subgradient.
    std::optional<double> stepBias;
    // W, b and lambdaMax wait here as arrays because their sizes can be checked only once the node
    // count and the rows of W are known.
    const mxArray* W = nullptr;
    const mxArray* b = nullptr;
    const mxArray* lambdaMax = nullptr;
    bool decode = true;
    bool tighten = true;
    // parseOption refuses negative values for this and SearchTime, so a caller gets the automatic
    // setting by leaving the option out.
    std::int64_t searchSteps = -1;  // < 0: automatic
    double searchTime = -1;         // < 0: automatic
    std::uint64_t seed = 1;
    bool verbose = false;
    int indexBase = 0;
    PairForm pairwise = PairForm::Table;
    // Unset is not the same as Inf here: a Truncation that was given, even Inf, is checked against
    // the pairwise form, while an unset one becomes Inf in checkCall.
    std::optional<double> truncation;
    const mxArray* weights = nullptr;
    std::int32_t threads = 0;  // 0: the cores available
};

// A checked call: counts, options and read-only views of MATLAB's data.
struct Call {
    // Filled first by checkCall, since the index base, sense and pairwise form decide how the
    // arrays below are read.
    Options opt;
    std::int32_t nodeCnt = 0;
    const double* nodeDim = nullptr;
    std::int32_t edgeCnt = 0;
    // Stays null when the edge list is empty; edgeCnt is then 0.
    const double* edges = nullptr;
    const double* nodePot = nullptr;
    const double* edgePot = nullptr;
    // Zero also when W is missing or empty, and W below is then null; toConstraints relies on the
    // zero count to leave the null pointers unread.
    std::int32_t wCnt = 0;                 // constraints: rows of W
    const double* W = nullptr;             // wCnt-by-nodeCnt, column-major
    const double* b = nullptr;             // wCnt values
    const double* lambdaMax = nullptr;     // 1 or wCnt values, or none
    // Tells one shared bound (1) from one per row (wCnt); 0 when there is no LambdaMax or it is
    // empty.
    std::size_t lambdaMaxCnt = 0;
    // Inputs that needed converting (another class, forbidden entries,
    // pages, sparse): the pointers above then point into these, which keep
    // their storage when the call is moved.
    std::vector<double> nodeDimBuf, edgesBuf, nodePotBuf, edgePotBuf, WBuf;
    // Filled in place of edgePot, which stays null with these forms. compactModel later moves
    // terms and weight out of it.
    quorbel::CompactPairwise compact;      // with a compact Pairwise form
    // Selects uint16 for the labels output in labelsArray.
    bool wideLabels = false;               // a node has more than 255 labels
};


// ---------------------------------------------------------------------------
// Options

// The form of BE named by option Pairwise (in any case).
PairForm pairForm(const mxArray* a) {
    // The cast takes the position in kPairFormNames as the enum value, so that table and PairForm
    // must keep the same order.
    return static_cast<PairForm>(
        quorbel::oneOf(a, "Pairwise", quorbel::kPairFormNames, quorbel::kPairForms));
}

// Checks one value on its own and stores it in opt. Rules that join two options wait for the end
// of parseOptions, since the pairs may come in any order; sizes wait for checkConstraints. Range
// tests are written as !(allowed range) because comparisons with NaN are false, so NaN is refused
// along with values out of range.
void parseOption(Opt o, const mxArray* a, Options& opt) {
    const char* name = kOptNames[o];
    switch (o) {
        case MAXITER: {
            const double v = scalarValue(a, name);
            // Inf has no int32 value to convert to, so it is taken out before the range test and
            // becomes 2147483647 iterations.
            if (v == kInfinity) {
                opt.maxIter = std::numeric_limits<std::int32_t>::max();
                break;
            }
            // The bounds come before the cast below, which is defined only for values that fit in
            // int32. The trunc test refuses fractions: 2.5 becomes 2 and no longer matches.
            if (!(v >= 0 && v <= quorbel::kInt32Max && v == std::trunc(v)))
                refuse(ArgId(name, "outOfRange").str,
                       "MaxIter = %s must be a whole number from 0 to 2147483647, or Inf",
                       Num(v).str);
            opt.maxIter = static_cast<std::int32_t>(v);
            break;
        }
        case TOL:
            opt.tol = scalarValue(a, name);
            if (!(opt.tol >= 0 && opt.tol < kInfinity))
                refuse(ArgId(name, "outOfRange").str, "Tol = %s must be a finite number, 0 or more",
                       Num(opt.tol).str);
            break;
        case TIMELIMIT:
            opt.timeLimit = scalarValue(a, name);
            // Zero is refused, while Inf, the default, passes and means no limit.
            if (!(opt.timeLimit > 0))
                refuse(ArgId(name, "outOfRange").str,
                       "TimeLimit = %s must be a positive number of seconds, or Inf",
                       Num(opt.timeLimit).str);
            break;
        case METHOD:
            // choice returns the position of the matching word, so 0 is the first one listed.
            opt.method = choice(a, name, "iterate", "subgradient") == 0 ? Method::Iterate
                                                                       : Method::Subgradient;
            break;
        case SENSE:
            opt.sense = choice(a, name, "max", "min") == 0 ? pelmor::SolveSense::Max
                                                           : pelmor::SolveSense::Min;
            break;
        case GAPSTOP:
            opt.gapStop = flagValue(a, name);
            break;
        case GAPTOL:
        case RELGAPTOL: {
            // One check serves both tolerances; name puts the right option in the message and o
            // picks the field.
            const double v = scalarValue(a, name);
            if (!(v >= 0 && v < kInfinity))
                refuse(ArgId(name, "outOfRange").str, "%s = %s must be a finite number, 0 or more",
                       name, Num(v).str);
            (o == GAPTOL ? opt.gapTol : opt.relGapTol) = v;
            break;
        }
        case STEPBIAS:
            opt.stepBias = scalarValue(a, name);
            // Tested before the sign, so that -Inf is reported as not finite and not as out of
            // range.
            if (!std::isfinite(*opt.stepBias))
                refuse(ArgId(name, "notFinite").str, "StepBias = %s must be a finite number",
                       Num(*opt.stepBias).str);
            // A negative bias steps the multipliers uphill.
            if (*opt.stepBias < 0)
                refuse(ArgId(name, "outOfRange").str, "StepBias = %s must be 0 or more",
                       Num(*opt.stepBias).str);
            break;
        case W:
            // mxIsDouble looks at the class alone, so a sparse double matrix passes; checkW turns
            // it into full values.
            if (!mxIsDouble(a) || mxIsComplex(a))
                refuse(ArgId(name, "notRealDouble").str,
                       "W must be a real double array, full or sparse (it is %s%s)",
                       mxIsComplex(a) ? "complex " : "", mxGetClassName(a));
            if (mxGetNumberOfDimensions(a) != 2)
                refuse(ArgId(name, "notMatrix").str, "%s must be a matrix (it is %s)", name,
                       Shape(a).str);
            // The column count is left to checkW, because nodedim has not been read yet.
            opt.W = a;
            break;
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
            // Negative bounds and NaN are refused, Inf passes. An empty array passes here too;
            // checkLambdaMax decides whether its size fits.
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
        case TIGHTEN:
            opt.tighten = flagValue(a, name);
            break;
        case SEARCHSTEPS:
        case SEED: {
            // Whole numbers a double holds exactly.
            const double v = scalarValue(a, name);
            if (!(v >= 0 && v <= kExactWhole && v == std::trunc(v)))
                refuse(ArgId(name, "outOfRange").str,
                       "%s = %s must be a whole number from 0 to 2^53", name, Num(v).str);
            if (o == SEED) opt.seed = static_cast<std::uint64_t>(v);
            else opt.searchSteps = static_cast<std::int64_t>(v);
            break;
        }
        case SEARCHTIME:
            opt.searchTime = scalarValue(a, name);
            // Unlike TimeLimit, 0 is allowed and Inf is not.
            if (!(opt.searchTime >= 0 && opt.searchTime < kInfinity))
                refuse(ArgId(name, "outOfRange").str,
                       "SearchTime = %s must be a finite number of seconds, 0 or more",
                       Num(opt.searchTime).str);
            break;
        case VERBOSE:
            opt.verbose = flagValue(a, name);
            break;
        case INDEXBASE: {
            const double v = scalarValue(a, name);
            // NaN differs from both 0 and 1, so it is refused here as well.
            if (v != 0 && v != 1)
                refuse(ArgId(name, "outOfRange").str, "IndexBase = %s must be 0 or 1", Num(v).str);
            opt.indexBase = static_cast<int>(v);
            break;
        }
        case PAIRWISE:
            opt.pairwise = pairForm(a);
            break;
        case TRUNCATION:
            // Only the range is judged now. Pairwise may still hold its default if its pair comes
            // later, as in 'Truncation', 2, 'Pairwise', 'linear', so the test for a distance form
            // is made after the last pair.
            opt.truncation = scalarValue(a, name);
            if (pelmor::CheckTruncation(opt.pairwise, *opt.truncation) ==
                pelmor::TruncationFault::OutOfRange)
                refuse(ArgId(name, "outOfRange").str,
                       "Truncation = %s must be 0 or more (Inf: no truncation)",
                       Num(*opt.truncation).str);
            break;
        case WEIGHTS:
            quorbel::requireRealDouble(a, name);
            opt.weights = a;
            break;
        case THREADS: {
            // Unlike MaxIter, Inf is refused: it has no special case and fails the upper bound.
            const double v = scalarValue(a, name);
            if (!(v >= 0 && v <= quorbel::kInt32Max && v == std::trunc(v)))
                refuse(ArgId(name, "outOfRange").str,
                       "Threads = %s must be a whole number from 0 (the cores available) to "
                       "2147483647",
                       Num(v).str);
            opt.threads = static_cast<std::int32_t>(v);
            break;
        }
        // Not an option but their count. parseOptions refuses a name that reaches it, so the case
        // only completes the switch.
        case OPT_END:
            break;
    }
}

// Name, Value pairs from prhs[first]; a repeated name takes its last value.
Options parseOptions(int nrhs, const mxArray* prhs[], int first) {
    // Starts from the defaults; with exactly four inputs the loop does not run and they are
    // returned as they are.
    Options opt;
    for (int k = first; k < nrhs; k += 2) {
        char name[40];
        // A false result is sorted out below: not text, or text that is not a single row. Anything
        // else goes on to the name lookup, which refuses it if it matches no option.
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
        // A linear search whose index doubles as the Opt value; o ends at OPT_END when no name
        // matches.
        int o = 0;
        while (o < OPT_END && !sameName(name, kOptNames[o])) ++o;
        // Checked before the missing value, so a misspelt last argument is reported as an unknown
        // name. The "..." marks names of 40 characters or more, which do not fit in name with
        // their terminator.
        if (o == OPT_END)
            refuse(ArgId("options", "unknownName").str,
                   "argument %d: unknown option '%s%s'; valid options are %s", k + 1, name,
                   mxGetNumberOfElements(prhs[k]) >= sizeof name ? "..." : "", OptList().str);
        // With nrhs = 5 and a single name at k = 4, k + 1 = 5 is past the end. Without this test
        // prhs[k + 1] below would be read outside the array.
        if (k + 1 >= nrhs)
            refuse(ArgId("options", "noValue").str, "option %s (argument %d) has no value",
                   kOptNames[o], k + 1);
        parseOption(static_cast<Opt>(o), prhs[k + 1], opt);
    }
    // The rules that join two options come after the loop, when both have their final values
    // whatever the order of the pairs.
    if (opt.method == Method::Subgradient && !opt.stepBias)
        refuse(ArgId("StepBias", "missing").str,
               "Method 'subgradient' needs a StepBias: its step length is at least StepBias/2, "
               "in the units of the potentials");
    // Repeats the check from parseOption with the final form, this time for a form that has no
    // distance to cap.
    if (opt.truncation &&
        pelmor::CheckTruncation(opt.pairwise, *opt.truncation) == pelmor::TruncationFault::NotDistance)
        refuse(ArgId("Truncation", "notDistance").str,
               "Truncation caps a distance term ('Pairwise', 'linear' or 'quadratic'); with "
               "Pairwise '%s' it has no use", quorbel::kPairFormNames[int(opt.pairwise)]);
    // The message ends differently by form: with 'table' be already holds full tables, with the
    // remaining forms be itself is the list of weights.
    if (opt.weights && opt.pairwise != PairForm::Shared)
        refuse(ArgId("Weights", "notShared").str,
               "Weights scale one shared table ('Pairwise', 'shared'); with Pairwise '%s' %s",
               quorbel::kPairFormNames[int(opt.pairwise)],
               opt.pairwise == PairForm::Table ? "be holds every edge's table"
                                               : "be holds the weights");
    return opt;
}

// ---------------------------------------------------------------------------
// Checks

// W (M-by-N, full or sparse): one column per node, finite, every row with a
// non-zero coefficient and a sum of squares the model can scale by. Sets
// wCnt and W; a missing or empty W is no constraint.
void checkW(Call& call, std::int64_t direction) {
    // Needs nodeCnt, so checkCall must have read nodedim before.
    const std::int32_t n = call.nodeCnt;
    const mxArray* W = call.opt.W;
    // wCnt stays 0 and W null. checkB then accepts a b that is missing or empty, and refuses one
    // with values.
    if (!W || mxGetNumberOfElements(W) == 0) return;
    if (static_cast<std::uint64_t>(mxGetN(W)) != static_cast<std::uint64_t>(n))
        refuse(ArgId("W", "wrongSize").str,
               "W must have one column per node, numel(nodedim) = %d (it is %s)", int(n),
               Shape(W).str);
    // Both limits are tested in 64 bits before rows is narrowed to int32. 50000 rows by 50000
    // nodes give 2.5e9 values, over the limit although each count fits. W is not empty here, so n
    // is at least 1 and the first test also bounds rows itself.
    const std::uint64_t rows = mxGetM(W);
    if (rows * std::uint64_t(n) > std::uint64_t(quorbel::kInt32Max) ||
        std::int64_t(rows) + direction > std::int64_t(quorbel::kInt32Max))
        refuse(ArgId("W", "tooLarge").str,
               "W has %llu rows; the constraint matrix and the solver's search direction "
               "must stay within 2147483647 values", static_cast<unsigned long long>(rows));
    call.wCnt = static_cast<std::int32_t>(rows);
    // Returns a pointer to column-major values; for a sparse W they live in WBuf, which moves
    // along with the call.
    call.W = quorbel::fullValues(W, call.WBuf);
    for (std::int32_t i = 0; i < call.wCnt; ++i) {
        // Kept apart from the sum, because the square of a tiny coefficient can underflow: a row
        // holding just 1e-200 is not a zero row, yet its sum is 0, so it gets the scaling message
        // instead.
        bool nonZero = false;
        double sum = 0.0;  // as the model sums it to scale the row
        for (std::int32_t j = 0; j < n; ++j) {
            // Column-major: with 3 rows, row 1 and column 2 (from 0) is element 1 + 2*3 = 7. The
            // product is taken in size_t.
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
        // The sum can be 0 by underflow or Inf by overflow although each coefficient is finite and
        // one is non-zero: 1e200 squared is already Inf.
        if (!(sum > 0 && sum < kInfinity))
            refuse(ArgId("W", "badScale").str,
                   "W(%d,:) cannot be scaled to norm 25: the sum of its squares is %s in "
                   "doubles; divide the row and b(%d) by a common factor", int(i + 1),
                   Num(sum).str, int(i + 1));
    }
}

// b: one finite right-hand side per row of W.
void checkB(Call& call) {
    const mxArray* b = call.opt.b;
    const std::size_t bCnt = b ? mxGetNumberOfElements(b) : 0;
    // Comes before the size test, whose message reads the shape of b; past this point a null b
    // goes with wCnt = 0 and passes that test.
    if (call.wCnt > 0 && !b)
        refuse(ArgId("b", "missing").str,
               "b is missing: W has M = %d rows, and b needs a right-hand side for each",
               int(call.wCnt));
    // The count alone is not enough: with 4 rows a 2-by-2 b has 4 values but is no vector. A row
    // vector is taken as well as a column. With no constraints, a b that holds values is refused.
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
}

// LambdaMax: one bound for every multiplier, or one per row of W.
void checkLambdaMax(Call& call) {
    // A scalar passes whatever the number of rows, even without W. Otherwise the count must equal
    // wCnt in a vector, so a 2-by-2 array for 4 rows is refused; an empty one passes only when
    // there are no rows.
    if (const mxArray* lm = call.opt.lambdaMax) {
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

// The constraints W (M-by-N) and b (M values), and LambdaMax (1 or M values).
void checkConstraints(Call& call, std::int64_t direction) {
    // Must come first: it sets wCnt, which the other two compare their sizes with.
    checkW(call, direction);
    checkB(call);
    checkLambdaMax(call);
}

// The first label count that a dense table per edge cannot take, when a
// compact form could: the refusal says which.
void refuseWideDense(const double* dims, std::int32_t n) {
    // Stops at the first count outside 1..255. For {3, 300} the second one is refused with the
    // hint about compact forms. For {3, 0, 300} the loop returns at the 0, where the hint would
    // not help, and checkLabelCounts is left to judge the counts.
    for (std::int32_t i = 0; i < n; ++i) {
        const double t = std::trunc(dims[i]);
        if (t >= 1 && t <= 255) continue;
        if (t >= 256 && t <= quorbel::kMaxCompactLabels)
            refuse(ArgId("nodedim", "outOfRange").str,
                   "nodedim(%lld) = %s is not a label count (1..255) for edge tables in be; "
                   "a compact 'Pairwise' form takes up to 65535 labels",
                   static_cast<long long>(i) + 1, Num(dims[i]).str);
        return;
    }
}

// Refusals come in this order: the counts of inputs and outputs; the options,
// pair by pair (the name, then the value on its own); the four arrays in call
// order, each one's class before its data; then the options that depend on
// the model's size (W, b, LambdaMax).
Call checkCall(int nlhs, int nrhs, const mxArray* prhs[]) {
    // Has to precede any use of prhs[IN_NODEDIM] to prhs[IN_BE], which exist only with four inputs
    // or more.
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
    // Tested on the full size before the count is narrowed to int32 below.
    if (mxGetNumberOfElements(nodedim) > static_cast<std::size_t>(quorbel::kInt32Max))
        refuse(ArgId("nodedim", "tooLarge").str,
               "nodedim has %llu elements; a model has at most 2147483647 nodes",
               static_cast<unsigned long long>(mxGetNumberOfElements(nodedim)));
    call.nodeDim = quorbel::numericValues(nodedim, "nodedim", call.nodeDimBuf);
    // Set before everything that follows, since the edge list, the potentials and W are all
    // checked against it.
    call.nodeCnt = static_cast<std::int32_t>(mxGetNumberOfElements(nodedim));
    const bool compact = call.opt.pairwise != PairForm::Table;
    if (!compact) refuseWideDense(call.nodeDim, call.nodeCnt);
    // The sum of the label counts, which is the length bi must have: nodedim = [2 3] gives 5.
    const std::int64_t nodeTable = quorbel::checkLabelCounts(
        call.nodeDim, call.nodeCnt, "nodedim", compact ? quorbel::kMaxCompactLabels : 255);
    // 256 is the right border even with IndexBase 1: 255 labels are returned as 1..255, which
    // still fits uint8, while a 256th label would be returned as 256.
    for (std::int32_t i = 0; i < call.nodeCnt; ++i)
        call.wideLabels = call.wideLabels || call.nodeDim[i] >= 256;

    const mxArray* edges = prhs[IN_EDGES];
    // Read before the shape is looked at, so an array of the wrong class is refused even when it
    // is empty.
    const double* edgeValues = quorbel::numericValues(edges, "edges", call.edgesBuf);
    quorbel::EdgeListSizes sizes{0, 0, 0};
    // An empty array of any shape means no edges: the sizes stay 0 and call.edges stays null.
    if (mxGetNumberOfElements(edges) > 0) {
        if (mxGetNumberOfDimensions(edges) != 2 || mxGetM(edges) != 2)
            refuse(ArgId("edges", "notTwoRows").str,
                   "edges must be 2-by-E, one column per edge (it is %s)", Shape(edges).str);
        call.edges = edgeValues;
        sizes = quorbel::checkEdgeList(call.edges, mxGetN(edges), call.nodeDim, call.nodeCnt,
                                       "edges", base, !compact);
    }
    call.edgeCnt = sizes.edgeCnt;

    // Gains forbid with -Inf, costs with +Inf.
    const double forbidden = call.opt.sense == pelmor::SolveSense::Min ? 1.0 : -1.0;
    // forbidden carries the sign that fits the sense, so a model with costs and one with gains
    // each get the infinity that rules a label out.
    call.nodePot = quorbel::flatPotentials(prhs[IN_BI], "bi", nodeTable,
                                           "the node table (the sum of nodedim)", forbidden,
                                           call.nodePotBuf);
    // Read in one of three ways: as the data of a compact form, as an array of tables with one
    // page per edge, or as one flat list of all edge tables in a row.
    const mxArray* be = prhs[IN_BE];
    if (compact)
        call.compact = quorbel::compactPairwise(call.opt.pairwise, be, call.opt.weights,
                                                call.opt.truncation.value_or(kInfinity), call.nodeDim,
                                                call.nodeCnt, call.edges, call.edgeCnt, base,
                                                forbidden);
    else if (quorbel::isTableArray(be, call.edgeCnt))
        call.edgePot = quorbel::pagedPotentials(be, "be", call.nodeDim, call.edges, call.edgeCnt,
                                                base, sizes.edgeTable, forbidden, call.edgePotBuf);
    else
        call.edgePot = quorbel::flatPotentials(
            be, "be", sizes.edgeTable,
            "the edge table (the sum over edges of the two label counts' product)", forbidden,
            call.edgePotBuf);
    // Last, because the limit on the rows of W depends on sizes.direction, known only from the
    // edge list.
    checkConstraints(call, sizes.direction);
    return call;
}

// ---------------------------------------------------------------------------
// Run

// The constraints converted for the library: MATLAB's column-major M-by-N W
// into rows one after the other. With IndexBase 1 the constraints hold for
// the labels counted from 1: W (x + 1) <= b is W x <= b - W 1.
struct Constraints {
    // The models built in run() hold plain pointers into W and b, so this object must outlive the
    // solve.
    std::vector<double> W, b, lambdaMax;
};

// For W = [1 2; 3 4], stored as 1 3 2 4, the result is 1 2 3 4. With IndexBase 1 and a first
// right-hand side of 10, that side becomes 10 - 1 - 2 = 7.
Constraints toConstraints(const Call& call) {
    const std::int32_t N = call.nodeCnt, M = call.wCnt;
    // With M = 0 both vectors are empty and the loop below is skipped, so the null call.W and
    // call.b are not read.
    Constraints c{std::vector<double>(std::size_t(M) * N), std::vector<double>(M), {}};
    for (std::int32_t i = 0; i < M; ++i) {
        double* row = c.W.data() + std::size_t(i) * N;
        c.b[i] = call.b[i];
        for (std::int32_t j = 0; j < N; ++j) {
            row[j] = call.W[i + std::size_t(j) * M];
            // Subtracts the row's coefficients one by one, which adds up to the row of W 1.
            if (call.opt.indexBase == 1) c.b[i] = c.b[i] - row[j];
        }
    }
    // Left empty when there is no bound; a single shared bound stays one value and is not repeated
    // for each row.
    if (call.lambdaMax) c.lambdaMax.assign(call.lambdaMax, call.lambdaMax + call.lambdaMaxCnt);
    return c;
}

// Templated because the library's options depend on the label type, unsigned char for edge tables
// and uint16 for the compact forms; the values copied are the same.
template <typename TLabel>
pelmor::SolveOptions<TLabel, int, double> toSolveOptions(const Options& opt, const Constraints& c) {
    pelmor::SolveOptions<TLabel, int, double> so;
    so.maxIter = opt.maxIter;
    so.tol = opt.tol;
    so.stopOnGap = opt.gapStop;
    so.gapTol = opt.gapTol;
    so.relGapTol = opt.relGapTol;
    so.timeLimit = opt.timeLimit;
    so.method = opt.method;
    // 0 stands in for a bias that was not given. parseOptions has refused that case for the
    // subgradient method, so it arises with 'iterate' alone.
    so.stepBias = opt.stepBias ? *opt.stepBias : 0.0;
    so.lambdaMax = c.lambdaMax;
    so.sense = opt.sense;
    so.decode = opt.decode;
    so.tighten = opt.tighten;
    so.searchSteps = opt.searchSteps;
    so.searchTime = opt.searchTime;
    so.seed = opt.seed;
    // The sense is turned round: the library asks for quiet, the option for verbose.
    so.quiet = !opt.verbose;
    so.threads = opt.threads;
    return so;
}

// With Verbose one progress line per iteration in the command window. Ctrl-C
// (seen by Octave while the window draws: after each line, or every 0.1 s
// without them) ends the call with an error.
template <typename TModel, typename TOutcome>
void solveWith(const Call& call, const Constraints& c, const TModel& m, TOutcome& out) {
    // Empty without Verbose, and both callbacks below use that to tell the two modes apart. It
    // lives until this function returns or throws, so it covers the whole solve.
    std::optional<quorbel::CoutToMexPrintf> console;
    if (call.opt.verbose) console.emplace();
    // The label type is taken from the outcome's labels, which keeps model, options and result on
    // the same one.
    auto so = toSolveOptions<typename decltype(out.labels)::value_type>(call.opt, c);
    // Both callbacks capture locals by reference, so so must not be kept beyond this function.
    so.onIteration = [&](const pelmor::SolveProgress& p) {
        if (console) pelmor::WriteProgressLine(std::cout, p);
    };
    // Also asked between the final search's steps, where no iteration ends:
    // its own clock keeps Octave's event loop to every 0.1 s.
    std::clock_t lastPoll = std::clock();
    // With Verbose the console answers. Without it the function asks for itself, but returns false
    // until a tenth of CLOCKS_PER_SEC has passed since the last poll: with 1000000 ticks per
    // second, 100000 ticks.
    so.interrupted = [&] {
        if (console) return console->interrupted();
        const std::clock_t now = std::clock();
        if (double(now - lastPoll) < 0.1 * CLOCKS_PER_SEC) return false;
        lastPoll = now;
        return quorbel::interruptRequested();
    };
    out = pelmor::Solve(m, so);
    // Turned into a refusal, so guarded() reports failure and mexFunction makes no outputs,
    // although out already holds a result.
    if (out.stop == pelmor::StopReason::Interrupted)
        refuse("QuorbelSolve:Interrupted", "Interrupted after %d iterations", int(out.iterations));
}

// The compact model holds the call's converted terms and weights (moved in:
// the call ends with the run).
CompactModel compactModel(Call& call, const Constraints& c) {
    CompactModel m;
    m.nodeCnt = call.nodeCnt;
    m.nodeDim.resize(std::size_t(call.nodeCnt));
    // The narrowing keeps each value, because checkCall has limited the counts to
    // kMaxCompactLabels for these forms.
    for (std::int32_t i = 0; i < call.nodeCnt; ++i)
        m.nodeDim[i] = static_cast<std::uint16_t>(call.nodeDim[i]);
    m.edges = quorbel::toEdgeList(call.edges, call.edgeCnt, call.opt.indexBase);
    // Points at the call's data without copying it, so the call must stay alive as long as the
    // model.
    m.nodePot = call.nodePot;
    // Leaves call.compact without its terms and weights, so a call can be run only once with a
    // compact form.
    m.terms = std::move(call.compact.terms);
    m.weight = std::move(call.compact.weight);
    m.wCnt = call.wCnt;
    // Null without constraints, in place of a pointer from an empty vector.
    m.W = m.wCnt ? c.W.data() : nullptr;
    m.b = m.wCnt ? c.b.data() : nullptr;
    return m;
}

// Fills one of the two outcomes, chosen by the pairwise form; the other keeps its initial state.
// mexFunction repeats the same test to pick the one to read.
void run(Call& call, Outcome& out, CompactOutcome& compactOut) {
    // Declared before either model so that it is destroyed after it: both point into its W and b.
    const Constraints c = toConstraints(call);
    if (call.opt.pairwise != PairForm::Table) {
        // The call's copies go as the model is built.
        const CompactModel m = compactModel(call, c);
        return solveWith(call, c, m, compactOut);
    }
    // The dense form keeps pointers to bi and be, or to their converted copies in the call; only
    // node counts, edges and constraints are converted.
    Model m;
    m.nodeCnt = call.nodeCnt;
    m.nodeDim = quorbel::toLabelCounts(call.nodeDim, call.nodeCnt);
    m.edges = quorbel::toEdgeList(call.edges, call.edgeCnt, call.opt.indexBase);
    m.nodePot = call.nodePot;
    m.edgePot = call.edgePot;
    m.wCnt = call.wCnt;
    m.W = m.wCnt ? c.W.data() : nullptr;
    m.b = m.wCnt ? c.b.data() : nullptr;
    solveWith(call, c, m, out);
}

// ---------------------------------------------------------------------------
// Outputs

// Values at or beyond the solver's +-1e20 as MATLAB's +-Inf.
double bound(double v) {
    // 1e20 becomes Inf and -3e20 becomes -Inf, while 5 is returned unchanged. NaN fails both
    // comparisons and passes through.
    return v >= pelmor::kSolverInf ? kInfinity : v <= -pelmor::kSolverInf ? -kInfinity : v;
}

// bounds is true for values that may stand for infinity, such as the primal and dual history, and
// false for times and multipliers, which are copied as they are. An empty vector gives a 0-by-1
// array.
mxArray* column(const std::vector<double>& v, bool bounds) {
    mxArray* a = mxCreateDoubleMatrix(static_cast<mwSize>(v.size()), 1, mxREAL);
    double* pr = mxGetPr(a);
    for (std::size_t i = 0; i < v.size(); ++i) pr[i] = bounds ? bound(v[i]) : v[i];
    return a;
}

// uint8, or uint16 when a node has more than 255 labels.
template <typename TLabel>
mxArray* labelsArray(const std::vector<TLabel>& labels, int base, bool wide) {
    const mwSize n = static_cast<mwSize>(labels.size());
    // The class follows wide and not TLabel: a compact model whose nodes have 255 labels or fewer
    // is solved with uint16 labels but returned as uint8.
    mxArray* a = mxCreateNumericMatrix(n, 1, wide ? mxUINT16_CLASS : mxUINT8_CLASS, mxREAL);
    void* p = mxGetData(a);
    // labels[i] + base is computed as int and then narrowed: label 254 with base 1 gives 255, the
    // largest that fits uint8.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (wide)
            static_cast<std::uint16_t*>(p)[i] = static_cast<std::uint16_t>(labels[i] + base);
        else
            static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(labels[i] + base);
    }
    return a;
}

// What the tightening stage did; StartDual is the bound it started from, in
// the caller's sense (NaN when it did not run).
template <typename TOutcome>
mxArray* tighteningStruct(const TOutcome& out, double sign) {
    const char* fields[] = {"Ran", "Clusters", "Skipped", "Rounds", "StartDual"};
    // The 5 must match the number of names in fields, and so must the counts in infoStruct.
    mxArray* t = mxCreateStructMatrix(1, 1, 5, fields);
    const pelmor::TightenResult& r = out.tightening;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    mxSetField(t, 0, "Ran", mxCreateLogicalScalar(out.tightened));
    mxSetField(t, 0, "Clusters", mxCreateDoubleScalar(double(r.clusters)));
    // Two reasons for skipping a cluster, size and memory, are reported as one number.
    mxSetField(t, 0, "Skipped", mxCreateDoubleScalar(double(r.skippedLarge + r.skippedMemory)));
    mxSetField(t, 0, "Rounds", mxCreateDoubleScalar(r.rounds));
    // Mapped to Inf first and given its sign after, so with sense 'min' a start bound of 1e20 is
    // shown as -Inf.
    mxSetField(t, 0, "StartDual", mxCreateDoubleScalar(out.tightened ? sign * bound(r.startDual) : nan));
    return t;
}

template <typename TOutcome>
mxArray* infoStruct(const TOutcome& out, pelmor::SolveSense sense) {
    // The history is a struct of its own, built first and handed over to the result below, which
    // then owns it.
    const char* hist[] = {"Primal", "Dual", "Time"};
    mxArray* h = mxCreateStructMatrix(1, 1, 3, hist);
    mxSetField(h, 0, "Primal", column(out.history.primal, true));
    mxSetField(h, 0, "Dual", column(out.history.dual, true));
    mxSetField(h, 0, "Time", column(out.history.time, false));

    const char* fields[] = {"Primal", "Dual",     "Gap",    "Iterations", "Time",
                            "StopReason", "Feasible", "Lambda", "History", "Tightening"};
    mxArray* s = mxCreateStructMatrix(1, 1, 10, fields);
    // Reported without a change of sign, unlike StartDual in the tightening struct.
    const double primal = bound(out.primal), dual = bound(out.dual);
    const double sign = sense == pelmor::SolveSense::Min ? -1 : 1;
    const bool finite = std::isfinite(primal) && std::isfinite(dual);
    mxSetField(s, 0, "Primal", mxCreateDoubleScalar(primal));
    mxSetField(s, 0, "Dual", mxCreateDoubleScalar(dual));
    // The solver's own gap is used when both bounds are finite. Otherwise it is worked out from
    // the mapped values: for 'max' with primal -Inf and dual 12 it is Inf, and for 'min' with
    // primal Inf and dual 3 it is -(3 - Inf) = Inf. Two equal infinities give NaN.
    mxSetField(s, 0, "Gap", mxCreateDoubleScalar(finite ? out.gap : sign * (dual - primal)));
    mxSetField(s, 0, "Iterations", mxCreateDoubleScalar(out.iterations));
    mxSetField(s, 0, "Time", mxCreateDoubleScalar(out.seconds));
    mxSetField(s, 0, "StopReason", mxCreateString(pelmor::StopReasonName(out.stop)));
    mxSetField(s, 0, "Feasible", mxCreateLogicalScalar(out.feasible));
    mxSetField(s, 0, "Lambda", column(out.lambda, false));
    mxSetField(s, 0, "History", h);
    mxSetField(s, 0, "Tightening", tighteningStruct(out, sign));
    return s;
}

}  // namespace

// Works in two guarded steps, checking and running, and raises errors between or after them.
// guarded() turns a refusal into a false result with its id and text in failure, so the MATLAB
// error is raised here and not from deep inside the solver's calls.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    quorbel::Refusal failure;
    Call call;
    if (!quorbel::guarded(failure, [&] { call = checkCall(nlhs, nrhs, prhs); })) {
        // The text goes through "%s" because it can contain what the caller typed, such as an
        // unknown option name with a percent sign in it.
        mexErrMsgIdAndTxt(failure.id, "%s", failure.text);
        return;
    }
    // Declared outside the block so that the error at the end is raised after both outcomes have
    // been destroyed.
    bool ok;
    {
        // The solver and every other C++ object of the run are gone when
        // run() returns; only the outcome is left while MATLAB makes the
        // outputs.
        Outcome out;
        CompactOutcome compactOut;
        // Only the run is guarded; the outputs are made after it, and only when it succeeded.
        ok = quorbel::guarded(failure, [&] { run(call, out, compactOut); });
        // The first slot even when nlhs is 0: MATLAB then assigns it to ans.
        const int base = call.opt.indexBase;
        if (ok && call.opt.pairwise != PairForm::Table) {
            plhs[OUT_LABELS] = labelsArray(compactOut.labels, base, call.wideLabels);
            // The second slot is filled only when the caller asked for two outputs, so the info
            // struct is not built for a call that wants the labels alone.
            if (nlhs > OUT_INFO) plhs[OUT_INFO] = infoStruct(compactOut, call.opt.sense);
        } else if (ok) {
            // Never wide: with edge tables checkCall limits each node to 255 labels.
            plhs[OUT_LABELS] = labelsArray(out.labels, base, false);
            if (nlhs > OUT_INFO) plhs[OUT_INFO] = infoStruct(out, call.opt.sense);
        }
    }
    if (!ok) mexErrMsgIdAndTxt(failure.id, "%s", failure.text);
}
