// progress_reference: the library's solve loop with the gateway's settings
// on a model file, for the Octave tests to compare the gateway's output with
// (what they test is then the gateway's conversion and printing), and a
// check of the gateway's stop rule on what the loop did.
//
//   progress_reference MODEL_FILE
//
// MODEL_FILE holds the model (ModelFile.h), then maxIter. Prints one progress
// line per iteration, then "Labels" and the solver's last labelling. Exits
// with 3 and a message on standard error when the run did not stop where the
// rule says: at the first iteration whose best dual is within 1e-6 of the
// previous one (the first against 1e20), or at maxIter.
#include <cmath>
#include <iostream>
#include <vector>

#include "CMRFSolve.h"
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
                                                   md.be.data(), 0, nullptr, nullptr,
                                                   pelmor::ValueCheck::Accept);
    pelmor::SolveOptions<unsigned char, int, double> o = pelmor::PlainLoopOptions(solver, maxIter);
    std::vector<double> duals{solver.m_BestDual};
    o.onIteration = [&](const pelmor::SolveProgress& p) {
        pelmor::WriteProgressLine(std::cout, p);
        duals.push_back(p.solverDual);
    };
    pelmor::Solve(solver, o);
    std::cout << "Labels";
    for (const unsigned char l : solver.m_Label) std::cout << ' ' << int(l);
    std::cout << std::endl;

    const int ran = int(duals.size()) - 1;
    for (int i = 1; i <= ran; ++i) {
        const bool settled = std::fabs(duals[i - 1] - duals[i]) < 1e-6;
        if ((settled || i == maxIter) != (i == ran)) {
            std::cerr << "progress_reference: the run stopped after " << ran
                      << " iterations; the rule stops it after " << i << "\n";
            return 3;
        }
    }
    if (ran == 0 && maxIter >= 1) {
        std::cerr << "progress_reference: no iteration ran\n";
        return 3;
    }
    return 0;
}
