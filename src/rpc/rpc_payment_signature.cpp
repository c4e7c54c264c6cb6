#include "rpc/rpc_payment_signature.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/hash.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "span.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "daemon.rpc.payment"

namespace cryptonote
{
  namespace
  {
    constexpr std::size_t KEY_CHARS = 2 * sizeof(crypto::public_key);
    constexpr std::size_t TIME_CHARS = 16;
    constexpr std::size_t SIGNATURE_CHARS = 2 * sizeof(crypto::signature);
    constexpr std::size_t MESSAGE_CHARS = KEY_CHARS + TIME_CHARS + SIGNATURE_CHARS;
    static_assert(MESSAGE_CHARS == 208, "the paid-access text is 208 characters");

    // A text is good for this long either side of the checker's clock: long
    // enough for clock skew, short enough that a captured text soon expires.
    constexpr std::uint64_t TIMESTAMP_LEEWAY_US = 60000000;

    std::uint64_t now_us()
    {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
      return static_cast<std::uint64_t>(ns) / 1000;
    }
  }

  std::string make_rpc_payment_signature(const crypto::secret_key& skey)
  {
    crypto::public_key pkey;
    // A key the wallet did not make itself may be unreduced: no text then,
    // rather than one signed under a key that is not this one.
    if (!crypto::secret_key_to_public_key(skey, pkey))
    {
      MERROR("Failed to derive the client public key");
      return {};
    }

    char ts[TIME_CHARS + 1];
    const int written = std::snprintf(ts, sizeof(ts), "%16.16llx", static_cast<unsigned long long>(now_us()));
    if (written != static_cast<int>(TIME_CHARS))
    {
      MERROR("snprintf failed");
      return {};
    }
    if (std::strlen(ts) != TIME_CHARS)
    {
      MERROR("Invalid time conversion");
      return {};
    }

    crypto::hash hash;
    crypto::cn_fast_hash(ts, TIME_CHARS, hash);
    crypto::signature signature;
    crypto::generate_signature(hash, pkey, skey, signature);

    std::string text;
    text.reserve(MESSAGE_CHARS);
    text += larch::to_hex::string({pkey.data, sizeof(pkey.data)});
    text.append(ts, TIME_CHARS);
    text += larch::to_hex::string({reinterpret_cast<const std::uint8_t*>(&signature), sizeof(signature)});
    return text;
  }

  bool verify_rpc_payment_signature(const std::string& message, crypto::public_key& pkey, std::uint64_t& ts)
  {
    if (message.size() != MESSAGE_CHARS)
    {
      MDEBUG("Bad message size: " << message.size());
      return false;
    }
    if (!larch::from_hex::to_buffer({pkey.data, sizeof(pkey.data)}, {message.data(), KEY_CHARS}))
    {
      MDEBUG("Bad client id");
      return false;
    }
    crypto::signature signature;
    if (!larch::from_hex::to_buffer({reinterpret_cast<std::uint8_t*>(&signature), sizeof(signature)},
          {message.data() + KEY_CHARS + TIME_CHARS, SIGNATURE_CHARS}))
    {
      MDEBUG("Bad signature");
      return false;
    }
    // The signature covers the timestamp's text, so it is checked before the
    // time: a stale text that is correctly signed fails only on its age.
    crypto::hash hash;
    crypto::cn_fast_hash(message.data() + KEY_CHARS, TIME_CHARS, hash);
    if (!crypto::check_signature(hash, pkey, signature))
    {
      MDEBUG("signature does not verify");
      return false;
    }

    const std::string ts_text = message.substr(KEY_CHARS, TIME_CHARS);
    errno = 0;
    const unsigned long long parsed = std::strtoull(ts_text.c_str(), nullptr, 16);
    if (parsed == ULLONG_MAX && errno == ERANGE)
    {
      MDEBUG("bad timestamp");
      return false;
    }
    ts = parsed;

    const std::uint64_t now = now_us();
    if (ts > now && ts - now > TIMESTAMP_LEEWAY_US)
    {
      MDEBUG("Timestamp is in the future");
      return false;
    }
    if (ts < now && now - ts > TIMESTAMP_LEEWAY_US)
    {
      MDEBUG("Timestamp is too old");
      return false;
    }
    return true;
  }
}
