#pragma once

namespace platform
{
  // CPUID leaf 1, ECX bit 25: the AESENC/AESKEYGENASSIST instructions.
  bool cpu_has_aes();
  // CPUID leaf 7, EBX bit 5, with the OS saving the YMM state (OSXSAVE + XCR0).
  bool cpu_has_avx2();
  // AVX-512 F and VL (vector rotates on 256-bit registers), with the OS saving
  // the opmask and upper ZMM state.
  bool cpu_has_avx512vl();
}
