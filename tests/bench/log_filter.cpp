// What a log statement costs when its level is off: the fast rejection (no
// lock, no allocation) against the cached registry check behind it.
#include <benchmark/benchmark.h>

#include "misc_log_ex.h"

static void disabled_trace_statement(benchmark::State &state)
{
  el::ext::Loggers::setCategories("*:WARNING", true);
  for (auto _ : state)
    MCTRACE("wallet.wallet2", "never built " << state.iterations());
}
BENCHMARK(disabled_trace_statement);

static void cached_category_refusal(benchmark::State &state)
{
  // Debug passes the fast step (a net rule allows it) and is refused by the cache.
  el::ext::Loggers::setCategories("*:WARNING,net.*:DEBUG", true);
  for (auto _ : state)
    benchmark::DoNotOptimize(el::ext::Loggers::allowed(el::Level::Debug, "wallet.wallet2"));
}
BENCHMARK(cached_category_refusal);

static void rule_parse_preset_zero(benchmark::State &state)
{
  const char *rules = clog_preset(0);
  for (auto _ : state)
    el::ext::Loggers::setCategories(rules, true);
}
BENCHMARK(rule_parse_preset_zero);
