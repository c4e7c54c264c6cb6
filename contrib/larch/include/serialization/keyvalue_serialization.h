// Key-value maps: a structure lists its fields once, and the same list stores
// the structure into a section and loads it back.
//
//   struct request
//   {
//     std::string client;
//     std::uint64_t height;
//     bool prune;
//     crypto::hash block_id;
//     std::vector<crypto::hash> block_ids;
//
//     BEGIN_KV_SERIALIZE_MAP()
//       KV_SERIALIZE(client)
//       KV_SERIALIZE_OPT(height, (std::uint64_t)0)
//       KV_SERIALIZE_OPT(prune, false)
//       KV_SERIALIZE_VAL_POD_AS_BLOB(block_id)
//       KV_SERIALIZE_CONTAINER_POD_AS_BLOB(block_ids)
//     END_KV_SERIALIZE_MAP()
//   };
//
// Inside the map, `is_store` tells the direction, `this_ref` is the structure
// and ordinary statements may sit between bindings (they see the fields bound
// before them). The order of the list is the order in which fields are
// assigned; it does not decide the order of stored entries (sections keep
// names sorted).
//
// Only an outermost structure is loaded through `load`, whose guard turns an
// exception from anywhere below into one error record and false; nested
// structures and container elements are loaded with `load_fields`, so one
// refused value ends the whole load.
#pragma once

#include <exception>

#include "serialization/keyvalue_serialization_overloads.h"
#include "storages/portable_storage.h"
#include "storages/portable_storage_log.h"
#include "storages/portable_storage_template_helper.h"

#define BEGIN_KV_SERIALIZE_MAP()                                                                          \
public:                                                                                                   \
  template<class storage_type = ::larch::serialization::portable_storage>                                 \
  bool store(storage_type& st, typename storage_type::hsection hparent_section = nullptr) const           \
  {                                                                                                       \
    return kv_map<true>(*this, st, hparent_section);                                                      \
  }                                                                                                       \
  template<class storage_type = ::larch::serialization::portable_storage>                                 \
  bool load_fields(storage_type& st, typename storage_type::hsection hparent_section = nullptr)           \
  {                                                                                                       \
    return kv_map<false>(*this, st, hparent_section);                                                     \
  }                                                                                                       \
  template<class storage_type = ::larch::serialization::portable_storage>                                 \
  bool load(storage_type& st, typename storage_type::hsection hparent_section = nullptr)                  \
  {                                                                                                       \
    try                                                                                                   \
    {                                                                                                     \
      return load_fields(st, hparent_section);                                                            \
    }                                                                                                     \
    catch (const std::exception& kv_load_exception_)                                                      \
    {                                                                                                     \
      LARCH_PS_LOG("Exception on unserializing: ", kv_load_exception_.what());                            \
      return false;                                                                                       \
    }                                                                                                     \
  }                                                                                                       \
  template<bool is_store, class this_type>                                                                \
  static bool kv_map(this_type& this_ref, ::larch::serialization::portable_storage& stg,                  \
    ::larch::serialization::portable_storage::hsection hparent_section)                                   \
  {                                                                                                       \
    (void)this_ref;                                                                                       \
    (void)stg;                                                                                            \
    (void)hparent_section;

#define END_KV_SERIALIZE_MAP() \
  return true;                 \
  }

// The base structure's fields first, in the same section.
#define KV_CHAIN_BASE(base_type) base_type::template kv_map<is_store>(this_ref, stg, hparent_section);

#define KV_SERIALIZE_N(variable, val_name)                                                                \
  ::larch::serialization::kv_serialization_overloads<is_store>::kv_serialize(this_ref.variable, stg,      \
    hparent_section, val_name);

// Stored only when it differs from the default; loaded as the default when absent.
#define KV_SERIALIZE_OPT_N(variable, val_name, default_value)                                             \
  if constexpr (is_store)                                                                                 \
  {                                                                                                       \
    if (!(this_ref.variable == default_value))                                                            \
      KV_SERIALIZE_N(variable, val_name)                                                                  \
  }                                                                                                       \
  else if (!::larch::serialization::kv_serialization_overloads<is_store>::kv_serialize(this_ref.variable, \
             stg, hparent_section, val_name))                                                             \
    this_ref.variable = default_value;

#define KV_SERIALIZE_VAL_POD_AS_BLOB_N(variable, val_name)                                                \
  ::larch::serialization::kv_serialization_overloads<is_store>::kv_serialize_val_as_blob(this_ref.variable, \
    stg, hparent_section, val_name);

// Always stored; loaded as the default when absent or of the wrong size.
#define KV_SERIALIZE_VAL_POD_AS_BLOB_OPT_N(variable, val_name, default_value)                             \
  if constexpr (is_store)                                                                                 \
    KV_SERIALIZE_VAL_POD_AS_BLOB_N(variable, val_name)                                                    \
  else if (!::larch::serialization::kv_serialization_overloads<is_store>::kv_serialize_val_as_blob(       \
             this_ref.variable, stg, hparent_section, val_name))                                          \
    this_ref.variable = default_value;

#define KV_SERIALIZE_CONTAINER_POD_AS_BLOB_N(variable, val_name)                                          \
  ::larch::serialization::kv_serialization_overloads<is_store>::kv_serialize_container_as_blob(           \
    this_ref.variable, stg, hparent_section, val_name);

#define KV_SERIALIZE(variable) KV_SERIALIZE_N(variable, #variable)
#define KV_SERIALIZE_OPT(variable, default_value) KV_SERIALIZE_OPT_N(variable, #variable, default_value)
#define KV_SERIALIZE_VAL_POD_AS_BLOB(variable) KV_SERIALIZE_VAL_POD_AS_BLOB_N(variable, #variable)
#define KV_SERIALIZE_VAL_POD_AS_BLOB_OPT(variable, default_value) \
  KV_SERIALIZE_VAL_POD_AS_BLOB_OPT_N(variable, #variable, default_value)
#define KV_SERIALIZE_CONTAINER_POD_AS_BLOB(variable) KV_SERIALIZE_CONTAINER_POD_AS_BLOB_N(variable, #variable)
