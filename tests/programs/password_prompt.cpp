// Runs one password prompt and prints what it read, for tests that drive it
// through a pseudo-terminal or a pipe. Arguments: "verify" or "once"; then an
// optional "show" to keep the echo on. Prints "RESULT:" and the password in
// hex, or "RESULT:none", then whatever is left of standard input's next line
// as "NEXT:" in hex.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/password.h"
#include "hex.h"
#include "platform/console.h"

namespace
{
  std::string hex(const char *p, std::size_t n)
  {
    return larch::to_hex::string({reinterpret_cast<const std::uint8_t *>(p), n});
  }
}

int main(int argc, char **argv)
{
  const bool verify = argc > 1 && std::strcmp(argv[1], "verify") == 0;
  const bool hide = !(argc > 2 && std::strcmp(argv[2], "show") == 0);
  auto pw = tools::password_container::prompt(verify, "Wallet password", hide);
  if (pw)
    std::printf("RESULT:%s\n", hex(pw->password().data(), pw->password().size()).c_str());
  else
    std::printf("RESULT:none\n");
  std::fflush(stdout);

  // What the next reader of standard input would get.
  std::string next;
  char c;
  while (platform::read_stdin_byte(c) == platform::read_result::byte && c != '\n' && c != '\r')
    next += c;
  std::printf("NEXT:%s\n", hex(next.data(), next.size()).c_str());
  return 0;
}
