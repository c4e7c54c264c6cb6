/*
 * Turns chosen inputs and payments into a signed transaction, either version 1 with ring
 * signatures or version 2 with RingCT. Control runs from construct_tx through
 * construct_tx_with_new_tx_key, which gets the transaction key from the device, to
 * construct_tx_with_tx_key, which does the building. That function fills the extra, the inputs and
 * the outputs in turn, then hands over to sign_v1 or sign_v2. Signing hashes the prefix, so
 * whatever belongs to the prefix must be settled before it. Inputs, their key pairs and their
 * sources are three parallel lists that have to stay in the same order.
 */
#include "cryptonote_core/cryptonote_tx_utils.h"

#include <string.h>

#include <algorithm>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/apply_permutation.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/tx_extra.h"
#include "device/device.hpp"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "nft/fee_proof.h"
#include "nft/founder_payment.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"

#define CORVAN_TX_LOG "serialization"

namespace cryptonote
{
  namespace
  {
    bool same_address(const account_public_address &a, const account_public_address &b)
    {
      return a.m_spend_public_key == b.m_spend_public_key && a.m_view_public_key == b.m_view_public_key;
    }

    bool is_change(const account_public_address &addr, const boost::optional<account_public_address> &change_addr)
    {
      // Without a change address nothing counts as change, and each destination is then treated as
      // a payment.
      return change_addr && same_address(addr, *change_addr);
    }

    std::string plain_hex(const void *data, size_t size)
    {
      return larch::to_hex::string(larch::span<const std::uint8_t>(static_cast<const std::uint8_t *>(data), size));
    }

    // A uniform integer in [a, b] from 64-bit draws: Lemire's multiply-and-
    // reject, so that no position of the shuffle is favoured.
    uint64_t uniform_in_closed_range(uint64_t a, uint64_t b)
    {
      // Requires a <= b. The draw is scaled by the range size m, and the high 64 bits of the
      // 128-bit product are the result, from 0 to m - 1. With m = 3 and a draw of 2^63 the product
      // is 1.5 * 2^64, so the result is a + 1.
      const uint64_t draw0 = crypto::rand<uint64_t>();
      // For the full range b - a + 1 wraps to 0; the product would then be 0 and the function
      // would return a whatever was drawn.
      if (a == 0 && b == UINT64_MAX)
        return draw0;
      const uint64_t m = b - a + 1;
      unsigned __int128 product = static_cast<unsigned __int128>(m) * draw0;
      uint64_t low = static_cast<uint64_t>(product);
      // The rejection threshold t is below m, so a low half of at least m is accepted without
      // paying for the division.
      if (low < m)
      {
        // In unsigned arithmetic this is 2^64 mod m, the number of surplus draws that would favour
        // some results. For m = 3 it is 1, so only a low half of 0 is redrawn, leaving 2^64 - 1
        // draws that split evenly in three. For a power of two it is 0 and nothing is redrawn.
        const uint64_t t = (0 - m) % m;
        while (low < t)
        {
          product = static_cast<unsigned __int128>(m) * crypto::rand<uint64_t>();
          low = static_cast<uint64_t>(product);
        }
      }
      return a + static_cast<uint64_t>(product >> 64);
    }

    bool is_fee_proof_nonce(const std::string &nonce)
    {
      // The first byte of a nonce tells its kind. It is compared as unsigned because plain char
      // may be signed, and an empty nonce has no kind to read.
      return !nonce.empty() && static_cast<uint8_t>(nonce[0]) == tx_extra_nonce_tvk_fee_proof;
    }

    // Copies the nonces out in the order of the fields. The order matters to handle_payment_id,
    // which looks at the first one, and the copies stay valid while the extra they came from is
    // rewritten.
    std::vector<std::string> nonces_of(const std::vector<tx_extra_field> &fields)
    {
      std::vector<std::string> nonces;
      for (const tx_extra_field &f : fields)
        if (const tx_extra_nonce *n = boost::get<tx_extra_nonce>(&f))
          nonces.push_back(n->nonce);
      return nonces;
    }

    // The encrypted id takes the place of every nonce but the fee proof, which
    // the node refuses a transfer without; the proof goes behind the id, which
    // receivers and the node look for first.
    bool replace_payment_id_nonces(std::vector<uint8_t> &extra, const std::vector<std::string> &nonces,
                                   const crypto::hash8 &encrypted_id)
    {
      // An extra that does not parse keeps its nonces where they are; put
      // back as well, they would be there twice.
      const bool removed = remove_field_from_tx_extra(extra, typeid(tx_extra_nonce));
      blobdata encrypted_nonce;
      set_encrypted_payment_id_to_tx_extra_nonce(encrypted_nonce, encrypted_id);
      // With a fee proof followed by an id, the extra ends up with the new id and then the proof;
      // the old id is dropped. A false return here or below leaves the extra already changed, so
      // the caller has to give it up.
      if (!add_extra_nonce_to_tx_extra(extra, encrypted_nonce))
        return false;
      if (!removed)
        return true;
      for (const std::string &nonce : nonces)
        if (is_fee_proof_nonce(nonce) && !add_extra_nonce_to_tx_extra(extra, nonce))
          return false;
      return true;
    }

    // The built-in treasury address exists only as a main-network text.
    bool is_tvk_fee_treasury_address(const account_public_address &addr)
    {
      // Looked up once, on the first call, and kept for the life of the process. If the lookup
      // fails, the empty result is kept as well and no address is taken for the treasury.
      static const boost::optional<account_public_address> treasury = []() -> boost::optional<account_public_address> {
        account_public_address sales, fee;
        if (!tvk_nft::get_founder_payment_addresses(MAINNET, sales, fee))
          return boost::none;
        return fee;
      }();
      return treasury && same_address(addr, *treasury);
    }

    bool secret_is_zero(const crypto::secret_key &k)
    {
      // The key type's equality runs in constant time.
      return k == crypto::secret_key{};
    }

    // The ring members other than our own come from the node: one that is not
    // a point fails the signature, and the transaction with it.
    bool sign_v1(transaction &tx, const std::vector<tx_source_entry> &sources, const std::vector<keypair> &in_contexts,
                 bool skip_signatures, std::ostringstream &ring_diagnostics)
    {
      // One hash serves all inputs, so the prefix must be final when this runs. The signatures lie
      // outside the prefix and can be filled in afterwards.
      crypto::hash prefix_hash;
      calculate_transaction_prefix_hash(tx, prefix_hash);
      tx.signatures.clear();
      for (size_t i = 0; i < tx.vin.size(); ++i)
      {
        // The same index i is used for the input, its source and its key pair, which holds only
        // because the caller permuted all three together.
        const tx_source_entry &src = sources[i];
        std::vector<const crypto::public_key *> keys;
        std::vector<crypto::public_key> ring_keys;
        ring_keys.reserve(src.outputs.size());
        for (const tx_source_entry::output_entry &o : src.outputs)
          ring_keys.push_back(rct::rct2pk(o.second.dest));
        // Addresses are taken only after ring_keys is complete; growing it later could move its
        // elements and leave these pointers dangling.
        for (const crypto::public_key &k : ring_keys)
          keys.push_back(&k);
        // One signature slot per ring member is made even when signing is skipped, so an unsigned
        // transaction has the same shape and size as a signed one.
        tx.signatures.emplace_back(src.outputs.size(), crypto::signature{});
        std::vector<crypto::signature> &sigs = tx.signatures.back();
        if (!skip_signatures &&
            !crypto::generate_ring_signature(prefix_hash, boost::get<txin_to_key>(tx.vin[i]).k_image, keys,
                                             in_contexts[i].sec, src.real_output, sigs.data()))
        {
          MCERROR(CORVAN_TX_LOG, "Failed to generate ring signature for input " << i);
          return false;
        }
        ring_diagnostics << "pub_keys:" << std::endl;
        for (const crypto::public_key &k : ring_keys)
          ring_diagnostics << k << std::endl;
        ring_diagnostics << "signatures:" << std::endl;
        for (const crypto::signature &s : sigs)
          ring_diagnostics << s << std::endl;
        // Which ring member is real stays out of the diagnostics: they go to
        // the log with the transaction, and a log shared for support would
        // otherwise undo the ring.
        ring_diagnostics << "prefix_hash:" << prefix_hash << std::endl;
      }
      return true;
    }

    bool sign_v2(transaction &tx, const std::vector<tx_source_entry> &sources, const std::vector<keypair> &in_contexts,
                 const std::vector<rct::key> &amount_keys, uint64_t amount_in, uint64_t amount_out,
                 const rct::RCTConfig &rct_config, hw::device &hwdev)
    {
      // The full form is left for exactly one input with range proof type 0, which is why that
      // branch below may use index[0] and sources[0] alone.
      const bool use_simple_rct = sources.size() > 1 || rct_config.range_proof_type != 0;

      rct::ctkeyV in_secrets;
      std::vector<uint64_t> in_amounts;
      std::vector<unsigned int> index;
      for (size_t i = 0; i < sources.size(); ++i)
      {
        rct::ctkey secret;
        // The one-time secret key of the real output and the mask of its amount commitment form
        // the pair that RingCT signs with.
        secret.dest = rct::sk2rct(in_contexts[i].sec);
        secret.mask = sources[i].mask;
        in_secrets.push_back(secret);
        // The local copy is wiped at once; the copy in in_secrets is still needed and is wiped by
        // the guard further down.
        memwipe(&secret, sizeof(secret));
        in_amounts.push_back(sources[i].amount);
        index.push_back(static_cast<unsigned int>(sources[i].real_output));
      }
      rct::keyV destinations;
      std::vector<uint64_t> out_amounts;
      for (const tx_out &out : tx.vout)
      {
        // Keys and amounts are read back from the outputs already built, so both lists follow the
        // order of tx.vout, the order in which amount_keys was filled too.
        crypto::public_key output_key;
        get_output_public_key(out, output_key);
        destinations.push_back(rct::pk2rct(output_key));
        // Has to happen before the amounts in tx.vout are set to zero below, since the range
        // proofs and commitments need the real values.
        out_amounts.push_back(out.amount);
      }

      rct::ctkeyM mix_ring;
      if (use_simple_rct)
      {
        // The simple form is indexed by input first and ring member second, so each input may have
        // a ring of its own size.
        mix_ring.resize(sources.size());
        for (size_t i = 0; i < sources.size(); ++i)
          for (const tx_source_entry::output_entry &o : sources[i].outputs)
            mix_ring[i].push_back(o.second);
      }
      else
      {
        // The full form is indexed the other way round, by ring member first. With its single
        // input each row holds one entry.
        const size_t ring_size = sources[0].outputs.size();
        mix_ring.resize(ring_size);
        for (size_t n = 0; n < ring_size; ++n)
          for (const tx_source_entry &src : sources)
            mix_ring[n].push_back(src.outputs[n].second);
        // The full form takes the fee as one more amount without a destination, while the simple
        // form gets it as an argument. Inputs of 100 and outputs of 60 and 30 give the list 60,
        // 30, 10; with no fee nothing is added.
        if (amount_in > amount_out)
          out_amounts.push_back(amount_in - amount_out);
      }

      // Inputs that spend RingCT outputs must not show their amount. One that spends an output
      // with a plain amount keeps it visible in the transaction.
      for (size_t i = 0; i < tx.vin.size(); ++i)
        if (sources[i].rct)
          boost::get<txin_to_key>(tx.vin[i]).amount = 0;
      // Output amounts are carried in hidden form by the RingCT data. They are part of the prefix,
      // so they have to be cleared before it is hashed.
      for (tx_out &out : tx.vout)
        out.amount = 0;

      crypto::hash prefix_hash;
      get_transaction_prefix_hash(tx, prefix_hash, hwdev);
      rct::ctkeyV out_secrets;
      // Wipes the input secrets however the function is left, also when signing throws. It is
      // declared after in_secrets and so is destroyed first, while the vector's memory is still
      // there.
      struct wipe_on_exit
      {
        rct::ctkeyV &v;
        ~wipe_on_exit()
        {
          if (!v.empty())
            memwipe(v.data(), v.size() * sizeof(rct::ctkey));
        }
      } wipe_inputs{in_secrets};
      // The fee cannot wrap here: the caller has already refused overflowing sums and outputs that
      // exceed the inputs.
      if (use_simple_rct)
        tx.rct_signatures = rct::genRctSimple(rct::hash2rct(prefix_hash), in_secrets, destinations, in_amounts,
                                              out_amounts, amount_in - amount_out, mix_ring, amount_keys, index,
                                              out_secrets, rct_config, hwdev);
      else
        tx.rct_signatures = rct::genRct(rct::hash2rct(prefix_hash), in_secrets, destinations, out_amounts, mix_ring,
                                        amount_keys, index[0], out_secrets, rct_config, hwdev);
      // The size is noted before the output secrets are wiped. Nothing later in the build needs
      // those secrets; only their count is checked, one for each output.
      const bool sizes_match = out_secrets.size() == tx.vout.size();
      if (!out_secrets.empty())
        memwipe(out_secrets.data(), out_secrets.size() * sizeof(rct::ctkey));
      if (!sizes_match)
      {
        MCERROR(CORVAN_TX_LOG, "outSk size does not match vout");
        return false;
      }
      return true;
    }

    void wipe_keypairs(std::vector<keypair> &v)
    {
      for (keypair &k : v)
        memwipe(&k.sec, sizeof(k.sec));
    }
  }

  // ---- destinations --------------------------------------------------------

  void classify_addresses(const std::vector<tx_destination_entry> &destinations,
                          const boost::optional<account_public_address> &change_addr, size_t &num_stdaddresses,
                          size_t &num_subaddresses, account_public_address &single_dest_subaddress)
  {
    // Zero amounts count here, unlike in get_single_destination_view_public_key. Two payments to
    // one subaddress plus the change give 0 standard addresses and 1 subaddress.
    num_stdaddresses = 0;
    num_subaddresses = 0;
    std::vector<account_public_address> seen;
    for (const tx_destination_entry &dst : destinations)
    {
      if (is_change(dst.addr, change_addr))
        continue;
      // Addresses are compared by their two keys alone, so for a repeated address the
      // is_subaddress flag of its first entry decides how it is counted.
      if (std::any_of(seen.begin(), seen.end(), [&](const account_public_address &a) { return same_address(a, dst.addr); }))
        continue;
      seen.push_back(dst.addr);
      if (dst.is_subaddress)
      {
        ++num_subaddresses;
        single_dest_subaddress = dst.addr;
      }
      else
      {
        ++num_stdaddresses;
      }
    }
    MCDEBUG(CORVAN_TX_LOG, "destinations include " << num_stdaddresses << " standard addresses and "
                                                   << num_subaddresses << " subaddresses");
  }

  crypto::public_key get_single_destination_view_public_key(const std::vector<tx_destination_entry> &destinations,
                                                            const boost::optional<account_public_address> &change_addr)
  {
    // Walks the list and remembers the first real recipient. Payments of 5 and 3 to one address,
    // with change and a treasury share beside them, still give that address's view key.
    account_public_address single{};
    bool seen = false;
    for (const tx_destination_entry &dst : destinations)
    {
      if (dst.amount == 0)
        continue;
      if (is_change(dst.addr, change_addr))
        continue;
      // The treasury's share rides along every transfer; it is not a recipient
      // that a payment id is meant for. Counted as one, it would make every
      // transfer to an integrated address two recipients, and no such
      // transfer could be built.
      if (is_tvk_fee_treasury_address(dst.addr))
        continue;
      if (same_address(dst.addr, single))
        continue;
      // A second, different recipient makes the choice ambiguous. The null key reports this, and
      // callers must test for it before encrypting.
      if (seen)
        return crypto::null_pkey;
      single = dst.addr;
      seen = true;
    }
    // When only the change remains, as in a transfer to oneself, its view key is used, so there is
    // still a key to encrypt with.
    if (!seen && change_addr)
      return change_addr->m_view_public_key;
    return single.m_view_public_key;
  }

  bool put_short_payment_id_first(std::vector<uint8_t> &extra, const crypto::hash8 &payment_id)
  {
    // The id is stored exactly as given. Encrypting it, where that is wanted, is up to the caller.
    std::vector<tx_extra_field> fields;
    // The nonces that parse are the ones there are to keep.
    parse_tx_extra(extra, fields);
    return replace_payment_id_nonces(extra, nonces_of(fields), payment_id);
  }

  bool handle_payment_id(std::vector<uint8_t> &extra, const std::vector<tx_destination_entry> &destinations,
                         const boost::optional<account_public_address> &change_addr, const crypto::secret_key &tx_key,
                         hw::device &hwdev, const char *log_category, bool dummy_beside_fee_proof)
  {
    std::vector<tx_extra_field> fields;
    // An extra that cannot be parsed is no reason to stop here: it is left untouched, with neither
    // an encrypted id nor a dummy.
    if (!parse_tx_extra(extra, fields))
    {
      MCWARNING(log_category, "Failed to parse tx extra");
      return true;
    }

    // These copies must outlive the rewriting of the extra below, because pid_nonce points into
    // this vector.
    const std::vector<std::string> nonces = nonces_of(fields);

    // The wallet puts the fee proof into the extra before the payment id: the
    // id is looked for past it, or an integrated address would be paid with
    // its id in the clear.
    const std::string *pid_nonce = nullptr;
    for (const std::string &nonce : nonces)
    {
      if (!is_fee_proof_nonce(nonce))
      {
        pid_nonce = &nonce;
        break;
      }
    }

    crypto::hash8 payment_id8{};
    crypto::hash payment_id{};
    // The short form is tried first, as it is the one that needs encrypting. An id that cannot be
    // encrypted ends the build, since sending it readable would expose it.
    if (pid_nonce && get_encrypted_payment_id_from_tx_extra_nonce(*pid_nonce, payment_id8))
    {
      MCDEBUG(log_category, "Encrypting payment id " << payment_id8);
      const crypto::public_key view_key = get_single_destination_view_public_key(destinations, change_addr);
      if (view_key == crypto::null_pkey)
      {
        MCERROR(log_category, "Destinations have to have exactly one output to support encrypted payment ids");
        return false;
      }
      // Encrypts in place: from here on payment_id8 holds the encrypted id, which is what goes
      // into the extra and into the log line below.
      if (!hwdev.encrypt_payment_id(payment_id8, view_key, tx_key))
      {
        MCERROR(log_category, "Failed to encrypt payment id");
        return false;
      }
      if (!replace_payment_id_nonces(extra, nonces, payment_id8))
      {
        MCERROR(log_category, "Failed to add encrypted payment id to tx extra");
        return false;
      }
      MCINFO(log_category, "Encrypted payment ID: " << payment_id8);
      return true;
    }
    // A long, unencrypted id stays as the caller wrote it, and no dummy is added next to it.
    if (pid_nonce && get_payment_id_from_tx_extra_nonce(*pid_nonce, payment_id))
      return true;

    // A transaction whose first nonce is a fee proof is already told apart
    // by it; a dummy id beside the proof would only cost bytes.
    const bool fee_proof_first = !nonces.empty() && is_fee_proof_nonce(nonces.front());
    // This counts list entries, not recipients, so the change and entries with a zero amount are
    // included. One payment with its change makes 2 and may get a dummy; a third entry of whatever
    // kind rules it out.
    if (destinations.size() > 2 || (fee_proof_first && !dummy_beside_fee_proof))
      return true;

    // The dummy makes a transfer without an id look like one that has it. Trouble with it is
    // logged but still returns true, because the transaction does not depend on it, whereas a real
    // id must not be lost.
    const crypto::public_key view_key = get_single_destination_view_public_key(destinations, change_addr);
    if (view_key == crypto::null_pkey)
    {
      MCERROR(log_category, "Failed to get key to encrypt dummy payment id with");
      return true;
    }
    crypto::hash8 dummy{};
    hwdev.encrypt_payment_id(dummy, view_key, tx_key);
    blobdata dummy_nonce;
    set_encrypted_payment_id_to_tx_extra_nonce(dummy_nonce, dummy);
    if (!add_extra_nonce_to_tx_extra(extra, dummy_nonce))
      MCERROR(log_category, "Failed to add dummy encrypted payment id to tx extra");
    return true;
  }

  boost::optional<subaddress_index> find_subaddress_index_of_address(
    const account_public_address &address,
    const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses, const account_keys &keys)
  {
    const auto found = subaddresses.find(address.m_spend_public_key);
    // The map is searched by spend key only, and an unknown key falls back to the default index.
    // Deriving the address anew and comparing both keys settles the matter, so a foreign address
    // gives none, and so does a known spend key paired with the wrong view key.
    const subaddress_index index = found == subaddresses.end() ? subaddress_index{} : found->second;
    const account_public_address derived = keys.get_device().get_subaddress(keys, index);
    if (!same_address(derived, address))
      return boost::none;
    return index;
  }

  std::vector<uint64_t> key_image_descending_permutation(const std::vector<txin_v> &inputs)
  {
    // Entry k of the result names the input that belongs in place k. Key images starting with
    // bytes 0x10, 0xf0 and 0x80 give 1, 2, 0. The inputs themselves are not moved here.
    std::vector<uint64_t> perm(inputs.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::sort(perm.begin(), perm.end(), [&](uint64_t a, uint64_t b) {
      const crypto::key_image &ka = boost::get<txin_to_key>(inputs[a]).k_image;
      const crypto::key_image &kb = boost::get<txin_to_key>(inputs[b]).k_image;
      // memcmp compares bytes as unsigned values, which makes the order independent of the
      // platform. The strict comparison is required by std::sort; equal images end up in no
      // particular order.
      return memcmp(&ka, &kb, sizeof(ka)) > 0;
    });
    return perm;
  }

  void shuffle_destinations(std::vector<tx_destination_entry> &destinations)
  {
    // Fisher-Yates from the back: each step draws the entry for the last open place from those not
    // yet placed. Three entries draw from 3 and then from 2, so each of the 6 orders is equally
    // likely. Lists of 0 or 1 entries need no draw.
    for (size_t i = destinations.size(); i > 1; --i)
    {
      // The range includes i - 1, the entry's own place; leaving it out would make orders in which
      // an entry stays put impossible.
      const size_t j = static_cast<size_t>(uniform_in_closed_range(0, i - 1));
      if (j != i - 1)
        std::swap(destinations[i - 1], destinations[j]);
    }
  }

  // ---- construction --------------------------------------------------------

  bool construct_tx_with_tx_key(const account_keys &sender_account_keys,
                                const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses,
                                std::vector<tx_source_entry> &sources, std::vector<tx_destination_entry> &destinations,
                                const boost::optional<account_public_address> &change_addr,
                                const std::vector<uint8_t> &extra, transaction &tx, const crypto::secret_key &tx_key,
                                const std::vector<crypto::secret_key> &additional_tx_keys, bool rct,
                                const rct::RCTConfig &rct_config, bool shuffle_outs, bool use_view_tags)
  {
    hw::device &hwdev = sender_account_keys.get_device();

    // Signing relies on at least one source, as sign_v2 reads sources[0] in its full form.
    if (sources.empty())
    {
      MCERROR(CORVAN_TX_LOG, "Empty sources");
      return false;
    }
    for (const tx_destination_entry &dst : destinations)
    {
      if (!check_account_address_keys(dst.addr))
      {
        MCERROR(CORVAN_TX_LOG, "Invalid destination address keys");
        return false;
      }
    }

    // Worked out once, ahead of the output loop, which refuses change with a non-zero amount when
    // this is false.
    const bool change_recognised =
      change_addr && find_subaddress_index_of_address(*change_addr, subaddresses, sender_account_keys);

    // The refusals above come before this reset and leave tx as the caller passed it. The reset
    // also empties tx.extra, so the extra argument must not refer to that same vector.
    tx = transaction();
    tx.invalidate_hashes();
    tx.version = rct ? 2 : 1;
    tx.unlock_time = 0;
    tx.extra = extra;

    // Works on the transaction's own copy, so the caller's extra keeps its readable id. It needs
    // the same tx_key that makes the transaction public key below, or the receiver could not
    // decrypt the id.
    if (!handle_payment_id(tx.extra, destinations, change_addr, tx_key, hwdev, CORVAN_TX_LOG))
      return false;

    // Inputs, with the one-time key pair of each real output kept alongside.
    std::vector<keypair> in_contexts;
    // Wipes the one-time secret keys on each of the many early returns and on an exception. It
    // holds a reference, so it sees the vector as it stands at exit, after growing and reordering.
    struct wipe_contexts_on_exit
    {
      std::vector<keypair> &v;
      ~wipe_contexts_on_exit() { wipe_keypairs(v); }
    } wipe_contexts{in_contexts};
    uint64_t summary_inputs_money = 0;
    // A wrapped sum could make outputs look covered by inputs that are not there.
    bool money_overflow = false;
    for (size_t i = 0; i < sources.size(); ++i)
    {
      const tx_source_entry &src = sources[i];
      // Must come before real_output is used as an index into the ring just below.
      if (src.real_output >= src.outputs.size())
      {
        MCERROR(CORVAN_TX_LOG, "real_output index (" << src.real_output << ")bigger than output_keys.size()="
                                                     << src.outputs.size());
        return false;
      }
      // Tests the room left before adding: with a sum of UINT64_MAX - 5 an amount of 6 is caught,
      // as 6 > 5. The flag stays set once raised and is acted on after the outputs have been
      // summed too.
      money_overflow = money_overflow || src.amount > UINT64_MAX - summary_inputs_money;
      summary_inputs_money += src.amount;

      in_contexts.push_back(keypair{});
      // This reference is good only until the next push_back, that is, for this pass of the loop.
      keypair &in_ephemeral = in_contexts.back();
      crypto::key_image img;
      const rct::key &real_dest = src.outputs[src.real_output].second.dest;
      if (!generate_key_image_helper(sender_account_keys, subaddresses, rct::rct2pk(real_dest), src.real_out_tx_key,
                                     src.real_out_additional_tx_keys, src.real_output_in_tx_index, in_ephemeral, img,
                                     hwdev))
      {
        MCERROR(CORVAN_TX_LOG, "Key image generation failed!");
        return false;
      }
      // The key derived from the sender's secrets must be the ring member named as real. If it is
      // not, the source data is wrong or the output belongs to someone else, and a signature made
      // with this key would not verify.
      if (!(in_ephemeral.pub == rct::rct2pk(real_dest))) // constant time, as all key equality
      {
        MCERROR(CORVAN_TX_LOG, "derived public key mismatch with output public key at index "
                                 << i << ", real out " << src.real_output << "! " << std::endl
                                 << "derived_key:" << plain_hex(&in_ephemeral.pub, sizeof(in_ephemeral.pub))
                                 << std::endl
                                 << "real output_public_key:" << plain_hex(&real_dest, sizeof(real_dest)));
        MCERROR(CORVAN_TX_LOG, "amount " << src.amount << ", rct " << (src.rct ? 1 : 0));
        MCERROR(CORVAN_TX_LOG, "tx pubkey " << src.real_out_tx_key << ", real_output_in_tx_index "
                                            << src.real_output_in_tx_index);
        return false;
      }

      txin_to_key input;
      input.amount = src.amount;
      input.k_image = img;
      for (const tx_source_entry::output_entry &o : src.outputs)
        input.key_offsets.push_back(o.first);
      // Offsets are stored as differences, which needs ascending order: 105, 100, 112 become 100,
      // 5, 7. Only the offsets are sorted here, while signing takes the ring in the order of
      // src.outputs, so the caller has to supply those outputs in ascending index order for the
      // two to agree.
      std::sort(input.key_offsets.begin(), input.key_offsets.end());
      input.key_offsets = absolute_output_offsets_to_relative(input.key_offsets);
      tx.vin.push_back(input);
    }

    // Reorders the caller's own list. It has to be done before the output loop, where an entry's
    // position becomes the output index used in deriving its keys.
    if (shuffle_outs)
      shuffle_destinations(destinations);

    // Inputs leave in descending key-image order, with their key pairs and
    // sources moved in step.
    tools::apply_permutation(key_image_descending_permutation(tx.vin), [&](size_t a, size_t b) {
      // The signing functions pair these three lists by index; moving one without the others would
      // sign inputs with the wrong keys and rings.
      std::swap(tx.vin[a], tx.vin[b]);
      std::swap(in_contexts[a], in_contexts[b]);
      std::swap(sources[a], sources[b]);
    });

    size_t num_stdaddresses = 0;
    size_t num_subaddresses = 0;
    account_public_address single_dest_subaddress{};
    classify_addresses(destinations, change_addr, num_stdaddresses, num_subaddresses, single_dest_subaddress);

    // A lone subaddress recipient gets R = r·D so that it can find the output
    // with its subaddress view key.
    crypto::public_key txkey_pub;
    {
      rct::key r;
      // In the remaining cases the base point is used. When a subaddress is paid together with
      // other recipients, one shared key cannot serve them all, and the additional keys below take
      // over.
      if (num_stdaddresses == 0 && num_subaddresses == 1)
        hwdev.scalarmultKey(r, rct::pk2rct(single_dest_subaddress.m_spend_public_key), rct::sk2rct(tx_key));
      else
        hwdev.scalarmultBase(r, rct::sk2rct(tx_key));
      txkey_pub = rct::rct2pk(r);
    }
    // A public key already present in the caller's extra is taken out first, so that it does not
    // compete with the one belonging to this tx_key.
    remove_field_from_tx_extra(tx.extra, typeid(tx_extra_pub_key));
    add_tx_pub_key_to_extra(tx, txkey_pub);

    // One standard address with one subaddress needs additional keys, and so do two subaddresses;
    // a lone subaddress or standard addresses alone do not. construct_tx_with_new_tx_key decides
    // by the same condition, and the two must be changed together.
    const bool need_additional_txkeys = num_subaddresses > 0 && (num_stdaddresses > 0 || num_subaddresses > 1);
    // One key is needed per list entry, the change included, not one per distinct subaddress.
    if (need_additional_txkeys && destinations.size() != additional_tx_keys.size())
    {
      MCERROR(CORVAN_TX_LOG, "Wrong amount of additional tx keys");
      return false;
    }

    std::vector<crypto::public_key> additional_tx_public_keys;
    std::vector<rct::key> amount_keys;
    uint64_t summary_outs_money = 0;
    for (size_t output_index = 0; output_index < destinations.size(); ++output_index)
    {
      const tx_destination_entry &dst = destinations[output_index];
      // Version 1 shows its amounts, and an output of 0 is refused there. Version 2 allows it.
      if (tx.version == 1 && dst.amount == 0)
      {
        MCERROR(CORVAN_TX_LOG, "Destination with wrong amount: " << dst.amount);
        return false;
      }
      // Refuses to send change to an address that this account cannot be shown to own, where the
      // money might be out of its reach. An unrecognised change address with amount 0 is let
      // through.
      if (is_change(dst.addr, change_addr) && dst.amount != 0 && !change_recognised)
      {
        MCERROR(CORVAN_TX_LOG, "Non-zero amount change address is not recognized as belonging to the sender account");
        return false;
      }
      crypto::public_key out_eph_public_key;
      crypto::view_tag view_tag{};
      // Called in output order, as amount_keys and additional_tx_public_keys are filled along the
      // way and later matched to the outputs by position.
      if (!hwdev.generate_output_ephemeral_keys(static_cast<size_t>(tx.version), sender_account_keys, txkey_pub,
                                                tx_key, dst, change_addr, output_index, need_additional_txkeys,
                                                additional_tx_keys, additional_tx_public_keys, amount_keys,
                                                out_eph_public_key, use_view_tags, view_tag))
      {
        MCERROR(CORVAN_TX_LOG, "Failed to generate output ephemeral keys");
        return false;
      }
      tx_out out;
      set_tx_out(dst.amount, out_eph_public_key, use_view_tags, view_tag, out);
      tx.vout.push_back(out);
      money_overflow = money_overflow || dst.amount > UINT64_MAX - summary_outs_money;
      summary_outs_money += dst.amount;
    }

    // This comparison also runs when no additional keys are needed, so the number of keys handed
    // in has to match in that case as well.
    if (additional_tx_public_keys.size() != additional_tx_keys.size())
    {
      MCERROR(CORVAN_TX_LOG, "Internal error creating additional public keys");
      return false;
    }

    remove_field_from_tx_extra(tx.extra, typeid(tx_extra_additional_pub_keys));
    MCDEBUG(CORVAN_TX_LOG, "tx pubkey: " << txkey_pub);
    if (need_additional_txkeys)
    {
      MCDEBUG(CORVAN_TX_LOG, "additional tx pubkeys: ");
      for (const crypto::public_key &k : additional_tx_public_keys)
        MCDEBUG(CORVAN_TX_LOG, k);
      add_additional_tx_pub_keys_to_extra(tx.extra, additional_tx_public_keys);
    }

    // Puts the fields into their sorted order once the public keys are in; the same vector serves
    // as input and output.
    if (!sort_tx_extra(tx.extra, tx.extra))
      return false;

    // Comes after the outputs are complete and before the size check and signing, so that what it
    // adds to the extra counts towards the limit and is covered by the prefix hash.
    if (!tvk_nft::add_founder_payment_proof(tx, tx_key, MAINNET, hwdev))
      return false;

    if (tx.extra.size() > max_tx_extra_size)
    {
      MCERROR(CORVAN_TX_LOG, "TX extra size (" << tx.extra.size() << ") is greater than max allowed ("
                                               << max_tx_extra_size << ")");
      return false;
    }

    // Has to precede the comparison below, which means nothing for wrapped sums: outputs of
    // UINT64_MAX and 2 would add up to 1 and seem covered.
    if (money_overflow)
    {
      MCERROR(CORVAN_TX_LOG, "Transaction money overflow");
      return false;
    }
    // Equal sums pass and simply leave a fee of 0; the difference is otherwise the fee.
    if (summary_outs_money > summary_inputs_money)
    {
      MCERROR(CORVAN_TX_LOG, "Transaction inputs money (" << summary_inputs_money << ") less than outputs money ("
                                                          << summary_outs_money << ")");
      return false;
    }

    const bool zero_secret_key = secret_is_zero(sender_account_keys.m_spend_secret_key);
    if (zero_secret_key)
      MCDEBUG(CORVAN_TX_LOG, "Null secret key, skipping signatures");

    // Only sign_v1 writes to this, so for version 2 the log line below ends with an empty part.
    std::ostringstream ring_diagnostics;
    if (tx.version == 1)
    {
      if (!sign_v1(tx, sources, in_contexts, zero_secret_key, ring_diagnostics))
        return false;
    }
    else if (!sign_v2(tx, sources, in_contexts, amount_keys, summary_inputs_money, summary_outs_money, rct_config,
                      hwdev))
    {
      return false;
    }

    MCINFO("construct_tx", "transaction_created: " << get_transaction_hash(tx) << std::endl
                                                   << obj_to_json_str(tx) << std::endl
                                                   << ring_diagnostics.str());
    // Building the log line may have cached a hash inside tx. Dropping it makes later hashing
    // start from the transaction's actual content.
    tx.invalidate_hashes();
    return true;
  }

  bool construct_tx_with_new_tx_key(const account_keys &sender_account_keys,
                                    const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses,
                                    std::vector<tx_source_entry> &sources,
                                    std::vector<tx_destination_entry> &destinations,
                                    const boost::optional<account_public_address> &change_addr,
                                    const std::vector<uint8_t> &extra, transaction &tx, crypto::secret_key &tx_key,
                                    std::vector<crypto::secret_key> &additional_tx_keys, bool rct,
                                    const rct::RCTConfig &rct_config, bool use_view_tags)
  {
    hw::device &hwdev = sender_account_keys.get_device();
    // The device supplies tx_key here, overwriting what the caller passed. From this point
    // close_tx has to be reached on each way out, hence the try block.
    hwdev.open_tx(tx_key);
    try
    {
      size_t num_stdaddresses = 0;
      size_t num_subaddresses = 0;
      account_public_address single_dest_subaddress{};
      // Only the two counts are used. They do not depend on the order of the list, so the shuffle
      // inside the build cannot change the decision made here.
      classify_addresses(destinations, change_addr, num_stdaddresses, num_subaddresses, single_dest_subaddress);
      const bool need_additional_keys = num_subaddresses > 0 && (num_stdaddresses > 0 || num_subaddresses > 1);
      if (need_additional_keys)
      {
        // Clearing a vector does not erase its memory, so keys left over from an earlier use are
        // wiped first.
        for (crypto::secret_key &k : additional_tx_keys)
          memwipe(&k, sizeof(k));
        additional_tx_keys.clear();
        // As many keys as list entries, the number that construct_tx_with_tx_key checks for.
        for (size_t i = 0; i < destinations.size(); ++i)
        {
          crypto::public_key pub;
          crypto::secret_key sec;
          hwdev.generate_keys(pub, sec);
          additional_tx_keys.push_back(sec);
          memwipe(&sec, sizeof(sec));
        }
      }
      const bool r = construct_tx_with_tx_key(sender_account_keys, subaddresses, sources, destinations, change_addr,
                                              extra, tx, tx_key, additional_tx_keys, rct, rct_config, true,
                                              use_view_tags);
      // Reached for a failed build as well, since failure is reported by the return value and not
      // by an exception.
      hwdev.close_tx();
      return r;
    }
    catch (...)
    {
      // Ends the device transaction before passing the exception on, so the device is not left in
      // the middle of one.
      hwdev.close_tx();
      throw;
    }
  }

  bool construct_tx(const account_keys &sender_account_keys, std::vector<tx_source_entry> &sources,
                    const std::vector<tx_destination_entry> &destinations,
                    const boost::optional<account_public_address> &change_addr, const std::vector<uint8_t> &extra,
                    transaction &tx)
  {
    std::unordered_map<crypto::public_key, subaddress_index> subaddresses;
    // Only the main address is registered, so outputs received on other subaddresses cannot be
    // spent this way.
    subaddresses[sender_account_keys.m_account_address.m_spend_public_key] = {0, 0};
    // The transaction key lives only in this call. A caller that needs it afterwards has to use
    // construct_tx_with_new_tx_key.
    crypto::secret_key tx_key{};
    std::vector<crypto::secret_key> additional_tx_keys;
    // The build shuffles its destinations, and this copy keeps the caller's list in order. The
    // sources are not copied and come back reordered.
    std::vector<tx_destination_entry> destinations_copy = destinations;
    // Passing false for rct selects version 1, so amounts stay visible and a destination with
    // amount 0 makes the build fail.
    return construct_tx_with_new_tx_key(sender_account_keys, subaddresses, sources, destinations_copy, change_addr,
                                        extra, tx, tx_key, additional_tx_keys, false, {0, 0},
                                        false);
  }
}
