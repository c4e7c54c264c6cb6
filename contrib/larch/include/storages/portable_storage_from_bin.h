// Binary form, reader side. The input comes from nodes and files: hostile.
//
// - no read goes past the end of the input;
// - an array count is checked against the bytes left before anything is
//   reserved for it, so a forged count cannot cause a large allocation;
// - a depth counter bounds the recursion;
// - the caller's limits cap sections, entries and strings per load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "storages/portable_storage.h"
#include "storages/portable_storage_base.h"
#include "storages/portable_storage_log.h"

namespace larch
{
namespace serialization
{
  // Decodes a binary blob into a tree of sections, taking the input front to back. The public read
  // fills the root: it reads an entry count, then for each entry a name and a type byte, and the
  // type byte picks the typed reader for the value. Objects lead back into the section reader, so
  // nesting in the data becomes recursion here. The steps share one cursor, one count of bytes
  // left, one depth counter and three running totals held against the limits, so set_limits must
  // come before the read. A refusal is an exception, and the target section may then be partly
  // filled.
  constexpr std::size_t PORTABLE_STORAGE_MAX_DEPTH = 100;
  constexpr std::size_t PORTABLE_STORAGE_MAX_STRING = 1999999999;

  // Borrows the input and frees nothing, so the buffer must outlive the calls that read from it.
  // Cursor and totals are not reset between calls: a second read continues where the first
  // stopped, with part of the allowance already used.
  class throwable_buffer_reader
  {
  public:
    throwable_buffer_reader(const void* ptr, std::size_t sz)
    {
      // Zero bytes cannot be a valid blob, as even an empty section needs its count.
      if (!ptr || !sz)
        throw std::runtime_error("throwable_buffer_reader: sz==0");
      m_cursor = static_cast<const std::uint8_t*>(ptr);
      m_remaining = sz;
    }

    // Call before the first read. The checks compute limit minus total, which holds only while no
    // limit is below a total already reached.
    void set_limits(const portable_storage::limits_t& limits)
    {
      m_object_limit = limits.object_limit;
      m_field_limit = limits.field_limit;
      m_string_limit = limits.string_limit;
    }

    // The root counts against the depth and field limits but not against the object limit; nested
    // sections are charged by read_se or read_ae before they get here.
    void read(section& sec)
    {
      recursuion_limitation_guard guard(m_depth);
      sec.m_entry_map.clear();
      const std::size_t count = read_varint();
      // Written as a subtraction because the total plus a huge count could overflow. With a limit
      // of 100 and 90 fields used, a count of 11 exceeds the 10 left and is refused before an
      // entry is read.
      if (count > m_field_limit - m_fields_read)
        LARCH_PS_THROW_CAT("serialization", "Too many object fields");
      m_fields_read += count;
      // The map's size is the loop counter. This works because each pass adds one new key or
      // throws; if duplicates were let through, the insert would add nothing and the loop would
      // read beyond this section's entries.
      while (count > sec.m_entry_map.size())
      {
        std::string name;
        read_sec_name(name);
        // The position serves both the duplicate test and the insert below. It stays valid in
        // between, since loading the value writes to a separate entry and not to this map.
        auto where = sec.m_entry_map.lower_bound(name);
        if (where != sec.m_entry_map.end() && where->first == name)
          LARCH_PS_THROW_CAT("serialization", "duplicate key: ", name);
        storage_entry value = load_storage_entry();
        sec.m_entry_map.emplace_hint(where, std::move(name), std::move(value));
      }
    }

  private:
    // The reading methods each hold a guard, leaf reads included, so the limit counts calls and
    // not levels of data. A plain nested object costs three: load_storage_entry, read_se and read.
    // Reading a section's count needs four more, so with at most 99 guards alive a chain of 31
    // objects fits below the root: the last sits at 1 + 3 * 31 = 94 and peaks at 98.
    struct recursuion_limitation_guard
    {
      explicit recursuion_limitation_guard(std::size_t& counter) : m_counter_ref(counter)
      {
        ++m_counter_ref;
        if (m_counter_ref >= PORTABLE_STORAGE_MAX_DEPTH)
        {
          // A constructor that throws gets no destructor call, so the increment is undone by hand
          // to keep the counter balanced.
          --m_counter_ref;
          LARCH_PS_THROW_CAT("serialization", "Wrong blob data in portable storage: recursion limitation (",
            PORTABLE_STORAGE_MAX_DEPTH, ") exceeded");
        }
      }
      ~recursuion_limitation_guard() noexcept { --m_counter_ref; }
      recursuion_limitation_guard(const recursuion_limitation_guard&) = delete;
      recursuion_limitation_guard& operator=(const recursuion_limitation_guard&) = delete;

      std::size_t& m_counter_ref;
    };

    void read(void* target, std::size_t count)
    {
      recursuion_limitation_guard guard(m_depth);
      if (m_remaining < count)
        LARCH_PS_THROW_CAT("serialization", " attempt to read ", count, " bytes from buffer with ", m_remaining,
          " bytes remained");
      if (count)
        std::memcpy(target, m_cursor, count);
      m_cursor += count;
      m_remaining -= count;
    }

    // Fixed-width values are assembled from little-endian bytes.
    template<class t_pod_type>
    void read(t_pod_type& value)
    {
      recursuion_limitation_guard guard(m_depth);
      std::uint8_t bytes[sizeof(t_pod_type)];
      read(bytes, sizeof(bytes));
      if constexpr (std::is_same<t_pod_type, bool>::value)
      {
        // Only 0 and 1 are accepted as a bool. The type needs its own branch because make_unsigned
        // is not defined for bool.
        if (bytes[0] > 1)
          LARCH_PS_THROW_CAT("serialization", "Invalid bool value ", static_cast<char>(bytes[0]));
        value = bytes[0] != 0;
      }
      else
      {
        // Shifts give the same integer whatever the host's byte order. The bytes FE FF read as
        // int16 make 65534, which passes through uint16 and becomes -2.
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < sizeof(t_pod_type); ++i)
          bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        if constexpr (std::is_same<t_pod_type, double>::value)
          std::memcpy(&value, &bits, sizeof(value));
        else
          value = static_cast<t_pod_type>(static_cast<std::make_unsigned_t<t_pod_type>>(bits));
      }
    }

    template<class T>
    T read()
    {
      recursuion_limitation_guard guard(m_depth);
      T value{};
      read(value);
      return value;
    }

    // The low two bits of the first byte give the width, 1, 2, 4 or 8 bytes, and the remaining
    // bits give the value. The byte is only peeked at, then read again as part of the number: 91
    // 01 has low bits 1, so two bytes make 0x191 = 401, and 401 >> 2 = 100. One byte holds values
    // up to 63.
    std::size_t read_varint()
    {
      recursuion_limitation_guard guard(m_depth);
      // The peek below bypasses the bounds check of the raw read, so one byte must be known to
      // exist.
      if (!m_remaining)
        LARCH_PS_THROW_CAT("serialization", "empty buff, expected place for varint");
      std::uint64_t v = 0;
      switch (*m_cursor & 0x03)
      {
      case 0: v = read<std::uint8_t>(); break;
      case 1: v = read<std::uint16_t>(); break;
      case 2: v = read<std::uint32_t>(); break;
      default: v = read<std::uint64_t>(); break;
      }
      return static_cast<std::size_t>(v >> 2);
    }

    void read(std::string& str)
    {
      recursuion_limitation_guard guard(m_depth);
      const std::size_t len = read_varint();
      if (len > PORTABLE_STORAGE_MAX_STRING)
        LARCH_PS_THROW_CAT("serialization", "to big string len value in storage: ", len);
      // This method moves the cursor itself instead of going through the raw read, so this test is
      // what keeps assign within the input.
      if (len > m_remaining)
        LARCH_PS_THROW_CAT("serialization", "string len count value ", len, " goes out of remain storage len ",
          m_remaining);
      str.assign(reinterpret_cast<const char*>(m_cursor), len);
      m_cursor += len;
      m_remaining -= len;
    }

    // Lets read_ae<array_entry> compile. In effect an array of arrays loads only when its count is
    // 0; otherwise it is refused at its first element at the latest.
    void read(array_entry&)
    {
      recursuion_limitation_guard guard(m_depth);
      LARCH_PS_THROW_CAT("serialization", "Reading array entry is not supported");
    }

    // Names carry a single length byte, not a varint, so they run from 1 to 255 bytes and the
    // resize stays small even if the bytes turn out to be missing.
    void read_sec_name(std::string& name)
    {
      recursuion_limitation_guard guard(m_depth);
      std::uint8_t len = 0;
      read(len);
      if (!len)
        LARCH_PS_THROW_CAT("serialization", "Section name is missing");
      name.resize(len);
      read(&name[0], len);
    }

    template<class T>
    static constexpr std::size_t min_width()
    {
      if constexpr (std::is_same<T, std::string>::value)
        return 2;
      else if constexpr (std::is_arithmetic<T>::value)
        return sizeof(T);
      else
        return 1;
    }

    template<class T>
    storage_entry read_ae()
    {
      recursuion_limitation_guard guard(m_depth);
      const std::size_t count = read_varint();
      // Division avoids the overflow that count times width could have. With 20 bytes left, an
      // int64 array may claim 20 / 8 = 2 elements, so a count of 3 is refused before the reserve.
      if (count > m_remaining / min_width<T>())
        LARCH_PS_THROW_CAT("serialization", "Size sanity check failed");
      if constexpr (std::is_same<T, section>::value)
      {
        // The whole array is charged at once, ahead of the reserve, so the loop below must not
        // charge its sections again.
        if (count > m_object_limit - m_objects_read)
          LARCH_PS_THROW_CAT("serialization", "Too many objects");
        m_objects_read += count;
      }
      else if constexpr (std::is_same<T, std::string>::value)
      {
        if (count > m_string_limit - m_strings_read)
          LARCH_PS_THROW_CAT("serialization", "Too many strings");
        m_strings_read += count;
      }
      // T fixes the element type before an element is read, so an array with a count of 0 still
      // records its type.
      storage_entry result(std::in_place_type<array_entry>, std::in_place_index<array_index_of<T>()>);
      auto& items = std::get<array_index_of<T>()>(std::get<array_entry>(result).as_variant()).m_items;
      if constexpr (!std::is_same<T, bool>::value)
        items.reserve(count);
      for (std::size_t i = 0; i != count; ++i)
      {
        if constexpr (std::is_same<T, section>::value)
        {
          // Read straight into place: a section costs nothing to leave empty on failure.
          items.emplace_back();
          recursuion_limitation_guard item_guard(m_depth);
          read(items.back());
        }
        else
          items.push_back(read<T>());
      }
      return result;
    }

    storage_entry load_storage_array_entry(std::uint8_t type)
    {
      recursuion_limitation_guard guard(m_depth);
      const std::uint8_t code = type & static_cast<std::uint8_t>(~SERIALIZE_FLAG_ARRAY);
      switch (code)
      {
      case SERIALIZE_TYPE_INT64: return read_ae<std::int64_t>();
      case SERIALIZE_TYPE_INT32: return read_ae<std::int32_t>();
      case SERIALIZE_TYPE_INT16: return read_ae<std::int16_t>();
      case SERIALIZE_TYPE_INT8: return read_ae<std::int8_t>();
      case SERIALIZE_TYPE_UINT64: return read_ae<std::uint64_t>();
      case SERIALIZE_TYPE_UINT32: return read_ae<std::uint32_t>();
      case SERIALIZE_TYPE_UINT16: return read_ae<std::uint16_t>();
      case SERIALIZE_TYPE_UINT8: return read_ae<std::uint8_t>();
      case SERIALIZE_TYPE_DOUBLE: return read_ae<double>();
      case SERIALIZE_TYPE_BOOL: return read_ae<bool>();
      case SERIALIZE_TYPE_STRING: return read_ae<std::string>();
      case SERIALIZE_TYPE_OBJECT: return read_ae<section>();
      case SERIALIZE_TYPE_ARRAY: return read_ae<array_entry>();
      default:
        LARCH_PS_THROW_CAT("serialization", "unknown entry_type code = ", static_cast<char>(code));
      }
    }

    // Reads one value that stands alone, charging strings and objects one at a time where read_ae
    // charges a whole array.
    template<class T>
    storage_entry read_se()
    {
      recursuion_limitation_guard guard(m_depth);
      if constexpr (std::is_same<T, std::string>::value)
      {
        if (m_strings_read >= m_string_limit)
          LARCH_PS_THROW_CAT("serialization", "Too many strings");
        ++m_strings_read;
        return storage_entry(read<std::string>());
      }
      else if constexpr (std::is_same<T, section>::value)
      {
        if (m_objects_read >= m_object_limit)
          LARCH_PS_THROW_CAT("serialization", "Too many objects");
        ++m_objects_read;
        storage_entry result(std::in_place_type<section>);
        read(std::get<section>(result));
        return result;
      }
      else if constexpr (std::is_same<T, array_entry>::value)
      {
        std::uint8_t type = 0;
        read(type);
        // SERIALIZE_TYPE_ARRAY without the flag is only a wrapper: a second type byte must follow
        // with the flag set, and the array it announces becomes the value itself, with no extra
        // level.
        if (!(type & SERIALIZE_FLAG_ARRAY))
          LARCH_PS_THROW_CAT("serialization", "wrong type sequenses");
        return load_storage_array_entry(type);
      }
      else
      {
        T value{};
        read(value);
        return storage_entry(value);
      }
    }

    storage_entry load_storage_entry()
    {
      recursuion_limitation_guard guard(m_depth);
      std::uint8_t type = 0;
      read(type);
      if (type & SERIALIZE_FLAG_ARRAY)
        return load_storage_array_entry(type);
      switch (type)
      {
      case SERIALIZE_TYPE_INT64: return read_se<std::int64_t>();
      case SERIALIZE_TYPE_INT32: return read_se<std::int32_t>();
      case SERIALIZE_TYPE_INT16: return read_se<std::int16_t>();
      case SERIALIZE_TYPE_INT8: return read_se<std::int8_t>();
      case SERIALIZE_TYPE_UINT64: return read_se<std::uint64_t>();
      case SERIALIZE_TYPE_UINT32: return read_se<std::uint32_t>();
      case SERIALIZE_TYPE_UINT16: return read_se<std::uint16_t>();
      case SERIALIZE_TYPE_UINT8: return read_se<std::uint8_t>();
      case SERIALIZE_TYPE_DOUBLE: return read_se<double>();
      case SERIALIZE_TYPE_STRING: return read_se<std::string>();
      case SERIALIZE_TYPE_BOOL: return read_se<bool>();
      case SERIALIZE_TYPE_OBJECT: return read_se<section>();
      case SERIALIZE_TYPE_ARRAY: return read_se<array_entry>();
      default:
        LARCH_PS_THROW_CAT("serialization", "unknown entry_type code = ", static_cast<char>(type));
      }
    }

    // Invariant: m_cursor + m_remaining is the end of the input. Both must move together, as they
    // do in the raw read and the string read.
    const std::uint8_t* m_cursor = nullptr;
    std::size_t m_remaining = 0;
    std::size_t m_depth = 0;
    // Totals for the whole blob, not per section. Each stays at or below its limit, which the
    // subtractions in the checks rely on.
    std::size_t m_objects_read = 0;
    std::size_t m_fields_read = 0;
    std::size_t m_strings_read = 0;
    // No cap applies until set_limits is called; counts and lengths are then bounded only by the
    // checks against the bytes left.
    std::size_t m_object_limit = std::numeric_limits<std::size_t>::max();
    std::size_t m_field_limit = std::numeric_limits<std::size_t>::max();
    std::size_t m_string_limit = std::numeric_limits<std::size_t>::max();
  };
}
}
