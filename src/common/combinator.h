#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tools
{
  // choose(n, k), exact whenever it fits in 64 bits; throws std::overflow_error
  // when it does not, and std::runtime_error when k > n.
  uint64_t combinations_count(uint32_t k, uint32_t n);

  // Every k-element subset of a vector, in lexicographic order of the index
  // tuples, each subset keeping the elements in their original order.
  template <typename T>
  class Combinator
  {
  public:
    explicit Combinator(const std::vector<T> &elements) : origin(elements) {}

    std::vector<std::vector<T>> combine(uint64_t k)
    {
      if (origin.size() < k)
        throw std::runtime_error("k must be smaller than elements number");
      if (k == 0)
        throw std::runtime_error("k must be greater than zero");
      combinations.clear();
      current.clear();
      step(0, k);
      return combinations;
    }

  private:
    void step(uint64_t start, uint64_t depth)
    {
      current.push_back(0);
      for (uint64_t i = start; i + depth <= origin.size(); ++i)
      {
        current.back() = i;
        if (depth > 1)
          step(i + 1, depth - 1);
        else
        {
          std::vector<T> subset;
          subset.reserve(current.size());
          for (uint64_t index : current)
            subset.push_back(origin[index]);
          combinations.push_back(std::move(subset));
        }
      }
      current.pop_back();
    }

    std::vector<T> origin;
    std::vector<std::vector<T>> combinations;
    std::vector<uint64_t> current;
  };
}
