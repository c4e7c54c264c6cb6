// Reorders a vector by a checked permutation of its indices: element k of
// the result is element perm[k] of the input.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "misc_log_ex.h"

namespace tools
{
  template <typename F>
  void apply_permutation(std::vector<std::uint64_t> perm, const F &swap)
  {
    // Every index must appear; checked before the first swap so that a bad
    // permutation leaves the data as it was. Quadratic, but permutations are short.
    const std::size_t n = perm.size();
    for (std::size_t i = 0; i < n; ++i)
    {
      bool found = false;
      for (std::size_t k = 0; k < n && !found; ++k)
        found = perm[k] == i;
      if (!found)
      {
        MCERROR("wallet.wallet2", "Bad permutation");
        throw std::runtime_error("Bad permutation");
      }
    }

    for (std::size_t i = 0; i < n; ++i)
    {
      std::size_t current = i;
      while (perm[current] != i)
      {
        const std::size_t next = static_cast<std::size_t>(perm[current]);
        swap(current, next);
        perm[current] = current;
        current = next;
      }
      perm[current] = current;
    }
  }

  template <typename T>
  void apply_permutation(const std::vector<std::uint64_t> &perm, std::vector<T> &v)
  {
    if (perm.size() != v.size())
    {
      MCERROR("wallet.wallet2", "Mismatched vector sizes");
      throw std::runtime_error("Mismatched vector sizes");
    }
    apply_permutation(perm, [&v](std::size_t i0, std::size_t i1) { std::swap(v[i0], v[i1]); });
  }
}
