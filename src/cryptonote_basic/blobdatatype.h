#pragma once

#include <string>

#include "span.h"

namespace cryptonote
{
  // The bytes of one serialized object, as stored, hashed and sent.
  using blobdata = std::string;
  // A borrowed view of a blob; parsers and hashing read blobs through it.
  using blobdata_ref = larch::span<const char>;
}
