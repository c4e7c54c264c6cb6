// Expected bytes of the wallet's binary forms, written out by hand rather than
// taken from the archive that is under test: base-128 varints low group first,
// fixed-width integers little endian, strings and containers behind their
// varint count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wallet_test
{
  //! Self is the layout that a test extends with the records of its own
  //! format, so that chained calls keep its own methods in reach.
  template <class Self>
  struct byte_layout
  {
    std::string bytes;

    Self &varint(std::uint64_t n)
    {
      while (n >= 0x80)
      {
        bytes += static_cast<char>((n & 0x7f) | 0x80);
        n >>= 7;
      }
      bytes += static_cast<char>(n);
      return self();
    }
    Self &le(std::uint64_t n, std::size_t width)
    {
      for (std::size_t i = 0; i < width; ++i)
        bytes += static_cast<char>((n >> (8 * i)) & 0xff);
      return self();
    }
    template <class T>
    Self &pod(const T &v)
    {
      bytes.append(reinterpret_cast<const char *>(&v), sizeof(v));
      return self();
    }
    Self &str(const std::string &s)
    {
      varint(s.size());
      bytes += s;
      return self();
    }
    //! A map or multimap: its count, then every entry as a two-element array.
    template <class M, class K, class V>
    Self &map(const M &m, K key, V value)
    {
      varint(m.size());
      for (const auto &e : m)
      {
        varint(2);
        key(self(), e.first);
        value(self(), e.second);
      }
      return self();
    }
    template <class C, class E>
    Self &seq(const C &c, E element)
    {
      varint(c.size());
      for (const auto &e : c)
        element(self(), e);
      return self();
    }

  private:
    Self &self() { return static_cast<Self &>(*this); }
  };
}
