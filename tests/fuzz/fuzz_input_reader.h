// The input of a fuzz target read a byte or a run at a time; past the end it
// gives zeros and empty runs, so a short input still decodes to something.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_input
{
  class reader
  {
  public:
    reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::string bytes(size_t n)
    {
      n = std::min(n, m_size - std::min(m_pos, m_size));
      std::string out(reinterpret_cast<const char *>(m_data + m_pos), n);
      m_pos += n;
      return out;
    }

  private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
  };
}
