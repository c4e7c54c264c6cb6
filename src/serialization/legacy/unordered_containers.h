// Hash-based containers in legacy archives. Their form is the system's own,
// not the library's: an item count (a plain unsigned 64-bit value), then the
// items; no bucket count and no item version.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "serialization/legacy/collections.h"

namespace serialization
{
namespace legacy
{
  template <class Archive, class T>
  void load_item(Archive &ar, T &t)
  {
    ar >> boost::serialization::make_nvp("item", t);
  }

  template <class Archive>
  void load_item(Archive &ar, std::string &s)
  {
    load_string(ar, s);
  }

  template <class Archive>
  std::uint64_t load_item_count(Archive &ar)
  {
    std::uint64_t count = 0;
    ar >> boost::serialization::make_nvp("count", count);
    return count;
  }

  // Of several items with equal keys the first stays. The table is not sized
  // from the stored count: it grows with the items actually read. Secret
  // temporaries are locked, self-wiping types and are wiped on every path.
  template <class Archive, class Map>
  void load_map(Archive &ar, Map &m)
  {
    m.clear();
    const std::uint64_t count = load_item_count(ar);
    for (std::uint64_t i = 0; i < count; ++i)
    {
      typename Map::key_type key{};
      typename Map::mapped_type value{};
      load_item(ar, key);
      load_item(ar, value);
      if (m.find(key) == m.end())
        m.emplace(key, value);
    }
  }

  template <class Archive, class Map>
  void load_multimap(Archive &ar, Map &m)
  {
    m.clear();
    const std::uint64_t count = load_item_count(ar);
    for (std::uint64_t i = 0; i < count; ++i)
    {
      typename Map::key_type key{};
      typename Map::mapped_type value{};
      load_item(ar, key);
      load_item(ar, value);
      m.emplace(key, value);
    }
  }

  template <class Archive, class Set>
  void load_set(Archive &ar, Set &s)
  {
    s.clear();
    const std::uint64_t count = load_item_count(ar);
    for (std::uint64_t i = 0; i < count; ++i)
    {
      typename Set::key_type key{};
      load_item(ar, key);
      s.insert(key);
    }
  }
}
}

namespace boost
{
namespace serialization
{
  template <class Archive, class K, class V, class H, class E, class A>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, std::unordered_map<K, V, H, E, A> &m,
                                                                const version_type)
  {
    ::serialization::legacy::load_map(ar, m);
  }

  template <class Archive, class K, class V, class H, class E, class A>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, std::unordered_multimap<K, V, H, E, A> &m,
                                                                const version_type)
  {
    ::serialization::legacy::load_multimap(ar, m);
  }

  template <class Archive, class K, class H, class E, class A>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, std::unordered_set<K, H, E, A> &s,
                                                                const version_type)
  {
    ::serialization::legacy::load_set(ar, s);
  }
}
}
