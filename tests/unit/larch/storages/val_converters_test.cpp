/*
 * Checks how stored portable_storage values convert to C++ types, covering both the values that
 * must go through and those that must be refused. The two matrix tests run each conversion through
 * attempt, which folds success and refusal into one string, so a cell is checked by a single text
 * comparison. One of them uses a table of hand-written outcomes; the other names a rule per cell
 * and lets model work out the text for values around the type limits. The remaining tests call
 * convert_storage_entry directly, to look at the error log and at long long targets.
 */
#include "storages/portable_storage_val_converters.h"

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage_test_util.h"

namespace
{
namespace val_converters_test
{
using namespace larch::serialization;

namespace
{
  // Runtime name for a target type, so that rows of one table can ask for different types;
  // attempt(e, want) maps it back to a template argument. A failing table row prints it as a
  // number, counted from 0 in this order, so 8 is dbl.
  enum class want
  {
    u64,
    u32,
    u16,
    u8,
    i64,
    i32,
    i16,
    i8,
    dbl,
    boolean,
    text
  };

  // Start value for a conversion target, recognisable afterwards if nothing was written. Numbers
  // get 42, which a truncated write is unlikely to produce: 300 cut down to 8 bits would leave 44.
  template<class T>
  T sentinel()
  {
    if constexpr (std::is_same<T, std::string>::value)
      return "sentinel";
    else if constexpr (std::is_same<T, bool>::value)
      return true;
    else
      return T(42);
  }

  // Renders a converted value with an "ok " prefix, which no refusal text starts with. The order
  // of the branches matters: double also counts as signed, so without its own earlier branch -2.5
  // would be cast to long long and shown as -2. The 8-bit types are widened first and so print as
  // numbers, not characters.
  template<class T>
  std::string show(const T& v)
  {
    if constexpr (std::is_same<T, std::string>::value)
      return "ok " + v;
    else if constexpr (std::is_same<T, bool>::value)
      return v ? "ok true" : "ok false";
    else if constexpr (std::is_same<T, double>::value)
      return "ok " + std::to_string(v);
    else if constexpr (std::is_signed<T>::value)
      return "ok " + std::to_string(static_cast<long long>(v));
    else
      return "ok " + std::to_string(static_cast<unsigned long long>(v));
  }

  // "ok <value>" on success, the refusal text otherwise; a refusal must leave
  // the target as it was.
  template<class T>
  std::string attempt(const storage_entry& e)
  {
    // The target is set up before the call, so the catch block can tell whether a refusal wrote to
    // it.
    T target = sentinel<T>();
    try
    {
      convert_storage_entry(e, target);
      return show(target);
    }
    catch (const std::runtime_error& ex)
    {
      // A non-fatal check: the refusal text is still returned and compared by the caller, so one
      // bad conversion can report both faults. Only runtime_error is handled here; another
      // exception type escapes and fails the test.
      EXPECT_EQ(sentinel<T>(), target) << "target changed by a refusal: " << ex.what();
      return ex.what();
    }
  }

  // Picks the template instance for a runtime want value. The default branch serves want::text, so
  // an enumerator added without a case of its own would silently be tested as std::string.
  std::string attempt(const storage_entry& e, want w)
  {
    switch (w)
    {
    case want::u64: return attempt<std::uint64_t>(e);
    case want::u32: return attempt<std::uint32_t>(e);
    case want::u16: return attempt<std::uint16_t>(e);
    case want::u8: return attempt<std::uint8_t>(e);
    case want::i64: return attempt<std::int64_t>(e);
    case want::i32: return attempt<std::int32_t>(e);
    case want::i16: return attempt<std::int16_t>(e);
    case want::i8: return attempt<std::int8_t>(e);
    case want::dbl: return attempt<double>(e);
    case want::boolean: return attempt<bool>(e);
    default: return attempt<std::string>(e);
    }
  }

  // The spelling from typeid depends on the compiler, so expected messages are built from it at
  // run time instead of holding literal type names.
  template<class T>
  std::string name_of()
  {
    return typeid(T).name();
  }

  // Unlike the range messages below, this one carries neither the value nor a type, so the same
  // text serves each signed source and unsigned target.
  const std::string NEG = "unexpected int value with signed storage value less than 0, and unsigned receiver value";

  // Expected text when a value stored as signed exceeds the target's maximum. The value is passed
  // as text, and the unary plus promotes small limits to int, so sover<u8>("256") ends in 255.
  template<class T>
  std::string sover(const std::string& v)
  {
    return "int value overhead: try to set value " + v + " to type " + name_of<T>() +
      " with max possible value = " + std::to_string(+std::numeric_limits<T>::max());
  }
  // Expected text when a value stored as signed lies below a signed target's minimum, for example
  // -129 into int8, whose lowest value is -128.
  template<class T>
  std::string sunder(const std::string& v)
  {
    return "int value overhead: try to set value " + v + " to type " + name_of<T>() +
      " with lowest possible value = " + std::to_string(+std::numeric_limits<T>::lowest());
  }
  // Counterpart of sover for values stored as unsigned. The stored type decides the leading
  // "uint", not the target: uint64 128 into int8 still uses this text.
  template<class T>
  std::string uover(const std::string& v)
  {
    return "uint value overhead: try to set value " + v + " to type " + name_of<T>() +
      " with max possible value = " + std::to_string(+std::numeric_limits<T>::max());
  }
  // Expected text for a pair of types with no conversion between them. F is the stored type and T
  // the wanted one; the value is not part of the message.
  template<class F, class T>
  std::string wrong()
  {
    return "WRONG DATA CONVERSION: from type=" + name_of<F>() + " to type " + name_of<T>();
  }

  // One table row: the entry to convert, the type asked for, and the exact string attempt must
  // return.
  struct case_t
  {
    // The type of the initialiser selects the stored alternative, which is why the rows wrap their
    // literals in u64(...), i8(...) or str(...). A bare 1 would not say which integer type is
    // meant.
    storage_entry stored;
    want wanted;
    std::string outcome;
  };
}

// Covers chosen cells with outcomes written out by hand, mostly as pairs on either side of a
// limit: uint64 255 fits uint8 while 256 is refused.
TEST(val_converters, conversion_matrix_takes_fits_and_refuses_everything_else)
{
  using u64 = std::uint64_t;
  using u32 = std::uint32_t;
  using u16 = std::uint16_t;
  using u8 = std::uint8_t;
  using i64 = std::int64_t;
  using i32 = std::int32_t;
  using i16 = std::int16_t;
  using i8 = std::int8_t;
  using str = std::string;
  // In the text rows, overflow depends on the value and not on the length: thirty zeros followed
  // by 1 give 1, while the 20-digit 18446744073709551616 is one past the uint64 maximum and is
  // refused. Digits convert to uint64 only, so "12" is refused even for uint32.
  const case_t cases[] = {
    // stored uint64: copy, then max everywhere
    {u64(18446744073709551615ull), want::u64, "ok 18446744073709551615"},
    {u64(4294967295u), want::u32, "ok 4294967295"},
    {u64(4294967296ull), want::u32, uover<u32>("4294967296")},
    {u64(65536), want::u16, uover<u16>("65536")},
    {u64(256), want::u8, uover<u8>("256")},
    {u64(255), want::u8, "ok 255"},
    {u64(9223372036854775807ull), want::i64, "ok 9223372036854775807"},
    {u64(9223372036854775808ull), want::i64, uover<i64>("9223372036854775808")},
    {u64(2147483648u), want::i32, uover<i32>("2147483648")},
    {u64(32768), want::i16, uover<i16>("32768")},
    {u64(128), want::i8, uover<i8>("128")},
    {u64(1), want::boolean, wrong<u64, bool>()},
    {u64(1), want::text, wrong<u64, str>()},
    {u64(1), want::dbl, wrong<u64, double>()},
    // stored uint32
    {u32(4294967295u), want::u64, "ok 4294967295"},
    {u32(7), want::u32, "ok 7"},
    {u32(65536), want::u16, uover<u16>("65536")},
    {u32(300), want::u8, uover<u8>("300")},
    {u32(4294967295u), want::i64, "ok 4294967295"},
    {u32(2147483647u), want::i32, "ok 2147483647"},
    {u32(2147483648u), want::i32, uover<i32>("2147483648")},
    {u32(1), want::boolean, wrong<u32, bool>()},
    {u32(1), want::text, wrong<u32, str>()},
    // stored uint16
    {u16(65535), want::u64, "ok 65535"},
    {u16(65535), want::u32, "ok 65535"},
    {u16(65535), want::u16, "ok 65535"},
    {u16(300), want::u8, uover<u8>("300")},
    {u16(65535), want::i64, "ok 65535"},
    {u16(65535), want::i32, "ok 65535"},
    {u16(32768), want::i16, uover<i16>("32768")},
    {u16(1), want::boolean, wrong<u16, bool>()},
    {u16(1), want::text, wrong<u16, str>()},
    // stored uint8
    {u8(255), want::u64, "ok 255"},
    {u8(255), want::u32, "ok 255"},
    {u8(255), want::u16, "ok 255"},
    {u8(255), want::u8, "ok 255"},
    {u8(200), want::i64, "ok 200"},
    {u8(200), want::i32, "ok 200"},
    {u8(200), want::i16, "ok 200"},
    {u8(128), want::i8, uover<i8>("128")},
    {u8(1), want::boolean, wrong<u8, bool>()},
    {u8(1), want::text, wrong<u8, str>()},
    // stored int64: neg first, then max; low/max towards int32
    {i64(-1), want::u64, NEG},
    {i64(9223372036854775807ll), want::u64, "ok 9223372036854775807"},
    {i64(-1), want::u32, NEG},
    {i64(4294967296ll), want::u32, sover<u32>("4294967296")},
    {i64(65535), want::u16, "ok 65535"},
    {i64(65536), want::u16, sover<u16>("65536")},
    {i64(256), want::u8, sover<u8>("256")},
    {i64(std::numeric_limits<i64>::min()), want::i64, "ok -9223372036854775808"},
    {i64(-2147483648ll), want::i32, "ok -2147483648"},
    {i64(-2147483649ll), want::i32, sunder<i32>("-2147483649")},
    {i64(2147483648ll), want::i32, sover<i32>("2147483648")},
    {i64(-32769), want::i16, sunder<i16>("-32769")},
    {i64(-129), want::i8, sunder<i8>("-129")},
    {i64(128), want::i8, sover<i8>("128")},
    {i64(1), want::boolean, wrong<i64, bool>()},
    {i64(1), want::text, wrong<i64, str>()},
    {i64(1), want::dbl, wrong<i64, double>()},
    // stored int32
    {i32(-1), want::u64, NEG},
    {i32(2147483647), want::u32, "ok 2147483647"},
    {i32(-5), want::u16, NEG},
    {i32(65536), want::u16, sover<u16>("65536")},
    {i32(-5), want::u8, NEG},
    {i32(255), want::u8, "ok 255"},
    {i32(256), want::u8, sover<u8>("256")},
    {i32(-7), want::i64, "ok -7"},
    {i32(-7), want::i32, "ok -7"},
    {i32(1), want::boolean, wrong<i32, bool>()},
    {i32(1), want::text, wrong<i32, str>()},
    // stored int16
    {i16(-1), want::u64, NEG},
    {i16(-1), want::u32, NEG},
    {i16(32767), want::u16, "ok 32767"},
    {i16(256), want::u8, sover<u8>("256")},
    {i16(-32768), want::i64, "ok -32768"},
    {i16(-32768), want::i32, "ok -32768"},
    {i16(1), want::boolean, wrong<i16, bool>()},
    {i16(1), want::text, wrong<i16, str>()},
    // stored int8
    {i8(-1), want::u64, NEG},
    {i8(-1), want::u32, NEG},
    {i8(-1), want::u16, NEG},
    {i8(-1), want::u8, NEG},
    {i8(127), want::u8, "ok 127"},
    {i8(-1), want::i64, "ok -1"},
    {i8(-128), want::i32, "ok -128"},
    {i8(1), want::boolean, wrong<i8, bool>()},
    {i8(1), want::text, wrong<i8, str>()},
    // stored double: only a double
    {1.0, want::u64, wrong<double, u64>()},
    {1.0, want::u32, wrong<double, u32>()},
    {1.0, want::u16, wrong<double, u16>()},
    {1.0, want::u8, wrong<double, u8>()},
    {1.0, want::i64, wrong<double, i64>()},
    {1.0, want::i32, wrong<double, i32>()},
    {1.0, want::boolean, wrong<double, bool>()},
    {1.0, want::text, wrong<double, str>()},
    {0.5, want::dbl, "ok 0.500000"},
    // stored bool: only a bool
    {true, want::u64, wrong<bool, u64>()},
    {true, want::u32, wrong<bool, u32>()},
    {true, want::u16, wrong<bool, u16>()},
    {true, want::u8, wrong<bool, u8>()},
    {true, want::i64, wrong<bool, i64>()},
    {true, want::i32, wrong<bool, i32>()},
    {false, want::boolean, "ok false"},
    {true, want::text, wrong<bool, str>()},
    // stored string: itself, or decimal digits as uint64
    {str("123"), want::u64, "ok 123"},
    {str("0"), want::u64, "ok 0"},
    {str("007"), want::u64, "ok 7"},
    {str("18446744073709551615"), want::u64, "ok 18446744073709551615"},
    {str(30, '0') + "1", want::u64, "ok 1"},
    {str("18446744073709551616"), want::u64, wrong<str, u64>()},
    {str("99999999999999999999"), want::u64, wrong<str, u64>()},
    {str(""), want::u64, wrong<str, u64>()},
    {str("-1"), want::u64, wrong<str, u64>()},
    {str("+1"), want::u64, wrong<str, u64>()},
    {str(" 1"), want::u64, wrong<str, u64>()},
    {str("1 "), want::u64, wrong<str, u64>()},
    {str("1.0"), want::u64, wrong<str, u64>()},
    {str("1e3"), want::u64, wrong<str, u64>()},
    {str("0x10"), want::u64, wrong<str, u64>()},
    {str("\xd9\xa1"), want::u64, wrong<str, u64>()},
    {str("12"), want::u32, wrong<str, u32>()},
    {str("12"), want::u16, wrong<str, u16>()},
    {str("12"), want::u8, wrong<str, u8>()},
    {str("12"), want::i64, wrong<str, i64>()},
    {str("12"), want::i32, wrong<str, i32>()},
    {str("true"), want::boolean, wrong<str, bool>()},
    {str("abc"), want::text, "ok abc"},
    // stored section and array: nothing
    {section(), want::u64, wrong<section, u64>()},
    {section(), want::u8, wrong<section, u8>()},
    {section(), want::i32, wrong<section, i32>()},
    {section(), want::boolean, wrong<section, bool>()},
    {section(), want::text, wrong<section, str>()},
    {array_entry(), want::u64, wrong<array_entry, u64>()},
    {array_entry(), want::i64, wrong<array_entry, i64>()},
    {array_entry(), want::boolean, wrong<array_entry, bool>()},
    {array_entry(), want::text, wrong<array_entry, str>()},
  };
  for (const auto& c : cases)
  {
    const std::string got = attempt(c.stored, c.wanted);
    // The variant index and the want number identify the failing row, since the loop itself gives
    // no row position.
    EXPECT_EQ(c.outcome, got) << "stored alternative " << c.stored.index() << ", wanted " << static_cast<int>(c.wanted);
  }
}

// Checks that a refusal leaves exactly one error record with the expected text, and that a success
// leaves none.
TEST(val_converters, refusals_are_logged_before_they_are_thrown)
{
  // Must exist before the first conversion, because it turns error records on and installs the
  // catcher; its destructor restores the earlier logging rules.
  storage_test::records rec;
  std::uint8_t v = 1;
  EXPECT_THROW(convert_storage_entry(storage_entry(std::uint16_t(300)), v), std::runtime_error);
  // take() also empties the collected lines, so the later check sees only what the successful
  // conversion logged. The outer parentheses keep the braced list in one macro argument.
  EXPECT_EQ((std::vector<std::string>{uover<std::uint8_t>("300")}), rec.take());
  EXPECT_EQ(1, v);
  // A successful conversion writes nothing.
  std::uint64_t u = 0;
  convert_storage_entry(storage_entry(std::string("42")), u);
  EXPECT_EQ(42u, u);
  // Only error records are enabled by the catcher, so this rules out an error line and says
  // nothing about lower levels.
  EXPECT_TRUE(rec.take().empty());
}

// Checks that both long long types are accepted as targets even where the fixed-width 64-bit types
// are aliases of long, with a digit string, a widened integer and two refusals.
TEST(val_converters, unsigned_long_long_targets_convert_like_uint64)
{
  // Distinct from uint64_t on LP64; messages must name the type actually asked for.
  unsigned long long ull = 0;
  convert_storage_entry(storage_entry(std::string("18446744073709551615")), ull);
  EXPECT_EQ(18446744073709551615ull, ull);
  convert_storage_entry(storage_entry(std::uint32_t(5)), ull);
  EXPECT_EQ(5u, ull);
  try
  {
    convert_storage_entry(storage_entry(std::string("x")), ull);
    // Reached only if the conversion did not throw. FAIL returns from the test, so the checks
    // further down are then skipped.
    FAIL();
  }
  catch (const std::runtime_error& e)
  {
    // The extra parentheses are needed: the comma between the template arguments would otherwise
    // split the macro's argument. The expected name is that of uint64_t, as the digit-string
    // conversion yields that type.
    EXPECT_EQ((wrong<std::string, std::uint64_t>()), e.what());
  }
  long long ll = 0;
  try
  {
    // The value is one above the largest long long, so the maximum check must refuse it. Here the
    // expected message names long long itself.
    convert_storage_entry(storage_entry(std::uint64_t(9223372036854775808ull)), ll);
    FAIL();
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_EQ(uover<long long>("9223372036854775808"), e.what());
  }
}

namespace
{
  // Decimal text of any value of the eight integer types (and a little beyond).
  std::string decimal(__int128 v)
  {
    // Zero needs its own answer, since the digit loop below would not run and would leave an empty
    // string.
    if (v == 0)
      return "0";
    const bool negative = v < 0;
    // Takes the magnitude without negating the lowest 128-bit value, which would overflow. For
    // -128 it computes -(-127) = 127 and then adds 1 in unsigned arithmetic to get 128.
    unsigned __int128 m = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string out;
    // Digits come out lowest first, so each one is inserted at the front.
    for (; m; m /= 10)
      out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    return negative ? "-" + out : out;
  }

  // The limits are held in 128 bits because that type contains both the int64 minimum and the
  // uint64 maximum. Comparisons in model and probes therefore never mix signed and unsigned
  // operands, where -1 could turn into a huge value.
  template<class T>
  constexpr __int128 low_of()
  {
    return static_cast<__int128>(std::numeric_limits<T>::lowest());
  }
  template<class T>
  constexpr __int128 max_of()
  {
    return static_cast<__int128>(std::numeric_limits<T>::max());
  }

  template<class T>
  std::string message_name()
  {
    return typeid(T).name();
  }

  // A second, plain reading of one cell of the matrix: what converting the
  // value v, stored as S, into a T gives under the cell's rule. Written from
  // the rule and the bounds alone, not from the converters.
  template<class S, class T>
  std::string model(const std::string& rule, __int128 v)
  {
    const std::string to = " to type " + message_name<T>();
    // Has to be decided at compile time: for a std::string target max_of would not compile, as a
    // string cannot be cast to an integer.
    if constexpr (is_kv_integer<S> && is_kv_integer<T>)
    {
      const std::string ok = "ok " + decimal(v);
      const std::string value = "int value overhead: try to set value " + decimal(v) + to;
      const std::string signed_over = value + " with max possible value = " + decimal(max_of<T>());
      if (rule == "copy" || rule == "widen")
        return ok;
      // The sign is the only condition here, used where each non-negative value of S fits T, as
      // with int64 into uint64.
      if (rule == "neg")
        return v < 0 ? NEG : ok;
      // The sign is tested before the maximum, so -5 into uint8 gives NEG, and 256 gives the
      // overhead text with maximum 255.
      if (rule == "neg, max")
        return v < 0 ? NEG : v > max_of<T>() ? signed_over : ok;
      // Used for unsigned sources. The added "u" turns "int value overhead" into "uint value
      // overhead"; the rest of the text is the same.
      if (rule == "max")
        return v > max_of<T>() ? "u" + signed_over : ok;
      if (rule == "low, max")
      {
        // For example, -32769 into int16 names the lowest value -32768, while 32768 names the
        // maximum 32767.
        if (v < low_of<T>())
          return value + " with lowest possible value = " + decimal(low_of<T>());
        return v > max_of<T>() ? signed_over : ok;
      }
    }
    // Reached for rule "no" and for any pair that is not integer to integer. A misspelt rule also
    // ends up here, and shows as a mismatch wherever the conversion does succeed.
    return "WRONG DATA CONVERSION: from type=" + message_name<S>() + to;
  }

  // The values worth trying for a stored integer type: its ends, the values
  // around 0, and the ends of every target type (and one beyond each) that
  // the stored type can hold.
  template<class S>
  std::vector<__int128> probes()
  {
    std::vector<__int128> out = {low_of<S>(), max_of<S>(), 0, 1};
    const __int128 ends[] = {
      max_of<std::uint64_t>(), max_of<std::uint32_t>(), max_of<std::uint16_t>(), max_of<std::uint8_t>(),
      max_of<std::int64_t>(), max_of<std::int32_t>(), max_of<std::int16_t>(), max_of<std::int8_t>(),
      low_of<std::int64_t>(), low_of<std::int32_t>(), low_of<std::int16_t>(), low_of<std::int8_t>(), 0};
    // For uint8 the limit 127 contributes 126, 127 and 128, while 255 contributes only 254 and 255
    // because 256 is outside the type. This filter is what makes the later cast to S lossless.
    // Duplicates can occur and merely repeat a check.
    for (const __int128 e : ends)
      for (const __int128 v : {e - 1, e, e + 1})
        if (v >= low_of<S>() && v <= max_of<S>())
          out.push_back(v);
    return out;
  }

  using wanted_types = std::tuple<std::uint64_t, std::uint32_t, std::uint16_t, std::uint8_t, std::int64_t,
    std::int32_t, std::int16_t, std::int8_t, double, bool, std::string>;
  // Each row lists its cells in the order of wanted_types, and the pairing is by position alone.
  // An integer row must fill all the cells: a missing one would be a null pointer, from which
  // model's std::string argument cannot be built.
  constexpr std::size_t wanted_count = std::tuple_size<wanted_types>::value;
  using row_t = std::array<const char*, wanted_count>;

  template<class S, std::size_t... I>
  void check_integer_row(const row_t& rules, std::index_sequence<I...>)
  {
    for (const __int128 v : probes<S>())
    {
      // The cast selects S as the stored alternative and keeps the value, as probes returns only
      // values S can hold.
      const storage_entry stored{static_cast<S>(v)};
      const auto one = [&](auto tag, const char* rule) {
        using T = typename decltype(tag)::type;
        EXPECT_EQ((model<S, T>(rule, v)), attempt<T>(stored))
          << "stored " << typeid(S).name() << " " << decimal(v) << ", wanted " << typeid(T).name() << ", rule "
          << rule;
      };
      (one(std::common_type<std::tuple_element_t<I, wanted_types>>{}, rules[I]), ...);
    }
  }

  // Supplies the column indices, so callers name only the stored type and its rules.
  template<class S>
  void check_integer_row(const row_t& rules)
  {
    check_integer_row<S>(rules, std::make_index_sequence<wanted_count>{});
  }

  // Rows that hold no integer: one stored value, and per cell what it gives.
  template<class S, std::size_t... I>
  void check_other_row(const storage_entry& stored, const std::array<std::string, wanted_count>& outcomes,
    std::index_sequence<I...>)
  {
    const auto one = [&](auto tag, const std::string& outcome) {
      using T = typename decltype(tag)::type;
      // "no" stands for the type-mismatch refusal. The 0 is only a filler, since that message
      // contains no value.
      const std::string expected = outcome == "no" ? model<S, T>("no", 0) : outcome;
      EXPECT_EQ(expected, attempt<T>(stored)) << "stored " << typeid(S).name() << ", wanted " << typeid(T).name();
    };
    (one(std::common_type<std::tuple_element_t<I, wanted_types>>{}, outcomes[I]), ...);
  }

  template<class S>
  void check_other_row(const storage_entry& stored, const std::array<std::string, wanted_count>& outcomes)
  {
    check_other_row<S>(stored, outcomes, std::make_index_sequence<wanted_count>{});
  }
}

// Runs each integer row over all its probes, then the other alternatives with fixed values. In the
// text rows the expected uint64 drops leading zeros but keeps the last digit, so
// "0018446744073709551615" gives 18446744073709551615 and "0" stays 0.
TEST(val_converters, whole_matrix_every_cell_at_its_boundaries)
{
  // The conversion matrix, row = stored alternative, column = wanted type,
  // the double, int16 and int8 columns filled by the same rule.
  //                                 u64     u32         u16         u8          i64     i32         i16         i8          dbl   bool  string
  check_integer_row<std::uint64_t>({"copy", "max", "max", "max", "max", "max", "max", "max", "no", "no", "no"});
  // uint32 widens into int64 because 4294967295 is below the int64 maximum, but needs the maximum
  // check for int32, which ends at 2147483647.
  check_integer_row<std::uint32_t>({"widen", "copy", "max", "max", "widen", "max", "max", "max", "no", "no", "no"});
  check_integer_row<std::uint16_t>({"widen", "widen", "copy", "max", "widen", "widen", "max", "max", "no", "no", "no"});
  check_integer_row<std::uint8_t>({"widen", "widen", "widen", "copy", "widen", "widen", "widen", "max", "no", "no", "no"});
  // The uint64 column needs only "neg", as no int64 exceeds the uint64 maximum; the narrower
  // unsigned columns need both checks.
  check_integer_row<std::int64_t>(
    {"neg", "neg, max", "neg, max", "neg, max", "copy", "low, max", "low, max", "low, max", "no", "no", "no"});
  check_integer_row<std::int32_t>(
    {"neg", "neg", "neg, max", "neg, max", "widen", "copy", "low, max", "low, max", "no", "no", "no"});
  // A non-negative int16 reaches at most 32767, so among the unsigned targets only uint8 needs a
  // maximum check.
  check_integer_row<std::int16_t>(
    {"neg", "neg", "neg", "neg, max", "widen", "widen", "copy", "low, max", "no", "no", "no"});
  check_integer_row<std::int8_t>({"neg", "neg", "neg", "neg", "widen", "widen", "widen", "copy", "no", "no", "no"});

  check_other_row<double>(-2.5, {"no", "no", "no", "no", "no", "no", "no", "no", "ok " + std::to_string(-2.5), "no", "no"});
  check_other_row<bool>(true, {"no", "no", "no", "no", "no", "no", "no", "no", "no", "ok true", "no"});
  check_other_row<bool>(false, {"no", "no", "no", "no", "no", "no", "no", "no", "no", "ok false", "no"});
  check_other_row<section>(section(), {"no", "no", "no", "no", "no", "no", "no", "no", "no", "no", "no"});
  check_other_row<array_entry>(array_entry(), {"no", "no", "no", "no", "no", "no", "no", "no", "no", "no", "no"});
  // Holds the second array alternative, unlike the default-built one above, so the refusal is
  // shown not to depend on the element type.
  check_other_row<array_entry>(array_entry(std::in_place_index<1>),
    {"no", "no", "no", "no", "no", "no", "no", "no", "no", "no", "no"});
  // Text: itself, or as uint64 when it is decimal digits that fit.
  for (const std::string text : {"0", "1", "18446744073709551615", "0018446744073709551615"})
    check_other_row<std::string>(text, {"ok " + text.substr(text.find_first_not_of('0') == std::string::npos
                                                       ? text.size() - 1
                                                       : text.find_first_not_of('0')),
                                         "no", "no", "no", "no", "no", "no", "no", "no", "no", "ok " + text});
  // These texts fail as uint64, the second by being one too large and "-0" by its sign, yet must
  // still come back unchanged as strings.
  for (const std::string text : {"", "18446744073709551616", "-0", "1x", "x"})
    check_other_row<std::string>(text, {"no", "no", "no", "no", "no", "no", "no", "no", "no", "no", "ok " + text});
}
}  // namespace val_converters_test
}
