#include "ringct/multiexp.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/aligned.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"

namespace rct
{
  namespace
  {
    constexpr const char *category = "multiexp";

    [[noreturn]] void fail(const char *message)
    {
      MCERROR(category, message);
      throw std::runtime_error(message);
    }

    // Unsigned order of the little-endian integers: byte 31 weighs most.
    bool key_less(const key &a, const key &b)
    {
      for (int i = 31; i >= 0; --i)
      {
        if (a.bytes[i] < b.bytes[i])
          return true;
        if (a.bytes[i] > b.bytes[i])
          return false;
      }
      return false;
    }

    const key zero_key = {{0}};

    bool is_zero(const key &k)
    {
      return k == zero_key;
    }

    void identity_p3(ge_p3 &p)
    {
      // X = 0, Y = 1, Z = 1, T = 0
      memset(&p, 0, sizeof(p));
      p.Y[0] = 1;
      p.Z[0] = 1;
    }

    // p = p + q
    void add_to(ge_p3 &p, const ge_cached &q)
    {
      ge_p1p1 t;
      ge_add(&t, &p, &q);
      ge_p1p1_to_p3(&p, &t);
    }

    void add_to(ge_p3 &p, const ge_p3 &q)
    {
      ge_cached c;
      ge_p3_to_cached(&c, &q);
      add_to(p, c);
    }

    // p = 2^k·p, staying projective between doublings.
    void double_times(ge_p3 &p, size_t k)
    {
      if (k == 0)
        return;
      ge_p2 p2;
      ge_p1p1 t;
      ge_p3_to_p2(&p2, &p);
      for (size_t i = 0; i < k; ++i)
      {
        ge_p2_dbl(&t, &p2);
        if (i + 1 < k)
          ge_p1p1_to_p2(&p2, &t);
      }
      ge_p1p1_to_p3(&p, &t);
    }

    key encode(const ge_p3 &p)
    {
      key k;
      ge_p3_tobytes(k.bytes, &p);
      return k;
    }

    key largest_scalar(const std::vector<MultiexpData> &data)
    {
      key m = zero_key;
      for (const MultiexpData &d : data)
        if (key_less(m, d.scalar))
          m = d.scalar;
      return m;
    }

    // The smallest candidate b (first, first + step, … below 256) with
    // m < 2^b, else 256.
    size_t bit_bound(const key &m, size_t step)
    {
      for (size_t b = 0; b < 256; b += step)
        if (key_less(m, pow2(b)))
          return b;
      return 256;
    }

    unsigned scalar_bit(const key &s, size_t bit)
    {
      if (bit >= 256)
        return 0;
      return (s.bytes[bit >> 3] >> (bit & 7)) & 1;
    }

    key scalarmult_encoded(const key &s, const ge_p3 &P)
    {
      ge_p2 r;
      ge_scalarmult(&r, s.bytes, &P);
      key k;
      ge_tobytes(k.bytes, &r);
      return k;
    }

    // Block of count cached points aligned to 4096 bytes; null for count 0.
    ge_cached *allocate_cached(size_t count)
    {
      if (count == 0)
        return nullptr;
      if (count > SIZE_MAX / sizeof(ge_cached))
        fail("Out of memory");
      void *block = aligned_realloc(nullptr, count * sizeof(ge_cached), 4096);
      if (!block)
        fail("Out of memory");
      return static_cast<ge_cached *>(block);
    }

    struct heap_order
    {
      const std::vector<MultiexpData> *data;
      bool operator()(size_t a, size_t b) const { return key_less((*data)[a].scalar, (*data)[b].scalar); }
    };

    // Pops the index of the largest scalar.
    size_t heap_pop(std::vector<size_t> &heap, const heap_order &order)
    {
      std::pop_heap(heap.begin(), heap.end(), order);
      const size_t i = heap.back();
      heap.pop_back();
      return i;
    }

    void heap_push(std::vector<size_t> &heap, const heap_order &order, size_t i)
    {
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), order);
    }

    // s1·P1 + s2·P2 = (s1 − s2)·P1 + s2·(P1 + P2), with s1 the larger.
    void bos_coster_step(std::vector<MultiexpData> &data, std::vector<size_t> &heap, const heap_order &order,
                         size_t i1, size_t i2)
    {
      add_to(data[i2].point, data[i1].point);
      sc_sub(data[i1].scalar.bytes, data[i1].scalar.bytes, data[i2].scalar.bytes);
      if (!is_zero(data[i1].scalar))
        heap_push(heap, order, i1);
      heap_push(heap, order, i2);
    }

    key shift_right_one(const key &k)
    {
      key r;
      for (int i = 0; i < 32; ++i)
      {
        const unsigned hi = i < 31 ? k.bytes[i + 1] : 0;
        r.bytes[i] = static_cast<unsigned char>((k.bytes[i] >> 1) | ((hi & 1) << 7));
      }
      return r;
    }
  }

  straus_cached_data::~straus_cached_data()
  {
    aligned_free(multiples);
  }

  pippenger_cached_data::~pippenger_cached_data()
  {
    aligned_free(cached_points);
  }

  key pow2(size_t n)
  {
    if (n >= 256)
      fail("Invalid pow2 argument");
    key res = zero_key;
    res.bytes[n >> 3] |= static_cast<unsigned char>(1u << (n & 7));
    return res;
  }

  std::shared_ptr<straus_cached_data> straus_init_cache(const std::vector<MultiexpData> &data, size_t N)
  {
    if (N == 0)
      N = data.size();
    if (N > data.size())
      fail("Bad cache base data");
    std::shared_ptr<straus_cached_data> cache = std::make_shared<straus_cached_data>();
    if (N > SIZE_MAX / 15)
      fail("Out of memory");
    cache->multiples = allocate_cached(15 * N);
    cache->size = N;
    for (size_t j = 0; j < N; ++j)
    {
      ge_p3_to_cached(&cache->multiples[j], &data[j].point);
      for (size_t d = 2; d <= 15; ++d)
      {
        ge_p1p1 t;
        ge_p3 p;
        ge_add(&t, &data[j].point, &cache->multiples[(d - 2) * N + j]);
        ge_p1p1_to_p3(&p, &t);
        ge_p3_to_cached(&cache->multiples[(d - 1) * N + j], &p);
      }
    }
    return cache;
  }

  size_t straus_cache_bytes(const std::shared_ptr<straus_cached_data> &cache)
  {
    return cache ? cache->size * 15 * sizeof(ge_cached) : 0;
  }

  key straus(const std::vector<MultiexpData> &data, const std::shared_ptr<straus_cached_data> &cache, size_t block_size)
  {
    const size_t n = data.size();
    if (cache && cache->size < n)
      fail("Cache is too small");
    if (block_size == 0)
      block_size = 192;
    const std::shared_ptr<straus_cached_data> local_cache = cache ? cache : straus_init_cache(data);
    const size_t stride = local_cache->size;

    // Digit k of term j: bits 4k … 4k+3 of its scalar.
    std::vector<unsigned char> digits(64 * n);
    for (size_t j = 0; j < n; ++j)
    {
      const unsigned char *s = data[j].scalar.bytes;
      unsigned char *d = &digits[64 * j];
      for (size_t i = 0; i < 32; ++i)
      {
        d[2 * i] = s[i] & 0xf;
        d[2 * i + 1] = s[i] >> 4;
      }
    }

    const size_t windows = bit_bound(largest_scalar(data), 4) / 4;

    ge_p3 res;
    identity_p3(res);
    for (size_t start = 0; start < n; start += block_size)
    {
      const size_t stop = std::min(n, start + block_size);
      ge_p3 band;
      identity_p3(band);
      for (size_t w = windows; w-- > 0;)
      {
        if (w + 1 != windows)
          double_times(band, 4);
        for (size_t j = start; j < stop; ++j)
        {
          const unsigned d = digits[64 * j + w];
          if (d)
            add_to(band, local_cache->multiples[(d - 1) * stride + j]);
        }
      }
      add_to(res, band);
    }
    return encode(res);
  }

  size_t pippenger_window_width(size_t N)
  {
    if (N <= 13)
      return 2;
    if (N <= 29)
      return 3;
    if (N <= 83)
      return 4;
    if (N <= 185)
      return 5;
    if (N <= 465)
      return 6;
    if (N <= 1180)
      return 7;
    if (N <= 2295)
      return 8;
    return 9;
  }

  std::shared_ptr<pippenger_cached_data> pippenger_init_cache(const std::vector<MultiexpData> &data,
                                                              size_t start_offset, size_t N)
  {
    if (start_offset > data.size())
      fail("Bad cache base data");
    if (N == 0)
      N = data.size() - start_offset;
    if (N > data.size() - start_offset)
      fail("Bad cache base data");
    std::shared_ptr<pippenger_cached_data> cache = std::make_shared<pippenger_cached_data>();
    cache->cached_points = allocate_cached(N);
    cache->size = N;
    for (size_t i = 0; i < N; ++i)
      ge_p3_to_cached(&cache->cached_points[i], &data[start_offset + i].point);
    return cache;
  }

  size_t pippenger_cache_bytes(const std::shared_ptr<pippenger_cached_data> &cache)
  {
    return cache ? cache->size * sizeof(ge_cached) : 0;
  }

  key pippenger(const std::vector<MultiexpData> &data, const std::shared_ptr<pippenger_cached_data> &cache,
                size_t cache_size, size_t c)
  {
    const size_t n = data.size();
    if (cache)
    {
      if (cache_size == 0)
        cache_size = cache->size;
      if (cache_size > cache->size)
        fail("Cache is too small");
    }
    if (c == 0)
      c = pippenger_window_width(n);
    if (c > 9)
      fail("c is too large");

    const size_t nbuckets = size_t(1) << c;
    std::vector<ge_p3> buckets(nbuckets);
    bool used[512];

    // Terms below cache_size take the caller's cache, the rest one built here.
    std::shared_ptr<pippenger_cached_data> first = cache;
    std::shared_ptr<pippenger_cached_data> rest;
    if (!cache)
    {
      first = pippenger_init_cache(data);
      cache_size = n;
    }
    else if (cache_size < n)
      rest = pippenger_init_cache(data, cache_size);
    auto cached_of = [&](size_t i) -> const ge_cached & {
      return i < cache_size ? first->cached_points[i] : rest->cached_points[i - cache_size];
    };

    const size_t groups = (bit_bound(largest_scalar(data), 1) + c - 1) / c;

    ge_p3 result;
    bool result_set = false;
    for (size_t k = groups; k-- > 0;)
    {
      if (k + 1 < groups && result_set)
        double_times(result, c);
      std::fill(used, used + nbuckets, false);
      for (size_t i = 0; i < n; ++i)
      {
        size_t v = 0;
        for (size_t j = 0; j < c; ++j)
          v |= size_t(scalar_bit(data[i].scalar, k * c + j)) << j;
        if (v == 0)
          continue;
        if (v >= nbuckets)
          fail("bucket overflow");
        if (used[v])
          add_to(buckets[v], cached_of(i));
        else
        {
          buckets[v] = data[i].point;
          used[v] = true;
        }
      }
      // Σ v·bucket_v as a sum of running sums.
      ge_p3 sum;
      bool sum_set = false;
      for (size_t v = nbuckets - 1; v > 0; --v)
      {
        if (used[v])
        {
          if (sum_set)
            add_to(sum, buckets[v]);
          else
          {
            sum = buckets[v];
            sum_set = true;
          }
        }
        if (sum_set)
        {
          if (result_set)
            add_to(result, sum);
          else
          {
            result = sum;
            result_set = true;
          }
        }
      }
    }
    if (!result_set)
      return identity();
    return encode(result);
  }

  key bos_coster_heap_conv(std::vector<MultiexpData> data)
  {
    if (data.size() < 2)
      fail("Not enough points");
    // A zero scalar would stay on the heap for ever: 0 − s is never zero.
    std::vector<size_t> heap;
    heap.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i)
      if (!is_zero(data[i].scalar))
        heap.push_back(i);
    if (heap.empty())
      return identity();
    const heap_order order{&data};
    std::make_heap(heap.begin(), heap.end(), order);
    while (heap.size() > 1)
    {
      const size_t i1 = heap_pop(heap, order);
      const size_t i2 = heap_pop(heap, order);
      bos_coster_step(data, heap, order, i1, i2);
    }
    return scalarmult_encoded(data[heap[0]].scalar, data[heap[0]].point);
  }

  key bos_coster_heap_conv_robust(std::vector<MultiexpData> data)
  {
    if (data.empty())
      fail("Not enough points");
    std::vector<size_t> heap;
    heap.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i)
      if (!is_zero(data[i].scalar) && !ge_p3_is_point_at_infinity(&data[i].point))
        heap.push_back(i);
    if (heap.empty())
      return identity();
    if (heap.size() == 1)
      return scalarmult_encoded(data[heap[0]].scalar, data[heap[0]].point);

    const heap_order order{&data};
    std::make_heap(heap.begin(), heap.end(), order);
    while (heap.size() > 1)
    {
      const size_t i1 = heap_pop(heap, order);
      const size_t i2 = heap_pop(heap, order);
      // Halve the larger scalar until the two are of similar size, so that
      // one subtraction cannot leave a huge remainder for many passes.
      while (key_less(data[i2].scalar, shift_right_one(data[i1].scalar)))
      {
        if (data[i1].scalar.bytes[0] & 1)
        {
          MultiexpData split;
          split.scalar = identity();
          split.point = data[i1].point;
          data.push_back(split);
          heap_push(heap, order, data.size() - 1);
        }
        data[i1].scalar = shift_right_one(data[i1].scalar);
        double_times(data[i1].point, 1);
      }
      bos_coster_step(data, heap, order, i1, i2);
    }
    return scalarmult_encoded(data[heap[0]].scalar, data[heap[0]].point);
  }
}
