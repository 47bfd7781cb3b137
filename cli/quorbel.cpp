// quorbel: MAP labelling of a pairwise model in the UAI format.
//
//   quorbel MODEL.uai[.gz] [EVIDENCE.evid] [options]
//
// Reads the model, runs the library's solve loop (CMRFSolve.h), keeps the
// output file holding the best labelling found so far (MPE format), and
// prints a summary line. `quorbel --help` documents every option and
// conversion.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "CMRFSolve.h"
#include "ConstraintsFile.h"
#include "OutputFile.h"
#include "UaiModel.h"

namespace {

using CompactModel = pelmor::CompactModel<unsigned char, int, double>;
using SolveOptions = pelmor::SolveOptions<unsigned char, int, double>;
using Result = pelmor::SolveResult<unsigned char, int, double>;

// 128 + the signal's number for a run ended by SIGINT or SIGTERM (as shells
// report a process killed by it), after the best labelling is written.
enum ExitCode { kExitOk = 0, kExitInput = 1, kExitUsage = 2, kExitSignal = 128 };

// Thrown for option values that parse but are not allowed, and for an output path that is also an
// input. It derives from std::runtime_error, so main must catch it ahead of std::exception;
// otherwise such a run would end with status 1 instead of 2 and without the hint about --help.
class CUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command line as parsed. The initialisers are the defaults: addOptions reads them for the
// help text, so they must be in place before the options are registered.
struct Options {
    // An empty string means not given: output then falls back to defaultOutput, evidence and
    // constraints to none.
    std::string model, evidence, output, constraints;
    int maxIter = 1000;
    int decodeEvery = 10;
    int threads = 0;  // 0: the cores available
    bool noDecode = false;
    // The optional fields tell "not given" from "given as 0". Left unset, toSolveOptions leaves
    // the library's own default alone; a given 0 is passed on and switches the search off.
    std::optional<std::int64_t> searchSteps;
    std::optional<double> searchTime;
    std::uint64_t seed = 1;
    double tol = 1e-6;
    // Taken from the library's constants, so the defaults shown in the option list follow them.
    // The footer text repeats the values as literals and has to be kept in step by hand.
    double gapTol = SolveOptions::kGapTol, relGapTol = SolveOptions::kRelGapTol;
    bool noGapStop = false;
    bool tighten = true;
    bool noShare = false;
    // stepBias also chooses the method: any given value, 0 included, selects the subgradient
    // steps.
    std::optional<double> timeLimit, stepBias, lambdaMax;
    bool quiet = false;
};

// The signal that asked the run to end (0: none). The handler only stores
// it; the loop looks after every iteration. A second signal kills at once.
volatile std::sig_atomic_t g_Signal = 0;

// Storing to a volatile sig_atomic_t is among the few things a signal handler may do; printing or
// writing the labelling here could deadlock or corrupt state, so that work is left to the main
// flow.
extern "C" void onSignal(int sig) { g_Signal = sig; }

// Installs onSignal for SIGINT and SIGTERM. The reset to the default action is per signal: a
// second SIGINT kills the process, while a SIGTERM after a first SIGINT still reaches the handler
// and replaces the stored number, and with it the exit status.
void catchSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    // SA_RESTART lets a read or write that the signal cut into resume instead of failing with
    // EINTR, so a signal while the model is being read does not look like an input error.
    // SA_RESETHAND restores the default action once the handler has been entered.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Printed below the option list by --help. The numbers in it are plain text, so a change to a
// constant needs a change here too: 33554432, for instance, is kShareFrom, 1 << 25.
const char* const kFooter = R"(Model
  MODEL is a UAI model file (MARKOV or BAYES preamble), plain or gzip-compressed.
  Factors may have 0, 1 or 2 variables; variables 1 to 255 labels. The program
  maximises the sum of the natural logarithms of the table entries (the log of
  the product of the tables). A zero entry becomes -1e10 (each zero entry adds
  -1e10: finite, far below any real score). Factors on the same variables add
  up; a factor on (b, a) after one on (a, b) is transposed onto that edge.
  Arity-0 factors are a constant, added to the summary's values only.
Evidence
  EVIDENCE is a UAI evidence file, "n v1 x1 ... vn xn" or "1 n v1 x1 ... vn xn"
  (one sample); empty means none. Variable v is fixed to label x: its node
  table keeps the entry of x and gets -1e10 for every other label.
Constraints file
  Whitespace-separated numbers: M, then M rows of N coefficients (variables 0
  to N-1 of the model) followed by a right-hand side. Row r requires
    W[r][0]*x_0 + ... + W[r][N-1]*x_(N-1) <= b_r,
  x_j being the label of variable j counted from 0. A row needs a non-zero
  coefficient. Only labellings that meet every row count as primal solutions.
Iterations
  Each iteration is one solver iteration (or one subgradient step). The run
  stops, with the reason the summary shows:
    optimal    the gap is closed: Dual - Decoded <= max(A, R * max(1, |Decoded|))
               (--gap-tol A, default 1e-09; --rel-gap-tol R, default 1e-06; a gap
               within 1e-12 * max(1, |Decoded|) always counts as closed; values
               without the arity-0 constant); not with --no-gap-stop
    converged  the best dual changed by less than --tol in the last
               iteration (with --subgradient: Dual - Decoded <= --tol)
    maxiter    after --max-iter iterations
    timelimit  once --time-limit processor seconds (decoding included) passed
    interrupted  on SIGINT or SIGTERM, once the iteration, tightening round,
               final decoding or search step running then is done
  Iterations run on --threads threads (by default one per core; small models
  stay on one): every count gives the same output, but the processor seconds
  count every thread's.
Tightening
  When the iterations end "converged" or "maxiter" with the gap open, the
  bound is tightened (unless --no-tighten): short cycles of the graph (on
  grids the faces; elsewhere the triangles and 4-cycles whose addition lowers
  the bound most, a few hundred at a time) join the relaxation as clusters
  with their own tables, updated with their edges until the bound stalls.
  The Dual shown is then the tightened bound, still never below the optimum,
  and the stop becomes "optimal" when it meets the best labelling. Every 20
  rounds a labelling is decoded from the tightened tables and searched as in
  Decoding. The stage takes at most 10 processor seconds, and with
  --time-limit at most half of the limit. A cycle whose table would pass
  65536 entries (or all together 16777216) is left out; unless --quiet, a
  line before the summary tells what the stage did:
    Tighten Clusters <added> Skipped <left out> Rounds <r> StartDual <d0>
    Dual <d> Time <s>
Shared tables
  Edges whose tables are equal, or exact multiples of one another, can share
  one table: the solver then keeps two label vectors per edge instead of a
  table, and Potts tables (0 on the diagonal, one value elsewhere) take O(d)
  per edge instead of O(d^2). quorbel shares them when that at least halves
  the memory of the edge tables and either --no-tighten is given or the
  tables hold more than 33554432 values (the tightening stage needs a table
  per edge, so sharing leaves it out). Every table value stays the same; the
  iteration's sums are grouped differently, so values can differ from the
  per-edge run's in the last digits. Unless --quiet, a line before the
  summary tells what the edges share:
    Shared Tables <tables> Potts <Potts terms> Edges <edges>
  --no-share-tables keeps a table per edge.
Decoding
  The iteration's own labelling is each variable's best label after the last
  step. Every --decode-every iterations and once more after the last one, a
  labelling is also decoded from the current tables (variables in order, each
  taking its best label given those already decided) and improved by local
  search (single-variable moves, then exact moves over tree-shaped blocks
  and over bands: a few rows or columns of a grid, runs of breadth-first
  layers elsewhere), never leaving the constraints' feasible set; after the
  last iteration the search runs longer and the iteration's best labelling
  is improved too. The best feasible labelling of all these, by objective, is kept; it is never
  worse than the iteration's own best. Decoding takes processor time, which
  counts against --time-limit; the final decoding runs even past the limit,
  but not after "optimal" or "interrupted". No iteration (--max-iter 0), no
  decoding. --no-decode keeps the iteration's own labelling only.
Search
  After the final decoding (not after "optimal" or "interrupted"), a
  neighbourhood search continues from the best labelling: each step gives a
  random connected group of variables other labels, lets the variables it
  touched move to their best labels, and keeps the result if it is not
  worse (on grids also re-solving whole bands of rows or columns exactly);
  each time it stalls it walks on either from the best or from a fresh
  decoding in random order, whose best it then fuses with the best. It ends once the gap is closed (as "optimal" above,
  the stop reason staying what it was), or when its budget is spent. By
  default the budget is 200 steps per variable within max(1.5 s, the
  processor time of the iterations), and within what --time-limit leaves
  (nothing left: no search). --search-steps N gives N steps and no time
  limit: the same labelling on every machine for the same --seed.
  --search-time S gives S processor seconds and no step limit (not
  reproducible). With both, whichever ends first. 0 in either: no search.
  --seed picks the random stream (default 1).
Output
  Per iteration, unless --quiet:
    Time <s> Iter <n> Primal <best primal> Dual <best dual> CDual <last step's dual>
  (processor seconds; values without the arity-0 constant; the primal is the
  iteration's own). With --subgradient and constraints, each step also prints
  "Constraints <i> Lambda <value>".
  The best labelling found so far is written to FILE (default: MODEL's file
  name without directory and without .gz, plus .MPE, in the current
  directory) as "MPE", then a line with the number of variables and their
  labels: when the run first finds one, then at most about once a second
  while it finds better ones, and at the end; each time by renaming a
  complete file into place, so FILE is never partial. Last, one line on
  standard output, with the same fields in every mode:
    Summary Primal <p> Decoded <q> Dual <d> Gap <d-q> Log10Primal <p/ln 10>
    Log10Decoded <q/ln 10> Log10Dual <..> Log10Gap <..> Time <s> Iter <n>
    Stop <optimal|converged|maxiter|timelimit|interrupted>
  p is the iteration's own best primal, q the value of the written labelling
  (the best after decoding, q >= p; q = p with --no-decode). Natural-log
  values with the arity-0 constant; "none" before any value exists. Time
  includes the final decoding.
Exit status
  0 success, 2 usage error, 1 unreadable or invalid input or unwritable
  output (the message goes to standard error; a failure before the run
  leaves no output file), 130 after SIGINT and 143 after SIGTERM (the best
  labelling written and the summary printed first).)";

// MODEL.uai.gz -> MODEL.uai.MPE, in the current directory.
std::string defaultOutput(const std::string& model) {
    // Only the last path component is kept, which puts the result in the current directory:
    // data/grid.uai.gz gives grid.uai, then grid.uai.MPE.
    std::string name = std::filesystem::path(model).filename().string();
    // The size test keeps the comparison's start position in range and leaves a file named just
    // ".gz" as it is, since stripping it would give an empty name.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0)
        name.resize(name.size() - 3);
    return name + ".MPE";
}

// Compares the files themselves rather than the spelling of the paths, so ./m.uai, m.uai and a
// link to it count as the same. An error counts as different, which covers the usual case of an
// output file that does not exist yet; an empty b stands for an input that was not given.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return !b.empty() && std::filesystem::equivalent(a, b, ec) && !ec;
}

// Formats a summary value with up to 12 significant digits, or the word none, so that a field
// keeps its position on the line even when there is no value for it.
std::string number(double v, bool present) {
    if (!present) return "none";
    std::ostringstream s;
    s << std::setprecision(12) << v;
    return s.str();
}

// For n = 3 and labels 0, 2, 1 the text is "MPE", a newline, then "3 0 2 1" and a newline.
std::string mpeText(int n, const std::vector<unsigned char>& x) {
    std::ostringstream mpe;
    mpe << "MPE\n" << n;
    // Without the cast the stream would print an unsigned char as a character: label 65 would come
    // out as the letter A.
    for (unsigned char l : x) mpe << ' ' << static_cast<int>(l);
    mpe << '\n';
    return mpe.str();
}

// Keeps the output file holding the best labelling found so far, for runs
// that are killed: written at the first improvement, then at most about once
// a second (wall clock) while the run improves it, and at the end; each
// time atomically, so a reader sees a whole file or the previous one. A
// device or FIFO (or a link to one) is written once, at the end: a reader
// of a FIFO expects one labelling.
class CAnytimeOutput {
public:
    // m_Anytime is computed from m_Path, not from the moved-from parameter. This relies on m_Path
    // being declared before m_Anytime, because members are initialised in declaration order.
    CAnytimeOutput(std::string path, int n)
        : m_Path(std::move(path)), m_N(n), m_Anytime(quorbel::replacedWhole(m_Path)) {}
    // Takes a copy of the labelling, so that if tick holds it back now, a later tick can still
    // write it. A newer improvement simply replaces one that has not been written.
    void improved(const std::vector<unsigned char>& x) {
        m_Pending = x;
        m_Dirty = true;
        tick();
    }
    // Writes the pending labelling if one is waiting and a second has passed since the last timed
    // write. For example, an improvement at 0.0 s is written at once, one at 0.4 s is held, and a
    // tick at 1.1 s writes it. What is still held when the solve ends is covered by the final
    // write in run.
    void tick() {
        // The steady clock does not jump when the system time is set, so the spacing between
        // writes holds.
        const auto now = std::chrono::steady_clock::now();
        // m_Written lets the first improvement through without a wait; m_Last has no meaningful
        // value until then. With m_Anytime false nothing is written from here, which leaves a FIFO
        // or device to the one direct call of write.
        if (!m_Anytime || !m_Dirty || (m_Written && now - m_Last < std::chrono::seconds(1))) return;
        write(m_Pending);
        m_Last = now;
    }
    // Writes unconditionally, whatever the timing or m_Anytime. The flags change only after
    // writeOutput has returned, so if it throws, the labelling still counts as unwritten.
    void write(const std::vector<unsigned char>& x) {
        quorbel::writeOutput(m_Path, mpeText(m_N, x));
        m_Written = true;
        m_Dirty = false;
    }

private:
    std::string m_Path;
    int m_N;
    // Has a meaning only while m_Dirty is set: the newest improvement that is not in the file yet.
    std::vector<unsigned char> m_Pending;
    bool m_Anytime;
    bool m_Dirty = false, m_Written = false;
    std::chrono::steady_clock::time_point m_Last;
};

// Translates the command line into the library's options. The callbacks for progress and
// improvements are not set here; run adds them, as they need its output object.
SolveOptions toSolveOptions(const Options& opt) {
    SolveOptions so;
    so.maxIter = opt.maxIter;
    so.tol = opt.tol;
    // The command line switches this off while the library's field switches it on, hence the
    // negation; decode below is the same.
    so.stopOnGap = !opt.noGapStop;
    so.gapTol = opt.gapTol;
    so.relGapTol = opt.relGapTol;
    if (opt.timeLimit) so.timeLimit = *opt.timeLimit;
    // There is no separate method option: without a step bias the library's default method stays.
    if (opt.stepBias) {
        so.method = pelmor::SolveMethod::Subgradient;
        so.stepBias = *opt.stepBias;
    }
    if (opt.lambdaMax) so.lambdaMax = {*opt.lambdaMax};
    so.decode = !opt.noDecode;
    so.decodeEvery = opt.decodeEvery;
    so.tighten = opt.tighten;
    if (opt.searchSteps) so.searchSteps = *opt.searchSteps;
    if (opt.searchTime) so.searchTime = *opt.searchTime;
    so.seed = opt.seed;
    so.quiet = opt.quiet;
    so.threads = opt.threads;
    // The solver polls this to learn that it should wind up. It needs no capture because g_Signal
    // is a global, and it stays true once a signal has arrived.
    so.interrupted = [] { return g_Signal != 0; };
    return so;
}

// "Summary Primal <p> Decoded <q> Dual <d> Gap <g> Log10Primal .. Log10Decoded
// .. Log10Dual .. Log10Gap .. Time <s> Iter <n> Stop <reason>": the same
// fields in every mode (parsers read them by position).
void printSummary(const Result& r, double offset) {
    // Dividing a natural logarithm by ln 10 gives the base-10 one: -23.0259 becomes about -10.
    const double ln10 = std::log(10.0);
    // A value that is not finite means that none was found, for instance no labelling that meets
    // the constraints. The gap needs both the best primal and the dual.
    const bool haveOwn = std::isfinite(r.ownPrimal), haveBest = std::isfinite(r.primal);
    const bool haveDual = std::isfinite(r.dual), haveGap = haveBest && haveDual;
    // The solver works without the constant of the arity-0 factors, so it is added back here. The
    // gap takes no offset, because the constant cancels in a difference: with offset 2, a dual of
    // -9 and a primal of -10 print as -7 and -8, and the gap stays 1.
    const double p = r.ownPrimal + offset, q = r.primal + offset, d = r.dual + offset;
    std::cout << "Summary Primal " << number(p, haveOwn) << " Decoded " << number(q, haveBest)
              << " Dual " << number(d, haveDual) << " Gap " << number(r.gap, haveGap)
              << " Log10Primal " << number(p / ln10, haveOwn) << " Log10Decoded "
              << number(q / ln10, haveBest) << " Log10Dual " << number(d / ln10, haveDual)
              << " Log10Gap " << number(r.gap / ln10, haveGap) << " Time " << r.seconds
              << " Iter " << r.iterations << " Stop " << pelmor::StopReasonName(r.stop)
              << std::endl;
}

// "Tighten Clusters <n> Skipped <k> Rounds <r> StartDual <d0> Dual <d> Time <s>"
// (values with the arity-0 constant).
void printTightening(const pelmor::TightenResult& t, double offset) {
    // Skipped adds up the cycles left out for the size of their own table and those left out for
    // the total memory. The values are passed as present without a test, so call this only when
    // the stage ran, as run does.
    std::cout << "Tighten Clusters " << t.clusters << " Skipped " << t.skippedLarge + t.skippedMemory
              << " Rounds " << t.rounds << " StartDual " << number(t.startDual + offset, true)
              << " Dual " << number(t.dual + offset, true) << " Time " << t.seconds << std::endl;
}

// Edge tables are shared (equal tables, or exact multiples of one, kept as
// one term; Potts tables as Potts terms) when that takes at most half the
// memory of a table per edge: the reader's tables and the solver's copy,
// against the terms (the model's and the solver's), the weights and the
// solver's two vectors per edge. The tightening stage needs a table per edge,
// so with it on only models beyond kShareFrom table values are shared.
constexpr std::size_t kShareFrom = std::size_t(1) << 25;

// The model with shared tables, or none when sharing does not pay.
std::optional<CompactModel> sharedModel(const quorbel::UaiModel& model, const Options& opt) {
    // dense counts the table values of all edges together, which is what one table per edge costs.
    const std::size_t dense = model.edgePot.size(), E = model.edges.size();
    // Sharing leaves the tightening stage out, so with tightening on it is considered only for
    // models above the threshold. A model without edges has nothing to share.
    if (opt.noShare || E == 0 || (opt.tighten && dense <= kShareFrom)) return std::nullopt;
    // Counted in table values. An edge with 10 labels at each end costs 1 + 10 + 10 = 21 here
    // against 100 for its table; with 2 labels at each end it is 5 against 4, so a model of such
    // edges alone is not shared.
    std::size_t perEdge = E;  // the weights, then the solver's two vectors
    for (const auto& e : model.edges) perEdge += model.nodeDim[e.first] + model.nodeDim[e.second];
    // Besides ending the cases that cannot pay, this keeps the unsigned subtraction below from
    // wrapping round to a huge budget.
    if (perEdge >= dense) return std::nullopt;
    // The last argument is the most values the terms may hold. Tables per edge cost 2 * dense,
    // shared ones 2 * terms + perEdge; the latter is at most half of the former when terms <=
    // (dense - perEdge) / 2. With 1000 edges of 10 by 10 labels that is (100000 - 21000) / 2 =
    // 39500.
    auto shared = pelmor::ShareEdgeTables(model.nodeDim, model.edges, model.edgePot.data(),
                                          (dense - perEdge) / 2);
    // There is at least one edge at this point, so an empty list means that no sharing within the
    // budget came back, and the caller keeps the tables per edge.
    if (shared.terms.empty()) return std::nullopt;
    pelmor::PottsTerms(shared);
    // Only the part that describes the sharing is filled in. Dimensions, edges, node tables and
    // constraints stay with the UaiModel until solveRead hands them over, so the result cannot be
    // solved or printed before that.
    CompactModel m;
    m.nodeCnt = model.N;
    m.terms = std::move(shared.terms);
    m.edgeTerm = std::move(shared.edgeTerm);
    m.weight = std::move(shared.weight);
    return m;
}

// "Shared Tables <t> Potts <p> Edges <E>": the terms the edges share.
void printSharing(const CompactModel& m) {
    // Each comparison adds 0 or 1; the terms that are not Potts are reported as tables. The edge
    // count comes from m.edges, which is empty until solveRead has moved the edges in.
    std::size_t potts = 0;
    for (const auto& t : m.terms) potts += t.kind == pelmor::PairKind::Potts;
    std::cout << "Shared Tables " << m.terms.size() - potts << " Potts " << potts << " Edges "
              << m.edges.size() << std::endl;
}

// Solves the model as read: shared, on the compact terms (the edge tables
// freed: the terms hold every value); else the solver takes the tables over,
// so the model is held once.
Result solveRead(quorbel::UaiModel& model, const quorbel::LinearConstraints& lc,
                 std::optional<CompactModel>& shared, const SolveOptions& so) {
    // The moves leave the model's vectors without usable contents. After this call run reads only
    // the model's offset, which is untouched.
    if (!shared)
        return pelmor::SolveTaken(model.N, std::move(model.nodeDim), std::move(model.edges),
                                  std::move(model.nodePot), std::move(model.edgePot), lc.M,
                                  lc.W.data(), lc.b.data(), so);
    // Swapping with an empty temporary releases the memory at once, before the solver allocates
    // its own; clear() would keep the capacity.
    std::vector<double>().swap(model.edgePot);
    shared->nodeDim = std::move(model.nodeDim);
    shared->edges = std::move(model.edges);
    // The node tables and the constraint arrays are borrowed as pointers, not moved, so model and
    // lc must stay alive and unchanged until Solve returns. Both are locals of run, which outlives
    // the call.
    shared->nodePot = model.nodePot.data();
    shared->wCnt = lc.M;
    shared->W = lc.W.data();
    shared->b = lc.b.data();
    return pelmor::Solve(*shared, so);
}

// Carries out one run after the options have been checked: read, decide on sharing, solve, write,
// report. Errors leave as exceptions, which main turns into a message and an exit status.
int run(const Options& opt) {
    const std::string out = opt.output.empty() ? defaultOutput(opt.model) : opt.output;
    // Done before anything is read or written, because the output is replaced during the run and
    // would destroy an input of the same name. Inputs that were not given are empty strings, which
    // sameFile answers with false.
    for (const std::string* in : {&opt.model, &opt.evidence, &opt.constraints})
        if (sameFile(out, *in))
            throw CUsageError("the output file " + out + " is the input file " + *in);

    quorbel::UaiModel model = quorbel::readUai(opt.model, opt.evidence);
    quorbel::LinearConstraints lc;
    // The model has to be read first: its number of variables fixes how many coefficients each row
    // has. Without a file, lc stays as constructed.
    if (!opt.constraints.empty()) lc = quorbel::readConstraints(opt.constraints, model.N);

    // Must come before solveRead, which moves the edges and tables out of the model.
    std::optional<CompactModel> shared = sharedModel(model, opt);

    CAnytimeOutput file(out, model.N);
    SolveOptions so = toSolveOptions(opt);
    // The tick on each iteration writes an improvement that was held back by the one-second
    // spacing even if no better one follows. The lambda refers to opt and file, which both outlive
    // the solve.
    so.onIteration = [&](const pelmor::SolveProgress& p) {
        if (!opt.quiet) pelmor::WriteProgressLine(std::cout, p);
        file.tick();
    };
    so.onImproved = [&](const std::vector<unsigned char>& x, double) { file.improved(x); };
    const Result r = solveRead(model, lc, shared, so);
    // Only a warning: the labels are written below all the same, so the output file exists, and
    // the exit status does not change.
    if (!std::isfinite(r.primal))
        std::cerr << "quorbel: warning: "
                  << (r.iterations == 0 ? "no iteration ran" : "no labelling met the constraints")
                  << "; " << out << " holds the solver's last labelling" << std::endl;
    // Written whether or not something is pending, so the file ends with the labelling that the
    // summary describes. It comes before the report lines: if it fails, the exception skips the
    // summary.
    file.write(r.labels);
    // With a zero entry counted as -1e10, as the help says, the threshold is -5e9: one such entry
    // puts the sum near -1e10, well below it, while ordinary scores lie far above.
    if (std::isfinite(r.primal) && r.primal + model.offset < quorbel::kLogZero / 2)
        std::cerr << "quorbel: warning: the best labelling found has probability 0"
                  << " (it takes a zero table entry)" << std::endl;
    if (r.tightened && !opt.quiet) printTightening(r.tightening, model.offset);
    // Safe to count only after solveRead, which gave the shared model its edges.
    if (shared && !opt.quiet) printSharing(*shared);
    printSummary(r, model.offset);
    // SIGINT is 2 and SIGTERM 15, which gives 130 and 143. The flag is read here once more, so a
    // signal that arrives after the solve has ended also sets the status.
    return g_Signal != 0 ? kExitSignal + g_Signal : kExitOk;
}

}  // namespace

namespace {

// The command line's arguments and options, read into opt by app.parse.
void addOptions(CLI::App& app, Options& opt) {
    // Registering binds each option to a field of opt by reference, so opt must live until parse
    // is done. The pointers kept below serve to state which options exclude or need one another;
    // CLI11 then reports a violation as a parse error, which main ends with status 2.
    app.footer(kFooter);
    app.add_option("MODEL", opt.model, "Model file (.uai or .uai.gz)")->required();
    app.add_option("EVIDENCE", opt.evidence, "Evidence file (.evid), fixes variables");
    app.add_option("-o,--output", opt.output, "Where to write the MPE labelling")
        ->type_name("FILE");
    app.add_option("--max-iter", opt.maxIter, "Iteration limit, 0 or more")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--tol", opt.tol, "Stop once the best dual changes by less than this")
        ->type_name("T")
        ->capture_default_str();
    app.add_option("--gap-tol", opt.gapTol,
                   "Stop ('optimal') once Dual - Decoded <= max(A, R * max(1, |Decoded|))")
        ->type_name("A")
        ->capture_default_str();
    app.add_option("--rel-gap-tol", opt.relGapTol, "R of --gap-tol")
        ->type_name("R")
        ->capture_default_str();
    app.add_flag("--no-gap-stop", opt.noGapStop, "Do not stop when the gap is closed");
    app.add_flag("--no-share-tables", opt.noShare,
                 "Keep a table per edge even where tables repeat (see Shared tables below)");
    // The exclamation mark makes --no-tighten the negated form of the same flag: it stores false
    // in opt.tighten, whose default is true.
    app.add_flag("--tighten,!--no-tighten", opt.tighten,
                 "Tighten an open gap's bound with cycle clusters (default; see Tightening below)");
    app.add_option("--time-limit", opt.timeLimit, "Stop after this many processor seconds")
        ->type_name("SECONDS");
    app.add_flag("-q,--quiet", opt.quiet, "No progress or multiplier lines");
    app.add_option("--threads", opt.threads,
                   "Threads of the iteration, 0 for the cores available; the result is the "
                   "same for every count")
        ->type_name("N")
        ->capture_default_str();
    auto* every = app.add_option("--decode-every", opt.decodeEvery,
                                 "Decode and improve a labelling every K iterations, 1 or more "
                                 "(and after the last one; see Decoding below)")
                      ->type_name("K")
                      ->capture_default_str();
    auto* steps = app.add_option("--search-steps", opt.searchSteps,
                                 "Steps of the search after the final decoding, 0 or more "
                                 "(0: none; see Search below)")
                      ->type_name("N");
    auto* searchTime = app.add_option("--search-time", opt.searchTime,
                                      "Processor seconds of the search, 0 or more (0: none)")
                           ->type_name("SECONDS");
    auto* seed = app.add_option("--seed", opt.seed, "Seed of the search's random stream")
                     ->type_name("S")
                     ->capture_default_str();
    // These options would have no effect without decoding, so the combination is refused rather
    // than ignored.
    app.add_flag("--no-decode", opt.noDecode,
                 "Keep the iteration's own labelling only: no decoding, no local search")
        ->excludes(every)
        ->excludes(steps)
        ->excludes(searchTime)
        ->excludes(seed);
    auto* sub = app.add_option("--subgradient", opt.stepBias,
                               "Take deflected subgradient steps with this step bias instead "
                               "of solver iterations")
                    ->type_name("STEPBIAS");
    auto* cons = app.add_option("--constraints", opt.constraints,
                                "Linear constraints on the labels (format below)")
                     ->type_name("FILE");
    // Needs both options, since the multipliers it bounds belong to the constraints and are used
    // in the subgradient steps.
    app.add_option("--lambda-max", opt.lambdaMax,
                   "Upper bound of every multiplier in the subgradient steps")
        ->type_name("V")
        ->needs(cons)
        ->needs(sub);
}

}  // namespace

int main(int argc, char** argv) {
    // From the start, so that a signal during reading still ends the run
    // with a labelling written.
    catchSignals();
    // Declared outside the try block because a handler below names opt.model in its message.
    Options opt;
    CLI::App app{"quorbel: MAP labelling of a pairwise Markov random field in the UAI format."};
    addOptions(app, opt);

    try {
        app.parse(argc, argv);
        // Range checks that the parser does not make. They run before any file is opened, so a bad
        // value is reported without waiting for a large model to be read.
        if (opt.maxIter < 0) throw CUsageError("--max-iter must be 0 or more");
        if (opt.decodeEvery < 1) throw CUsageError("--decode-every must be 1 or more");
        if (opt.threads < 0) throw CUsageError("--threads must be 0 (the cores available) or more");
        // Written as a negated comparison because NaN fails every comparison: tol < 0.0 would let
        // NaN pass, while !(tol >= 0.0) catches it. The checks below use the same form.
        if (!(opt.tol >= 0.0) || !std::isfinite(opt.tol))
            throw CUsageError("--tol must be a finite number, 0 or more");
        if (!(opt.gapTol >= 0.0) || !std::isfinite(opt.gapTol))
            throw CUsageError("--gap-tol must be a finite number, 0 or more");
        if (!(opt.relGapTol >= 0.0) || !std::isfinite(opt.relGapTol))
            throw CUsageError("--rel-gap-tol must be a finite number, 0 or more");
        if (opt.searchSteps && *opt.searchSteps < 0)
            throw CUsageError("--search-steps must be 0 or more");
        if (opt.searchTime && !(*opt.searchTime >= 0.0 && std::isfinite(*opt.searchTime)))
            throw CUsageError("--search-time must be a finite number of seconds, 0 or more");
        // Here 0 is refused, unlike --search-time, where 0 means no search. Infinity passes.
        if (opt.timeLimit && !(*opt.timeLimit > 0.0))
            throw CUsageError("--time-limit must be a positive number of seconds");
        if (opt.stepBias && !(std::isfinite(*opt.stepBias) && *opt.stepBias >= 0.0))
            throw CUsageError("--subgradient needs a finite step bias, 0 or more");
        if (opt.lambdaMax && !(*opt.lambdaMax >= 0.0))
            throw CUsageError("--lambda-max must be 0 or more");
        return run(opt);
    } catch (const CLI::CallForHelp& e) {
        // A request for help is also a ParseError in CLI11, so its handler has to come first.
        // app.exit prints the help text and returns the status for success.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "quorbel: " << e.what() << "\nRun with --help for more information."
                  << std::endl;
        return kExitUsage;
    } catch (const CUsageError& e) {
        std::cerr << "quorbel: " << e.what() << "\nRun with --help for more information."
                  << std::endl;
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        // Kept apart from the general handler to give a readable message, as what() of bad_alloc
        // is often just the type's name.
        std::cerr << "quorbel: out of memory" << std::endl;
        return kExitInput;
    } catch (const pelmor::CInvalidModel& e) {
        // The message is prefixed with the model's path because the exception comes from the
        // solver library, which is handed arrays and not the file name.
        std::cerr << "quorbel: " << opt.model << ": " << e.what() << std::endl;
        return kExitInput;
    } catch (const std::exception& e) {
        std::cerr << "quorbel: " << e.what() << std::endl;
        return kExitInput;
    }
}
