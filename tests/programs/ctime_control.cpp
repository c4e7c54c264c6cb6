// The control of the constant-time probe: one branch on a value marked
// secret, which memcheck must report. If this run came back clean, so would
// the probe's whatever it does, and the probe would prove nothing.
#include <cstdio>

#include <valgrind/memcheck.h>

namespace
{
  // A conditional store to a volatile has no branch-free form, so the jump
  // survives optimisation.
  volatile int sink = 0;
}

__attribute__((noinline)) void planted_branch_on_secret(const unsigned char *secret)
{
  if (secret[0] & 1)
    sink = 1;
}

int main()
{
  unsigned char secret[32] = {1, 2, 3};
  VALGRIND_MAKE_MEM_UNDEFINED(secret, sizeof secret);
  planted_branch_on_secret(secret);
  std::printf("done\n");
  return 0;
}
