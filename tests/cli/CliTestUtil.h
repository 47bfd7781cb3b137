// CliTestUtil.h: shared pieces of the reader and program tests: a scratch
// directory, file writers (plain and gzip), random factor models written in
// the UAI format, their value computed factor by factor, brute force, and a
// runner for the quorbel program.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "UaiModel.h"

namespace clitest {

namespace fs = std::filesystem;

// A fresh directory under the build tree, removed with the object.
class CScratchDir {
public:
    CScratchDir() {
        std::string tmpl = std::string(QUORBEL_TEST_TMP) + "/scratchXXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_Path = tmpl;
    }
    ~CScratchDir() {
        std::error_code ec;
        fs::remove_all(m_Path, ec);
    }
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    std::string operator/(const std::string& name) const { return (m_Path / name).string(); }
    const fs::path& path() const { return m_Path; }
    // Names of the files in the directory, sorted.
    std::vector<std::string> list() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_Path)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path m_Path;
};

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path);
}

inline void writeGz(const std::string& path, const std::string& text) {
    gzFile f = gzopen(path.c_str(), "wb");
    if (f == nullptr || gzwrite(f, text.data(), static_cast<unsigned>(text.size())) !=
                            static_cast<int>(text.size()))
        throw std::runtime_error("cannot write " + path);
    gzclose(f);
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A model as a list of factors over variables with the given label counts.
struct Factor {
    std::vector<int> scope;  // 0, 1 or 2 variables
    std::vector<double> p;   // last variable of the scope fastest
};
struct FactorModel {
    std::vector<int> card;
    std::vector<Factor> factors;

    // Sum of the logs of the factors' entries, factor by factor.
    double value(const std::vector<unsigned char>& x) const {
        double v = 0;
        for (const Factor& f : factors) {
            std::size_t idx = 0;
            for (int s : f.scope) idx = idx * card[s] + x[s];
            v += f.p[idx] == 0.0 ? quorbel::kLogZero : std::log(f.p[idx]);
        }
        return v;
    }

    // UAI text; `sep` picks the whitespace between tokens (any kind is valid).
    std::string uai(std::mt19937* ws = nullptr) const {
        static const char* const seps[] = {" ", "\t", "  ", "\r\n", "\n", " \t "};
        auto sep = [&] { return ws != nullptr ? seps[(*ws)() % 6] : " "; };
        std::ostringstream s;
        s.precision(17);
        s << "MARKOV\n" << card.size() << "\n";
        for (int c : card) s << c << sep();
        s << "\n" << factors.size() << "\n";
        for (const Factor& f : factors) {
            s << f.scope.size();
            for (int v : f.scope) s << sep() << v;
            s << "\n";
        }
        for (const Factor& f : factors) {
            s << "\n" << f.p.size() << "\n";
            for (double v : f.p) s << v << sep();
            s << "\n";
        }
        return s.str();
    }
};

struct RandomShape {
    int minVars = 2, maxVars = 6, maxCard = 3;
    bool tree = false;         // pairwise factors only along a random tree
    double zeroShare = 0.0;    // share of entries that are 0
    bool extras = false;       // constants, repeated and reversed scopes
};

inline FactorModel randomModel(std::mt19937& rng, const RandomShape& shape) {
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::uniform_real_distribution<double> prob(0.05, 2.0), coin(0.0, 1.0);
    FactorModel m;
    const int n = uni(shape.minVars, shape.maxVars);
    for (int i = 0; i < n; ++i) m.card.push_back(uni(1, shape.maxCard));
    auto table = [&](std::size_t size) {
        std::vector<double> p(size);
        for (double& v : p) v = coin(rng) < shape.zeroShare ? 0.0 : prob(rng);
        return p;
    };
    auto add = [&](std::vector<int> scope) {
        std::size_t size = 1;
        for (int s : scope) size *= m.card[s];
        m.factors.push_back({scope, table(size)});
    };
    for (int i = 0; i < n; ++i)
        if (coin(rng) < 0.8) add({i});
    if (shape.tree) {
        for (int i = 1; i < n; ++i) {
            const int j = uni(0, i - 1);
            add(coin(rng) < 0.5 ? std::vector<int>{i, j} : std::vector<int>{j, i});
        }
    } else {
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (coin(rng) < 0.5) add(coin(rng) < 0.5 ? std::vector<int>{i, j} : std::vector<int>{j, i});
    }
    if (shape.extras) {
        add({});
        add({uni(0, n - 1)});
        if (n >= 2) {
            const int a = uni(0, n - 1), b = (a + uni(1, n - 1)) % n;
            add({a, b});
            add({b, a});
        }
    }
    return m;
}

// Every labelling of `card` in turn (last variable fastest).
inline void forEachLabelling(const std::vector<int>& card,
                             const std::function<void(const std::vector<unsigned char>&)>& f) {
    std::vector<unsigned char> x(card.size(), 0);
    for (;;) {
        f(x);
        std::size_t i = x.size();
        while (i > 0 && ++x[i - 1] == card[i - 1]) x[--i] = 0;
        if (i == 0) return;
    }
}

// Result of one program run.
struct RunResult {
    int code = -1;
    std::string out, err;
};

// Runs the program with `args` in directory `cwd`, stdout and stderr
// captured; `whileRunning`, if given, is called with the child's pid.
inline RunResult runQuorbel(const std::vector<std::string>& args, const std::string& cwd,
                            const std::function<void(pid_t)>& whileRunning = {}) {
    const std::string outPath = cwd + "/.stdout", errPath = cwd + "/.stderr";
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0 || !freopen(outPath.c_str(), "w", stdout) ||
            !freopen(errPath.c_str(), "w", stderr))
            _exit(127);
        std::vector<char*> argv;
        std::string prog = QUORBEL_PROGRAM;
        argv.push_back(prog.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    if (whileRunning) whileRunning(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}

// The fields of the summary line (the program prints the Decoded pair in
// every mode; decodedShown tells whether it was there).
struct Summary {
    bool found = false;
    bool decodedShown = false;
    std::string primal, decoded, dual, gap, log10Primal, log10Decoded, log10Dual, log10Gap;
    int iter = -1;
    std::string stop;
    // The value of the written labelling.
    const std::string& best() const { return decodedShown ? decoded : primal; }
};

inline Summary parseSummary(const std::string& out) {
    static const std::regex re(
        "(^|\n)Summary Primal (\\S+)( Decoded (\\S+))? Dual (\\S+) Gap (\\S+) "
        "Log10Primal (\\S+)( Log10Decoded (\\S+))? Log10Dual (\\S+) Log10Gap (\\S+) "
        "Time [0-9.e+-]+ Iter ([0-9]+) Stop (optimal|converged|maxiter|timelimit|interrupted)\n$");
    std::smatch m;
    Summary s;
    // Both Decoded fields or neither.
    if (!std::regex_search(out, m, re) || m[3].matched != m[8].matched) return s;
    s.found = true;
    s.decodedShown = m[3].matched;
    s.primal = m[2];
    s.decoded = m[4];
    s.dual = m[5];
    s.gap = m[6];
    s.log10Primal = m[7];
    s.log10Decoded = m[9];
    s.log10Dual = m[10];
    s.log10Gap = m[11];
    s.iter = std::stoi(m[12]);
    s.stop = m[13];
    return s;
}

// Labels of an MPE file; fails the test unless the format is "MPE\nN l_0 ... l_(N-1)\n".
inline std::vector<unsigned char> readMpe(const std::string& path, int n) {
    const std::string text = readFile(path);
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << path << " does not end its last line";
    std::istringstream s(text);
    std::string head;
    int cnt = -1;
    s >> head >> cnt;
    EXPECT_EQ(head, "MPE");
    EXPECT_EQ(cnt, n);
    std::vector<unsigned char> x;
    int l;
    while (s >> l) {
        EXPECT_GE(l, 0);
        EXPECT_LE(l, 254);
        x.push_back(static_cast<unsigned char>(l));
    }
    EXPECT_EQ(static_cast<int>(x.size()), n);
    return x;
}

// True where a and b agree to the 12 digits the summary prints.
inline bool near12(double a, double b) {
    return std::fabs(a - b) <= 1e-10 * (1.0 + std::fabs(a) + std::fabs(b));
}

}  // namespace clitest
