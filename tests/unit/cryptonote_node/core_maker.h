// A node core brought up by its own start-up, as a host brings it up: the
// core's options parsed from a command line for the regression-test network
// with fixed difficulty 1, offline, without update checks and without DNS,
// over LMDB in a data folder, under a pinned chain clock. Free of
// GoogleTest, so that benchmarks and fuzz targets share it; core_rig.h puts
// the tests' fixture on top.
#pragma once

#include <stdint.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "../cryptonote_core/one_block_frame.h"
#include "../cryptonote_core/pinned_chain_clock.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/tx_pool.h"
#include "misc_log_ex.h"

namespace cryptonote
{
  struct core_rig_tag;

  template <>
  struct core_test_access<core_rig_tag>
  {
    static Blockchain &chain(core &c) { return c.chain; }
    static tx_memory_pool &pool(core &c) { return c.pool; }
    static cryptonote::miner &miner(core &c) { return c.miner; }
  };
}

namespace core_test
{
  // The time the rig's clock shows when a rig starts, in seconds.
  constexpr uint64_t rig_start_seconds = 1700000000;

  // Every "now" of the chain, the pool and the core reads this clock while
  // it is pinned.
  struct pinned_clock
  {
    static void pin(uint64_t seconds = rig_start_seconds)
    {
      set(seconds);
      chain_clock_test::pin();
    }
    static void unpin() { chain_clock_test::unpin(); }
    static void set(uint64_t seconds) { chain_clock_test::pinned_us() = seconds * 1000000; }
    static void step(uint64_t seconds) { chain_clock_test::pinned_us() += seconds * 1000000; }
    static uint64_t now() { return chain_clock_test::pinned_us() / 1000000; }
  };

  // The core's options, the miner's and the store's, parsed from `args` as
  // a host parses its command line.
  inline boost::program_options::variables_map parse_core_options(const std::vector<std::string> &args)
  {
    boost::program_options::options_description desc;
    cryptonote::core::init_options(desc);
    boost::program_options::variables_map vm;
    boost::program_options::store(boost::program_options::command_line_parser(args).options(desc).run(), vm);
    boost::program_options::notify(vm);
    return vm;
  }

  // The rig's command line over `data_dir`, then `extra`.
  inline std::vector<std::string> rig_arguments(const std::string &data_dir, const std::vector<std::string> &extra = {})
  {
    std::vector<std::string> args{"--regtest",       "--fixed-difficulty", "1",          "--offline",
                                  "--check-updates", "disabled",           "--data-dir", data_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // One core at a time over one data folder.
  class core_maker
  {
  public:
    core_maker() = default;
    explicit core_maker(std::string data_dir) : m_data_dir(std::move(data_dir)) {}
    ~core_maker() { stop(); }
    core_maker(const core_maker &) = delete;
    core_maker &operator=(const core_maker &) = delete;

    void set_data_dir(std::string data_dir) { m_data_dir = std::move(data_dir); }
    const std::string &data_dir() const { return m_data_dir; }
    // Where start-up puts the store on the regression-test network.
    std::string store_folder() const { return (boost::filesystem::path(m_data_dir) / "fake" / "lmdb").string(); }

    // A new core, after stopping the one before, initialised with the rig's
    // arguments and `extra`; init's result. A core whose init failed stays
    // for the test to look at; one whose init threw too.
    bool start(const std::vector<std::string> &extra = {}, cryptonote::i_cryptonote_protocol *protocol = nullptr)
    {
      return start_with(rig_arguments(m_data_dir, extra), protocol);
    }

    // The same with a whole command line of the caller's, for another
    // network or options the rig's would contradict. `allow_dns` true is
    // only for lines that reach no DNS ("offline", no DNS checkpoints
    // demanded, no update checks) or for the DNS harness.
    bool start_with(const std::vector<std::string> &args, cryptonote::i_cryptonote_protocol *protocol = nullptr,
                    bool allow_dns = false, const cryptonote::test_options *test_options = nullptr)
    {
      stop();
      m_vm = parse_core_options(args);
      m_core.reset(new cryptonote::core(protocol));
      return m_core->init(m_vm, test_options, nullptr, allow_dns);
    }

    // The same folder again with the chain it holds: start-up on a fake
    // network empties the store unless told to keep it.
    bool restart(const std::vector<std::string> &extra = {}, cryptonote::i_cryptonote_protocol *protocol = nullptr)
    {
      std::vector<std::string> args{"--keep-fakechain"};
      args.insert(args.end(), extra.begin(), extra.end());
      return start(args, protocol);
    }

    // deinit, then destruction; the folder stays.
    void stop()
    {
      if (!m_core)
        return;
      m_core->deinit();
      m_core.reset();
    }
    // Destruction alone, as a host that never calls deinit.
    void destroy() { m_core.reset(); }

    bool has_core() const { return m_core != nullptr; }
    cryptonote::core &core()
    {
      if (!m_core)
        throw std::logic_error("no core: start one first");
      return *m_core;
    }
    const boost::program_options::variables_map &options() const { return m_vm; }

    cryptonote::Blockchain &chain() { return cryptonote::core_test_access<cryptonote::core_rig_tag>::chain(core()); }
    cryptonote::tx_memory_pool &pool() { return cryptonote::core_test_access<cryptonote::core_rig_tag>::pool(core()); }
    cryptonote::miner &miner() { return cryptonote::core_test_access<cryptonote::core_rig_tag>::miner(core()); }

    // The account the rig's blocks pay.
    const cryptonote::account_base &account()
    {
      if (!m_account_made)
      {
        m_account.generate();
        m_account_made = true;
      }
      return m_account;
    }

    // The chain's own template on `parent` (the top when null): with
    // difficulty 1 every nonce meets the target.
    cryptonote::block make_block(const crypto::hash *parent = nullptr)
    {
      cryptonote::block b;
      cryptonote::difficulty_type difficulty = 0;
      uint64_t height = 0, expected_reward = 0, seed_height = 0;
      crypto::hash seed_hash{};
      if (!chain().create_block_template(b, parent, account().get_keys().m_account_address, difficulty, height,
                                         expected_reward, cryptonote::blobdata(), seed_height, seed_hash, true))
        throw std::runtime_error("no block template");
      return b;
    }

    // Through the chain in a one-block batch, past the core's intake.
    bool offer_block_through_chain(const cryptonote::block &b, cryptonote::block_verification_context &bvc)
    {
      cryptonote::pool_supplement supplement;
      return chain_frame_test::offer_in_one_block_frame(chain(), b, cryptonote::block_to_blob(b).size(), bvc,
                                                        supplement);
    }

    // A new top block; throws when the chain does not take it onto the main
    // chain.
    cryptonote::block add_block_through_chain()
    {
      const cryptonote::block b = make_block();
      cryptonote::block_verification_context bvc{};
      if (!offer_block_through_chain(b, bvc) || !bvc.m_added_to_main_chain)
        throw std::runtime_error("the chain refused a block at height " +
                                 std::to_string(cryptonote::get_block_height(b)));
      return b;
    }

  private:
    std::string m_data_dir;
    boost::program_options::variables_map m_vm;
    std::unique_ptr<cryptonote::core> m_core;
    cryptonote::account_base m_account;
    bool m_account_made = false;
  };
}
