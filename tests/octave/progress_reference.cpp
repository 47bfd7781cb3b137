// progress_reference: the library driven the way the MEX gateway drives it,
// for the Octave tests to compare the gateway's output with.
//
//   progress_reference MODEL_FILE
//
// MODEL_FILE holds the model (ModelFile.h), then maxIter. Prints one progress
// line per iteration, then "Labels" and the labelling.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>
#include <vector>

#include "CMRF.h"
#include "ModelFile.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: progress_reference MODEL_FILE\n";
        return 2;
    }
    modelfile::Reader r("progress_reference", argv[1]);
    const modelfile::Model md = modelfile::readModel(r);
    const int maxIter = r.nextInt();

    pelmor::CMRF<unsigned char, int, double> solver(md.n, md.dims, md.edges, md.bi.data(),
                                                   md.be.data(), 0, nullptr, nullptr);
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
