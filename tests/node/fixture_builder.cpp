/*
 * Sets up fixed wallets on a test chain, mines coins to them, builds signed RingCT transfers
 * between them and keeps a ledger of the results. Mining leads to learn_block, which reads a block
 * back from the chain and has complete_coin fill in what spending needs. transfer picks from those
 * coins, lets build draw rings and sign, submits the blob and then records the new coins as still
 * in the pool. They become spendable after learn_block has seen their block and they have aged.
 * Blocks mined elsewhere must be learned before their coins count.
 */
#include "fixture_builder.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/tx_entries.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "device/device.hpp"
#include "hex.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"

namespace test_node
{
  namespace
  {
    using namespace cryptonote;

    // Test keys only: they hold no value on any network. Each is a reduced
    // scalar, so restoring from it gives exactly these keys.
    struct wallet_key
    {
      const char *name;
      const char *spend_key_hex;
    };
    // The row position is the wallet index used by coins, destinations and m_wallets: alice is 0,
    // bob 1, carol 2. Reordering rows changes who pays and who is paid.
    const wallet_key fixture_keys[] = {
      {"alice", "1f3b8e0c52a6d47790e1c2b3a4958677f8e9d0c1b2a3948576f8e9d0c1b2a304"},
      {"bob", "8a7c6e5d4f3b2a190817263544f3e2d1c0b9a8f7e6d5c4b3a29180f7e6d5c407"},
      {"carol", "0d1e2f30415263748596a7b8c9dae0f1021324354657687980a1b2c3d4e5f60a"},
    };

    // The real output plus 15 decoys.
    constexpr std::size_t ring_size = 16;
    constexpr std::uint64_t coinbase_unlock_blocks = 60;
    // One padded Bulletproof+ over all outputs, as the chain demands.
    const rct::RCTConfig clsag_bp_plus{3, 4};

    // Hex of the object's bytes in memory order, so T must be a plain type without padding or
    // pointers.
    template <class T>
    std::string pod_hex(const T &pod)
    {
      return larch::to_hex::string(
        larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(&pod), sizeof(pod)));
    }

    hw::device &software_device() { return hw::get_device("default"); }

    // Reads a mined transaction back by id. One still in the pool is refused, because its outputs
    // have no chain-wide indices yet.
    bool fetch_tx(chain &c, const crypto::hash &txid, transaction &tx, std::vector<std::uint64_t> &indices,
                  std::string &error)
    {
      COMMAND_RPC_GET_TRANSACTIONS::request req{};
      COMMAND_RPC_GET_TRANSACTIONS::response res{};
      req.txs_hashes.push_back(pod_hex(txid));
      if (!c.get_transactions(req, res) || res.txs.size() != 1 || res.txs[0].in_pool)
      {
        error = "transaction " + pod_hex(txid) + " is not on the chain";
        return false;
      }
      blobdata blob;
      const std::string &hex = res.txs[0].as_hex;
      if (!larch::from_hex::to_string(blob, larch::span<const char>(hex.data(), hex.size())) ||
          !parse_and_validate_tx_from_blob(blobdata_ref(blob.data(), blob.size()), tx))
      {
        error = "transaction " + pod_hex(txid) + " does not parse";
        return false;
      }
      // Runs parallel to tx.vout: entry i is the chain-wide index of output i.
      indices = res.txs[0].output_indices;
      return true;
    }
  }

  // Computes the address without registering it; subaddress() does the registering.
  account_public_address fixture_wallet::address(const subaddress_index &index) const
  {
    if (index.major == 0 && index.minor == 0)
      return account.get_keys().m_account_address;
    return software_device().get_subaddress(account.get_keys(), index);
  }

  // Enters the spend key in the lookup table that key image generation and signing search. An
  // output paid to an index absent from the table cannot be spent here.
  account_public_address fixture_wallet::subaddress(std::uint32_t major, std::uint32_t minor)
  {
    const account_public_address a = address({major, minor});
    subaddresses[a.m_spend_public_key] = {major, minor};
    return a;
  }

  std::vector<fixture_wallet> fixture_wallets()
  {
    std::vector<fixture_wallet> list;
    for (const wallet_key &k : fixture_keys)
    {
      fixture_wallet w;
      w.name = k.name;
      crypto::secret_key spend;
      if (!larch::from_hex::to_buffer(larch::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(&spend), sizeof(spend)),
                                      larch::span<const char>(k.spend_key_hex, std::strlen(k.spend_key_hex))))
        throw std::logic_error("a fixture spend key is not 64 hex digits");
      // The true flag takes the given key as the spend secret, and the false one derives the view
      // key from it, so a single stored scalar restores the whole account.
      w.account.generate(spend, true, false);
      // Registers accounts 0 and 1 with minors 0 to 3, eight addresses per wallet. Paying {2, 0}
      // without registering it first would pass the address check in complete_coin and then fail
      // at the key image.
      for (std::uint32_t major = 0; major < 2; ++major)
        for (std::uint32_t minor = 0; minor < 4; ++minor)
          w.subaddress(major, minor);
      list.push_back(std::move(w));
    }
    return list;
  }

  // An unknown name gives an empty string, not an error.
  std::string fixture_spend_key_hex(const std::string &name)
  {
    for (const wallet_key &k : fixture_keys)
      if (name == k.name)
        return k.spend_key_hex;
    return {};
  }

  // The chain is held by pointer and not owned, so it must outlive the builder. The seed drives
  // both the decoy draws and the transaction keys.
  fixture_builder::fixture_builder(chain &target, std::uint64_t seed, network_type nettype)
    : m_chain(&target), m_nettype(nettype), m_seed(seed), m_rng(seed), m_wallets(fixture_wallets())
  {
  }

  crypto::secret_key fixture_builder::next_tx_key()
  {
    // Transaction keys from the seed: the same seed gives the same outputs.
    std::uint64_t material[3] = {0x6669787475726531ull, m_seed, m_key_counter++};
    // The counter makes successive keys differ under one seed. It is not rolled back when a
    // transfer fails, so a failed attempt shifts the keys of later ones.
    crypto::secret_key key;
    crypto::hash_to_scalar(material, sizeof(material), reinterpret_cast<crypto::ec_scalar &>(key));
    return key;
  }

  // Mines one block at a time so that height() - 1 is the block to learn. On failure, blocks
  // already mined stay on the chain and their coins stay recorded.
  bool fixture_builder::mine_to(std::size_t wallet, std::uint64_t blocks, std::string &error)
  {
    for (std::uint64_t i = 0; i < blocks; ++i)
    {
      std::vector<crypto::hash> ids;
      if (!m_chain->mine(1, m_wallets.at(wallet).address({0, 0}), false, ids, error) ||
          !learn_block(m_chain->height() - 1, wallet, error))
        return false;
    }
    return true;
  }

  // Credits every coinbase from height 1 up to this one wallet, so it fails on a block that pays
  // another. Learning appends coins without looking for existing ones, so a height must be learned
  // just once.
  bool fixture_builder::learn_mined(std::size_t wallet, std::string &error)
  {
    for (std::uint64_t height = 1; height < m_chain->height(); ++height)
      if (!learn_block(height, wallet, error))
        return false;
    return true;
  }

  // The block's coinbase goes to the given wallet's main address; learning the block then settles
  // the ledger's pool entries that it carries.
  bool fixture_builder::mine_pool(std::size_t wallet, std::string &error)
  {
    std::vector<crypto::hash> ids;
    return m_chain->mine(1, m_wallets.at(wallet).address({0, 0}), true, ids, error) &&
           learn_block(m_chain->height() - 1, wallet, error);
  }

  // Adds the coinbase outputs as new coins, then updates coins, spends and payments whose
  // transactions the block includes. An error part way leaves the earlier updates in place.
  bool fixture_builder::learn_block(std::uint64_t height, std::size_t miner, std::string &error)
  {
    COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
    COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
    req.heights.push_back(height);
    block bl;
    if (!m_chain->get_blocks_by_height(req, res) || res.blocks.size() != 1 ||
        !parse_and_validate_block_from_blob(blobdata_ref(res.blocks[0].block.data(), res.blocks[0].block.size()), bl))
    {
      error = "block " + std::to_string(height) + " is not readable";
      return false;
    }

    const crypto::hash miner_txid = get_transaction_hash(bl.miner_tx);
    transaction tx;
    std::vector<std::uint64_t> indices;
    if (!fetch_tx(*m_chain, miner_txid, tx, indices, error))
      return false;
    for (std::size_t i = 0; i < tx.vout.size(); ++i)
    {
      fixture_coin c;
      c.wallet = miner;
      c.amount = tx.vout[i].amount;
      c.txid = miner_txid;
      c.out_index = i;
      c.height = height;
      c.coinbase = true;
      if (!complete_coin(c, tx, indices, error))
        return false;
      m_coins.push_back(c);
    }

    for (const crypto::hash &txid : bl.tx_hashes)
    {
      if (!fetch_tx(*m_chain, txid, tx, indices, error))
        return false;
      // Coins recorded by transfer lack their output key, global index and key image until now, as
      // the index exists only once the transaction is in a block.
      for (fixture_coin &c : m_coins)
      {
        if (c.txid == txid && c.in_pool)
        {
          c.in_pool = false;
          c.height = height;
          if (!complete_coin(c, tx, indices, error))
            return false;
        }
        if (c.spent && c.spent_by == txid)
          c.spent_in_pool = false;
      }
      for (fixture_payment &p : m_payments)
        if (p.txid == txid)
          p.height = height;
      m_pool.erase(std::remove(m_pool.begin(), m_pool.end(), txid), m_pool.end());
    }
    return true;
  }

  // Expects wallet, to, amount, txid and out_index to be set, and checks them against the chain
  // while deriving the rest. A mismatch is an error, so a wrong ledger entry shows up here and not
  // later in a signature.
  bool fixture_builder::complete_coin(fixture_coin &coin, const transaction &tx,
                                      const std::vector<std::uint64_t> &global_indices, std::string &error)
  {
    hw::device &dev = software_device();
    const fixture_wallet &w = m_wallets.at(coin.wallet);
    const account_keys &keys = w.account.get_keys();
    const std::size_t i = coin.out_index;
    if (i >= tx.vout.size() || i >= global_indices.size() || !get_output_public_key(tx.vout[i], coin.key))
    {
      error = "output " + std::to_string(i) + " of " + pod_hex(coin.txid) + " is missing";
      return false;
    }
    coin.global_index = global_indices[i];
    coin.tx_pub = get_tx_pub_key_from_extra(tx);
    coin.additional_pubs = get_additional_tx_pub_keys_from_extra(tx);

    // The derivation that pays the intended subaddress: the main key's, or
    // this output's additional key.
    const crypto::public_key want = w.address(coin.to).m_spend_public_key;
    // Both keys are tried because a transaction with additional keys may pay an output through
    // either one. An output index beyond the additional keys leaves just the main key.
    std::vector<crypto::public_key> candidates{coin.tx_pub};
    if (i < coin.additional_pubs.size())
      candidates.push_back(coin.additional_pubs[i]);
    bool found = false;
    crypto::key_derivation derivation{};
    for (const crypto::public_key &r : candidates)
    {
      // Removing the derived part from the output key gives back the recipient's spend key. The
      // loop stops at the match so that derivation keeps the value the amount decoding below
      // depends on.
      crypto::public_key spend;
      if (crypto::generate_key_derivation(r, keys.m_view_secret_key, derivation) &&
          crypto::derive_subaddress_public_key(coin.key, derivation, i, spend) && spend == want)
      {
        found = true;
        break;
      }
    }
    if (!found)
    {
      error = "output " + std::to_string(i) + " of " + pod_hex(coin.txid) + " does not pay " + w.name +
              " at the intended subaddress";
      return false;
    }

    if (tx.version < 2 || tx.rct_signatures.type == rct::rct_type_null)
    {
      // A coinbase amount is public, and its commitment is formed with the blinding factor 1,
      // which is the scalar these identity bytes encode.
      coin.mask = rct::identity();
      if (tx.vout[i].amount != coin.amount)
      {
        error = "coinbase amount differs from what was recorded";
        return false;
      }
    }
    else
    {
      crypto::ec_scalar scalar;
      crypto::derivation_to_scalar(derivation, i, scalar);
      // decodeRctSimple also recovers the mask, and throws when amount and mask do not reproduce
      // the output's commitment.
      try
      {
        const std::uint64_t amount = rct::decodeRctSimple(
          tx.rct_signatures, reinterpret_cast<const rct::key &>(scalar), static_cast<unsigned>(i), coin.mask, dev);
        if (amount != coin.amount)
        {
          error = "output " + std::to_string(i) + " of " + pod_hex(coin.txid) + " carries " + std::to_string(amount) +
                  ", constructed with " + std::to_string(coin.amount);
          return false;
        }
      }
      catch (const std::exception &e)
      {
        error = std::string("amount does not decode: ") + e.what();
        return false;
      }
    }

    // The one-time key pair is discarded; the call is made for the key image and to prove that the
    // wallet can spend the output.
    keypair eph;
    if (!generate_key_image_helper(keys, w.subaddresses, coin.key, coin.tx_pub, coin.additional_pubs, i, eph,
                                   coin.key_image, dev))
    {
      error = "no key image for output " + std::to_string(i) + " of " + pod_hex(coin.txid);
      return false;
    }
    return true;
  }

  // Selects inputs, draws their rings and signs at exactly the given fee. It marks no coin as
  // spent, so transfer can call it again with another fee before anything is submitted.
  bool fixture_builder::build(std::size_t from_wallet, std::uint32_t major, const std::vector<fixture_destination> &to,
                              const fixture_payment_id &payment_id, std::uint64_t fee, std::vector<std::size_t> &spent,
                              transaction &tx, const crypto::secret_key &tx_key,
                              const std::vector<crypto::secret_key> &additional, std::string &error)
  {
    fixture_wallet &sender = m_wallets.at(from_wallet);
    std::uint64_t needed = fee;
    for (const fixture_destination &d : to)
      needed += d.amount;

    // Oldest spendable coins of the account first.
    const std::uint64_t h = m_chain->height();
    std::uint64_t have = 0;
    spent.clear();
    // Ledger order stands in for age. All minors of the account are eligible, and the indices
    // stored in spent stay valid because coins are appended and not removed.
    for (std::size_t n = 0; n < m_coins.size() && have < needed; ++n)
    {
      const fixture_coin &c = m_coins[n];
      if (c.wallet != from_wallet || c.to.major != major || c.spent || c.in_pool)
        continue;
      // h is the height of the next block. A coinbase from height 5 is skipped at h = 64, since 64
      // < 65, and usable at h = 65.
      if (h < c.height + (c.coinbase ? coinbase_unlock_blocks : spendable_age))
        continue;
      spent.push_back(n);
      have += c.amount;
    }
    if (have < needed)
    {
      error = sender.name + " has " + std::to_string(have) + " spendable in account " + std::to_string(major) +
              ", needs " + std::to_string(needed);
      return false;
    }

    // The RingCT outputs a ring may draw from: the whole chain's, unlocked
    // and at least the spendable age old. The node's unlocked flag follows
    // the unlock time alone, so the age is judged here.
    COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request hreq{};
    COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response hres{};
    // RingCT outputs hide their amounts, so the chain files them all under amount 0.
    hreq.amounts = {0};
    if (!m_chain->get_output_histogram(hreq, hres) || hres.histogram.empty())
    {
      error = "no RingCT outputs to draw rings from";
      return false;
    }
    const std::uint64_t n_outputs = hres.histogram[0].total_instances;

    std::vector<tx_source_entry> sources;
    for (std::size_t n : spent)
    {
      const fixture_coin &c = m_coins[n];
      // The set keeps members distinct and in ascending order, as the offsets stored in an input
      // require. The real output goes in first, so it cannot be drawn as a decoy.
      std::set<std::uint64_t> ring{c.global_index};
      std::uniform_int_distribution<std::uint64_t> pick(0, n_outputs - 1);
      // Repeated and unsuitable draws count as tries too. Without the limit, a young chain with
      // fewer than 16 usable outputs would loop forever.
      for (unsigned tries = 0; ring.size() < ring_size; ++tries)
      {
        if (tries > 100000)
        {
          error = "too few unlocked outputs for a ring of " + std::to_string(ring_size);
          return false;
        }
        // Each draw advances m_rng, so the decoys depend on the seed, the chain and all earlier
        // draws, those of discarded rounds included.
        const std::uint64_t candidate = pick(m_rng);
        if (ring.count(candidate))
          continue;
        COMMAND_RPC_GET_OUTPUTS_BIN::request oreq{};
        COMMAND_RPC_GET_OUTPUTS_BIN::response ores{};
        oreq.outputs.push_back({0, candidate});
        if (m_chain->get_outs(oreq, ores) && ores.outs.size() == 1 && ores.outs[0].unlocked &&
            ores.outs[0].height + spendable_age <= h)
          ring.insert(candidate);
      }
      COMMAND_RPC_GET_OUTPUTS_BIN::request oreq{};
      COMMAND_RPC_GET_OUTPUTS_BIN::response ores{};
      // Requested in set order, so that reply k belongs to the k-th ring member in the loop below.
      for (std::uint64_t g : ring)
        oreq.outputs.push_back({0, g});
      if (!m_chain->get_outs(oreq, ores) || ores.outs.size() != ring.size())
      {
        error = "ring members are not readable";
        return false;
      }
      tx_source_entry src;
      // Tracks the position within the ring. With members 12, 40 and 95 and the real index 40,
      // real_output becomes 1.
      std::size_t k = 0;
      for (std::uint64_t g : ring)
      {
        rct::ctkey member;
        member.dest = rct::pk2rct(ores.outs[k].key);
        member.mask = ores.outs[k].mask;
        if (g == c.global_index)
          src.real_output = k;
        src.outputs.emplace_back(g, member);
        ++k;
      }
      src.real_out_tx_key = c.tx_pub;
      src.real_out_additional_tx_keys = c.additional_pubs;
      src.real_output_in_tx_index = c.out_index;
      src.amount = c.amount;
      src.rct = true;
      // The signer needs the real output's blinding factor to balance the input commitments
      // against the outputs.
      src.mask = c.mask;
      sources.push_back(std::move(src));
    }

    std::vector<tx_destination_entry> dests;
    for (const fixture_destination &d : to)
    {
      tx_destination_entry e;
      e.amount = d.amount;
      e.addr = m_wallets.at(d.wallet).address(d.to);
      e.is_subaddress = d.to.major != 0 || d.to.minor != 0;
      e.original = get_account_address_as_str(m_nettype, e.is_subaddress, e.addr);
      dests.push_back(e);
    }
    // The change, also when it is zero: a transaction needs two outputs.
    tx_destination_entry change;
    // With inputs of 100, payments of 60 and a fee of 5, needed is 65 and the change is 35; the
    // fee is what the outputs leave over.
    change.amount = have - needed;
    change.addr = sender.address({major, 0});
    change.is_subaddress = major != 0;
    change.original = get_account_address_as_str(m_nettype, change.is_subaddress, change.addr);
    // Change goes last, at output index to.size(), which is where transfer records it.
    dests.push_back(change);

    std::vector<std::uint8_t> extra;
    if (!payment_id.hex.empty())
    {
      blobdata nonce;
      // transfer has already limited the length, so 16 digits fill the 8-byte id and the other
      // branch gets 64 digits for 32 bytes. The short id enters in plain form here and is
      // encrypted during construction.
      if (payment_id.hex.size() == 16)
      {
        crypto::hash8 pid;
        larch::from_hex::to_buffer(larch::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(&pid), sizeof(pid)),
                                   larch::span<const char>(payment_id.hex.data(), payment_id.hex.size()));
        set_encrypted_payment_id_to_tx_extra_nonce(nonce, pid);
      }
      else
      {
        crypto::hash pid;
        larch::from_hex::to_buffer(larch::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(&pid), sizeof(pid)),
                                   larch::span<const char>(payment_id.hex.data(), payment_id.hex.size()));
        set_payment_id_to_tx_extra_nonce(nonce, pid);
      }
      if (!add_extra_nonce_to_tx_extra(extra, nonce))
      {
        error = "payment id does not fit the extra field";
        return false;
      }
    }

    // The false near the end turns output shuffling off. Outputs therefore keep the order of
    // dests, and transfer relies on that when it assigns out_index. The last true adds view tags.
    if (!construct_tx_with_tx_key(sender.account.get_keys(), sender.subaddresses, sources, dests, change.addr, extra,
                                  tx, tx_key, additional, true, clsag_bp_plus, false, true))
    {
      error = "the transaction does not build";
      return false;
    }
    return true;
  }

  // Recipients are fixture wallets, so both sides of the payment can be recorded. The ledger
  // changes only after the chain has accepted the transaction.
  bool fixture_builder::transfer(std::size_t from_wallet, std::uint32_t major, const std::vector<fixture_destination> &to,
                                 const fixture_payment_id &payment_id, tx_placement where, crypto::hash &txid,
                                 blobdata &blob, std::string &error)
  {
    if (payment_id.hex.size() != 0 && payment_id.hex.size() != 16 && payment_id.hex.size() != 64)
    {
      error = "a payment id is 16 or 64 hex digits";
      return false;
    }
    // The short id is encrypted with a secret shared with a single recipient, so several
    // recipients would leave its key ambiguous.
    if (payment_id.hex.size() == 16 && to.size() != 1)
    {
      error = "an encrypted payment id needs one recipient";
      return false;
    }

    COMMAND_RPC_GET_BASE_FEE_ESTIMATE::request freq{};
    COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response fres{};
    m_chain->get_fee_estimate(freq, fres);
    // A zero mask means no rounding; 1 keeps the divisions below valid.
    const std::uint64_t q = fres.quantization_mask ? fres.quantization_mask : 1;

    // Drawn once, before the fee rounds, so that each rebuild uses the same transaction keys.
    const crypto::secret_key tx_key = next_tx_key();
    std::vector<crypto::secret_key> additional;
    {
      // The recipients other than the change decide whether each output
      // needs a key of its own.
      std::size_t standard = 0, sub = 0;
      std::set<std::string> seen;
      for (const fixture_destination &d : to)
      {
        const std::string key = std::to_string(d.wallet) + ":" + std::to_string(d.to.major) + ":" + std::to_string(d.to.minor);
        // A recipient listed twice counts once, so two payments to the same subaddress alone do
        // not call for additional keys.
        if (!seen.insert(key).second)
          continue;
        (d.to.major || d.to.minor ? sub : standard) += 1;
      }
      // A lone subaddress is served by the main key. Two different ones need additional keys, and
      // then each output has one: two recipients plus change make three.
      if (sub > 0 && (standard > 0 || sub > 1))
        for (std::size_t i = 0; i < to.size() + 1; ++i)
          additional.push_back(next_tx_key());
    }

    // Build once at a guessed fee, then at the fee the weight asks for.
    std::uint64_t fee = 3000 * fres.fee;
    std::vector<std::size_t> spent;
    transaction tx;
    // A higher fee can pull in another coin and so raise the weight, which is why the check
    // repeats. Coins and rings are chosen afresh each round.
    for (int round = 0; round < 3; ++round)
    {
      // Rounds up to a multiple of q: with q = 10000, a fee of 61234 becomes 70000.
      fee = (fee + q - 1) / q * q;
      if (!build(from_wallet, major, to, payment_id, fee, spent, tx, tx_key, additional, error))
        return false;
      std::uint64_t wanted = get_transaction_weight(tx, get_transaction_blob_size(tx)) * fres.fee;
      wanted = (wanted + q - 1) / q * q;
      // A guess that is too high is kept, not lowered. At a fee rate of 20 and q = 10000, the
      // guess is 60000; a weight of 2200 asks for 44000, rounded to 50000, so the first build
      // stands.
      if (wanted <= fee)
        break;
      fee = wanted;
    }
    blob = tx_to_blob(tx);
    if (!m_chain->add_transaction(blob, where, txid, error))
      return false;

    std::uint64_t paid = 0;
    // Output i pays to[i]. These coins cannot be selected while in_pool is set, and learn_block
    // clears it.
    for (std::size_t i = 0; i < to.size(); ++i)
    {
      fixture_coin c;
      c.wallet = to[i].wallet;
      c.to = to[i].to;
      c.amount = to[i].amount;
      c.txid = txid;
      c.out_index = i;
      c.in_pool = true;
      m_coins.push_back(c);
      paid += to[i].amount;
    }
    std::uint64_t in = 0;
    // Marked at once, before any block is mined, so the next transfer does not pick the same
    // coins.
    for (std::size_t n : spent)
    {
      m_coins[n].spent = true;
      m_coins[n].spent_in_pool = true;
      m_coins[n].spent_by = txid;
      in += m_coins[n].amount;
    }
    // Uses the fee carried by the built transaction. A zero-change output still exists on the
    // chain but gets no ledger entry, as it has nothing to spend.
    const std::uint64_t change = in - paid - get_tx_fee_or_zero(tx);
    if (change > 0)
    {
      fixture_coin c;
      c.wallet = from_wallet;
      c.to = {major, 0};
      c.amount = change;
      c.txid = txid;
      c.out_index = to.size();
      c.in_pool = true;
      m_coins.push_back(c);
    }
    // Payments back to the sender's own wallet are left out. The id is kept in plain form even
    // when the transaction carries it encrypted, and learn_block sets the height later.
    if (!payment_id.hex.empty())
      for (const fixture_destination &d : to)
        if (d.wallet != from_wallet)
        {
          fixture_payment p;
          p.wallet = d.wallet;
          p.to = d.to;
          p.payment_id = payment_id.hex;
          p.encrypted = payment_id.hex.size() == 16;
          p.amount = d.amount;
          p.txid = txid;
          m_payments.push_back(p);
        }
    // Stays listed until learn_block finds the id in a block.
    m_pool.push_back(txid);
    return true;
  }
}
