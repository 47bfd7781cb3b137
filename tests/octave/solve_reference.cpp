// solve_reference: the library driven the way QuorbelSolve drives it, for the
// Octave tests to compare QuorbelSolve's outputs with.
//
//   solve_reference MODEL_FILE
//
// MODEL_FILE holds the model (ModelFile.h, node indices from 0), then
//   M  W (M*N values, row by row)  b (M values)  LambdaMax (M values, inf allowed)
//   maxIter  tol  method (0 iterate, 1 subgradient)  stepBias  decode (0/1)
//   base (1: the constraints hold for the labels counted from 1)
// Prints what the solver prints with Verbose (progress lines, multiplier
// lines), then one line per output, each value with 17 digits and the
// solver's 1e20 sentinels as they are:
//   Labels .. / Primal / Dual / Iterations / StopReason / Feasible /
//   Lambda .. / HistoryPrimal .. / HistoryDual ..
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CMRF.h"
#include "CMRFDecode.h"
#include "ModelFile.h"

namespace {

using Solver = pelmor::CMRF<unsigned char, int, double>;
using Decoder = pelmor::CDecoder<unsigned char, int, double>;

void printValues(const char* name, const std::vector<double>& v) {
    std::printf("%s", name);
    for (const double x : v) std::printf(" %.17g", x);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: solve_reference MODEL_FILE\n";
        return 2;
    }
    modelfile::Reader r("solve_reference", argv[1]);
    const modelfile::Model md = modelfile::readModel(r);
    const int n = md.n;
    const int m = r.nextInt();
    const std::vector<double> W = r.values(std::size_t(m) * n);
    std::vector<double> b = r.values(m);
    const std::vector<double> lambdaMax = r.values(m);
    const int maxIter = r.nextInt();
    const double tol = r.next();
    const bool subgradient = r.nextInt() == 1;
    const double stepBias = r.next();
    const bool decode = r.nextInt() == 1;
    if (r.nextInt() == 1)
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) b[i] = b[i] - W[std::size_t(i) * n + j];

    Solver s(n, md.dims, md.edges, md.bi.data(), md.be.data(), m, W.data(), b.data());
    // The model divides row i by f_i = |W_i| / 25: the bound of its
    // multiplier is f_i times the bound given for the row.
    std::vector<double> f(m);
    for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        const double* row = W.data() + std::size_t(i) * n;
        for (int j = 0; j < n; ++j) sum = sum + row[j] * row[j];
        f[i] = std::sqrt(sum) / 25.0;
        s.m_LambdaMax[i] = std::isinf(lambdaMax[i]) ? 1e20 : lambdaMax[i] * f[i];
    }
    std::vector<unsigned char> own;
    double ownValue = -1e20;
    std::unique_ptr<Decoder> dec;
    auto best = [&]() {
        return dec && dec->m_BestValue > ownValue ? dec->m_BestValue : ownValue;
    };
    std::vector<double> histPrimal, histDual;
    const std::clock_t start = std::clock();
    if (decode && maxIter >= 1) dec = std::make_unique<Decoder>(s);
    std::string reason = "maxiter";
    double prev = s.m_BestDual;
    int iter = 0;
    while (iter < maxIter) {
        if (subgradient) s.SubgradientStep(stepBias);
        else s.Iterate();
        if (s.m_BestPrimal > ownValue) {
            ownValue = s.m_BestPrimal;
            own = s.m_Label;
        }
        ++iter;
        const bool converged = subgradient ? s.m_BestDual - best() <= tol
                                           : std::fabs(prev - s.m_BestDual) < tol;
        if (converged) reason = "converged";
        const bool last = converged || iter == maxIter;
        if (dec && !last && iter % 10 == 0) dec->Polish();
        const std::clock_t now = std::clock();
        std::cout << "Time " << double(now - start) / CLOCKS_PER_SEC << " Iter " << iter
                  << " Primal " << s.m_BestPrimal << " Dual " << s.m_BestDual << " CDual "
                  << s.m_CurDual << std::endl;
        histPrimal.push_back(best());
        histDual.push_back(s.m_BestDual);
        if (last) break;
        prev = s.m_BestDual;
    }
    if (dec) {
        dec->Polish(Decoder::kFinalRounds);
        dec->Consider(ownValue > -1e20 ? own : s.m_Label, Decoder::kFinalRounds);
        histPrimal.back() = best();
    }

    std::vector<unsigned char> labels = s.m_Label;
    if (dec && dec->m_BestValue > ownValue) labels = dec->m_BestLabel;
    else if (ownValue > -1e20) labels = own;
    bool feasible = true;
    for (int i = 0; i < m; ++i) {
        double slack = s.m_Wb[i];
        const double* row = s.m_W.data() + std::size_t(i) * n;
        for (int j = 0; j < n; ++j) slack = slack - row[j] * double(labels[j]);
        if (slack < 0.0) feasible = false;
    }
    std::vector<double> lambda(m);
    for (int i = 0; i < m; ++i) {
        const double l = s.m_Lambda[i] / f[i];
        lambda[i] = lambdaMax[i] < l ? lambdaMax[i] : l;
    }

    std::cout.flush();
    std::printf("Labels");
    for (const unsigned char l : labels) std::printf(" %d", int(l));
    std::printf("\nPrimal %.17g\nDual %.17g\nIterations %d\nStopReason %s\nFeasible %d\n", best(),
                s.m_BestDual, iter, reason.c_str(), int(feasible));
    printValues("Lambda", lambda);
    printValues("HistoryPrimal", histPrimal);
    printValues("HistoryDual", histDual);
    return 0;
}
