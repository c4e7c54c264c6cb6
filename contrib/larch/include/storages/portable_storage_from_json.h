// JSON form, reader side: a single-pass recursive state machine.
//
// Lenient about layout (a comma before a closing brace, the writer's escapes
// and raw bytes, keywords in any letter case), strict about values (a number
// out of range, a malformed escape, an array of mixed kinds, an array of
// arrays). Text that ends before its objects are closed is refused: a
// truncated reply must never pass for a complete one.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "storages/parserse_base_utils.h"
#include "storages/portable_storage.h"
#include "storages/portable_storage_log.h"

namespace larch
{
namespace serialization
{
namespace json
{
  // Parses JSON text straight into a storage in one pass, with no tree built in between.
  // load_from_json starts run_handler on the root; each object is one call of run_handler, which
  // steps through the text by state, hands strings, numbers and words to the matchers, and calls
  // itself for a nested object. The calls share the text position: a child starts on its opening
  // brace and leaves the position on its closing one. Refusals are thrown from any depth and
  // become a logged false at the top.
  constexpr unsigned int JSON_MAX_LEVEL = 100;

  // The keyword must be given in lower case, since only the word is folded, by ASCII rules and
  // regardless of locale. Both ends are checked: tru runs out of letters inside the loop, and
  // truex fails the final length test.
  inline bool keyword_is(std::string_view word, const char* keyword) noexcept
  {
    std::size_t i = 0;
    for (; keyword[i]; ++i)
    {
      if (i >= word.size())
        return false;
      char c = word[i];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      if (c != keyword[i])
        return false;
    }
    return i == word.size();
  }

  // A number of one of the three kinds the reader stores.
  struct json_number
  {
    // Tells which of the three values below is in use; the other two stay 0.
    enum kind_t { k_double, k_int64, k_uint64 } kind;
    double d;
    std::int64_t i;
    std::uint64_t u;
  };

  // The conversion reads the longest leading number and ignores the rest of
  // the token (1+2 is 1, a lone minus sign is 0); only a range error refuses.
  inline json_number convert_json_number(std::string_view token, bool is_float, bool is_signed)
  {
    // from_chars takes an explicit end, which a string_view needs because it has no terminator,
    // and it ignores the locale, so the decimal mark is a point on every system.
    json_number n{};
    const char* first = token.data();
    const char* last = token.data() + token.size();
    std::from_chars_result res{};
    if (is_float)
    {
      n.kind = json_number::k_double;
      res = std::from_chars(first, last, n.d, std::chars_format::general);
    }
    else if (is_signed)
    {
      n.kind = json_number::k_int64;
      res = std::from_chars(first, last, n.i);
    }
    else
    {
      n.kind = json_number::k_uint64;
      res = std::from_chars(first, last, n.u);
    }
    // The unsigned token 18446744073709551616, one above the largest uint64, is refused here
    // instead of being clamped or wrapped.
    if (res.ec == std::errc::result_out_of_range)
      throw std::runtime_error(std::string("Invalid number: ").append(token));
    // What remains is a token with no number at its start. The kind chosen above is kept, so the
    // zero is stored with that type.
    if (res.ec != std::errc())
    {
      n.d = 0;
      n.i = 0;
      n.u = 0;
    }
    return n;
  }

  // The kind decides the C++ type handed to the storage, and so which overload or instantiation
  // stores it. k_uint64 takes the default branch, so every path returns.
  template<class t_storage>
  bool set_number(t_storage& stg, const std::string& name, const json_number& n, typename t_storage::hsection sec)
  {
    switch (n.kind)
    {
    case json_number::k_double: return stg.set_value(name, double(n.d), sec);
    case json_number::k_int64: return stg.set_value(name, std::int64_t(n.i), sec);
    default: return stg.set_value(name, std::uint64_t(n.u), sec);
    }
  }

  // Starts the array under the given name and returns its handle, which the caller must test for
  // null before adding elements.
  template<class t_storage>
  harray insert_first_number(t_storage& stg, const std::string& name, const json_number& n,
    typename t_storage::hsection sec)
  {
    switch (n.kind)
    {
    case json_number::k_double: return stg.insert_first_value(name, double(n.d), sec);
    case json_number::k_int64: return stg.insert_first_value(name, std::int64_t(n.i), sec);
    default: return stg.insert_first_value(name, std::uint64_t(n.u), sec);
    }
  }

  // The number may be of another kind than the first one, as in [1,2.5]. The parser tracks only
  // that both are numbers; a false from the storage is what the caller turns into a refusal.
  template<class t_storage>
  bool insert_next_number(t_storage& stg, harray arr, const json_number& n)
  {
    switch (n.kind)
    {
    case json_number::k_double: return stg.insert_next_value(arr, double(n.d));
    case json_number::k_int64: return stg.insert_next_value(arr, std::int64_t(n.i));
    default: return stg.insert_next_value(arr, std::uint64_t(n.u));
    }
  }

  // Advances the caller's iterator, which is taken by reference. The flags set by the matcher
  // choose the number's kind, not the size of the value.
  inline json_number read_number(misc_utils::parse::text_iterator& it, misc_utils::parse::text_iterator end)
  {
    std::string_view token;
    bool is_float = false;
    bool is_signed = false;
    misc_utils::parse::match_number2(it, end, token, is_float, is_signed);
    return convert_json_number(token, is_float, is_signed);
  }

  // true or false; any other word is refused.
  inline bool read_bool_word(misc_utils::parse::text_iterator& it, misc_utils::parse::text_iterator end)
  {
    std::string_view word;
    misc_utils::parse::match_word2(it, end, word);
    if (keyword_is(word, "true"))
      return true;
    if (keyword_is(word, "false"))
      return false;
    // Only array elements are read through this function, so a null inside an array ends here
    // although it is accepted as an object member.
    LARCH_PS_THROW_CAT("serialization", "Unknown value keyword ", std::string(word));
  }

  // Does not return, so the code after an else that calls it runs only for an accepted character.
  [[noreturn]] inline void refuse_unexpected()
  {
    LARCH_PS_THROW_CAT("serialization", "Unexpected character in JSON data");
  }

  // Handles one object from its opening brace to its closing one. sec_buf_begin is both input and
  // output: it is written back at the two returns and then points at the closing brace, so the
  // caller's ++it steps past it. For the same reason the matchers must leave the iterator on the
  // last character they consumed, or the loop would skip one.
  template<class t_storage>
  void run_handler(typename t_storage::hsection current_section, misc_utils::parse::text_iterator& sec_buf_begin,
    misc_utils::parse::text_iterator buf_end, t_storage& stg, unsigned int recursion)
  {
    using misc_utils::parse::is_json_digit;
    using misc_utils::parse::is_json_letter;
    using misc_utils::parse::is_json_space;
    using hsection = typename t_storage::hsection;

    // The root runs at level 0 and levels up to 99 are accepted, so a chain of 99 objects fits
    // below the root. Arrays add no level of their own; the objects inside them do.
    if (recursion >= JSON_MAX_LEVEL)
      LARCH_PS_THROW_CAT("serialization", "Wrong JSON data: recursion limitation (", JSON_MAX_LEVEL, ") exceeded");

    // For {"a":[1,2]} the states run before_object, expect_name, expect_colon, expect_value,
    // array_start, array_after_element, array_next_element, array_after_element, after_value, and
    // the last brace returns.
    enum class state
    {
      before_object,
      expect_name,
      expect_colon,
      expect_value,
      after_value,
      array_start,
      array_after_element,
      array_next_element
    };
    // Set by the first element and compared with each later one. none cannot reach
    // array_next_element, because array_start sets a kind before it moves on to
    // array_after_element.
    enum class array_kind { none, sections, strings, numbers, booleans };

    state st = state::before_object;
    // Must outlive the state that reads it: array_start still needs the name to insert the first
    // element. arr and kind are set anew by the first element of each array that has one.
    std::string name;
    harray arr = nullptr;
    array_kind kind = array_kind::none;

    for (misc_utils::parse::text_iterator it = sec_buf_begin; it != buf_end; ++it)
    {
      const char c = *it;
      if (is_json_space(c))
        continue;
      switch (st)
      {
      case state::before_object:
        if (c != '{')
          refuse_unexpected();
        st = state::expect_name;
        break;

      case state::expect_name:
        if (c == '"')
        {
          misc_utils::parse::match_string2(it, buf_end, name);
          st = state::expect_colon;
        }
        else if (c == '}')
        {
          // Reached for {} and also for {"a":1,}, because the comma leads back to this state.
          sec_buf_begin = it;
          return;
        }
        else
          refuse_unexpected();
        break;

      case state::expect_colon:
        if (c != ':')
          refuse_unexpected();
        st = state::expect_value;
        break;

      case state::expect_value:
        if (c == '"')
        {
          std::string value;
          misc_utils::parse::match_string2(it, buf_end, value);
          stg.set_value(name, std::move(value), current_section);
        }
        else if (c == '-' || is_json_digit(c))
          set_number(stg, name, read_number(it, buf_end), current_section);
        else if (is_json_letter(c))
        {
          std::string_view word;
          misc_utils::parse::match_word2(it, buf_end, word);
          if (keyword_is(word, "true"))
            stg.set_value(name, true, current_section);
          else if (keyword_is(word, "false"))
            stg.set_value(name, false, current_section);
          else if (!keyword_is(word, "null"))
            LARCH_PS_THROW_CAT("serialization", "Unknown value keyword ", std::string(word));
        }
        else if (c == '{')
        {
          hsection child = stg.open_section(name, current_section, true);
          if (!child)
            LARCH_PS_THROW_CAT("serialization", "Failed to insert new section in JSON data");
          // The iterator still stands on the opening brace, which the child's before_object state
          // expects to see first. On return it stands on the child's closing brace.
          run_handler(child, it, buf_end, stg, recursion + 1);
        }
        else if (c == '[')
        {
          // The break leaves the switch at once and skips the step to after_value below: the array
          // states decide when this value is complete.
          st = state::array_start;
          break;
        }
        else
          refuse_unexpected();
        if (st == state::expect_value)
          st = state::after_value;
        break;

      case state::after_value:
        if (c == ',')
          st = state::expect_name;
        else if (c == '}')
        {
          sec_buf_begin = it;
          return;
        }
        else
          refuse_unexpected();
        break;

      case state::array_start:
        if (c == '[')
          LARCH_PS_THROW_CAT("serialization", "array of array not suppoerted yet :( sorry");
        // An empty array stores nothing, since the storage creates an array from its first element
        // and here there is none to give it a type.
        if (c == ']')
        {
          st = state::after_value;
          break;
        }
        if (c == '{')
        {
          // The array is created together with its first section. Both handles are needed: child
          // for the object parsed next, arr for the sections that follow it.
          hsection child = nullptr;
          arr = stg.insert_first_section(name, child, current_section);
          if (!arr || !child)
            LARCH_PS_THROW_CAT("serialization", "failed to create new section");
          run_handler(child, it, buf_end, stg, recursion + 1);
          kind = array_kind::sections;
        }
        else if (c == '"')
        {
          std::string value;
          misc_utils::parse::match_string2(it, buf_end, value);
          arr = stg.insert_first_value(name, std::move(value), current_section);
          if (!arr)
            LARCH_PS_THROW_CAT("serialization", " failed to insert values entry");
          kind = array_kind::strings;
        }
        else if (c == '-' || is_json_digit(c))
        {
          arr = insert_first_number(stg, name, read_number(it, buf_end), current_section);
          if (!arr)
            LARCH_PS_THROW_CAT("serialization", " failed to insert values section entry");
          kind = array_kind::numbers;
        }
        else if (is_json_letter(c))
        {
          const bool value = read_bool_word(it, buf_end);
          arr = stg.insert_first_value(name, value, current_section);
          if (!arr)
            LARCH_PS_THROW_CAT("serialization", " failed to insert values section entry");
          kind = array_kind::booleans;
        }
        else
          refuse_unexpected();
        st = state::array_after_element;
        break;

      case state::array_after_element:
        if (c == ',')
          st = state::array_next_element;
        else if (c == ']')
          st = state::after_value;
        else
          refuse_unexpected();
        break;

      case state::array_next_element:
        // A comma must be followed by an element of the same kind. Both [1,] and [1,"x"] drop to
        // the last branch and are refused, unlike a comma before a closing brace.
        if (kind == array_kind::sections && c == '{')
        {
          hsection child = nullptr;
          // The previous child has been parsed to its end and its handle is no longer used, so the
          // array may grow here.
          if (!stg.insert_next_section(arr, child) || !child)
            LARCH_PS_THROW_CAT("serialization", "failed to insert next section");
          run_handler(child, it, buf_end, stg, recursion + 1);
        }
        else if (kind == array_kind::strings && c == '"')
        {
          std::string value;
          misc_utils::parse::match_string2(it, buf_end, value);
          if (!stg.insert_next_value(arr, std::move(value)))
            LARCH_PS_THROW_CAT("serialization", "failed to insert values");
        }
        else if (kind == array_kind::numbers && (c == '-' || is_json_digit(c)))
        {
          if (!insert_next_number(stg, arr, read_number(it, buf_end)))
            LARCH_PS_THROW_CAT("serialization", "Failed to insert next value");
        }
        else if (kind == array_kind::booleans && is_json_letter(c))
        {
          const bool value = read_bool_word(it, buf_end);
          if (!stg.insert_next_value(arr, value))
            LARCH_PS_THROW_CAT("serialization", " failed to insert values section entry");
        }
        else
          refuse_unexpected();
        st = state::array_after_element;
        break;
      }
    }
    // Only a text of nothing but blanks may end here; anything else is a truncation.
    if (recursion != 0 || st != state::before_object)
      LARCH_PS_THROW_CAT("serialization", "Unexpected end of JSON data");
  }

  // Turns the parser's exceptions into a false result. Nothing is rolled back: members stored
  // before the error remain in stg, so a caller should discard it after false. Empty or blank text
  // returns true and stores nothing.
  template<class t_storage>
  bool load_from_json(const std::string& buff_json, t_storage& stg)
  {
    try
    {
      misc_utils::parse::text_iterator it = buff_json.begin();
      run_handler(nullptr, it, buff_json.end(), stg, 0);
      return true;
    }
    catch (const std::exception& e)
    {
      // The message can quote the input, such as a number out of range, so it is escaped before it
      // enters this record. Refusals made with LARCH_PS_THROW_CAT were already logged when thrown;
      // the number error throws directly and is logged only here.
      LARCH_PS_LOG_CAT("serialization", "Failed to parse json, what: ", misc_utils::parse::escape_json_string(e.what()));
      return false;
    }
    catch (...)
    {
      LARCH_PS_LOG_CAT("serialization", "Failed to parse json");
      return false;
    }
  }
}
}
}
