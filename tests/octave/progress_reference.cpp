// progress_reference: the library driven the way the MEX gateway drives it,
// for the Octave tests to compare the gateway's output with.
//
//   progress_reference MODEL_FILE
//
// MODEL_FILE holds whitespace-separated numbers, already converted:
//   N  d_0 .. d_(N-1)  E  u_0 v_0 .. u_(E-1) v_(E-1)
//   nbi  bi values    nbe  be values    maxIter
// (doubles as strtod reads them, NaN and Inf included). Prints one progress
// line per iteration, then "Labels" and the labelling.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "CMRF.h"

namespace {

struct Reader {
    std::ifstream in;
    double next() {
        std::string tok;
        if (!(in >> tok)) {
            std::cerr << "progress_reference: model file ends early\n";
            std::exit(2);
        }
        return std::strtod(tok.c_str(), nullptr);
    }
    int nextInt() { return static_cast<int>(next()); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: progress_reference MODEL_FILE\n";
        return 2;
    }
    Reader r{std::ifstream(argv[1])};
    if (!r.in) {
        std::cerr << "progress_reference: cannot open " << argv[1] << "\n";
        return 2;
    }
    const int n = r.nextInt();
    std::vector<unsigned char> dims(n);
    for (auto& d : dims) d = static_cast<unsigned char>(r.nextInt());
    std::vector<std::pair<int, int>> edges(r.nextInt());
    for (auto& e : edges) {
        e.first = r.nextInt();
        e.second = r.nextInt();
    }
    std::vector<double> bi(r.nextInt());
    for (double& v : bi) v = r.next();
    std::vector<double> be(r.nextInt());
    for (double& v : be) v = r.next();
    const int maxIter = r.nextInt();

    pelmor::CMRF<unsigned char, int, double> solver(n, dims, edges, bi.data(), be.data(), 0,
                                                   nullptr, nullptr);
    const std::clock_t start = std::clock();
    if (maxIter >= 1) {
        double prev = solver.m_BestDual;
        int iter = 0;
        while (true) {
            solver.Iterate();
            const std::clock_t now = std::clock();
            ++iter;
            std::cout << "Time " << double(now - start) / CLOCKS_PER_SEC << " Iter " << iter
                      << " Primal " << solver.m_BestPrimal << " Dual " << solver.m_BestDual
                      << " CDual " << solver.m_CurDual << std::endl;
            if (std::fabs(prev - solver.m_BestDual) < 1e-6) break;
            if (iter == maxIter) break;
            prev = solver.m_BestDual;
        }
    }
    std::cout << "Labels";
    for (const unsigned char l : solver.m_Label) std::cout << ' ' << int(l);
    std::cout << std::endl;
    return 0;
}
