// quorbel: MAP labelling of a pairwise model in the UAI format.
//
//   quorbel MODEL.uai[.gz] [EVIDENCE.evid] [options]
//
// Reads the model, runs the solver until the dual bound settles or a limit
// is reached, decodes and polishes labellings from the solver's tables along
// the way (unless --no-decode), writes the best labelling in the MPE format
// and prints a summary line. `quorbel --help` documents every option and
// conversion.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "CMRF.h"
#include "CMRFDecode.h"
#include "ConstraintsFile.h"
#include "UaiModel.h"

namespace {

using Solver = pelmor::CMRF<unsigned char, int, double>;
using Decoder = pelmor::CDecoder<unsigned char, int, double>;

enum ExitCode { kExitOk = 0, kExitInput = 1, kExitUsage = 2 };

class CUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string model, evidence, output, constraints;
    int maxIter = 1000;
    int decodeEvery = 10;
    bool noDecode = false;
    double tol = 1e-6;
    std::optional<double> timeLimit, stepBias, lambdaMax;
    bool quiet = false;
};

// Swallows std::cout while alive; the previous buffer comes back on every exit path.
class CSilenceCout {
public:
    explicit CSilenceCout(bool on) : m_Saved(on ? std::cout.rdbuf(&m_Null) : nullptr) {}
    ~CSilenceCout() {
        if (m_Saved != nullptr) std::cout.rdbuf(m_Saved);
    }
    CSilenceCout(const CSilenceCout&) = delete;
    CSilenceCout& operator=(const CSilenceCout&) = delete;

private:
    struct CNullBuf : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
    };
    CNullBuf m_Null;
    std::streambuf* m_Saved;
};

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
  stops after --max-iter iterations, when the best dual changed by less than
  --tol in the last iteration (not with --subgradient, whose steps need not
  lower the bound), or once --time-limit processor seconds (decoding included)
  have passed.
Decoding
  The iteration's own labelling is each variable's best label after the last
  step. Every --decode-every iterations and once more after the last one, a
  labelling is also decoded from the current tables (variables in order, each
  taking its best label given those already decided) and improved by local
  search (single-variable moves, then exact moves over tree-shaped blocks),
  never leaving the constraints' feasible set; after the last iteration the
  search runs longer and the iteration's best labelling is improved too. The
  best feasible labelling of all these, by objective, is kept; it is never
  worse than the iteration's own best. Decoding takes processor time, which
  counts against --time-limit; the final decoding runs even past the limit.
  No iteration (--max-iter 0), no decoding. --no-decode keeps the iteration's
  own labelling only.
Output
  Per iteration, unless --quiet:
    Time <s> Iter <n> Primal <best primal> Dual <best dual> CDual <last step's dual>
  (processor seconds; values without the arity-0 constant; the primal is the
  iteration's own). With --subgradient and constraints, each step also prints
  "Constraints <i> Lambda <value>".
  The best labelling is written to FILE (default: MODEL's file name without
  directory and without .gz, plus .MPE, in the current directory) as "MPE",
  then a line with the number of variables and their labels. Last, one line
  on standard output:
    Summary Primal <p> Decoded <q> Dual <d> Gap <d-q> Log10Primal <p/ln 10>
    Log10Decoded <q/ln 10> Log10Dual <..> Log10Gap <..> Time <s> Iter <n>
  p is the iteration's own best primal, q the value of the written labelling
  (the best after decoding, q >= p). With --no-decode the written labelling
  is the one of p and the line has no Decoded fields:
    Summary Primal <p> Dual <d> Gap <d-p> Log10Primal <..> Log10Dual <..>
    Log10Gap <..> Time <s> Iter <n>
  Natural-log values with the arity-0 constant; "none" before any value
  exists. Time includes the final decoding.
Exit status
  0 success, 2 usage error, 1 unreadable or invalid input or unwritable output;
  on failure the message goes to standard error and no output file is left.)";

// MODEL.uai.gz -> MODEL.uai.MPE, in the current directory.
std::string defaultOutput(const std::string& model) {
    std::string name = std::filesystem::path(model).filename().string();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0)
        name.resize(name.size() - 3);
    return name + ".MPE";
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return !b.empty() && std::filesystem::equivalent(a, b, ec) && !ec;
}

// Writes through a temporary file beside `path` and renames it into place,
// so a failed run never leaves a partial file.
void writeAtomically(const std::string& path, const std::string& content) {
    std::string tmp = path + ".tmpXXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error(path + ": cannot create: " + std::strerror(errno));
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    const int err = errno;
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int why = ok ? errno : err;
        std::remove(tmp.c_str());
        throw std::runtime_error(path + ": cannot write: " + std::strerror(why));
    }
}

std::string number(double v, bool present) {
    if (!present) return "none";
    std::ostringstream s;
    s << std::setprecision(12) << v;
    return s.str();
}

double secondsSince(std::clock_t start) {
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

int run(const Options& opt) {
    const std::string out = opt.output.empty() ? defaultOutput(opt.model) : opt.output;
    for (const std::string* in : {&opt.model, &opt.evidence, &opt.constraints})
        if (sameFile(out, *in))
            throw CUsageError("the output file " + out + " is the input file " + *in);

    const quorbel::UaiModel model = quorbel::readUai(opt.model, opt.evidence);
    quorbel::LinearConstraints lc;
    if (!opt.constraints.empty()) lc = quorbel::readConstraints(opt.constraints, model.N);

    Solver solver(model.N, model.nodeDim, model.edges, model.nodePot.data(),
                  model.edgePot.data(), lc.M, lc.W.data(), lc.b.data());
    if (opt.lambdaMax) solver.m_LambdaMax.assign(lc.M, *opt.lambdaMax);

    std::vector<unsigned char> best;  // labelling of the iteration's best primal so far
    double bestPrimal = solver.m_BestPrimal;
    bool havePrimal = false;
    const std::clock_t start = std::clock();
    // Built with the clock running: its set-up is part of what decoding costs.
    std::optional<Decoder> dec;
    if (!opt.noDecode && opt.maxIter >= 1) dec.emplace(solver);
    double seconds = 0.0;
    int iter = 0;
    if (opt.maxIter >= 1) {
        double prevDual = solver.m_BestDual;
        for (;;) {
            {
                const CSilenceCout silence(opt.quiet);
                if (opt.stepBias) solver.SubgradientStep(*opt.stepBias);
                else solver.Iterate();
            }
            if (solver.m_BestPrimal > bestPrimal) {
                bestPrimal = solver.m_BestPrimal;
                best = solver.m_Label;
                havePrimal = true;
            }
            ++iter;
            seconds = secondsSince(start);
            if (!opt.quiet)
                std::cout << "Time " << seconds << " Iter " << iter << " Primal "
                          << solver.m_BestPrimal << " Dual " << solver.m_BestDual << " CDual "
                          << solver.m_CurDual << std::endl;
            const bool settled =
                !opt.stepBias && std::fabs(prevDual - solver.m_BestDual) < opt.tol;
            const bool last = settled || iter == opt.maxIter ||
                              (opt.timeLimit && seconds >= *opt.timeLimit);
            // The last iteration gets the longer search below instead.
            if (dec && !last && iter % opt.decodeEvery == 0) {
                dec->Polish();
                seconds = secondsSince(start);
            }
            if (last || (opt.timeLimit && seconds >= *opt.timeLimit)) break;
            prevDual = solver.m_BestDual;
        }
    }
    if (dec) {
        dec->Polish(Decoder::kFinalRounds);
        // The iteration's best (its last labelling if none met the
        // constraints) competes too, so decoding never ends worse.
        dec->Consider(havePrimal ? best : solver.m_Label, Decoder::kFinalRounds);
        seconds = secondsSince(start);
    }

    // Both values are sums over the solver's tables in the same order, so
    // they compare directly; on a tie the iteration's labelling stays.
    const bool haveDecoded = dec && dec->m_BestValue != Decoder::kNoValue;
    const bool decodedWins = haveDecoded && (!havePrimal || dec->m_BestValue > bestPrimal);
    const bool haveBest = havePrimal || haveDecoded;
    const double bestValue = decodedWins ? dec->m_BestValue : bestPrimal;
    if (decodedWins) best = dec->m_BestLabel;
    if (!haveBest) {
        best = solver.m_Label;
        std::cerr << "quorbel: warning: "
                  << (iter == 0 ? "no iteration ran"
                                : "no labelling met the constraints")
                  << "; " << out << " holds the solver's last labelling" << std::endl;
    }
    std::ostringstream mpe;
    mpe << "MPE\n" << model.N;
    for (unsigned char l : best) mpe << ' ' << static_cast<int>(l);
    mpe << '\n';
    writeAtomically(out, mpe.str());

    const bool haveDual = solver.m_BestDual < 1e20;
    const double p = bestPrimal + model.offset, q = bestValue + model.offset;
    const double d = solver.m_BestDual + model.offset;
    const double ln10 = std::log(10.0);
    if (haveBest && q < quorbel::kLogZero / 2)
        std::cerr << "quorbel: warning: the best labelling found has probability 0"
                  << " (it takes a zero table entry)" << std::endl;
    std::cout << "Summary Primal " << number(p, havePrimal);
    if (!opt.noDecode) std::cout << " Decoded " << number(q, haveBest);
    std::cout << " Dual " << number(d, haveDual) << " Gap " << number(d - q, haveBest && haveDual)
              << " Log10Primal " << number(p / ln10, havePrimal);
    if (!opt.noDecode) std::cout << " Log10Decoded " << number(q / ln10, haveBest);
    std::cout << " Log10Dual " << number(d / ln10, haveDual) << " Log10Gap "
              << number((d - q) / ln10, haveBest && haveDual) << " Time " << seconds << " Iter "
              << iter << std::endl;
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    CLI::App app{"quorbel: MAP labelling of a pairwise Markov random field in the UAI format."};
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
    app.add_option("--time-limit", opt.timeLimit, "Stop after this many processor seconds")
        ->type_name("SECONDS");
    app.add_flag("-q,--quiet", opt.quiet, "No progress or multiplier lines");
    auto* every = app.add_option("--decode-every", opt.decodeEvery,
                                 "Decode and improve a labelling every K iterations, 1 or more "
                                 "(and after the last one; see Decoding below)")
                      ->type_name("K")
                      ->capture_default_str();
    app.add_flag("--no-decode", opt.noDecode,
                 "Keep the iteration's own labelling only: no decoding, no local search")
        ->excludes(every);
    auto* sub = app.add_option("--subgradient", opt.stepBias,
                               "Take deflected subgradient steps with this step bias instead "
                               "of solver iterations")
                    ->type_name("STEPBIAS");
    auto* cons = app.add_option("--constraints", opt.constraints,
                                "Linear constraints on the labels (format below)")
                     ->type_name("FILE");
    app.add_option("--lambda-max", opt.lambdaMax,
                   "Upper bound of every multiplier in the subgradient steps")
        ->type_name("V")
        ->needs(cons)
        ->needs(sub);

    try {
        app.parse(argc, argv);
        if (opt.maxIter < 0) throw CUsageError("--max-iter must be 0 or more");
        if (opt.decodeEvery < 1) throw CUsageError("--decode-every must be 1 or more");
        if (!(opt.tol >= 0.0) || !std::isfinite(opt.tol))
            throw CUsageError("--tol must be a finite number, 0 or more");
        if (opt.timeLimit && !(*opt.timeLimit > 0.0))
            throw CUsageError("--time-limit must be a positive number of seconds");
        if (opt.stepBias && !std::isfinite(*opt.stepBias))
            throw CUsageError("--subgradient needs a finite step bias");
        if (opt.lambdaMax && !(*opt.lambdaMax >= 0.0))
            throw CUsageError("--lambda-max must be 0 or more");
        return run(opt);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    } catch (const CUsageError& e) {
        std::cerr << "quorbel: " << e.what() << "\nRun with --help for more information."
                  << std::endl;
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        std::cerr << "quorbel: out of memory" << std::endl;
        return kExitInput;
    } catch (const pelmor::CInvalidModel& e) {
        std::cerr << "quorbel: " << opt.model << ": " << e.what() << std::endl;
        return kExitInput;
    } catch (const std::exception& e) {
        std::cerr << "quorbel: " << e.what() << std::endl;
        return kExitInput;
    }
}
