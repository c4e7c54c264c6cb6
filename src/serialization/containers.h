// Counted containers: a varint element count, then the elements. Readers bound
// the count by the caller's maximum and by the bytes left (every element takes
// at least one byte), and reserve in proportion to the input left, never to
// the count, so a forged count cannot make a read allocate beyond its input.
#pragma once

#include "serialization/serialization.h"

namespace serialization
{
  namespace detail
  {
    template <class C>
    struct container_traits
    {
      static constexpr bool is_sequence = false;
      static constexpr bool reserves = false;
    };
    template <class T, class A>
    struct container_traits<std::vector<T, A>>
    {
      static constexpr bool is_sequence = true;
      static constexpr bool reserves = true;
    };
    template <class T, class A>
    struct container_traits<std::deque<T, A>>
    {
      static constexpr bool is_sequence = true;
      static constexpr bool reserves = false;
    };
    template <class T, class H, class E, class A>
    struct container_traits<std::unordered_set<T, H, E, A>>
    {
      static constexpr bool is_sequence = false;
      static constexpr bool reserves = true;
    };
    template <class K, class V, class H, class E, class A>
    struct container_traits<std::unordered_map<K, V, H, E, A>>
    {
      static constexpr bool is_sequence = false;
      static constexpr bool reserves = true;
    };
    template <class K, class V, class H, class E, class A>
    struct container_traits<std::unordered_multimap<K, V, H, E, A>>
    {
      static constexpr bool is_sequence = false;
      static constexpr bool reserves = true;
    };

    // What a map hands out is pair<const K, V>; we read into pair<K, V>.
    template <class T>
    struct readable
    {
      using type = T;
    };
    template <class K, class V>
    struct readable<std::pair<const K, V>>
    {
      using type = std::pair<K, V>;
    };

    template <class T>
    constexpr bool is_raw_element()
    {
      return is_blob_type<T>::value || std::is_same<T, bool>::value;
    }

    // Room reserved for an element count c with b bytes left; any cap that
    // stays proportional to b serves, the count itself is never trusted.
    template <class T>
    size_t reservation(size_t c, size_t b)
    {
      size_t cap;
      if constexpr (is_raw_element<T>())
        cap = std::max<size_t>(1, b / sizeof(T));
      else if constexpr (std::is_integral<T>::value)
        cap = std::max<size_t>(8, 8 * (b / 8));
      else
        cap = std::max<size_t>(4, 4 * (b / sizeof(T)));
      return std::min(c, cap);
    }

    template <class C>
    void insert_element(C &c, typename readable<typename C::value_type>::type &&e)
    {
      if constexpr (container_traits<C>::is_sequence)
        c.push_back(std::move(e));
      else
        c.insert(std::move(e));
    }

    // A vector of raw items in the binary form is its storage as it lies in
    // memory, item after item: it is read and written as one blob.
    template <class Archive, class C>
    constexpr bool is_binary_blob_vector()
    {
      if constexpr (Archive::is_json || !container_traits<C>::is_sequence || !container_traits<C>::reserves)
        return false;
      else
      {
        using element = typename C::value_type;
        return serialization::is_blob_type<element>::value ||
               (std::is_integral<element>::value && sizeof(element) == 1 && !std::is_same<element, bool>::value);
      }
    }

    // The items of such a vector, after its count, in either direction.
    template <class Archive, class C>
    bool blob_vector_items(Archive &ar, C &c)
    {
      if (!c.empty())
        ar.serialize_blob(c.data(), c.size() * sizeof(typename C::value_type));
      if (!ar.good())
        return false;
      ar.end_array();
      return true;
    }

    template <class Archive, class C>
    bool read_container(Archive &ar, C &c, size_t max_count)
    {
      using element = typename readable<typename C::value_type>::type;
      size_t count = 0;
      ar.begin_array(count);
      if (!ar.good())
        return false;
      c.clear();
      if (count > max_count || count > ar.remaining_bytes())
      {
        ar.set_fail();
        return false;
      }
      if constexpr (is_binary_blob_vector<Archive, C>() && !is_secret_blob_type<element>::value)
      {
        // Read as one blob, but left as the reader item by item leaves it:
        // when the input runs out, the items read so far and the one it ran
        // out in (its first bytes from the input) are kept. Only that many are
        // allocated, never the count.
        const size_t fit = ar.remaining_bytes() / sizeof(element);
        c.resize(count > fit ? fit + 1 : count);
        return blob_vector_items(ar, c);
      }
      if constexpr (container_traits<C>::reserves)
        c.reserve(reservation<element>(count, ar.remaining_bytes()));
      for (size_t i = 0; i < count; ++i)
      {
        if constexpr (is_secret_blob_type<element>::value)
        {
          // A secret is read into a locked temporary, stored, and the
          // temporary wiped and unlocked at the end of this block. Like any
          // raw item it is stored before a failure is noticed.
          element e{};
          serialize_element(ar, e);
          insert_element(c, std::move(e));
        }
        else if constexpr (container_traits<C>::is_sequence &&
                           (is_raw_element<element>() || std::is_integral<element>::value))
        {
          // Raw items go straight into the container's storage.
          c.emplace_back();
          if (!serialize_element(ar, c.back()))
            return false;
        }
        else if constexpr (container_traits<C>::is_sequence)
        {
          // Records too are read in their place rather than built aside and
          // moved in; one that fails is taken out again, so the container
          // holds only the records read whole.
          c.emplace_back();
          if (!serialize_element(ar, c.back()))
          {
            c.pop_back();
            return false;
          }
        }
        else if constexpr (is_raw_element<element>() || std::is_integral<element>::value)
        {
          // As in sequences, an item of these classes is added before its
          // failure is noticed.
          element e{};
          serialize_element(ar, e);
          insert_element(c, std::move(e));
        }
        else
        {
          element e{};
          if (!serialize_element(ar, e))
            return false;
          insert_element(c, std::move(e));
        }
        if (!ar.good())
          return false;
      }
      ar.end_array();
      return true;
    }

    template <class Archive, class C>
    bool write_container(Archive &ar, C &c, size_t max_count)
    {
      using element = typename readable<typename C::value_type>::type;
      const size_t count = c.size();
      if (count > max_count)
      {
        ar.set_fail();
        return false;
      }
      ar.begin_array(count);
      if (!ar.good())
        return false;
      if constexpr (is_binary_blob_vector<Archive, C>())
        return blob_vector_items(ar, c);
      bool first = true;
      for (auto &e : c)
      {
        if (!first)
          ar.delimit_array();
        first = false;
        if constexpr (std::is_same<element, typename C::value_type>::value)
        {
          if (!serialize_element(ar, const_cast<element &>(e)))
            return false;
        }
        else
        {
          // Map entries hold a const key; writers never change it.
          auto &key = const_cast<typename element::first_type &>(e.first);
          auto &value = const_cast<typename element::second_type &>(e.second);
          if (!write_pair(ar, key, value))
            return false;
        }
        if (!ar.good())
          return false;
      }
      ar.end_array();
      return true;
    }
  }
}

template <class Archive, class C>
bool do_serialize_container(Archive &ar, C &c, size_t max_count)
{
  if constexpr (Archive::is_saving)
    return serialization::detail::write_container(ar, c, max_count);
  else
    return serialization::detail::read_container(ar, c, max_count);
}

template <class Archive, class T, class A>
bool do_serialize(Archive &ar, std::vector<T, A> &v)
{
  return do_serialize_container(ar, v);
}

template <class Archive, class T, class A>
bool do_serialize(Archive &ar, std::deque<T, A> &v)
{
  return do_serialize_container(ar, v);
}

template <class Archive, class T, class C, class A>
bool do_serialize(Archive &ar, std::set<T, C, A> &v)
{
  return do_serialize_container(ar, v);
}

template <class Archive, class K, class V, class C, class A>
bool do_serialize(Archive &ar, std::map<K, V, C, A> &v)
{
  return do_serialize_container(ar, v);
}

template <class Archive, class T, class H, class E, class A>
bool do_serialize(Archive &ar, std::unordered_set<T, H, E, A> &v)
{
  return do_serialize_container(ar, v);
}

template <class Archive, class K, class V, class H, class E, class A>
bool do_serialize(Archive &ar, std::unordered_map<K, V, H, E, A> &v)
{
  return do_serialize_container(ar, v);
}

template <class Archive, class K, class V, class H, class E, class A>
bool do_serialize(Archive &ar, std::unordered_multimap<K, V, H, E, A> &v)
{
  return do_serialize_container(ar, v);
}
