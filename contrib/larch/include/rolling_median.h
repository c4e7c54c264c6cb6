#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace larch
{
  namespace misc_utils
  {
    // Median of the last N values inserted, O(log N) per insert and no
    // allocation after construction. The window is a ring of values; a heap
    // array addressed from -(N/2) to (N-1)/2 holds the median at 0, a min-heap
    // of larger values at 1, 2, ... and a max-heap of smaller ones at -1, -2, ...
    // (children of i: 2i and 2i+1 above, 2i and 2i-1 below).
    template <typename Item>
    class rolling_median_t
    {
    public:
      explicit rolling_median_t(std::int32_t window) : N(window)
      {
        if (N < 1)
          throw std::invalid_argument("rolling median needs a window of at least one value");
        // data, then pos, then the heap array, in one block.
        void *const block = std::malloc(static_cast<std::size_t>(N) * (sizeof(Item) + 2 * sizeof(std::int32_t)));
        if (block == nullptr)
          throw std::bad_alloc();
        data = static_cast<Item *>(block);
        pos = reinterpret_cast<std::int32_t *>(data + N);
        heap = pos + N + N / 2;
        clear();
      }
      ~rolling_median_t() { std::free(data); }
      // A copy owns a block of its own, so that values tried on it (a fee
      // estimate's extra blocks) leave the original window as it was.
      rolling_median_t(const rolling_median_t &other)
        : N(other.N), idx(other.idx), min_count(other.min_count), max_count(other.max_count), sz(other.sz)
      {
        const std::size_t bytes = static_cast<std::size_t>(N) * (sizeof(Item) + 2 * sizeof(std::int32_t));
        void *const block = std::malloc(bytes);
        if (block == nullptr)
          throw std::bad_alloc();
        std::memcpy(block, other.data, bytes);
        data = static_cast<Item *>(block);
        pos = reinterpret_cast<std::int32_t *>(data + N);
        heap = pos + N + N / 2;
      }
      rolling_median_t &operator=(const rolling_median_t &) = delete;

      void clear()
      {
        idx = 0;
        min_count = 0;
        max_count = 0;
        sz = 0;
        for (std::int32_t k = N - 1; k >= 0; --k)
        {
          pos[k] = (k + 1) / 2 * ((k & 1) ? -1 : 1);
          heap[pos[k]] = k;
        }
      }

      void insert(Item v)
      {
        const std::int32_t p = pos[idx];
        const Item old = data[idx];
        data[idx] = v;
        idx = (idx + 1) % N;
        if (sz < N)
          ++sz;

        if (p > 0)
        {
          if (min_count < (N - 1) / 2)
            ++min_count;
          else if (v > old)
          {
            min_sort_down(p);
            return;
          }
          if (min_sort_up(p) && less(0, -1))
          {
            exchange(0, -1);
            max_sort_down(-1);
          }
        }
        else if (p < 0)
        {
          if (max_count < N / 2)
            ++max_count;
          else if (v < old)
          {
            max_sort_down(p);
            return;
          }
          if (max_sort_up(p) && min_count > 0 && less(1, 0))
          {
            exchange(1, 0);
            min_sort_down(1);
          }
        }
        else
        {
          if (max_count > 0 && max_sort_up(-1))
            max_sort_down(-1);
          if (min_count > 0 && min_sort_up(1))
            min_sort_down(1);
        }
      }

      // Requires at least one value.
      Item median() const
      {
        Item v = data[heap[0]];
        if (min_count < max_count)
        {
          const Item w = data[heap[-1]];
          v = v / 2 + w / 2 + ((v % 2) + (w % 2)) / 2;
        }
        return v;
      }

      std::int32_t size() const { return sz; }
      // Values held once the window is full; from then on each insert
      // replaces the oldest.
      std::int32_t capacity() const { return N; }

    private:
      bool less(std::int32_t i, std::int32_t j) const { return data[heap[i]] < data[heap[j]]; }

      void exchange(std::int32_t i, std::int32_t j)
      {
        const std::int32_t t = heap[i];
        heap[i] = heap[j];
        heap[j] = t;
        pos[heap[i]] = i;
        pos[heap[j]] = j;
      }

      void min_sort_down(std::int32_t i)
      {
        for (i *= 2; i <= min_count; i *= 2)
        {
          if (i < min_count && less(i + 1, i))
            ++i;
          if (!less(i, i / 2))
            break;
          exchange(i, i / 2);
        }
      }

      void max_sort_down(std::int32_t i)
      {
        for (i *= 2; i >= -max_count; i *= 2)
        {
          if (i > -max_count && less(i, i - 1))
            --i;
          if (!less(i / 2, i))
            break;
          exchange(i, i / 2);
        }
      }

      // Both report whether the item climbed to the median's position.
      bool min_sort_up(std::int32_t i)
      {
        while (i > 0 && less(i, i / 2))
        {
          exchange(i, i / 2);
          i /= 2;
        }
        return i == 0;
      }

      bool max_sort_up(std::int32_t i)
      {
        while (i < 0 && less(i / 2, i))
        {
          exchange(i, i / 2);
          i /= 2;
        }
        return i == 0;
      }

      Item *data;
      std::int32_t *pos;
      std::int32_t *heap;
      std::int32_t N;
      std::int32_t idx;
      std::int32_t min_count;
      std::int32_t max_count;
      std::int32_t sz;
    };
  }
}
