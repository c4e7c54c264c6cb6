// The binding functions: one field moved between a structure and one named
// entry of a section, in one direction.
//
// No binding fails a load because its entry is missing; a plain field whose
// entry is absent keeps what it held. Refused conversions throw and end the
// load at the outermost structure's guard.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "storages/portable_storage.h"

namespace larch
{
namespace serialization
{
  using hsection = portable_storage::hsection;

  // True when T has a reserve(n) member. The void_t specialization below is preferred if that call
  // compiles; otherwise substitution fails silently and this false default stays. The blob loader
  // uses it to size a vector in advance and still accept a list or deque, which have no reserve.
  template<class T, class = void>
  struct has_reserve : std::false_type {};
  template<class T>
  struct has_reserve<T, std::void_t<decltype(std::declval<T&>().reserve(std::size_t()))>> : std::true_type {};

  // Blob forms: a fixed-size value as its own bytes (a key, a hash, a
  // little-endian integer), a container as its elements' bytes back to back.
  template<class t_type>
  std::string blob_of(const t_type& value)
  {
    // Copies the object representation, padding and host byte order included, so on a
    // little-endian machine a 32-bit 1 becomes the bytes 01 00 00 00. That suits trivially
    // copyable types; a type holding pointers would store addresses instead of its content.
    // std::addressof takes the real address even when the type overloads operator&.
    return std::string(reinterpret_cast<const char*>(std::addressof(value)), sizeof(t_type));
  }

  template<class t_type>
  bool serialize_t_val(const t_type& d, portable_storage& stg, hsection hparent_section, const char* pname)
  {
    // The field is const here, so a temporary copy is handed over and the structure keeps its own
    // value.
    return stg.set_value(std::string(pname), t_type(d), hparent_section);
  }

  template<class t_type>
  bool unserialize_t_val(t_type& d, portable_storage& stg, hsection hparent_section, const char* pname)
  {
    // The result reports whether a value was found. KV_SERIALIZE_OPT assigns its default on false,
    // while plain KV_SERIALIZE ignores the result.
    return stg.get_value(std::string(pname), d, hparent_section);
  }

  template<class t_type>
  bool serialize_t_val_as_blob(const t_type& d, portable_storage& stg, hsection hparent_section, const char* pname)
  {
    return stg.set_value(std::string(pname), blob_of(d), hparent_section);
  }

  // The stored string itself, read in place: a blob may be a secret key, and a
  // temporary copy would outlive the read unwiped. Any other kind of entry is
  // refused by the conversion rules, which throw.
  inline const std::string* find_blob(portable_storage& stg, hsection hparent_section, const std::string& name)
  {
    // A null section stands for the root, which is how an outermost structure's fields arrive when
    // load gets no section. The returned pointer refers to the string inside the stored entry, so
    // it must not be kept beyond a change to that entry.
    const storage_entry* entry = stg.find_storage_entry(name, hparent_section ? hparent_section : stg.root());
    if (!entry)
      return nullptr;
    if (const std::string* blob = std::get_if<std::string>(entry))
      return blob;
    std::string refused;
    // Called for its exception: converting an entry of another kind to a string throws under the
    // conversion rules. If it does return, the entry is treated as missing and the converted text
    // is dropped.
    convert_storage_entry(*entry, refused, stg.log_category());
    return nullptr;
  }

  template<class t_type>
  bool unserialize_t_val_as_blob(t_type& d, portable_storage& stg, hsection hparent_section, const char* pname)
  {
    const std::string name(pname);
    const std::string* blob = find_blob(stg, hparent_section, name);
    if (!blob)
      return false;
    // The length must match exactly because the memcpy below takes sizeof(t_type) bytes whatever
    // the blob holds. A 4-byte blob for an 8-byte integer would be read past its end, so it yields
    // false and leaves the field untouched.
    if (blob->size() != sizeof(t_type))
    {
      LARCH_PS_LOG_CAT("serialization", "unserialize_t_val_as_blob: size of ", typeid(t_type).name(), " = ",
        sizeof(t_type), ", but stored blod size = ", blob->size(), ", value name = ", name);
      return false;
    }
    // Straight into the field: a locked secret never passes through a temporary.
    std::memcpy(static_cast<void*>(std::addressof(d)), blob->data(), sizeof(t_type));
    return true;
  }

  template<class t_type>
  bool serialize_t_obj(const t_type& obj, portable_storage& stg, hsection hparent_section, const char* pname)
  {
    // The last argument lets a missing section be created when storing; the loading counterpart
    // passes false, so that reading a structure does not add empty sections to the tree.
    hsection child = stg.open_section(std::string(pname), hparent_section, true);
    if (!child)
    {
      LARCH_PS_LOG_CAT("serialization", "serialize_t_obj: failed to open/create section ", pname);
      return false;
    }
    return obj.store(stg, child);
  }

  template<class t_type>
  bool unserialize_t_obj(t_type& obj, portable_storage& stg, hsection hparent_section, const char* pname)
  {
    hsection child = stg.open_section(std::string(pname), hparent_section, false);
    // An absent nested structure keeps its current fields. Going on with a null child would be
    // wrong as well as useless: find_blob takes null for the root and would fill the nested blobs
    // from top-level entries of the same name.
    if (!child)
      return false;
    return obj.load_fields(stg, child);
  }

  template<class stl_container>
  bool serialize_stl_container_t_val(const stl_container& container, portable_storage& stg,
    hsection hparent_section, const char* pname)
  {
    using value_type = typename stl_container::value_type;
    // An empty container writes no entry, so a reader cannot tell it from a missing one; in both
    // cases the loader leaves its container empty.
    if (container.empty())
      return true;
    auto it = container.begin();
    // The first element creates the array and yields the handle that later elements are appended
    // through. For {5, 7, 9}, 5 goes in here and the loop, which advances before its first test,
    // adds 7 and 9.
    harray arr = stg.insert_first_value(std::string(pname), value_type(*it), hparent_section);
    if (!arr)
    {
      LARCH_PS_LOG_CAT("serialization", "failed to insert first value to storage");
      return false;
    }
    for (++it; it != container.end(); ++it)
      stg.insert_next_value(arr, value_type(*it));
    return true;
  }

  template<class stl_container>
  bool unserialize_stl_container_t_val(stl_container& container, portable_storage& stg,
    hsection hparent_section, const char* pname)
  {
    using value_type = typename stl_container::value_type;
    // Cleared before the lookup, so unlike a plain field, a container whose entry is absent ends
    // up empty instead of keeping its old elements.
    container.clear();
    value_type exchange_val{};
    harray arr = stg.get_first_value(std::string(pname), exchange_val, hparent_section);
    if (!arr)
      return false;
    // Moved in, not copied: a list of blobs (a block's transactions) would
    // otherwise cost a second allocation and copy of every one.
    container.insert(container.end(), std::move(exchange_val));
    // exchange_val is reused after being moved from, which works because the next successful read
    // assigns it anew before it is inserted. Inserting at end() keeps stored order in a sequence;
    // for a std::set the position is just a hint, and duplicates collapse.
    while (stg.get_next_value(arr, exchange_val))
      container.insert(container.end(), std::move(exchange_val));
    return true;
  }

  template<class stl_container>
  bool serialize_stl_container_t_obj(const stl_container& container, portable_storage& stg,
    hsection hparent_section, const char* pname)
  {
    if (container.empty())
      return true;
    auto it = container.begin();
    hsection child = nullptr;
    harray arr = stg.insert_first_section(std::string(pname), child, hparent_section);
    if (!arr || !child)
    {
      LARCH_PS_LOG_CAT("serialization", "failed to insert first section with section name ", pname);
      return false;
    }
    it->store(stg, child);
    // Each section is filled before the next is appended: appending may move it.
    for (++it; it != container.end(); ++it)
    {
      // Repoints child at the new section while arr continues to identify the array, so the
      // previous section's handle is not used after the append.
      stg.insert_next_section(arr, child);
      it->store(stg, child);
    }
    return true;
  }

  template<class stl_container>
  bool unserialize_stl_container_t_obj(stl_container& container, portable_storage& stg,
    hsection hparent_section, const char* pname)
  {
    using value_type = typename stl_container::value_type;
    container.clear();
    hsection child = nullptr;
    harray arr = stg.get_first_section(std::string(pname), child, hparent_section);
    if (!arr || !child)
      return false;
    // The first section is already open when the loop starts, so the body runs before the next one
    // is requested; testing first would skip it.
    do
    {
      // A fresh element each time: a field missing from one section must not
      // inherit the previous element's value.
      value_type item{};
      item.load_fields(stg, child);
      container.insert(container.end(), std::move(item));
    } while (stg.get_next_section(arr, child));
    return true;
  }

  template<class stl_container>
  bool serialize_stl_container_pod_val_as_blob(const stl_container& container, portable_storage& stg,
    hsection hparent_section, const char* pname)
  {
    using value_type = typename stl_container::value_type;
    if (container.empty())
      return true;
    std::string blob;
    // Sized once before copying, so out stays valid throughout. Three 8-byte elements make a
    // 24-byte string, filled at offsets 0, 8 and 16. No element count is stored; the loader
    // derives it from the length.
    blob.resize(container.size() * sizeof(value_type));
    char* out = &blob[0];
    for (const auto& v : container)
    {
      std::memcpy(out, static_cast<const void*>(std::addressof(v)), sizeof(value_type));
      out += sizeof(value_type);
    }
    return stg.set_value(std::string(pname), std::move(blob), hparent_section);
  }

  template<class stl_container>
  bool unserialize_stl_container_pod_val_as_blob(stl_container& container, portable_storage& stg,
    hsection hparent_section, const char* pname)
  {
    using value_type = typename stl_container::value_type;
    container.clear();
    const std::string* blob = find_blob(stg, hparent_section, std::string(pname));
    if (!blob)
      return false;
    // A length that is not a whole number of elements is refused outright: with 8-byte elements,
    // 20 bytes leave a remainder of 4, and the container stays empty. 24 bytes give a count of 3,
    // and a zero-length blob passes as a successful load of no elements.
    if (blob->size() % sizeof(value_type) != 0)
    {
      LARCH_PS_LOG_CAT("serialization", "size in blob ", blob->size(),
        " not have not zero modulo for sizeof(value_type) = ", sizeof(value_type), ", type ",
        typeid(value_type).name());
      return false;
    }
    const std::size_t count = blob->size() / sizeof(value_type);
    if constexpr (has_reserve<stl_container>::value)
      container.reserve(count);
    const char* in = blob->data();
    for (std::size_t i = 0; i != count; ++i, in += sizeof(value_type))
    {
      // The element is created first and its bytes are then overwritten in place. This needs
      // emplace_back and back, so a std::set can be stored in blob form but not loaded through
      // this function.
      container.emplace_back();
      std::memcpy(static_cast<void*>(std::addressof(container.back())), in, sizeof(value_type));
    }
    return true;
  }

  // Which binding a field type gets: values (the tree's scalars, strings and
  // whole entries), containers of values or of structures, or structures.
  template<class T>
  constexpr bool is_kv_value = std::is_arithmetic<T>::value || std::is_same<T, std::string>::value ||
    std::is_same<T, storage_entry>::value;

  // Detects a container by its value_type, its iterator and an insert at end(), the operation the
  // loaders depend on. A std::array has no insert and would therefore be taken for a structure.
  // std::string meets all three conditions and is excluded by name.
  template<class T, class = void>
  struct is_kv_container : std::false_type {};
  template<class T>
  struct is_kv_container<T, std::void_t<typename T::value_type, typename T::iterator,
    decltype(std::declval<T&>().insert(std::declval<T&>().end(), std::declval<typename T::value_type>()))>>
    : std::bool_constant<!std::is_same<T, std::string>::value> {};

  // Left undefined because both values of is_store have a specialization below. The two offer the
  // same function names, which lets one field list in kv_map compile for either direction; storing
  // takes fields as const, loading as mutable.
  template<bool is_store>
  struct kv_serialization_overloads;

  template<>
  struct kv_serialization_overloads<true>
  {
    template<class t_type>
    static bool kv_serialize(const t_type& d, portable_storage& stg, hsection hparent_section, const char* pname)
    {
      // if constexpr is required: the branches not chosen are discarded, so an integer field need
      // not have a store method. Types that match neither test, enums included, fall through to
      // the structure branch and fail to compile without one.
      if constexpr (is_kv_value<t_type>)
        return serialize_t_val(d, stg, hparent_section, pname);
      else if constexpr (is_kv_container<t_type>::value)
      {
        // The element type alone decides here. A vector of integers becomes an array of values,
        // whereas the inner vectors of a vector of vectors would be treated as structures and
        // rejected at compile time for lacking store.
        if constexpr (is_kv_value<typename t_type::value_type>)
          return serialize_stl_container_t_val(d, stg, hparent_section, pname);
        else
          return serialize_stl_container_t_obj(d, stg, hparent_section, pname);
      }
      else
        return serialize_t_obj(d, stg, hparent_section, pname);
    }

    template<class t_type>
    static bool kv_serialize_val_as_blob(const t_type& d, portable_storage& stg, hsection hparent_section,
      const char* pname)
    {
      return serialize_t_val_as_blob(d, stg, hparent_section, pname);
    }

    template<class t_type>
    static bool kv_serialize_container_as_blob(const t_type& d, portable_storage& stg, hsection hparent_section,
      const char* pname)
    {
      return serialize_stl_container_pod_val_as_blob(d, stg, hparent_section, pname);
    }
  };

  template<>
  struct kv_serialization_overloads<false>
  {
    template<class t_type>
    static bool kv_serialize(t_type& d, portable_storage& stg, hsection hparent_section, const char* pname)
    {
      if constexpr (is_kv_value<t_type>)
        return unserialize_t_val(d, stg, hparent_section, pname);
      else if constexpr (is_kv_container<t_type>::value)
      {
        // These tests must stay in step with the storing side: a type sent to the value form there
        // and to the section form here would not read back what was written.
        if constexpr (is_kv_value<typename t_type::value_type>)
          return unserialize_stl_container_t_val(d, stg, hparent_section, pname);
        else
          return unserialize_stl_container_t_obj(d, stg, hparent_section, pname);
      }
      else
        return unserialize_t_obj(d, stg, hparent_section, pname);
    }

    template<class t_type>
    static bool kv_serialize_val_as_blob(t_type& d, portable_storage& stg, hsection hparent_section,
      const char* pname)
    {
      return unserialize_t_val_as_blob(d, stg, hparent_section, pname);
    }

    template<class t_type>
    static bool kv_serialize_container_as_blob(t_type& d, portable_storage& stg, hsection hparent_section,
      const char* pname)
    {
      return unserialize_stl_container_pod_val_as_blob(d, stg, hparent_section, pname);
    }
  };
}
}
