// The transaction set files of cold signing: the unsigned set a view-only
// wallet writes for its offline signer, and the reading of both sets. A set
// arrives from another machine, so every reader checks the file's own
// signature first, reads the body whole, and validates the transactions
// against what this wallet knows before anything of it is kept.
//
// Every failure of a reader is a logged false. The bodies hold construction
// data (input masks among them): they are never logged, and their plain
// bytes are wiped once read or written.
#include "wallet/wallet2_tx_sets.h"

#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "serialization/legacy/portable_binary_iarchive.h"
#include "serialization/serialization.h"
#include "wallet/pending_tx_validation.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_legacy.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    template <class Set>
    std::string write_sealed(const wallet2 &w, const std::string &magic, const Set &set)
    {
      std::string body;
      tx_sets::wiped_on_exit wipe_body{body};
      try
      {
        if (!serialization::to_binary(set, body))
          return std::string();
      }
      catch (...)
      {
        return std::string();
      }
      return magic + tx_sets::current_version + w.encrypt_with_view_secret_key(body);
    }
  }

  namespace tx_sets
  {
    const std::string unsigned_magic = "TessaldoVarnick unsigned tx set";
    const std::string signed_magic = "TessaldoVarnick signed tx set";

    wiped_on_exit::~wiped_on_exit()
    {
      if (!s.empty())
        memwipe(&s[0], s.size());
    }

    crypto::secret_key placeholder_tx_key()
    {
      crypto::secret_key key{};
      key.data[0] = 1;
      return key;
    }

    std::string write_unsigned(const wallet2 &w, const wallet2::unsigned_tx_set &set)
    {
      return write_sealed(w, unsigned_magic, set);
    }

    std::string write_signed(const wallet2 &w, const wallet2::signed_tx_set &set)
    {
      return write_sealed(w, signed_magic, set);
    }

    // The construction data as the signer must get it: the transaction was
    // built with the payment id encrypted under its own key, which the signer
    // will not use. The plain id takes the place of every payment-id nonce,
    // first among the nonces as a build puts it; the others (the fee proof
    // above all, without which a node refuses the transfer) keep their order.
    wallet2::tx_construction_data construction_data_with_plain_payment_id(const wallet2::pending_tx &ptx,
                                                                          hw::device &hwdev)
    {
      wallet2::tx_construction_data construction_data = ptx.construction_data;
      std::vector<cryptonote::tx_extra_field> tx_extra_fields;
      // What parses is enough: the nonce, if any, comes before a bad field or not.
      cryptonote::parse_tx_extra(ptx.tx.extra, tx_extra_fields);
      cryptonote::tx_extra_nonce extra_nonce;
      crypto::hash8 payment_id = crypto::null_hash8;
      if (!cryptonote::find_tx_extra_field_by_type(tx_extra_fields, extra_nonce) ||
          !cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(extra_nonce.nonce, payment_id))
        return construction_data;
      if (ptx.dests.empty())
      {
        MWARNING("Encrypted payment id found, but no destinations public key, cannot decrypt");
        return construction_data;
      }
      // The id cipher is its own inverse.
      if (!hwdev.encrypt_payment_id(payment_id, ptx.dests.front().addr.m_view_public_key, ptx.tx_key))
        return construction_data;
      WALLET_THROW_IF(!cryptonote::put_short_payment_id_first(construction_data.extra, payment_id),
                      error::wallet_internal_error, "Failed to add decrypted payment id to tx extra");
      MINFO("Decrypted payment ID: " << payment_id);
      return construction_data;
    }
  }

  namespace
  {
    // A set file is read whole; nothing near this size is a set.
    constexpr size_t max_set_file_size = 1000000000;

    // What each reader says of its failures.
    struct set_texts
    {
      const char *bad_magic;
      const char *unsupported;
      const char *decrypt_failed; // followed by the cipher's reason
      const char *plain_portable_failed;
      const char *encrypted_portable_failed;
      const char *current_failed;
    };

    const set_texts unsigned_texts = {"Bad magic from unsigned tx",
                                      "Unsupported version in unsigned tx",
                                      "Failed to decrypt unsigned tx: ",
                                      "Failed to parse data from unsigned tx",
                                      "Failed to parse data from unsigned tx",
                                      "Failed to parse data from unsigned tx"};
    const set_texts signed_texts = {"Bad magic from signed transaction",
                                    "Unsupported version in signed transaction",
                                    "Failed to decrypt signed transaction: ",
                                    "Failed to parse data from signed transaction",
                                    "Failed to parse decrypted data from signed transaction",
                                    "Failed to deserialize signed transaction"};

    // The body of a set file into `set`: the magic, a version byte (a text
    // that is the magic alone has none, so no version this reader knows),
    // then by version a Boost portable archive, plain or sealed, or the
    // sealed binary archive, which must take every byte.
    template <class Set>
    bool read_set_body(const wallet2 &w, const std::string &text, const std::string &magic, const set_texts &says,
                       Set &set)
    {
      if (text.size() < magic.size() || text.compare(0, magic.size(), magic) != 0)
      {
        MWARNING(says.bad_magic);
        return false;
      }
      if (text.size() == magic.size())
      {
        MWARNING(says.unsupported);
        return false;
      }
      const char version = text[magic.size()];
      const bool portable =
          version == tx_sets::portable_plain_version || version == tx_sets::portable_encrypted_version;
      if (!portable && version != tx_sets::current_version)
      {
        MWARNING(says.unsupported);
        return false;
      }
      if (portable && !w.load_deprecated_formats())
      {
        MWARNING("Not loading deprecated format");
        return false;
      }

      std::string body;
      tx_sets::wiped_on_exit wipe_body{body};
      if (version == tx_sets::portable_plain_version)
        body = text.substr(magic.size() + 1);
      else
      {
        try
        {
          body = w.decrypt_with_view_secret_key(text.substr(magic.size() + 1), true);
        }
        catch (const std::exception &e)
        {
          MWARNING(says.decrypt_failed << e.what());
          return false;
        }
      }

      if (portable)
      {
        if (load_legacy_portable(body, set))
          return true;
        MWARNING((version == tx_sets::portable_plain_version ? says.plain_portable_failed
                                                             : says.encrypted_portable_failed));
        return false;
      }
      bool read = false;
      try
      {
        read = serialization::from_binary(body, set);
      }
      catch (...)
      {
        read = false;
      }
      if (!read)
        MWARNING(says.current_failed);
      return read;
    }
  }

  bool tx_sets::read_set_file(const std::string &filename, std::string &text)
  {
    std::error_code ec;
    if (!std::filesystem::exists(filename, ec))
    {
      MWARNING("File " << filename << " does not exist: " << ec);
      return false;
    }
    if (!wallet2::load_from_file(filename, text, max_set_file_size))
    {
      MWARNING("Failed to load from " << filename);
      return false;
    }
    return true;
  }

  namespace
  {
    // What importing a signed set changes, as it was before: the import is
    // kept only when the set's transactions check out against its result.
    class key_image_import_undo
    {
    public:
      explicit key_image_import_undo(wallet2 &w)
        : m_w(w), m_key_images(w.m_key_images), m_pub_keys(w.m_pub_keys), m_cold_key_images(w.m_cold_key_images)
      {
        m_transfers.reserve(w.m_transfers.size());
        for (const wallet2::transfer_details &td : w.m_transfers)
          m_transfers.push_back({td.m_key_image, td.m_key_image_known, td.m_key_image_request, td.m_key_image_partial});
      }
      ~key_image_import_undo()
      {
        if (m_kept)
          return;
        for (size_t i = 0; i < m_transfers.size() && i < m_w.m_transfers.size(); ++i)
        {
          wallet2::transfer_details &td = m_w.m_transfers[i];
          td.m_key_image = m_transfers[i].key_image;
          td.m_key_image_known = m_transfers[i].known;
          td.m_key_image_request = m_transfers[i].request;
          td.m_key_image_partial = m_transfers[i].partial;
        }
        m_w.m_key_images.swap(m_key_images);
        m_w.m_pub_keys.swap(m_pub_keys);
        m_w.m_cold_key_images.swap(m_cold_key_images);
      }
      key_image_import_undo(const key_image_import_undo &) = delete;
      key_image_import_undo &operator=(const key_image_import_undo &) = delete;

      void keep() { m_kept = true; }

    private:
      struct key_image_state
      {
        crypto::key_image key_image;
        bool known;
        bool request;
        bool partial;
      };
      wallet2 &m_w;
      bool m_kept = false;
      std::vector<key_image_state> m_transfers;
      std::unordered_map<crypto::key_image, size_t> m_key_images;
      std::unordered_map<crypto::public_key, size_t> m_pub_keys;
      std::unordered_map<crypto::public_key, crypto::key_image> m_cold_key_images;
    };
  }

  // ------------------------------------------------------------ unsigned sets

  std::string wallet2::dump_tx_to_str(const std::vector<pending_tx> &ptx_vector) const
  {
    MWARNING("saving " << ptx_vector.size() << " transactions");
    unsigned_tx_set txs;
    for (const pending_tx &ptx : ptx_vector)
      txs.txes.push_back(tx_sets::construction_data_with_plain_payment_id(ptx, m_account.get_device()));
    const auto outputs = export_outputs(false, 0);
    txs.new_transfers = std::make_tuple(static_cast<uint64_t>(std::get<0>(outputs)),
                                        static_cast<uint64_t>(std::get<1>(outputs)), std::move(std::get<2>(outputs)));

    return tx_sets::write_unsigned(*this, txs);
  }

  bool wallet2::save_tx(const std::vector<pending_tx> &ptx_vector, const std::string &filename) const
  {
    MWARNING("saving " << ptx_vector.size() << " transactions");
    const std::string text = dump_tx_to_str(ptx_vector);
    if (text.empty())
      return false;
    return save_to_file(filename, text, false);
  }

  bool wallet2::load_unsigned_tx(const std::string &unsigned_filename, unsigned_tx_set &exported_txs) const
  {
    std::string text;
    if (!tx_sets::read_set_file(unsigned_filename, text))
      return false;
    return parse_unsigned_tx_from_str(text, exported_txs);
  }

  bool wallet2::parse_unsigned_tx_from_str(const std::string &unsigned_tx_st, unsigned_tx_set &exported_txs) const
  {
    const char version = unsigned_tx_st.size() > tx_sets::unsigned_magic.size()
                             ? unsigned_tx_st[tx_sets::unsigned_magic.size()]
                             : 0;
    if (!read_set_body(*this, unsigned_tx_st, tx_sets::unsigned_magic, unsigned_texts, exported_txs))
      return false;
    if (version == tx_sets::current_version)
    {
      try
      {
        tools::wallet::sanity_check_unsigned_txes(exported_txs.txes, m_account.get_keys(), m_subaddresses);
      }
      catch (const std::exception &e)
      {
        MWARNING("Failed to validate unsigned txs: " << e.what());
        return false;
      }
    }

    MINFO("Loaded tx unsigned data from binary: " << exported_txs.txes.size() << " transactions");
    return true;
  }

  // -------------------------------------------------------------- signed sets

  bool wallet2::load_tx(const std::string &signed_filename, std::vector<pending_tx> &ptx,
                        std::function<bool(const signed_tx_set &)> accept_func)
  {
    std::string text;
    if (!tx_sets::read_set_file(signed_filename, text))
      return false;
    return parse_tx_from_str(text, ptx, accept_func);
  }

  bool wallet2::parse_tx_from_str(const std::string &signed_tx_st, std::vector<pending_tx> &ptx,
                                  std::function<bool(const signed_tx_set &)> accept_func)
  {
    signed_tx_set signed_txs;
    if (!read_set_body(*this, signed_tx_st, tx_sets::signed_magic, signed_texts, signed_txs))
      return false;

    // The key images the set itself brings, by transfer index of the signer.
    boost::optional<std::function<const crypto::key_image(uint64_t)>> resolver =
        std::function<const crypto::key_image(uint64_t)>([&signed_txs](uint64_t idx) -> const crypto::key_image {
          if (idx >= signed_txs.key_images.size())
          {
            static const char *const message =
                "failed loading signed tx: ptx selected transfer is outside the bounds of imported key images";
            MERROR(message);
            throw std::runtime_error(message);
          }
          return signed_txs.key_images[idx];
        });
    try
    {
      // A signed set carries a stand-in for each transaction key: the checks
      // that need the real key cannot run here.
      sanity_check_pending_txs(signed_txs.ptx, true, false, resolver, true);
    }
    catch (const std::exception &e)
    {
      MWARNING("Failed to validate signed transaction: " << e.what());
      return false;
    }

    MWARNING("Loaded signed tx data from binary: " << signed_txs.ptx.size() << " transactions");
    for (const pending_tx &p : signed_txs.ptx)
      MWARNING(cryptonote::obj_to_json_str(p.tx));

    if (accept_func && !accept_func(signed_txs))
    {
      MINFO("Transactions rejected by callback");
      return false;
    }

    // A set refused after the import must not leave its key images behind:
    // they would mark outputs spent or known by the word of a set that did
    // not check out.
    key_image_import_undo undo(*this);
    if (!import_key_images(signed_txs.key_images, 0, boost::none))
      return false;
    for (const auto &entry : signed_txs.tx_key_images)
      m_cold_key_images.insert(entry);
    for (const pending_tx &p : signed_txs.ptx)
    {
      try
      {
        sanity_check_pending_tx(p, true, true, boost::none, true);
      }
      catch (const std::exception &e)
      {
        MWARNING("Failed to validate signed transaction (post import): " << e.what());
        return false;
      }
    }
    undo.keep();

    ptx = signed_txs.ptx;
    return true;
  }
}
