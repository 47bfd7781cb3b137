// CMRFVector.h: the instruction sets the hot loops are compiled for, and
// the choice among them at run time.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

// The hot loops are compiled once per instruction set and the widest one the
// processor has is chosen at run time. None of them fuses a multiply and an
// add (AVX-512 has fused forms, so contraction is switched off for its copy
// even where the build forgot -ffp-contract=off): every copy gives the bits
// of the plain loop.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PELMOR_VECTOR_COPIES 1
#define PELMOR_INLINE __attribute__((always_inline)) inline
#if defined(__clang__)
#define PELMOR_TARGET_AVX2 __attribute__((target("avx2")))
#define PELMOR_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))
#else
#define PELMOR_TARGET_AVX2 __attribute__((target("avx2"), optimize("fp-contract=off")))
#define PELMOR_TARGET_AVX512 \
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"), optimize("fp-contract=off")))
#endif
#else
#define PELMOR_VECTOR_COPIES 0
#define PELMOR_INLINE inline
#endif
#if defined(__GNUC__) || defined(__clang__)
#define PELMOR_NOINLINE __attribute__((noinline))
#else
#define PELMOR_NOINLINE
#endif

namespace pelmor {

// Instruction sets the hot loops are compiled for, narrowest first.
enum class VectorIsa { Portable, Avx2, Avx512 };

inline bool VectorIsaSupported(VectorIsa isa) {
#if PELMOR_VECTOR_COPIES
    switch (isa) {
        case VectorIsa::Portable: return true;
        case VectorIsa::Avx2: return __builtin_cpu_supports("avx2");
        case VectorIsa::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    }
    return false;
#else
    return isa == VectorIsa::Portable;
#endif
}

// The widest instruction set of this processor that the loops are compiled for.
inline VectorIsa BestVectorIsa() {
    static const VectorIsa best = VectorIsaSupported(VectorIsa::Avx512) ? VectorIsa::Avx512
                                  : VectorIsaSupported(VectorIsa::Avx2)  ? VectorIsa::Avx2
                                                                         : VectorIsa::Portable;
    return best;
}

#if PELMOR_VECTOR_COPIES
// Vectors of W doubles (W: the instruction set's width, 8, 4 or 2) for the
// hot loops that keep a table's rows in registers. Every operation on them
// is lane by lane, the lanes' own order kept, except where a helper says.
namespace lanes {

template <int W>
struct Of {
    typedef double V __attribute__((vector_size(8 * W)));
};

// Vector i of x, whose lanes start at x + W i (no alignment needed).
template <typename V, typename S>
PELMOR_INLINE void load(V& l, const S* x, int i) {
    std::memcpy(&l, x + sizeof(V) / sizeof(S) * i, sizeof l);
}
template <typename V, typename S>
PELMOR_INLINE void store(S* x, int i, const V& l) {
    std::memcpy(x + sizeof(V) / sizeof(S) * i, &l, sizeof l);
}

// Every lane x. (As a lane move: where a list of W equal values met a
// comparison, GCC 12 built it lane by lane.)
template <typename V, typename S, std::size_t... I>
PELMOR_INLINE void splatLanes(V& l, S x, std::index_sequence<I...>) {
    const V first{x};
    l = __builtin_shufflevector(first, first, (0 * int(I))...);
}
template <typename V, typename S>
PELMOR_INLINE void splat(V& l, S x) {
    splatLanes(l, x, std::make_index_sequence<sizeof(V) / sizeof(S)>{});
}

template <typename E>
struct Numbers {
    E n[256];
    constexpr Numbers() : n() {
        for (int k = 0; k < 256; ++k) n[k] = E(k);
    }
};
// The place numbers W i .. W i + W - 1 (i W + W <= 256), as exact values.
template <typename V>
PELMOR_INLINE void numbers(V& l, int i) {
    using E = std::decay_t<decltype(std::declval<V&>()[0])>;
    static constexpr Numbers<E> table{};
    load(l, table.n, i);
}

// t[l] = m[l ^ h].
template <int h, typename V, std::size_t... I>
PELMOR_INLINE void swapLanes(V& t, const V& m, std::index_sequence<I...>) {
    t = __builtin_shufflevector(m, m, (int(I) ^ h)...);
}

// Every lane of m becomes the largest (`smallest`: the smallest) of all:
// each lane against lane l ^ h, h = W / 2, ..., 1. Across lanes, so only
// for values whose maximum is the same in any order.
template <bool smallest, int h = 4, typename V>
PELMOR_INLINE void foldLanes(V& m) {
    constexpr int W = sizeof(V) / 8;
    if constexpr (h >= 1) {
        if constexpr (h < W) {
            V t;
            swapLanes<h>(t, m, std::make_index_sequence<W>{});
            if constexpr (smallest)
                m = t < m ? t : m;
            else
                m = t > m ? t : m;
        }
        foldLanes<smallest, h / 2>(m);
    }
}

// Lane l of the interleaving of x and y in blocks of s lanes: the low
// halves of each 2s-lane block of x, then of y (`high`: the high halves).
constexpr int pairedLane(int l, int s, int W, bool high) {
    return l + (l % (2 * s) < s ? 0 : W - s) + (high ? s : 0);
}
template <int s, typename V, std::size_t... I>
PELMOR_INLINE void pairBlocks(V& lo, V& hi, const V& x, const V& y, std::index_sequence<I...>) {
    constexpr int W = sizeof(V) / 8;
    lo = __builtin_shufflevector(x, y, pairedLane(int(I), s, W, false)...);
    hi = __builtin_shufflevector(x, y, pairedLane(int(I), s, W, true)...);
}

// m[0..W): W vectors; afterwards lane r of m[0] is the largest lane of the
// m[r] given (the other vectors are spent). A transpose that takes maxima
// as it goes: W - 1 maxima and 2 (W - 1) lane moves for all W, where a
// fold per vector takes W log W of each. Across lanes, as foldLanes; of
// equal values (0 and -0) the lowest lane's is kept.
template <int s = 1, typename V>
PELMOR_INLINE void foldEach(V* m) {
    constexpr int W = sizeof(V) / 8;
    if constexpr (s < W) {
        for (int q = 0; q < W / (2 * s); ++q) {
            V lo, hi;
            pairBlocks<s>(lo, hi, m[2 * q], m[2 * q + 1], std::make_index_sequence<W>{});
            m[q] = hi > lo ? hi : lo;
        }
        foldEach<2 * s>(m);
    }
}

}  // namespace lanes
#endif

}  // namespace pelmor
