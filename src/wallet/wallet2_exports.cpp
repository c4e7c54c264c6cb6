// The bodies of the key-image and output export files.
#include "wallet/wallet2_exports.h"

#include <cstring>
#include <sstream>

#include <boost/serialization/vector.hpp>

#include "serialization/binary_archive.h"
#include "serialization/containers.h"
#include "serialization/crypto.h"
#include "serialization/legacy/crypto_types.h"
#include "serialization/legacy/portable_binary_iarchive.h"
#include "serialization/pair.h"
#include "serialization/serialization.h"
#include "wallet/wallet2_legacy.h"

namespace tools
{
  namespace exports
  {
    // Keeps the byte layout of two export bodies. Key images use a hand-packed layout, written and
    // read back through the same head and record sizes, while outputs go through the archive
    // serializers. The magic texts are kept apart from the bodies: a key image body starts
    // straight at its offset. Readers report malformed input by returning false, and the head and
    // the records of a key image body are read by separate calls.
    const std::string key_image_export_magic = std::string("TessaldoVarnick key image export") + '\x03';
    const std::string output_export_magic = std::string("TessaldoVarnick output export") + '\x04';

    std::string write_key_image_body(uint32_t offset, const crypto::public_key &spend_public_key,
                                     const crypto::public_key &view_public_key,
                                     const std::vector<signed_key_image> &records)
    {
      std::string body;
      body.reserve(key_image_body_head_size + key_image_record_size * records.size());
      // Shifting fixes the byte order whatever the host's own is: offset 258 is written as 02 01
      // 00 00.
      for (int i = 0; i < 4; ++i)
        body += static_cast<char>((offset >> (8 * i)) & 0xff);
      body.append(reinterpret_cast<const char *>(&spend_public_key), sizeof(crypto::public_key));
      body.append(reinterpret_cast<const char *>(&view_public_key), sizeof(crypto::public_key));
      for (const signed_key_image &r : records)
      {
        body.append(reinterpret_cast<const char *>(&r.first), sizeof(crypto::key_image));
        body.append(reinterpret_cast<const char *>(&r.second), sizeof(crypto::signature));
      }
      return body;
    }

    bool read_key_image_body_head(const std::string &body, uint32_t &offset, crypto::public_key &spend_public_key,
                                  crypto::public_key &view_public_key)
    {
      if (body.size() < key_image_body_head_size)
        return false;
      offset = 0;
      // The cast through unsigned char matters where char is signed: a byte of 0x80 or more would
      // otherwise sign-extend and set all the higher bits of the offset.
      for (int i = 0; i < 4; ++i)
        offset |= static_cast<uint32_t>(static_cast<unsigned char>(body[i])) << (8 * i);
      // The keys sit at 4 and 4 + 32 = 36, ending at 68, the head size checked above.
      memcpy(&spend_public_key, body.data() + 4, sizeof(crypto::public_key));
      memcpy(&view_public_key, body.data() + 36, sizeof(crypto::public_key));
      return true;
    }

    bool read_key_image_records(const std::string &body, std::vector<signed_key_image> &records)
    {
      records.clear();
      // The length test comes first because the unsigned subtraction would wrap on a short body. A
      // 260-byte body leaves 192 bytes, so two records; 68 bytes is a valid empty list; 100 bytes
      // is refused.
      if (body.size() < key_image_body_head_size ||
          (body.size() - key_image_body_head_size) % key_image_record_size != 0)
        return false;
      const size_t n = (body.size() - key_image_body_head_size) / key_image_record_size;
      records.resize(n);
      const char *at = body.data() + key_image_body_head_size;
      for (signed_key_image &r : records)
      {
        memcpy(&r.first, at, sizeof(crypto::key_image));
        memcpy(&r.second, at + sizeof(crypto::key_image), sizeof(crypto::signature));
        at += key_image_record_size;
      }
      return true;
    }

    bool write_exported_outputs(const exported_outputs &outputs, std::string &payload)
    {
      return serialization::to_binary(outputs, payload);
    }

    bool read_exported_outputs(const std::string &payload, exported_outputs &outputs)
    {
      if (serialization::from_binary(payload, outputs))
        return true;
      // A failed parse can stop midway, so the partly filled list is dropped. The two leading
      // numbers are not reset.
      std::get<2>(outputs).clear();
      return false;
    }

    bool read_full_outputs(const std::string &payload, full_outputs &outputs)
    {
      if (serialization::from_binary(payload, outputs))
        return true;
      std::get<2>(outputs).clear();
      return false;
    }

    bool read_portable_full_outputs(const std::string &payload, full_outputs &outputs)
    {
      if (load_legacy_portable(payload, outputs))
        return true;
      std::get<2>(outputs).clear();
      return false;
    }
  }
}
