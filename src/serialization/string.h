// Byte strings: a varint length, then the bytes. The length is checked against
// the input left before the buffer is sized.
#pragma once

#include "serialization/serialization.h"

template <class Archive>
bool do_serialize(Archive &ar, std::string &v)
{
  if constexpr (!Archive::is_saving)
  {
    uint64_t size = 0;
    ar.serialize_varint(size);
    if (!ar.good())
      return false;
    if (size > ar.remaining_bytes())
    {
      ar.set_fail();
      return false;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    ar.serialize_blob(bytes.data(), bytes.size());
    if (!ar.good())
      return false;
    v.swap(bytes);
    return true;
  }
  else if constexpr (Archive::is_json)
  {
    // Names and texts are never escaped; strings print as their hex bytes.
    ar.serialize_blob(v.data(), v.size());
    return ar.good();
  }
  else
  {
    ar.serialize_varint(static_cast<uint64_t>(v.size()));
    ar.serialize_blob(v.data(), v.size());
    return ar.good();
  }
}
