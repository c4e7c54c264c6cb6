// Runs the shell's console loop on standard input, or asks one question
// several times ("confirm <n>"), so tests can drive both through a pipe.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "../unit/simplewallet/simplewallet_tester.h"

int main(int argc, char **argv)
{
  cryptonote::simple_wallet shell;
  if (argc == 3 && std::strcmp(argv[1], "confirm") == 0)
  {
    for (int i = std::atoi(argv[2]); i > 0; --i)
    {
      const bool yes = shell.user_confirms("Go?");
      std::cout << "\n=" << (yes ? "yes" : "no") << std::endl;
    }
    return 0;
  }
  cryptonote::simple_wallet_tester t(shell);
  const bool r = t.run_console();
  std::cout << "\nloop ended " << r << std::endl;
  return 0;
}
