// Serialized transactions through the core's intake and relayed batches
// through its relay report, on one core whose store holds the ring members of
// two valid 2-in/2-out ring-16 CLSAG/BP+ transactions. Either may refuse
// anything; neither may crash or let an exception out of the intake. After
// every call the verdict must agree with the flags, the pool and the events
// the chain's listener received, and the pool's indices with the store.
//
// Input: up to six calls, run in order on an emptied pool, so that a later
// call meets what an earlier one left. Each call is a flag byte (bits 0-2:
// relay method modulo 6; bit 3: relayed; bit 4: a relayed batch instead of
// one incoming transaction; bits 5-6: the batch's number of blobs) and then
// one blob, or that many blobs for a batch. A blob is a selector byte (bits
// 0-1: 0 raw bytes, 1 and 2 the valid transactions, 3 a transaction the
// chain holds; bit 2: the blob one byte over the size limit instead) and then,
// raw, a 16-bit little-endian length and that many bytes, or otherwise a
// count (modulo 16) of (offset high, offset low, xor) triples applied to the
// chosen blob, which reaches the checks with blobs that still parse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../unit/cryptonote_node/core_tx_intake_node.h"
#include "../unit/tx_pool/pool_invariants.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "pool_fuzz_clock.h"
#include "quiet_logs.h"

namespace
{
  using namespace cryptonote;

  using pool_fuzz_clock::fixed_now_us;
  using pool_fuzz_clock::next_word;
  using pool_fuzz_clock::word_state;

  [[noreturn]] void fail(const std::string &why)
  {
    std::fprintf(stderr, "fuzz_core_incoming_tx: %s\n", why.c_str());
    std::abort();
  }

  struct fixture
  {
    std::unique_ptr<core_txin_test::intake_node> node;
    core_txin_test::event_recorder events;
    blobdata chosen[4];
    blobdata oversize;

    fixture()
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      fuzz::build_logs_but_write_none({"default", "blockchain", "blockchain.db.lmdb", "blockchain.db", "global",
                                       "verify", "txpool", "perf.txpool", "serialization", "ringct", "cn"});
      set_chain_clock_us(&fixed_now_us);
      set_pool_random_words(&next_word);
      node.reset(new core_txin_test::intake_node("fuzz_core_incoming_tx", 2, 110));
      events.listen_to(chain());
      chosen[1] = tx_to_blob(node->valid[0]);
      chosen[2] = tx_to_blob(node->valid[1]);
      // A transaction of the chain: the ring members' block holds some.
      for (uint64_t h = chain().get_current_blockchain_height(); h-- > 0 && chosen[3].empty();)
      {
        const block b = chain().get_db().get_block_from_height(h);
        if (!b.tx_hashes.empty() && !chain().get_db().get_tx_blob(b.tx_hashes[0], chosen[3]))
          fail("a stored transaction has no blob");
      }
      if (chosen[3].empty())
        fail("the chain holds no transaction");
      oversize.assign(get_max_tx_size() + 1, '\0');
      // Both must enter, or the fuzzer would never reach its later steps
      // with them.
      for (int i = 1; i <= 2; ++i)
      {
        tx_verification_context tvc{};
        if (!node->core().handle_incoming_tx(chosen[i], tvc, relay_method::fluff, false) || !tvc.m_added_to_pool)
          fail("a valid transaction was refused");
      }
      empty_pool();
    }

    tx_memory_pool &pool() { return node->pool(); }
    Blockchain &chain() { return node->chain(); }

    void check_invariants(const char *when)
    {
      const std::string fault = pool_test::pool_invariant_faults(pool(), chain());
      if (!fault.empty())
        fail(std::string(when) + ": " + fault);
    }

    // Every input starts from an empty pool with no cached verdicts and no
    // events, so that it does not depend on the inputs before it.
    void empty_pool()
    {
      std::vector<crypto::hash> ids;
      pool().get_transaction_hashes(ids, true);
      for (const crypto::hash &id : ids)
        if (!pool_test::take_out(pool(), id, true))
          fail("a stored transaction cannot be taken out");
      if (pool().get_pool_tx_count(true) != 0)
        fail("the pool is not empty after taking every transaction out");
      check_invariants("after emptying the pool");
      pool().on_chain_block_added(chain().get_current_blockchain_height(), chain().get_db().top_block_hash());
      events.take();
    }

    // Every pool record, by id.
    std::map<crypto::hash, txpool_tx_meta_t> records()
    {
      std::map<crypto::hash, txpool_tx_meta_t> out;
      chain().get_db().for_all_txpool_txes(
          [&](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *) {
            out[id] = meta;
            return true;
          },
          false, relay_category::all);
      return out;
    }
  };

  fixture &shared()
  {
    static fixture f;
    return f;
  }

  struct reader
  {
    const uint8_t *data;
    const uint8_t *end;
    bool more() const { return data != end; }
    uint8_t byte() { return data == end ? 0 : *data++; }
  };

  // The next blob; false when the input holds none.
  bool next_blob(reader &in, const fixture &f, blobdata &blob)
  {
    if (!in.more())
      return false;
    const uint8_t selector = in.byte();
    if (selector & 4)
    {
      blob = f.oversize;
      return true;
    }
    const int which = selector & 3;
    if (which != 0)
    {
      blob = f.chosen[which];
      size_t patches = in.byte() % 16;
      while (patches-- && in.end - in.data >= 3)
      {
        const size_t offset = (size_t(in.data[0]) << 8 | in.data[1]) % blob.size();
        blob[offset] = static_cast<char>(blob[offset] ^ in.data[2]);
        in.data += 3;
      }
      return true;
    }
    if (in.end - in.data < 2)
      return false;
    size_t length = in.data[0] | size_t(in.data[1]) << 8;
    in.data += 2;
    if (length > size_t(in.end - in.data))
      length = size_t(in.end - in.data);
    blob.assign(reinterpret_cast<const char *>(in.data), length);
    in.data += length;
    return true;
  }

  bool parses(const blobdata &blob, transaction &tx, crypto::hash &id)
  {
    return parse_and_validate_tx_from_blob(blob, tx, id, true);
  }

  bool flags_clear(const tx_verification_context &tvc)
  {
    tx_verification_context clear{};
    return std::memcmp(&clear, &tvc, sizeof(tvc)) == 0;
  }

  void one_incoming(fixture &f, const blobdata &blob, relay_method method, bool relayed)
  {
    transaction tx;
    crypto::hash id{};
    const bool parsed = blob.size() <= get_max_tx_size() && parses(blob, tx, id);
    const bool known =
        parsed && (f.pool().have_tx(id, relay_category::broadcasted_or_none) || f.chain().have_tx(id));
    const uint64_t count_before = f.pool().get_pool_tx_count(true);

    tx_verification_context tvc;
    std::memset(&tvc, 0xff, sizeof(tvc));
    tvc.m_relay = relay_method::block;
    const bool in = f.node->core().handle_incoming_tx(blob, tvc, method, relayed);
    const auto batches = f.events.take();

    if (!parsed)
    {
      tx_verification_context expected{};
      expected.m_verification_failed = true;
      expected.m_too_big = blob.size() > get_max_tx_size();
      if (in || std::memcmp(&expected, &tvc, sizeof(tvc)) != 0)
        fail("a blob refused before the pool has other flags than its reason's");
      if (!batches.empty() || f.pool().get_pool_tx_count(true) != count_before)
        fail("a blob refused before the pool changed the pool or published");
      return;
    }
    if (known && (!in || !flags_clear(tvc) || !batches.empty() || f.pool().get_pool_tx_count(true) != count_before))
      fail("a transaction the node holds publicly was not simply known");
    if (in && !known &&
        (tvc.m_verification_failed || tvc.m_verification_impossible || !f.pool().have_tx(id, relay_category::all)))
      fail("success without the transaction in the pool, or with a verdict against it");
    if (tvc.m_added_to_pool && !f.pool().have_tx(id, relay_category::all))
      fail("added to the pool, but the pool does not hold it");
    if (batches.size() > 1 || (batches.size() == 1 && batches[0].size() != 1))
      fail("one arrival published more than one event");
    if (batches.size() == 1)
    {
      const txpool_event &e = batches[0][0];
      if (!e.res || e.hash != id || e.blob_size != blob.size() || e.weight != get_transaction_weight(tx, blob.size()))
        fail("the event does not describe the arrival");
      if (tvc.m_verification_failed || !matches_category(tvc.m_relay, relay_category::broadcasted_or_none))
        fail("an event for a refused or private arrival");
      if (!f.pool().have_tx(id, relay_category::broadcasted_or_none))
        fail("an event for a transaction the pool does not hold publicly");
    }
  }

  void one_batch(fixture &f, const std::vector<blobdata> &blobs, relay_method method)
  {
    bool all_parse = true;
    std::vector<crypto::hash> ids;
    for (const blobdata &blob : blobs)
    {
      transaction tx;
      crypto::hash id{};
      if (!parses(blob, tx, id))
        all_parse = false;
      ids.push_back(id);
    }
    const auto before = f.records();

    f.node->core().on_transactions_relayed(larch::span<const blobdata>(blobs.data(), blobs.size()), method);
    const auto batches = f.events.take();
    const auto after = f.records();

    if (!all_parse)
    {
      if (!batches.empty())
        fail("a batch with a bad blob published");
      if (before.size() != after.size())
        fail("a batch with a bad blob changed the pool");
      for (const auto &r : before)
      {
        const auto it = after.find(r.first);
        if (it == after.end() || std::memcmp(&it->second, &r.second, sizeof(r.second)) != 0)
          fail("a batch with a bad blob changed a pool record");
      }
      return;
    }
    // What must become public: the first mention of a transaction the pool
    // held privately, when the method is public.
    std::vector<bool> expected(ids.size(), false);
    const bool public_method = method == relay_method::fluff || method == relay_method::block;
    for (size_t i = 0; i < ids.size(); ++i)
    {
      const auto it = before.find(ids[i]);
      const bool first = std::find(ids.begin(), ids.begin() + i, ids[i]) == ids.begin() + i;
      expected[i] = public_method && first && it != before.end() &&
                    !matches_category(it->second.get_relay_method(), relay_category::broadcasted);
    }
    const bool any = std::find(expected.begin(), expected.end(), true) != expected.end();
    if (!any)
    {
      if (!batches.empty())
        fail("a batch that made nothing public published");
      return;
    }
    if (batches.size() != 1 || batches[0].size() != ids.size())
      fail("a batch that made transactions public did not publish one event per blob");
    for (size_t i = 0; i < ids.size(); ++i)
    {
      const txpool_event &e = batches[0][i];
      if (e.hash != ids[i] || e.blob_size != blobs[i].size() || e.res != expected[i])
        fail("an event of the batch does not describe its blob");
      if (e.res && !f.pool().have_tx(ids[i], relay_category::broadcasted))
        fail("a transaction published as public is not public in the pool");
    }
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // The system's RandomX library loses its cache record when a cache in
  // large pages cannot be had, which the leak check would report: the
  // chain's start-up hashes, so this process asks for ordinary pages only.
  setenv("CORVAN_RANDOMX_UMASK", "1", 1);
  shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fixture &f = shared();
  word_state = 0;
  reader in{data, data + size};
  for (int calls = 0; calls < 6 && in.more(); ++calls)
  {
    const uint8_t flags = in.byte();
    const relay_method method = static_cast<relay_method>((flags & 7) % 6);
    if (flags & 0x10)
    {
      std::vector<blobdata> blobs((flags >> 5) & 3);
      for (blobdata &blob : blobs)
        if (!next_blob(in, f, blob))
          blob.clear();
      one_batch(f, blobs, method);
    }
    else
    {
      blobdata blob;
      if (!next_blob(in, f, blob))
        break;
      one_incoming(f, blob, method, (flags & 8) != 0);
    }
    f.check_invariants("after a call");
  }
  f.empty_pool();
  return 0;
}

