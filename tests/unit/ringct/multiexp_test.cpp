/*
 * Tests the multi-scalar multiplications, which add up many scalar times point products: Straus,
 * Pippenger and two Bos-Coster variants. naive_sum computes the expected key one product at a
 * time, term_source makes repeatable input from a seed, and check_every_algorithm compares the
 * algorithms with the naive result on one list. The remaining tests cover short lists, zero terms,
 * extreme scalars, the layout and limits of the caches, the window-width table and use from
 * several threads. Failures are checked through expect_failure, which wants both the exception and
 * its log entry.
 */
#include "ringct/multiexp.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log_records.h"
#include "crypto/key_test_util.h"
#include "ringct/rctOps.h"
#include "rct_test_util.h"

namespace
{
namespace multiexp_test
{
namespace
{
  using terms_t = std::vector<rct::MultiexpData>;

  // Captures the log of the categories listed. expect_failure looks in "multiexp" unless told
  // otherwise, and in "default" for the decoding constructor.
  class multiexp_records : public common_test::log_records
  {
  public:
    multiexp_records() : common_test::log_records("*:WARNING", {"multiexp", "default", "ringct"}) {}
  };

  // The call throws std::runtime_error with the message and leaves it in
  // the log under the category.
  void expect_failure(const std::function<void()> &call, const std::string &message,
                      const std::string &category = "multiexp")
  {
    // Must exist before the call, since the message is logged while the call runs.
    multiexp_records records;
    try
    {
      call();
      ADD_FAILURE() << "no exception, expected " << message;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_EQ(message, e.what());
    }
    const std::vector<std::string> logged = records.messages(category);
    // The logged text must equal the message exactly, but other entries may stand beside it.
    EXPECT_NE(std::find(logged.begin(), logged.end(), message), logged.end()) << message;
  }

  // Takes the key by value because sc_reduce32 works in place; the caller's scalar stays as it
  // was. The result lies in the range from 0 to l - 1.
  rct::key reduced(rct::key k)
  {
    sc_reduce32(k.bytes);
    return k;
  }

  // Uses EXPECT because a gtest ASSERT returns without a value and so cannot stand in a function
  // that returns one. After a failed decoding the test goes on, already marked as failed.
  ge_p3 decode(const rct::key &k)
  {
    ge_p3 p;
    EXPECT_EQ(0, ge_frombytes_vartime(&p, k.bytes));
    return p;
  }

  // Points are compared in this form because one point has many ge_p3 representations but a single
  // canonical encoding.
  rct::key encode(const ge_p3 &p)
  {
    rct::key k;
    ge_p3_tobytes(k.bytes, &p);
    return k;
  }

  // Test data from a seeded generator; the seed is printed with failures.
  class term_source
  {
  public:
    explicit term_source(uint64_t seed) : m_rng(seed) {}

    // Four 64-bit words fill the 32 bytes, so any 256-bit value can come out. As l is just above
    // 2^252, about 15 in 16 of them are larger than l and exercise the unreduced case.
    rct::key full_scalar()
    {
      rct::key k;
      for (size_t i = 0; i < 32; i += 8)
      {
        const uint64_t w = m_rng();
        memcpy(k.bytes + i, &w, 8);
      }
      return k;
    }
    rct::key scalar() { return reduced(full_scalar()); }
    // A point of the prime-order subgroup.
    rct::key point() { return rct::scalarmultBaseKey(scalar()); }
    // A point with a non-zero component of small order: the map to the
    // curve without the factor 8 lands anywhere in the full group.
    rct::key mixed_point()
    {
      // The full group is eight times the size of the prime-order one, so roughly one candidate in
      // eight falls into the main subgroup and is drawn again.
      for (;;)
      {
        const rct::key seed = full_scalar();
        ge_p2 p2;
        ge_fromfe_frombytes_vartime(&p2, seed.bytes);
        rct::key k;
        ge_tobytes(k.bytes, &p2);
        if (!rct::isInMainSubgroup(k))
          return k;
      }
    }

    // Unreduced scalars are fine with these points: l times such a point is the identity, so s and
    // s mod l give the same product.
    terms_t prime_order_full_scalars(size_t n)
    {
      terms_t t;
      for (size_t i = 0; i < n; ++i)
        t.emplace_back(full_scalar(), point());
      return t;
    }
    // Here the scalars must be below l. A point of order 8 multiplied by l gives five times that
    // point, not the identity, because l mod 8 is 5; reducing a scalar later would change the sum.
    terms_t mixed_order_reduced_scalars(size_t n)
    {
      terms_t t;
      for (size_t i = 0; i < n; ++i)
        t.emplace_back(scalar(), mixed_point());
      return t;
    }

  private:
    std::mt19937_64 m_rng;
  };

  // Σ (s_i mod l)·P_i one multiplication at a time. For points with a
  // small-order part the scalars must already be reduced.
  rct::key naive_sum(const terms_t &terms)
  {
    // Starting from the identity makes the sum of an empty list the identity, which is also what
    // straus and pippenger must return for it.
    rct::key sum = rct::identity();
    for (const rct::MultiexpData &t : terms)
      sum = rct::addKeys(sum, rct::scalarmultKey(encode(t.point), reduced(t.scalar)));
    return sum;
  }

  // Sizes at both sides of every algorithm and window-width threshold.
  const size_t term_counts[] = {0,   1,   2,   12,  13,  14,  28,   29,   30,   82,   83,   84,   94,   95,  96,
                                184, 185, 186, 231, 232, 233, 464, 465, 466, 1179, 1180, 1181, 2048, 2294, 2295, 2296};

  void check_every_algorithm(const terms_t &terms, bool reduced_scalars, uint64_t seed)
  {
    const size_t n = terms.size();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " terms");
    const rct::key expected = naive_sum(terms);

    EXPECT_EQ(expected, rct::straus(terms));
    EXPECT_EQ(expected, rct::straus(terms, rct::straus_init_cache(terms)));
    // The result must not depend on how the list is cut into blocks. n + 1 is larger than the
    // list, so everything fits in one block.
    for (size_t block : {size_t(1), size_t(192), n + 1})
      EXPECT_EQ(expected, rct::straus(terms, nullptr, block)) << "block " << block;

    EXPECT_EQ(expected, rct::pippenger(terms));
    // For a single term n / 2 would be 0, and pippenger_init_cache takes a count of 0 as all the
    // points from the offset on, so no partial cache would be tested.
    if (n > 1)
    {
      // Usable size below n: the first half from the cache, the rest not.
      EXPECT_EQ(expected, rct::pippenger(terms, rct::pippenger_init_cache(terms), n / 2));
      // Here the cache itself is short. Unlike straus, pippenger accepts that and takes the points
      // past it from the terms.
      EXPECT_EQ(expected, rct::pippenger(terms, rct::pippenger_init_cache(terms, 0, n / 2)));
    }
    // All the widths pippenger accepts, whatever the table would choose for n; 10 is refused in
    // the cache test.
    for (size_t c = 1; c <= 9; ++c)
      EXPECT_EQ(expected, rct::pippenger(terms, nullptr, 0, c)) << "c = " << c;

    // The Bos-Coster functions are compared for scalars below l only. The plain one needs at least
    // two terms and the robust one at least one; with fewer they throw.
    if (!reduced_scalars)
      return;
    if (n >= 2)
    {
      EXPECT_EQ(expected, rct::bos_coster_heap_conv(terms));
    }
    if (n >= 1)
    {
      EXPECT_EQ(expected, rct::bos_coster_heap_conv_robust(terms));
    }
  }
}

TEST(multiexp, every_algorithm_matches_the_naive_sum_on_prime_order_points_with_full_scalars)
{
  for (size_t n : term_counts)
  {
    const uint64_t seed = 1000 + n;
    term_source source(seed);
    // Passing false leaves out the Bos-Coster functions, as these scalars can exceed l.
    check_every_algorithm(source.prime_order_full_scalars(n), false, seed);
  }
}

TEST(multiexp, every_algorithm_matches_the_naive_sum_with_reduced_scalars)
{
  for (size_t n : term_counts)
  {
    const uint64_t seed = 2000 + n;
    term_source source(seed);
    terms_t terms = source.prime_order_full_scalars(n);
    // Same kind of points as in the previous test, with the scalars brought below l so that the
    // Bos-Coster functions take part.
    for (rct::MultiexpData &t : terms)
      t.scalar = reduced(t.scalar);
    check_every_algorithm(terms, true, seed);
  }
}

TEST(multiexp, every_algorithm_matches_the_naive_sum_on_points_with_a_small_order_part)
{
  for (size_t n : term_counts)
  {
    const uint64_t seed = 3000 + n;
    term_source source(seed);
    check_every_algorithm(source.mixed_order_reduced_scalars(n), true, seed);
  }
}

TEST(multiexp, empty_and_single_term_lists)
{
  const terms_t none;
  EXPECT_EQ(rct::identity(), rct::straus(none));
  EXPECT_EQ(rct::identity(), rct::pippenger(none));
  expect_failure([&] { rct::bos_coster_heap_conv(none); }, "Not enough points");
  expect_failure([&] { rct::bos_coster_heap_conv_robust(none); }, "Not enough points");

  term_source source(1);
  const terms_t one = {rct::MultiexpData(source.scalar(), source.point())};
  expect_failure([&] { rct::bos_coster_heap_conv(one); }, "Not enough points");
  // The robust variant accepts the single term that the plain one has just refused.
  EXPECT_EQ(naive_sum(one), rct::bos_coster_heap_conv_robust(one));
}

TEST(multiexp, zero_scalars_and_identity_points_add_nothing)
{
  term_source source(2);
  terms_t base;
  for (int i = 0; i < 5; ++i)
    base.emplace_back(source.scalar(), source.point());
  const rct::key expected = naive_sum(base);

  struct case_t
  {
    const char *name;
    rct::MultiexpData extra;
  };
  const case_t cases[] = {
      {"zero scalar", rct::MultiexpData(rct::key{{0}}, source.point())},
      {"identity point", rct::MultiexpData(source.scalar(), rct::identity())},
      {"both", rct::MultiexpData(rct::key{{0}}, rct::identity())},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Front, middle and end of the five base terms, so an algorithm that skips a term must still
    // pair the later scalars with their own points.
    for (size_t at : {size_t(0), size_t(2), base.size()})
    {
      terms_t terms = base;
      terms.insert(terms.begin() + at, c.extra);
      EXPECT_EQ(expected, rct::straus(terms));
      EXPECT_EQ(expected, rct::pippenger(terms));
      EXPECT_EQ(expected, rct::bos_coster_heap_conv_robust(terms));
      // A zero scalar left on the heap would never leave it.
      EXPECT_EQ(expected, rct::bos_coster_heap_conv(terms));
    }
  }

  // With zero scalars alone nothing is left to add, and the result must be the identity instead of
  // a failure.
  terms_t zeros;
  for (int i = 0; i < 4; ++i)
    zeros.emplace_back(rct::key{{0}}, source.point());
  EXPECT_EQ(rct::identity(), rct::straus(zeros));
  EXPECT_EQ(rct::identity(), rct::pippenger(zeros));
  EXPECT_EQ(rct::identity(), rct::bos_coster_heap_conv(zeros));
  EXPECT_EQ(rct::identity(), rct::bos_coster_heap_conv_robust(zeros));
  // Cut to one term, which leaves the robust variant as the only Bos-Coster function that accepts
  // the list.
  zeros.resize(1);
  EXPECT_EQ(rct::identity(), rct::bos_coster_heap_conv_robust(zeros));
}

TEST(multiexp, scalar_size_edges)
{
  term_source source(3);
  struct case_t
  {
    const char *name;
    rct::key scalar;
  };
  rct::key top_bit{{0}};
  top_bit.bytes[31] = 0x80;
  rct::key all_ones;
  memset(all_ones.bytes, 0xff, 32);
  // Three of the scalars are not reduced: bit 255 alone, all bits set, and l itself, whose product
  // is the identity. 15 is the largest value of a single four-bit digit.
  const case_t cases[] = {
      {"bit 255", top_bit}, {"all 256 bits", all_ones}, {"below 16", rct::d2h(15)}, {"one", rct::d2h(1)},
      {"l", rct::curveOrder()},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    terms_t terms;
    for (int i = 0; i < 3; ++i)
      terms.emplace_back(c.scalar, source.point());
    // Keeps the expected sum away from the identity in the case of l, where the first three
    // products vanish. Otherwise an algorithm that returned nothing but the identity would pass.
    terms.emplace_back(rct::d2h(1), source.point());
    const rct::key expected = naive_sum(terms);
    EXPECT_EQ(expected, rct::straus(terms));
    // Most widths do not divide 256. At 9, for example, 28 full windows cover 252 bits and the
    // last four, bit 255 among them, need a shorter one.
    for (size_t width = 1; width <= 9; ++width)
      EXPECT_EQ(expected, rct::pippenger(terms, nullptr, 0, width)) << "c = " << width;
  }
}

TEST(multiexp, caches_cover_their_first_points)
{
  term_source source(4);
  terms_t terms;
  for (int i = 0; i < 20; ++i)
    terms.emplace_back(source.scalar(), source.point());
  const std::shared_ptr<rct::straus_cached_data> straus_cache = rct::straus_init_cache(terms);
  const std::shared_ptr<rct::pippenger_cached_data> pippenger_cache = rct::pippenger_init_cache(terms);
  EXPECT_EQ(terms.size(), straus_cache->size);
  EXPECT_EQ(terms.size(), pippenger_cache->size);

  // Alignment the caches promise.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(straus_cache->multiples) % 4096);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pippenger_cache->cached_points) % 4096);

  // Caches are matched to the terms by position, so a shorter list may use a longer cache if it
  // starts with the same points in the same order.
  terms_t fewer(terms.begin(), terms.begin() + 12);
  EXPECT_EQ(naive_sum(fewer), rct::straus(fewer, straus_cache));
  EXPECT_EQ(naive_sum(fewer), rct::pippenger(fewer, pippenger_cache));
  // Five points come from the cache and the other seven from the terms.
  EXPECT_EQ(naive_sum(fewer), rct::pippenger(fewer, pippenger_cache, 5));

  // Eleven cached points for twelve terms: straus wants the whole list covered and throws.
  const std::shared_ptr<rct::straus_cached_data> small = rct::straus_init_cache(terms, 11);
  expect_failure([&] { rct::straus(fewer, small); }, "Cache is too small");
  expect_failure([&] { rct::pippenger(terms, pippenger_cache, terms.size() + 1); }, "Cache is too small");
  // The cache test comes before the width test.
  expect_failure([&] { rct::pippenger(terms, pippenger_cache, terms.size() + 1, 10); }, "Cache is too small");
  expect_failure([&] { rct::pippenger(terms, nullptr, 0, 10); }, "c is too large");

  expect_failure([&] { rct::straus_init_cache(terms, terms.size() + 1); }, "Bad cache base data");
  expect_failure([&] { rct::pippenger_init_cache(terms, terms.size() + 1); }, "Bad cache base data");
  // An offset of 5 and a count of 16 would end at 21, one past the 20 terms, though each number is
  // in range by itself.
  expect_failure([&] { rct::pippenger_init_cache(terms, 5, terms.size() - 4); }, "Bad cache base data");
  // An offset at the very end is allowed and gives an empty cache. With offset 5 the count 0 means
  // the rest, 20 - 5 = 15 points.
  EXPECT_EQ(0u, rct::pippenger_init_cache(terms, terms.size(), 0)->size);
  EXPECT_EQ(15u, rct::pippenger_init_cache(terms, 5, 0)->size);

  // One cached point takes 160 bytes. The Straus cache keeps 15 multiples of it, 15 * 160 = 2400,
  // and the Pippenger cache just the point.
  EXPECT_EQ(2400u, rct::straus_cache_bytes(rct::straus_init_cache(terms, 1)));
  EXPECT_EQ(160u, rct::pippenger_cache_bytes(rct::pippenger_init_cache(terms, 0, 1)));
}

TEST(multiexp, straus_cache_holds_every_digit_multiple_digit_major)
{
  term_source source(5);
  terms_t terms;
  for (int i = 0; i < 3; ++i)
    terms.emplace_back(source.scalar(), source.point());
  const std::shared_ptr<rct::straus_cached_data> cache = rct::straus_init_cache(terms);
  for (size_t d = 1; d <= 15; ++d)
    for (size_t j = 0; j < terms.size(); ++j)
    {
      // cached + identity, encoded, is the cached point itself.
      ge_p3 id = decode(rct::identity());
      ge_p1p1 t;
      // The multiple d of term j is at (d - 1) * size + j, so all the points for one digit lie
      // together. With three terms, twice the second point is at index 1 * 3 + 1 = 4.
      ge_add(&t, &id, &cache->multiples[(d - 1) * cache->size + j]);
      ge_p3 p;
      ge_p1p1_to_p3(&p, &t);
      EXPECT_EQ(rct::scalarmultKey(encode(terms[j].point), rct::d2h(d)), encode(p)) << d << " " << j;
    }
}

TEST(multiexp, window_width_table_bounds)
{
  struct case_t
  {
    size_t n;
    size_t c;
  };
  // Pairs on both sides of each change of width, so 13 terms still use 2 and 14 use 3. The width
  // stops growing at 9, the largest that pippenger accepts.
  const case_t cases[] = {{0, 2},   {1, 2},   {13, 2},  {14, 3},   {29, 3},   {30, 4},   {83, 4},
                          {84, 5},  {185, 5}, {186, 6}, {465, 6},  {466, 7},  {1180, 7}, {1181, 8},
                          {2295, 8}, {2296, 9}, {100000, 9}};
  for (const case_t &c : cases)
    EXPECT_EQ(c.c, rct::pippenger_window_width(c.n)) << c.n;
}

TEST(multiexp, pow2_bits)
{
  rct::key expected{{0}};
  expected.bytes[0] = 1;
  EXPECT_EQ(expected, rct::pow2(0));
  expected = rct::key{{0}};
  expected.bytes[31] = 0x80;
  EXPECT_EQ(expected, rct::pow2(255));
  expected = rct::key{{0}};
  // Bit n is bit n mod 8 of byte n / 8: 65 is bit 1 of byte 8. By the same rule 256 would fall in
  // byte 32, past the end of the key, and is refused.
  expected.bytes[8] = 0x02;
  EXPECT_EQ(expected, rct::pow2(65));
  expect_failure([] { rct::pow2(256); }, "Invalid pow2 argument");
}

TEST(multiexp, bos_coster_special_scalars)
{
  term_source source(6);
  // Two equal largest scalars: their difference leaves the heap at once.
  const rct::key s = source.scalar();
  terms_t equal = {rct::MultiexpData(s, source.point()), rct::MultiexpData(s, source.point()),
                   rct::MultiexpData(source.scalar(), source.point())};
  EXPECT_EQ(naive_sum(equal), rct::bos_coster_heap_conv(equal));
  EXPECT_EQ(naive_sum(equal), rct::bos_coster_heap_conv_robust(equal));

  // 2^200 + 1 against 3: the halvings split off the low bit first.
  rct::key big = rct::pow2(200);
  big.bytes[0] |= 1;
  // Only the robust variant runs on this list. Taking 3 away from 2^200 again and again would need
  // about 2^200 / 3 steps, so the larger scalar has to be halved instead.
  const terms_t lopsided = {rct::MultiexpData(big, source.point()), rct::MultiexpData(rct::d2h(3), source.point())};
  EXPECT_EQ(rct::straus(lopsided), rct::bos_coster_heap_conv_robust(lopsided));
  EXPECT_EQ(naive_sum(lopsided), rct::bos_coster_heap_conv_robust(lopsided));
}

TEST(multiexp, decoding_constructor_refuses_a_non_point)
{
  // This error is logged under "default", not "multiexp", hence the third argument.
  expect_failure([] { rct::MultiexpData(rct::d2h(1), rct_test::undecodable()); }, "ge_frombytes_vartime failed",
                 "default");
  const rct::MultiexpData ok(rct::d2h(1), rct::G);
  EXPECT_EQ(rct::G, encode(ok.point));
}

TEST(multiexp, caches_are_shared_by_threads)
{
  term_source source(7);
  terms_t terms;
  for (int i = 0; i < 64; ++i)
    terms.emplace_back(source.scalar(), source.point());
  const rct::key expected = naive_sum(terms);
  const auto straus_cache = rct::straus_init_cache(terms);
  const auto pippenger_cache = rct::pippenger_init_cache(terms);
  std::vector<std::thread> threads;
  // Ints and not bools: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring results would race. The size is fixed before the threads start, so no element
  // moves.
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      ok[i] = rct::straus(terms, straus_cache) == expected && rct::pippenger(terms, pippenger_cache) == expected;
    });
  // All threads must be joined before ok is read and before the locals they refer to are
  // destroyed.
  for (std::thread &t : threads)
    t.join();
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(ok[i]) << i;
}
}  // namespace multiexp_test
}
