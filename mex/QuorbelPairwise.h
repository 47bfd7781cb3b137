// QuorbelPairwise.h: QuorbelSolve's compact forms of BE, checked and
// converted for the library's compact model (CMRFCompact.h):
//
//   'Pairwise', 'potts'      be: the per-edge weights w (E values, or one for
//   'Pairwise', 'linear'     every edge); the pairwise score of edge e is
//   'Pairwise', 'quadratic'  -w_e [a ~= b], -w_e min(|a - b|, Truncation),
//                            -w_e min((a - b)^2, Truncation); with Sense 'min'
//                            the same terms are costs (+w_e ...)
//   'Pairwise', 'shared'     be: one d_u-by-d_v table S for every edge,
//                            S(a+1, b+1) for labels a, b; 'Weights' scale it
//                            per edge (E values, or one; default 1)
//
// Label counts go up to 65535 in these forms. The rules these forms share
// with the other front ends are CMRFPairForms.h's; refusals go through
// quorbel::refuse with the gateway's identifiers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "CMRFCompact.h"
#include "CMRFPairForms.h"
#include "QuorbelArgs.h"
#include "QuorbelInputs.h"

namespace quorbel {

// 'table' is the dense form: every edge's own table in be.
using pelmor::PairForm;
using pelmor::kPairForms;
using pelmor::kPairFormNames;
constexpr double kMaxCompactLabels = pelmor::kMaxCompactLabels;

// The caller's compact BE as the library's terms and weights (every edge
// uses term 0).
struct CompactPairwise {
    std::vector<pelmor::CPairTerm<double>> terms;
    std::vector<double> weight;
};

// E weights from `a` (double or single: E values, or one for every edge),
// each finite.
inline std::vector<double> edgeWeights(const mxArray* a, const char* name, std::int32_t edgeCnt) {
    requireRealFloat(a, name);
    const std::size_t n = mxGetNumberOfElements(a);
    if (n != 1 && n != std::size_t(edgeCnt))
        refuse(ArgId(name, "wrongSize").str,
               "%s must hold one weight per edge (%d) or one for all (it is %s)", name,
               int(edgeCnt), Shape(a).str);
    std::vector<double> w(n == 1 ? std::size_t(edgeCnt) : n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = detail::floatAt(a, i);
        if (!std::isfinite(v))
            refuse(ArgId(name, "notFinite").str, "%s(%llu) = %s is not a finite number", name,
                   static_cast<unsigned long long>(i) + 1, Num(v).str);
        w[i] = v;
    }
    if (n == 1) std::fill(w.begin(), w.end(), detail::floatAt(a, 0));
    return w;
}

// The shared table `be` (MATLAB's d_u-by-d_v matrix, double or single,
// column-major) as a row-major term; forbidden entries (-Inf for gains,
// +Inf for costs: forbiddenSign) as for the dense tables. Every edge (2-by-E
// at `edges`, already checked, indices from `base`) must join nodes with its
// row and column counts.
inline pelmor::CPairTerm<double> sharedTable(const mxArray* be, const double* dims,
                                             const double* edges, std::int32_t edgeCnt, int base,
                                             double forbiddenSign) {
    requireRealFloat(be, "be");
    if (mxGetNumberOfDimensions(be) != 2)
        refuse(ArgId("be", "notMatrix").str, "be must be one d_u-by-d_v table (it is %s)",
               Shape(be).str);
    const std::size_t rows = mxGetM(be), cols = mxGetN(be);
    for (std::int32_t e = 0; e < edgeCnt; ++e) {
        const std::size_t du = std::size_t(dims[std::size_t(edges[2 * std::size_t(e)]) - base]);
        const std::size_t dv = std::size_t(dims[std::size_t(edges[2 * std::size_t(e) + 1]) - base]);
        if (du != rows || dv != cols)
            refuse(ArgId("be", "wrongSize").str,
                   "be is %s, but edge %d joins nodes with %llu and %llu labels", Shape(be).str,
                   int(e) + 1, static_cast<unsigned long long>(du),
                   static_cast<unsigned long long>(dv));
    }
    std::vector<double> values(rows * cols);
    for (std::size_t a = 0; a < rows; ++a)
        for (std::size_t b = 0; b < cols; ++b) {
            const double v = detail::floatAt(be, a + b * rows);
            if (!detail::takes(v, forbiddenSign)) {
                char where[48];
                std::snprintf(where, sizeof where, "(%llu,%llu)",
                              static_cast<unsigned long long>(a) + 1,
                              static_cast<unsigned long long>(b) + 1);
                detail::refusePotential("be", where, v, forbiddenSign);
            }
            values[a * cols + b] = detail::allowed(v, forbiddenSign);
        }
    return pelmor::CPairTerm<double>::Table(int(rows), int(cols), std::move(values));
}

// Weights (or, for the parametric forms, be) whose products with the term's
// largest value pass the solver's infinity are refused: the sweep would
// compute with infinities.
inline void requireWeightsInRange(const CompactPairwise& c, const char* name) {
    const pelmor::TermExtent extent = pelmor::LargestValue(c.terms[0]);
    const std::int64_t e = pelmor::FirstWeightBeyond(c.weight, extent);
    if (e >= 0)
        refuse(ArgId(name, "outOfRange").str,
               "%s(%lld) = %s times the term's value %s is beyond +-1e20, the solver's infinity",
               name, static_cast<long long>(e) + 1, Num(c.weight[std::size_t(e)]).str,
               Num(extent.value).str);
}

// be (and Weights, Truncation) for a compact form, the label counts and the
// edges already checked; forbiddenSign as for sharedTable. A Truncation of
// Inf (or none) is no truncation.
inline CompactPairwise compactPairwise(PairForm form, const mxArray* be, const mxArray* weights,
                                       double truncation, const double* dims,
                                       std::int32_t nodeCnt, const double* edges,
                                       std::int32_t edgeCnt, int base, double forbiddenSign) {
    CompactPairwise out;
    if (form == PairForm::Shared) {
        out.terms.push_back(sharedTable(be, dims, edges, edgeCnt, base, forbiddenSign));
        out.weight = weights ? edgeWeights(weights, "Weights", edgeCnt)
                             : std::vector<double>(std::size_t(edgeCnt), 1.0);
        requireWeightsInRange(out, "Weights");
        return out;
    }
    out.weight = edgeWeights(be, "be", edgeCnt);
    double most = 1;
    for (std::int32_t i = 0; i < nodeCnt; ++i) most = std::max(most, std::trunc(dims[i]));
    out.terms.push_back(pelmor::FormTerm<double>(form, truncation, std::int64_t(most)));
    requireWeightsInRange(out, "be");
    return out;
}

}  // namespace quorbel
