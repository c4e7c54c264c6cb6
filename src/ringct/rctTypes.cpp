/*
 * Turns amounts into 32-byte keys or 64-entry bit arrays and back, sorts RingCT type numbers into
 * families, and works out from a range proof's vector sizes how many amounts it covers. The
 * counting is layered: overloads for one proof hand their sizes to the _base functions, and
 * overloads for a vector add up those results. A malformed proof counts as 0, and that 0 voids the
 * total of its whole batch. The functions share no state and need no call order.
 */
#include "ringct/rctTypes.h"

#include <stdio.h>

#include <stdexcept>

#include <sodium/crypto_verify_32.h>

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "ringct"

namespace rct
{
  bool key::operator==(const key &other) const
  {
    // crypto_verify_32 gives 0 for equal and -1 otherwise, reading all 32 bytes either way, so
    // timing does not show where two keys differ.
    return crypto_verify_32(bytes, other.bytes) == 0;
  }

  MultiexpData::MultiexpData(const key &s, const key &p) : scalar(s)
  {
    if (ge_frombytes_vartime(&point, p.bytes) != 0)
    {
      // Logged under "default", not the "ringct" category set above.
      MCERROR("default", "ge_frombytes_vartime failed");
      throw std::runtime_error("ge_frombytes_vartime failed");
    }
  }

  bool is_rct_simple(int type)
  {
    // Relies on the enum values 2 to 6 being contiguous; null (0) and full (1) fall outside, and
    // so would a new type 7.
    return type >= rct_type_simple && type <= rct_type_bulletproof_plus;
  }

  bool is_rct_bulletproof(int type)
  {
    // Type 6 is left out, so a caller that accepts either proof family must also ask
    // is_rct_bulletproof_plus.
    return type == rct_type_bulletproof || type == rct_type_bulletproof2 || type == rct_type_clsag;
  }

  bool is_rct_bulletproof_plus(int type)
  {
    return type == rct_type_bulletproof_plus;
  }

  bool is_rct_borromean(int type)
  {
    return type == rct_type_full || type == rct_type_simple;
  }

  bool is_rct_clsag(int type)
  {
    // Families by ring signature cut across those by range proof: type 5 pairs CLSAG with
    // Bulletproof, type 6 with BulletproofPlus.
    return type == rct_type_clsag || type == rct_type_bulletproof_plus;
  }

  void d2h(key &out, cvn_amount amount)
  {
    // Bytes 8 to 31 must be zero for the key to be the amount as a little-endian scalar: 258
    // becomes 2, 1, 0, 0 and so on.
    memset(out.bytes, 0, sizeof(out.bytes));
    for (int i = 0; i < 8; ++i)
      out.bytes[i] = static_cast<unsigned char>(amount >> (8 * i));
  }

  key d2h(cvn_amount amount)
  {
    key k;
    d2h(k, amount);
    return k;
  }

  cvn_amount key_to_amount(const key &k)
  {
    // Inverse of d2h; bytes 8 to 31 are ignored, not checked.
    cvn_amount amount = 0;
    for (int i = 7; i >= 0; --i)
      amount = (amount << 8) | k.bytes[i];
    return amount;
  }

  void amount_to_bits(amount_bits out, cvn_amount amount)
  {
    for (int i = 0; i < 64; ++i)
      out[i] = static_cast<int32_t>((amount >> i) & 1);
  }

  void key_to_bits(amount_bits out, const key &k)
  {
    // Reads only the first 8 bytes of k; bit 0 of byte 1 lands in out[8].
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        out[8 * j + i] = (k.bytes[j] >> i) & 1;
  }

  void bits_to_key(key &out, const amount_bits bits)
  {
    memset(out.bytes, 0, sizeof(out.bytes));
    for (int j = 0; j < 8; ++j)
    {
      // Entries are expected to be 0 or 1. A larger one carries upwards inside its byte, but the
      // cast drops what leaves it: bits[7] = 2 adds nothing here, yet 256 in bits_to_amount.
      uint32_t value = 0;
      for (int i = 7; i >= 0; --i)
        value = 2 * value + static_cast<uint32_t>(bits[8 * j + i]);
      out.bytes[j] = static_cast<unsigned char>(value);
    }
  }

  cvn_amount bits_to_amount(const amount_bits bits)
  {
    cvn_amount value = 0;
    // Doubles from the top entry down, modulo 2^64. Negative entries are sign-extended and so
    // subtract: bits[0] = -1 with bits[1] = 1 gives 1.
    for (int i = 63; i >= 0; --i)
      value = 2 * value + static_cast<cvn_amount>(static_cast<int64_t>(bits[i]));
    return value;
  }

  // One proof has 2^(L-6) amount slots; L runs from 6 to 10 (at most 16 amounts).
  size_t n_bulletproof_max_amounts_base(size_t L, size_t R)
  {
    if (L < 6)
    {
      MERROR("Invalid bulletproof L size");
      return 0;
    }
    if (L != R)
    {
      MERROR("Mismatched bulletproof L/R size");
      return 0;
    }
    if (L > 10)
    {
      MERROR("Invalid bulletproof L size");
      return 0;
    }
    // The checks above keep L - 6 between 0 and 4, so it cannot wrap; L = 8 gives 4 slots.
    return size_t(1) << (L - 6);
  }

  // A proof must use more than half of its slots, so that each amount count
  // has exactly one proof size (and one weight).
  size_t n_bulletproof_amounts_base(size_t L, size_t R, size_t V)
  {
    const size_t slots = n_bulletproof_max_amounts_base(L, R);
    if (slots == 0)
      return 0;
    // With 4 slots, V may be 3 or 4; V = 2 fails because 2 * 2 <= 4, and V = 0 always fails.
    if (V > slots || 2 * V <= slots)
    {
      MERROR("Invalid bulletproof V/L");
      return 0;
    }
    return V;
  }

  size_t n_bulletproof_max_amounts(const Bulletproof &proof)
  {
    return n_bulletproof_max_amounts_base(proof.L.size(), proof.R.size());
  }

  size_t n_bulletproof_plus_max_amounts(const BulletproofPlus &proof)
  {
    return n_bulletproof_max_amounts_base(proof.L.size(), proof.R.size());
  }

  size_t n_bulletproof_amounts(const Bulletproof &proof)
  {
    return n_bulletproof_amounts_base(proof.L.size(), proof.R.size(), proof.V.size());
  }

  size_t n_bulletproof_plus_amounts(const BulletproofPlus &proof)
  {
    return n_bulletproof_amounts_base(proof.L.size(), proof.R.size(), proof.V.size());
  }

  namespace
  {
    template <class Proof, class Count>
    size_t sum_over_proofs(const std::vector<Proof> &proofs, Count count)
    {
      size_t n = 0;
      for (const Proof &proof : proofs)
      {
        const size_t c = count(proof);
        // Compared before adding, so n stays below 4294967295 and the subtraction cannot wrap.
        if (c >= 4294967295u - n)
        {
          MERROR("Invalid number of bulletproofs");
          return 0;
        }
        // One malformed proof voids the total instead of being skipped. An empty vector also gives
        // 0, but logs nothing.
        if (c == 0)
          return 0;
        n += c;
      }
      return n;
    }
  }

  // Counts slots and ignores V: a proof of 3 amounts in 4 slots adds 4 here and 3 in
  // n_bulletproof_amounts.
  size_t n_bulletproof_max_amounts(const std::vector<Bulletproof> &proofs)
  {
    return sum_over_proofs(proofs, [](const Bulletproof &p) { return n_bulletproof_max_amounts(p); });
  }

  size_t n_bulletproof_plus_max_amounts(const std::vector<BulletproofPlus> &proofs)
  {
    return sum_over_proofs(proofs, [](const BulletproofPlus &p) { return n_bulletproof_plus_max_amounts(p); });
  }

  size_t n_bulletproof_amounts(const std::vector<Bulletproof> &proofs)
  {
    return sum_over_proofs(proofs, [](const Bulletproof &p) { return n_bulletproof_amounts(p); });
  }

  size_t n_bulletproof_plus_amounts(const std::vector<BulletproofPlus> &proofs)
  {
    return sum_over_proofs(proofs, [](const BulletproofPlus &p) { return n_bulletproof_plus_amounts(p); });
  }

  // Each key ends its own line, also inside a vector or a matrix, so that a
  // comma or a closing bracket starts the next one.
  void debug_print(const key &k)
  {
    printf("\"");
    for (int i = 0; i < 32; ++i)
      printf("%02x", k.bytes[i]);
    printf("\"\n");
  }

  namespace
  {
    // A bracketed list whose items each print (and end) themselves.
    template <class List>
    void debug_print_list(const List &items)
    {
      printf("[");
      for (size_t i = 0; i < items.size(); ++i)
      {
        // For a matrix each item is a keyV, so this call returns to the template for the row and
        // prints a nested list.
        debug_print(items[i]);
        if (i + 1 < items.size())
          printf(",");
      }
      printf("]\n");
    }
  }

  void debug_print(const keyV &v) { debug_print_list(v); }

  void debug_print(const keyM &m) { debug_print_list(m); }

  void debug_print(bool flag)
  {
    printf(" ... %s ... \n", flag ? "true" : "false");
  }

  void debug_print(const unsigned char *data, int length)
  {
    printf("\"");
    for (int i = 0; i < length; ++i)
      printf("%02x", data[i]);
    printf("\"\n");
  }

  void debug_print(cvn_amount amount)
  {
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    printf("x: %llu\n\n", static_cast<unsigned long long>(amount));
  }

  void debug_print(int32_t value)
  {
    printf("x: %d\n\n", value);
  }

  void debug_print(const amount_bits bits)
  {
    // Least significant bit first: 6 prints as 011 followed by zeros.
    for (int i = 0; i < 64; ++i)
      printf("%d", bits[i]);
    printf("\n");
  }

  void debug_print(const std::string &text)
  {
    printf("%s\n", text.c_str());
  }
}
