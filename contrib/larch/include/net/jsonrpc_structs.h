// JSON-RPC 2.0 envelopes around a command's request and reply structures.
//
// A request envelope stores its command's fields in the "params" section; a
// reply envelope reads its command's reply from "result" and a JSON-RPC error
// object from "error". The reply's "id" is kept as whatever the peer sent: it
// is never compared with the request's, so nothing here depends on its kind.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "misc_language.h"
#include "serialization/keyvalue_serialization.h"
#include "storages/portable_storage.h"
#include "storages/portable_storage_base.h"
#include "storages/portable_storage_log.h"

namespace larch
{
namespace json_rpc
{
  // The category of the record that a refused reply leaves. Operators filter
  // these records by category, and some methods have always reported under
  // "serialization": their reply types say so by specialising this.
  template<class t_result>
  struct reply_log_category
  {
    static constexpr const char* value = "net.http";
  };

  template<class t_param>
  struct request
  {
    std::string jsonrpc;
    std::string method;
    serialization::storage_entry id;
    t_param params;

    // Sections keep names sorted, so the body always reads "id", "jsonrpc",
    // "method", "params"; "params" is written even for a command without fields.
    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(jsonrpc)
      KV_SERIALIZE(id)
      KV_SERIALIZE(method)
      KV_SERIALIZE(params)
    END_KV_SERIALIZE_MAP()
  };

  struct error
  {
    std::int64_t code = 0; // 0 with an empty message: no error
    std::string message;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(code)
      KV_SERIALIZE(message)
    END_KV_SERIALIZE_MAP()
  };

  template<class t_param, class t_error>
  struct response
  {
    std::string jsonrpc;
    t_param result;
    serialization::storage_entry id;
    t_error error;

    // "result" or "error" given as anything but an object is treated as
    // absent; a value inside them that does not convert refuses the reply.
    template<bool is_store, class this_type>
    static bool kv_map(this_type& this_ref, serialization::portable_storage& stg,
      serialization::portable_storage::hsection hparent_section)
    {
      KV_SERIALIZE(jsonrpc)
      KV_SERIALIZE(id)
      KV_SERIALIZE(result)
      KV_SERIALIZE(error)
      return true;
    }

    bool store(serialization::portable_storage& st,
      serialization::portable_storage::hsection hparent_section = nullptr) const
    {
      return kv_map<true>(*this, st, hparent_section);
    }

    bool load_fields(serialization::portable_storage& st,
      serialization::portable_storage::hsection hparent_section = nullptr)
    {
      return kv_map<false>(*this, st, hparent_section);
    }

    // Fields read before a refused value keep what they got; the caller
    // treats the whole reply as failed and does not look at them.
    bool load(serialization::portable_storage& st,
      serialization::portable_storage::hsection hparent_section = nullptr)
    {
      try
      {
        return load_fields(st, hparent_section);
      }
      catch (const std::exception& e)
      {
        LARCH_PS_LOG_CAT(
          (reply_log_category<typename misc_utils::unwrap_struct_init<t_param>::type>::value),
          "Exception on unserializing: ", e.what());
        return false;
      }
    }
  };
}
}
