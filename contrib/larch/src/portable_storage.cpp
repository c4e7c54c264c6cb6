/*
 * Keeps a tree of named entries under one root section and moves it to and from a binary and a
 * JSON form. Callers work with raw handles, which are pointers to sections and arrays stored
 * inside the tree, so a handle lives only as long as the entry it points to is neither replaced
 * nor cleared. Arrays of sections are written by insert_first_section followed by
 * insert_next_section, and read by get_first_section followed by get_next_section. The read
 * position is stored in the array itself. Most operations run inside a try block, so failures come
 * back as null or false.
 */
#include "storages/portable_storage.h"

#include <utility>

#include "storages/portable_storage_from_bin.h"
#include "storages/portable_storage_from_json.h"
#include "storages/portable_storage_to_bin.h"
#include "storages/portable_storage_to_json.h"

namespace larch
{
namespace serialization
{
  // Nested sections take part too, since comparing the entries of the maps comes back to this
  // operator.
  bool operator==(const section& a, const section& b)
  {
    return a.m_entry_map == b.m_entry_map;
  }

  // Returns a pointer into the map, so writing through it changes the stored entry. A null section
  // gives null here; callers that accept a null handle pass it through pick first.
  storage_entry* portable_storage::find_storage_entry(const std::string& name, hsection hsec)
  {
    if (!hsec)
      return nullptr;
    auto found = hsec->m_entry_map.find(name);
    return found == hsec->m_entry_map.end() ? nullptr : &found->second;
  }

  // Copies the whole entry out, so later changes to the tree do not reach value. When the name is
  // not found, value is left as it was.
  bool portable_storage::get_value(const std::string& name, storage_entry& value, hsection hsec)
  {
    const storage_entry* entry = find_storage_entry(name, pick(hsec));
    if (!entry)
      return false;
    value = *entry;
    return true;
  }

  // With create_if_notexist the call replaces an existing entry of another kind by an empty
  // section and its old value is lost; without it such an entry stays as it is and the result is
  // null.
  portable_storage::hsection portable_storage::open_section(const std::string& name, hsection hparent,
    bool create_if_notexist)
  {
    try
    {
      hparent = pick(hparent);
      storage_entry* entry = find_storage_entry(name, hparent);
      if (!entry)
        return create_if_notexist ? insert_new_section(name, hparent) : nullptr;
      if (std::holds_alternative<section>(*entry))
        return &std::get<section>(*entry);
      if (!create_if_notexist)
        return nullptr;
      *entry = section();
      return &std::get<section>(*entry);
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::open_section", "serialization", nullptr)
  }

  // Refuses a null parent and an empty name. Unlike open_section it never overwrites an entry of
  // another kind.
  portable_storage::hsection portable_storage::insert_new_section(const std::string& name, hsection hparent)
  {
    try
    {
      if (!hparent || name.empty())
        return nullptr;
      storage_entry* entry = insert_new_entry_get_storage_entry(name, hparent, section());
      if (!entry)
        return nullptr;
      // An existing entry of another kind is left alone and reported.
      if (!std::holds_alternative<section>(*entry))
        throw std::runtime_error("boost::bad_get: failed value get using boost::get");
      return &std::get<section>(*entry);
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::insert_new_section", "serialization", nullptr)
  }

  // Starts an array afresh with one empty section: an entry of another kind, or an array of
  // another element type, is replaced, and an existing array of sections is emptied. Child handles
  // from an earlier fill are therefore dead after this call.
  harray portable_storage::insert_first_section(const std::string& name, hsection& hinserted_childsection,
    hsection hparent)
  {
    try
    {
      hparent = pick(hparent);
      storage_entry* entry = find_storage_entry(name, hparent);
      if (!entry)
      {
        entry = insert_new_entry_get_storage_entry(name, hparent, detail::make_empty_array<section>());
        if (!entry)
          return nullptr;
      }
      if (!std::holds_alternative<array_entry>(*entry))
        *entry = detail::make_empty_array<section>();
      array_entry& arr = std::get<array_entry>(*entry);
      if (!detail::array_holds<section>(arr))
        arr = detail::make_empty_array<section>();
      // Only valid because the lines above made sure that the array holds sections.
      auto& items = detail::typed_array<section>(arr).m_items;
      items.clear();
      items.emplace_back();
      hinserted_childsection = &items.back();
      return &arr;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::insert_first_section", "serialization", nullptr)
  }

  // Appends one empty section to the array returned by insert_first_section. An array of another
  // element type is logged and refused here, not converted, and the child handle then stays
  // unchanged.
  bool portable_storage::insert_next_section(harray hsec_array, hsection& hinserted_childsection)
  {
    try
    {
      if (!hsec_array)
        return false;
      if (!detail::array_holds<section>(*hsec_array))
      {
        const char* type_name = visit_array([](const auto& typed) { return typeid(typed).name(); }, *hsec_array);
        LARCH_PS_LOG_CAT("serialization", "unexpected type(not 'section') in insert_next_section, type: ", type_name);
        return false;
      }
      auto& items = detail::typed_array<section>(*hsec_array).m_items;
      // Growing the container can invalidate the stored read cursor, so a walk has to start again
      // with get_first_section after an insertion.
      items.emplace_back();
      hinserted_childsection = &items.back();
      return true;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::insert_next_section", "serialization", false)
  }

  // Begins a walk by resetting the cursor and leaves it on the second element. The cursor belongs
  // to the array, so two walks over the same array disturb one another. An empty array gives null
  // and leaves hchild_section alone.
  harray portable_storage::get_first_section(const std::string& name, hsection& hchild_section, hsection hparent)
  {
    try
    {
      storage_entry* entry = find_storage_entry(name, pick(hparent));
      if (!entry || !std::holds_alternative<array_entry>(*entry))
        return nullptr;
      array_entry& arr = std::get<array_entry>(*entry);
      if (!detail::array_holds<section>(arr))
        return nullptr;
      auto& typed = detail::typed_array<section>(arr);
      typed.m_read_cursor = typed.m_items.begin();
      if (typed.m_read_cursor == typed.m_items.end())
        return nullptr;
      hchild_section = &typed.m_items.front();
      ++typed.m_read_cursor;
      return &arr;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::get_first_section", "serialization", nullptr)
  }

  // Needs a preceding get_first_section on the same array, which sets the cursor. At the end it
  // nulls the child handle; for a null array or another element type it returns false without
  // touching it.
  bool portable_storage::get_next_section(harray hsec_array, hsection& hchild_section)
  {
    try
    {
      if (!hsec_array || !detail::array_holds<section>(*hsec_array))
        return false;
      auto& typed = detail::typed_array<section>(*hsec_array);
      if (typed.m_read_cursor == typed.m_items.end())
      {
        hchild_section = nullptr;
        return false;
      }
      // The cursor is turned into an index so that the handle refers to the element in m_items
      // itself. With three sections, the first call after get_first_section yields index 1.
      hchild_section = &typed.m_items[static_cast<std::size_t>(typed.m_read_cursor - typed.m_items.cbegin())];
      ++typed.m_read_cursor;
      return true;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::get_next_section", "serialization", false)
  }

  bool portable_storage::store_to_binary(byte_stream& out)
  {
    try
    {
      // The header is 4 + 4 + 1 = 9 bytes, low byte first, and load_from_binary reads it back at
      // offsets 0, 4 and 8.
      out.reserve(PORTABLE_STORAGE_HEADER_SIZE);
      put_le(out, PORTABLE_STORAGE_SIGNATUREA, 4);
      put_le(out, PORTABLE_STORAGE_SIGNATUREB, 4);
      put_le(out, PORTABLE_STORAGE_FORMAT_VER, 1);
      return pack_entry_to_buff(out, m_root_section);
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::store_to_binary", "serialization", false)
  }

  bool portable_storage::store_to_binary(byte_slice& target, std::size_t initial_buffer_size)
  {
    try
    {
      byte_stream stream;
      if (initial_buffer_size)
        stream.reserve(initial_buffer_size);
      if (!store_to_binary(stream))
        return false;
      // The target is assigned only once packing has succeeded, so when packing reports failure
      // the caller's slice keeps its old content.
      target = byte_slice(std::move(stream), false);
      return true;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::store_to_binary", "serialization", false)
  }

  bool portable_storage::load_from_binary(span<const unsigned char> source, const limits_t* limits)
  {
    // The old content goes before the checks, so a rejected header leaves the storage empty, and
    // an error during reading can leave it partly filled.
    m_root_section.m_entry_map.clear();
    const unsigned char* const data = source.data();
    const std::size_t size = source.size();
    if (size < PORTABLE_STORAGE_HEADER_SIZE)
    {
      LARCH_PS_LOG_CAT("serialization", "portable_storage: wrong binary format, packet size = ", size,
        " less than expected sizeof(storage_block_header)=", PORTABLE_STORAGE_HEADER_SIZE);
      return false;
    }
    // Built byte by byte, so neither host byte order nor alignment matters: 01 02 03 04 gives
    // 0x04030201. The casts keep the shift by 24 out of signed arithmetic.
    const auto le32 = [](const unsigned char* p) {
      return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    };
    if (le32(data) != PORTABLE_STORAGE_SIGNATUREA || le32(data + 4) != PORTABLE_STORAGE_SIGNATUREB)
    {
      LARCH_PS_LOG_CAT("serialization", "portable_storage: wrong binary format - signature mismatch");
      return false;
    }
    if (data[8] != PORTABLE_STORAGE_FORMAT_VER)
    {
      LARCH_PS_LOG_CAT("serialization", "portable_storage: wrong binary format - unknown format ver = ",
        static_cast<char>(data[8]));
      return false;
    }
    try
    {
      // The body starts at PORTABLE_STORAGE_HEADER_SIZE, so that constant has to match the bytes
      // store_to_binary puts in front.
      throwable_buffer_reader reader(data + PORTABLE_STORAGE_HEADER_SIZE, size - PORTABLE_STORAGE_HEADER_SIZE);
      // The limits have to be in place before read, which does all the parsing.
      if (limits)
        reader.set_limits(*limits);
      reader.read(m_root_section);
      return true;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::load_from_binary", "serialization", false)
  }

  bool portable_storage::dump_as_json(std::string& buff, std::size_t indent, bool insert_newlines)
  {
    try
    {
      std::string text;
      // The namespace is needed because this method's own name hides the free function. Writing to
      // a local string keeps buff intact if the dump throws.
      serialization::dump_as_json(text, m_root_section, indent, insert_newlines);
      buff = std::move(text);
      return true;
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::dump_as_json", "serialization", false)
  }

  bool portable_storage::load_from_json(const std::string& source)
  {
    try
    {
      return json::load_from_json(source, *this);
    }
    LARCH_PS_CATCH_ENTRY("portable_storage::load_from_json", "serialization", false)
  }
}
}
