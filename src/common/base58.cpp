/*
 * Turns bytes into base-58 text block by block and back, and builds checked address text on top of
 * that. Encoding cuts the input into 8-byte blocks, each read as one big-endian number and written
 * as 11 digits, with a shorter last block. Decoding looks up digits and block lengths in two
 * tables filled at start-up, and refuses text that encoding could not have produced. The address
 * functions put a tag before the payload and a hash prefix after it, and check that prefix before
 * reading the tag.
 */
#include "common/base58.h"

#include <cstddef>

#include "common/varint.h"
#include "crypto/hash.h"

namespace tools
{
  namespace base58
  {
    namespace
    {
      // The alphabet, block sizes and checksum length define every address
      // text ever written: they must never change.
      const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
      constexpr std::size_t alphabet_size = sizeof(alphabet) - 1;
      // Characters for a block of k = 0..8 bytes: the fewest base-58 digits
      // that hold every k-byte value.
      constexpr std::size_t encoded_block_sizes[] = {0, 2, 3, 5, 6, 7, 9, 10, 11};
      constexpr std::size_t full_block_size = 8;
      constexpr std::size_t full_encoded_block_size = 11;
      constexpr std::size_t addr_checksum_size = 4;

      static_assert(alphabet_size == 58, "base58 alphabet");

      // Indexed by (character - '1'); -1 for characters outside the alphabet.
      struct reverse_alphabet
      {
        static constexpr char first = '1';
        static constexpr char last = 'z';
        signed char digits[last - first + 1];

        reverse_alphabet()
        {
          // The range from '1' to 'z' also covers punctuation and the left-out letters I, O and l,
          // so the slots start as -1 and the alphabet then fills its own. 'A' is digit 9 and goes
          // to slot 65 - 49 = 16.
          for (signed char &d : digits)
            d = -1;
          for (std::size_t i = 0; i < alphabet_size; ++i)
            digits[alphabet[i] - first] = static_cast<signed char>(i);
        }

        int operator()(char c) const
        {
          // Must come before the lookup, since the table has no slot for characters outside this
          // range.
          if (c < first || c > last)
            return -1;
          return digits[c - first];
        }
      };
      const reverse_alphabet reverse_alphabet_table;

      // Indexed by an encoded block length 0..11: the byte count it decodes
      // to, or -1 for the lengths (1, 4 and 8) that no block size produces.
      struct decoded_block_sizes
      {
        int sizes[full_encoded_block_size + 1];

        decoded_block_sizes()
        {
          for (int &s : sizes)
            s = -1;
          // Inverts encoded_block_sizes. Length 0 maps to 0 rather than -1, which lets decode
          // accept text that is an exact multiple of 11 characters.
          for (std::size_t k = 0; k <= full_block_size; ++k)
            sizes[encoded_block_sizes[k]] = static_cast<int>(k);
        }

        // No bounds check: the caller must pass at most 11.
        int operator()(std::size_t encoded) const { return sizes[encoded]; }
      };
      const decoded_block_sizes decoded_block_sizes_table;

      // Most significant byte first. A size above 8 would shift the leading bytes out.
      std::uint64_t read_be(const std::uint8_t *data, std::size_t size)
      {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i)
          v = (v << 8) | data[i];
        return v;
      }

      // Bytes of v above `size` are dropped silently, so decode_block checks the range before it
      // calls this.
      void write_be(std::uint64_t v, std::uint8_t *out, std::size_t size)
      {
        for (std::size_t i = size; i > 0; --i)
        {
          out[i - 1] = static_cast<std::uint8_t>(v);
          v >>= 8;
        }
      }

      // `out` already holds the zero digit in every position.
      void encode_block(const char *block, std::size_t size, char *out)
      {
        std::uint64_t v = read_be(reinterpret_cast<const std::uint8_t *>(block), size);
        std::size_t i = encoded_block_sizes[size];
        // Digits are written from the right, and the loop stops at zero, leaving the leading
        // positions as they were. The single byte 255 gives 255 % 58 = 23 ('Q'), then 4 ('5'), so
        // "5Q"; the byte 0 stays "11".
        while (v > 0)
        {
          out[--i] = alphabet[v % alphabet_size];
          v /= alphabet_size;
        }
      }

      bool decode_block(const char *block, std::size_t size, char *out)
      {
        const int res_size = decoded_block_sizes_table(size);
        // Refuses an empty block as well as the impossible lengths.
        if (res_size <= 0)
          return false;

        std::uint64_t value = 0;
        std::uint64_t place = 1;
        for (std::size_t i = size; i > 0; --i)
        {
          const int digit = reverse_alphabet_table(block[i - 1]);
          if (digit < 0)
            return false;
          // Needs 128 bits: the leftmost digit of a full block is multiplied by 58^10, and from
          // digit 43 upwards that product no longer fits in 64.
          const unsigned __int128 product = static_cast<unsigned __int128>(digit) * place;
          if (product >> 64)
            return false;
          const std::uint64_t term = static_cast<std::uint64_t>(product);
          // Two terms that each fit can still add up past 64 bits; an unsigned sum that wrapped is
          // smaller than either operand.
          if (value + term < value)
            return false;
          value += term;
          // Wraps after the leftmost digit of a full block (58^11 > 2^64), when
          // it is no longer used.
          place *= alphabet_size;
        }

        // A short block has room for more than its bytes can hold. "5R" is 4 * 58 + 24 = 256,
        // which does not fit in one byte, so it is refused. Full blocks skip the test because
        // shifting a 64-bit value by 64 is undefined, and the overflow checks above already bound
        // them.
        if (static_cast<std::size_t>(res_size) < full_block_size && (value >> (8 * res_size)) != 0)
          return false;
        write_be(value, reinterpret_cast<std::uint8_t *>(out), static_cast<std::size_t>(res_size));
        return true;
      }
    }

    std::string encode(const std::string &data)
    {
      if (data.empty())
        return std::string();
      const std::size_t full_blocks = data.size() / full_block_size;
      const std::size_t last_size = data.size() % full_block_size;
      // Prefilled with '1', the zero digit encode_block relies on. Nine bytes make one full block
      // and one byte over, so 11 + 2 = 13 characters.
      std::string res(full_blocks * full_encoded_block_size + encoded_block_sizes[last_size], alphabet[0]);
      for (std::size_t i = 0; i < full_blocks; ++i)
        encode_block(data.data() + i * full_block_size, full_block_size, &res[i * full_encoded_block_size]);
      if (last_size > 0)
        encode_block(data.data() + full_blocks * full_block_size, last_size,
                     &res[full_blocks * full_encoded_block_size]);
      return res;
    }

    bool decode(const std::string &enc, std::string &data)
    {
      if (enc.empty())
      {
        data.clear();
        return true;
      }
      const std::size_t full_blocks = enc.size() / full_encoded_block_size;
      const std::size_t last_size = enc.size() % full_encoded_block_size;
      // The remainder is at most 10, so it stays inside the table. Remainders 1, 4 and 8 are
      // refused here, before `data` is touched.
      const int last_decoded = decoded_block_sizes_table(last_size);
      if (last_decoded < 0)
        return false;

      // `data` must not be the same string as `enc`, because it is resized before the text is
      // read.
      data.resize(full_blocks * full_block_size + static_cast<std::size_t>(last_decoded));
      for (std::size_t i = 0; i < full_blocks; ++i)
      {
        if (!decode_block(enc.data() + i * full_encoded_block_size, full_encoded_block_size,
                          &data[i * full_block_size]))
          return false;
      }
      if (last_size > 0 &&
          !decode_block(enc.data() + full_blocks * full_encoded_block_size, last_size, &data[full_blocks * full_block_size]))
        return false;
      return true;
    }

    std::string encode_addr(std::uint64_t tag, const std::string &data)
    {
      std::string buf = get_varint_data(tag);
      buf += data;
      // The hash covers the tag as well as the payload, so a change in either shows up as a
      // mismatch.
      const crypto::hash hash = crypto::cn_fast_hash(buf.data(), buf.size());
      buf.append(reinterpret_cast<const char *>(hash.data), addr_checksum_size);
      return encode(buf);
    }

    bool decode_addr(const std::string &addr, std::uint64_t &tag, std::string &data)
    {
      std::string raw;
      if (!decode(addr, raw))
        return false;
      // At least one byte must remain before the checksum, since the tag needs it.
      if (raw.size() <= addr_checksum_size)
        return false;

      const std::size_t body_size = raw.size() - addr_checksum_size;
      const crypto::hash hash = crypto::cn_fast_hash(raw.data(), body_size);
      if (raw.compare(body_size, addr_checksum_size, reinterpret_cast<const char *>(hash.data), addr_checksum_size) != 0)
        return false;

      // The tag varint. A zero continuation byte would give a second spelling
      // of the same tag, so it is refused; a varint still open at the end of
      // the body counts as read.
      tag = 0;
      std::size_t read = 0;
      for (unsigned shift = 0; read < body_size; shift += 7)
      {
        const std::uint8_t byte = static_cast<std::uint8_t>(raw[read++]);
        // The shift moves in steps of 7, so this first applies at 63, the tenth byte, where one
        // bit is left. A byte of 2 or more would either overflow the tag or ask for an eleventh
        // byte.
        if (shift >= 57 && byte >= 2)
          return false;
        // Without this, 0x81 0x00 would read as tag 1, just like 0x01. A zero first byte is
        // allowed and means tag 0.
        if (byte == 0 && shift != 0)
          return false;
        tag |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
          break;
      }
      // The payload may be empty. `data` is assigned only on success, while `tag` may already have
      // changed when the varint is refused.
      data = raw.substr(read, body_size - read);
      return true;
    }
  }
}
