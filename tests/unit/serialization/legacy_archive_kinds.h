// The two archive kinds of the legacy files, as type parameters of the
// typed tests: each pairs a reader of ours (or Boost's) with the writer
// that produced such files.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>

#include "blob_literals.h"

#include "legacy_writers.h"

namespace legacy_kinds
{
  struct portable
  {
    using iarchive = boost::archive::portable_binary_iarchive;
    static constexpr bool is_portable = true;
    template <class... Ts>
    static std::string write(Ts &...objects)
    {
      return legacy_writers::write_portable(objects...);
    }
  };

  struct native
  {
    using iarchive = boost::archive::binary_iarchive;
    static constexpr bool is_portable = false;
    template <class... Ts>
    static std::string write(Ts &...objects)
    {
      return legacy_writers::write_native(objects...);
    }
  };

  using both = ::testing::Types<portable, native>;

  struct names
  {
    template <class T>
    static std::string GetName(int)
    {
      return T::is_portable ? "portable" : "native";
    }
  };

  template <class Kind, class... Ts>
  void read(const std::string &bytes, Ts &...objects)
  {
    legacy_writers::read<typename Kind::iarchive>(bytes, objects...);
  }

  // Reads the objects from `bytes`, then writes them again with the same
  // writer. The writers work from the fields, so equal bytes mean every
  // stored field landed where it belongs.
  template <class Kind, class T>
  std::string rewrite(const std::string &bytes, T &fresh)
  {
    read<Kind>(bytes, fresh);
    return Kind::write(fresh);
  }

  // The exception code of a load, or no_exception.
  template <class F>
  boost::archive::archive_exception::exception_code failure_of(F &&load)
  {
    try
    {
      load();
    }
    catch (const boost::archive::archive_exception &e)
    {
      return e.code;
    }
    return boost::archive::archive_exception::no_exception;
  }

  // Every proper prefix of a whole archive must be refused with the
  // library's exception: a truncated file never loads as a shorter one.
  template <class Kind, class T>
  void expect_every_truncation_refused(const std::string &bytes)
  {
    for (size_t n = 0; n < bytes.size(); ++n)
    {
      T object{};
      const auto code = failure_of([&] { read<Kind>(bytes.substr(0, n), object); });
      ASSERT_NE(code, boost::archive::archive_exception::no_exception) << n << " of " << bytes.size();
    }
  }

  // What Boost's portable writer puts before the first object: the signature
  // behind its length byte, then the library version.
  inline std::string portable_header()
  {
    const int lv = boost::archive::BOOST_ARCHIVE_VERSION();
    return blob_literals::bytes({0x01, 0x16}) + "serialization::archive" + blob_literals::bytes({0x01, lv, 0x00});
  }
}
