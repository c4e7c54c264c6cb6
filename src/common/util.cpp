#include "common/util.h"

#include <iostream>
#include <locale>
#include <mutex>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <unbound.h>

#include "misc_log_ex.h"
#include "net/net_parse_helpers.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/terminal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "util"

namespace
{
  unsigned hardware_concurrency()
  {
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
  }

  std::mutex &max_concurrency_lock()
  {
    static std::mutex m;
    return m;
  }
  unsigned max_concurrency = hardware_concurrency();

  bool ends_with(const std::string &s, const char *suffix)
  {
    const std::string x(suffix);
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
  }
}

namespace tools
{
  void set_max_concurrency(unsigned n)
  {
    const unsigned hw = hardware_concurrency();
    if (n < 1 || n > hw)
      n = hw;
    std::lock_guard<std::mutex> lock(max_concurrency_lock());
    max_concurrency = n;
  }

  unsigned get_max_concurrency()
  {
    std::lock_guard<std::mutex> lock(max_concurrency_lock());
    return max_concurrency;
  }

  bool sanitize_locale()
  {
    // The locale and path libraries build the user's default locale from
    // LC_ALL, LC_* and LANG; one that names a locale this system lacks (an ssh
    // login forwarding its own, a bare container) makes that throw, at start-up
    // and before logging can say why. The C locale is always there.
    try
    {
      std::locale user_default("");
      (void)user_default;
    }
    catch (const std::exception &)
    {
      platform::set_environment_variable("LC_ALL", "C");
      platform::set_environment_variable("LANG", "C");
      return true;
    }
    return false;
  }

  bool unbound_built_with_threads()
  {
    ub_ctx *ctx = ub_ctx_create();
    if (!ctx)
      return false;
    // Adding a zone finalises the context; a library built with threads then
    // refuses the switch to threads, one built without ignores it.
    ub_ctx_zone_add(ctx, "corvan", "unbound");
    const int r = ub_ctx_async(ctx, 1);
    ub_ctx_delete(ctx);
    const bool with = r != 0;
    MINFO("libunbound was built " << (with ? "with" : "without") << " threads");
    return with;
  }

  bool on_startup()
  {
    clog_configure("", true, 104850000, 50);
    sanitize_locale();
    OPENSSL_init_ssl(0, nullptr);
    if (!unbound_built_with_threads())
      MCLOG_RED(el::Level::Warning, "global", "libunbound was not built with threads enabled - crashes may occur");
    return true;
  }

  bool platform_startup_check()
  {
    return true;
  }

  void platform_startup_setting(bool)
  {
  }

  std::uint64_t get_lockable_memory()
  {
    return platform::lockable_memory_limit();
  }

  boost::optional<bool> is_rotating_drive(const std::string &)
  {
    return boost::none;
  }

  void closefrom(int fd)
  {
    platform::close_descriptors_from(fd);
  }

  std::string get_os_version_string()
  {
    return platform::os_version_string();
  }

  bool is_local_address(const std::string &given)
  {
    // A login in the URL never reaches the log.
    const std::string address = larch::net_utils::url_without_login(given);
    larch::net_utils::http::url_content url;
    if (!larch::net_utils::parse_url(given, url) || url.host.empty())
    {
      MWARNING("Failed to determine whether address '" << address << "' is local, assuming not");
      return false;
    }
    const std::string &host = url.host;
    if (host == "localhost" || ends_with(host, ".localhost"))
    {
      MDEBUG("Address '" << address << "' is local");
      return true;
    }

    boost::system::error_code ec;
    bool loopback = false;
    const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(host, ec);
    if (!ec)
    {
      // Only ::1; a v4-mapped 127 address is a different address here.
      const boost::asio::ip::address_v6::bytes_type b = v6.to_bytes();
      loopback = b[15] == 1;
      for (int i = 0; i < 15; ++i)
        loopback = loopback && b[i] == 0;
    }
    else
    {
      const boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(host, ec);
      if (ec)
      {
        MDEBUG("Failed to parse '" << address << "' as IP address: " << ec.message() << ". Considering it not local");
        return false;
      }
      loopback = (v4.to_uint() & 0xff000000u) == 0x7f000000u;
    }
    if (loopback)
    {
      MDEBUG("Address '" << address << "' is local");
      return true;
    }
    MDEBUG("Address '" << address << "' is not local");
    return false;
  }

  bool is_onion_or_i2p_host(const std::string &host)
  {
    return ends_with(host, ".onion") || ends_with(host, ".i2p");
  }

  std::string read_console_line()
  {
    return platform::read_terminal_line(1023);
  }

  void clear_screen()
  {
    // Reset, erase the screen and its scroll-back, and home the cursor; the
    // last line covers what a terminal that ignores the sequences still shows.
    static const char *const sequences[] = {"\033[2K", "\033c", "\033[2J", "\033[3J", "\033[1;1H",
                                            "\r                                                \r"};
    for (const char *s : sequences)
      std::cout << s << std::flush;
  }
}
