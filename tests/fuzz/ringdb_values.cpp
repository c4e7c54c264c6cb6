// The readers of ring database values, which come from a folder that other
// programs share. The first byte picks the reader:
//   0: the ring decoder, bare and with the tag expected; whatever it accepts
//      must encode back to bytes that decode to the same ring;
//   1: a stored value as a read meets it: decryption under the current form,
//      the decoder, and the fallback to the older form;
//   2: the table-key order, on two keys of any length in exactly sized
//      blocks, which must be a consistent order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/chacha.h"
#include "wallet/ringdb.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

namespace
{
  namespace rd = tools::ringdb_detail;

  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  const bool quiet = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return true;
  }();

  const crypto::chacha_key &fixed_key()
  {
    static const crypto::chacha_key key = [] {
      crypto::chacha_key k;
      for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(i * 11 + 3);
      return k;
    }();
    return key;
  }

  std::string varints(const std::vector<uint64_t> &ring, uint64_t tag)
  {
    std::string out;
    std::vector<uint64_t> values;
    if (tag)
      values.push_back(tag);
    values.insert(values.end(), ring.begin(), ring.end());
    for (uint64_t v : values)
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

  void decode(const std::string &plain, uint64_t tag)
  {
    bool tagged = false;
    std::vector<uint64_t> ring;
    try
    {
      ring = rd::decompress_ring(plain, tag, &tagged);
    }
    catch (const tools::error::wallet_internal_error &)
    {
      return;
    }
    require(tag || !tagged);
    require(ring.empty() || tag == 0 || tagged);
    if (tag && !tagged)
      return;
    const std::string again = varints(ring, tag);
    bool tagged_again = false;
    require(rd::decompress_ring(again, tag, &tagged_again) == ring);
    require(tagged_again == tagged);
  }

  // What a read does with one stored value; any error it raises is the
  // wallet's own.
  void read_value(const std::string &value, const crypto::key_image &ki)
  {
    try
    {
      const std::string plain = rd::decrypt(value, ki, fixed_key(), 1);
      require(plain.size() + 8 == value.size());
      bool tagged = false;
      std::vector<uint64_t> ring;
      try
      {
        ring = rd::decompress_ring(plain, rd::RING_DATA_TAG, &tagged);
      }
      catch (const tools::error::wallet_internal_error &)
      {
        tagged = false;
      }
      if (!tagged)
        ring = rd::decompress_ring(rd::decrypt(value, ki, fixed_key(), 0), 0);
      // What decrypts must encrypt back to the value under the derived IV.
      const std::string sealed = rd::encrypt(plain, ki, fixed_key(), 1);
      require(sealed.compare(8, std::string::npos, value, 8, std::string::npos) == 0);
    }
    catch (const tools::error::wallet_internal_error &)
    {
    }
  }

  int compare(const std::string &a, const std::string &b)
  {
    // Exactly sized blocks: a read past either key is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> pa(new uint8_t[a.size() ? a.size() : 1]);
    std::unique_ptr<uint8_t[]> pb(new uint8_t[b.size() ? b.size() : 1]);
    memcpy(pa.get(), a.data(), a.size());
    memcpy(pb.get(), b.data(), b.size());
    MDB_val va{a.size(), pa.get()}, vb{b.size(), pb.get()};
    const int r = rd::compare_ring_keys(&va, &vb);
    require(r >= -1 && r <= 1);
    return r;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const uint8_t mode = data[0] % 3;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (mode)
  {
    case 0:
      decode(rest, 0);
      decode(rest, rd::RING_DATA_TAG);
      break;
    case 1:
    {
      crypto::key_image ki;
      memset(ki.data, 0, sizeof(ki.data));
      memcpy(ki.data, rest.data(), rest.size() < sizeof(ki.data) ? rest.size() : sizeof(ki.data));
      read_value(rest.size() > sizeof(ki.data) ? rest.substr(sizeof(ki.data)) : std::string(), ki);
      // The value as the reader of a real entry would see it: written by the
      // current form over the input as a plaintext.
      read_value(rd::encrypt(rest, ki, fixed_key(), 1), ki);
      break;
    }
    case 2:
    {
      if (rest.empty())
        return 0;
      const size_t split = static_cast<uint8_t>(rest[0]) % rest.size();
      const std::string a = rest.substr(1, split), b = rest.substr(1 + split > rest.size() ? rest.size() : 1 + split);
      const int ab = compare(a, b);
      require(compare(b, a) == -ab);
      require(compare(a, a) == 0);
      // Keys of 32 bytes or more are ordered by their first 32 only.
      if (a.size() >= 32)
        require(compare(a, a.substr(0, 32) + "tail") == 0);
      // Order is transitive with a third key made from both.
      const std::string c = b.substr(0, b.size() / 2) + a.substr(a.size() / 2);
      const int bc = compare(b, c), ac = compare(a, c);
      if (ab <= 0 && bc <= 0)
        require(ac <= 0);
      if (ab >= 0 && bc >= 0)
        require(ac >= 0);
      break;
    }
  }
  return 0;
}
