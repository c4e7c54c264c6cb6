// Every unit test executable runs in the same environment, however it is
// started (through CTest or by hand): UTC for the time texts, a UTF-8 locale for
// the text code. Programs the tests start inherit it.
//
// A word that is no address goes to the OpenAlias lookup, in the process or in
// a wallet program a test runs: DNS then asks only a resolver on this machine
// (where none listens), never the system's or the well-known public ones, so
// no test sends a query off the machine. A test that needs another resolver
// sets its own.
#include <cstdlib>
#include <ctime>

namespace
{
  const bool environment_set = [] {
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("DNS_PUBLIC", "tcp://127.0.0.1", 1);
    tzset();
    return true;
  }();
}

#if defined(__SANITIZE_THREAD__)
#define CORVAN_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVAN_TEST_TSAN 1
#endif
#endif
#ifdef CORVAN_TEST_TSAN
// easylogging++ takes its logger registry lock and a logger's own lock in both
// orders (creating a logger, starting a record); the library is used as Debian
// ships it, so its internal lock order is not ours to change.
//
// Boost.Regex hands its matchers' state blocks from thread to thread through a
// cache inside the Debian library, whose atomics TSan does not see: the reuse
// of a block then looks like a race in the header code that fills it.
extern "C" const char *__tsan_default_suppressions()
{
  return "deadlock:el::base::RegisteredLoggers::get\n"
         "race:boost::re_detail_*::saved_state\n"
         "race:boost::re_detail_*::perl_matcher*\n";
}
#endif
#undef CORVAN_TEST_TSAN
