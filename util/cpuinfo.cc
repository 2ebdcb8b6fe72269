/*
 * x86-64 feature probe. A feature that needs operating-system support for
 * its register state (AVX, AVX-512) is only reported when XCR0 says the
 * kernel saves that state.
 */
#include "util/cpuinfo.h"

#include <cpuid.h>

// Gathers the processor's features from CPUID into one word of CPUINFO flags, where zero means not
// probed yet. The first call to cpuinfo_init collects the flags in a local variable and stores
// them here at the end; later calls return the stored word. Leaf 7 is read before leaf 1 because
// its AVX2 and AVX-512 bits can be accepted only after leaf 1 and XCR0 have confirmed the register
// state.
unsigned cpuinfo;

/* CPUID leaf 1 */
static constexpr unsigned ECX_PCLMUL = 1u << 1;
static constexpr unsigned ECX_SSSE3 = 1u << 9;
static constexpr unsigned ECX_MOVBE = 1u << 22;
static constexpr unsigned ECX_POPCNT = 1u << 23;
static constexpr unsigned ECX_AES = 1u << 25;
static constexpr unsigned ECX_OSXSAVE = 1u << 27;
static constexpr unsigned ECX_AVX = 1u << 28;
static constexpr unsigned EDX_SSE2 = 1u << 26;
/* CPUID leaf 7, sub-leaf 0 */
static constexpr unsigned EBX7_BMI1 = 1u << 3;
static constexpr unsigned EBX7_AVX2 = 1u << 5;
static constexpr unsigned EBX7_BMI2 = 1u << 8;
static constexpr unsigned EBX7_AVX512F = 1u << 16;
static constexpr unsigned EBX7_AVX512DQ = 1u << 17;
static constexpr unsigned EBX7_AVX512BW = 1u << 30;
static constexpr unsigned EBX7_AVX512VL = 1u << 31;
static constexpr unsigned ECX7_AVX512VBMI2 = 1u << 6;
/* CPUID leaf 0x80000001 */
static constexpr unsigned ECX81_LZCNT = 1u << 5;
/* XCR0: SSE and AVX state; opmask, upper ZMM and high ZMM state */
static constexpr uint64_t XCR0_AVX = 0x6;
static constexpr uint64_t XCR0_AVX512 = 0xe0;
/* Third word of the vendor identification: "GenuineIntel", "AuthenticAMD" */
static constexpr unsigned VENDOR_INTEL = 0x6c65746e;
// The register holds the text little-endian: the lowest byte, 0x63, is the 'c' of "cAMD".
static constexpr unsigned VENDOR_AMD = 0x444d4163;

static uint64_t cpuinfo_xgetbv0(void)
{
    uint32_t lo, hi;

    // ECX 0 selects XCR0, returned in EDX:EAX. The instruction faults unless the OSXSAVE bit is
    // set, so callers must test that first.
    asm("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((uint64_t)hi << 32) | lo;
}

// Translates a CPUID register bit into the unrelated position of its CPUINFO flag. One matching
// bit is enough, so a feature needing two bits is tested separately.
static unsigned cpuinfo_bit(unsigned reg, unsigned mask, unsigned feature)
{
    return (reg & mask) ? feature : 0;
}

unsigned cpuinfo_init(void)
{
    unsigned info = cpuinfo;
    unsigned max, a, b, c, d, b7 = 0, c7 = 0, vendor;

    if (info) {
        return info;
    }

    // The macro's outputs are EAX, EBX, ECX and EDX in that order, so max gets the highest basic
    // leaf and vendor the third name word.
    __cpuid(0, max, a, vendor, d);
    (void)a;
    (void)d;
    // Without leaf 7, b7 and c7 stay zero and the tests on them further down add nothing. BMI
    // works on general registers and needs no XCR0 check.
    if (max >= 7) {
        __cpuid_count(7, 0, a, b7, c7, d);
        info |= cpuinfo_bit(b7, EBX7_BMI1, CPUINFO_BMI1);
        info |= cpuinfo_bit(b7, EBX7_BMI2, CPUINFO_BMI2);
    }
    if (max >= 1) {
        __cpuid(1, a, b, c, d);
        info |= cpuinfo_bit(d, EDX_SSE2, CPUINFO_SSE2);
        info |= cpuinfo_bit(c, ECX_OSXSAVE, CPUINFO_OSXSAVE);
        info |= cpuinfo_bit(c, ECX_MOVBE, CPUINFO_MOVBE);
        info |= cpuinfo_bit(c, ECX_POPCNT, CPUINFO_POPCNT);
        info |= cpuinfo_bit(c, ECX_PCLMUL, CPUINFO_PCLMUL);
        if ((c & (ECX_AES | ECX_SSSE3)) == (ECX_AES | ECX_SSSE3)) {
            info |= CPUINFO_AES;
        }

        if ((c & (ECX_AVX | ECX_OSXSAVE)) == (ECX_AVX | ECX_OSXSAVE)) {
            uint64_t xcr0 = cpuinfo_xgetbv0();
            // Both state bits are required, hence the comparison with the mask: an XCR0 of 0x2,
            // SSE state alone, fails.
            if ((xcr0 & XCR0_AVX) == XCR0_AVX) {
                info |= CPUINFO_AVX1;
                info |= cpuinfo_bit(b7, EBX7_AVX2, CPUINFO_AVX2);
                // Nested, so AVX-512 flags also imply the AVX state; XCR0 must contain 0xe6 in
                // total.
                if ((xcr0 & XCR0_AVX512) == XCR0_AVX512) {
                    info |= cpuinfo_bit(b7, EBX7_AVX512F, CPUINFO_AVX512F);
                    info |= cpuinfo_bit(b7, EBX7_AVX512VL, CPUINFO_AVX512VL);
                    info |= cpuinfo_bit(b7, EBX7_AVX512BW, CPUINFO_AVX512BW);
                    info |= cpuinfo_bit(b7, EBX7_AVX512DQ, CPUINFO_AVX512DQ);
                    info |= cpuinfo_bit(c7, ECX7_AVX512VBMI2, CPUINFO_AVX512VBMI2);
                }
                // These flags rest on the vendor together with usable AVX, not on a CPUID bit;
                // other vendors get neither.
                if (vendor == VENDOR_INTEL) {
                    info |= CPUINFO_ATOMIC_VMOVDQA;
                } else if (vendor == VENDOR_AMD) {
                    info |= CPUINFO_ATOMIC_VMOVDQA | CPUINFO_ATOMIC_VMOVDQU;
                }
            }
        }
    }

    // Extended leaves have their own maximum, so max is read again before leaf 0x80000001 is used.
    __cpuid(0x80000000, max, b, c, d);
    if (max >= 0x80000001) {
        __cpuid(0x80000001, a, b, c, d);
        info |= cpuinfo_bit(c, ECX81_LZCNT, CPUINFO_LZCNT);
    }

    // Keeps the stored word non-zero even if no feature was found, so the early return works on
    // later calls.
    info |= CPUINFO_ALWAYS;
    cpuinfo = info;
    return info;
}

/* The zero test's constructor usually got here first; this one then only reads. */
__attribute__((constructor)) static void cpuinfo_ctor(void)
{
    cpuinfo_init();
}
