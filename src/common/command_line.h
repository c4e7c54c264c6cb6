// Typed descriptors of command-line options over boost.program_options: each
// module declares an option once and reads it back through its descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include "misc_log_ex.h"

namespace command_line
{
  // Translation in the context "command_line"; the text itself when there is none.
  const char *tr(const char *str);

  // Spaces are not trimmed, and an answer can be neither yes nor no, so a false result here does
  // not mean no.
  bool is_yes(const std::string &str);
  bool is_no(const std::string &str);

  // Declared without a body: a combination of parameters that matches none of the specialisations
  // below does not compile.
  template <typename T, bool required = false, bool dependent = false, int NUM_DEPS = 1>
  struct arg_descriptor;

  // An aggregate filled by position, so the order of the fields is part of its use. The name and
  // description are plain pointers, and the text must outlive the descriptor.
  template <typename T>
  struct arg_descriptor<T, false>
  {
    typedef T value_type;

    const char *name;
    const char *description;
    T default_value;
    // When true, no default is registered: an option that was not given is then missing from the
    // parsed map, and callers should ask has_arg before get_arg.
    bool not_use_default;
  };

  template <typename T>
  struct arg_descriptor<std::vector<T>, false>
  {
    typedef std::vector<T> value_type;

    const char *name;
    const char *description;
    std::vector<T> default_value;
    bool not_use_default;
  };

  template <typename T>
  struct arg_descriptor<T, true>
  {
    // A switch takes no value and is false unless given, so requiring it would leave it only one
    // possible setting.
    static_assert(!std::is_same<T, bool>::value, "Boolean switch can't be required");
    typedef T value_type;

    const char *name;
    const char *description;
  };

  // An option whose value also depends on boolean switches. The stored value is not final: get_arg
  // passes it through `resolve` on each read.
  template <typename T, int NUM_DEPS>
  struct arg_descriptor<T, false, true, NUM_DEPS>
  {
    typedef T value_type;

    const char *name;
    const char *description;
    T default_value;
    // Not owned: the descriptors pointed to must outlive this one. Their order fixes the order of
    // the flags given to `resolve`.
    std::array<const arg_descriptor<bool, false> *, NUM_DEPS> deps;
    // Called with the switch states, whether the option was left at its default, and its value;
    // returns the value to use.
    std::function<T(std::array<bool, NUM_DEPS>, bool, T)> resolve;
    bool not_use_default;
  };

  namespace detail
  {
    // Category of the duplicate-name message, by value type.
    template <typename T> inline const char *duplicate_category() { return "console_handler"; }
    template <> inline const char *duplicate_category<int>() { return "net.http"; }
    template <> inline const char *duplicate_category<unsigned int>() { return "default"; }
    template <> inline const char *duplicate_category<std::uint16_t>() { return "serialization"; }
    template <> inline const char *duplicate_category<boost::multiprecision::uint128_t>() { return "net"; }

    template <int NUM_DEPS> inline const char *dependent_category() { return "net"; }
    template <> inline const char *dependent_category<2>() { return "net.http"; }

    inline bool already_registered(const boost::program_options::options_description &description,
                                   const char *name, bool unique, const char *category)
    {
      // Exact, case-sensitive lookup: a prefix of an existing name is a new option.
      if (!description.find_nothrow(name, false, false, false))
        return false;
      // The first registration wins in either case; `unique` only decides whether a repeat is
      // logged as an error. Pass false where several modules may declare the same option.
      if (unique)
        MCERROR(category, "Argument already exists: " << name);
      return true;
    }

    // Gives the help text of a default, so the value type must be writable to a stream.
    template <typename T> std::string default_text(const T &value)
    {
      std::ostringstream ss;
      ss << value;
      return ss.str();
    }
  }

  template <typename T>
  boost::program_options::typed_value<T, char> *make_semantic(const arg_descriptor<T, true> &)
  {
    // Boost raises the error for a missing required option in notify(), not while parsing.
    return boost::program_options::value<T>()->required();
  }

  template <typename T>
  boost::program_options::typed_value<T, char> *make_semantic(const arg_descriptor<T, false> &arg)
  {
    auto semantic = boost::program_options::value<T>();
    if (!arg.not_use_default)
      semantic->default_value(arg.default_value, detail::default_text(arg.default_value));
    return semantic;
  }

  template <typename T, int NUM_DEPS>
  boost::program_options::typed_value<T, char> *make_semantic(const arg_descriptor<T, false, true, NUM_DEPS> &arg)
  {
    auto semantic = boost::program_options::value<T>();
    if (!arg.not_use_default)
    {
      std::array<bool, NUM_DEPS> flags;
      flags.fill(false);
      std::ostringstream text;
      // The help text lists the default with no switch set, then with each one set alone. If
      // `resolve` gives 1 normally and 2 under a switch named "testnet", the text is "1, 2 if
      // 'testnet'".
      text << arg.resolve(flags, true, arg.default_value);
      for (int i = 0; i < NUM_DEPS; ++i)
      {
        flags.fill(false);
        flags[i] = true;
        text << ", " << arg.resolve(flags, true, arg.default_value) << " if '" << arg.deps[i]->name << "'";
      }
      // The stored default follows the switches' own defaults, not the last flags used for the
      // text.
      for (int i = 0; i < NUM_DEPS; ++i)
        flags[i] = arg.deps[i]->default_value;
      semantic->default_value(arg.resolve(flags, true, arg.default_value), text.str());
    }
    return semantic;
  }

  template <typename T>
  boost::program_options::typed_value<std::vector<T>, char> *make_semantic(const arg_descriptor<std::vector<T>, false> &)
  {
    // A list always starts empty: the descriptor's default plays no part.
    auto semantic = boost::program_options::value<std::vector<T>>();
    // Registering an empty list keeps the option present in the parsed map, so get_arg returns an
    // empty list instead of throwing.
    semantic->default_value(std::vector<T>(), "");
    return semantic;
  }

  template <typename T, bool required, bool dependent, int NUM_DEPS>
  void add_arg(boost::program_options::options_description &description,
               const arg_descriptor<T, required, dependent, NUM_DEPS> &arg, bool unique = true)
  {
    const char *category = dependent ? detail::dependent_category<NUM_DEPS>() : detail::duplicate_category<T>();
    if (detail::already_registered(description, arg.name, unique, category))
      return;
    // The option description takes ownership of the semantic object, so it is not deleted here.
    description.add_options()(arg.name, make_semantic(arg), arg.description);
  }

  // A boolean option is a switch: no value, false unless given.
  inline void add_arg(boost::program_options::options_description &description,
                      const arg_descriptor<bool, false> &arg, bool unique = true)
  {
    if (detail::already_registered(description, arg.name, unique, "console_handler"))
      return;
    // Overload resolution prefers this version for plain boolean descriptors, so their
    // default_value is not used here.
    description.add_options()(arg.name, boost::program_options::bool_switch(), arg.description);
  }

  template <typename T, bool required, bool dependent, int NUM_DEPS>
  bool is_arg_defaulted(const boost::program_options::variables_map &vm,
                        const arg_descriptor<T, required, dependent, NUM_DEPS> &arg)
  {
    // Also false when the option is missing altogether, because the map then returns an empty
    // value.
    return vm[arg.name].defaulted();
  }

  // True for a defaulted option too, not just for one the user gave. A registered switch therefore
  // counts as present even when off; read it with get_arg.
  template <typename T, bool required, bool dependent, int NUM_DEPS>
  bool has_arg(const boost::program_options::variables_map &vm,
               const arg_descriptor<T, required, dependent, NUM_DEPS> &arg)
  {
    const boost::program_options::variable_value &value = vm[arg.name];
    return !value.empty();
  }

  template <typename T, bool required>
  T get_arg(const boost::program_options::variables_map &vm, const arg_descriptor<T, required, false, 1> &arg)
  {
    // Throws boost::bad_any_cast when the option has no value or T is not the type it was
    // registered with.
    return vm[arg.name].template as<T>();
  }

  template <typename T, int NUM_DEPS>
  T get_arg(const boost::program_options::variables_map &vm, const arg_descriptor<T, false, true, NUM_DEPS> &arg)
  {
    std::array<bool, NUM_DEPS> flags;
    // The switches must be registered and parsed into the same map, or reading them throws.
    for (int i = 0; i < NUM_DEPS; ++i)
      flags[i] = get_arg(vm, *arg.deps[i]);
    // For a defaulted option the value passed in has already been through `resolve` once, in
    // make_semantic, so `resolve` must cope with its own result as input.
    return arg.resolve(flags, is_arg_defaulted(vm, arg), vm[arg.name].template as<T>());
  }

  // The two general switches every program offers.
  extern const arg_descriptor<bool> arg_help;
  extern const arg_descriptor<bool> arg_version;
}
