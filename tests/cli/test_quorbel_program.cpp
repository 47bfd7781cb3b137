// Program tests: the quorbel executable on small models checked by brute
// force (plain, gzip, evidence, constraints, decoding on and off), its output
// formats, exit codes and the shared real models.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliTestUtil.h"
#include "UaiModel.h"

namespace {

using namespace clitest;

double num(const std::string& s) {
    EXPECT_NE(s, "none");
    return std::stod(s);
}

// Runs the program on a model and checks what every successful run owes:
// exit 0, one summary line with every field, an MPE file of N labels whose value is the
// printed best (Decoded, or Primal with --no-decode), never below the
// iteration's own primal, a gap from the best, and log10 values that are the
// natural-log ones over ln 10.
struct Solved {
    std::vector<unsigned char> x;
    bool havePrimal = false;  // the iteration's own primal is printed
    bool haveBest = false;    // false: "none", x is the solver's last labelling
    double value = 0;         // of x, factor by factor
    double primal = 0, best = 0, dual = 0;
    Summary sum;
    RunResult run;
};

// a - b as printed, to the 12 digits of the two values it comes from.
void expectDifference(const std::string& printed, double a, double b) {
    EXPECT_NEAR(num(printed), a - b, 1e-10 * (1 + std::fabs(a) + std::fabs(b))) << printed;
}

Solved solve(const CScratchDir& dir, const FactorModel& fm, const std::string& model,
             std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {model, "-o", dir / "out.MPE"};
    args.insert(args.end(), extra.begin(), extra.end());
    Solved s;
    s.run = runQuorbel(args, dir.path());
    EXPECT_EQ(s.run.code, 0) << s.run.err;
    const Summary& sum = s.sum = parseSummary(s.run.out);
    EXPECT_TRUE(sum.found) << s.run.out;
    if (!sum.found) return s;
    EXPECT_TRUE(sum.decodedShown) << "the summary's fields are the same in every mode";
    s.x = readMpe(dir / "out.MPE", static_cast<int>(fm.card.size()));
    if (s.x.size() != fm.card.size()) return s;
    s.value = fm.value(s.x);
    s.dual = num(sum.dual);
    EXPECT_TRUE(near12(num(sum.log10Dual), s.dual / std::log(10.0)));
    s.havePrimal = sum.primal != "none";
    if (s.havePrimal) {
        s.primal = num(sum.primal);
        EXPECT_TRUE(near12(num(sum.log10Primal), s.primal / std::log(10.0)));
    }
    s.haveBest = sum.best() != "none";
    if (!s.haveBest) {
        EXPECT_FALSE(s.havePrimal);
        EXPECT_EQ(sum.gap, "none");
        EXPECT_NE(s.run.err.find("no labelling met the constraints"), std::string::npos);
        return s;
    }
    s.best = num(sum.best());
    EXPECT_TRUE(near12(s.best, s.value)) << sum.best() << " vs " << s.value;
    if (sum.decodedShown) {
        EXPECT_TRUE(near12(num(sum.log10Decoded), s.best / std::log(10.0)));
        if (s.havePrimal) {
            EXPECT_GE(s.best, s.primal);
        }
    }
    expectDifference(sum.gap, s.dual, s.best);
    expectDifference(sum.log10Gap, s.dual / std::log(10.0), s.best / std::log(10.0));
    return s;
}

double bruteForce(const FactorModel& fm,
                  const std::function<bool(const std::vector<unsigned char>&)>& allowed) {
    double best = -std::numeric_limits<double>::infinity();
    forEachLabelling(fm.card, [&](const std::vector<unsigned char>& x) {
        if (allowed(x)) best = std::max(best, fm.value(x));
    });
    return best;
}

const auto kAll = [](const std::vector<unsigned char>&) { return true; };

bool atLeast(double hi, double lo) { return hi >= lo - 1e-9 * (1 + std::fabs(lo)); }

// On trees the relaxation is tight: the written labelling is an optimum.
TEST(Program, TreeModelsReachTheBruteForceOptimum) {
    CScratchDir dir;
    std::mt19937 rng(7001);
    RandomShape shape;
    shape.tree = true;
    shape.maxVars = 7;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const FactorModel fm = randomModel(rng, shape);
        const bool gz = round % 3 == 0;
        const std::string model = dir / (gz ? "t.uai.gz" : "t.uai");
        if (gz) writeGz(model, fm.uai());
        else writeFile(model, fm.uai());
        const Solved s = solve(dir, fm, model, {"--quiet", "--tol", "0", "--max-iter", "200"});
        const double opt = bruteForce(fm, kAll);
        EXPECT_NEAR(s.value, opt, 1e-9 * (1 + std::fabs(opt)));
        EXPECT_TRUE(atLeast(s.dual, opt)) << s.dual << " < " << opt;
    }
}

// Any graph, zeros, constants and merged scopes: primal <= optimum <= dual.
TEST(Program, LoopyModelsKeepTheBoundsAroundTheOptimum) {
    CScratchDir dir;
    std::mt19937 rng(7002);
    RandomShape shape;
    shape.maxVars = 6;
    shape.zeroShare = 0.15;
    shape.extras = true;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const FactorModel fm = randomModel(rng, shape);
        writeFile(dir / "l.uai", fm.uai(&rng));
        const Solved s = solve(dir, fm, dir / "l.uai", {"-q"});
        const double opt = bruteForce(fm, kAll);
        EXPECT_TRUE(atLeast(opt, s.value)) << opt << " < " << s.value;
        EXPECT_TRUE(atLeast(s.dual, opt)) << s.dual << " < " << opt;
    }
}

TEST(Program, EvidenceFixesTheNamedVariables) {
    CScratchDir dir;
    std::mt19937 rng(7003);
    RandomShape shape;
    shape.tree = true;
    shape.minVars = 3;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const FactorModel fm = randomModel(rng, shape);
        writeFile(dir / "e.uai", fm.uai());
        const int n = static_cast<int>(fm.card.size());
        const int v = static_cast<int>(rng() % n), w = (v + 1) % n;
        const int xv = static_cast<int>(rng() % fm.card[v]), xw = static_cast<int>(rng() % fm.card[w]);
        std::ostringstream ev;
        if (round % 2 == 0) ev << "2 " << v << " " << xv << " " << w << " " << xw << "\n";
        else ev << "1\n2 " << w << " " << xw << " " << v << " " << xv << "\n";
        writeFile(dir / "e.evid", ev.str());
        const Solved s =
            solve(dir, fm, dir / "e.uai", {dir / "e.evid", "-q", "--tol", "0", "--max-iter", "200"});
        ASSERT_EQ(s.x.size(), fm.card.size());
        EXPECT_EQ(s.x[v], xv);
        EXPECT_EQ(s.x[w], xw);
        const double opt = bruteForce(
            fm, [&](const std::vector<unsigned char>& x) { return x[v] == xv && x[w] == xw; });
        EXPECT_NEAR(s.value, opt, 1e-9 * (1 + std::fabs(opt)));
    }
}

struct Row {
    std::vector<double> w;
    double b;
};

bool meets(const std::vector<Row>& rows, const std::vector<unsigned char>& x) {
    for (const Row& r : rows) {
        double s = 0;
        for (std::size_t j = 0; j < x.size(); ++j) s += r.w[j] * x[j];
        if (s > r.b) return false;
    }
    return true;
}

std::string constraintsText(const std::vector<Row>& rows) {
    std::ostringstream s;
    s << rows.size() << "\n";
    for (const Row& r : rows) {
        for (double v : r.w) s << v << " ";
        s << r.b << "\n";
    }
    return s.str();
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The label-sum bound cuts off the unconstrained optimum. After solver
// iterations or subgradient steps, with decoding or without, the written
// labelling meets the constraints and the bounds enclose the constrained
// optimum; decoding finds a feasible labelling whenever the iteration does,
// and never a worse one.
TEST(Program, ConstraintsFileRestrictsThePrimal) {
    CScratchDir dir;
    std::mt19937 rng(7004);
    RandomShape shape;
    shape.minVars = 3;
    shape.maxVars = 6;
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--subgradient", "0.5", "--max-iter", "50"}};
    int cut = 0, found = 0, foundOwn = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const FactorModel fm = randomModel(rng, shape);
        const int n = static_cast<int>(fm.card.size());
        writeFile(dir / "c.uai", fm.uai());
        Row sumRow{std::vector<double>(n, 1.0), 0};
        for (int c : fm.card) sumRow.b += (c - 1) / 2;
        Row mixed{std::vector<double>(n, 0.0), 1};
        mixed.w[0] = 2;
        mixed.w[n - 1] = -1;
        const std::vector<Row> rows = {sumRow, mixed};
        writeFile(dir / "c.txt", constraintsText(rows));
        const double opt = bruteForce(fm, [&](const auto& x) { return meets(rows, x); });
        cut += opt < bruteForce(fm, kAll);
        for (const auto& mode : modes) {
            SCOPED_TRACE(mode.empty() ? "iterations" : "subgradient steps");
            const std::vector<std::string> args =
                plus({"--constraints", dir / "c.txt", "-q"}, mode);
            const Solved own = solve(dir, fm, dir / "c.uai", plus(args, {"--no-decode"}));
            const Solved dec = solve(dir, fm, dir / "c.uai", args);
            ASSERT_EQ(own.x.size(), fm.card.size());
            ASSERT_EQ(dec.x.size(), fm.card.size());
            EXPECT_EQ(dec.sum.primal, own.sum.primal);
            for (const Solved* s : {&own, &dec}) {
                EXPECT_TRUE(atLeast(s->dual, opt)) << s->dual << " < " << opt;
                if (!s->haveBest) continue;
                EXPECT_TRUE(meets(rows, s->x));
                EXPECT_TRUE(atLeast(opt, s->value)) << opt << " < " << s->value;
            }
            foundOwn += own.haveBest;
            found += dec.haveBest;
            if (own.haveBest) {
                EXPECT_TRUE(dec.haveBest);
                EXPECT_TRUE(atLeast(dec.value, own.value)) << dec.value << " < " << own.value;
            }
        }
    }
    EXPECT_GT(cut, 5);          // the constraints do bind
    EXPECT_GE(foundOwn, 20);    // and feasible labellings are found
    EXPECT_GE(found, foundOwn);
}

TEST(Program, SubgradientStepsPrintMultipliersUnlessQuiet) {
    CScratchDir dir;
    std::mt19937 rng(7005);
    RandomShape shape;
    shape.minVars = 4;
    const FactorModel fm = randomModel(rng, shape);
    const int n = static_cast<int>(fm.card.size());
    writeFile(dir / "s.uai", fm.uai());
    const std::vector<Row> rows = {{std::vector<double>(n, 1.0), 1.0},
                                   {std::vector<double>(n, -1.0), 0.0}};
    writeFile(dir / "s.txt", constraintsText(rows));
    const std::vector<std::string> common = {"--constraints", dir / "s.txt", "--subgradient", "0.1",
                                             "--max-iter", "5"};

    auto lines = [](const std::string& text, const std::regex& re) {
        int n = 0;
        std::istringstream s(text);
        for (std::string l; std::getline(s, l);) n += std::regex_match(l, re);
        return n;
    };
    const std::regex lambda("Constraints [01] Lambda \\S+"), zero("Constraints [01] Lambda 0");
    const std::regex progress("Time \\S+ Iter [1-5] Primal \\S+ Dual \\S+ CDual \\S+");

    const Solved free = solve(dir, fm, dir / "s.uai", common);
    EXPECT_EQ(lines(free.run.out, lambda), 10);  // 5 steps, 2 constraints
    EXPECT_LT(lines(free.run.out, zero), 10);    // a violated row gets a positive multiplier

    std::vector<std::string> args = common;
    args.insert(args.end(), {"--lambda-max", "0"});
    const Solved capped = solve(dir, fm, dir / "s.uai", args);
    EXPECT_EQ(lines(capped.run.out, zero), 10);  // all capped at 0
    EXPECT_EQ(lines(capped.run.out, progress), 5);
    EXPECT_TRUE(capped.havePrimal);
    EXPECT_TRUE(meets(rows, capped.x));

    args = common;
    args.push_back("--quiet");
    const Solved quiet = solve(dir, fm, dir / "s.uai", args);
    EXPECT_EQ(lines(quiet.run.out, lambda), 0);
    EXPECT_EQ(lines(quiet.run.out, progress), 0);
    EXPECT_TRUE(quiet.havePrimal);
    EXPECT_TRUE(meets(rows, quiet.x));
}

// Progress lines: the extension's format, one per iteration, Iter counting from 1.
TEST(Program, ProgressLinesFollowTheIterations) {
    CScratchDir dir;
    std::mt19937 rng(7006);
    const FactorModel fm = randomModel(rng, RandomShape{});
    writeFile(dir / "p.uai", fm.uai());
    const std::regex line("Time [0-9.e+-]+ Iter ([0-9]+) Primal \\S+ Dual \\S+ CDual 1e\\+20");

    for (const char* limit : {"1", "3"}) {
        const Solved s =
            solve(dir, fm, dir / "p.uai", {"--tol", "0", "--no-gap-stop", "--max-iter", limit});
        std::istringstream out(s.run.out);
        std::string l;
        for (int i = 1; i <= std::stoi(limit); ++i) {
            ASSERT_TRUE(std::getline(out, l));
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            EXPECT_EQ(std::stoi(m[1]), i);
        }
        ASSERT_TRUE(std::getline(out, l));
        // The open gap after the limit goes to the tightening stage.
        EXPECT_EQ(l.rfind("Tighten ", 0), 0u) << l;
        ASSERT_TRUE(std::getline(out, l));
        EXPECT_EQ(l.rfind("Summary ", 0), 0u) << l;
        EXPECT_EQ(parseSummary(s.run.out).iter, std::stoi(limit));
    }
    // The default tolerance stops the run once the dual settles; by default
    // the closed gap stops it first.
    for (const bool gapStop : {false, true}) {
        const Solved s =
            solve(dir, fm, dir / "p.uai",
                  gapStop ? std::vector<std::string>{} : std::vector<std::string>{"--no-gap-stop"});
        const Summary sum = parseSummary(s.run.out);
        EXPECT_EQ(sum.stop, gapStop ? "optimal" : "converged");
        EXPECT_GE(sum.iter, gapStop ? 1 : 2);
        EXPECT_LT(sum.iter, 1000);
        // Progress lines, the stage's line when the gap stayed open, the summary.
        const bool tightened = s.run.out.find("\nTighten Clusters ") != std::string::npos;
        EXPECT_EQ(static_cast<int>(std::count(s.run.out.begin(), s.run.out.end(), '\n')),
                  sum.iter + 1 + tightened);
    }
}

// The progress lines up to the summary, without their times.
std::string untimed(const std::string& out) {
    static const std::regex time("^Time \\S+ ");
    std::ostringstream s;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l) && l.rfind("Summary ", 0) != 0;)
        s << std::regex_replace(l, time, "") << "\n";
    return s.str();
}

// Decoding only reads the solver: for any K the progress lines, the
// iteration's primal, the dual and the iteration count are those of
// --no-decode (without the tightening stage, whose stop depends on the best
// labelling). The written labelling is never worse than the iteration's
// own, never above the optimum, and on these loopy models often better.
TEST(Program, DecodingNeverLosesToTheIterationsOwnLabelling) {
    CScratchDir dir;
    std::mt19937 rng(7009);
    RandomShape shape;
    shape.minVars = 5;
    shape.maxVars = 8;
    struct Setting {
        std::vector<std::string> common, decode;
    };
    const Setting settings[] = {{{}, {}},
                                {{"--max-iter", "3", "--tol", "0"}, {"--decode-every", "2"}},
                                {{"--max-iter", "20", "--tol", "0"}, {"--decode-every", "1"}},
                                {{}, {"--decode-every", "1000"}}};
    int better = 0, optimal = 0, optimalOwn = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const FactorModel fm = randomModel(rng, shape);
        writeFile(dir / "d.uai", fm.uai());
        const double opt = bruteForce(fm, kAll);
        const Setting& set = settings[round % std::size(settings)];
        const std::vector<std::string> common = plus(set.common, {"--no-tighten"});
        const Solved own = solve(dir, fm, dir / "d.uai", plus(common, {"--no-decode"}));
        const Solved dec = solve(dir, fm, dir / "d.uai", plus(common, set.decode));
        ASSERT_TRUE(own.haveBest && dec.haveBest);
        EXPECT_TRUE(own.sum.decodedShown);  // the same fields in every mode
        EXPECT_TRUE(dec.sum.decodedShown);
        EXPECT_EQ(untimed(dec.run.out), untimed(own.run.out));
        EXPECT_EQ(dec.sum.primal, own.sum.primal);
        EXPECT_EQ(dec.sum.dual, own.sum.dual);
        EXPECT_EQ(dec.sum.iter, own.sum.iter);
        EXPECT_TRUE(atLeast(dec.value, own.value)) << dec.value << " < " << own.value;
        EXPECT_TRUE(atLeast(opt, dec.value)) << opt << " < " << dec.value;
        better += !atLeast(own.value, dec.value);
        optimal += atLeast(dec.value, opt);
        optimalOwn += atLeast(own.value, opt);
    }
    EXPECT_GE(better, 5);
    EXPECT_GT(optimal, optimalOwn);
}

// The search after the final decoding: a seed and a step budget write the
// same labelling twice, never worse than the run without search.
TEST(Program, ASeedAndAStepBudgetWriteOneLabelling) {
    CScratchDir dir;
    std::mt19937 rng(7012);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RandomShape shape;
        shape.minVars = shape.maxVars = 30;
        const FactorModel fm = randomModel(rng, shape);
        writeFile(dir / "s.uai", fm.uai());
        const std::vector<std::string> common = {"-q", "--max-iter", "20", "--no-gap-stop"};
        const Solved none = solve(dir, fm, dir / "s.uai", plus(common, {"--search-time", "0"}));
        const std::string seed = std::to_string(round + 1);
        const auto searched = plus(common, {"--search-steps", "2000", "--seed", seed});
        const Solved a = solve(dir, fm, dir / "s.uai", searched);
        const Solved b = solve(dir, fm, dir / "s.uai", searched);
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.sum.best(), b.sum.best());
        EXPECT_TRUE(atLeast(a.value, none.value)) << a.value << " < " << none.value;
    }
}

// A time limit ends the iterations; the final decoding runs all the same.
TEST(Program, TimeLimitStillEndsWithTheFinalDecoding) {
    CScratchDir dir;
    std::mt19937 rng(7010);
    RandomShape shape;
    shape.minVars = shape.maxVars = 60;
    const FactorModel fm = randomModel(rng, shape);
    writeFile(dir / "t.uai", fm.uai());
    const Solved s = solve(dir, fm, dir / "t.uai",
                           {"-q", "--tol", "0", "--max-iter", "100000", "--time-limit", "1e-9"});
    EXPECT_GE(s.sum.iter, 1);
    EXPECT_TRUE(s.haveBest);
    EXPECT_TRUE(s.havePrimal);
}

TEST(Program, NoIterationWritesTheInitialLabellingAndNoPrimal) {
    CScratchDir dir;
    std::mt19937 rng(7007);
    const FactorModel fm = randomModel(rng, RandomShape{});
    writeFile(dir / "z.uai", fm.uai());
    const RunResult r = runQuorbel({dir / "z.uai", "--max-iter", "0"}, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    const Summary s = parseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    EXPECT_EQ(s.primal, "none");
    EXPECT_EQ(s.dual, "none");
    EXPECT_EQ(s.iter, 0);
    EXPECT_NE(r.err.find("no iteration ran"), std::string::npos);
    EXPECT_EQ(readMpe(dir / "z.uai.MPE", static_cast<int>(fm.card.size())).size(), fm.card.size());
}

// -o onto a symbolic link writes its target and keeps the link; onto a
// FIFO the program writes one labelling through it and leaves it a FIFO.
TEST(Program, OutputThroughLinksAndFifos) {
    CScratchDir dir;
    std::mt19937 rng(7011);
    const FactorModel fm = randomModel(rng, RandomShape{});
    const int n = static_cast<int>(fm.card.size());
    writeFile(dir / "m.uai", fm.uai());
    writeFile(dir / "target.MPE", "old\n");
    ASSERT_EQ(::symlink("target.MPE", (dir / "link.MPE").c_str()), 0);
    RunResult r = runQuorbel({dir / "m.uai", "-q", "-o", dir / "link.MPE"}, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.MPE"));
    EXPECT_EQ(readMpe(dir / "target.MPE", n).size(), fm.card.size());

    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end is open before the run (so the program's open does not
    // wait) and read after it: a FIFO never written reads as empty at once.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    r = runQuorbel({dir / "m.uai", "-q", "-o", fifo}, dir.path());
    std::string got;
    char buf[4096];
    for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(k));
    ::close(fd);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(got.rfind("MPE\n" + std::to_string(n) + " ", 0), 0u) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
}

TEST(Program, DefaultOutputIsTheModelNameInTheCurrentDirectory) {
    CScratchDir dir;
    fs::create_directory(dir.path() / "models");
    fs::create_directory(dir.path() / "work");
    std::mt19937 rng(7008);
    const FactorModel fm = randomModel(rng, RandomShape{});
    writeGz(dir / "models/m.uai.gz", fm.uai());
    const RunResult r = runQuorbel({dir / "models/m.uai.gz", "-q"}, dir / "work");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "work/m.uai.MPE"));
    EXPECT_FALSE(fs::exists(dir / "models/m.uai.MPE"));
}

struct Failure {
    const char* name;
    std::vector<std::string> args;  // "@" is replaced by the scratch directory
    int code;
    std::string message;  // part of the standard error
};

// Refused runs: the exit code, the message, and not a file left behind.
TEST(Program, FailuresExitWithTheirCodeAndLeaveNoOutput) {
    CScratchDir dir;
    writeFile(dir / "ok.uai", "MARKOV\n2\n2 2\n1\n2 0 1\n4 1 2 3 4\n");
    writeFile(dir / "bad.uai", "MARKOV\n2\n2 2\n1\n3 0 1 1\n");
    writeFile(dir / "bad.evid", "1 7 0\n");
    writeFile(dir / "bad.txt", "1\n0 0 1\n");
    writeFile(dir / "ok.txt", "1\n1 1 1\n");
    writeFile(dir / "tiny.txt", "1\n1e-200 0 -1\n");  // 1e-200 x0 <= -1: cannot be scaled
    writeFile(dir / "out.MPE", "keep me\n");
    const Failure cases[] = {
        {"no model", {}, 2, "MODEL is required"},
        {"unknown option", {"@/ok.uai", "--fast"}, 2, "--fast"},
        {"negative iteration limit", {"@/ok.uai", "--max-iter", "-1"}, 2, "--max-iter must be 0 or more"},
        {"non-numeric iteration limit", {"@/ok.uai", "--max-iter", "many"}, 2, "--max-iter"},
        {"negative tolerance", {"@/ok.uai", "--tol", "-1"}, 2, "--tol must be"},
        {"NaN tolerance", {"@/ok.uai", "--tol", "nan"}, 2, "--tol must be"},
        {"zero time limit", {"@/ok.uai", "--time-limit", "0"}, 2, "--time-limit must be"},
        {"decoding every 0 iterations", {"@/ok.uai", "--decode-every", "0"}, 2,
         "--decode-every must be 1 or more"},
        {"decoding every -3 iterations", {"@/ok.uai", "--decode-every", "-3"}, 2,
         "--decode-every must be 1 or more"},
        {"non-numeric decoding period", {"@/ok.uai", "--decode-every", "often"}, 2,
         "--decode-every"},
        {"fractional decoding period", {"@/ok.uai", "--decode-every", "2.5"}, 2, "--decode-every"},
        {"negative thread count", {"@/ok.uai", "--threads", "-1"}, 2,
         "--threads must be 0 (the cores available) or more"},
        {"non-numeric thread count", {"@/ok.uai", "--threads", "all"}, 2, "--threads"},
        {"decoding period without decoding", {"@/ok.uai", "--no-decode", "--decode-every", "5"}, 2,
         "--decode-every excludes --no-decode"},
        {"negative search steps", {"@/ok.uai", "--search-steps", "-1"}, 2,
         "--search-steps must be 0 or more"},
        {"fractional search steps", {"@/ok.uai", "--search-steps", "2.5"}, 2, "--search-steps"},
        {"negative search time", {"@/ok.uai", "--search-time", "-1"}, 2, "--search-time must be"},
        {"NaN search time", {"@/ok.uai", "--search-time", "nan"}, 2, "--search-time must be"},
        {"non-numeric seed", {"@/ok.uai", "--seed", "lucky"}, 2, "--seed"},
        {"seed without decoding", {"@/ok.uai", "--no-decode", "--seed", "3"}, 2,
         "--seed excludes --no-decode"},
        {"search without decoding", {"@/ok.uai", "--no-decode", "--search-steps", "9"}, 2,
         "--search-steps excludes --no-decode"},
        {"lambda-max alone", {"@/ok.uai", "--lambda-max", "1"}, 2, "--lambda-max"},
        {"lambda-max without steps", {"@/ok.uai", "--constraints", "@/ok.txt", "--lambda-max", "1"},
         2, "--lambda-max"},
        {"negative step bias", {"@/ok.uai", "--subgradient", "-1"}, 2,
         "--subgradient needs a finite step bias, 0 or more"},
        {"negative lambda-max",
         {"@/ok.uai", "--constraints", "@/ok.txt", "--subgradient", "1", "--lambda-max", "-1"},
         2, "--lambda-max must be 0 or more"},
        {"output is the model", {"@/ok.uai", "-o", "@/ok.uai"}, 2, "is the input file"},
        {"missing model", {"@/none.uai", "-o", "@/new.MPE"}, 1, "none.uai: cannot open"},
        {"malformed model", {"@/bad.uai", "-o", "@/new.MPE"}, 1,
         "bad.uai:5: factor 0 has 3 variables; only factors of 0, 1 or 2 variables are supported"},
        {"malformed evidence", {"@/ok.uai", "@/bad.evid", "-o", "@/new.MPE"}, 1,
         "bad.evid:1: evidence: variable 7 is out of range"},
        {"malformed constraints", {"@/ok.uai", "--constraints", "@/bad.txt", "-o", "@/new.MPE"}, 1,
         "bad.txt:2: constraint 0 has no non-zero coefficient"},
        {"constraint row that cannot be scaled",
         {"@/ok.uai", "--constraints", "@/tiny.txt", "-o", "@/new.MPE"}, 1,
         "constraint row 0 cannot be scaled to norm 25: the sum of its squares underflows"},
        {"output folder missing", {"@/ok.uai", "-o", "@/nowhere/new.MPE"}, 1, "cannot create"},
        {"existing output kept", {"@/bad.uai", "-o", "@/out.MPE"}, 1, "bad.uai:5:"},
    };
    const std::vector<std::string> before = dir.list();
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (!a.empty() && a[0] == '@') a = dir.path().string() + a.substr(1);
            args.push_back(a);
        }
        const RunResult r = runQuorbel(args, dir.path());
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.err.rfind("quorbel: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Summary"), std::string::npos);
        EXPECT_EQ(dir.list(), before);
    }
    EXPECT_EQ(readFile(dir / "out.MPE"), "keep me\n");
}

TEST(Program, HelpDocumentsEveryOptionAndTheConversions) {
    CScratchDir dir;
    const RunResult r = runQuorbel({"--help"}, dir.path());
    EXPECT_EQ(r.code, 0);
    for (const char* word : {"--output", "--max-iter", "--tol", "--time-limit", "--quiet",
                             "--subgradient", "--constraints", "--lambda-max", "--decode-every",
                             "--no-decode", "--search-steps", "--search-time", "--seed",
                             "Search", "-1e10", "EVIDENCE", "MPE", "Summary Primal",
                             "Decoded", "Decoding", "Exit status", "gzip"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_TRUE(dir.list().empty());
}

// The shared benchmark instances: accepted and solved, with decoding and
// without; the printed best is the value of the written labelling, and the
// default run reaches the best values known (optima where the dual meets
// them) on the four instances.
TEST(Program, SolvesTheSharedRealModels) {
    const std::string folder = QUORBEL_UAI_DIR;
    if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is absent";
    struct Target {
        const char* file;
        double value;
        bool exact;  // the value to 3 decimals, else at least the value
    };
    const Target targets[] = {{"Grids_26.uai", 2700, false},
                              {"wcsp_15.uai", -400, false},
                              {"Segmentation_11.uai", -312.760, true},
                              {"Segmentation_12.uai", -51.151, true}};
    CScratchDir dir;
    int seen = 0, reached = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".uai") continue;
        ++seen;
        SCOPED_TRACE(entry.path().string());
        const quorbel::UaiModel m = quorbel::readUai(entry.path());
        const std::string mpe = dir / (entry.path().filename().string() + ".MPE");
        double best[2] = {0, 0};
        for (const bool decode : {false, true}) {
            SCOPED_TRACE(decode ? "decoded" : "--no-decode");
            std::vector<std::string> args = {entry.path(), "-q"};
            if (!decode) args.push_back("--no-decode");
            const RunResult r = runQuorbel(args, dir.path());
            ASSERT_EQ(r.code, 0) << r.err;
            const Summary s = parseSummary(r.out);
            ASSERT_TRUE(s.found) << r.out;
            EXPECT_TRUE(s.decodedShown);
            const std::vector<unsigned char> x = readMpe(mpe, m.N);
            ASSERT_EQ(static_cast<int>(x.size()), m.N);
            for (int i = 0; i < m.N; ++i) EXPECT_LT(x[i], m.nodeDim[i]);
            best[decode] = num(s.best());
            EXPECT_TRUE(near12(best[decode], m.value(x))) << s.best() << " vs " << m.value(x);
            EXPECT_TRUE(atLeast(num(s.dual), best[decode]));
        }
        EXPECT_GE(best[1], best[0]);
        for (const Target& t : targets) {
            if (entry.path().filename() != t.file) continue;
            ++reached;
            if (t.exact)
                EXPECT_EQ(std::round(best[1] * 1000), std::round(t.value * 1000)) << best[1];
            else
                EXPECT_GE(best[1], t.value);
        }
    }
    if (seen == 0) GTEST_SKIP() << "no .uai file in " << folder;
    if (reached < 4) std::cout << "[ NOTE     ] only " << reached << " of the 4 known instances\n";
}

}  // namespace

// A frustrated side-by-side grid with random tables, large enough to run
// for many seconds.
FactorModel longGrid(std::mt19937& rng, int side) {
    FactorModel fm;
    fm.card.assign(side * side, 4);
    std::uniform_real_distribution<double> p(0.05, 1.0);
    for (int v = 0; v < side * side; ++v) {
        fm.factors.push_back({{v}, {p(rng), p(rng), p(rng), p(rng)}});
        for (const int w : {v + 1, v + side}) {
            if ((w == v + 1 && w % side == 0) || w >= side * side) continue;
            Factor f{{v, w}, {}};
            for (int k = 0; k < 16; ++k) f.p.push_back(p(rng));
            fm.factors.push_back(f);
        }
    }
    return fm;
}

// SIGTERM at a random moment of a long run ends it cleanly: exit status
// 143, the summary with its stop reason, and an output file that is a whole
// MPE labelling whose value is the summary's; never a partial file, no
// temporary left behind.
TEST(Program, SigtermLeavesTheBestLabellingSoFar) {
    CScratchDir dir;
    std::mt19937 rng(7031);
    const FactorModel fm = longGrid(rng, 60);
    writeFile(dir / "long.uai", fm.uai());
    std::uniform_int_distribution<int> delayMs(300, 1500);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int delay = delayMs(rng);
        const RunResult r = runQuorbel(
            {dir / "long.uai", "-o", dir / "long.MPE", "-q", "--no-gap-stop", "--tol", "0",
             "--max-iter", "100000000", "--decode-every", "3"},
            dir.path(), [delay](pid_t pid) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                kill(pid, SIGTERM);
            });
        EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
        const Summary sum = parseSummary(r.out);
        ASSERT_TRUE(sum.found) << r.out;
        EXPECT_EQ(sum.stop, "interrupted");
        const std::vector<unsigned char> x = readMpe(dir / "long.MPE", int(fm.card.size()));
        ASSERT_EQ(x.size(), fm.card.size());
        EXPECT_TRUE(near12(fm.value(x), num(sum.decoded)));
        int files = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            ++files;
            EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
        }
        EXPECT_EQ(files, 2);
    }
}

// While a long run improves its labelling, a reader of the output file
// finds, at any moment once it exists, a whole labelling at least as good as
// the one read before; SIGKILL, which the program cannot catch, leaves the
// last of them in place.
TEST(Program, OutputFileIsAlwaysAWholeLabellingThatOnlyImproves) {
    CScratchDir dir;
    std::mt19937 rng(4409);
    const FactorModel fm = longGrid(rng, 60);
    const int n = int(fm.card.size());
    writeFile(dir / "long.uai", fm.uai());
    const std::string mpe = dir / "long.MPE";
    std::vector<double> seen;
    const RunResult r = runQuorbel(
        {dir / "long.uai", "-o", mpe, "-q", "--no-gap-stop", "--tol", "0", "--max-iter",
         "100000000", "--decode-every", "3"},
        dir.path(), [&](pid_t pid) {
            // The first labelling comes with the first iteration; a loaded
            // machine may take a while to get there.
            for (int wait = 0; wait < 6000 && !fs::exists(mpe); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int k = 0; k < 30 && fs::exists(mpe); ++k) {
                const std::vector<unsigned char> x = readMpe(mpe, n);
                if (int(x.size()) == n) seen.push_back(fm.value(x));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            kill(pid, SIGKILL);
        });
    EXPECT_EQ(r.code, 128 + SIGKILL) << r.err;
    ASSERT_FALSE(seen.empty()) << "no output file while the run went on";
    // Values summed factor by factor here, node then edge by the program:
    // compared up to that rounding.
    for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_TRUE(atLeast(seen[k], seen[k - 1])) << k;
    const std::vector<unsigned char> last = readMpe(mpe, n);
    ASSERT_EQ(int(last.size()), n);
    EXPECT_TRUE(atLeast(fm.value(last), seen.back()));
}

// The gap stop on a real model whose gap closes at iteration 67: by default
// and with --tol 0 the run ends "optimal" there or before, at the known
// optimum; --no-gap-stop runs on to the dual's own rule, which holds after.
TEST(Program, GapStopEndsSegmentationAtTheOptimum) {
    const std::string model = std::string(QUORBEL_UAI_DIR) + "/Segmentation_11.uai";
    if (!fs::exists(model)) GTEST_SKIP() << model << " is absent";
    CScratchDir dir;
    const std::vector<std::string> sets[] = {
        {}, {"--tol", "0"}, {"--rel-gap-tol", "0"}, {"--no-gap-stop", "--max-iter", "100"}};
    for (const auto& extra : sets) {
        std::vector<std::string> args = {model, "-q", "-o", dir / "s.MPE"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = runQuorbel(args, dir.path());
        ASSERT_EQ(r.code, 0) << r.err;
        const Summary s = parseSummary(r.out);
        ASSERT_TRUE(s.found) << r.out;
        EXPECT_NEAR(num(s.decoded), -312.760, 5e-4);
        if (extra.size() == 3) {
            EXPECT_EQ(s.stop, "converged");
            EXPECT_GE(s.iter, 68);
        } else {
            EXPECT_EQ(s.stop, "optimal");
            EXPECT_LE(s.iter, 68);
        }
    }
}

// A frustrated 4-cycle (three edges reward equal labels, one unequal ones),
// whose edge relaxation is loose by exactly 1: by default the stage closes
// the gap with the cycle's cluster and says so before the summary; with
// --no-tighten the bound stays open; --quiet drops the stage's line. On
// Grids_26 the default run certifies the optimum.
TEST(Program, TighteningClosesTheGapOfAFrustratedCycle) {
    const double e = std::exp(1.0);
    FactorModel fm;
    fm.card = {2, 2, 2, 2};
    for (int v = 0; v < 4; ++v)
        fm.factors.push_back({{v, (v + 1) % 4}, v < 3 ? std::vector<double>{e, 1, 1, e}
                                                      : std::vector<double>{1, e, e, 1}});
    CScratchDir dir;
    writeFile(dir / "ring.uai", fm.uai());
    ASSERT_NEAR(bruteForce(fm, kAll), 3, 1e-12);
    const std::regex line("(^|\n)Tighten Clusters 1 Skipped 0 Rounds [0-9]+ StartDual 4 Dual 3 Time \\S+\n");
    struct Case {
        std::vector<std::string> args;
        const char* stop;
        double dual;
        bool line;
    } cases[] = {{{}, "optimal", 3, true},
                 {{"--tighten"}, "optimal", 3, true},
                 {{"-q"}, "optimal", 3, false},
                 {{"--no-tighten"}, "converged", 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        const Solved s = solve(dir, fm, dir / "ring.uai", c.args);
        EXPECT_EQ(s.sum.stop, c.stop);
        EXPECT_NEAR(s.dual, c.dual, 1e-9);
        EXPECT_NEAR(s.best, 3, 1e-9);
        EXPECT_EQ(std::regex_search(s.run.out, line), c.line) << s.run.out;
    }

    const std::string grids = std::string(QUORBEL_UAI_DIR) + "/Grids_26.uai";
    if (!fs::exists(grids)) GTEST_SKIP() << grids << " is absent";
    for (const bool tighten : {true, false}) {
        std::vector<std::string> args = {grids, "-q", "-o", dir / "g.MPE"};
        if (!tighten) args.push_back("--no-tighten");
        const RunResult r = runQuorbel(args, dir.path());
        ASSERT_EQ(r.code, 0) << r.err;
        const Summary s = parseSummary(r.out);
        ASSERT_TRUE(s.found) << r.out;
        const double gap = num(s.dual) - num(s.decoded);
        if (tighten) {
            EXPECT_EQ(s.stop, "optimal");
            EXPECT_LE(gap, 1e-6 * std::fabs(num(s.decoded)));
        } else {
            EXPECT_EQ(s.stop, "converged");
            EXPECT_GT(gap, 0.1 * std::fabs(num(s.decoded)));
        }
    }
}

namespace {

// A 3 x 3 grid with 5 labels whose edges repeat two random tables and a
// Potts table: shared with --no-tighten (one line says so), the same model
// per edge otherwise. Both runs keep the bounds around the brute-force
// optimum and agree on the iterations, the bound and the best value up to
// rounding.
TEST(Program, RepeatedTablesAreSharedWithTheSameResults) {
    std::mt19937 rng(7020);
    std::uniform_real_distribution<double> prob(0.05, 2.0);
    FactorModel fm;
    fm.card.assign(9, 5);
    std::vector<double> A(25), B(25), P(25);
    for (double& p : A) p = prob(rng);
    for (double& p : B) p = prob(rng);
    for (int k = 0; k < 25; ++k) P[k] = k % 6 == 0 ? 1.0 : std::exp(-0.8);
    for (int v = 0; v < 9; ++v) {
        std::vector<double> node(5);
        for (double& p : node) p = prob(rng);
        fm.factors.push_back({{v}, node});
    }
    int e = 0;
    for (int v = 0; v < 9; ++v)
        for (const int w : {v + 1, v + 3})
            if (w < 9 && (w != v + 1 || v % 3 != 2)) {
                fm.factors.push_back({{v, w}, e % 3 == 0 ? P : e % 3 == 1 ? A : B});
                ++e;
            }
    CScratchDir dir;
    writeFile(dir / "g.uai", fm.uai());
    const double opt = bruteForce(fm, kAll);
    const std::regex line("(^|\n)Shared Tables 2 Potts 1 Edges 12\n");
    const Solved shared = solve(dir, fm, dir / "g.uai", {"--no-tighten"});
    const Solved dense = solve(dir, fm, dir / "g.uai", {"--no-tighten", "--no-share-tables"});
    EXPECT_TRUE(std::regex_search(shared.run.out, line)) << shared.run.out;
    EXPECT_EQ(dense.run.out.find("Shared "), std::string::npos) << dense.run.out;
    for (const Solved* s : {&shared, &dense}) {
        EXPECT_TRUE(atLeast(opt, s->value)) << opt << " < " << s->value;
        EXPECT_TRUE(atLeast(s->dual, opt)) << s->dual << " < " << opt;
    }
    EXPECT_EQ(shared.sum.iter, dense.sum.iter);
    EXPECT_NEAR(shared.dual, dense.dual, 1e-9 * std::fabs(dense.dual));
    EXPECT_NEAR(shared.best, dense.best, 1e-9 * std::fabs(dense.best));
}

}  // namespace
