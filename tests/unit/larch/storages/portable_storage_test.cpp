/*
 * Checks portable_storage directly: how entries, sections and arrays are created, replaced, walked
 * and read, and which handles stay usable. Calls that create or find something hand back pointers
 * into the tree, and later calls take these as the place to work in, with a null section standing
 * for the root in most of them. Missing names are reported by false or null, while a value that
 * cannot be converted throws. The last test follows the log category from the storage, the single
 * read or the load function to the record of a refused conversion.
 */
#include "storages/portable_storage.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "serialization/keyvalue_serialization.h"
#include "storages/portable_storage_template_helper.h"
#include "storage_test_util.h"

namespace
{
namespace portable_storage_test
{
using namespace larch::serialization;
using storage_test::records;

namespace
{
  // Copies the names as the map yields them, without sorting, so the result shows the container's
  // own order.
  std::vector<std::string> names_in_order(const section& s)
  {
    std::vector<std::string> out;
    for (const auto& kv : s.m_entry_map)
      out.push_back(kv.first);
    return out;
  }
}

// Shows how long a section handle lasts: it survives new siblings, but not the replacement of its
// own entry.
TEST(portable_storage, set_value_replaces_any_alternative_and_keeps_handles_of_siblings)
{
  portable_storage ps;
  // The last argument asks for the section to be created when it is missing; with false the same
  // call only looks it up.
  portable_storage::hsection sub = ps.open_section("sub", nullptr, true);
  ASSERT_NE(nullptr, sub);
  ASSERT_TRUE(ps.set_value("x", std::uint32_t(7), sub));
  // Inserting siblings does not move the section.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(ps.set_value("n" + std::to_string(i), std::uint64_t(i), nullptr));
  EXPECT_EQ(sub, ps.open_section("sub", nullptr, false));

  // A 64-bit value over a 32-bit one changes the entry's type.
  ASSERT_TRUE(ps.set_value("x", std::uint64_t(9), sub));
  // The entry takes the type of the new value instead of converting that value to the type it
  // held.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(*ps.find_storage_entry("x", sub)));

  // A string over a section drops the section with everything below it.
  std::string text = "abc";
  // This destroys the section that sub points to, so sub must not be used after this line.
  ASSERT_TRUE(ps.set_value("sub", std::move(text), nullptr));
  EXPECT_TRUE(text.empty()) << "stored strings are moved in";
  EXPECT_EQ(std::string("abc"), std::get<std::string>(*ps.find_storage_entry("sub", ps.root())));
  // The name exists but now holds a string, and without the create flag such an entry is not
  // turned back into a section.
  EXPECT_EQ(nullptr, ps.open_section("sub", nullptr, false));
}

// An empty name, or a null parent where one is required, makes these calls return false or null
// without adding an entry or logging.
TEST(portable_storage, empty_names_and_null_sections_insert_nothing)
{
  records rec;
  portable_storage ps;
  EXPECT_FALSE(ps.set_value("", std::uint64_t(1), nullptr));
  EXPECT_EQ(nullptr, ps.insert_new_entry_get_storage_entry("a", nullptr, std::uint64_t(1)));
  EXPECT_EQ(nullptr, ps.insert_new_section("a", nullptr));
  EXPECT_EQ(nullptr, ps.open_section("", nullptr, true));
  EXPECT_EQ(nullptr, ps.insert_first_value("", std::uint64_t(1), nullptr));
  section* child = nullptr;
  EXPECT_EQ(nullptr, ps.insert_first_section("", child, nullptr));
  EXPECT_TRUE(ps.root_section().m_entry_map.empty());
  EXPECT_TRUE(rec.take().empty());

  // A null section writes into the root, except for the lookups that take none.
  ASSERT_TRUE(ps.set_value("r", true, nullptr));
  // set_value takes null as the root, but find_storage_entry does not, so a caller has to pass
  // root() to find what was just stored.
  EXPECT_EQ(nullptr, ps.find_storage_entry("r", nullptr));
  EXPECT_NE(nullptr, ps.find_storage_entry("r", ps.root()));
}

// An existing entry wins: the 5 passed in is dropped, and the returned pointer leads to the string
// already there.
TEST(portable_storage, insert_new_entry_returns_existing_entry_unchanged)
{
  portable_storage ps;
  ASSERT_TRUE(ps.set_value("a", std::string("keep"), nullptr));
  storage_entry* e = ps.insert_new_entry_get_storage_entry("a", ps.root(), std::uint64_t(5));
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(std::string("keep"), std::get<std::string>(*e));
}

// Contrasts insert_new_section, which refuses an entry of another kind and logs it, with
// open_section, which replaces such an entry when asked to create.
TEST(portable_storage, sections_open_insert_and_refuse_as_the_entry_kind_says)
{
  records rec;
  portable_storage ps;
  portable_storage::hsection s = ps.insert_new_section("s", ps.root());
  ASSERT_NE(nullptr, s);
  ASSERT_TRUE(ps.set_value("k", std::uint64_t(1), s));
  // An existing section comes back with its entries.
  EXPECT_EQ(s, ps.insert_new_section("s", ps.root()));
  EXPECT_EQ(1u, s->m_entry_map.size());

  ASSERT_TRUE(ps.set_value("str", std::string("v"), nullptr));
  EXPECT_EQ(nullptr, ps.insert_new_section("str", ps.root()));
  EXPECT_EQ((std::vector<std::string>{
              "Exception at [portable_storage::insert_new_section], what=boost::bad_get: failed value get using boost::get"}),
    rec.take());
  // The refused insertion left the string in place.
  EXPECT_EQ(std::string("v"), std::get<std::string>(*ps.find_storage_entry("str", ps.root())));

  EXPECT_EQ(nullptr, ps.open_section("str", nullptr, false));
  EXPECT_TRUE(std::holds_alternative<std::string>(*ps.find_storage_entry("str", ps.root())));
  // With the create flag the string is discarded and an empty section takes its place. No record
  // is logged, so the caller gets no hint that data was dropped.
  portable_storage::hsection replaced = ps.open_section("str", nullptr, true);
  ASSERT_NE(nullptr, replaced);
  EXPECT_TRUE(replaced->m_entry_map.empty());
  EXPECT_TRUE(rec.take().empty());
}

// insert_first_value starts the array over, while insert_next_value appends and accepts only the
// element type the array already has.
TEST(portable_storage, value_arrays_start_anew_append_and_refuse_other_types)
{
  records rec;
  portable_storage ps;
  harray a = ps.insert_first_value("a", std::uint64_t(1), nullptr);
  ASSERT_NE(nullptr, a);
  // The second call returns the same handle although it discards the earlier content, so a remains
  // valid here.
  ASSERT_EQ(a, ps.insert_first_value("a", std::uint64_t(2), nullptr));
  std::uint64_t v = 0;
  ASSERT_NE(nullptr, ps.get_first_value("a", v, nullptr));
  EXPECT_EQ(2u, v);
  EXPECT_FALSE(ps.get_next_value(a, v)) << "the second insert_first_value left one element";

  // Another element type replaces the array's content.
  a = ps.insert_first_value("a", std::string("s"), nullptr);
  ASSERT_NE(nullptr, a);
  ASSERT_TRUE(ps.insert_next_value(a, std::string("t")));
  // The array holds strings by now. Neither a number nor, below, a section is added; each attempt
  // returns false and leaves one record.
  EXPECT_FALSE(ps.insert_next_value(a, std::uint64_t(3)));
  section* child = nullptr;
  EXPECT_FALSE(ps.insert_next_section(a, child));
  EXPECT_EQ((std::vector<std::string>{
              std::string("unexpected type in insert_next_value: ") + typeid(array_entry_t<std::uint64_t>).name(),
              std::string("unexpected type(not 'section') in insert_next_section, type: ") +
                typeid(array_entry_t<std::string>).name()}),
    rec.take());

  std::vector<std::string> got;
  std::string s;
  // The body of the loop sits in its condition. Each pass stores the element just read and then
  // fetches the next: "s" is pushed, "t" is fetched and pushed, and the next fetch returns false.
  for (harray h = ps.get_first_value("a", s, nullptr); h && (got.push_back(s), ps.get_next_value(h, s));)
    ;
  EXPECT_EQ((std::vector<std::string>{"s", "t"}), got);

  // A null array, a scalar under the name and an absent name are all refused without a record.
  EXPECT_FALSE(ps.insert_next_value(nullptr, std::uint64_t(1)));
  ASSERT_TRUE(ps.set_value("scalar", std::uint64_t(1), nullptr));
  EXPECT_EQ(nullptr, ps.get_first_value("scalar", v, nullptr));
  EXPECT_EQ(nullptr, ps.get_first_value("absent", v, nullptr));
  EXPECT_TRUE(rec.take().empty());
}

// Builds an array of three sections, walks it with a handle and a current section, and compares an
// empty array with a missing one.
TEST(portable_storage, section_arrays_walk_and_end_like_absent_names)
{
  portable_storage ps;
  section* child = nullptr;
  harray a = ps.insert_first_section("list", child, nullptr);
  ASSERT_NE(nullptr, a);
  ASSERT_TRUE(ps.set_value("i", std::uint64_t(0), child));
  for (std::uint64_t i = 1; i < 3; ++i)
  {
    // Each insertion points child at the new section, so the value set next goes into that one.
    ASSERT_TRUE(ps.insert_next_section(a, child));
    ASSERT_TRUE(ps.set_value("i", std::uint64_t(i), child));
  }
  std::vector<std::uint64_t> seen;
  section* cur = nullptr;
  for (harray h = ps.get_first_section("list", cur, nullptr); h;)
  {
    // Declared inside the loop with a value outside 0 to 2, so a number left from the section
    // before cannot pass for a successful read.
    std::uint64_t i = 99;
    ASSERT_TRUE(ps.get_value("i", i, cur));
    seen.push_back(i);
    if (!ps.get_next_section(h, cur))
      break;
  }
  EXPECT_EQ((std::vector<std::uint64_t>{0, 1, 2}), seen);
  EXPECT_EQ(nullptr, cur) << "get_next_section past the end clears the handle";

  // An empty array of sections reads exactly like an absent name.
  storage_entry empty_array{array_entry(std::in_place_index<ARRAY_OF_SECTIONS_INDEX>)};
  ASSERT_TRUE(ps.set_value("empty", std::move(empty_array), nullptr));
  // Just a non-null address to recognise again; it is compared and never dereferenced.
  section* untouched = reinterpret_cast<section*>(&ps);
  EXPECT_EQ(nullptr, ps.get_first_section("empty", untouched, nullptr));
  EXPECT_EQ(reinterpret_cast<section*>(&ps), untouched);

  // The default array alternative is an array of sections too.
  ASSERT_TRUE(ps.set_value("default", storage_entry{array_entry{}}, nullptr));
  harray d = nullptr;
  ASSERT_NE(nullptr, d = ps.insert_first_section("default", child, nullptr));
  // A default-built array_entry holds its first alternative, and inserting a section keeps that
  // alternative, so the index stays 0.
  EXPECT_EQ(0u, d->index());
  EXPECT_TRUE(ps.insert_next_section(d, child));
}

// Separates the two ways a typed read can fail: an absent name returns false, a stored value that
// does not convert throws, and the target keeps its value in both.
TEST(portable_storage, typed_reads_throw_on_refused_conversion_and_leave_target_when_absent)
{
  records rec;
  portable_storage ps;
  ASSERT_TRUE(ps.set_value("n", std::uint64_t(5), nullptr));
  std::string s = "before";
  EXPECT_THROW(ps.get_value("n", s, nullptr), std::runtime_error);
  EXPECT_FALSE(ps.get_value("absent", s, nullptr));
  EXPECT_EQ(std::string("before"), s);

  section* child = nullptr;
  ASSERT_NE(nullptr, ps.insert_first_section("secs", child, nullptr));
  // The first element is a section, which has no conversion to a string.
  EXPECT_THROW(ps.get_first_value("secs", s, nullptr), std::runtime_error);
  EXPECT_EQ(std::string("before"), s);

  storage_entry whole;
  // Reading into a storage_entry takes the entry whole, so the array that was just refused as a
  // string can be read this way.
  ASSERT_TRUE(ps.get_value("secs", whole, nullptr));
  EXPECT_TRUE(std::holds_alternative<array_entry>(whole));
  EXPECT_FALSE(ps.get_value("absent", whole, nullptr));
}

TEST(portable_storage, entries_are_walked_in_byte_order_of_their_names)
{
  portable_storage ps;
  // Inserted out of order on purpose. By unsigned bytes B is 0x42, a is 0x61, b is 0x62 and the
  // last name ends in 0x80, so it sorts after "ab"; a signed comparison would put it before.
  for (const char* n : {"a\x80", "ab", "a", "B"})
    ASSERT_TRUE(ps.set_value(n, true, nullptr));
  EXPECT_EQ((std::vector<std::string>{"B", "a", "ab", "a\x80"}), names_in_order(ps.root_section()));
}

// A copied array needs its own elements and a cursor into them, since a copied iterator would
// still point into the source.
TEST(portable_storage, copies_of_arrays_are_deep_and_start_with_cursor_at_end)
{
  array_entry a(std::in_place_index<1>);
  auto& typed = std::get<1>(a.as_variant());
  typed.m_items = {1, 2, 3};
  // Moves the source's cursor to the beginning, so finding the copy's at the end shows that it was
  // set there and not taken over.
  typed.m_read_cursor = typed.m_items.begin();
  array_entry b = a;
  auto& copy = std::get<1>(b.as_variant());
  EXPECT_EQ(typed.m_items, copy.m_items);
  EXPECT_TRUE(copy.m_read_cursor == copy.m_items.end());
  // Changes the copy and then looks at the source, which would also read 9 if the two shared their
  // elements.
  copy.m_items[0] = 9;
  EXPECT_EQ(1u, typed.m_items[0]);
}
namespace
{
  // One unsigned field is enough to make a load refuse the stored -1.
  struct counted
  {
    std::uint64_t n = 0;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(n)
    END_KV_SERIALIZE_MAP()
  };

  // The categories a refusal is looked for in; whichever it lands in shows.
  common_test::log_records refusal_records()
  {
    return common_test::log_records("*:ERROR", {"default", "net.http", "serialization", "console_handler"});
  }

  // Returns one category for each matching record, so a refusal logged twice gives two entries and
  // one not logged gives none. Records with other text, such as the message of a load guard, are
  // passed over.
  std::vector<std::string> categories_of(const std::vector<common_test::record>& records, const std::string& text)
  {
    std::vector<std::string> out;
    for (const common_test::record& r : records)
      if (r.message == text)
        out.push_back(r.category);
    return out;
  }
}

// Runs the same kinds of refusal through storages, single reads and load functions, and checks
// which log category each one ends up in.
TEST(portable_storage, a_refused_conversion_is_logged_under_the_category_of_whoever_reads)
{
  const std::string negative = "unexpected int value with signed storage value less than 0, and unsigned receiver value";
  const std::string number_as_blob = std::string("WRONG DATA CONVERSION: from type=") + typeid(std::int64_t).name() +
    " to type " + typeid(std::string).name();
  // Stores -1 as a signed number, which an unsigned target refuses and which cannot become a
  // string either.
  const auto with_n = [](portable_storage& ps) { ps.set_value("n", std::int64_t(-1), nullptr); };
  // The first element converts and the second does not, so the refusal comes only when the reader
  // moves on.
  const auto with_list = [](portable_storage& ps) {
    harray a = ps.insert_first_value("n", std::int64_t(1), nullptr);
    ps.insert_next_value(a, std::int64_t(-1));
  };
  struct case_t
  {
    const char* name;
    std::function<void()> read;
    std::string refusal;
    const char* category;
  };
  // The category comes from the storage, given at construction or set later, and falls back to
  // "default"; one passed to a single read takes precedence. The load functions use the category
  // they are given. The lambdas capture the helpers by reference and run while those are still in
  // scope.
  const case_t cases[] = {
    {"a storage that names none", [&] {
      portable_storage ps;
      with_n(ps);
      std::uint64_t v = 0;
      ps.get_value("n", v, nullptr);
    }, negative, "default"},
    {"a storage made with one", [&] {
      portable_storage ps("net.http");
      with_n(ps);
      std::uint64_t v = 0;
      ps.get_value("n", v, nullptr);
    }, negative, "net.http"},
    {"a storage given one later", [&] {
      portable_storage ps;
      ps.set_log_category("console_handler");
      with_n(ps);
      std::uint64_t v = 0;
      ps.get_value("n", v, nullptr);
    }, negative, "console_handler"},
    {"a read that names its own", [&] {
      portable_storage ps("net.http");
      with_n(ps);
      std::uint64_t v = 0;
      // The storage was made with net.http, yet the refusal is expected under the category named
      // here.
      ps.get_value("n", v, nullptr, "serialization");
    }, negative, "serialization"},
    {"the first item of an array", [&] {
      portable_storage ps("net.http");
      ps.insert_first_value("n", std::int64_t(-1), nullptr);
      std::uint64_t v = 0;
      ps.get_first_value("n", v, nullptr);
    }, negative, "net.http"},
    {"a later item of an array", [&] {
      portable_storage ps("net.http");
      with_list(ps);
      std::uint64_t v = 0;
      // The inner call reads the 1 and returns the array handle; the outer one then meets the -1.
      // No category is passed, so the handle has to lead back to that of the storage.
      ps.get_next_value(ps.get_first_value("n", v, nullptr), v);
    }, negative, "net.http"},
    {"a blob stored as a number", [&] {
      portable_storage ps("net.http");
      with_n(ps);
      std::uint32_t blob = 0;
      // A blob is read as a string first, so the refusal names the conversion from the signed
      // integer to a string and not the type of the target.
      unserialize_t_val_as_blob(blob, ps, nullptr, "n");
    }, number_as_blob, "net.http"},
    {"a JSON load that names none", [] {
      counted c;
      load_t_from_json(c, "{\"n\": -1}");
    }, negative, "default"},
    {"a JSON load that names one", [] {
      counted c;
      load_t_from_json(c, "{\"n\": -1}", "console_handler");
    }, negative, "console_handler"},
    {"a binary load that names one", [&] {
      // This storage only produces the bytes, so its default category must not show up in the
      // expected result.
      portable_storage src;
      with_n(src);
      // Must stay alive for the load below, which receives only a span over it.
      const std::string bytes = storage_test::to_binary(src);
      counted c;
      load_t_from_binary(c, storage_test::as_span(bytes), nullptr, "serialization");
    }, negative, "serialization"},
  };
  for (const case_t& c : cases)
  {
    // Set up before the read and renewed for each row, so that only this row's records are
    // examined.
    common_test::log_records logs = refusal_records();
    // The direct reads throw, while the load functions report failure through their result.
    // Swallowing the exception lets both kinds of row go on to the check of the log.
    try
    {
      c.read();
    }
    catch (const std::runtime_error&)
    {
    }
    // Equality with a list of one requires the refusal to be logged exactly once, and in the
    // expected category.
    EXPECT_EQ(std::vector<std::string>{c.category}, categories_of(logs.take(), c.refusal)) << c.name;
  }
}
}  // namespace portable_storage_test
}
