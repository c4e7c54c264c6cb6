// Tagged unions: one tag byte (a member name in JSON), then the alternative's
// body. A tag that names no alternative fails the reader, and a body that fails
// leaves the union as it was.
#pragma once

#include "serialization/serialization.h"

namespace serialization
{
  namespace detail
  {
    template <class Archive, class Variant, class Alternative>
    bool read_alternative_if(Archive &ar, Variant &v, uint8_t tag, bool &matched, bool &ok)
    {
      if (matched || tag != variant_tag<Alternative>::binary)
        return false;
      matched = true;
      Alternative alt{};
      ok = do_serialize(ar, alt);
      if (ok)
        v = std::move(alt);
      return true;
    }
  }
}

template <class Archive, class... Ts>
bool do_serialize(Archive &ar, boost::variant<Ts...> &v)
{
  if constexpr (!Archive::is_saving)
  {
    uint8_t tag = 0;
    ar.read_variant_tag(tag);
    if (!ar.good())
      return false;
    bool matched = false, ok = false;
    // First alternative in declaration order whose tag matches.
    (serialization::detail::read_alternative_if<Archive, boost::variant<Ts...>, Ts>(ar, v, tag, matched, ok), ...);
    if (!matched)
    {
      ar.set_fail();
      return false;
    }
    return ok && ar.good();
  }
  else
  {
    return boost::apply_visitor(
      [&ar](auto &alt) -> bool {
        using alternative = std::decay_t<decltype(alt)>;
        if constexpr (Archive::is_json)
        {
          ar.begin_object();
          ar.write_variant_tag(serialization::variant_tag<alternative>::json);
          if (!do_serialize(ar, alt))
            return false;
          ar.end_object();
        }
        else
        {
          ar.write_variant_tag(serialization::variant_tag<alternative>::binary);
          if (!do_serialize(ar, alt))
            return false;
        }
        return ar.good();
      },
      v);
  }
}
