// Pairs and tuples are sequences of a fixed length: the member count as a
// varint, then the members in element form. Every map entry therefore costs
// one byte (the 2) more than its key and value.
#pragma once

#include "serialization/serialization.h"

namespace serialization
{
  namespace detail
  {
    template <class Archive, class F, class S>
    bool write_pair(Archive &ar, F &first, S &second)
    {
      ar.begin_array(2);
      if (!ar.good())
        return false;
      if (!serialize_element(ar, first))
        return false;
      ar.delimit_array();
      if (!serialize_element(ar, second))
        return false;
      ar.end_array();
      return ar.good();
    }

    template <class Archive, class Tuple, size_t... I>
    bool serialize_tuple_members(Archive &ar, Tuple &t, std::index_sequence<I...>)
    {
      bool ok = true;
      // Left to right, stopping at the first failure.
      ((ok = ok && ((I == 0 ? (void)0 : ar.delimit_array()), serialize_element(ar, std::get<I>(t)))), ...);
      return ok;
    }
  }
}

template <class Archive, class F, class S>
bool do_serialize(Archive &ar, std::pair<F, S> &v)
{
  if constexpr (Archive::is_saving)
    return serialization::detail::write_pair(ar, v.first, v.second);
  else
  {
    size_t count = 0;
    ar.begin_array(count);
    if (!ar.good())
      return false;
    if (count != 2)
    {
      ar.set_fail();
      return false;
    }
    if (!serialization::detail::serialize_element(ar, v.first))
      return false;
    if (!serialization::detail::serialize_element(ar, v.second))
      return false;
    return ar.good();
  }
}

template <class Archive, class... Ts>
bool do_serialize(Archive &ar, std::tuple<Ts...> &v)
{
  constexpr size_t n = sizeof...(Ts);
  size_t count = n;
  ar.begin_array(count);
  if (!ar.good())
    return false;
  if constexpr (!Archive::is_saving)
  {
    if (count != n)
    {
      ar.set_fail();
      return false;
    }
  }
  if (!serialization::detail::serialize_tuple_members(ar, v, std::index_sequence_for<Ts...>{}))
    return false;
  ar.end_array();
  return ar.good();
}
