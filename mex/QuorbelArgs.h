// QuorbelArgs.h: what every Quorbel gateway needs around the solver: the one
// error helper, the argument checks and conversions, and the boundary that
// keeps C++ exceptions inside mexFunction (the console: QuorbelConsole.h).
//
// Only mex.h is used, so the same code builds with MATLAB's mex and with
// Octave's mkoctfile --mex.
//
// Identifiers follow <gateway>:<argument>:<reason>. Positions in messages
// are MATLAB subscripts (from 1), values are as given, e.g. "edges(2,7) = 12
// is not a node index (0..9)". Each gateway is one translation unit and names
// itself by defining QUORBEL_GATEWAY before including this header.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "mex.h"

#include "CMRFBase.h"

#ifndef QUORBEL_GATEWAY
#define QUORBEL_GATEWAY "Quorbel"
#endif

namespace quorbel {

constexpr const char* kGateway = QUORBEL_GATEWAY;
constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;

// ---------------------------------------------------------------------------
// Refusals

// A refused call: MATLAB error identifier and message. Plain buffers, so the
// gateway can still hold them once every C++ object of the call is gone and
// mexErrMsgIdAndTxt (which does not return) may run.
struct Refusal {
    char id[64];
    char text[512];
};

// The one way a check refuses a call.
[[noreturn]] inline void refuse(const char* id, const char* format, ...) {
    Refusal r;
    std::snprintf(r.id, sizeof r.id, "%s", id);
    va_list args;
    va_start(args, format);
    std::vsnprintf(r.text, sizeof r.text, format, args);
    va_end(args);
    throw r;
}

// "<gateway>:<arg>:<reason>"
struct ArgId {
    char str[64];
    ArgId(const char* arg, const char* reason) {
        std::snprintf(str, sizeof str, "%s:%s:%s", kGateway, arg, reason);
    }
};

// A double for a message, as MATLAB users write it: %.15g, or %.17g when that
// is needed to read back the same value (0.9999999999999999 is not shown as 1
// in a message saying it is below 1), NaN, Inf, -Inf.
struct Num {
    char str[40];
    explicit Num(double v) {
        if (!std::isfinite(v)) {
            std::snprintf(str, sizeof str, "%s", std::isnan(v) ? "NaN" : v > 0 ? "Inf" : "-Inf");
            return;
        }
        std::snprintf(str, sizeof str, "%.15g", v);
        if (std::strtod(str, nullptr) != v) std::snprintf(str, sizeof str, "%.17g", v);
    }
};

// Runs body(); every C++ exception it lets out becomes a Refusal in `failure`
// (false is returned then). Nothing crosses mexFunction but MATLAB's error.
template <typename Body>
bool guarded(Refusal& failure, Body&& body) noexcept {
    const auto set = [&failure](const char* reason, const char* what) {
        std::snprintf(failure.id, sizeof failure.id, "%s:%s", kGateway, reason);
        std::snprintf(failure.text, sizeof failure.text, "%s", what);
    };
    try {
        body();
        return true;
    } catch (const Refusal& r) {
        failure = r;
    } catch (const std::bad_alloc&) {
        set("OutOfMemory", "Out of memory: the model and its solver do not fit");
    } catch (const pelmor::CInvalidModel& e) {
        set("InvalidModel", e.what());
    } catch (const std::exception& e) {
        set("InternalError", e.what());
    } catch (...) {
        set("InternalError", "unexpected C++ exception");
    }
    return false;
}

// ---------------------------------------------------------------------------
// Checks. Each takes the argument's name as it appears in the call.

// "2-by-3", "0-by-0", "2-by-3-by-4"
struct Shape {
    char str[96];
    explicit Shape(const mxArray* a) {
        const mwSize nd = mxGetNumberOfDimensions(a);
        const mwSize* dims = mxGetDimensions(a);
        int n = 0;
        str[0] = '\0';
        for (mwSize i = 0; i < nd && n >= 0 && n < int(sizeof str); ++i)
            n += std::snprintf(str + n, sizeof str - n, i ? "-by-%llu" : "%llu",
                               static_cast<unsigned long long>(dims[i]));
    }
};

// Before any data of the argument is read: a real, full double array.
inline void requireRealDouble(const mxArray* a, const char* name) {
    if (mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a)) return;
    const char* what = mxIsSparse(a) ? "sparse " : mxIsComplex(a) ? "complex " : "";
    refuse(ArgId(name, "notRealDouble").str, "%s must be a real, full double array (it is %s%s)",
           name, what, mxGetClassName(a));
}

// A real double scalar, truncated toward zero (3.9 gives 3, -0.5 gives -0).
inline double truncatedScalar(const mxArray* a, const char* name) {
    requireRealDouble(a, name);
    if (mxGetNumberOfElements(a) != 1)
        refuse(ArgId(name, "notScalar").str, "%s must be a scalar (it is %s)", name,
               Shape(a).str);
    return std::trunc(mxGetScalar(a));
}

// A truncated value that must fit a 32-bit signed integer.
inline std::int32_t toInt32(double t, const char* name) {
    if (std::isnan(t))
        refuse(ArgId(name, "notFinite").str, "%s is NaN; it must be a number", name);
    if (!(t >= kInt32Min && t <= kInt32Max))
        refuse(ArgId(name, "outOfRange").str,
               "%s = %s is outside the 32-bit signed range (-2147483648..2147483647)", name,
               Num(t).str);
    return static_cast<std::int32_t>(t);
}

// A real double scalar, as given.
inline double scalarValue(const mxArray* a, const char* name) {
    requireRealDouble(a, name);
    if (mxGetNumberOfElements(a) != 1)
        refuse(ArgId(name, "notScalar").str, "%s must be a scalar (it is %s)", name, Shape(a).str);
    return mxGetScalar(a);
}

// A logical or double scalar that is true or false (1 or 0).
inline bool flagValue(const mxArray* a, const char* name) {
    const bool logical = mxIsLogical(a) && !mxIsSparse(a);
    if (!logical && !(mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a)))
        refuse(ArgId(name, "notLogical").str, "%s must be true or false (it is %s%s)", name,
               mxIsSparse(a) ? "sparse " : mxIsComplex(a) ? "complex " : "", mxGetClassName(a));
    if (mxGetNumberOfElements(a) != 1)
        refuse(ArgId(name, "notScalar").str, "%s must be a scalar (it is %s)", name, Shape(a).str);
    if (logical) return *static_cast<const mxLogical*>(mxGetData(a)) != 0;
    const double v = mxGetScalar(a);
    if (v != 0 && v != 1)
        refuse(ArgId(name, "outOfRange").str, "%s = %s must be true or false (1 or 0)", name,
               Num(v).str);
    return v == 1;
}

// Equal texts but for the case of ASCII letters.
inline bool sameName(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const char x = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        const char y = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// A character row vector (or '') into buf, cut to size - 1 bytes; false if
// it is not one.
inline bool textValue(const mxArray* a, char* buf, std::size_t size) {
    buf[0] = '\0';
    if (!mxIsChar(a) || mxGetNumberOfDimensions(a) != 2 ||
        (mxGetM(a) != 1 && mxGetNumberOfElements(a) != 0))
        return false;
    char* text = mxArrayToString(a);
    if (!text) return false;
    std::snprintf(buf, size, "%s", text);
    mxFree(text);
    return true;
}

// Which of the count texts (in any case) argument `name` holds, by place:
// "Method must be 'iterate' or 'subgradient' (it is 'newton')".
inline int oneOf(const mxArray* a, const char* name, const char* const* texts, int count) {
    char list[160];
    list[0] = '\0';
    for (int t = 0, n = 0; t < count && n >= 0 && n < int(sizeof list); ++t)
        n += std::snprintf(list + n, sizeof list - n,
                           t == 0 ? "'%s'" : t + 1 < count ? ", '%s'" : " or '%s'", texts[t]);
    char text[16];
    if (!textValue(a, text, sizeof text)) {
        if (!mxIsChar(a))
            refuse(ArgId(name, "notText").str, "%s must be %s (it is %s)", name, list,
                   mxGetClassName(a));
        if (mxGetNumberOfDimensions(a) != 2 || mxGetM(a) > 1)
            refuse(ArgId(name, "notText").str, "%s must be %s (it is a %s char array)", name, list,
                   Shape(a).str);
    }
    for (int t = 0; t < count; ++t)
        if (sameName(text, texts[t])) return t;
    refuse(ArgId(name, "unknown").str, "%s must be %s (it is '%s%s')", name, list, text,
           mxGetNumberOfElements(a) >= sizeof text ? "..." : "");
}

// Which of two texts (in any case) argument `name` holds: 0 or 1.
inline int choice(const mxArray* a, const char* name, const char* first, const char* second) {
    const char* const texts[] = {first, second};
    return oneOf(a, name, texts, 2);
}

// The first n label counts at pr: each must truncate to 1..maxLabels (255,
// or 65535 for compact pairwise terms). Returns the size of the node table,
// their sum, which must fit 32 bits.
inline std::int64_t checkLabelCounts(const double* pr, std::int32_t n, const char* name,
                                     double maxLabels = 255) {
    std::int64_t sum = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const double t = std::trunc(pr[i]);
        if (!(t >= 1 && t <= maxLabels))
            refuse(ArgId(name, "outOfRange").str,
                   "%s(%lld) = %s is not a label count (1..%d)", name,
                   static_cast<long long>(i) + 1, Num(pr[i]).str, int(maxLabels));
        sum += static_cast<std::int64_t>(t);
    }
    if (sum > kInt32Max)
        refuse(ArgId(name, "tooLarge").str,
               "the node table (the sum of %s) would hold %lld values, more than 2147483647",
               name, static_cast<long long>(sum));
    return sum;
}

// Sizes the solver derives from an edge list.
struct EdgeListSizes {
    std::int32_t edgeCnt;     // columns
    std::int64_t edgeTable;   // sum over edges of d_u * d_v
    std::int64_t direction;   // sum over edges of d_u + d_v
};

// The 2-by-cols node pairs at pr of a model with n nodes whose label counts
// (already checked) are at dims: every entry a node index base..n-1+base
// (base 0 or 1), the two ends of a column different, the edge table (unless
// the model has no dense one) and the solver's search direction within 32 bits.
inline EdgeListSizes checkEdgeList(const double* pr, mwSize cols, const double* dims,
                                   std::int32_t n, const char* name, int base = 0,
                                   bool denseTable = true) {
    if (cols > static_cast<mwSize>(kInt32Max))
        refuse(ArgId(name, "tooLarge").str, "%s has %llu columns, more than 2147483647", name,
               static_cast<unsigned long long>(cols));
    EdgeListSizes sizes{static_cast<std::int32_t>(cols), 0, 0};
    for (mwSize c = 0; c < cols; ++c) {
        std::int64_t node[2];
        for (int r = 0; r < 2; ++r) {
            const double v = pr[2 * c + r];
            const double t = std::trunc(v);
            if (!(t >= base && t <= double(n) - 1 + base)) {
                if (n == 0)
                    refuse(ArgId(name, "outOfRange").str,
                           "%s(%d,%llu) = %s is not a node index (the model has no nodes)", name,
                           r + 1, static_cast<unsigned long long>(c) + 1, Num(v).str);
                refuse(ArgId(name, "outOfRange").str,
                       "%s(%d,%llu) = %s is not a node index (%d..%d)", name, r + 1,
                       static_cast<unsigned long long>(c) + 1, Num(v).str, base,
                       int(n - 1 + base));
            }
            node[r] = static_cast<std::int64_t>(t);
        }
        if (node[0] == node[1])
            refuse(ArgId(name, "selfLoop").str,
                   "%s(:,%llu) joins node %lld to itself; an edge needs two different nodes",
                   name, static_cast<unsigned long long>(c) + 1,
                   static_cast<long long>(node[0]));
        const std::int64_t du = static_cast<std::int64_t>(dims[node[0] - base]);
        const std::int64_t dv = static_cast<std::int64_t>(dims[node[1] - base]);
        sizes.edgeTable += du * dv;
        sizes.direction += du + dv;
        if (denseTable && sizes.edgeTable > kInt32Max)
            refuse(ArgId(name, "tooLarge").str,
                   "the edge table would hold more than 2147483647 values (reached at "
                   "%s(:,%llu))", name, static_cast<unsigned long long>(c) + 1);
        if (sizes.direction > kInt32Max)
            refuse(ArgId(name, "tooLarge").str,
                   "the solver's search direction would hold more than 2147483647 values "
                   "(reached at %s(:,%llu))", name, static_cast<unsigned long long>(c) + 1);
    }
    return sizes;
}

// A real double array holding at least `needed` values (exactly that many
// when `exact`), the size of `table`; returns its data.
inline const double* requireTable(const mxArray* a, const char* name, std::int64_t needed,
                                  const char* table, bool exact = false) {
    requireRealDouble(a, name);
    const unsigned long long have = mxGetNumberOfElements(a);
    if (have < static_cast<unsigned long long>(needed))
        refuse(ArgId(name, "tooShort").str, "%s has %llu values; %s needs %lld", name, have,
               table, static_cast<long long>(needed));
    if (exact && have > static_cast<unsigned long long>(needed))
        refuse(ArgId(name, "tooLong").str, "%s has %llu values; %s holds %lld", name, have,
               table, static_cast<long long>(needed));
    return mxGetPr(a);
}

// The first n values of table `name` (bi or be) as potentials the solver
// can compute with: numbers within +-1e20, its infinity. `forbidding` is the
// infinity that forbids a label in the caller's sense (-1: -Inf, +1: +Inf
// for costs, 0: none); it is allowed and stands for -+1e20. Returns whether
// the table holds one.
inline bool checkPotentials(const double* pr, std::int64_t n, const char* name, int forbidding) {
    const char* hint = forbidding < 0   ? "; -Inf forbids a label"
                       : forbidding > 0 ? "; Inf forbids a label (costs)"
                                        : "; -1e20 forbids a label";
    bool forbids = false;
    for (std::int64_t k = 0; k < n; ++k) {
        const double v = pr[k];
        if (std::fabs(v) <= pelmor::kSolverInf) continue;
        if (std::isinf(v) && (v > 0 ? 1 : -1) == forbidding) {
            forbids = true;
            continue;
        }
        if (!std::isfinite(v))
            refuse(ArgId(name, "notFinite").str,
                   "%s(%lld) = %s: potentials must be numbers from -1e20 to 1e20%s", name,
                   static_cast<long long>(k) + 1, Num(v).str, hint);
        refuse(ArgId(name, "outOfRange").str,
               "%s(%lld) = %s is beyond +-1e20, the solver's infinity%s", name,
               static_cast<long long>(k) + 1, Num(v).str, hint);
    }
    return forbids;
}

// ---------------------------------------------------------------------------
// Conversions of checked arguments

// n checked label counts, each truncated toward zero.
inline std::vector<unsigned char> toLabelCounts(const double* pr, std::int32_t n) {
    std::vector<unsigned char> dims(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        dims[i] = static_cast<unsigned char>(static_cast<std::int32_t>(pr[i]));
    return dims;
}

// A checked 2-by-cnt edge list whose node indices count from base: column c
// is edge c (first node, second node), counted from 0.
inline std::vector<std::pair<int, int>> toEdgeList(const double* pr, std::int32_t cnt,
                                                   int base = 0) {
    std::vector<std::pair<int, int>> edges(static_cast<std::size_t>(cnt));
    for (std::size_t c = 0; c < edges.size(); ++c)
        edges[c] = std::pair<int, int>(static_cast<int>(pr[2 * c]) - base,
                                       static_cast<int>(pr[2 * c + 1]) - base);
    return edges;
}

}  // namespace quorbel
