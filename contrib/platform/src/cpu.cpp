/*
 * Asks the processor through CPUID which instruction sets it offers, and answers false on other
 * architectures or when a needed leaf is missing. The AVX-512 check builds on the AVX2 one, and
 * both also ask whether the system saves the wider registers.
 */
#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform
{
  bool cpu_has_aes()
  {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
      return false;
    // Leaf 1 reports AES-NI in ECX bit 25, which is 0x2000000.
    return (c & 0x2000000u) != 0;
#else
    return false;
#endif
  }

  bool cpu_has_avx2()
  {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
      return false;
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    // xgetbv is an illegal instruction unless OSXSAVE is set, so this test must come first.
    if ((c & (osxsave | avx)) != (osxsave | avx))
      return false;
    // The OS must save XMM and YMM state (XCR0 bits 1 and 2), or using YMM
    // registers corrupts them across context switches.
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6u) != 6u)
      return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
      return false;
    return (b & (1u << 5)) != 0;
#else
    return false;
#endif
  }

  bool cpu_has_avx512vl()
  {
#if defined(__x86_64__) || defined(__i386__)
    if (!cpu_has_avx2())
      return false;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    // Bits 5 to 7 cover the mask registers and the two parts of the ZMM state; AVX-512 needs all
    // three.
    if ((xcr0_lo & 0xE0u) != 0xE0u)
      return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
      return false;
    const unsigned f = 1u << 16, vl = 1u << 31;
    return (b & (f | vl)) == (f | vl);
#else
    return false;
#endif
  }
}
