/*
 * Prepares a core's data folder that already holds a fixture, and starts cores from copies of it.
 * Writing imports the chain file into a core over a scratch folder, closes that core and renames
 * the folder into place. Opening reads the chain file first, tries a copy of the store and falls
 * back to importing the blocks. In both directions the store is measured against the file by
 * height and top block id.
 */
#include "fixture_store.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "chain_common.h"
#include "core_chain.h"
#include "cryptonote_basic/block_utils.h"
#include "misc_log_ex.h"

namespace test_node
{
  namespace
  {
    namespace fs = std::filesystem;

    // The file leaves out genesis, so 10000 blocks mean a chain height of 10001 with the top at
    // 10000. Each block id covers the previous block's id, so an equal top stands for the whole
    // chain below it. The pool is not compared.
    bool serves_file(chain &c, const fixture_chain_file &file, std::string &error)
    {
      crypto::hash top{};
      if (!fixture_top(file, c.block_id(0), top, error))
        return false;
      const std::uint64_t height = c.height();
      if (height != file.blocks.size() + 1 || c.block_id(height - 1) != top)
      {
        error = "the store's chain of height " + std::to_string(height) + " ends at " +
                pod_hex(c.block_id(height - 1)) + ", the chain file's of height " +
                std::to_string(file.blocks.size() + 1) + " at " + pod_hex(top);
        return false;
      }
      return true;
    }

    // The core refuses blocks of another version than its own; a store of
    // them it would open and then misjudge. Said once, for both ways in.
    bool same_version(const chain_options &options, const fixture_chain_file &file, std::string &error)
    {
      // Only the top block's version is compared, and a file without blocks has none to disagree
      // with.
      if (file.blocks.empty())
        return true;
      cryptonote::block bl;
      if (!parse_block_entry(file.blocks.back(), bl, error))
        return false;
      if (bl.major_version == options.major_version)
        return true;
      error = "the fixture's blocks are of major version " + std::to_string(unsigned(bl.major_version)) +
              ", this node's of " + std::to_string(unsigned(options.major_version));
      return false;
    }

    // A path that does not exist counts as empty, and so does an empty `data_dir`, which asks for
    // a temporary folder. If the emptiness test itself fails, the folder counts as occupied and is
    // neither filled from the store nor cleared.
    bool holds_nothing(const fs::path &p)
    {
      std::error_code ec;
      return !fs::exists(p, ec) || fs::is_empty(p, ec);
    }

    // Removes the entries but keeps the folder, which the caller named. It runs only where
    // holds_nothing was true beforehand, so it clears the remains of the failed start.
    void empty_folder(const fs::path &p)
    {
      std::error_code ec;
      for (const auto &e : fs::directory_iterator(p, ec))
        fs::remove_all(e.path(), ec);
    }
  }

  bool write_fixture_store(const chain_options &options, const fixture_chain_file &file, const std::string &dir,
                           std::string &error)
  {
    const fs::path store = fs::path(dir) / fixture_store_name;
    // The process id keeps two writers apart: process 4242 works in .store-4242. The scratch
    // folder lies beside its target so that a plain rename can move it.
    const fs::path making = fs::path(dir) / (std::string(".") + fixture_store_name + "-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(making, ec);
    try
    {
      std::unique_ptr<chain> c = make_core_chain(options, making.string());
      if (!import_chain(*c, file, error) || !serves_file(*c, file, error))
      {
        // The core is closed before its folder is deleted, as its store lives in there.
        c.reset();
        fs::remove_all(making, ec);
        error = "the prepared store does not take the chain file: " + error;
        return false;
      }
    }
    catch (const std::exception &e)
    {
      fs::remove_all(making, ec);
      error = std::string("no core for the prepared store: ") + e.what();
      return false;
    }
    // `c` has gone out of scope, so the core is closed before its folder moves. A rename cannot
    // replace a folder that holds files, so the old store goes first; a process opening the
    // fixture in between finds none and imports the chain file.
    fs::remove_all(store, ec);
    if (!ec)
      fs::rename(making, store, ec);
    if (ec)
    {
      fs::remove_all(making, ec);
      error = "the prepared store does not move into " + store.string() + ": " + ec.message();
      return false;
    }
    return true;
  }

  std::unique_ptr<chain> open_fixture_on_core(const chain_options &options, const std::string &dir,
                                              const std::string &data_dir, fixture_source &source,
                                              std::string &error)
  {
    fixture_chain_file file;
    // The chain file is read even when the store will serve, since its top block decides whether
    // the store fits.
    if (!load_chain_file((fs::path(dir) / fixture_chain_name).string(), file, error) ||
        !same_version(options, file, error))
      return nullptr;

    const fs::path store = fs::path(dir) / fixture_store_name;
    std::error_code ec;
    std::unique_ptr<chain> c;
    // This has to be asked before a core is made, because the core puts its store into data_dir.
    if (holds_nothing(data_dir) && fs::is_directory(store, ec))
    {
      std::string why;
      try
      {
        c = make_core_chain(options, data_dir, store.string());
        // A mismatch is no failure yet: the reason goes to `why`, apart from `error`, and is
        // logged before the fallback.
        if (!serves_file(*c, file, why))
          c.reset();
      }
      catch (const std::exception &e)
      {
        why = e.what();
        c.reset();
      }
      if (!c)
        MWARNING("the prepared store " << store.string() << " is not used: " << why);
      if (c)
      {
        // The pool of a store is the one its core closed with; what the
        // file pools is made sure of on top.
        if (!pool_fixture_txs(*c, file, error))
          return nullptr;
        source = fixture_source::prepared_store;
        return c;
      }
      // A store of another chain, or none a core opens: the chain file
      // decides, in a folder as empty as it was given.
      if (!data_dir.empty())
        empty_folder(data_dir);
    }

    try
    {
      // Also reached when data_dir had content; if the core finds blocks above genesis there,
      // import_chain refuses the chain by its height.
      c = make_core_chain(options, data_dir);
    }
    catch (const std::exception &e)
    {
      error = e.what();
      return nullptr;
    }
    if (!import_chain(*c, file, error))
      return nullptr;
    // `source` is set only on the paths that return a chain, so it carries no meaning after a null
    // result.
    source = fixture_source::chain_file;
    return c;
  }
}
