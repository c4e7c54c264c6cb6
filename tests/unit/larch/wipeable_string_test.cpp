/*
 * Checks that larch's wipeable_string, memwipe and tools::scrubbed leave no secret bytes behind,
 * along with the string's ordinary behaviour. The global operators new and delete are replaced for
 * the whole program and report to a probe. While a probe is active on a thread, it records new
 * blocks and inspects them just before they go back to malloc. Wiping inside a buffer that stays
 * allocated is checked by reading that buffer directly. Test code that allocates for itself must
 * stay outside the life of a probe, or its own leftovers are counted too.
 */
#include "wipeable_string.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
namespace wipeable_string_test
{
// Watches the heap blocks that this thread allocates while a probe is active
// and checks, when each one is released, whether any byte in it is non-zero.
// A secret that reaches the allocator unwiped shows up as a dirty release.
namespace
{
  class release_probe
  {
  public:
    // Only one probe per thread can be active. The destructor sets the pointer to null rather than
    // to an earlier probe, so a nested one would end the watch of the outer one.
    release_probe() { active = this; }
    ~release_probe() { active = nullptr; }
    release_probe(const release_probe &) = delete;
    release_probe &operator=(const release_probe &) = delete;

    std::size_t released = 0;
    std::size_t released_dirty = 0;

    // Watched blocks start zeroed, so that a byte found set at release was
    // written by the program, not left over in the allocator.
    static void on_new(void *p, std::size_t n) noexcept
    {
      // Without a probe on this thread the block passes untouched. When the table is full, a new
      // block is neither zeroed nor recorded, and its release is not counted.
      release_probe *probe = active;
      if (probe && probe->watched_count < probe->watched.size())
      {
        std::memset(p, 0, n);
        probe->watched[probe->watched_count++] = {p, n};
      }
    }

    static void on_delete(void *p) noexcept
    {
      release_probe *probe = active;
      if (!probe || !p)
        return;
      // A block that was allocated before the probe began is not in the table, so its release goes
      // uncounted whatever it holds.
      for (std::size_t i = 0; i < probe->watched_count; ++i)
      {
        if (probe->watched[i].ptr != p)
          continue;
        const auto *bytes = static_cast<const unsigned char *>(p);
        bool dirty = false;
        // The whole requested size is scanned, so bytes beyond a string's current length but
        // within its capacity count as well.
        for (std::size_t k = 0; k < probe->watched[i].size; ++k)
          dirty |= bytes[k] != 0;
        ++probe->released;
        probe->released_dirty += dirty ? 1 : 0;
        // The last entry fills the gap, as the order of entries does not matter. The entry must
        // go, because malloc may hand out the same address again.
        probe->watched[i] = probe->watched[--probe->watched_count];
        return;
      }
    }

  private:
    struct block
    {
      void *ptr;
      std::size_t size;
    };
    // Being thread-local, the pointer needs no lock, and allocations made by other threads do not
    // reach the probe.
    static thread_local release_probe *active;
    // The table is a fixed array because it is filled from inside operator new: a growing
    // container would allocate and so call back into the probe.
    std::array<block, 256> watched{};
    std::size_t watched_count = 0;
  };

  thread_local release_probe *release_probe::active = nullptr;

  void *allocate(std::size_t n)
  {
    // malloc(0) may return null, but operator new must return a real pointer even for size zero.
    // The probe still gets the true size, so the spare byte is not inspected.
    void *p = std::malloc(n ? n : 1);
    if (!p)
      throw std::bad_alloc();
    release_probe::on_new(p, n);
    return p;
  }

  void release(void *p) noexcept
  {
    // The probe reads the block, so it has to run before free().
    release_probe::on_delete(p);
    std::free(p);
  }
}

}  // namespace wipeable_string_test
}

// The replacements are global by definition: they stand in for the library's.
void *operator new(std::size_t n) { return wipeable_string_test::allocate(n); }
void *operator new[](std::size_t n) { return wipeable_string_test::allocate(n); }
void operator delete(void *p) noexcept { wipeable_string_test::release(p); }
void operator delete[](void *p) noexcept { wipeable_string_test::release(p); }
// The size passed by the compiler is not needed, since the probe recorded it at allocation.
void operator delete(void *p, std::size_t) noexcept { wipeable_string_test::release(p); }
void operator delete[](void *p, std::size_t) noexcept { wipeable_string_test::release(p); }
// Every form that pairs with the ones above goes through the same allocator.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
  // allocate() reports failure by throwing, and an exception leaving a noexcept function would end
  // the program, so it is turned into the null that this form promises.
  try
  {
    return wipeable_string_test::allocate(n);
  }
  catch (...)
  {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &tag) noexcept { return operator new(n, tag); }
void operator delete(void *p, const std::nothrow_t &) noexcept { wipeable_string_test::release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { wipeable_string_test::release(p); }

namespace
{
namespace wipeable_string_test
{

namespace
{
  using larch::wipeable_string;

  const char secret[] = "correct horse battery staple";

  // This makes an ordinary copy that is not wiped, so calling it under an active probe could
  // itself cause a dirty release.
  std::string content(const wipeable_string &s) { return std::string(s.data(), s.size()); }

  bool zero_between(const char *p, std::size_t begin, std::size_t end)
  {
    for (std::size_t i = begin; i < end; ++i)
    {
      if (p[i] != 0)
        return false;
    }
    return true;
  }
}

TEST(wipeable_string, release_probe_sees_an_unwiped_buffer)
{
  // The probe must be able to fail, or the tests below prove nothing.
  release_probe probe;
  {
    // The iterators give the length up front, so the vector allocates once: 28 letters and the
    // closing NUL. It frees them unwiped, which gives exactly one release, and that one dirty.
    std::vector<char> plain(secret, secret + sizeof(secret));
  }
  EXPECT_EQ(1u, probe.released);
  EXPECT_EQ(1u, probe.released_dirty);
}

TEST(wipeable_string, every_released_buffer_is_zero)
{
  // Its own array holds pointers, so it is made and freed outside the probe.
  std::vector<wipeable_string> fields;
  // Eight slots are enough for the stale field and the four words of the secret, so the array does
  // not grow while a probe is active.
  fields.reserve(8);
  struct case_t
  {
    const char *name;
    std::function<void(wipeable_string &)> change;
  };
  const case_t cases[] = {
    {"destruction only", [](wipeable_string &) {}},
    {"push_back past capacity", [](wipeable_string &s) { s.push_back('!'); s += '?'; }},
    {"append", [](wipeable_string &s) { s.append(" and more secret text"); }},
    {"reserve", [](wipeable_string &s) { s.reserve(4096); }},
    {"resize up", [](wipeable_string &s) { s.resize(1000); }},
    {"resize down", [](wipeable_string &s) { s.resize(3); }},
    {"clear", [](wipeable_string &s) { s.clear(); }},
    {"pop_back", [](wipeable_string &s) { s.pop_back(); }},
    {"trim", [](wipeable_string &s) { s = wipeable_string("  pass word  "); s.trim(); }},
    {"copy assignment from longer", [](wipeable_string &s) {
       const wipeable_string longer("a much longer secret than the one before it");
       s = longer;
     }},
    {"move assignment", [](wipeable_string &s) { s = wipeable_string("other secret"); }},
    {"copy construction", [](wipeable_string &s) { wipeable_string copy(s); copy.push_back('x'); }},
    {"move construction", [](wipeable_string &s) { wipeable_string taken(std::move(s)); }},
    {"split", [&fields](wipeable_string &s) {
       // This field is allocated under the probe, so dropping it is checked too. The clear() after
       // the split releases the new fields while the probe still watches.
       fields.emplace_back("stale field");
       s.split(fields);
       fields.clear();
     }},
    {"parse_hexstr success", [](wipeable_string &s) { s = wipeable_string("00ff7a"); (void)s.parse_hexstr(); }},
    {"parse_hexstr abandoned", [](wipeable_string &s) { s = wipeable_string("00ff7g"); (void)s.parse_hexstr(); }},
  };
  for (const case_t &c : cases)
  {
    // The counts are copied out so that the expectations, which may allocate for their messages,
    // run after the probe has ended. The innermost block destroys the string before the counts are
    // read, so its last buffer is included.
    std::size_t released = 0, dirty = 0;
    {
      release_probe probe;
      {
        wipeable_string s(secret);
        c.change(s);
      }
      released = probe.released;
      dirty = probe.released_dirty;
    }
    // Without a release the zero count below would prove nothing.
    EXPECT_GT(released, 0u) << c.name;
    EXPECT_EQ(0u, dirty) << c.name;
  }
}

TEST(wipeable_string, construction_from_std_string_rvalue_wipes_the_source)
{
  std::string source(secret);
  // Address and length are taken before the move, since afterwards the source reports a length of
  // 0.
  const char *old_bytes = source.data();
  const std::size_t old_size = source.size();
  const wipeable_string taken(std::move(source));
  EXPECT_EQ(secret, content(taken));
  EXPECT_TRUE(source.empty());
  // clear() keeps the source's buffer, so its former bytes can be read.
  EXPECT_EQ(old_bytes, source.data());
  EXPECT_TRUE(zero_between(old_bytes, 0, old_size));
}

TEST(wipeable_string, shrinking_zeroes_the_bytes_cut_off_in_place)
{
  struct case_t
  {
    const char *name;
    const char *initial;
    std::function<void(wipeable_string &)> change;
    const char *expected;
  };
  // trim removes spaces only. In "  ab c \t" the tab ends the search from the right, so the space
  // before it stays too: the text moves two places to the left, its length drops from 8 to 6, and
  // the last two bytes must then be zero.
  const case_t cases[] = {
    {"resize", "abcdef", [](wipeable_string &s) { s.resize(1); }, "a"},
    {"pop_back", "ab", [](wipeable_string &s) { EXPECT_EQ('b', s.pop_back()); }, "a"},
    {"clear", "abcdef", [](wipeable_string &s) { s.clear(); }, ""},
    {"trim both ends", "  ab c \t", [](wipeable_string &s) { s.trim(); }, "ab c \t"},
    {"trim spaces only", "   ", [](wipeable_string &s) { s.trim(); }, ""},
    {"trim trailing", "pw   ", [](wipeable_string &s) { s.trim(); }, "pw"},
    {"copy assignment from shorter", "abcdef", [](wipeable_string &s) {
       const wipeable_string shorter("xy");
       s = shorter;
     }, "xy"},
  };
  for (const case_t &c : cases)
  {
    wipeable_string s(c.initial);
    const char *buffer = s.data();
    const std::size_t old_size = s.size();
    c.change(s);
    EXPECT_EQ(c.expected, content(s)) << c.name;
    // This has to stop the test on failure: if the string had moved to another buffer, the next
    // check would read freed memory.
    ASSERT_EQ(buffer, s.data()) << c.name << ": shrinking must not reallocate";
    EXPECT_TRUE(zero_between(buffer, s.size(), old_size)) << c.name;
  }
}

TEST(wipeable_string, capacity_grows_to_exactly_what_is_needed)
{
  // Growth has no spare room, so a push_back at full capacity reallocates. Callers that append
  // piece by piece should reserve first. A copy takes the size, not the capacity: 6 here, although
  // the source has room for 10.
  wipeable_string s("abc");
  EXPECT_EQ(3u, s.capacity());
  s.push_back('d');
  EXPECT_EQ(4u, s.capacity());
  s.reserve(10);
  EXPECT_EQ(10u, s.capacity());
  EXPECT_EQ("abcd", content(s));
  s.resize(6);
  EXPECT_EQ(std::string("abcd\0\0", 6), content(s));
  const wipeable_string copy(s);
  EXPECT_EQ(6u, copy.capacity());
  wipeable_string empty;
  EXPECT_EQ(0u, empty.capacity());
}

TEST(wipeable_string, moves_leave_the_source_empty)
{
  wipeable_string a(secret);
  wipeable_string b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(0u, a.capacity());
  wipeable_string c("x");
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(secret, content(c));
  // Through this reference the next two lines assign the string to itself, first by move and then
  // by copy. Both must keep the content, so neither may wipe the target before checking for
  // itself.
  wipeable_string &same = c;
  c = std::move(same);
  c = same;
  EXPECT_EQ(secret, content(c));
}

TEST(wipeable_string, append_refuses_a_size_that_would_overflow)
{
  wipeable_string s("abc");
  // With 3 bytes held, adding max - 3 gives exactly max, which is already refused. The length is
  // far beyond the array passed in, so the refusal must come before any byte is read.
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  try
  {
    s.append(secret, max - s.size());
    FAIL() << "append past the limit passed";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ("Appended data too large", e.what());
  }
  EXPECT_EQ("abc", content(s));
  // One byte less passes the check and fails only in the allocation, after
  // the content was zeroed so that no copy of it is left behind.
  EXPECT_THROW(s.append(secret, max - s.size() - 1), std::length_error);
  // The length is still 3 but the text is gone, so after this kind of failure the string must not
  // be used as if it were unchanged.
  EXPECT_EQ(std::string(3, '\0'), content(s));

  wipeable_string t("abc");
  t.append(secret, 0);
  EXPECT_EQ("abc", content(t));
  EXPECT_EQ(3u, t.capacity());
}

TEST(wipeable_string, pop_back_on_empty_throws)
{
  wipeable_string s;
  try
  {
    s.pop_back();
    FAIL() << "pop_back on an empty string passed";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ("Popping from an empty string", e.what());
  }
}

TEST(wipeable_string, split_yields_the_white_space_separated_fields)
{
  struct case_t
  {
    std::string text;
    std::vector<std::string> fields;
  };
  const case_t cases[] = {
    {" a  bc\td\n", {"a", "bc", "d"}},
    {"", {}},
    {" \t\r\n\v\f", {}},
    {"one", {"one"}},
    {"abandon ability able", {"abandon", "ability", "able"}},
    // Bytes from 0x80 up are never white space, whatever the locale.
    {"\xc3\xa9t\xc3\xa9 \xa0x", {"\xc3\xa9t\xc3\xa9", "\xa0x"}},
  };
  for (const case_t &c : cases)
  {
    const wipeable_string s(c.text);
    // The stale entry shows that split replaces what the output vector held instead of adding to
    // it.
    std::vector<wipeable_string> fields{wipeable_string("stale")};
    s.split(fields);
    std::vector<std::string> got;
    for (const wipeable_string &f : fields)
      got.push_back(content(f));
    EXPECT_EQ(c.fields, got) << '"' << c.text << '"';
    EXPECT_EQ(c.text, content(s));
  }
}

TEST(wipeable_string, parse_hexstr_decodes_only_well_formed_hex)
{
  struct case_t
  {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Upper and lower case may be mixed, but an odd length, a blank or a NUL is refused. Empty input
  // succeeds with an empty string, so callers must test the optional itself and not the length of
  // the result.
  const case_t cases[] = {
    {"0aFf", true, "\x0a\xff"},
    {"", true, ""},
    {"DEADbeef", true, "\xde\xad\xbe\xef"},
    {"0g", false, ""},
    {"abc", false, ""},
    {std::string("0\0", 2), false, ""},
    {"0G", false, ""},
    {" 0a", false, ""},
  };
  for (const case_t &c : cases)
  {
    const boost::optional<wipeable_string> parsed = wipeable_string(c.text).parse_hexstr();
    ASSERT_EQ(c.ok, bool(parsed)) << c.text;
    if (parsed)
    {
      EXPECT_EQ(c.bytes, content(*parsed)) << c.text;
    }
  }
}

TEST(wipeable_string, equality_compares_length_and_bytes)
{
  EXPECT_TRUE(wipeable_string("abc") == wipeable_string("abc"));
  EXPECT_TRUE(wipeable_string() == wipeable_string(""));
  EXPECT_TRUE(wipeable_string("abc") != wipeable_string("abd"));
  EXPECT_TRUE(wipeable_string("abc") != wipeable_string("ab"));
  // The length decides, not a closing NUL: compared as C strings these two would be equal.
  EXPECT_TRUE(wipeable_string(std::string("a\0b", 3)) != wipeable_string("a"));
}

TEST(memwipe, zeroes_the_range_and_returns_it)
{
  EXPECT_EQ(nullptr, memwipe(nullptr, 0));
  char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Bytes 2 to 5 are wiped, and the neighbours on both sides must survive. The return value is the
  // start of the range, and a length of zero changes nothing.
  EXPECT_EQ(bytes + 2, memwipe(bytes + 2, 4));
  const char expected[8] = {1, 2, 0, 0, 0, 0, 7, 8};
  EXPECT_EQ(0, std::memcmp(expected, bytes, sizeof(bytes)));
  EXPECT_EQ(bytes, memwipe(bytes, 0));
  EXPECT_EQ(1, bytes[0]);
}

TEST(scrubbed, destruction_zeroes_the_value)
{
  using secret_bytes = tools::scrubbed<std::array<unsigned char, 32>>;
  static_assert(sizeof(secret_bytes) == 32, "scrubbed must keep the layout of its value");
  // The object is built in a plain array that outlives it, so its bytes can still be inspected
  // after the explicit destructor call. The non-zero fill matters, because a value that was zero
  // anyway would pass without any wiping.
  alignas(secret_bytes) unsigned char storage[sizeof(secret_bytes)];
  auto *value = new (storage) secret_bytes();
  value->fill(0xA5);
  value->~secret_bytes();
  EXPECT_TRUE(zero_between(reinterpret_cast<const char *>(storage), 0, sizeof(storage)));
}
}  // namespace wipeable_string_test
}
