// A peer's object request against a small chain with the real pool: main
// chain blocks holding version 1 and RingCT transactions, and alternative
// blocks beside them. Every requested id is either served, in request order
// with the stored blob and its transactions, or listed as missed; the reply
// carries the chain height, and nothing else.
//
// Input: a flag byte (bit 0: pruned), then the ids: a byte with the top bit
// set names this fixture's known block (byte & 0x7f) modulo their count,
// main-chain and alternative blocks alike; any other byte is followed by 32
// bytes of a foreign id (cut short at the end of the input).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../unit/blockchain/block_maker.h"
#include "cryptonote_basic/block_utils.h"
#include "fuzz_temp_folder.h"
#include "quiet_logs.h"

namespace
{
  constexpr size_t main_blocks = 12;

  struct known_block
  {
    crypto::hash id;
    bool main;
    chain_rig_test::made_block made;
  };

  struct fixture
  {
    fixture()
    {
      fuzz::build_logs_but_write_none({"default", "blockchain", "txpool", "verify", "blockchain.db.lmdb",
                                       "blockchain.db", "serialization"});
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      folder = fuzz::temp_folder("fuzz_chain_get_objects");
      maker.attach_chain({{1, 0, 0}, {16, 1, 0}}, folder + "/lmdb");
      known.push_back({maker.genesis().id, true, maker.genesis()});

      // The synthetic chain's transactions: version 1 at heights 1, 4, 7,
      // 10 and RingCT at 3, 7, 11.
      db_test::chain_shape shape;
      shape.v2_from = 2;
      shape.v1_every = 3;
      shape.v2_every = 4;
      const std::vector<db_test::chain_block> synthetic = db_test::make_chain(main_blocks + 1, shape, 67);
      for (size_t h = 1; h <= main_blocks; ++h)
      {
        std::vector<cryptonote::transaction> txs;
        for (const auto &tx : synthetic[h].txs)
          txs.push_back(tx.first);
        const chain_rig_test::made_block m = maker.make_block_on_top(txs);
        maker.store_block(m);
        known.push_back({m.id, true, m});
      }
      // Two alternative blocks from height 5, in the alternative store only.
      chain_rig_test::made_block parent = known[5].made;
      for (int i = 0; i < 2; ++i)
      {
        const chain_rig_test::made_block a = maker.make_block(parent.id, {}, parent.b.timestamp + 1);
        cryptonote::db_wtxn_guard guard(maker.db());
        const cryptonote::alt_block_data_t data{a.height, a.blob.size(), a.height + 1, 0, a.coins};
        maker.db().add_alt_block(a.id, data, cryptonote::blobdata_ref(a.blob.data(), a.blob.size()));
        known.push_back({a.id, false, a});
        parent = a;
      }
    }

    std::string folder;
    chain_rig_test::block_maker maker;
    std::vector<known_block> known;
  };

  fixture &state()
  {
    // Left open for the process's life; only its folder goes at the exit.
    static fixture *f = new fixture();
    return *f;
  }

  void check(bool ok)
  {
    if (!ok)
      __builtin_trap();
  }

  // What the store holds for a served transaction, as the flag asks for it.
  void check_tx(fixture &f, const crypto::hash &id, const cryptonote::tx_blob_entry &served, bool prune)
  {
    cryptonote::blobdata whole;
    check(f.maker.db().get_tx_blob(id, whole));
    if (!prune || cryptonote::is_v1_tx_blob(cryptonote::blobdata_ref(whole.data(), whole.size())))
    {
      check(served.blob == whole);
      check(served.prunable_hash == crypto::null_hash);
      return;
    }
    cryptonote::blobdata pruned;
    crypto::hash prunable_hash;
    check(f.maker.db().get_pruned_tx_blob(id, pruned));
    check(f.maker.db().get_prunable_tx_hash(id, prunable_hash));
    check(served.blob == pruned);
    check(served.prunable_hash == prunable_hash);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fixture &f = state();
  if (size == 0)
    return 0;

  cryptonote::NOTIFY_REQUEST_GET_OBJECTS::request req;
  req.prune = data[0] & 1;
  std::vector<const known_block *> named;
  for (size_t i = 1; i < size;)
  {
    const uint8_t b = data[i++];
    if (b & 0x80)
    {
      const known_block &k = f.known[(b & 0x7f) % f.known.size()];
      req.blocks.push_back(k.id);
      named.push_back(&k);
      continue;
    }
    crypto::hash id{};
    const size_t n = std::min<size_t>(sizeof(id.data), size - i);
    std::memcpy(id.data, data + i, n);
    i += n;
    req.blocks.push_back(id);
    named.push_back(nullptr);
  }

  cryptonote::NOTIFY_RESPONSE_GET_OBJECTS::request rsp;
  check(f.maker.chain().handle_get_objects(req, rsp));
  check(rsp.current_blockchain_height == main_blocks + 1);

  size_t served = 0, missed = 0;
  for (size_t i = 0; i < req.blocks.size(); ++i)
  {
    // A foreign id may by chance be one of the fixture's.
    const known_block *k = named[i];
    if (!k)
      for (const known_block &candidate : f.known)
        if (candidate.id == req.blocks[i])
          k = &candidate;
    if (!k || !k->main)
    {
      check(missed < rsp.missed_ids.size() && rsp.missed_ids[missed] == req.blocks[i]);
      ++missed;
      continue;
    }
    check(served < rsp.blocks.size());
    const cryptonote::block_complete_entry &e = rsp.blocks[served++];
    check(e.pruned == req.prune);
    check(e.block == k->made.blob);
    check(e.block_weight == (req.prune ? f.maker.db().get_block_weight(k->made.height) : 0));
    const std::vector<crypto::hash> &tx_ids = k->made.b.tx_hashes;
    check(e.txs.size() == tx_ids.size());
    for (size_t t = 0; t < tx_ids.size(); ++t)
      check_tx(f, tx_ids[t], e.txs[t], req.prune);
  }
  check(served == rsp.blocks.size());
  check(missed == rsp.missed_ids.size());
  return 0;
}
