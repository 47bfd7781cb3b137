// CMRFPairForms.h: the pairwise forms the front ends offer by name
// (QuorbelSolve's 'Pairwise', the Python package's pairwise=), the rules on
// their arguments that do not depend on how a front end holds its arrays,
// and the compact term each form makes. Each front end names its own
// arguments in its refusals; the rules live here once.
//
//   "table"      every edge's own dense table (labels 1..255)
//   "potts"      -w_e * [a != b]
//   "linear"     -w_e * min(|a - b|, cap)
//   "quadratic"  -w_e * min((a - b)^2, cap)
//   "shared"     w_e * S(a, b), one table S for every edge
//
// The compact forms (all but "table") take label counts up to 65535.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CMRFCompact.h"

namespace pelmor {

enum class PairForm { Table, Potts, Linear, Quadratic, Shared };
constexpr int kPairForms = 5;
inline constexpr const char* kPairFormNames[kPairForms] = {"table", "potts", "linear",
                                                           "quadratic", "shared"};
constexpr int kMaxTableLabels = 255;     // a dense table per edge: 8-bit labels
constexpr int kMaxCompactLabels = 65535;  // the compact forms: 16-bit labels

inline bool IsDistanceForm(PairForm f) { return f == PairForm::Linear || f == PairForm::Quadratic; }

// Why a truncation cannot cap `form`: it is not 0 or more (NaN included; Inf
// is no cap), or the form has no distance to cap.
enum class TruncationFault { None, OutOfRange, NotDistance };
inline TruncationFault CheckTruncation(PairForm form, double cap) {
    if (!(cap >= 0)) return TruncationFault::OutOfRange;
    if (!IsDistanceForm(form)) return TruncationFault::NotDistance;
    return TruncationFault::None;
}

// The term of "potts", "linear" or "quadratic" (cap checked; Inf: none). The
// solver takes finite caps only, so no cap becomes the largest distance
// labels of at most maxLabels reach, which no pair exceeds.
template <typename TValue>
CPairTerm<TValue> FormTerm(PairForm form, double cap, std::int64_t maxLabels) {
    double far = double(std::max<std::int64_t>(maxLabels, 1) - 1);
    if (form == PairForm::Quadratic) far = far * far;
    const TValue tau = TValue(std::min(cap, far));
    if (form == PairForm::Linear) return CPairTerm<TValue>::TruncatedLinear(tau);
    if (form == PairForm::Quadratic) return CPairTerm<TValue>::TruncatedQuadratic(tau);
    return CPairTerm<TValue>::Potts();
}

// The value of largest magnitude a term takes before its weight (the first
// such entry of a table, row-major), which the weights scale.
struct TermExtent {
    std::size_t entry = 0;  // table entry (a * cols + b); 0 for the parametric terms
    double value = 0;
};
template <typename TValue>
TermExtent LargestValue(const CPairTerm<TValue>& t) {
    if (t.kind == PairKind::Potts) return {0, -1.0};
    if (t.kind != PairKind::Table) return {0, -double(t.tau)};
    TermExtent out;
    for (std::size_t k = 0; k < t.values.size(); ++k)
        if (std::fabs(double(t.values[k])) > std::fabs(out.value)) out = {k, double(t.values[k])};
    return out;
}

// The first edge whose weight times the term's largest value lies beyond
// +-kSolverInf (the values the solver would see), or -1.
template <typename TValue>
std::int64_t FirstWeightBeyond(const std::vector<TValue>& weight, const TermExtent& extent) {
    for (std::size_t e = 0; e < weight.size(); ++e)
        if (!(std::fabs(double(weight[e]) * extent.value) <= kSolverInf)) return std::int64_t(e);
    return -1;
}

}  // namespace pelmor
