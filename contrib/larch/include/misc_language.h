#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace larch
{
  namespace misc_utils
  {
    // Median of the values; the vector is sorted in place (no copy). An even
    // count gives the mean of the two middle values rounded down, computed so
    // that it cannot overflow. An empty vector gives 0.
    template <typename T>
    std::enable_if_t<std::is_same<T, std::uint64_t>::value || std::is_same<T, std::uint32_t>::value, T>
    median(std::vector<T> &values)
    {
      const std::size_t n = values.size();
      if (n == 0)
        return 0;
      if (n == 1)
        return values[0];
      std::sort(values.begin(), values.end());
      if (n % 2 == 1)
        return values[n / 2];
      const T a = values[n / 2 - 1];
      const T b = values[n / 2];
      return a / 2 + b / 2 + ((a % 2) + (b % 2)) / 2;
    }

    // Scope guard: the handler runs once, when the last owner lets go, also
    // during unwinding. Keep the returned pointer in a local variable.
    struct call_befor_die_base
    {
      virtual ~call_befor_die_base() {}
    };

    template <typename F>
    struct call_befor_die : public call_befor_die_base
    {
      explicit call_befor_die(const F &handler) : m_handler(handler) {}
      ~call_befor_die() override
      {
        // A destructor must not throw; a failing handler is ignored.
        try
        {
          m_handler();
        }
        catch (...)
        {
        }
      }

      F m_handler;
    };

    // If the shared count cannot be allocated, the guard is destroyed at once,
    // so the handler still runs, and the allocation failure propagates.
    template <typename F>
    boost::shared_ptr<call_befor_die_base> make_call_befor_die(F handler)
    {
      return boost::shared_ptr<call_befor_die_base>(new call_befor_die<F>(handler));
    }

    // Value-initialises the structure (integers 0, flags false, strings and
    // lists empty) before any member is set or loaded: a field the peer leaves
    // out must read as zero, never as whatever the memory held.
    template<class t_struct>
    struct struct_init : t_struct
    {
      struct_init() : t_struct{} {}
    };

    template<class t_struct>
    struct unwrap_struct_init
    {
      using type = t_struct;
    };
    template<class t_struct>
    struct unwrap_struct_init<struct_init<t_struct>>
    {
      using type = t_struct;
    };
  }
}
