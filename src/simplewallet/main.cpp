#include <cstdio>

#include "corvan_version.h"

// The interactive shell arrives with the command-line issue; until then the program
// says so plainly instead of pretending to be a wallet.
int main()
{
  std::printf("TessaldoVarnick wallet %s\n", CORVAN_VERSION_TAG);
  std::printf("The interactive wallet shell is not built yet.\n");
  return 0;
}
