// A block from a peer, with the transactions that came with it, through the
// chain's one door: add_new_block on a fixture chain (the genesis block over
// a real store, fixed difficulty 1), inside an intake batch that is aborted
// after every run. Whatever the bytes, the call returns a verdict, and the
// aborted batch leaves the store exactly as it was.
//
// Input: a count byte (modulo 4) of supplement transactions, each a 16-bit
// little-endian length and that many bytes of a transaction blob (cut short at
// the end of the input); the rest is the block blob. Blobs that do not parse
// are left out, as the core leaves them out before the chain sees them.
//
// With CORVAN_FUZZ_CHAIN_ACCEPT_SEEDS=<folder> the target writes its seeds
// there and exits: a block that joins the fixture chain, alone and with a
// supplement.

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "../unit/blockchain/block_maker.h"
#include "../unit/cryptonote_basic/tx_samples.h"
#include "cryptonote_basic/block_utils.h"
#include "fuzz_temp_folder.h"
#include "quiet_logs.h"

namespace cryptonote
{
  struct fuzz_accept_tag;

  template <>
  struct blockchain_test_access<fuzz_accept_tag>
  {
    // Fails the batch, as a failed store write would, so that the clean-up
    // aborts it; then the chain's memory of the top follows the store back.
    static void fail_batch(Blockchain &bc) { bc.m_batch_success = false; }
    static void follow_store(Blockchain &bc)
    {
      bc.m_hardfork->reorganize_from_chain_height(bc.m_db->height());
      bc.update_next_cumulative_weight_limit();
      bc.m_invalid_blocks.clear();
    }
  };
}

namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::fuzz_accept_tag>;

  struct fixture
  {
    fixture()
    {
      fuzz::build_logs_but_write_none(
          {"default", "blockchain", "verify", "global", "txpool", "blockchain.db.lmdb", "blockchain.db", "ringct"});
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      maker.attach_chain({{1, 0, 0}}, fuzz::temp_folder("fuzz_chain_accept") + "/lmdb");
      if (!maker.pool().init())
        __builtin_trap();
      height = maker.db().height();
      top = maker.db().top_block_hash();
    }

    chain_rig_test::block_maker maker;
    uint64_t height = 0;
    crypto::hash top{};
  };

  fixture &state()
  {
    static fixture f;
    return f;
  }

  void check(bool ok)
  {
    if (!ok)
      __builtin_trap();
  }

  std::string input_of(const std::vector<cryptonote::blobdata> &txs, const cryptonote::blobdata &block)
  {
    std::string in(1, static_cast<char>(txs.size()));
    for (const cryptonote::blobdata &t : txs)
    {
      in.push_back(static_cast<char>(t.size() & 0xff));
      in.push_back(static_cast<char>(t.size() >> 8));
      in += t;
    }
    return in + block;
  }

  void write_seeds(const char *dir)
  {
    fixture &f = state();
    std::mt19937_64 rng(66);
    const cryptonote::transaction tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 1, 2, 2);
    const chain_rig_test::made_block alone = f.maker.make_block_on_top();
    const chain_rig_test::made_block with_tx = f.maker.make_block_on_top({tx});
    boost::filesystem::create_directories(dir);
    std::ofstream(std::string(dir) + "/joins", std::ios::binary) << input_of({}, alone.blob);
    std::ofstream(std::string(dir) + "/with_supplement", std::ios::binary)
        << input_of({cryptonote::tx_to_blob(tx)}, with_tx.blob);
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  if (const char *dir = std::getenv("CORVAN_FUZZ_CHAIN_ACCEPT_SEEDS"))
  {
    write_seeds(dir);
    std::exit(0);
  }
  state();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fixture &f = state();
  if (size < 1)
    return 0;
  size_t at = 1;
  cryptonote::pool_supplement supplement;
  for (unsigned i = 0; i < (data[0] & 3u); ++i)
  {
    if (size - at < 2)
      return 0;
    const size_t len = std::min<size_t>(data[at] | (size_t(data[at + 1]) << 8), size - at - 2);
    at += 2;
    cryptonote::transaction tx;
    crypto::hash id;
    if (cryptonote::parse_and_validate_tx_from_blob(
            cryptonote::blobdata_ref(reinterpret_cast<const char *>(data + at), len), tx, id))
      supplement.txs_by_txid.emplace(
          id, std::make_pair(tx, cryptonote::blobdata(reinterpret_cast<const char *>(data + at), len)));
    at += len;
  }
  cryptonote::block b;
  if (!cryptonote::parse_and_validate_block_from_blob(
          cryptonote::blobdata_ref(reinterpret_cast<const char *>(data + at), size - at), b))
    return 0;

  cryptonote::Blockchain &chain = f.maker.chain();
  chain.prepare_handle_single_incoming_block(size);
  cryptonote::block_verification_context bvc{};
  const bool added = chain.add_new_block(b, bvc, supplement);
  // A verdict: joined means no failure flag, and a failure never joins.
  check(!(added && bvc.m_verification_failed));
  check(!bvc.m_added_to_main_chain || added);
  access::fail_batch(chain);
  check(chain.cleanup_handle_incoming_blocks());
  access::follow_store(chain);

  check(f.maker.db().height() == f.height);
  check(f.maker.db().top_block_hash() == f.top);
  check(chain.get_alternative_blocks_count() == 0);
  check(f.maker.pool().get_pool_tx_count(true) == 0);
  return 0;
}
