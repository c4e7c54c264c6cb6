// The exceptions through which every wallet failure reaches the shell, and the
// two throw forms that raise them.
//
// Two families: almost every class derives from std::logic_error through
// wallet_error_base<std::logic_error>; the internal errors and the password
// and multisig-data requests derive from std::runtime_error through
// wallet_error_base<std::runtime_error>. A handler for either standard class
// therefore sees exactly one family.
//
// Every object carries the place that threw it ("path:line", the path taken
// from the root of the source tree), its message and its class's data, and
// renders a report with to_string(). to_string() is deliberately not virtual:
// the throw routine calls it on the class it throws, and a class without a
// rendering of its own uses its nearest base's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_entries.h"
#include "misc_log_ex.h"

namespace tools
{
  namespace error
  {
    // The path of a source file from the root of the source tree: the build's
    // own forms of the root (absolute, or relative to the build folder when
    // ccache made the command line relative) come off, so reports read the
    // same wherever the tree was checked out and whatever its folder is called.
    std::string relative_source_path(const char *path);
    // The same for a build whose forms of the root are `prefixes`.
    std::string relative_source_path(const char *path, const std::vector<std::string> &prefixes);

    // The class's name as its run-time type information spells it.
    std::string type_name(const std::type_info &type);

    template <typename Base>
    class wallet_error_base : public Base
    {
    public:
      const std::string &location() const { return m_loc; }

      std::string to_string() const
      {
        std::ostringstream ss;
        ss << m_loc << ':' << type_name(typeid(*this)) << ": " << Base::what();
        return ss.str();
      }

    protected:
      wallet_error_base(std::string &&loc, const std::string &message) : Base(message), m_loc(std::move(loc)) {}

    private:
      std::string m_loc;
    };

    using logic_family = wallet_error_base<std::logic_error>;
    using runtime_family = wallet_error_base<std::runtime_error>;

    // ---- intermediate bases: caught, never thrown by themselves ----------

#define CORVAN_WALLET_INTERMEDIATE_ERROR(name)                                                  \
  class name : public logic_family                                                              \
  {                                                                                             \
  protected:                                                                                    \
    name(std::string &&loc, const std::string &message) : logic_family(std::move(loc), message) \
    {                                                                                           \
    }                                                                                           \
  };

    CORVAN_WALLET_INTERMEDIATE_ERROR(transfer_error)
    CORVAN_WALLET_INTERMEDIATE_ERROR(refresh_error)
    CORVAN_WALLET_INTERMEDIATE_ERROR(index_outofbound)
    CORVAN_WALLET_INTERMEDIATE_ERROR(mms_error)
    CORVAN_WALLET_INTERMEDIATE_ERROR(background_sync_error)
    CORVAN_WALLET_INTERMEDIATE_ERROR(scan_tx_error)
#undef CORVAN_WALLET_INTERMEDIATE_ERROR

    class wallet_rpc_error : public logic_family
    {
    public:
      const std::string &request() const { return m_request; }
      std::string to_string() const;

    protected:
      wallet_rpc_error(std::string &&loc, const std::string &message, const std::string &request)
        : logic_family(std::move(loc), message), m_request(request)
      {
      }

    private:
      std::string m_request;
    };

    // ---- classes with a fixed message and no data -------------------------

#define CORVAN_WALLET_FIXED_ERROR(name, base, message)                     \
  class name : public base                                                 \
  {                                                                        \
  public:                                                                  \
    explicit name(std::string &&loc) : base(std::move(loc), message) {} \
  };

    CORVAN_WALLET_FIXED_ERROR(zero_amount, transfer_error, "destination amount is zero")
    CORVAN_WALLET_FIXED_ERROR(zero_destination, transfer_error, "transaction has no destination")
    CORVAN_WALLET_FIXED_ERROR(nonzero_unlock_time, transfer_error, "transaction cannot have non-zero unlock time")
    CORVAN_WALLET_FIXED_ERROR(get_tx_pool_error, refresh_error, "error getting transaction pool")
    CORVAN_WALLET_FIXED_ERROR(out_of_hashchain_bounds_error, refresh_error, "Index out of bounds of hashchain")
    CORVAN_WALLET_FIXED_ERROR(account_index_outofbound, index_outofbound, "account index is out of bound")
    CORVAN_WALLET_FIXED_ERROR(address_index_outofbound, index_outofbound, "address index is out of bound")
    CORVAN_WALLET_FIXED_ERROR(background_custom_password_same_as_wallet_password, background_sync_error,
                              "custom background password must be different than wallet password")
    CORVAN_WALLET_FIXED_ERROR(wont_reprocess_recent_txs_via_untrusted_daemon, scan_tx_error,
                              "The wallet has already seen 1 or more recent transactions than the scanned tx")
    CORVAN_WALLET_FIXED_ERROR(invalid_password, logic_family, "invalid password")
    CORVAN_WALLET_FIXED_ERROR(invalid_priority, logic_family, "invalid priority")
    CORVAN_WALLET_FIXED_ERROR(invalid_spend_key, logic_family, "invalid spend key")
    CORVAN_WALLET_FIXED_ERROR(invalid_multisig_seed, logic_family, "invalid multisig seed")
    CORVAN_WALLET_FIXED_ERROR(multisig_export_needed, runtime_family,
                              "This signature was made with stale data: export fresh multisig data, which other "
                              "participants must then use")
    CORVAN_WALLET_FIXED_ERROR(multisig_import_needed, runtime_family,
                              "Not enough multisig data was found to sign: import multisig data from more other "
                              "participants")
#undef CORVAN_WALLET_FIXED_ERROR

    // ---- classes whose message is the thrower's or built from one text ----

#define CORVAN_WALLET_TEXT_ERROR(name, base, prefix)                                                    \
  class name : public base                                                                              \
  {                                                                                                     \
  public:                                                                                               \
    name(std::string &&loc, const std::string &text) : base(std::move(loc), std::string(prefix) + text) \
    {                                                                                                   \
    }                                                                                                   \
  };

    CORVAN_WALLET_TEXT_ERROR(reorg_depth_error, refresh_error, "")
    CORVAN_WALLET_TEXT_ERROR(incorrect_fork_version, refresh_error, "")
    CORVAN_WALLET_TEXT_ERROR(bitmessage_api_error, mms_error, "PyBitmessage returned ")
    CORVAN_WALLET_TEXT_ERROR(no_connection_to_bitmessage, mms_error, "no connection to PyBitmessage at address ")
    CORVAN_WALLET_TEXT_ERROR(signature_check_failed, logic_family, "Signature check failed ")
    CORVAN_WALLET_TEXT_ERROR(password_needed, runtime_family, "")
    CORVAN_WALLET_TEXT_ERROR(password_entry_failed, runtime_family, "")
#undef CORVAN_WALLET_TEXT_ERROR

    class background_wallet_already_open : public background_sync_error
    {
    public:
      background_wallet_already_open(std::string &&loc, const std::string &background_wallet_file)
        : background_sync_error(std::move(loc), "background wallet " + background_wallet_file +
                                                  " is already opened by another wallet program")
      {
      }
    };

    // Most internal consistency checks throw this with a text of their own.
    class wallet_internal_error : public runtime_family
    {
    public:
      wallet_internal_error(std::string &&loc, const std::string &message) : runtime_family(std::move(loc), message)
      {
      }
    };

    class wallet_not_initialized : public wallet_internal_error
    {
    public:
      explicit wallet_not_initialized(std::string &&loc) : wallet_internal_error(std::move(loc), "wallet is not initialized")
      {
      }
    };

    class unexpected_txin_type : public wallet_internal_error
    {
    public:
      unexpected_txin_type(std::string &&loc, const cryptonote::transaction &tx)
        : wallet_internal_error(std::move(loc), "one of tx inputs has unexpected type"), m_tx(tx)
      {
      }
      const cryptonote::transaction &tx() const { return m_tx; }
      std::string to_string() const;

    private:
      cryptonote::transaction m_tx;
    };

    // ---- files -------------------------------------------------------------

    extern const char *const file_error_messages[4];

    template <int msg_index>
    class file_error_base : public logic_family
    {
    public:
      file_error_base(std::string &&loc, const std::string &file)
        : logic_family(std::move(loc), std::string(file_error_messages[msg_index]) + " \"" + file + '"'), m_file(file)
      {
      }
      file_error_base(std::string &&loc, const std::string &file, const std::error_code &e)
        : logic_family(std::move(loc), std::string(file_error_messages[msg_index]) + " \"" + file + "\": " + e.message()),
          m_file(file)
      {
      }
      const std::string &file() const { return m_file; }

    private:
      std::string m_file;
    };
    using file_exists = file_error_base<0>;
    using file_not_found = file_error_base<1>;
    using file_read_error = file_error_base<2>;
    using file_save_error = file_error_base<3>;

    class wallet_files_doesnt_correspond : public logic_family
    {
    public:
      wallet_files_doesnt_correspond(std::string &&loc, const std::string &keys_file, const std::string &wallet_file)
        : logic_family(std::move(loc), "file " + wallet_file + " does not correspond to " + keys_file),
          m_keys_file(keys_file), m_wallet_file(wallet_file)
      {
      }
      const std::string &keys_file() const { return m_keys_file; }
      const std::string &wallet_file() const { return m_wallet_file; }

    private:
      std::string m_keys_file;
      std::string m_wallet_file;
    };

    // ---- daemon requests ---------------------------------------------------

    // Indexed by msg_index of failed_rpc_request; entry 2 has no instance.
    extern const char *const failed_rpc_request_messages[4];

    template <typename Base, int msg_index>
    class failed_rpc_request : public Base
    {
    public:
      failed_rpc_request(std::string &&loc, const std::string &status)
        : Base(std::move(loc), failed_rpc_request_messages[msg_index]), m_status(status)
      {
      }
      const std::string &status() const { return m_status; }
      std::string to_string() const { return Base::to_string() + ", status = " + m_status; }

    private:
      std::string m_status;
    };
    using get_blocks_error = failed_rpc_request<refresh_error, 0>;
    using get_hashes_error = failed_rpc_request<refresh_error, 1>;
    using get_outs_error = failed_rpc_request<transfer_error, 3>;

#define CORVAN_WALLET_RPC_ERROR(name, message)                                                                      \
  class name : public wallet_rpc_error                                                                              \
  {                                                                                                                 \
  public:                                                                                                           \
    name(std::string &&loc, const std::string &request) : wallet_rpc_error(std::move(loc), message, request) {} \
  };

    CORVAN_WALLET_RPC_ERROR(daemon_busy, "daemon is busy")
    CORVAN_WALLET_RPC_ERROR(no_connection_to_daemon, "no connection to daemon")
    CORVAN_WALLET_RPC_ERROR(payment_required, "payment required")
    CORVAN_WALLET_RPC_ERROR(get_histogram_error, "failed to get output histogram")
    CORVAN_WALLET_RPC_ERROR(get_output_distribution, "failed to get output distribution")
    CORVAN_WALLET_RPC_ERROR(is_key_image_spent_error, "error from is_key_image_spent call")
#undef CORVAN_WALLET_RPC_ERROR

    class wallet_coded_rpc_error : public wallet_rpc_error
    {
    public:
      wallet_coded_rpc_error(std::string &&loc, const std::string &request, int code, const std::string &status)
        : wallet_rpc_error(std::move(loc), "error " + std::to_string(code) + " in " + request + " RPC: " + status,
                           request),
          m_code(code), m_status(status)
      {
      }
      int code() const { return m_code; }
      const std::string &status() const { return m_status; }

    private:
      int m_code;
      std::string m_status;
    };

    class wallet_generic_rpc_error : public wallet_rpc_error
    {
    public:
      wallet_generic_rpc_error(std::string &&loc, const std::string &request, const std::string &status)
        : wallet_rpc_error(std::move(loc), "error in " + request + " RPC: " + status, request), m_status(status)
      {
      }
      const std::string &status() const { return m_status; }

    private:
      std::string m_status;
    };

    // ---- transfers ---------------------------------------------------------

    // The fee is accepted (the throw sites pass it) but not kept.
    class not_enough_money : public transfer_error
    {
    public:
      not_enough_money(std::string &&loc, std::uint64_t available, std::uint64_t tx_amount, std::uint64_t /*fee*/)
        : transfer_error(std::move(loc), "not enough money"), m_available(available), m_tx_amount(tx_amount)
      {
      }
      std::uint64_t available() const { return m_available; }
      std::uint64_t tx_amount() const { return m_tx_amount; }
      std::string to_string() const;

    private:
      std::uint64_t m_available;
      std::uint64_t m_tx_amount;
    };

    class not_enough_unlocked_money : public transfer_error
    {
    public:
      not_enough_unlocked_money(std::string &&loc, std::uint64_t available, std::uint64_t tx_amount,
                                std::uint64_t /*fee*/)
        : transfer_error(std::move(loc), "not enough unlocked money"), m_available(available), m_tx_amount(tx_amount)
      {
      }
      std::uint64_t available() const { return m_available; }
      std::uint64_t tx_amount() const { return m_tx_amount; }
      std::string to_string() const;

    private:
      std::uint64_t m_available;
      std::uint64_t m_tx_amount;
    };

    class tx_not_possible : public transfer_error
    {
    public:
      tx_not_possible(std::string &&loc, std::uint64_t available, std::uint64_t tx_amount, std::uint64_t fee)
        : transfer_error(std::move(loc), "tx not possible"), m_available(available), m_tx_amount(tx_amount), m_fee(fee)
      {
      }
      std::uint64_t available() const { return m_available; }
      std::uint64_t tx_amount() const { return m_tx_amount; }
      std::uint64_t fee() const { return m_fee; }
      std::string to_string() const;

    private:
      std::uint64_t m_available;
      std::uint64_t m_tx_amount;
      std::uint64_t m_fee;
    };

    class not_enough_outs_to_mix : public transfer_error
    {
    public:
      using scanty_outs_t = std::unordered_map<std::uint64_t, std::uint64_t>;

      not_enough_outs_to_mix(std::string &&loc, const scanty_outs_t &scanty_outs, std::uint64_t mixin_count)
        : transfer_error(std::move(loc), "not enough outputs to use"), m_scanty_outs(scanty_outs),
          m_mixin_count(mixin_count)
      {
      }
      const scanty_outs_t &scanty_outs() const { return m_scanty_outs; }
      std::uint64_t mixin_count() const { return m_mixin_count; }
      std::string to_string() const;

    private:
      scanty_outs_t m_scanty_outs;
      std::uint64_t m_mixin_count;
    };

    class tx_rejected : public transfer_error
    {
    public:
      tx_rejected(std::string &&loc, const cryptonote::transaction &tx, const std::string &status,
                  const std::string &reason)
        : transfer_error(std::move(loc), "transaction was rejected by daemon"), m_tx(tx), m_status(status),
          m_reason(reason)
      {
      }
      const cryptonote::transaction &tx() const { return m_tx; }
      const std::string &status() const { return m_status; }
      const std::string &reason() const { return m_reason; }
      std::string to_string() const;

    private:
      cryptonote::transaction m_tx;
      std::string m_status;
      std::string m_reason;
    };

    // The whole transaction went to the daemon and no answer came back: the
    // daemon may have taken and relayed it. The wallet has recorded it as a
    // pending transfer with its inputs spent, as after an acceptance; the pool
    // watch later finds it in the pool or a block, or fails it and frees them.
    class tx_outcome_unknown : public transfer_error
    {
    public:
      tx_outcome_unknown(std::string &&loc, const crypto::hash &txid)
        : transfer_error(std::move(loc), "daemon did not answer whether it took the transaction"), m_txid(txid)
      {
      }
      const crypto::hash &txid() const { return m_txid; }
      std::string to_string() const;

    private:
      crypto::hash m_txid;
    };

    class tx_not_constructed : public transfer_error
    {
    public:
      using sources_t = std::vector<cryptonote::tx_source_entry>;
      using destinations_t = std::vector<cryptonote::tx_destination_entry>;

      tx_not_constructed(std::string &&loc, const sources_t &sources, const destinations_t &destinations,
                         cryptonote::network_type nettype)
        : transfer_error(std::move(loc), "transaction was not constructed"), m_sources(sources),
          m_destinations(destinations), m_nettype(nettype)
      {
      }
      const sources_t &sources() const { return m_sources; }
      const destinations_t &destinations() const { return m_destinations; }
      cryptonote::network_type nettype() const { return m_nettype; }
      std::string to_string() const;

    private:
      sources_t m_sources;
      destinations_t m_destinations;
      cryptonote::network_type m_nettype;
    };

    // The limit in the message is printed once, with the decimal point of the
    // moment the error is built.
    class tx_sum_overflow : public transfer_error
    {
    public:
      using destinations_t = std::vector<cryptonote::tx_destination_entry>;

      tx_sum_overflow(std::string &&loc, const destinations_t &destinations, std::uint64_t fee,
                      cryptonote::network_type nettype)
        : transfer_error(std::move(loc), "transaction sum + fee exceeds " +
                                           cryptonote::print_money(std::numeric_limits<std::uint64_t>::max())),
          m_destinations(destinations), m_fee(fee), m_nettype(nettype)
      {
      }
      const destinations_t &destinations() const { return m_destinations; }
      std::uint64_t fee() const { return m_fee; }
      cryptonote::network_type nettype() const { return m_nettype; }
      std::string to_string() const;

    private:
      destinations_t m_destinations;
      std::uint64_t m_fee;
      cryptonote::network_type m_nettype;
    };

    // Built from the transaction when there is one, else from the weight an
    // estimate gave; tx_valid() tells the two apart.
    class tx_too_big : public transfer_error
    {
    public:
      tx_too_big(std::string &&loc, const cryptonote::transaction &tx, std::uint64_t tx_weight_limit);
      tx_too_big(std::string &&loc, std::uint64_t tx_weight, std::uint64_t tx_weight_limit)
        : transfer_error(std::move(loc), "transaction would be too big"), m_tx_valid(false), m_tx_weight(tx_weight),
          m_tx_weight_limit(tx_weight_limit)
      {
      }
      const cryptonote::transaction &tx() const { return m_tx; }
      bool tx_valid() const { return m_tx_valid; }
      std::uint64_t tx_weight() const { return m_tx_weight; }
      std::uint64_t tx_weight_limit() const { return m_tx_weight_limit; }
      std::string to_string() const;

    private:
      cryptonote::transaction m_tx;
      bool m_tx_valid;
      std::uint64_t m_tx_weight;
      std::uint64_t m_tx_weight_limit;
    };

    class subtract_fee_from_bad_index : public transfer_error
    {
    public:
      subtract_fee_from_bad_index(std::string &&loc, int bad_index)
        : transfer_error(std::move(loc), "subtractfeefrom: bad index: " + std::to_string(bad_index) +
                                           " (indexes are 0-based)")
      {
      }
    };

    // ---- refresh -------------------------------------------------------------

    // The keys are held in account_keys, whose secret keys keep their own
    // locking and wiping in the copy.
    class acc_outs_lookup_error : public refresh_error
    {
    public:
      acc_outs_lookup_error(std::string &&loc, const cryptonote::transaction &tx, const crypto::public_key &tx_pub_key,
                            const cryptonote::account_keys &acc_keys)
        : refresh_error(std::move(loc), "account outs lookup error"), m_tx(tx), m_tx_pub_key(tx_pub_key),
          m_acc_keys(acc_keys)
      {
      }
      const cryptonote::transaction &tx() const { return m_tx; }
      const crypto::public_key &tx_pub_key() const { return m_tx_pub_key; }
      const cryptonote::account_keys &acc_keys() const { return m_acc_keys; }
      std::string to_string() const;

    private:
      cryptonote::transaction m_tx;
      crypto::public_key m_tx_pub_key;
      cryptonote::account_keys m_acc_keys;
    };

    // ---- the throw routine and the throw forms -----------------------------

    // Builds the error, logs its report at WARNING under "net.http" (only
    // rendered when that record would be written) and throws it by value.
    template <typename TException, typename... TArgs>
    [[noreturn]] void throw_wallet_ex(std::string &&loc, const TArgs &...args)
    {
      TException e(std::move(loc), args...);
      MCWARNING("net.http", e.to_string());
      throw e;
    }
  }
}

#define CORVAN_WALLET_STRINGIZE_(x) #x
#define CORVAN_WALLET_STRINGIZE(x) CORVAN_WALLET_STRINGIZE_(x)
// "path:line" of the throw form, the path from the root of the source tree.
#define CORVAN_WALLET_THROW_LOCATION \
  ::tools::error::relative_source_path(__FILE__ ":" CORVAN_WALLET_STRINGIZE(__LINE__))

// Both forms log the failed check at ERROR under the throwing file's own
// category first. The arguments are evaluated only when the error is thrown.
#define WALLET_THROW_IF(cond, err_type, ...)                                                    \
  do                                                                                            \
  {                                                                                             \
    if (cond)                                                                                   \
    {                                                                                           \
      MERROR(#cond << ". THROW EXCEPTION: " << #err_type);                                      \
      ::tools::error::throw_wallet_ex<err_type>(CORVAN_WALLET_THROW_LOCATION, ##__VA_ARGS__); \
    }                                                                                           \
  } while (0)

#define WALLET_THROW(err_type, ...)                                                           \
  do                                                                                          \
  {                                                                                           \
    MERROR("THROW EXCEPTION: " << #err_type);                                                 \
    ::tools::error::throw_wallet_ex<err_type>(CORVAN_WALLET_THROW_LOCATION, ##__VA_ARGS__); \
  } while (0)
