// The domain-separation constant of the wallet's version-2 message
// signatures.
#pragma once

namespace tools
{
  // The first 32 bytes hashed into every "SigV2" message signature: the text
  // and its terminating zero byte. A signature made under one value verifies
  // under no other, and signatures must verify across builds, so it must
  // never change.
  constexpr const char message_signature_domain[32] = "TessaldoVarnickMessageSignature";
  static_assert(sizeof(message_signature_domain) == 32 && message_signature_domain[31] == '\0',
                "the constant fills 32 bytes, the last its zero byte");
}
