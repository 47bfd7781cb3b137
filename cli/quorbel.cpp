// quorbel: MAP labelling of a pairwise model in the UAI format.
//
//   quorbel MODEL.uai[.gz] [EVIDENCE.evid] [options]
//
// Reads the model, runs the solver until the dual bound settles or a limit
// is reached, writes the best labelling in the MPE format and prints a
// summary line. `quorbel --help` documents every option and conversion.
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
#include "ConstraintsFile.h"
#include "UaiModel.h"

namespace {

using Solver = pelmor::CMRF<unsigned char, int, double>;

enum ExitCode { kExitOk = 0, kExitInput = 1, kExitUsage = 2 };

class CUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string model, evidence, output, constraints;
    int maxIter = 1000;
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
  lower the bound), or once --time-limit processor seconds have passed.
Output
  Per iteration, unless --quiet:
    Time <s> Iter <n> Primal <best primal> Dual <best dual> CDual <last step's dual>
  (processor seconds; values without the arity-0 constant). With --subgradient
  and constraints, each step also prints "Constraints <i> Lambda <value>".
  The labelling of the best primal is written to FILE (default: MODEL's file
  name without directory and without .gz, plus .MPE, in the current directory)
  as "MPE", then a line with the number of variables and their labels. Last,
  one line on standard output:
    Summary Primal <p> Dual <d> Gap <d-p> Log10Primal <p/ln 10> Log10Dual <..>
    Log10Gap <..> Time <s> Iter <n>
  natural-log values with the arity-0 constant; "none" before any value exists.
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

    std::vector<unsigned char> best;  // labelling of the best primal so far
    double bestPrimal = solver.m_BestPrimal;
    bool havePrimal = false;
    const std::clock_t start = std::clock();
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
            const std::clock_t now = std::clock();
            ++iter;
            seconds = static_cast<double>(now - start) / CLOCKS_PER_SEC;
            if (!opt.quiet)
                std::cout << "Time " << seconds << " Iter " << iter << " Primal "
                          << solver.m_BestPrimal << " Dual " << solver.m_BestDual << " CDual "
                          << solver.m_CurDual << std::endl;
            if (!opt.stepBias && std::fabs(prevDual - solver.m_BestDual) < opt.tol) break;
            if (iter == opt.maxIter) break;
            if (opt.timeLimit && seconds >= *opt.timeLimit) break;
            prevDual = solver.m_BestDual;
        }
    }

    if (!havePrimal) {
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
    const double p = bestPrimal + model.offset, d = solver.m_BestDual + model.offset;
    const double ln10 = std::log(10.0);
    if (havePrimal && p < quorbel::kLogZero / 2)
        std::cerr << "quorbel: warning: the best labelling found has probability 0"
                  << " (it takes a zero table entry)" << std::endl;
    std::cout << "Summary Primal " << number(p, havePrimal) << " Dual " << number(d, haveDual)
              << " Gap " << number(d - p, havePrimal && haveDual) << " Log10Primal "
              << number(p / ln10, havePrimal) << " Log10Dual " << number(d / ln10, haveDual)
              << " Log10Gap " << number((d - p) / ln10, havePrimal && haveDual) << " Time "
              << seconds << " Iter " << iter << std::endl;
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
