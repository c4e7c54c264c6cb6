// Amounts as text. An amount is a count of atomic units, 10^12 to the coin;
// the display unit is process-wide and only ever one of five decimal points.

#include <algorithm>
#include <array>
#include <stdexcept>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    // Only set_default_decimal_point changes this, after checking the value, so readers always
    // find one of the five units.
    std::atomic<unsigned int> default_decimal_point{12};

    [[noreturn]] void throw_logged(const std::string &message)
    {
      MERROR(message);
      throw std::runtime_error(message);
    }

    // The null result doubles as the validity test in set_default_decimal_point and get_unit.
    const char *unit_name(unsigned int decimal_point)
    {
      switch (decimal_point)
      {
        case 0: return "picocorvan";
        case 3: return "nanocorvan";
        case 6: return "microcorvan";
        case 9: return "millicorvan";
        case 12: return "corvan";
        default: return nullptr;
      }
    }

    std::string insert_decimal_point(std::string digits, unsigned int decimal_point)
    {
      // Zeros are added until a digit stands before the point: "5" with 3 decimals becomes "0005"
      // and then "0.005".
      if (digits.size() < static_cast<size_t>(decimal_point) + 1)
        digits.insert(0, decimal_point + 1 - digits.size(), '0');
      if (decimal_point != 0)
        digits.insert(digits.size() - decimal_point, 1, '.');
      return digits;
    }

    unsigned int resolve_decimal_point(unsigned int decimal_point)
    {
      return decimal_point == default_decimal_point_marker ? get_default_decimal_point() : decimal_point;
    }

    // Digits only; false on anything else or on a value above 2^64 - 1.
    bool digits_to_uint64(const std::string &digits, uint64_t &value)
    {
      uint64_t v = 0;
      for (char c : digits)
      {
        if (c < '0' || c > '9')
          return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Testing before the multiplication keeps v from wrapping: at v = 1844674407370955161 a
        // final 5 passes and gives 2^64 - 1, while a 6 fails.
        if (v > (UINT64_MAX - d) / 10)
          return false;
        v = v * 10 + d;
      }
      // Written only on success, so parse_amount leaves its output alone when it returns false. An
      // empty string would give 0.
      value = v;
      return true;
    }

    bool is_space(char c)
    {
      return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    // d × 10^k for d = 1..9, k = 0..18, then 10^19: every amount that one
    // non-zero digit followed by zeros can express in 64 bits.
    const std::array<uint64_t, 172> &decomposed_amounts()
    {
      static const std::array<uint64_t, 172> table = [] {
        std::array<uint64_t, 172> t{};
        size_t n = 0;
        uint64_t power = 1;
        for (int k = 0; k <= 18; ++k, power *= 10)
          for (uint64_t d = 1; d <= 9; ++d)
            t[n++] = d * power;
        // The loop leaves power at 10^19, the 172nd entry; 2 × 10^19 would no longer fit. The
        // table comes out ascending, as the binary search in is_valid_decomposed_amount needs.
        t[n++] = power; // 10^19
        return t;
      }();
      return table;
    }
  }

  unsigned int get_default_decimal_point()
  {
    return default_decimal_point.load();
  }

  void set_default_decimal_point(unsigned int decimal_point)
  {
    if (!unit_name(decimal_point))
      throw_logged("Invalid decimal point specification: " + std::to_string(decimal_point));
    default_decimal_point.exchange(decimal_point);
  }

  std::string get_unit(unsigned int decimal_point)
  {
    const unsigned int dp = resolve_decimal_point(decimal_point);
    const char *name = unit_name(dp);
    if (!name)
      throw_logged("Invalid decimal point specification: " + std::to_string(dp));
    return name;
  }

  std::string print_money(uint64_t amount, unsigned int decimal_point)
  {
    return insert_decimal_point(std::to_string(amount), resolve_decimal_point(decimal_point));
  }

  std::string print_money(const boost::multiprecision::uint128_t &amount, unsigned int decimal_point)
  {
    // Formatting works on the decimal text, so sums above 2^64 - 1 print in full.
    return insert_decimal_point(amount.str(), resolve_decimal_point(decimal_point));
  }

  // Reads the text in the current default unit: with 12 decimals, "1.5" becomes "15" and then
  // eleven zeros, 1500000000000. Signs, inner spaces and a second point are refused by
  // digits_to_uint64.
  bool parse_amount(uint64_t &amount, const std::string &str_amount)
  {
    const unsigned int dp = get_default_decimal_point();
    size_t first = 0, last = str_amount.size();
    while (first < last && is_space(str_amount[first]))
      ++first;
    while (last > first && is_space(str_amount[last - 1]))
      --last;
    std::string s = str_amount.substr(first, last - first);

    size_t fraction_size = 0;
    const size_t point = s.find('.');
    if (point != std::string::npos)
    {
      fraction_size = s.size() - point - 1;
      // Trailing zeros beyond the unit's precision carry no value.
      while (fraction_size > dp && s.back() == '0')
      {
        s.pop_back();
        --fraction_size;
      }
      // What is left ends in a character other than 0 and is finer than the unit can hold, so it
      // is refused instead of rounded.
      if (fraction_size > dp)
        return false;
      s.erase(point, 1);
    }
    // This must come before the padding, or a blank text or a lone "." would become a row of zeros
    // and read as 0. ".5" and "5." both pass.
    if (s.empty())
      return false;
    if (fraction_size < dp)
      s.append(dp - fraction_size, '0');
    return digits_to_uint64(s, amount);
  }

  uint64_t round_money_up(uint64_t amount, unsigned significant_digits)
  {
    if (significant_digits == 0)
      throw_logged("significant_digits must not be 0");
    // Rounding works on the decimal digits: 1234 to two digits is cut to 1200 and, because
    // something was dropped, raised to 1300. An amount with no more digits than asked for comes
    // back unchanged.
    std::string digits = std::to_string(amount);
    if (significant_digits < digits.size())
    {
      bool zeroed = false;
      for (size_t i = significant_digits; i < digits.size(); ++i)
      {
        zeroed |= digits[i] != '0';
        digits[i] = '0';
      }
      if (zeroed)
      {
        size_t i = significant_digits;
        bool carry = true;
        while (carry && i-- > 0)
        {
          if (digits[i] == '9')
            digits[i] = '0';
          else
          {
            ++digits[i];
            carry = false;
          }
        }
        // A carry left here means the kept digits were all 9: 9950 to two digits goes to 9900,
        // then 0000, then 10000.
        if (carry)
          digits.insert(0, 1, '1');
      }
    }
    uint64_t result = 0;
    // Rounding up can leave the 64-bit range: 2^64 - 1 to one digit would be 2 × 10^19, which
    // throws.
    if (!digits_to_uint64(digits, result))
      throw_logged("Failed to parse rounded amount: " + digits);
    return result;
  }

  std::string round_money_up(const std::string &amount, unsigned significant_digits)
  {
    uint64_t value = 0;
    if (!parse_amount(value, amount))
      throw_logged("Failed to parse amount: " + amount);
    return print_money(round_money_up(value, significant_digits));
  }

  bool is_valid_decomposed_amount(uint64_t amount)
  {
    const auto &table = decomposed_amounts();
    const auto it = std::lower_bound(table.begin(), table.end(), amount);
    // Amounts above 10^19 give the end iterator, so that is tested before reading. 30 is found; 31
    // and 0 are not.
    return it != table.end() && *it == amount;
  }

  // Sums wrap without a check: an index that wraps names no output, and its
  // lookup fails.
  std::vector<uint64_t> relative_output_offsets_to_absolute(const std::vector<uint64_t> &off)
  {
    std::vector<uint64_t> res = off;
    // Going left to right, each step adds a predecessor that is already absolute: 5, 3, 2 becomes
    // 5, 8, 10.
    for (size_t i = 1; i < res.size(); ++i)
      res[i] += res[i - 1];
    return res;
  }

  std::vector<uint64_t> absolute_output_offsets_to_relative(const std::vector<uint64_t> &off)
  {
    std::vector<uint64_t> res = off;
    // On an empty list, size() - 1 below would wrap around.
    if (res.empty())
      return res;
    // Ascending order keeps the differences from wrapping, so the caller's order is lost. Equal
    // offsets give a difference of 0.
    std::sort(res.begin(), res.end());
    // Going from the back keeps each predecessor absolute until it has been used: 5, 8, 10 becomes
    // 5, 3, 2.
    for (size_t i = res.size() - 1; i != 0; --i)
      res[i] -= res[i - 1];
    return res;
  }
}
