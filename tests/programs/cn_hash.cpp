// Hashes one input with the slow hash: cn_hash <hex input> <variant> <height>.
// Prints the digest in hex. The environment switches (CORVAN_USE_SOFTWARE_AES,
// CORVAN_USE_CNV4_JIT) apply as in any process, which is what tests use it for.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/slow-hash.h"
#include "hex.h"

int main(int argc, char **argv)
{
  if (argc != 4)
  {
    std::fprintf(stderr, "usage: %s <hex input> <variant> <height>\n", argv[0]);
    return 2;
  }
  std::string input;
  if (!larch::from_hex::to_string(input, larch::span<const char>(argv[1], std::strlen(argv[1]))))
  {
    std::fprintf(stderr, "input is not hex\n");
    return 2;
  }
  char *end = nullptr;
  const long variant = std::strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0')
  {
    std::fprintf(stderr, "variant is not a number\n");
    return 2;
  }
  const unsigned long long height = std::strtoull(argv[3], &end, 10);
  if (*argv[3] == '\0' || *end != '\0')
  {
    std::fprintf(stderr, "height is not a number\n");
    return 2;
  }

  unsigned char digest[32];
  cn_slow_hash(input.data(), input.size(), reinterpret_cast<char *>(digest), int(variant), 0, height);
  for (unsigned char b : digest)
    std::printf("%02x", b);
  std::printf("\n");
  return 0;
}
