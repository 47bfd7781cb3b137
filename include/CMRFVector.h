// CMRFVector.h: the instruction sets the hot loops are compiled for, and
// the choice among them at run time.
#pragma once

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

}  // namespace pelmor
