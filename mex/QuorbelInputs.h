// QuorbelInputs.h: QuorbelSolve's inputs in the forms MATLAB users have them,
// turned into the doubles and layouts the checks and the library read: any
// numeric class for counts and indices, single potentials, forbidden (-Inf)
// entries, edge tables as a d-by-d-by-E array, a sparse W. Potentials the
// solver cannot take (NaN, the other infinity, beyond +-1e20) are refused. What needs no
// conversion is read in place; the rest is copied into a caller's buffer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "mex.h"

#include "QuorbelArgs.h"

namespace quorbel {

// What a forbidden entry (-Inf for gains, +Inf for costs) becomes: the value
// the command line gives a zero probability, finite and far below any real
// score, so the solver's arithmetic stays finite.
constexpr double kForbidden = 1e10;

namespace detail {

template <typename T>
void copyAsDoubles(const mxArray* a, std::vector<double>& buf) {
    const T* p = static_cast<const T*>(mxGetData(a));
    buf.assign(p, p + mxGetNumberOfElements(a));
}

// Element k of a real double or single array.
inline double floatAt(const mxArray* a, std::size_t k) {
    return mxIsDouble(a) ? mxGetPr(a)[k] : double(static_cast<const float*>(mxGetData(a))[k]);
}

// v with the caller's infinity of the forbidden sign made finite.
inline double allowed(double v, double forbiddenSign) {
    return std::isinf(v) && (v < 0) == (forbiddenSign < 0) ? forbiddenSign * kForbidden : v;
}

// Whether the solver can take v (once a forbidden infinity is made finite):
// a number within +-1e20, its own infinity. Past it the bounds and values
// are meaningless.
inline bool takes(double v, double forbiddenSign) {
    return std::fabs(v) <= pelmor::kSolverInf || (std::isinf(v) && (v < 0) == (forbiddenSign < 0));
}

// Refuses v, which the solver cannot take; `where` is printed after the
// name: "(7)" or "(1,2,3)".
[[noreturn]] inline void refusePotential(const char* name, const char* where, double v,
                                         double forbiddenSign) {
    const char* forbidden = forbiddenSign < 0 ? "-Inf" : "Inf";
    if (std::isnan(v))
        refuse(ArgId(name, "notANumber").str,
               "%s%s is NaN; a potential must be a number (%s: forbidden)", name, where, forbidden);
    if (std::isinf(v))
        refuse(ArgId(name, "notFinite").str,
               "%s%s is %s; a potential must be a number from -1e20 to 1e20 (%s: forbidden)",
               name, where, Num(v).str, forbidden);
    refuse(ArgId(name, "outOfRange").str,
           "%s%s = %s is beyond +-1e20, the solver's infinity (%s: forbidden)", name, where,
           Num(v).str, forbidden);
}

}  // namespace detail

// A real, full numeric or logical array as doubles: its own data when it is
// double, else its values converted into buf.
inline const double* numericValues(const mxArray* a, const char* name, std::vector<double>& buf) {
    if (!(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) || mxIsSparse(a))
        refuse(ArgId(name, "notNumeric").str, "%s must be a real, full numeric array (it is %s%s)",
               name, mxIsSparse(a) ? "sparse " : mxIsComplex(a) ? "complex " : "",
               mxGetClassName(a));
    switch (mxGetClassID(a)) {
        case mxDOUBLE_CLASS: return mxGetPr(a);
        case mxSINGLE_CLASS: detail::copyAsDoubles<float>(a, buf); break;
        case mxLOGICAL_CLASS: detail::copyAsDoubles<mxLogical>(a, buf); break;
        case mxINT8_CLASS: detail::copyAsDoubles<std::int8_t>(a, buf); break;
        case mxUINT8_CLASS: detail::copyAsDoubles<std::uint8_t>(a, buf); break;
        case mxINT16_CLASS: detail::copyAsDoubles<std::int16_t>(a, buf); break;
        case mxUINT16_CLASS: detail::copyAsDoubles<std::uint16_t>(a, buf); break;
        case mxINT32_CLASS: detail::copyAsDoubles<std::int32_t>(a, buf); break;
        case mxUINT32_CLASS: detail::copyAsDoubles<std::uint32_t>(a, buf); break;
        case mxINT64_CLASS: detail::copyAsDoubles<std::int64_t>(a, buf); break;
        case mxUINT64_CLASS: detail::copyAsDoubles<std::uint64_t>(a, buf); break;
        default:
            refuse(ArgId(name, "notNumeric").str, "%s must be a real, full numeric array (it is %s)",
                   name, mxGetClassName(a));
    }
    return buf.data();
}

// Before any data of a potential table is read: real, full, double or single.
inline void requireRealFloat(const mxArray* a, const char* name) {
    if ((mxIsDouble(a) || mxIsSingle(a)) && !mxIsComplex(a) && !mxIsSparse(a)) return;
    refuse(ArgId(name, "notRealFloat").str,
           "%s must be a real, full double or single array (it is %s%s)", name,
           mxIsSparse(a) ? "sparse " : mxIsComplex(a) ? "complex " : "", mxGetClassName(a));
}

// A potential table given as a vector of exactly `needed` values, `table`
// naming what it holds: its own data when it is double without forbidden
// entries, else the converted values in buf. forbiddenSign: -1 when -Inf is
// forbidden (gains), +1 when +Inf is (costs).
inline const double* flatPotentials(const mxArray* a, const char* name, std::int64_t needed,
                                    const char* table, double forbiddenSign,
                                    std::vector<double>& buf) {
    requireRealFloat(a, name);
    const unsigned long long have = mxGetNumberOfElements(a);
    if (have != static_cast<unsigned long long>(needed))
        refuse(ArgId(name, have < static_cast<unsigned long long>(needed) ? "tooShort" : "tooLong")
                   .str,
               "%s has %llu values; %s %s %lld", name, have, table,
               have < static_cast<unsigned long long>(needed) ? "needs" : "holds",
               static_cast<long long>(needed));
    bool copy = !mxIsDouble(a);
    for (std::size_t k = 0; k < have; ++k) {
        const double v = detail::floatAt(a, k);
        if (!detail::takes(v, forbiddenSign)) {
            char where[32];
            std::snprintf(where, sizeof where, "(%llu)", static_cast<unsigned long long>(k) + 1);
            detail::refusePotential(name, where, v, forbiddenSign);
        }
        copy = copy || std::isinf(v);
    }
    if (!copy) return mxGetPr(a);
    buf.resize(have);
    for (std::size_t k = 0; k < have; ++k) buf[k] = detail::allowed(detail::floatAt(a, k), forbiddenSign);
    return buf.data();
}

// Whether an edge table is given as an array of pages rather than as its
// values in storage order. A matrix is a page only for a single edge: with
// more edges it cannot hold a page each, and a d^2-by-E matrix of blocks
// (one column per edge) reads right in storage order.
inline bool isTableArray(const mxArray* a, std::int32_t edgeCnt) {
    return mxGetNumberOfDimensions(a) > 2 || (edgeCnt == 1 && mxGetM(a) > 1 && mxGetN(a) > 1);
}

// The edge tables as a D1-by-D2-by-E array, entry (a, b) of edge e at
// be(a+1, b+1, e), pages at least d_u-by-d_v (the rest is padding, as when
// every page has the largest label count): into the row-major blocks of the
// edge table (edgeTable values) in buf. dims: the label counts; edges: the
// checked 2-by-edgeCnt node pairs counting from base.
inline const double* pagedPotentials(const mxArray* a, const char* name, const double* dims,
                                     const double* edges, std::int32_t edgeCnt, int base,
                                     std::int64_t edgeTable, double forbiddenSign,
                                     std::vector<double>& buf) {
    requireRealFloat(a, name);
    const mwSize nd = mxGetNumberOfDimensions(a);
    const mwSize* sz = mxGetDimensions(a);
    const std::uint64_t d1 = sz[0], d2 = sz[1], pages = nd > 2 ? sz[2] : 1;
    if (nd > 3 || pages != static_cast<std::uint64_t>(edgeCnt))
        refuse(ArgId(name, "wrongSize").str,
               "%s is %s; as pages it must be D1-by-D2-by-E, one page per edge (E = %d), or "
               "a vector of the row-major blocks", name, Shape(a).str, int(edgeCnt));
    buf.resize(static_cast<std::size_t>(edgeTable));
    std::size_t off = 0;
    for (std::int32_t e = 0; e < edgeCnt; ++e) {
        const std::uint64_t du = std::uint64_t(dims[std::int64_t(edges[2 * e]) - base]);
        const std::uint64_t dv = std::uint64_t(dims[std::int64_t(edges[2 * e + 1]) - base]);
        if (du > d1 || dv > d2)
            refuse(ArgId(name, "wrongSize").str,
                   "%s(:,:,%d) is %llu-by-%llu; edge %d needs a %llu-by-%llu page", name,
                   int(e + 1), static_cast<unsigned long long>(d1),
                   static_cast<unsigned long long>(d2), int(e + 1),
                   static_cast<unsigned long long>(du), static_cast<unsigned long long>(dv));
        const std::size_t page = static_cast<std::size_t>(e) * d1 * d2;
        for (std::uint64_t i = 0; i < du; ++i)
            for (std::uint64_t j = 0; j < dv; ++j) {
                const double v = detail::floatAt(a, page + i + j * d1);
                if (!detail::takes(v, forbiddenSign)) {
                    char where[64];
                    std::snprintf(where, sizeof where, "(%llu,%llu,%d)",
                                  static_cast<unsigned long long>(i) + 1,
                                  static_cast<unsigned long long>(j) + 1, int(e + 1));
                    detail::refusePotential(name, where, v, forbiddenSign);
                }
                buf[off + i * dv + j] = detail::allowed(v, forbiddenSign);
            }
        off += du * dv;
    }
    return buf.data();
}

// A sparse real double matrix as its full column-major values in buf.
inline const double* fullValues(const mxArray* a, std::vector<double>& buf) {
    if (!mxIsSparse(a)) return mxGetPr(a);
    const std::size_t m = mxGetM(a), n = mxGetN(a);
    buf.assign(m * n, 0.0);
    const double* pr = mxGetPr(a);
    const mwIndex* ir = mxGetIr(a);
    const mwIndex* jc = mxGetJc(a);
    for (std::size_t j = 0; j < n; ++j)
        for (mwIndex k = jc[j]; k < jc[j + 1]; ++k) buf[j * m + ir[k]] = pr[k];
    return buf.data();
}

}  // namespace quorbel
