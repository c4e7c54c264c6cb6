// An alternative block from a peer, through the chain's alternative-block
// handling on a fixture chain over a real store: a main chain of 6 and a
// two-block branch from height 3. Every input ends in a verdict or a
// refusal; a crash, a sanitizer report, or a verdict that contradicts its
// flags is a fault.
//
// Input: a first byte with the top bit set makes the rest the block blob
// itself. Otherwise the byte names a parent (modulo the fixture's eight known
// blocks), the fixture makes a valid block on it, and the rest of the input
// is laid over that block's blob from the offset the second byte gives, each
// input byte XORed into the blob's: most inputs are near-valid blocks.
//
// A block kept as alternative is removed again, and a switch has the fixture
// rebuilt, so that every input meets the same chain.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../unit/blockchain/block_maker.h"
#include "fuzz_temp_folder.h"
#include "misc_log_ex.h"
#include "quiet_logs.h"

namespace cryptonote
{
  struct fuzz_alt_tag;

  template <>
  struct blockchain_test_access<fuzz_alt_tag>
  {
    static bool handle(Blockchain &bc, const block &b, block_verification_context &bvc)
    {
      pool_supplement none;
      return bc.handle_alternative_block(b, get_block_hash_value(b), bvc, none);
    }
  };
}

namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::fuzz_alt_tag>;
  using chain_rig_test::made_block;

  uint64_t fixed_now() { return 1700000000; }

  struct fixture;
  fixture &state();

  struct fixture
  {
    fixture()
    {
      fuzz::build_logs_but_write_none(
          {"default", "blockchain", "verify", "global", "txpool", "blockchain.db.lmdb", "blockchain.db", "hardfork"});
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      cryptonote::set_chain_clock(&fixed_now);
      folder = fuzz::temp_folder("fuzz_chain_alt");
      build();
    }

    void build()
    {
      maker.reset(new chain_rig_test::block_maker());
      maker->attach_chain({{1, 0, 0}}, folder + "/lmdb");
      known.assign(1, chain_rig_test::block_maker::genesis());
      for (int i = 0; i < 5; ++i)
      {
        known.push_back(maker->make_block_on_top());
        maker->store_block(known.back());
      }
      crypto::hash parent = known[2].id;
      for (int i = 0; i < 2; ++i)
      {
        const made_block m = maker->make_block(parent, {}, maker->parent_of(parent).b.timestamp + 121);
        cryptonote::block_verification_context bvc{};
        if (!handle(m.b, bvc))
          abort();
        known.push_back(m);
        parent = m.id;
      }
      top = maker->chain().get_tail_id();
      alt_count = maker->db().get_alt_block_count();
    }

    bool handle(const cryptonote::block &b, cryptonote::block_verification_context &bvc)
    {
      cryptonote::Blockchain &chain = maker->chain();
      chain.prepare_handle_single_incoming_block(0);
      bool ok = false;
      try
      {
        ok = access::handle(chain, b, bvc);
      }
      catch (const std::exception &)
      {
        // A store refusal ends as a failed block at the caller.
        ok = false;
      }
      chain.cleanup_handle_incoming_blocks();
      return ok;
    }

    std::string folder;
    std::unique_ptr<chain_rig_test::block_maker> maker;
    std::vector<made_block> known;
    crypto::hash top{};
    uint64_t alt_count = 0;
  };

  fixture &state()
  {
    static fixture *f = new fixture();
    return *f;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  fixture &f = state();
  cryptonote::blobdata blob;
  if (data[0] & 0x80)
  {
    blob.assign(reinterpret_cast<const char *>(data + 1), size - 1);
  }
  else
  {
    const made_block &parent = f.known[data[0] % f.known.size()];
    const made_block m = f.maker->make_block(parent.id, {}, parent.b.timestamp + 60 + data[1]);
    f.maker->known.erase(m.id);
    blob = m.blob;
    const size_t offset = blob.empty() ? 0 : data[1] % blob.size();
    for (size_t i = 2; i < size && offset + i - 2 < blob.size(); ++i)
      blob[offset + i - 2] = static_cast<char>(blob[offset + i - 2] ^ data[i]);
  }

  cryptonote::block b;
  if (!cryptonote::parse_and_validate_block_from_blob(larch::to_span(blob), b))
    return 0;
  cryptonote::block_verification_context bvc{};
  const bool ok = f.handle(b, bvc);
  // An orphan is the one acceptance without the block kept or switched to;
  // a refusal never claims the main chain.
  if (bvc.m_marked_orphaned && (!ok || bvc.m_verification_failed || bvc.m_added_to_main_chain))
    abort();
  if (!ok && bvc.m_added_to_main_chain)
    abort();
  if (bvc.m_bad_pow && !bvc.m_verification_failed)
    abort();

  // A block kept as alternative is taken out again; a switch costs a new
  // fixture.
  if (f.maker->chain().get_tail_id() != f.top)
  {
    f.build();
  }
  else if (f.maker->db().get_alt_block_count() != f.alt_count)
  {
    f.maker->db().batch_start(1, 0);
    f.maker->db().remove_alt_block(cryptonote::get_block_hash_value(b));
    f.maker->db().batch_stop();
    if (f.maker->db().get_alt_block_count() != f.alt_count)
      f.build();
  }
  return 0;
}
