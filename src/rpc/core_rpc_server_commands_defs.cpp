// The compressed per-block output counts of the output distribution.
#include "rpc/core_rpc_server_commands_defs.h"

#include <stdexcept>

#include "misc_log_ex.h"

namespace cryptonote
{
  std::string compress_output_counts(const std::vector<std::uint64_t>& counts)
  {
    std::string out;
    out.reserve(counts.size() * 2);
    for (std::uint64_t v : counts)
    {
      while (v >= 0x80)
      {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
      }
      out.push_back(static_cast<char>(v));
    }
    return out;
  }

  namespace
  {
    [[noreturn]] void refuse_compressed_counts()
    {
      MCERROR("net.http", "Error decompressing data");
      throw std::runtime_error("Error decompressing data");
    }
  }

  std::vector<std::uint64_t> decompress_output_counts(const std::string& data)
  {
    std::vector<std::uint64_t> counts;
    // Every value takes at least one byte: this is the most there can be.
    counts.reserve(data.size());
    std::size_t i = 0;
    while (i < data.size())
    {
      std::uint64_t value = 0;
      unsigned shift = 0;
      while (i < data.size())
      {
        const unsigned char b = static_cast<unsigned char>(data[i++]);
        // A zero group after the first is padding: one value, one spelling.
        if (b == 0 && shift != 0)
          refuse_compressed_counts();
        // The tenth group holds bit 63 alone.
        if (shift == 63 && b >= 2)
          refuse_compressed_counts();
        value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80))
          break;
        shift += 7;
      }
      // A string that ends inside a value keeps the bits read so far.
      counts.push_back(value);
    }
    return counts;
  }
}
