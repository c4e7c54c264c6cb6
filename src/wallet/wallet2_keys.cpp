// The keys file: its outer record, the JSON object of settings it decrypts
// to, the account blob inside that object, and the static checks that read a
// keys file without a wallet.
//
// Every plaintext here (decryption attempts, the JSON text, the account copy)
// lives in wiped memory: the JSON is written into a wiping buffer and parsed
// in place, so the parser never copies a string out of it.

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>


#include "crypto/random.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "file_io_utils.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "serialization/containers.h"
#include "serialization/crypto.h"
#include "serialization/keyvalue_serialization_overloads.h"
#include "serialization/serialization.h"
#include "storages/portable_storage.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wiping_json.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Turns a password and a keys file into a loaded account with its settings, and back. A record
// holds an iv and a ChaCha-encrypted payload; loading tries the password key with twenty rounds,
// then with eight, then the background key. The payload is a JSON object, or a bare account blob
// in the old layout, and the account, its device and its keys are checked before the wallet sets
// up its password. Storing works on a copy of the account, writes the member names the loader
// looks for, and moves the new file over the old.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    using wiped_json_buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, wiping_json_allocator>;
    using json_writer = rapidjson::Writer<wiped_json_buffer>;

    // A decrypted payload parsed as JSON. The text is parsed in place, up to
    // its first NUL, so the document's strings point into this wiped copy.
    // The grammar is the default parse's, read with a stack on the heap: a
    // payload is whatever a file decrypts to, and the recursive reader lets
    // nesting of any depth run the thread out of stack.
    struct parsed_json
    {
      // Declared before doc, so it is destroyed after it: the document's strings are pointers into
      // this text, which must not be resized once parsed.
      larch::wipeable_string text;
      rapidjson::Document doc;
      // False for text that is no JSON, which may mean a wrong key or the old binary layout.
      bool parsed;

      explicit parsed_json(const larch::wipeable_string &plaintext)
      {
        // Parsing in place needs a writable text that ends in a NUL; room for it is reserved with
        // the first allocation.
        text.reserve(plaintext.size() + 1);
        text.append(plaintext);
        text.push_back('\0');
        doc.ParseInsitu<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag>(text.data());
        parsed = !doc.HasParseError();
      }
      parsed_json(const parsed_json &) = delete;
      parsed_json &operator=(const parsed_json &) = delete;

      // Parsing alone is weak evidence of the right key: garbage that happens to begin with the
      // digit 7 and a NUL parses as the number 7. An object is asked for instead.
      bool is_object() const { return parsed && doc.IsObject(); }
    };

    // ChaCha is a stream cipher, so the plaintext is as long as the payload and a wrong key gives
    // garbage, not an error; telling the two apart is left to the caller. The number of rounds
    // must be the one used for encryption: get_keys_file_data writes twenty.
    larch::wipeable_string decrypt_account_data(const wallet2::keys_file_data &record, const crypto::chacha_key &key,
                                                bool eight_rounds)
    {
      larch::wipeable_string plaintext;
      plaintext.resize(record.account_data.size());
      if (eight_rounds)
        crypto::chacha8(record.account_data.data(), record.account_data.size(), key, record.iv, plaintext.data());
      else
        crypto::chacha20(record.account_data.data(), record.account_data.size(), key, record.iv, plaintext.data());
      return plaintext;
    }

    // Tests a candidate decryption: the parse works on a copy of its own, and the plaintext stays
    // untouched for the parse that counts.
    bool json_object_in(const larch::wipeable_string &plaintext)
    {
      return parsed_json(plaintext).is_object();
    }

    // Where a refused entry of the account record is logged: beside the
    // record's own load failure, not under the storage's default.
    constexpr char keys_record_conversion_log_category[] = "serialization";

    // The conversion rules of the storage throw on an entry of the wrong kind;
    // for a keys file that is damage like any other.
    bool load_account_blob(cryptonote::account_base &account, const char *blob, size_t size)
    {
      try
      {
        larch::serialization::portable_storage storage(keys_record_conversion_log_category);
        if (!storage.load_from_binary({reinterpret_cast<const unsigned char *>(blob), size}))
          return false;
        return account.load(storage, storage.root());
      }
      catch (const std::exception &)
      {
        return false;
      }
    }

    // Builds by hand the section tree of the account blob: m_keys at the root, m_account_address
    // inside it, the creation time beside m_keys. The names are part of the file format. The chain
    // stops at the first entry that cannot be stored, and then no blob is produced.
    bool store_account_blob(const cryptonote::account_base &account, larch::byte_slice &blob)
    {
      namespace kv = larch::serialization;
      const cryptonote::account_keys &k = account.get_keys();
      kv::portable_storage storage;
      kv::portable_storage::hsection keys = storage.open_section("m_keys", storage.root(), true);
      if (!keys)
        return false;
      kv::portable_storage::hsection address = storage.open_section("m_account_address", keys, true);
      if (!address)
        return false;
      const bool stored =
          kv::serialize_t_val_as_blob(k.m_account_address.m_spend_public_key, storage, address, "m_spend_public_key") &&
          kv::serialize_t_val_as_blob(k.m_account_address.m_view_public_key, storage, address, "m_view_public_key") &&
          kv::serialize_t_val_as_blob(k.m_spend_secret_key, storage, keys, "m_spend_secret_key") &&
          kv::serialize_t_val_as_blob(k.m_view_secret_key, storage, keys, "m_view_secret_key") &&
          kv::serialize_stl_container_pod_val_as_blob(k.m_multisig_keys, storage, keys, "m_multisig_keys") &&
          kv::serialize_t_val_as_blob(k.m_encryption_iv, storage, keys, "m_encryption_iv") &&
          kv::serialize_t_val(static_cast<uint64_t>(account.get_createtime()), storage, storage.root(),
                              "m_creation_timestamp");
      return stored && storage.store_to_binary(blob, 8192);
    }

    // ---- typed reads of the settings object

    enum class json_type
    {
      Int,
      Uint,
      Uint64,
      Double,
      String,
    };

    const char *type_word(json_type type)
    {
      switch (type)
      {
        case json_type::Int: return "Int";
        case json_type::Uint: return "Uint";
        case json_type::Uint64: return "Uint64";
        case json_type::Double: return "Double";
        case json_type::String: return "String";
      }
      return "";
    }

    // The tests go by value as well as by kind. A 5 passes as Int, Uint and Uint64 but not as
    // Double, unlike 5.0; -1 passes as Int alone; 3000000000 is a Uint but no Int; true is none of
    // these.
    bool has_type(const rapidjson::Value &v, json_type type)
    {
      switch (type)
      {
        case json_type::Int: return v.IsInt();
        case json_type::Uint: return v.IsUint();
        case json_type::Uint64: return v.IsUint64();
        case json_type::Double: return v.IsDouble();
        case json_type::String: return v.IsString();
      }
      return false;
    }

    // One member of the object: `value` is null when it is absent; `ok` is
    // false (and the reason logged) when it is present with another type, or
    // absent though required.
    struct json_member
    {
      // Points into the parsed document and is valid only while that lives.
      const rapidjson::Value *value = nullptr;
      bool ok = true;
    };

    // A present member of the wrong type is an error even when it is optional; an absent one is an
    // error only if required. So when `required` is set and `ok` is true, `value` can be used
    // without a null test.
    json_member find_member(const rapidjson::Value &object, const char *name, json_type type, bool required = false)
    {
      json_member m;
      const auto it = object.FindMember(name);
      if (it == object.MemberEnd())
      {
        if (required)
        {
          MERROR("Field " << name << " not found in JSON");
          m.ok = false;
        }
        return m;
      }
      if (!has_type(it->value, type))
      {
        MERROR("Field " << name << " found in JSON, but not " << type_word(type));
        m.ok = false;
        return m;
      }
      m.value = &it->value;
      return m;
    }

    // The target is written even when the type was wrong, with the absent value, and the false
    // result tells the caller to give up. Flags are kept as numbers, any nonzero one meaning true.
    bool read_flag(const rapidjson::Value &object, const char *name, bool &target, bool absent)
    {
      const json_member m = find_member(object, name, json_type::Int);
      target = m.value ? m.value->GetInt() != 0 : absent;
      return m.ok;
    }

    bool read_int(const rapidjson::Value &object, const char *name, int &target, int absent)
    {
      const json_member m = find_member(object, name, json_type::Int);
      target = m.value ? m.value->GetInt() : absent;
      return m.ok;
    }

    template <typename T>
    bool read_uint(const rapidjson::Value &object, const char *name, T &target, uint32_t absent)
    {
      const json_member m = find_member(object, name, json_type::Uint);
      target = m.value ? m.value->GetUint() : absent;
      return m.ok;
    }

    bool read_uint64(const rapidjson::Value &object, const char *name, uint64_t &target, uint64_t absent)
    {
      const json_member m = find_member(object, name, json_type::Uint64);
      target = m.value ? m.value->GetUint64() : absent;
      return m.ok;
    }

    // The number is cast as it stands, so a caller that needs a known enumerator checks for
    // itself, as the device switch in load_keys_plaintext does with its default case.
    template <typename Enum>
    bool read_enum(const rapidjson::Value &object, const char *name, Enum &target, int absent)
    {
      int value = 0;
      const bool ok = read_int(object, name, value, absent);
      target = static_cast<Enum>(value);
      return ok;
    }

    // Whether the varint at the reader's cursor ends before the input does.
    // The archive takes a last byte that still asks for another as the end
    // of a varint; in a keys record that is a file cut inside the length of
    // its payload. Cut after the iv and a length byte of 0x80, it would read
    // as a whole record with nothing to decrypt and fail as a wrong password
    // does, where it is a damaged file. The archive is a copy: this only
    // looks ahead.
    bool varint_ends_within(binary_archive<false> ar)
    {
      // Reads byte by byte while the top bit is set. The bytes 85 01 end at 01 and give true; a
      // lone 85 runs out of input, the archive turns bad and the answer is false.
      for (;;)
      {
        uint8_t b = 0;
        ar.serialize_int(b);
        if (!ar.good())
          return false;
        if ((b & 0x80) == 0)
          return true;
      }
    }

    // A key list cut inside its count ("80") would read as an empty list:
    // a signer list that lost its keys, taken for one that never had any.
    bool parse_public_key_list(const rapidjson::Value &v, std::vector<crypto::public_key> &keys)
    {
      // The explicit length keeps any NUL bytes of the binary list. An empty list is the single
      // byte 00 and passes, as its count ends within the input.
      const std::string blob(v.GetString(), v.GetStringLength());
      if (!varint_ends_within(binary_archive<false>(blob.data(), blob.size())))
        return false;
      return serialization::from_binary(blob, keys);
    }

    const char *file_network_name(unsigned nettype)
    {
      return nettype == cryptonote::MAINNET ? "Mainnet" : nettype == cryptonote::TESTNET ? "Testnet" : "Stagenet";
    }

    const char *wallet_network_name(unsigned nettype)
    {
      return nettype == cryptonote::MAINNET ? "mainnet" : nettype == cryptonote::TESTNET ? "testnet" : "stagenet";
    }

    // The account blob of a keys file as the static checks read it: the
    // "key_data" string of an object, nothing of another JSON value, and the
    // whole plaintext of the old format.
    struct account_blob
    {
      // Borrowed from the plaintext or the parsed document, which have to outlive the blob.
      const char *data = nullptr;
      size_t size = 0;
    };

    // The account record: the whole text of a file that predates the JSON
    // layout, else the "key_data" member (none when it is missing or no text).
    account_blob find_account_blob(const parsed_json &json, const larch::wipeable_string &plaintext)
    {
      // Stays empty for JSON that is no object and for a missing key_data; the callers test the
      // size before loading and turn that into a plain false.
      account_blob blob;
      if (!json.parsed)
      {
        blob.data = plaintext.data();
        blob.size = plaintext.size();
      }
      else if (json.doc.IsObject())
      {
        const auto key_data = json.doc.FindMember("key_data");
        if (key_data != json.doc.MemberEnd() && key_data->value.IsString())
        {
          blob.data = key_data->value.GetString();
          blob.size = key_data->value.GetStringLength();
        }
      }
      return blob;
    }
  }

  template <class Archive>
  bool wallet2::keys_file_data::serialize(Archive &ar)
  {
    ar.tag("iv");
    ar.serialize_blob(iv.data, sizeof(iv.data));
    if (!ar.good())
      return false;
    // Only a loading archive can be looked ahead in, hence the compile-time branch: the saving
    // instantiation would not compile with the call.
    if constexpr (!Archive::is_saving)
    {
      if (!varint_ends_within(ar))
      {
        // The archive is marked bad as well, so that code looking at the stream state sees the
        // failure too.
        ar.set_fail();
        return false;
      }
    }
    return field(ar, "account_data", account_data);
  }

  // The template's body is visible here alone, so both directions are instantiated for callers in
  // other sources.
  template bool wallet2::keys_file_data::serialize(binary_archive<false> &ar);
  template bool wallet2::keys_file_data::serialize(binary_archive<true> &ar);

  // ---- loading -------------------------------------------------------------

  bool wallet2::load_keys(const std::string &keys_file_name, const larch::wipeable_string &password)
  {
    // Ends in one of three ways: true when loaded; false when a setting is missing, malformed or
    // of the wrong type; an exception when, for instance, the file cannot be read, the password is
    // wrong or the keys do not match.
    std::string keys_file_buf;
    WALLET_THROW_IF(!load_from_file(keys_file_name, keys_file_buf), error::file_read_error, keys_file_name);

    // Filled by the load only when the secret keys in the file were not encrypted. Here it serves
    // as a flag, as store_keys derives its key from the password again.
    boost::optional<crypto::chacha_key> keys_to_encrypt;
    const bool r = load_keys_buf(keys_file_buf, password, keys_to_encrypt);
    if (r && keys_to_encrypt)
    {
      // A file with plain secret keys is brought up to date at once. The
      // store swaps the lock over to the new file, so the wallet keeps
      // holding its keys file throughout.
      if (!store_keys(keys_file_name, password, m_watch_only))
        MERROR("Error saving keys file with encrypted keys, not fatal");
    }
    return r;
  }

  bool wallet2::load_keys_buf(const std::string &keys_buf, const larch::wipeable_string &password)
  {
    // Drops the hint that the secret keys were plain, so a caller with just a buffer gets no
    // rewrite.
    boost::optional<crypto::chacha_key> keys_to_encrypt;
    return load_keys_buf(keys_buf, password, keys_to_encrypt);
  }

  bool wallet2::load_keys_buf(const std::string &keys_buf, const larch::wipeable_string &password,
                              boost::optional<crypto::chacha_key> &keys_to_encrypt)
  {
    // A record that does not parse is a damaged file and throws its own error ahead of any key
    // derivation, so it is not mistaken for a wrong password.
    keys_file_data record;
    WALLET_THROW_IF(!serialization::from_binary(keys_buf, record), error::wallet_internal_error,
                    "internal error: failed to deserialize keys buffer");

    crypto::chacha_key key;
    derive_password_key(password, key);

    // First try: twenty rounds with the password key, as the password overload of store_keys
    // writes it.
    larch::wipeable_string plaintext = decrypt_account_data(record, key, false);
    if (json_object_in(plaintext))
    {
      m_is_background_wallet = false;
      m_background_syncing = false;
    }
    else
    {
      // Second try, same key with eight rounds. What counts here is whether a bare account blob
      // can be loaded from it; the scratch account is thrown away and the real load repeats the
      // work.
      plaintext = decrypt_account_data(record, key, true);
      m_is_background_wallet = false;
      m_background_syncing = false;
      cryptonote::account_base scratch;
      if (!load_account_blob(scratch, plaintext.data(), plaintext.size()))
      {
        // Third try. `key` now becomes the background key and stays so: on success it decrypts the
        // secret keys and is kept as m_custom_background_key. If this fails as well, the garbage
        // is passed on and load_keys_plaintext reports the wrong password.
        derive_background_keys_file_key(password, key, m_kdf_rounds);
        plaintext = decrypt_account_data(record, key, false);
        const bool background = json_object_in(plaintext);
        m_is_background_wallet = background;
        m_background_syncing = background;
      }
    }
    return load_keys_plaintext(plaintext, key, password, keys_to_encrypt);
  }

  // Works in a fixed order: settings, account blob, device, secret keys, verification, password
  // setup. Members are assigned as they are read, so a false result or an exception can leave some
  // of them already changed. `key` must be the one that gave the plaintext, as it also opens the
  // secret keys inside the account.
  bool wallet2::load_keys_plaintext(const larch::wipeable_string &plaintext, const crypto::chacha_key &key,
                                    const larch::wipeable_string &password,
                                    boost::optional<crypto::chacha_key> &keys_to_encrypt)
  {
    const parsed_json json(plaintext);
    // JSON that is no object fits neither layout, so it is taken as the garbage of a wrong key.
    WALLET_THROW_IF(json.parsed && !json.doc.IsObject(), error::wallet_internal_error, "invalid password");

    // The process-wide display unit changes only once the file has proved
    // itself: a wrong password must not reset every wallet's amounts.
    unsigned int decimal_point = 12;
    bool encrypted_secret_keys = false;
    // Right as it is for the old layout, where the plaintext is the account itself; the key_data
    // member takes over for JSON.
    const char *blob_data = plaintext.data();
    size_t blob_size = plaintext.size();

    if (json.parsed)
    {
      const rapidjson::Value &o = json.doc;

      const json_member key_data = find_member(o, "key_data", json_type::String, true);
      if (!key_data.ok)
        return false;
      blob_data = key_data.value->GetString();
      blob_size = key_data.value->GetStringLength();

      int device_type = static_cast<int>(m_key_device_type);
      if (!read_enum(o, "key_on_device", m_key_device_type, device_type))
        return false;
      const json_member language = find_member(o, "seed_language", json_type::String);
      if (!language.ok)
        return false;
      // An absent member leaves the present language alone; the writer omits an empty one.
      if (language.value)
        m_seed_language.assign(language.value->GetString(), language.value->GetStringLength());
      if (!read_flag(o, "watch_only", m_watch_only, false) || !read_flag(o, "multisig", m_multisig, false))
        return false;
      // Needs m_multisig from just before: a multisig wallet must state its threshold, another may
      // leave it out and gets 0.
      const json_member threshold = find_member(o, "multisig_threshold", json_type::Uint, m_multisig);
      if (!threshold.ok)
        return false;
      m_multisig_threshold = threshold.value ? threshold.value->GetUint() : 0;
      if (!read_uint(o, "multisig_rounds_passed", m_multisig_rounds_passed, 0))
        return false;

      if (m_multisig)
      {
        const json_member signers = find_member(o, "multisig_signers", json_type::String, true);
        if (!signers.ok)
          return false;
        if (!parse_public_key_list(*signers.value, m_multisig_signers))
        {
          MERROR("Field multisig_signers found in JSON, but failed to parse");
          return false;
        }
        // Optional, unlike the signers; when it is absent the present list stays.
        const json_member derivations = find_member(o, "multisig_derivations", json_type::String);
        if (!derivations.ok)
          return false;
        if (derivations.value && !parse_public_key_list(*derivations.value, m_multisig_derivations))
        {
          MERROR("Field multisig_derivations found in JSON, but failed to parse");
          return false;
        }
      }

      if (!read_flag(o, "always_confirm_transfers", m_always_confirm_transfers, true) ||
          !read_flag(o, "print_ring_members", m_print_ring_members, true))
        return false;

      // store_tx_info wins; store_tx_keys is read only when it is absent, and true is the value
      // when neither is there. default_priority and default_fee_multiplier below work the same
      // way, with 0 at the end.
      const json_member store_tx_info = find_member(o, "store_tx_info", json_type::Int);
      if (!store_tx_info.ok)
        return false;
      if (store_tx_info.value)
        m_store_tx_info = store_tx_info.value->GetInt() != 0;
      else if (!read_flag(o, "store_tx_keys", m_store_tx_info, true))
        return false;

      if (!read_uint(o, "default_mixin", m_default_mixin, 0))
        return false;

      const json_member priority = find_member(o, "default_priority", json_type::Uint);
      if (!priority.ok)
        return false;
      if (priority.value)
        m_default_priority = priority.value->GetUint();
      else if (!read_uint(o, "default_fee_multiplier", m_default_priority, 0))
        return false;

      if (!read_flag(o, "auto_refresh", m_auto_refresh, true))
        return false;

      int refresh_type = RefreshOptimizeCoinbase;
      if (!read_int(o, "refresh_type", refresh_type, RefreshOptimizeCoinbase))
        return false;
      // Unlike a wrong type, an unknown number does not stop the load: one past RefreshNoCoinbase
      // is logged and replaced. The test relies on RefreshFull being the lowest enumerator and
      // RefreshNoCoinbase the highest.
      if (refresh_type < RefreshFull || refresh_type > RefreshNoCoinbase)
      {
        MWARNING("Unknown refresh-type value (" << refresh_type << "), using default");
        refresh_type = RefreshOptimizeCoinbase;
      }
      m_refresh_type = static_cast<RefreshType>(refresh_type);

      if (!read_uint64(o, "refresh_height", m_refresh_from_block_height, 0) ||
          !read_uint64(o, "skip_to_height", m_skip_to_height, 0) ||
          !read_flag(o, "confirm_non_default_ring_size", m_confirm_non_default_ring_size, true) ||
          !read_enum(o, "ask_password", m_ask_password, AskPasswordToDecrypt))
        return false;

      int file_decimal_point = 12;
      if (!read_int(o, "default_decimal_point", file_decimal_point, 12))
        return false;
      decimal_point = static_cast<unsigned int>(file_decimal_point);
      // An unknown unit fails here, with the amount printer's own error, and
      // leaves the current unit alone; a known one is applied at the end.
      if (decimal_point == cryptonote::default_decimal_point_marker)
        cryptonote::set_default_decimal_point(decimal_point);
      cryptonote::get_unit(decimal_point);

      if (!read_uint64(o, "max_reorg_depth", m_max_reorg_depth, 100) ||
          !read_uint(o, "min_output_count", m_min_output_count, 0) ||
          !read_uint64(o, "min_output_value", m_min_output_value, 0) ||
          !read_flag(o, "merge_destinations", m_merge_destinations, false) ||
          !read_flag(o, "confirm_backlog", m_confirm_backlog, true) ||
          !read_uint(o, "confirm_backlog_threshold", m_confirm_backlog_threshold, 0) ||
          !read_flag(o, "confirm_export_overwrite", m_confirm_export_overwrite, true) ||
          !read_flag(o, "auto_low_priority", m_auto_low_priority, true))
        return false;

      const json_member nettype = find_member(o, "nettype", json_type::Uint);
      if (!nettype.ok)
        return false;
      if (nettype.value)
      {
        // Only the low byte is compared, so 257 reads as 1. A file without the member passes on
        // any network. A testnet file opened by a mainnet wallet gives "Testnet wallet cannot be
        // opened as mainnet wallet".
        const unsigned file_nettype = nettype.value->GetUint() & 0xff;
        WALLET_THROW_IF(file_nettype != static_cast<unsigned>(m_nettype), error::wallet_internal_error,
                        std::string(file_network_name(file_nettype)) + " wallet cannot be opened as " +
                            wallet_network_name(m_nettype) + " wallet");
      }

      if (!read_flag(o, "segregate_pre_fork_outputs", m_segregate_pre_fork_outputs, true) ||
          !read_flag(o, "key_reuse_mitigation2", m_key_reuse_mitigation2, true) ||
          !read_uint(o, "segregation_height", m_segregation_height, 0) ||
          !read_flag(o, "ignore_fractional_outputs", m_ignore_fractional_outputs, true) ||
          !read_uint64(o, "ignore_outputs_above", m_ignore_outputs_above, std::numeric_limits<uint64_t>::max()) ||
          !read_uint64(o, "ignore_outputs_below", m_ignore_outputs_below, 0) ||
          !read_flag(o, "track_uses", m_track_uses, false) ||
          !read_flag(o, "show_wallet_name_when_locked", m_show_wallet_name_when_locked, false) ||
          !read_uint(o, "inactivity_lock_timeout", m_inactivity_lock_timeout, 90) ||
          !read_enum(o, "setup_background_mining", m_setup_background_mining, BackgroundMiningMaybe) ||
          !read_uint(o, "subaddress_lookahead_major", m_subaddress_lookahead_major, 50) ||
          !read_uint(o, "subaddress_lookahead_minor", m_subaddress_lookahead_minor, 200))
        return false;

      // Absent means that the file's secret keys are plain, which leads to keys_to_encrypt being
      // set further down.
      const json_member encrypted = find_member(o, "encrypted_secret_keys", json_type::Uint);
      if (!encrypted.ok)
        return false;
      encrypted_secret_keys = encrypted.value && encrypted.value->GetUint() != 0;

      if (!read_enum(o, "export_format", m_export_format, Binary) ||
          !read_flag(o, "load_deprecated_formats", m_load_deprecated_formats, false))
        return false;

      const json_member device_name = find_member(o, "device_name", json_type::String);
      if (!device_name.ok)
        return false;
      // A name set before the load wins over the file's. Only an empty one is filled, from the
      // file or, failing that, by the device type, which therefore has to be read earlier.
      if (m_device_name.empty())
      {
        if (device_name.value)
          m_device_name.assign(device_name.value->GetString(), device_name.value->GetStringLength());
        else
          m_device_name = m_key_device_type == hw::device::device_type::LEDGER ? "Ledger" : "default";
      }

      const json_member derivation_path = find_member(o, "device_derivation_path", json_type::String);
      if (!derivation_path.ok)
        return false;
      // No such precedence here: the file decides, and without a path the present one is cleared.
      if (derivation_path.value)
        m_device_derivation_path.assign(derivation_path.value->GetString(),
                                        derivation_path.value->GetStringLength());
      else
        m_device_derivation_path.clear();

      if (!read_flag(o, "original_keys_available", m_original_keys_available, false))
        return false;
      // Once the flag is set, both the address and the view key must be present and parse; the
      // address is read as one of this wallet's network.
      if (m_original_keys_available)
      {
        const json_member address = find_member(o, "original_address", json_type::String, true);
        if (!address.ok)
          return false;
        cryptonote::address_parse_info info;
        const std::string address_text(address.value->GetString(), address.value->GetStringLength());
        if (!cryptonote::get_account_address_from_str(info, m_nettype, address_text))
        {
          MERROR("Failed to parse original_address from JSON");
          return false;
        }
        m_original_address = info.address;

        const json_member view_key = find_member(o, "original_view_secret_key", json_type::String, true);
        if (!view_key.ok)
          return false;
        if (!larch::from_hex::to_buffer(
                {reinterpret_cast<std::uint8_t *>(m_original_view_secret_key.data), sizeof(m_original_view_secret_key)},
                {view_key.value->GetString(), view_key.value->GetStringLength()}))
        {
          MERROR("Failed to parse original_view_secret_key from JSON");
          return false;
        }
      }

      if (!read_flag(o, "persistent_rpc_client_id", m_persistent_rpc_client_id, false))
        return false;
      const json_member auto_mine = find_member(o, "auto_mine_for_rpc_payment", json_type::Double);
      if (!auto_mine.ok)
        return false;
      // The writer puts a fraction on whole numbers, so 5 is stored as 5.0 and passes the Double
      // test.
      m_auto_mine_for_rpc_payment_threshold = auto_mine.value ? static_cast<float>(auto_mine.value->GetDouble()) : FLT_MAX;
      if (!read_uint64(o, "credits_target", m_credits_target, 0) ||
          !read_flag(o, "enable_multisig", m_enable_multisig, false) ||
          !read_enum(o, "background_sync_type", m_background_sync_type, BackgroundSyncOff))
        return false;

      // Reset first, so that a key from an earlier load cannot survive a file that has none.
      m_custom_background_key = boost::none;
      // Only the main file carries the background key. The background file is opened by that key
      // itself, and the end of this method takes it from there.
      if (m_background_sync_type == BackgroundSyncCustomPassword && !m_is_background_wallet)
      {
        const json_member custom_key = find_member(o, "custom_background_key", json_type::String, true);
        if (!custom_key.ok)
          return false;
        // The string holds the raw key bytes. The length must match exactly, since the copy below
        // takes sizeof(crypto::chacha_key) bytes whatever is there.
        if (custom_key.value->GetStringLength() != sizeof(crypto::chacha_key))
        {
          MERROR("Field custom_background_key found in JSON, but not correct length");
          return false;
        }
        crypto::chacha_key custom_background_key;
        memcpy(custom_background_key.data(), custom_key.value->GetString(), sizeof(crypto::chacha_key));
        m_custom_background_key = custom_background_key;
        MINFO("Loaded custom background key derived from custom password");
      }
      else if (o.HasMember("custom_background_key"))
      {
        MERROR("Unexpected field custom_background_key found in JSON");
      }
    }

    // For the old layout the blob is the entire plaintext, so the garbage of a wrong key ends
    // here. A damaged key_data inside a readable JSON object gives the same error.
    WALLET_THROW_IF(!load_account_blob(m_account, blob_data, blob_size), error::invalid_password);

    if (!json.parsed)
    {
      // The old layout carried the account alone; its settings take these
      // values, now that the account shows the password was right.
      m_is_old_file_format = true;
      // These are not all the values an absent JSON member gets: always_confirm_transfers and
      // print_ring_members, for two, are off here and on there.
      m_watch_only = false;
      m_multisig = false;
      m_multisig_threshold = 0;
      m_multisig_signers.clear();
      m_multisig_rounds_passed = 0;
      m_multisig_derivations.clear();
      m_always_confirm_transfers = false;
      m_print_ring_members = false;
      m_store_tx_info = true;
      m_default_mixin = 0;
      m_default_priority = 0;
      m_auto_refresh = true;
      m_refresh_type = RefreshOptimizeCoinbase;
      m_refresh_from_block_height = 0;
      m_skip_to_height = 0;
      m_confirm_non_default_ring_size = true;
      m_ask_password = AskPasswordToDecrypt;
      decimal_point = 12;
      m_max_reorg_depth = 100;
      m_min_output_count = 0;
      m_min_output_value = 0;
      m_merge_destinations = false;
      m_confirm_backlog = true;
      m_confirm_backlog_threshold = 0;
      m_confirm_export_overwrite = true;
      m_auto_low_priority = true;
      m_segregate_pre_fork_outputs = true;
      m_key_reuse_mitigation2 = true;
      m_segregation_height = 0;
      m_ignore_fractional_outputs = true;
      m_ignore_outputs_above = std::numeric_limits<uint64_t>::max();
      m_ignore_outputs_below = 0;
      m_track_uses = false;
      m_background_sync_type = BackgroundSyncOff;
      m_show_wallet_name_when_locked = false;
      m_inactivity_lock_timeout = 90;
      m_setup_background_mining = BackgroundMiningMaybe;
      m_subaddress_lookahead_major = 50;
      m_subaddress_lookahead_minor = 200;
      m_original_keys_available = false;
      m_export_format = Binary;
      m_load_deprecated_formats = false;
      m_device_name.clear();
      m_device_derivation_path.clear();
      m_key_device_type = hw::device::device_type::SOFTWARE;
      m_persistent_rpc_client_id = false;
      m_auto_mine_for_rpc_payment_threshold = -1.0f;
      m_credits_target = 0;
      m_enable_multisig = false;
      m_allow_mismatched_daemon_version = false;
      m_custom_background_key = boost::none;
      // Counts the secret keys of an old file as plain, so load_keys goes on to rewrite it in the
      // JSON layout.
      encrypted_secret_keys = false;
    }

    // Has to be a reference, not a copy: the device set and the secret keys decrypted further down
    // must show through it for the checks at the end.
    const cryptonote::account_keys &keys = m_account.get_keys();
    switch (m_key_device_type)
    {
      case hw::device::device_type::SOFTWARE:
        break;
      case hw::device::device_type::LEDGER:
      case hw::device::device_type::COLD:
      {
        MWARNING("Account on device. Initing device...");
        hw::device &hwdev = lookup_device(m_device_name);
        WALLET_THROW_IF(!hwdev.set_name(m_device_name), error::wallet_internal_error,
                        "Could not set device name " + m_device_name);
        // The network type, the derivation path and the callback are handed over before init and
        // connect, ahead of the first question to the device.
        hwdev.set_network_type(m_nettype);
        hwdev.set_derivation_path(m_device_derivation_path);
        hwdev.set_callback(get_device_callback());
        WALLET_THROW_IF(!hwdev.init(), error::wallet_internal_error,
                        "Could not initialize the device " + m_device_name);
        WALLET_THROW_IF(!hwdev.connect(), error::wallet_internal_error,
                        "Could not connect to the device " + m_device_name);
        m_account.set_device(hwdev);

        // A cold-signing device would first be asked for the address of the
        // empty passphrase; hw::device_cold declares none of those calls and
        // no device of this system is one, so every device answers here.
        cryptonote::account_public_address device_account_public_address;
        // Catches a wrong device, path or passphrase before the secret keys are touched: the
        // device's address must be the one in the file.
        WALLET_THROW_IF(!hwdev.get_public_address(device_account_public_address), error::wallet_internal_error,
                        "Cannot get a device address");
        WALLET_THROW_IF(
            !(device_account_public_address == keys.m_account_address), error::wallet_internal_error,
            "Device wallet does not match wallet address. If the device uses the passphrase feature, please check "
            "whether the passphrase was entered correctly (it may have been misspelled - different passphrases "
            "generate different wallets, passphrase is case-sensitive). Device address: " +
                cryptonote::get_account_address_as_str(m_nettype, false, device_account_public_address) +
                ", wallet address: " + m_account.get_public_address_str(m_nettype));
        MWARNING("Device inited...");
        break;
      }
      // Also where an unknown key_on_device number ends up, since read_enum lets it pass.
      default:
        WALLET_THROW(error::wallet_internal_error, "hardware device not supported");
    }

    // Has to come before the verification, which needs plain keys. Where they were plain already,
    // the key is handed out as a sign that the file wants rewriting.
    if (encrypted_secret_keys)
      m_account.decrypt_keys(key);
    else
      keys_to_encrypt = key;

    hw::device &keys_device = keys.get_device();
    const bool view_keys_match = keys_device.verify_keys(keys.m_view_secret_key, keys.m_account_address.m_view_public_key);
    // The spend check is left out where the account has no whole spend secret to test: watch-only
    // and background files are stored without it, a multisig wallet holds only a share, and a cold
    // device keeps it to itself. The view key is checked in every case.
    const bool check_spend = !m_watch_only && !m_multisig &&
                             keys_device.device_protocol() != hw::device::PROTOCOL_COLD && !m_is_background_wallet;
    const bool spend_keys_match =
        !check_spend || keys_device.verify_keys(keys.m_spend_secret_key, keys.m_account_address.m_spend_public_key);
    WALLET_THROW_IF(!view_keys_match || !spend_keys_match, error::wallet_files_doesnt_correspond, m_keys_file,
                    m_wallet_file);

    // A background wallet keeps the key that opened it, the one from the third try in
    // load_keys_buf. Any other sets up its keys from the password, and only after the verification
    // has shown the secret keys to be right.
    if (m_is_background_wallet)
      m_custom_background_key = key;
    else
      setup_keys(password);

    cryptonote::set_default_decimal_point(decimal_point);
    return true;
  }

  // ---- the static checks -------------------------------------------------------

  namespace
  {
    // Reads the file and its outer record; both failures throw.
    wallet2::keys_file_data read_keys_record(const std::string &keys_file_name)
    {
      std::string buf;
      WALLET_THROW_IF(!wallet2::load_from_file(keys_file_name, buf), error::file_read_error, keys_file_name);
      wallet2::keys_file_data record;
      WALLET_THROW_IF(!serialization::from_binary(buf, record), error::wallet_internal_error,
                      "internal error: failed to deserialize \"" + keys_file_name + '"');
      return record;
    }
  }

  bool wallet2::verify_password(const std::string &keys_file_name, const larch::wipeable_string &password,
                                bool no_spend_key, hw::device &hwdev, uint64_t kdf_rounds,
                                crypto::secret_key &spend_key_out)
  {
    // Answers whether the password opens the file, without loading a wallet or its settings. The
    // three decryption tries and their order are those of load_keys_buf and must stay in step with
    // it. A wrong password gives false; a file that cannot be read or is damaged throws.
    const keys_file_data record = read_keys_record(keys_file_name);

    crypto::chacha_key key;
    // kdf_rounds has to be the count the file's key was made with; another count gives another key
    // and looks like a wrong password.
    crypto::generate_chacha_key(password.data(), password.size(), key, kdf_rounds);
    larch::wipeable_string plaintext = decrypt_account_data(record, key, false);
    if (!json_object_in(plaintext))
    {
      plaintext = decrypt_account_data(record, key, true);
      cryptonote::account_base scratch;
      if (!load_account_blob(scratch, plaintext.data(), plaintext.size()))
      {
        derive_background_keys_file_key(password, key, kdf_rounds);
        plaintext = decrypt_account_data(record, key, false);
        // Background files are stored without the spend key, so there is none to check, whatever
        // the caller asked for.
        if (json_object_in(plaintext))
          no_spend_key = true;
      }
    }

    const parsed_json json(plaintext);
    const account_blob blob = find_account_blob(json, plaintext);
    bool encrypted_secret_keys = false;
    if (json.parsed && json.doc.IsObject())
    {
      const json_member encrypted = find_member(json.doc, "encrypted_secret_keys", json_type::Uint);
      if (!encrypted.ok)
        return false;
      encrypted_secret_keys = encrypted.value && encrypted.value->GetUint() != 0;
    }

    cryptonote::account_base account;
    bool r = blob.size > 0 && load_account_blob(account, blob.data, blob.size);
    bool spend_checked = false;
    if (r)
    {
      // Uses the key of the try that worked; verifying keys that are still encrypted would fail
      // even for the right password.
      if (encrypted_secret_keys)
        account.decrypt_keys(key);
      const cryptonote::account_keys &keys = account.get_keys();
      r = hwdev.verify_keys(keys.m_view_secret_key, keys.m_account_address.m_view_public_key);
      if (r && !no_spend_key)
      {
        spend_checked = true;
        r = hwdev.verify_keys(keys.m_spend_secret_key, keys.m_account_address.m_spend_public_key);
      }
    }
    // The spend key is handed out only when it was both wanted and verified. Otherwise the caller
    // gets a default-constructed one, even beside a true result, as for a watch-only file.
    spend_key_out = (r && spend_checked) ? account.get_keys().m_spend_secret_key : crypto::secret_key();
    return r;
  }

  bool wallet2::query_device(hw::device::device_type &device_type, const std::string &keys_file_name,
                             const larch::wipeable_string &password, uint64_t kdf_rounds)
  {
    // Reads the device type without a full load. True means that the password gave an account blob
    // that loads; the secret keys are neither decrypted nor verified.
    const keys_file_data record = read_keys_record(keys_file_name);

    crypto::chacha_key key;
    crypto::generate_chacha_key(password.data(), password.size(), key, kdf_rounds);
    larch::wipeable_string plaintext = decrypt_account_data(record, key, false);
    if (!json_object_in(plaintext))
      plaintext = decrypt_account_data(record, key, true);

    // The answer for the old layout and for JSON without key_on_device.
    device_type = hw::device::device_type::SOFTWARE;
    const parsed_json json(plaintext);
    const account_blob blob = find_account_blob(json, plaintext);
    if (json.parsed && json.doc.IsObject())
    {
      const json_member on_device = find_member(json.doc, "key_on_device", json_type::Int);
      if (!on_device.ok)
        return false;
      if (on_device.value)
        device_type = static_cast<hw::device::device_type>(on_device.value->GetInt());
    }

    cryptonote::account_base account;
    return blob.size > 0 && load_account_blob(account, blob.data, blob.size);
  }

  bool wallet2::verify_password(const larch::wipeable_string &password, crypto::secret_key &spend_key_out)
  {
    // An flock keeps other lockers out, not readers: the wallet reads its own
    // locked keys file, and no other program gets a moment to take the lock.
    const bool no_spend_key = m_account.get_device().device_protocol() == hw::device::PROTOCOL_COLD || m_watch_only ||
                              m_multisig || m_is_background_wallet;
    // no_spend_key gathers the same four cases in which load_keys_plaintext skips the spend check,
    // and the two have to agree.
    return verify_password(m_keys_file, password, no_spend_key, m_account.get_device(), m_kdf_rounds, spend_key_out);
  }

  // ---- storing -------------------------------------------------------------------

  boost::optional<wallet2::keys_file_data> wallet2::get_keys_file_data(const crypto::chacha_key &key, bool watch_only,
                                                                       bool background_keys_file)
  {
    // A copy, since the steps below decrypt, forget and encrypt keys, and the wallet's own account
    // must not change with them.
    cryptonote::account_base account = m_account;
    // With this setting the account in memory keeps its spend key encrypted and its view key
    // plain. decrypt_keys works on both, so the view key is encrypted first; after the pair of
    // calls both are plain. Decrypting at once would garble the view key.
    if (m_ask_password == AskPasswordToDecrypt && !m_unattended && !m_watch_only)
    {
      account.encrypt_viewkey(key);
      account.decrypt_keys(key);
    }
    // Falls between the two steps on purpose: the keys are plain by now, and the spend key must be
    // gone before the rest is encrypted for the file.
    if (watch_only || background_keys_file)
      account.forget_spend_key();
    account.encrypt_keys(key);

    larch::byte_slice blob;
    if (!store_account_blob(account, blob))
    {
      MERROR("failed to serialize wallet keys");
      return boost::none;
    }

    wiped_json_buffer buffer;
    json_writer writer(buffer);
    writer.StartObject();
    writer.Key("key_data");
    writer.String(reinterpret_cast<const char *>(blob.data()), static_cast<rapidjson::SizeType>(blob.size()));
    if (!m_seed_language.empty())
    {
      writer.Key("seed_language");
      writer.String(m_seed_language.data(), static_cast<rapidjson::SizeType>(m_seed_language.size()));
    }
    writer.Key("key_on_device");
    writer.Int(static_cast<int>(m_key_device_type));
    writer.Key("watch_only");
    // A view-only copy of a full wallet is marked as watch-only although this wallet is not. The
    // background flag of the call adds no mark; such a file is known by the key that opens it.
    writer.Int(watch_only ? 1 : m_watch_only);
    writer.Key("multisig");
    writer.Int(m_multisig);
    writer.Key("multisig_threshold");
    writer.Uint(m_multisig_threshold);
    // load_keys_plaintext insists on the signers when multisig is set, so a list that fails to
    // serialize gives up the store rather than leaving the member out.
    if (m_multisig)
    {
      std::string signers;
      if (!serialization::to_binary(m_multisig_signers, signers))
      {
        MERROR("failed to serialize wallet multisig signers");
        return boost::none;
      }
      writer.Key("multisig_signers");
      writer.String(signers.data(), static_cast<rapidjson::SizeType>(signers.size()));
      std::string derivations;
      if (!serialization::to_binary(m_multisig_derivations, derivations))
      {
        MERROR("failed to serialize wallet multisig derivations");
        return boost::none;
      }
      writer.Key("multisig_derivations");
      writer.String(derivations.data(), static_cast<rapidjson::SizeType>(derivations.size()));
      writer.Key("multisig_rounds_passed");
      writer.Uint(m_multisig_rounds_passed);
    }
    writer.Key("always_confirm_transfers");
    writer.Int(m_always_confirm_transfers);
    writer.Key("print_ring_members");
    writer.Int(m_print_ring_members);
    writer.Key("store_tx_info");
    writer.Int(m_store_tx_info);
    writer.Key("default_mixin");
    writer.Uint(m_default_mixin);
    writer.Key("default_priority");
    writer.Uint(m_default_priority);
    writer.Key("auto_refresh");
    writer.Int(m_auto_refresh);
    writer.Key("refresh_type");
    writer.Int(m_refresh_type);
    writer.Key("refresh_height");
    writer.Uint64(m_refresh_from_block_height);
    writer.Key("skip_to_height");
    writer.Uint64(m_skip_to_height);
    writer.Key("confirm_non_default_ring_size");
    writer.Int(m_confirm_non_default_ring_size);
    writer.Key("ask_password");
    writer.Int(m_ask_password);
    writer.Key("max_reorg_depth");
    writer.Uint64(m_max_reorg_depth);
    writer.Key("min_output_count");
    writer.Uint(m_min_output_count);
    writer.Key("min_output_value");
    writer.Uint64(m_min_output_value);
    writer.Key("default_decimal_point");
    // Taken from the process-wide setting, not from a member of the wallet.
    writer.Int(static_cast<int>(cryptonote::get_default_decimal_point()));
    writer.Key("merge_destinations");
    writer.Int(m_merge_destinations);
    writer.Key("confirm_backlog");
    writer.Int(m_confirm_backlog);
    writer.Key("confirm_backlog_threshold");
    writer.Uint(m_confirm_backlog_threshold);
    writer.Key("confirm_export_overwrite");
    writer.Int(m_confirm_export_overwrite);
    writer.Key("auto_low_priority");
    writer.Int(m_auto_low_priority);
    writer.Key("nettype");
    writer.Uint(static_cast<unsigned>(m_nettype));
    writer.Key("segregate_pre_fork_outputs");
    writer.Int(m_segregate_pre_fork_outputs);
    writer.Key("key_reuse_mitigation2");
    writer.Int(m_key_reuse_mitigation2);
    writer.Key("segregation_height");
    // Narrowed to 32 bits, as read_uint accepts no more than that and a larger number would make
    // the whole load fail.
    writer.Uint(static_cast<uint32_t>(m_segregation_height));
    writer.Key("ignore_fractional_outputs");
    writer.Int(m_ignore_fractional_outputs);
    writer.Key("ignore_outputs_above");
    writer.Uint64(m_ignore_outputs_above);
    writer.Key("ignore_outputs_below");
    writer.Uint64(m_ignore_outputs_below);
    writer.Key("track_uses");
    writer.Int(m_track_uses);
    writer.Key("background_sync_type");
    writer.Int(m_background_sync_type);
    writer.Key("show_wallet_name_when_locked");
    writer.Int(m_show_wallet_name_when_locked);
    writer.Key("inactivity_lock_timeout");
    writer.Uint(m_inactivity_lock_timeout);
    writer.Key("setup_background_mining");
    writer.Int(m_setup_background_mining);
    writer.Key("subaddress_lookahead_major");
    writer.Uint(static_cast<uint32_t>(m_subaddress_lookahead_major));
    writer.Key("subaddress_lookahead_minor");
    writer.Uint(static_cast<uint32_t>(m_subaddress_lookahead_minor));
    writer.Key("original_keys_available");
    writer.Int(m_original_keys_available);
    writer.Key("export_format");
    writer.Int(m_export_format);
    writer.Key("load_deprecated_formats");
    writer.Int(m_load_deprecated_formats);
    writer.Key("encrypted_secret_keys");
    // Holds because encrypt_keys ran on the copy above. A file without this member is taken to
    // hold plain keys.
    writer.Uint(1);
    writer.Key("device_name");
    writer.String(m_device_name.data(), static_cast<rapidjson::SizeType>(m_device_name.size()));
    writer.Key("device_derivation_path");
    writer.String(m_device_derivation_path.data(), static_cast<rapidjson::SizeType>(m_device_derivation_path.size()));
    // Both members or neither: the loader demands the two of them once original_keys_available is
    // nonzero.
    if (m_original_keys_available)
    {
      const std::string address = cryptonote::get_account_address_as_str(m_nettype, false, m_original_address);
      writer.Key("original_address");
      writer.String(address.data(), static_cast<rapidjson::SizeType>(address.size()));
      const larch::wipeable_string view_key = larch::to_hex::wipeable(
          {reinterpret_cast<const std::uint8_t *>(m_original_view_secret_key.data), sizeof(m_original_view_secret_key)});
      writer.Key("original_view_secret_key");
      writer.String(view_key.data(), static_cast<rapidjson::SizeType>(view_key.size()));
    }
    writer.Key("persistent_rpc_client_id");
    writer.Int(m_persistent_rpc_client_id);
    writer.Key("auto_mine_for_rpc_payment");
    writer.Double(m_auto_mine_for_rpc_payment_threshold);
    writer.Key("credits_target");
    writer.Uint64(m_credits_target);
    writer.Key("enable_multisig");
    writer.Int(m_enable_multisig);
    // Left out of the background file, where the loader would log it as unexpected.
    if (m_background_sync_type == BackgroundSyncCustomPassword && !background_keys_file && m_custom_background_key)
    {
      writer.Key("custom_background_key");
      writer.String(reinterpret_cast<const char *>(m_custom_background_key->data()),
                    static_cast<rapidjson::SizeType>(sizeof(crypto::chacha_key)));
    }
    writer.EndObject();

    keys_file_data record;
    // A fresh iv for every store. The key can stay the same between stores, and a stream cipher
    // run twice with one key and iv produces the same keystream, which cancels out when the two
    // ciphertexts are combined.
    record.iv = crypto::rand<crypto::chacha_iv>();
    // GetSize leaves out the terminating NUL, so none is encrypted; parsed_json adds its own.
    record.account_data.resize(buffer.GetSize());
    crypto::chacha20(buffer.GetString(), buffer.GetSize(), key, record.iv, &record.account_data[0]);
    return record;
  }

  boost::optional<wallet2::keys_file_data> wallet2::get_keys_file_data(const larch::wipeable_string &password,
                                                                       bool watch_only)
  {
    // An exception from the cached-key check ends the store before any data is built. The
    // background flag is false on this route.
    crypto::chacha_key key;
    derive_password_key(password, key);
    verify_password_with_cached_key(key);
    return get_keys_file_data(key, watch_only, false);
  }

  bool wallet2::store_keys_file_data(const std::string &keys_file_name, wallet2::keys_file_data &keys_file_data,
                                     bool background_keys_file)
  {
    // The new content is written beside the target and moved over it, so a failed write leaves the
    // old keys file whole.
    const std::string tmp_file_name = keys_file_name + ".new";
    std::string buf;
    if (!serialization::to_binary(keys_file_data, buf) || !save_to_file(tmp_file_name, buf))
    {
      MERROR("failed to generate wallet keys file " << tmp_file_name);
      return false;
    }

    // The wallet's own keys file, and the background one, stay locked across
    // the swap: the new file is locked before it takes the name, and the old
    // lock goes only after. Unlocking around the rename would leave a moment
    // in which another program could take the lock for good. A copy under
    // another name leaves the lock alone.
    const bool own_keys_file = !background_keys_file && !m_wallet_file.empty() && keys_file_name == m_keys_file;
    std::unique_ptr<tools::file_locker> next_locker;
    if (own_keys_file || background_keys_file)
    {
      // The lock belongs to the open file, not to its name, and so follows it through the rename.
      next_locker.reset(new tools::file_locker(tmp_file_name));
      if (!next_locker->locked())
      {
        next_locker.reset();
        std::filesystem::remove(tmp_file_name);
        MERROR("failed to update wallet keys file " << keys_file_name);
        return false;
      }
    }

    const std::error_code e = tools::replace_file(tmp_file_name, keys_file_name);
    // On failure the wallet's present locker has not been replaced, so the lock it held before the
    // call is still held.
    if (e)
    {
      next_locker.reset();
      std::filesystem::remove(tmp_file_name);
      MERROR("failed to update wallet keys file " << keys_file_name);
      return false;
    }

    // Assigning the new locker destroys the old one, which releases the old lock only now that the
    // new one is held. A copy under another name has no locker and takes neither branch.
    if (own_keys_file)
      m_keys_file_locker = std::move(next_locker);
    else if (background_keys_file)
      m_background_keys_file_locker = std::move(next_locker);
    return true;
  }

  bool wallet2::store_keys(const std::string &keys_file_name, const crypto::chacha_key &key, bool watch_only,
                           bool background_keys_file)
  {
    // Takes a ready key, so it can also write the background file, which is not encrypted with the
    // password's own key.
    boost::optional<keys_file_data> keys_file_data = get_keys_file_data(key, watch_only, background_keys_file);
    if (!keys_file_data)
    {
      MERROR("failed to generate wallet keys data");
      return false;
    }
    return store_keys_file_data(keys_file_name, *keys_file_data, background_keys_file);
  }

  bool wallet2::store_keys(const std::string &keys_file_name, const larch::wipeable_string &password, bool watch_only)
  {
    // The key is derived from the password and checked on the way.
    boost::optional<keys_file_data> keys_file_data = get_keys_file_data(password, watch_only);
    if (!keys_file_data)
    {
      MERROR("failed to generate wallet keys data");
      return false;
    }
    return store_keys_file_data(keys_file_name, *keys_file_data, false);
  }
}
