// The shell's link to its daemon: connecting and switching daemons, asking the
// daemon to mine, mining for RPC credits, and the public-node list.
#include "simplewallet/simplewallet.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "common/command_line.h"
#include "common/util.h"
#include "cryptonote_basic/network_config.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "net/direct_connect.h"
#include "net/net_parse_helpers.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "simplewallet/shell_log_categories.h"
#include "simplewallet/simplewallet_text.h"
#include "storages/http_abstract_invoke.h"
#include "string_tools.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Set after the includes, so it replaces whatever value a header left behind. Log lines written
// below go out under this category.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // An address that doesn't parse counts as not overlay, so try_connect_to_daemon falls through
    // to its general "not started or wrong port" message.
    bool is_overlay_network_address(const std::string &address)
    {
      larch::net_utils::http::url_content parsed;
      return larch::net_utils::parse_url(address, parsed) && larch::net_utils::is_overlay_network_host(parsed.host);
    }

    // Each usage string serves both the command's registration and the message shown for bad
    // arguments, so the two stay in step.
    const char *const USAGE_START_MINING = "start_mining [<number_of_threads>] [bg_mining] [ignore_battery]";
    const char *const USAGE_SET_DAEMON = "set_daemon <host>[:<port>] [trusted|untrusted|this-is-probably-a-spy-node]";
    const char *const USAGE_START_MINING_FOR_RPC = "start_mining_for_rpc [<number_of_threads>]";

    // Stands in wherever the wallet's own credits target is 0; rpc_payment_info and
    // check_rpc_payment both apply it, so the displayed target and the mined one agree.
    const uint64_t default_credits_target = 50000;
    // Passing either limit is enough for a price to be called low. The verdict only adds words to
    // a message and doesn't stop mining.
    const uint64_t low_price_difficulty = 10000;
    const float low_price_rate = 0.01f;
    // 2^24. In a 32-bit field this scale holds prices up to just under 256 credits per hash, as
    // 4294967296 / 16777216 = 256.
    const float price_scale = 16777216.0f;
    // 90 seconds: the longest one mining pass runs before contfunc ends it.
    const uint64_t mining_pass_us = 90000000;
    // Compared with ">", so a rate is first worked out at 2000000 us. Whole seconds are then at
    // least 2, which keeps the divisor in contfunc away from zero.
    const uint64_t hash_rate_delay_us = 1999999;
    // Also compared with ">": a full second without a contfunc call makes rpc_payment_info report
    // "Not mining".
    const uint64_t mining_window_us = 999999;

    // The node's price in the list's 2^24 scale. The daemon's numbers are its
    // own: a price beyond the 32-bit range is held at its top, as no claim
    // can exceed it, and one that is no number at all counts as nothing.
    uint32_t scaled_price(uint64_t credits_per_hash_found, uint64_t diff)
    {
      // With 5 credits at difficulty 10 the price is 0.5, stored as 8388608. A difficulty of 0
      // doesn't trap in floating point: 0/0 gives NaN and anything else over 0 gives infinity, and
      // the two tests below take care of both.
      const float scaled =
          static_cast<float>(credits_per_hash_found) / static_cast<float>(diff) * price_scale;
      // This has to be tested on its own: NaN compares false with everything, so it would slip
      // past the range check and reach a cast that is undefined for it.
      if (std::isnan(scaled))
        return 0;
      // Converting a float of 2^32 or more to uint32_t is undefined behaviour, so the range is cut
      // before the cast. Infinity ends here too.
      if (scaled >= 4294967296.0f)
        return UINT32_MAX;
      return static_cast<uint32_t>(scaled);
    }

    // The whole seconds of a mining estimate. Nothing when the target is never
    // reached (a price of nothing) or the numbers make no time. The estimate
    // is kept in 32 bits, and one that reaches 2^32 seconds (a difficulty no
    // miner gets through) is left out rather than wrapped: taken modulo 2^32
    // it would promise a short wait, even none, for a target that is out of
    // reach.
    boost::optional<uint32_t> estimate_seconds(float seconds)
    {
      // The cast below is defined only for values that fit, so infinity, NaN, negatives and 2^32
      // or more leave here. A value such as 90.7 passes and is cut to 90.
      if (!std::isfinite(seconds) || seconds < 0 || seconds >= 4294967296.0f)
        return boost::none;
      return static_cast<uint32_t>(seconds);
    }

    // A daemon call the shell makes itself: a reply value refused on loading
    // is logged under the shell's category, not the wallet's.
    template <class t_request, class t_response>
    bool invoke_daemon_json(tools::wallet2 &wallet, const std::string &uri, const t_request &req, t_response &res)
    {
      // The result tells only whether a reply came back. Whether the daemon agreed is in the
      // reply's status, so callers pass both to interpret_rpc_response.
      return wallet.invoke_http_json(uri, req, res, tools::wallet2::default_daemon_call_timeout, "POST",
                                    shell_conversion_log_category);
    }

    // Kept untranslated; each use passes it through tr() at the moment it is shown.
    const char *const background_mining_off_hint =
        "Background mining not enabled. Run \"set setup-background-mining 1\" to change.";

    // `text` with its first `placeholder` replaced by `value`.
    std::string replace_first(std::string text, const char *placeholder, const std::string &value)
    {
      // A text without the placeholder comes back unchanged. The inserted value isn't searched
      // again within the call, so a placeholder inside it survives.
      const std::string::size_type at = text.find(placeholder);
      if (at != std::string::npos)
        text.replace(at, std::strlen(placeholder), value);
      return text;
    }

    // The format with its one "%s" replaced.
    std::string format_text(const char *format, const std::string &value)
    {
      // The value is pasted in, not interpreted as a format, so a "%" inside it is harmless to the
      // result.
      return replace_first(format, "%s", value);
    }

    std::string usage_text(const char *usage) { return format_text(simple_wallet::tr("usage: %s"), usage); }

    template <typename... Args> std::string printf_text(const char *format, Args... args)
    {
      // The first call writes nothing and returns the length, without the closing NUL. For "%.3f"
      // and 0.5 that is 5, so 6 bytes are reserved, filled by the second call and cut back to 5.
      // Arguments go through C varargs: pass c_str() rather than std::string, and cast 64-bit
      // integers to the exact type the conversion names. Translated formats must keep the same
      // conversions in the same order.
      const int size = std::snprintf(nullptr, 0, format, args...);
      // A negative size is a formatting error, and both that and an empty result give an empty
      // string.
      if (size <= 0)
        return std::string();
      std::string text(static_cast<std::size_t>(size) + 1, '\0');
      std::snprintf(&text[0], text.size(), format, args...);
      text.resize(static_cast<std::size_t>(size));
      return text;
    }

    template <typename T> std::string stream_text(const T &value)
    {
      std::ostringstream out;
      out << value;
      return out.str();
    }

    bool is_low_price(uint64_t difficulty, float price)
    {
      // A difficulty of exactly 10000 isn't low, and neither is a price equal to the limit. At
      // difficulty 20000 the answer is low even for a price of 0.05, since one condition is
      // enough.
      return difficulty > low_price_difficulty || price < low_price_rate;
    }

    // This is wall-clock time, which can be set back while mining runs; contfunc guards its
    // subtraction for that reason.
    uint64_t now_us()
    {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    }

    // Writes 32 key bytes as "<hex>" straight to the console, a digit at a
    // time, so that no text holding the key exists to be logged or left behind.
    void write_key_to_console(const unsigned char *bytes)
    {
      // The caller must supply at least 32 readable bytes, as the length isn't passed.
      static const char digits[] = "0123456789abcdef";
      std::cout.put('<');
      for (std::size_t i = 0; i < 32; ++i)
      {
        // High half first, so 0xa7 comes out as "a7".
        std::cout.put(digits[bytes[i] >> 4]);
        std::cout.put(digits[bytes[i] & 0x0f]);
      }
      std::cout.put('>');
    }
  }

  void simple_wallet::register_daemon_commands()
  {
    // Messages in the methods below tell the user to run set_daemon, start_mining_for_rpc and
    // stop_mining_for_rpc by name, so a renamed command needs those texts changed as well.
    set_command("start_mining", &simple_wallet::start_mining, USAGE_START_MINING,
                "Start mining in the daemon (bg_mining and ignore_battery are optional booleans).");
    set_command("stop_mining", &simple_wallet::stop_mining, "Stop mining in the daemon.", "");
    set_command("set_daemon", &simple_wallet::set_daemon, USAGE_SET_DAEMON,
                "Set another daemon to connect to. If it's not yours, it'll probably spy on you.");
    set_command("save_bc", &simple_wallet::save_bc, "Save the current blockchain data.", "");
    set_command("net_stats", &simple_wallet::net_stats, "net_stats", "Prints simple network stats.");
    set_command("public_nodes", &simple_wallet::public_nodes, "public_nodes", "Lists known public nodes.");
    set_command("rpc_payment_info", &simple_wallet::rpc_payment_info, "rpc_payment_info",
                "Get info about RPC payments to current node.");
    set_command("start_mining_for_rpc", &simple_wallet::start_mining_for_rpc, USAGE_START_MINING_FOR_RPC,
                "Start mining to pay for RPC access.");
    set_command("stop_mining_for_rpc", &simple_wallet::stop_mining_for_rpc, "stop_mining_for_rpc",
                "Stop mining to pay for RPC access.");
  }

  // ------------------------------------------------------------ connection

  bool simple_wallet::try_connect_to_daemon(bool silent, uint32_t *version)
  {
    // Lets callers leave out the version: from here on the pointer is valid and the major number
    // can be read through it.
    uint32_t local_version = 0;
    if (!version)
      version = &local_version;
    bool wallet_outdated = false;
    bool daemon_outdated = false;
    // A daemon that answers has passed only half the test; its RPC major version is judged next.
    // The two flags start as false, so the failure messages below can rely on them even if the
    // check leaves them alone.
    if (m_wallet->check_connection(version, nullptr, 200000, &wallet_outdated, &daemon_outdated))
    {
      if (m_wallet->is_mismatched_daemon_version_allowed())
        return true;
      // The major number sits in the upper 16 bits: 0x00030005 gives 3. The lower half isn't
      // looked at, so a differing minor number is accepted.
      const uint32_t major = *version >> 16;
      if (major == 3)
        return true;
      if (!silent)
      {
        tools::fail_msg_writer() << printf_text(
            tr("Daemon uses a different RPC major version (%u) than the wallet (%u): %s. Either update one of them, "
               "or use --allow-mismatched-daemon-version."),
            major, 3u, m_wallet->get_daemon_address().c_str());
      }
      return false;
    }
    // Silent callers get the same false as others and just lose the explanation.
    if (silent)
      return false;
    // The reasons run from the most specific to the general one, and only the first that fits is
    // shown. Offline mode leads, because then nothing about the daemon explains the failure.
    if (m_wallet->is_offline())
      tools::fail_msg_writer() << tr("wallet failed to connect to daemon, because it is set to offline mode");
    else if (wallet_outdated)
      tools::fail_msg_writer() << tr("wallet failed to connect to daemon, because it is not up to date. ")
                               << tr("Please make sure you are running the latest wallet.");
    else if (daemon_outdated)
      tools::fail_msg_writer() << tr("wallet failed to connect to daemon: ") << m_wallet->get_daemon_address()
                               << ". "
                               << tr("Daemon is not up to date. Please make sure the daemon is running the latest "
                                     "version or change the daemon address using the 'set_daemon' command.");
    else if (!m_wallet->has_proxy_option() && is_overlay_network_address(m_wallet->get_daemon_address()))
      // The connection never looks such a name up without a proxy: saying
      // that the daemon is not started would send the user looking for it.
      tools::fail_msg_writer() << tr("wallet failed to connect to daemon: ") << m_wallet->get_daemon_address()
                               << ". "
                               << tr("A Tor or I2P address is reached only through a proxy: start the wallet with "
                                     "--proxy.");
    else
      tools::fail_msg_writer() << tr("wallet failed to connect to daemon: ") << m_wallet->get_daemon_address()
                               << ". "
                               << tr("Daemon either is not started or wrong port was passed. Please make sure daemon "
                                     "is running or change the daemon address using the 'set_daemon' command.");
    return false;
  }

  // A missing wallet is thrown rather than put into err, so a caller has to be ready for an
  // exception as well as an error text.
  uint64_t simple_wallet::get_daemon_blockchain_height(std::string &err)
  {
    if (!m_wallet)
      throw std::runtime_error("simple_wallet null wallet");
    return m_wallet->get_daemon_blockchain_height(err);
  }

  bool simple_wallet::set_daemon(const std::vector<std::string> &args)
  {
    // Command handlers in this group return true on failures too, so the printed message is the
    // only sign of the outcome.
    if (args.empty())
    {
      tools::fail_msg_writer() << usage_text(USAGE_SET_DAEMON);
      return true;
    }

    // A non-null result is itself the text to show. This comes before the URL pattern, so an
    // address refused for its login gets this explanation and not the general one about an invalid
    // URL.
    if (const char *refusal = tools::wallet2::daemon_address_login_refusal(args[0]))
    {
      tools::fail_msg_writer() << refusal;
      return true;
    }

    static const std::regex url_form("^(.*://)?([A-Za-z0-9\\-\\.]+)(:[0-9]+)?");
    std::smatch match;
    if (!std::regex_match(args[0], match, url_form))
    {
      tools::fail_msg_writer() << tr("This does not seem to be a valid daemon URL.");
      return true;
    }
    // Group 0 is the whole argument, so this sets a minimum of four characters: "abc" is refused
    // while "a:80" passes.
    if (match[0].length() < 4)
    {
      tools::fail_msg_writer() << tr("Unexpected array length - Exited simple_wallet::set_daemon()");
      return true;
    }
    std::string daemon_url;
    // A port that was given leaves the argument exactly as typed. Otherwise the URL is rebuilt
    // with the default RPC port of the wallet's network type, so a port is present either way.
    if (match[3].matched && match[3].length() > 0)
      daemon_url = args[0];
    else
      daemon_url = match[1].str() + match[2].str() + ":" +
                   std::to_string(get_config(m_wallet->nettype()).rpc_default_port);

    larch::net_utils::http::url_content parsed;
    if (!larch::net_utils::parse_url(daemon_url, parsed))
    {
      tools::fail_msg_writer() << tr("Failed to parse address");
      return true;
    }

    // Empty means that the user named no trust level, which is handled differently from
    // "untrusted" when the trust flag is set below.
    std::string trust;
    if (args.size() == 2)
    {
      trust = args[1];
      if (trust != "trusted" && trust != "untrusted" && trust != "this-is-probably-a-spy-node")
      {
        tools::fail_msg_writer() << tr("Expected trusted, untrusted or this-is-probably-a-spy-node got ") << trust;
        return true;
      }
    }

    // Through a proxy a loopback address names the proxy's side, not this
    // machine: such a daemon is vouched for by nobody, as at start-up.
    const bool proxied = m_wallet->has_proxy_option();
    // Tor and I2P hosts skip this block, as do local addresses reached without a proxy. For the
    // rest the user has to state a choice.
    if (!tools::is_onion_or_i2p_host(parsed.host) && (proxied || !tools::is_local_address(parsed.host)))
    {
      // After this refusal only "trusted" and "this-is-probably-a-spy-node" are left for a remote
      // clearnet host.
      if (trust.empty() || trust == "untrusted")
      {
        tools::fail_msg_writer() << tr("This is not Tor/I2P address, and is not a trusted daemon.");
        tools::fail_msg_writer() << tr("Either use your own trusted node, connect via Tor or I2P, or pass "
                                       "this-is-probably-a-spy-node and be spied on.");
        return true;
      }
      // This warns without refusing, and the switch goes ahead.
      if (parsed.schema != "https")
        message_writer(larch::console_color_red) << tr("Warning: connecting to a non-local daemon without SSL, "
                                                       "passive adversaries will be able to spy on you.");
    }

    // Arguments are fully checked before this point, so a refused command leaves the wallet's
    // daemon as it was. The scope object lives until the function returns and so spans the switch,
    // the trust setting and the connection test.
    idle_lock_scope scope(*this);
    // A user behind a proxy stays behind it: only the old daemon's login is
    // dropped.
    const std::string proxy = m_wallet->m_proxy;
    m_wallet->init(daemon_url, boost::none, proxy, 0, true,
                   larch::net_utils::ssl_options_t(larch::net_utils::ssl_support_t::autodetect));

    // An explicit word wins over any guess from the address. Only "trusted" sets the flag;
    // "this-is-probably-a-spy-node" lets the connection through but leaves the daemon untrusted.
    if (!trust.empty())
    {
      m_wallet->set_trusted_daemon(trust == "trusted");
    }
    else
    {
      // Set first, so that an exception from the address lookup, swallowed below, leaves the
      // daemon untrusted.
      m_wallet->set_trusted_daemon(false);
      try
      {
        if (!proxied && tools::is_local_address(m_wallet->get_daemon_address()))
        {
          MINFO(tr("Daemon is local, assuming trusted"));
          m_wallet->set_trusted_daemon(true);
        }
      }
      catch (const std::exception &)
      {
      }
    }

    // The new address and trust flag are already in place here, and a failed connection doesn't
    // bring the former daemon back.
    if (!try_connect_to_daemon())
    {
      tools::fail_msg_writer() << tr("Failed to connect to daemon");
      return true;
    }

    tools::success_msg_writer() << printf_text("Daemon set to %s, %s", daemon_url.c_str(),
                                               m_wallet->is_trusted_daemon() ? tr("trusted") : tr("untrusted"));

    uint32_t actual = 0;
    uint32_t claimed = 0;
    // The comparison relies on the left side having returned true, since only then are both prices
    // filled in. Both use the 2^24 scale and can be compared as integers.
    if (check_daemon_rpc_prices(daemon_url, actual, claimed) && actual < claimed)
    {
      tools::fail_msg_writer() << tr("Daemon RPC credits/hash is less than was claimed. Either this daemon is "
                                     "cheating, or it changed its setup recently.");
      // Dividing by the scale turns the stored number back into credits per hash: 8388608 is shown
      // as 0.5.
      tools::fail_msg_writer() << tr("Claimed: ") << claimed / price_scale;
      tools::fail_msg_writer() << tr("Actual: ") << actual / price_scale;
    }

    // The notice that a daemon wants payment is shown once; clearing the flag lets
    // check_rpc_payment show it again for the new daemon.
    m_daemon_rpc_payment_message_displayed = false;
    return true;
  }

  bool simple_wallet::check_daemon_rpc_prices(const std::string &daemon_url, uint32_t &actual, uint32_t &claimed)
  {
    // The claims come from public_nodes, stored under the address text it prints. A URL written in
    // another form, or one not in the last list, finds nothing and returns false without a
    // message.
    const auto found = m_claimed_cph.find(daemon_url);
    if (found == m_claimed_cph.end())
      return false;
    // This is set before the query, so claimed may hold a value even when the result is false. Use
    // the two outputs only after true.
    claimed = found->second;
    try
    {
      bool payment_required = false;
      uint64_t credits = 0, diff = 0, credits_per_hash_found = 0, height = 0, seed_height = 0;
      cryptonote::blobdata hashing_blob;
      crypto::hash seed_hash{}, next_seed_hash{};
      uint32_t cookie = 0;
      if (m_wallet->get_rpc_payment_info(false, payment_required, credits, diff, credits_per_hash_found,
                                         hashing_blob, height, seed_height, seed_hash, next_seed_hash, cookie) &&
          payment_required)
      {
        // Brought to the scale of the claimed price so that the caller can compare the two
        // directly.
        actual = scaled_price(credits_per_hash_found, diff);
        return true;
      }
      tools::fail_msg_writer() << tr("Error checking daemon RPC access prices");
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Error checking daemon RPC access prices: ") << e.what();
    }
    return false;
  }

  // ------------------------------------------------------------ mining

  bool simple_wallet::start_mining(const std::vector<std::string> &args)
  {
    // Tested before connecting, because the request carries the wallet's own address: an untrusted
    // daemon isn't sent it by this command.
    if (!m_wallet->is_trusted_daemon())
    {
      tools::fail_msg_writer() << tr("this command requires a trusted daemon. Enable with --trusted-daemon");
      return true;
    }
    if (!try_connect_to_daemon())
      return true;
    if (!m_wallet)
    {
      tools::fail_msg_writer() << tr("wallet is null");
      return true;
    }

    COMMAND_RPC_START_MINING::request req{};
    req.miner_address = m_wallet->get_account().get_public_address_str(m_wallet->nettype());
    req.threads_count = 1;
    req.do_background_mining = false;
    req.ignore_battery = false;

    // Optional arguments are read from the last to the first, and the first bad one stops the
    // rest. An argument that is absent leaves the default set above.
    bool ok = true;
    if (args.size() >= 3)
      ok = parse_bool(args[2], req.ignore_battery);
    if (ok && args.size() >= 2)
      ok = parse_bool(args[1], req.do_background_mining);
    if (!ok)
    {
      tools::fail_msg_writer() << tr("invalid argument: must be either 0/1, true/false, y/n, yes/no");
      return true;
    }
    if (!args.empty())
    {
      // Zero is refused here, unlike in start_mining_for_rpc, where 0 is also the value used when
      // no count is given.
      uint16_t threads = 0;
      if (!larch::string_tools::get_xtype_from_string(threads, args[0]) || threads == 0)
      {
        tools::fail_msg_writer() << usage_text(USAGE_START_MINING);
        return true;
      }
      req.threads_count = threads;
    }

    COMMAND_RPC_START_MINING::response res{};
    const bool received = invoke_daemon_json(*m_wallet, "/start_mining", req, res);
    // Folds the two ways to fail, no reply and a refusing status, into one text; an empty text
    // means success. The other daemon commands here follow the same pattern.
    const std::string err = interpret_rpc_response(received, res.status);
    if (err.empty())
      tools::success_msg_writer() << tr("Mining started in daemon");
    else
      tools::fail_msg_writer() << tr("mining has NOT been started: ") << err;
    return true;
  }

  bool simple_wallet::stop_mining(const std::vector<std::string> &)
  {
    if (!try_connect_to_daemon())
      return true;
    if (!m_wallet)
    {
      tools::fail_msg_writer() << tr("wallet is null");
      return true;
    }
    // The request needs no fields filled in, so this stops the daemon's mining whoever started it
    // and in whichever mode.
    COMMAND_RPC_STOP_MINING::request req{};
    COMMAND_RPC_STOP_MINING::response res{};
    const bool received = invoke_daemon_json(*m_wallet, "/stop_mining", req, res);
    const std::string err = interpret_rpc_response(received, res.status);
    if (err.empty())
      tools::success_msg_writer() << tr("Mining stopped in daemon");
    else
      tools::fail_msg_writer() << tr("mining has NOT been stopped: ") << err;
    return true;
  }

  bool simple_wallet::save_bc(const std::vector<std::string> &)
  {
    // The connection test prints its own reason on failure, so the command just returns and
    // doesn't add a second message.
    if (!try_connect_to_daemon())
      return true;
    if (!m_wallet)
    {
      tools::fail_msg_writer() << tr("wallet is null");
      return true;
    }
    COMMAND_RPC_SAVE_BC::request req{};
    COMMAND_RPC_SAVE_BC::response res{};
    const bool received = invoke_daemon_json(*m_wallet, "/save_bc", req, res);
    const std::string err = interpret_rpc_response(received, res.status);
    if (err.empty())
      tools::success_msg_writer() << tr("Blockchain saved");
    else
      tools::fail_msg_writer() << tr("blockchain can't be saved: ") << err;
    return true;
  }

  void simple_wallet::start_background_mining()
  {
    COMMAND_RPC_MINING_STATUS::request status_req{};
    COMMAND_RPC_MINING_STATUS::response status_res{};
    const bool received =
        invoke_daemon_json(*m_wallet, "/mining_status", status_req, status_res);
    // No reply at all ends quietly; only a reply with a bad status is reported. The thanks at the
    // end therefore appear only once the daemon has answered.
    if (!received)
      return;
    const std::string status_err = interpret_rpc_response(received, status_res.status);
    if (!status_err.empty())
    {
      tools::fail_msg_writer() << tr("Failed to query mining status: ") << status_err;
      return;
    }
    // If background mining is already on, no start request is sent and the message below is still
    // shown, which makes repeated calls harmless to a running miner.
    if (!status_res.is_background_mining_enabled)
    {
      COMMAND_RPC_START_MINING::request req{};
      req.miner_address = m_wallet->get_account().get_public_address_str(m_wallet->nettype());
      // One thread, mining in the background and with the battery respected; the user isn't asked
      // for any of these.
      req.threads_count = 1;
      req.do_background_mining = true;
      req.ignore_battery = false;
      COMMAND_RPC_START_MINING::response res{};
      const bool started = invoke_daemon_json(*m_wallet, "/start_mining", req, res);
      const std::string err = interpret_rpc_response(started, res.status);
      if (!err.empty())
      {
        tools::fail_msg_writer() << tr("Failed to setup background mining: ") << err;
        return;
      }
    }
    tools::success_msg_writer() << tr("Background mining enabled. Thank you for supporting the TessaldoVarnick "
                                      "network.");
  }

  void simple_wallet::stop_background_mining()
  {
    COMMAND_RPC_MINING_STATUS::request status_req{};
    COMMAND_RPC_MINING_STATUS::response status_res{};
    const bool received =
        invoke_daemon_json(*m_wallet, "/mining_status", status_req, status_res);
    if (!received)
      return;
    const std::string status_err = interpret_rpc_response(received, status_res.status);
    if (!status_err.empty())
    {
      tools::fail_msg_writer() << tr("Failed to query mining status: ") << status_err;
      return;
    }
    // Only background mining is stopped. Ordinary mining begun with start_mining goes on, and the
    // hint below is printed either way.
    if (status_res.is_background_mining_enabled)
    {
      COMMAND_RPC_STOP_MINING::request req{};
      COMMAND_RPC_STOP_MINING::response res{};
      const bool stopped = invoke_daemon_json(*m_wallet, "/stop_mining", req, res);
      const std::string err = interpret_rpc_response(stopped, res.status);
      if (!err.empty())
      {
        tools::fail_msg_writer() << tr("Failed to setup background mining: ") << err;
        return;
      }
    }
    message_writer(larch::console_color_red, false) << tr(background_mining_off_hint);
  }

  bool simple_wallet::set_setup_background_mining(const std::vector<std::string> &args)
  {
    // Asked for before the value is even looked at, and kept because rewriting the wallet file
    // needs it.
    boost::optional<larch::wipeable_string> password = get_and_verify_password();
    if (!password)
      return true;
    // A missing value becomes an empty string, which matches neither choice and ends in the
    // refusal below.
    const std::string value = args.size() >= 2 ? args[1] : std::string();
    tools::wallet2::BackgroundMiningSetupType setup;
    if (value == "yes" || value == "1")
      setup = tools::wallet2::BackgroundMiningYes;
    else if (value == "no" || value == "0")
      setup = tools::wallet2::BackgroundMiningNo;
    else
    {
      tools::fail_msg_writer() << tr("invalid argument: must be either 1/yes or 0/no");
      // The guard that wipes the password is created only further down, so this early return has
      // to do it by hand.
      password->wipe();
      return true;
    }
    // Wipes the password on every way out of the function, including an exception from the
    // rewrite. It refers to the password instead of copying it, and being declared later it is
    // destroyed first, while the password still exists.
    struct password_wipe
    {
      larch::wipeable_string &text;
      ~password_wipe() { text.wipe(); }
    } wipe{*password};
    // The choice is stored and written to the file before the daemon is contacted, so it is kept
    // even if the daemon doesn't answer.
    m_wallet->setup_background_mining(setup);
    m_wallet->rewrite(m_wallet_file, *password);
    if (setup == tools::wallet2::BackgroundMiningYes)
      start_background_mining();
    else
      stop_background_mining();
    return true;
  }

  void simple_wallet::check_background_mining(const larch::wipeable_string &password)
  {
    // Background wallets and wallets in background sync leave before any setting is read, shown or
    // changed.
    if (m_wallet->is_background_wallet() || m_wallet->is_background_syncing())
      return;
    // No ends with a hint, Yes starts mining unless the daemon is already busy, and Maybe leads to
    // the question at the end, after which the answer is saved as Yes or No.
    tools::wallet2::BackgroundMiningSetupType setup = m_wallet->setup_background_mining();
    if (setup == tools::wallet2::BackgroundMiningNo)
    {
      message_writer(larch::console_color_red, false) << tr(background_mining_off_hint);
      return;
    }
    if (!m_wallet->is_trusted_daemon())
    {
      message_writer() << tr("Using an untrusted daemon, skipping background mining check");
      return;
    }

    COMMAND_RPC_MINING_STATUS::request req{};
    COMMAND_RPC_MINING_STATUS::response res{};
    const bool received = invoke_daemon_json(*m_wallet, "/mining_status", req, res);
    // A failed call may have filled part of the reply. Resetting it makes the tests on it below
    // see default values and not leftovers.
    if (!received)
      res = COMMAND_RPC_MINING_STATUS::response{};
    const std::string err = interpret_rpc_response(received, res.status);

    if (err.empty() && res.is_background_mining_enabled)
    {
      // The daemon is already mining in the background, so an open choice is recorded as Yes
      // without asking.
      if (setup == tools::wallet2::BackgroundMiningMaybe)
      {
        m_wallet->setup_background_mining(tools::wallet2::BackgroundMiningYes);
        m_wallet->rewrite(m_wallet_file, password);
      }
      // Finds background mining already on, and so normally just prints the thanks.
      start_background_mining();
      return;
    }
    // The daemon is mining in the ordinary way; it is left alone, and the question isn't put.
    if (res.active)
      return;
    if (setup == tools::wallet2::BackgroundMiningYes)
    {
      start_background_mining();
      return;
    }

    // Neither No nor Yes reaches this point, so only a user who hasn't decided is asked.
    message_writer() << tr("The daemon is not set up to background mine.");
    message_writer() << tr("With background mining enabled, the daemon will mine when idle and not on battery.");
    message_writer() << tr("Enabling this supports the network you are using, and makes you eligible for receiving "
                           "new corvan");
    const std::string answer = input_line(tr("Do you want to do it now? (Y/Yes/N/No): "));
    // The end of input counts as a refusal, so a session without a user doesn't switch mining on.
    // The refusal is saved, which keeps the question from coming back at the next check.
    if (input_at_end() || !command_line::is_yes(answer))
    {
      m_wallet->setup_background_mining(tools::wallet2::BackgroundMiningNo);
      m_wallet->rewrite(m_wallet_file, password);
      message_writer(larch::console_color_red, false)
          << tr("Background mining not enabled. Set setup-background-mining to 1 to change.");
      return;
    }
    m_wallet->setup_background_mining(tools::wallet2::BackgroundMiningYes);
    m_wallet->rewrite(m_wallet_file, password);
    start_background_mining();
  }

  // ------------------------------------------------------------ RPC payment

  bool simple_wallet::rpc_payment_info(const std::vector<std::string> &)
  {
    if (!try_connect_to_daemon())
      return true;

    idle_lock_scope scope(*this);
    try
    {
      // The client secret key lets anyone spend this wallet's credits: it is
      // shown only to whoever knows the wallet password.
      if (m_wallet->ask_password() != tools::wallet2::AskPasswordNever)
      {
        // A failed check returns before the secret key is fetched.
        boost::optional<larch::wipeable_string> password = get_and_verify_password();
        if (!password)
          return true;
        // The password only had to be proved, so it is wiped at once and not held through the
        // daemon query.
        password->wipe();
      }

      crypto::secret_key key = m_wallet->get_rpc_client_secret_key();
      crypto::public_key pkey;
      // The client ID is the public half, derived here from the secret key, so the two printed
      // values belong together.
      crypto::secret_key_to_public_key(key, pkey);
      std::ostringstream id;
      larch::to_hex::formatted(id, larch::as_byte_span(pkey));
      message_writer() << tr("RPC client ID: ") << id.str();

      std::cout << tr("RPC client secret key: ");
      write_key_to_console(reinterpret_cast<const unsigned char *>(&key));
      std::cout << std::endl;
      // This was the key's last use. Wiping it before the daemon is queried covers the early
      // returns that follow.
      memwipe(&key, sizeof(key));

      bool payment_required = false;
      uint64_t credits = 0, diff = 0, credits_per_hash_found = 0, height = 0, seed_height = 0;
      cryptonote::blobdata hashing_blob;
      crypto::hash seed_hash{}, next_seed_hash{};
      uint32_t cookie = 0;
      if (!m_wallet->get_rpc_payment_info(false, payment_required, credits, diff, credits_per_hash_found,
                                          hashing_blob, height, seed_height, seed_hash, next_seed_hash, cookie))
      {
        tools::fail_msg_writer() << tr("Failed to query daemon");
        return true;
      }
      if (!payment_required)
      {
        message_writer() << tr("No payment needed for node use");
        return true;
      }

      const uint64_t target = m_wallet->credits_target() ? m_wallet->credits_target() : default_credits_target;
      // A difficulty of 0 makes this infinite or NaN without trapping, and estimate_seconds drops
      // an estimate that isn't finite.
      const float price = static_cast<float>(credits_per_hash_found) / static_cast<float>(diff);
      const uint64_t spent = m_wallet->rpc_payment_state().expected_spent;
      const uint64_t discrepancy = m_wallet->rpc_payment_state().discrepancy;
      message_writer() << tr("Using daemon: ") << m_wallet->get_daemon_address();
      message_writer() << tr("Payments required for node use, current credits: ") << credits;
      message_writer() << tr("Credits target: ") << target;
      message_writer() << tr("Credits spent this session: ") << spent;
      // Also keeps the percentage from dividing by zero. A discrepancy of 5 with 200 spent shows
      // as 2.5%.
      if (spent)
        message_writer() << tr("Credit discrepancy this session: ") << discrepancy << " ("
                         << 100.0f * static_cast<float>(discrepancy) / static_cast<float>(spent) << "%)";
      message_writer() << tr("Difficulty: ") << diff << ", " << credits_per_hash_found << " "
                       << tr("credits per hash found, ") << price << " " << tr("credits/hash");

      const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
      // contfunc renews this time on each call while hashing. stop_mining_for_rpc puts it back to
      // 1970, so mining reads as stopped straight away.
      const int64_t since = (now - m_last_rpc_payment_mining_time).total_microseconds();
      if (since > static_cast<int64_t>(mining_window_us))
      {
        message_writer() << tr("Not mining");
      }
      else if (m_rpc_payment_hash_rate > 0)
      {
        message_writer() << printf_text(tr("Mining for payment at %.1f H/s"),
                                        static_cast<double>(m_rpc_payment_hash_rate));
        // The comparison comes first because the subtraction is unsigned and would wrap once the
        // target is met. With a target of 50000, 20000 credits, a price of 0.5 and 100 H/s: 30000
        // / 0.5 = 60000 hashes, or 600 seconds. A price of 0 gives infinity and no estimate.
        const boost::optional<uint32_t> whole =
            credits < target
                ? estimate_seconds(static_cast<float>(target - credits) / price / m_rpc_payment_hash_rate)
                : boost::none;
        if (whole)
        {
          // The target is a 64-bit setting: its "%u" takes the whole decimal
          // text, which a printf conversion of 32 bits would cut.
          const std::string text =
              replace_first(tr("Estimated time till %u credits target mined: %s"), "%u", std::to_string(target));
          message_writer() << replace_first(text, "%s", get_human_readable_timespan(*whole));
        }
      }
      else
      {
        // A rate of zero or less, such as the -1 left by stop_mining_for_rpc, means that none has
        // been measured yet.
        message_writer() << tr("Mining for payment");
      }
    }
    catch (const std::exception &e)
    {
      LOG_ERROR("unexpected error: " << e.what());
      tools::fail_msg_writer() << tr("unexpected error: ") << e.what();
    }
    return true;
  }

  bool simple_wallet::start_mining_for_rpc(const std::vector<std::string> &args)
  {
    if (!try_connect_to_daemon())
      return true;

    // Cleared first, so a count from an earlier run doesn't carry over when no argument is given.
    m_rpc_payment_threads = 0;
    if (!args.empty())
    {
      uint16_t threads = 0;
      if (!larch::string_tools::get_xtype_from_string(threads, args[0]))
      {
        tools::fail_msg_writer() << usage_text(USAGE_START_MINING_FOR_RPC);
        return true;
      }
      m_rpc_payment_threads = threads;
    }

    idle_lock_scope scope(*this);
    bool payment_required = false;
    uint64_t credits = 0, diff = 0, credits_per_hash_found = 0, height = 0, seed_height = 0;
    cryptonote::blobdata hashing_blob;
    crypto::hash seed_hash{}, next_seed_hash{};
    uint32_t cookie = 0;
    if (!m_wallet->get_rpc_payment_info(true, payment_required, credits, diff, credits_per_hash_found, hashing_blob,
                                        height, seed_height, seed_hash, next_seed_hash, cookie))
    {
      tools::fail_msg_writer() << tr("Failed to query daemon");
      return true;
    }
    if (!payment_required)
    {
      tools::fail_msg_writer() << tr("Daemon does not require payment for RPC access");
      return true;
    }

    // Nothing is hashed here. The flag is what check_rpc_payment reads, and the mining happens
    // there.
    m_rpc_payment_mining_requested = true;
    m_rpc_payment_checker.last_run_us = 0;
    const float price = static_cast<float>(credits_per_hash_found) / static_cast<float>(diff);
    // Only the wording changes: an explicit request is carried out at a low price too.
    const bool low = is_low_price(diff, price);
    tools::success_msg_writer() << printf_text(tr("Starting mining for RPC access: diff %llu, %f credits/hash%s"),
                                               static_cast<unsigned long long>(diff), static_cast<double>(price),
                                               low ? " - this is low" : "");
    tools::success_msg_writer() << tr("Run stop_mining_for_rpc to stop");
    return true;
  }

  bool simple_wallet::stop_mining_for_rpc(const std::vector<std::string> &)
  {
    if (!try_connect_to_daemon())
      return true;
    idle_lock_scope scope(*this);
    // These three resets go together: the request ends, and rpc_payment_info shows no mining and
    // no stale rate. A positive auto-mining threshold is a separate setting and can still make
    // check_rpc_payment mine.
    m_rpc_payment_mining_requested = false;
    m_last_rpc_payment_mining_time = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
    m_rpc_payment_hash_rate = -1.0f;
    return true;
  }

  bool simple_wallet::check_rpc_payment()
  {
    // A threshold of exactly 0 turns off automatic mining and the payment notice alike. A negative
    // one still gets as far as the notice but doesn't mine by itself.
    const float threshold = m_wallet->auto_mine_for_rpc_payment_threshold();
    if (!m_rpc_payment_mining_requested && threshold == 0.0f)
      return true;

    // An explicit request has no real goal, so the largest value keeps "balance < target" true and
    // mining goes on from one pass to the next.
    const uint64_t target = m_rpc_payment_mining_requested
                                ? std::numeric_limits<uint64_t>::max()
                                : (m_wallet->credits_target() ? m_wallet->credits_target() : default_credits_target);
    // Any one reason is enough: a payment flagged as needed, the user's request, or credits below
    // the target on a daemon that charges.
    const bool needed = m_need_payment.load() || m_rpc_payment_mining_requested ||
                        (m_wallet->credits() < target && m_wallet->is_rpc_payment_required());
    if (!needed)
      return true;

    // Taken once and copied into contfunc, so the pass length and the hash rate are measured from
    // the same moment.
    const uint64_t start_us = now_us();
    // Decides from the daemon's terms whether to mine: true begins, false declines. For 10 credits
    // at difficulty 1000 the price is 0.01, which starts mining by itself under a threshold of
    // 0.005 but not under 0.02.
    const auto startfunc = [this, threshold](uint64_t diff, uint64_t credits_per_hash_found) {
      const float price = static_cast<float>(credits_per_hash_found) / static_cast<float>(diff);
      // Only a positive threshold mines on its own: the default of -1 would
      // otherwise mine for any daemon that asks to be paid.
      if (credits_per_hash_found != 0 && threshold > 0.0f && price >= threshold)
      {
        MINFO(printf_text("%f", static_cast<double>(price))
              << " credits per hash is >= our threshold (" << threshold << "), starting mining");
        return true;
      }
      // An explicit request ignores the price, even one of 0.
      if (m_rpc_payment_mining_requested)
      {
        MINFO("Mining for RPC payment was requested, starting mining");
        return true;
      }
      // Shown once per daemon, as the flag stays set until set_daemon clears it; otherwise each
      // check would repeat the notice.
      if (!m_daemon_rpc_payment_message_displayed)
      {
        tools::success_msg_writer(false)
            << printf_text(tr("Daemon requests payment at diff %llu, with %f credits/hash%s. Run "
                              "start_mining_for_rpc to start mining to pay for RPC access, or use another daemon"),
                           static_cast<unsigned long long>(diff), static_cast<double>(price),
                           is_low_price(diff, price) ? " - this is low" : "");
        reprint_prompt(m_cmd_binder);
        m_daemon_rpc_payment_message_displayed = true;
      }
      return false;
    };
    // Called as hashing goes on; false ends the pass. Besides deciding, it supplies the time and
    // rate that rpc_payment_info displays.
    const auto contfunc = [this, start_us](unsigned hashes) {
      // Comes first, so a suspended pass doesn't renew the mining time and soon reads as not
      // mining.
      if (m_suspend_rpc_payment_mining.load())
        return false;
      m_last_rpc_payment_mining_time = boost::posix_time::microsec_clock::universal_time();
      const uint64_t now = now_us();
      // If the clock was set back, elapsed is 0 and not a huge wrapped number, which would end the
      // pass at once.
      const uint64_t elapsed = now > start_us ? now - start_us : 0;
      // Elapsed time is cut to whole seconds: 900 hashes in 3.7 seconds are divided by 3 and give
      // 300 H/s.
      if (elapsed > hash_rate_delay_us)
        m_rpc_payment_hash_rate = static_cast<float>(hashes) / static_cast<float>(elapsed / 1000000);
      // Ends the pass after 90 seconds. While the request flag is set, the next call of
      // check_rpc_payment begins another.
      return elapsed < mining_pass_us;
    };
    // A credited find settles the immediate need, so the flag is cleared; mining goes on only
    // while the balance is short of the target.
    const auto foundfunc = [this, target](uint64_t balance) {
      m_need_payment = false;
      return balance < target;
    };
    const auto errorfunc = [this](const std::string &error) {
      tools::fail_msg_writer() << tr("Error mining to daemon: ") << error;
      // The message may land in the middle of the user's input line, so the prompt is drawn again
      // after it.
      reprint_prompt(m_cmd_binder);
    };
    if (!m_wallet->search_for_rpc_payment(target, m_rpc_payment_threads, startfunc, contfunc, foundfunc, errorfunc))
    {
      tools::fail_msg_writer() << tr("Failed to start mining for RPC payment");
      reprint_prompt(m_cmd_binder);
    }
    return true;
  }

  // ------------------------------------------------------------ public nodes

  bool simple_wallet::public_nodes(const std::vector<std::string> &)
  {
    try
    {
      std::vector<cryptonote::public_node> nodes = m_wallet->get_public_nodes(false);
      // Cleared only after the list has arrived: if fetching it throws, the earlier claims stay.
      // An empty list does clear them.
      m_claimed_cph.clear();
      if (nodes.empty())
      {
        tools::fail_msg_writer() << tr("No known public nodes");
        return true;
      }
      // Sorts by rising credits per hash, with nodes that give none at the end: 0, 5, 3 becomes 3,
      // 5, 0. Zero never sorts before anything, which keeps the ordering consistent for std::sort.
      std::sort(nodes.begin(), nodes.end(), [](const cryptonote::public_node &a, const cryptonote::public_node &b) {
        return a.rpc_credits_per_hash && (!b.rpc_credits_per_hash || a.rpc_credits_per_hash < b.rpc_credits_per_hash);
      });
      const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
      message_writer() << printf_text("%32s %12s %16s", tr("address"), tr("credits/hash"), tr("last_seen"));
      for (const cryptonote::public_node &node : nodes)
      {
        const std::string price = printf_text("%.3f", static_cast<double>(node.rpc_credits_per_hash / price_scale));
        // Zero means never seen. A time ahead of the local clock is shown as no time at all,
        // because the unsigned difference would wrap.
        const std::string seen = node.last_seen == 0
                                     ? std::string(tr("never"))
                                     : get_human_readable_timespan(node.last_seen < now ? now - node.last_seen : 0);
        // A colon in the host marks an IPv6 address, which needs brackets to set it apart from the
        // port: "a:b" with port 80 becomes "[a:b]:80".
        const std::string host = node.host.find(':') != std::string::npos ? "[" + node.host + "]" : node.host;
        const std::string address = host + ":" + std::to_string(node.rpc_port);
        message_writer() << printf_text("%32s %12s %16s", address.c_str(), price.c_str(), seen.c_str());
        // Remembered under the very text printed, which is what check_daemon_rpc_prices later
        // looks up. If an address appears twice, the later entry wins.
        m_claimed_cph[address] = node.rpc_credits_per_hash;
      }
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Error retrieving public node list: ") << e.what();
    }
    // Placed after the try block, so the warning also follows a failed fetch; an empty list has
    // already returned.
    message_writer(larch::console_color_red, true)
        << tr("Most of these nodes are probably spies. You should not use them unless connecting via Tor or I2P");
    return true;
  }

  bool simple_wallet::net_stats(const std::vector<std::string> &)
  {
    // Both totals are read from the wallet itself, so no daemon connection is tested first.
    message_writer() << std::to_string(m_wallet->get_bytes_sent()) << tr(" bytes sent");
    message_writer() << std::to_string(m_wallet->get_bytes_received()) << tr(" bytes received");
    return true;
  }
}
