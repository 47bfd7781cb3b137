// ConstraintsFile.h: reads linear constraints on label values for a model
// of N variables, in the layout pelmor::CMRF takes.
//
// File format (plain or gzip; numbers separated by any whitespace):
//   M                          number of constraints
//   W[r][0] ... W[r][N-1] b_r  M times: N coefficients, then the bound
// Constraint r requires sum_j W[r][j] * x_j <= b_r, x_j the label of
// variable j counted from 0. Example for N = 3, "x_0 + 2 x_2 <= 1":
//   1
//   1 0 2 1
// Refusals throw CUaiError with "FILE:LINE: " and the constraint (from 0).
#pragma once

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "UaiModel.h"

namespace quorbel {

struct LinearConstraints {
    int M = 0;
    std::vector<double> W;  // M rows of N coefficients: W[r][j] at r * N + j
    std::vector<double> b;
};

inline LinearConstraints readConstraints(const std::string& path, int N) {
    detail::CTokenFile in(path);
    LinearConstraints c;
    std::string tok;
    c.M = static_cast<int>(detail::parseCount(
        in, detail::need(in, tok, "the number of constraints"), INT_MAX,
        "the number of constraints"));
    if (static_cast<long long>(c.M) * N > INT_MAX)
        in.fail(in.line(), "the constraint matrix would hold more than 2147483647 values");
    std::string_view v;
    for (int r = 0; r < c.M; ++r) {
        bool nonZero = false;
        for (int j = 0; j <= N; ++j) {
            double x;
            const bool got = in.next(v);
            if (!got || !detail::parseReal(v, x)) {
                const std::string what =
                    "constraint " + std::to_string(r) +
                    (j < N ? ": the coefficient of variable " + std::to_string(j)
                           : std::string(": the right-hand side"));
                if (!got) in.fail(in.line(), "file ends early: expected " + what);
                in.fail(in.line(), what + " is '" + detail::CTokenFile::printable(v) +
                                       "', not a finite number");
            }
            if (j < N) {
                c.W.push_back(x);
                nonZero = nonZero || x != 0.0;
            } else {
                c.b.push_back(x);
            }
        }
        if (!nonZero)
            in.fail(in.line(), "constraint " + std::to_string(r) + " has no non-zero coefficient");
    }
    if (in.next(tok))
        in.fail(in.line(), "unexpected '" + detail::CTokenFile::printable(tok) + "' after " +
                               std::to_string(c.M) + " constraints of " + std::to_string(N) +
                               " coefficients and a right-hand side each");
    return c;
}

}  // namespace quorbel
