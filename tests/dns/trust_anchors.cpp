// The test zones chain up to a root of the tests' own, which no built-in key
// signs. The program is linked with every libunbound context creation routed
// through here (--wrap=ub_ctx_create), and each new context also trusts the
// DS records of the file CORVAN_DNS_TEST_ANCHORS names, which run.sh writes
// for each setup. The resolver itself reads no anchor from the system.
#include <cstdio>
#include <cstdlib>

#include <unbound.h>

extern "C"
{
  ub_ctx *__real_ub_ctx_create(void);

  ub_ctx *__wrap_ub_ctx_create(void)
  {
    ub_ctx *const ctx = __real_ub_ctx_create();
    const char *const anchors = std::getenv("CORVAN_DNS_TEST_ANCHORS");
    if (ctx && anchors && *anchors && ub_ctx_add_ta_file(ctx, anchors) != 0)
    {
      std::fprintf(stderr, "cannot read the test trust anchors from %s\n", anchors);
      std::abort();
    }
    return ctx;
  }
}
