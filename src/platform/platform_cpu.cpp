// SPDX-License-Identifier: GPL-3.0-or-later
// CPUID, the time-stamp counter and the run-time choice of AVX2; on arm64 none of them (its
// vector unit, NEON, is always there), and the counter is the generic timer's.
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#include <xmmintrin.h>
#endif

#include "platform/platform.h"

namespace platform {

#if defined(__x86_64__) || defined(__i386__)
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf) {
    cpuid_regs r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

uint64_t read_tsc() { return __rdtsc(); }

uint64_t flush_denormals_to_zero() {
    const unsigned before = _mm_getcsr();
    _mm_setcsr(before | 0x8000u);
    return before;
}

void restore_float_mode(uint64_t mode) { _mm_setcsr(static_cast<unsigned>(mode)); }
#else
// No leaves: every field zero, as for a leaf past the highest.
cpuid_regs cpuid(uint32_t, uint32_t) { return {}; }

uint64_t read_tsc() {
    uint64_t ticks;
    __asm__ volatile("mrs %0, cntvct_el0" : "=r"(ticks));
    return ticks;
}

uint64_t flush_denormals_to_zero() {
    uint64_t before;
    __asm__ volatile("mrs %0, fpcr" : "=r"(before));
    __asm__ volatile("msr fpcr, %0" ::"r"(before | (uint64_t{1} << 24)));
    return before;
}

void restore_float_mode(uint64_t mode) { __asm__ volatile("msr fpcr, %0" ::"r"(mode)); }
#endif

const char* build_target() {
#if defined(__x86_64__) && defined(_WIN32)
    return "x86_64-windows";
#elif defined(__i386__) && defined(_WIN32)
    return "i686-windows";
#elif defined(__x86_64__) && defined(__linux__)
    return "x86_64-linux";
#elif defined(__aarch64__) && defined(__linux__)
    return "aarch64-linux";
#else
#error "a build of an unknown kind"
#endif
}

// AVX2 needs the instruction bit (leaf 7, EBX bit 5) and an operating system that saves the
// YMM registers (OSXSAVE, and XCR0 bits 1 and 2).
bool has_avx2() {
    static const bool avx2 = [] {
        if (cpuid(0).eax < 7) return false;
        cpuid_regs l1 = cpuid(1);
        bool osxsave = (l1.ecx >> 27) & 1u;
        bool avx = (l1.ecx >> 28) & 1u;
        if (!osxsave || !avx) return false;
        uint32_t xcr0_lo = 0, xcr0_hi = 0;
#if defined(__x86_64__) || defined(__i386__)
        __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
#endif
        (void)xcr0_hi;
        if ((xcr0_lo & 0x6u) != 0x6u) return false;
        return ((cpuid(7, 0).ebx >> 5) & 1u) != 0;
    }();
    return avx2;
}

bool has_avx512f() {
    static const bool avx512 = [] {
        if (!has_avx2()) return false;
        uint32_t xcr0_lo = 0, xcr0_hi = 0;
#if defined(__x86_64__) || defined(__i386__)
        __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
#endif
        (void)xcr0_hi;
        // The system saves the opmask and all 512-bit registers.
        if ((xcr0_lo & 0xe6u) != 0xe6u) return false;
        return ((cpuid(7, 0).ebx >> 16) & 1u) != 0;
    }();
    return avx512;
}

}  // namespace platform
