// Creating a wallet from a JSON wallet file.
//
// The file holds a password and the wallet's secrets (keys or seed words), so
// its text, the parser's buffers and every decoded secret live in wiped
// memory: the file is moved into a wiped string as soon as it is read, and the
// document's pool and parse stack come from an allocator that zeroes each
// block before the heap gets it back.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/command_line.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/output_ownership.h"
#include "file_io_utils.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "mlocker.h"
#include "mnemonics/electrum-words.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_json.h"
#include "wallet/wallet2_options.h"
#include "wallet/wallet_errors.h"
#include "wallet/wiping_json.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace po = boost::program_options;

namespace tools
{
  namespace wallet2_detail
  {
    namespace
    {
      using json_document = wiping_json_document;
      using json_value = json_document::ValueType;

      enum class json_type
      {
        Uint,
        Uint64,
        Int,
        String,
      };

      const char *type_word(json_type type)
      {
        switch (type)
        {
          case json_type::Uint: return "Uint";
          case json_type::Uint64: return "Uint64";
          case json_type::Int: return "Int";
          case json_type::String: return "String";
        }
        return "";
      }

      bool has_type(const json_value &value, json_type type)
      {
        switch (type)
        {
          case json_type::Uint: return value.IsUint();
          case json_type::Uint64: return value.IsUint64();
          case json_type::Int: return value.IsInt();
          case json_type::String: return value.IsString();
        }
        return false;
      }

      // The first member named `name`. False, logged, when a required field is
      // absent or a present one has the wrong type; an absent optional field
      // gives true and no value.
      bool find_field(const json_value &root, const char *name, json_type type, bool required,
                      const json_value *&value)
      {
        value = nullptr;
        const auto member = root.FindMember(name);
        if (member == root.MemberEnd())
        {
          if (required)
          {
            MERROR("Field " << name << " not found in JSON");
            return false;
          }
          return true;
        }
        if (!has_type(member->value, type))
        {
          MERROR("Field " << name << " found in JSON, but not " << type_word(type));
          return false;
        }
        value = &member->value;
        return true;
      }

      std::string string_of(const json_value &value) { return std::string(value.GetString(), value.GetStringLength()); }

      larch::wipeable_string wiped_string_of(const json_value &value)
      {
        return larch::wipeable_string(value.GetString(), value.GetStringLength());
      }

      std::string format_version_message(unsigned version)
      {
        // Filled by hand: a translated text is data, never a format string.
        std::string message = wallet2::tr("Version %u too new, we can only grok up to %u");
        for (const unsigned n : {version, 1u})
        {
          const size_t at = message.find("%u");
          if (at == std::string::npos)
            break;
          message.replace(at, 2, std::to_string(n));
        }
        return message;
      }

      struct key_messages
      {
        const char *parse;
        const char *zero;
        const char *verify;
      };
      const key_messages view_key_messages = {"failed to parse view key secret key",
                                              "view secret key may not be all zeroes",
                                              "failed to verify view key secret key"};
      const key_messages spend_key_messages = {"failed to parse spend key secret key",
                                               "spend secret key may not be all zeroes",
                                               "failed to verify spend key secret key"};

      // Decoded straight into the key, so the secret never sits in a plain
      // byte string.
      void decode_secret_key(const json_value &value, crypto::secret_key &key, const key_messages &messages)
      {
        WALLET_THROW_IF(!larch::from_hex::to_buffer(larch::as_mut_byte_span(key),
                                                    larch::span<const char>(value.GetString(), value.GetStringLength())),
                        error::wallet_internal_error, wallet2::tr(messages.parse));
        const larch::span<const std::uint8_t> bytes = larch::as_byte_span(key);
        bool all_zero = true;
        for (const std::uint8_t byte : bytes)
          all_zero = all_zero && byte == 0;
        WALLET_THROW_IF(all_zero, error::wallet_internal_error, wallet2::tr(messages.zero));
        crypto::public_key pub;
        WALLET_THROW_IF(!crypto::secret_key_to_public_key(key, pub), error::wallet_internal_error,
                        wallet2::tr(messages.verify));
      }

      crypto::public_key public_key_of(const crypto::secret_key &key, const key_messages &messages)
      {
        crypto::public_key pub;
        WALLET_THROW_IF(!crypto::secret_key_to_public_key(key, pub), error::wallet_internal_error,
                        wallet2::tr(messages.verify));
        return pub;
      }

      // The file text, moved into wiped memory before anything else reads it.
      larch::wipeable_string load_wallet_file_text(const std::string &path)
      {
        std::string loaded;
        const bool read = larch::file_io_utils::load_file_to_string(path, loaded, 1000000000);
        if (!read)
          memwipe(&loaded[0], loaded.size()); // a short read may have filled part of it
        WALLET_THROW_IF(!read, error::wallet_internal_error, std::string(wallet2::tr("Failed to load file ")) + path);
        return larch::wipeable_string(std::move(loaded));
      }

      void create_wallet(wallet2 &wallet, const json_wallet_fields &fields, cryptonote::network_type nettype)
      {
        if (fields.has_seed)
        {
          wallet.generate(fields.filename, fields.password, fields.recovery_key, true, false, fields.create_address_file);
          return;
        }
        if (fields.has_viewkey || !fields.has_spendkey)
        {
          cryptonote::account_public_address address;
          address.m_view_public_key = public_key_of(fields.viewkey, view_key_messages);
          if (fields.has_spendkey)
          {
            address.m_spend_public_key = public_key_of(fields.spendkey, spend_key_messages);
            wallet.generate(fields.filename, fields.password, address, fields.spendkey, fields.viewkey,
                            fields.create_address_file);
            return;
          }
          WALLET_THROW_IF(!fields.has_address, error::wallet_internal_error,
                          wallet2::tr("Address must be specified in order to create watch-only wallet"));
          cryptonote::address_parse_info info;
          WALLET_THROW_IF(!cryptonote::get_account_address_from_str(info, nettype, fields.address),
                          error::wallet_internal_error,
                          std::string(wallet2::tr("failed to parse address: ")) + fields.address);
          address.m_spend_public_key = info.address.m_spend_public_key;
          wallet.generate(fields.filename, fields.password, address, fields.viewkey, fields.create_address_file);
          return;
        }
        // A spend key alone: the view key follows from it.
        wallet.generate(fields.filename, fields.password, fields.spendkey, true, false, fields.create_address_file);
      }

      std::pair<std::unique_ptr<wallet2>, password_container>
      generate_from_json(const std::string &json_file, const po::variables_map &vm, bool unattended,
                         const options &opts, const password_prompter_t &password_prompter)
      {
        const cryptonote::network_type nettype = network_of(vm, opts);
        json_wallet_fields fields;
        {
          const larch::wipeable_string text = load_wallet_file_text(json_file);
          if (!read_json_wallet_fields(text, nettype, fields))
            return {nullptr, password_container()};
        }

        std::unique_ptr<wallet2> wallet = make_basic(vm, unattended, opts, password_prompter);
        // No wallet object when the daemon login prompt was cancelled: the
        // creation fails like any other the caller is told of by the empty
        // result.
        if (!wallet)
          return {nullptr, password_container()};

        wallet->set_refresh_from_block_height(fields.scan_from_height);
        wallet->explicit_refresh_from_block_height(fields.scan_from_height_given);
        if (!fields.seed_language.empty())
          wallet->set_seed_language(fields.seed_language);

        try
        {
          create_wallet(*wallet, fields, nettype);
        }
        catch (const std::exception &e)
        {
          WALLET_THROW(error::wallet_internal_error,
                       std::string(wallet2::tr("failed to generate new wallet: ")) + e.what());
        }
        return {std::move(wallet), password_container(fields.password)};
      }
    }

    bool read_json_wallet_fields(const larch::wipeable_string &text, cryptonote::network_type nettype,
                                 json_wallet_fields &fields)
    {
      // The text holds the secrets: keep its pages out of swap while parsing.
      const larch::mlocker text_lock(const_cast<char *>(text.data()), text.size());
      json_document json;
      // The same strict grammar as the default parse, read with a heap stack:
      // the recursive reader overflows the thread's stack on deep nesting.
      json.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag>(text.data(), text.size());
      WALLET_THROW_IF(json.HasParseError(), error::wallet_internal_error, wallet2::tr("Failed to parse JSON"));
      // Every field lookup needs an object; any other root holds no fields.
      if (!json.IsObject())
      {
        MERROR("Field version not found in JSON");
        return false;
      }

      const json_value *field = nullptr;
      if (!find_field(json, "version", json_type::Uint, true, field))
        return false;
      const unsigned version = field->GetUint();
      WALLET_THROW_IF(version > 1, error::wallet_internal_error, format_version_message(version));

      if (!find_field(json, "filename", json_type::String, true, field))
        return false;
      fields.filename = string_of(*field);
      // No file name makes a wallet that lives in memory only: its stores
      // write nothing, and the keys file it looks for is ".keys" in the
      // working folder, which may be another wallet's.
      WALLET_THROW_IF(fields.filename.empty(), error::wallet_internal_error, wallet2::tr("filename may not be empty"));

      if (!find_field(json, "scan_from_height", json_type::Uint64, false, field))
        return false;
      fields.scan_from_height_given = field != nullptr;
      fields.scan_from_height = field ? field->GetUint64() : 0;

      if (!find_field(json, "password", json_type::String, false, field))
        return false;
      if (field)
        fields.password = wiped_string_of(*field);

      if (!find_field(json, "viewkey", json_type::String, false, field))
        return false;
      fields.has_viewkey = field != nullptr;
      if (field)
        decode_secret_key(*field, fields.viewkey, view_key_messages);

      if (!find_field(json, "spendkey", json_type::String, false, field))
        return false;
      fields.has_spendkey = field != nullptr;
      if (field)
        decode_secret_key(*field, fields.spendkey, spend_key_messages);

      if (!find_field(json, "seed", json_type::String, false, field))
        return false;
      fields.has_seed = field != nullptr;
      larch::wipeable_string seed;
      if (field)
      {
        seed = wiped_string_of(*field);
        WALLET_THROW_IF(!crypto::ElectrumWords::seed_to_key(seed, fields.recovery_key, fields.seed_language), error::wallet_internal_error,
                        wallet2::tr("Electrum-style word list failed verification"));
        if (!find_field(json, "seed_passphrase", json_type::String, false, field))
          return false;
        if (field && field->GetStringLength() > 0)
          fields.recovery_key = cryptonote::decrypt_key_with_passphrase(fields.recovery_key, wiped_string_of(*field));
      }

      if (!find_field(json, "address", json_type::String, false, field))
        return false;
      fields.has_address = field != nullptr;
      if (field)
        fields.address = string_of(*field);

      if (!find_field(json, "create_address_file", json_type::Int, false, field))
        return false;
      fields.create_address_file = field && field->GetInt() != 0;

      WALLET_THROW_IF(fields.has_seed && (fields.has_viewkey || fields.has_spendkey), error::wallet_internal_error,
                      wallet2::tr("Both Electrum-style word list and private key(s) specified"));
      WALLET_THROW_IF(!fields.has_seed && !fields.has_viewkey && !fields.has_spendkey, error::wallet_internal_error,
                      wallet2::tr("At least one of either an Electrum-style word list, private view key, or private "
                                  "spend key must be specified"));

      if (fields.has_address)
      {
        cryptonote::address_parse_info info;
        WALLET_THROW_IF(!cryptonote::get_account_address_from_str(info, nettype, fields.address),
                        error::wallet_internal_error, wallet2::tr("invalid address"));
        // Only the two public keys count: an integrated address's payment id
        // plays no part in the wallet.
        if (fields.has_viewkey)
          WALLET_THROW_IF(public_key_of(fields.viewkey, view_key_messages) != info.address.m_view_public_key,
                          error::wallet_internal_error, wallet2::tr("view key does not match standard address"));
        if (fields.has_spendkey)
          WALLET_THROW_IF(public_key_of(fields.spendkey, spend_key_messages) != info.address.m_spend_public_key,
                          error::wallet_internal_error, wallet2::tr("spend key does not match standard address"));
      }

      if (fields.has_seed)
        WALLET_THROW_IF(fields.seed_language == OLD_LANGUAGE_NAME || crypto::ElectrumWords::is_old_style_seed(seed),
                        error::wallet_internal_error, wallet2::tr("Cannot generate deprecated wallets from JSON"));
      return true;
    }
  }

  std::pair<std::unique_ptr<wallet2>, password_container>
  wallet2::make_from_json(const po::variables_map &vm, bool unattended, const std::string &json_file,
                          const std::function<boost::optional<password_container>(const char *, bool)> &password_prompter)
  {
    const wallet2_detail::options opts;
    return wallet2_detail::generate_from_json(json_file, vm, unattended, opts, password_prompter);
  }
}
