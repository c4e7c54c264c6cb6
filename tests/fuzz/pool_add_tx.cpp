// Transactions from a peer or from a block through the pool's admission, into
// the real pool beside a chain whose store holds the ring members of two
// valid 2-in/2-out ring-16 CLSAG/BP+ transactions. Admission may refuse
// anything; it must never crash, its verdict must agree with its flags and
// with the store, and the pool's indices must agree with the store after
// every offer.
//
// Input: up to four offers, admitted in order into an emptied pool, so that
// one input can make an offer conflict with an earlier one. Each offer is a
// flag byte (bits 0-2: relay method modulo 6, block = kept by block; bit 3:
// relayed; bit 4: patched; bit 5: which valid transaction) and then either,
// unpatched, a 16-bit little-endian length and that many bytes of blob, or,
// patched, a count (modulo 16) of (offset high, offset low, xor) triples
// applied to the chosen valid transaction's blob, which reaches the input
// checks with blobs that still parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../unit/tx_pool/pool_invariants.h"
#include "../unit/tx_pool/standalone_pool.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "pool_fuzz_clock.h"
#include "quiet_logs.h"

namespace
{
  using namespace cryptonote;

  using pool_fuzz_clock::fixed_now_us;
  using pool_fuzz_clock::next_word;
  using pool_fuzz_clock::word_state;

  struct fixture
  {
    std::unique_ptr<standalone::pool_node> node;
    std::vector<blobdata> valid;

    fixture()
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      fuzz::build_logs_but_write_none({"default", "blockchain", "blockchain.db.lmdb", "blockchain.db", "global",
                                       "verify", "txpool", "perf.txpool", "serialization", "ringct", "cn"});
      set_chain_clock_us(&fixed_now_us);
      set_pool_random_words(&next_word);
      node.reset(new standalone::pool_node("fuzz_pool_add_tx", 2, 71));
      for (const transaction &tx : node->valid)
        valid.push_back(tx_to_blob(tx));
      // Both must pass admission, or the fuzzer would never reach its
      // later steps with them.
      for (const blobdata &blob : valid)
      {
        transaction tx;
        tx_verification_context tvc{};
        if (!parse_and_validate_tx_from_blob(blob, tx) ||
            !pool().add_tx(tx, get_transaction_hash(tx), blob, get_transaction_weight(tx, blob.size()), tvc,
                           relay_method::fluff, false, 16) ||
            !tvc.m_added_to_pool)
          fail("a valid transaction was refused");
      }
      empty_pool();
    }

    tx_memory_pool &pool() { return node->pool(); }
    Blockchain &chain() { return node->chain(); }

    [[noreturn]] static void fail(const std::string &why)
    {
      std::fprintf(stderr, "fuzz_pool_add_tx: %s\n", why.c_str());
      std::abort();
    }

    void check_invariants(const char *when)
    {
      const std::string fault = pool_test::pool_invariant_faults(pool(), chain());
      if (!fault.empty())
        fail(std::string(when) + ": " + fault);
    }

    // Every input starts from an empty pool with no cached verdicts, so that
    // it does not depend on the inputs before it.
    void empty_pool()
    {
      std::vector<crypto::hash> ids;
      pool().get_transaction_hashes(ids, true);
      for (const crypto::hash &id : ids)
        if (!node->take_out(id))
          fail("a stored transaction cannot be taken out");
      if (pool().get_pool_tx_count(true) != 0)
        fail("the pool is not empty after taking every transaction out");
      check_invariants("after emptying the pool");
      pool().on_chain_block_added(chain().get_current_blockchain_height(), chain().get_db().top_block_hash());
    }
  };

  fixture &shared()
  {
    static fixture f;
    return f;
  }

  // The next offer's blob; false when the input holds no further offer.
  bool next_offer(const uint8_t *&data, const uint8_t *end, const fixture &f, uint8_t &flags, blobdata &blob)
  {
    if (data == end)
      return false;
    flags = *data++;
    if (flags & 0x10)
    {
      blob = f.valid[(flags >> 5) & 1];
      if (data == end)
        return true;
      size_t patches = *data++ % 16;
      while (patches-- && end - data >= 3)
      {
        const size_t offset = (size_t(data[0]) << 8 | data[1]) % blob.size();
        blob[offset] = static_cast<char>(blob[offset] ^ data[2]);
        data += 3;
      }
      return true;
    }
    if (end - data < 2)
      return false;
    size_t length = data[0] | size_t(data[1]) << 8;
    data += 2;
    if (length > size_t(end - data))
      length = size_t(end - data);
    blob.assign(reinterpret_cast<const char *>(data), length);
    data += length;
    return true;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fixture &f = shared();
  word_state = 0;
  const uint8_t *const end = data + size;
  uint8_t flags = 0;
  blobdata blob;
  for (int offers = 0; offers < 4 && next_offer(data, end, f, flags, blob); ++offers)
  {
    transaction tx;
    if (!parse_and_validate_tx_from_blob(blob, tx))
      continue;
    const crypto::hash id = get_transaction_hash(tx);
    const size_t weight = get_transaction_weight(tx, blob.size());
    const relay_method method = static_cast<relay_method>((flags & 7) % 6);
    const bool known = f.pool().have_tx(id, relay_category::all);
    tx_verification_context tvc{};
    bool in = false;
    try
    {
      in = f.pool().add_tx(tx, id, blob, weight, tvc, method, (flags & 8) != 0, 16);
    }
    catch (const std::exception &)
    {
      // Admission lets the exceptions of the checks it calls reach its
      // caller; the pool must still agree with the store.
      f.check_invariants("after an exception from add_tx");
      continue;
    }
    if (in == tvc.m_verification_failed)
      fixture::fail("the result and the failure flag disagree");
    if (in != f.pool().have_tx(id, relay_category::all) && (in || !known))
      fixture::fail("the result disagrees with the store");
    if (tvc.m_added_to_pool && (!in || known))
      fixture::fail("added to the pool, but the pool held it before or does not hold it now");
    f.check_invariants("after add_tx");
  }
  f.empty_pool();
  return 0;
}
