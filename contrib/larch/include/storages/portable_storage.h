// The portable storage: one self-describing key-value document.
//
// Handles (hsection, harray) are bare pointers into the tree. They stay valid
// while siblings are inserted, and die when the entry they point into (or one
// above it) is replaced, or when the storage goes away. A section that is an
// element of an array of sections lives in that array's vector: fill it
// before appending the next one.
//
// One thread at a time, reads included: reading moves cursors inside arrays.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include "byte_slice.h"
#include "byte_stream.h"
#include "span.h"
#include "storages/portable_storage_base.h"
#include "storages/portable_storage_log.h"
#include "storages/portable_storage_val_converters.h"

// Catch clauses of every storage operation that reports by bool or handle:
// one error record, then the caller's failure value.
#define LARCH_PS_CATCH_ENTRY(label, cat, ret)                                                       \
  catch (const std::exception& e)                                                                   \
  {                                                                                                 \
    LARCH_PS_LOG_CAT(cat, "Exception at [", label, "], what=", e.what());                           \
    return ret;                                                                                     \
  }                                                                                                 \
  catch (...)                                                                                       \
  {                                                                                                 \
    LARCH_PS_LOG_CAT(cat, "Exception at [", label, "], generic exception \"...\"");                 \
    return ret;                                                                                     \
  }

namespace larch
{
namespace serialization
{
  class portable_storage
  {
  public:
    typedef section* hsection;

    // Caps on what one binary load may create; see load_from_binary.
    struct limits_t
    {
      std::size_t object_limit;
      std::size_t field_limit;
      std::size_t string_limit;
    };

    portable_storage() = default;
    //! `log_category` names the category of the values that this storage
    //! refuses to convert on a read: the unit that reads them, not this
    //! header, decides it. It must live as long as the program.
    explicit portable_storage(const char* log_category) noexcept : m_log_category(log_category) {}
    virtual ~portable_storage() = default;

    const char* log_category() const noexcept { return m_log_category; }
    void set_log_category(const char* log_category) noexcept { m_log_category = log_category; }

    hsection root() noexcept { return &m_root_section; }
    const section& root_section() const noexcept { return m_root_section; }

    storage_entry* find_storage_entry(const std::string& name, hsection hsec);

    template<class T>
    storage_entry* insert_new_entry_get_storage_entry(const std::string& name, hsection hsec, T&& value);

    template<class T>
    bool set_value(const std::string& name, T&& value, hsection hsec);

    template<class T>
    bool get_value(const std::string& name, T& value, hsection hsec)
    {
      return get_value(name, value, hsec, m_log_category);
    }
    //! A read whose refusal goes under `log_category` rather than the
    //! storage's own: for a reader compiled apart from whoever made the storage.
    template<class T>
    bool get_value(const std::string& name, T& value, hsection hsec, const char* log_category);
    bool get_value(const std::string& name, storage_entry& value, hsection hsec);

    hsection open_section(const std::string& name, hsection hparent, bool create_if_notexist = false);
    hsection insert_new_section(const std::string& name, hsection hparent);

    template<class T>
    harray insert_first_value(const std::string& name, T&& value, hsection hsec);
    template<class T>
    bool insert_next_value(harray hval_array, T&& value);

    template<class T>
    harray get_first_value(const std::string& name, T& value, hsection hsec);
    template<class T>
    bool get_next_value(harray hval_array, T& value);

    harray insert_first_section(const std::string& name, hsection& hinserted_childsection, hsection hparent);
    bool insert_next_section(harray hsec_array, hsection& hinserted_childsection);
    harray get_first_section(const std::string& name, hsection& hchild_section, hsection hparent);
    bool get_next_section(harray hsec_array, hsection& hchild_section);

    bool store_to_binary(byte_stream& out);
    bool store_to_binary(byte_slice& target, std::size_t initial_buffer_size);
    bool load_from_binary(span<const unsigned char> source, const limits_t* limits = nullptr);

    bool dump_as_json(std::string& buff, std::size_t indent = 0, bool insert_newlines = true);
    bool load_from_json(const std::string& source);

    //! For a storage that is read once, into one structure, and then dropped:
    //! string values go to the reader instead of being copied. A block batch
    //! is mostly strings, and a second copy of each would double what the
    //! load allocates and writes. A string read a second time reads empty.
    void give_strings_on_read() noexcept { m_give_strings = true; }

  private:
    hsection pick(hsection hsec) noexcept { return hsec ? hsec : &m_root_section; }

    template<class from_type, class to_type>
    static void read_stored(from_type& stored, to_type& value, bool give_strings, const char* log_category)
    {
      if constexpr (std::is_same<from_type, std::string>::value && std::is_same<to_type, std::string>::value)
      {
        if (give_strings)
        {
          value = std::move(stored);
          return;
        }
      }
      convert_value(stored, value, log_category);
    }

    section m_root_section;
    bool m_give_strings = false;
    const char* m_log_category = default_log_category;
  };

  namespace detail
  {
    template<class T>
    bool holds(const storage_entry& e)
    {
      return std::holds_alternative<T>(e);
    }

    // Element type test by type, not by index: both array-of-section indices pass.
    template<class T>
    bool array_holds(const array_entry& a)
    {
      return std::visit([](const auto& arr) {
        return std::is_same<typename std::decay_t<decltype(arr)>::value_type, T>::value;
      }, a.as_variant());
    }

    template<class T>
    array_entry make_empty_array()
    {
      return array_entry(std::in_place_index<array_index_of<T>()>);
    }

    template<class T>
    array_entry_t<T>& typed_array(array_entry& a)
    {
      if constexpr (std::is_same<T, section>::value)
        return a.index() == 0 ? std::get<0>(a.as_variant()) : std::get<ARRAY_OF_SECTIONS_INDEX>(a.as_variant());
      else
        return std::get<array_index_of<T>()>(a.as_variant());
    }
  }

  template<class T>
  storage_entry* portable_storage::insert_new_entry_get_storage_entry(const std::string& name, hsection hsec, T&& value)
  {
    try
    {
      if (!hsec || name.empty())
        return nullptr;
      auto found = hsec->m_entry_map.find(name);
      if (found != hsec->m_entry_map.end())
        return &found->second;
      return &hsec->m_entry_map.emplace(name, storage_entry(std::forward<T>(value))).first->second;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::insert_new_entry_get_storage_entry", CORVAN_DEFAULT_LOG_CATEGORY, nullptr)
  }

  template<class T>
  bool portable_storage::set_value(const std::string& name, T&& value, hsection hsec)
  {
    using stored_t = std::conditional_t<std::is_same<std::decay_t<T>, storage_entry>::value, storage_entry,
      stored_type_t<T>>;
    try
    {
      hsec = pick(hsec);
      auto found = hsec->m_entry_map.find(name);
      if (found != hsec->m_entry_map.end())
      {
        if constexpr (std::is_same<stored_t, storage_entry>::value)
          found->second = std::forward<T>(value);
        else if (std::holds_alternative<stored_t>(found->second))
          std::get<stored_t>(found->second) = stored_t(std::forward<T>(value));
        else
          found->second = stored_t(std::forward<T>(value));
        return true;
      }
      if (name.empty())
        return false;
      if constexpr (std::is_same<stored_t, storage_entry>::value)
        return insert_new_entry_get_storage_entry(name, hsec, std::forward<T>(value)) != nullptr;
      else
        return insert_new_entry_get_storage_entry(name, hsec, stored_t(std::forward<T>(value))) != nullptr;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::template<>set_value", CORVAN_DEFAULT_LOG_CATEGORY, false)
  }

  template<class T>
  bool portable_storage::get_value(const std::string& name, T& value, hsection hsec, const char* log_category)
  {
    storage_entry* entry = find_storage_entry(name, pick(hsec));
    if (!entry)
      return false;
    std::visit([&value, give = m_give_strings, log_category](auto& stored) {
      read_stored(stored, value, give, log_category);
    }, *entry);
    return true;
  }

  template<class T>
  harray portable_storage::insert_first_value(const std::string& name, T&& value, hsection hsec)
  {
    using elem_t = stored_type_t<T>;
    try
    {
      hsec = pick(hsec);
      storage_entry* entry = find_storage_entry(name, hsec);
      if (!entry)
      {
        entry = insert_new_entry_get_storage_entry(name, hsec, detail::make_empty_array<elem_t>());
        if (!entry)
          return nullptr;
      }
      if (!std::holds_alternative<array_entry>(*entry))
        *entry = detail::make_empty_array<elem_t>();
      array_entry& arr = std::get<array_entry>(*entry);
      if (!detail::array_holds<elem_t>(arr))
        arr = detail::make_empty_array<elem_t>();
      auto& typed = detail::typed_array<elem_t>(arr);
      typed.m_items.clear();
      typed.m_items.push_back(elem_t(std::forward<T>(value)));
      return &arr;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::insert_first_value", CORVAN_DEFAULT_LOG_CATEGORY, nullptr)
  }

  template<class T>
  bool portable_storage::insert_next_value(harray hval_array, T&& value)
  {
    using elem_t = stored_type_t<T>;
    try
    {
      if (!hval_array)
        return false;
      if (!detail::array_holds<elem_t>(*hval_array))
      {
        LARCH_PS_LOG("unexpected type in insert_next_value: ", typeid(array_entry_t<elem_t>).name());
        return false;
      }
      detail::typed_array<elem_t>(*hval_array).m_items.push_back(elem_t(std::forward<T>(value)));
      return true;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::insert_next_value", CORVAN_DEFAULT_LOG_CATEGORY, false)
  }

  template<class T>
  harray portable_storage::get_first_value(const std::string& name, T& value, hsection hsec)
  {
    storage_entry* entry = find_storage_entry(name, pick(hsec));
    if (!entry || !std::holds_alternative<array_entry>(*entry))
      return nullptr;
    array_entry& arr = std::get<array_entry>(*entry);
    const bool got = std::visit([&value, give = m_give_strings, category = m_log_category](auto& typed) {
      typed.m_read_cursor = typed.m_items.begin();
      if (typed.m_read_cursor == typed.m_items.end())
        return false;
      ++typed.m_read_cursor;
      read_stored(typed.m_items.front(), value, give, category);
      return true;
    }, arr.as_variant());
    return got ? &arr : nullptr;
  }

  template<class T>
  bool portable_storage::get_next_value(harray hval_array, T& value)
  {
    if (!hval_array)
      return false;
    return std::visit([&value, give = m_give_strings, category = m_log_category](auto& typed) {
      if (typed.m_read_cursor == typed.m_items.end())
        return false;
      const auto at = typed.m_read_cursor - typed.m_items.cbegin();
      ++typed.m_read_cursor;
      read_stored(typed.m_items[static_cast<std::size_t>(at)], value, give, category);
      return true;
    }, hval_array->as_variant());
  }
}
}
