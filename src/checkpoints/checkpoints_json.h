// The records of a checkpoint file: {"hashlines": [{"height": h, "hash": "..."}]}.
// Loading checks types only; the checkpoint set judges the values.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "serialization/keyvalue_serialization.h"

// The load's refusals are checkpoint messages wherever the records are read.
#pragma push_macro("CORVAN_DEFAULT_LOG_CATEGORY")
#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "checkpoints"

namespace cryptonote
{
  struct t_hash_json_entry
  {
    uint64_t height = 0;
    std::string hash;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(height)
      KV_SERIALIZE(hash)
    END_KV_SERIALIZE_MAP()
  };

  struct t_hash_json
  {
    std::vector<t_hash_json_entry> hashlines;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(hashlines)
    END_KV_SERIALIZE_MAP()
  };
}

#pragma pop_macro("CORVAN_DEFAULT_LOG_CATEGORY")
