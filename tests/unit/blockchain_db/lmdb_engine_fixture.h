// An open LMDB store in a folder of its own that is removed afterwards, and
// the check of a store exception's text. The store's fork state is there
// for the shared block adding, which reports every block to it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "test_folder.h"
#include "cryptonote_basic/hardfork.h"
#include "lmdb_test_store.h"
#include "misc_log_ex.h"
#include "synthetic_chain.h"

namespace db_test
{
  template <typename E, typename F>
  void expect_throw_text(F f, const std::string &text)
  {
    try
    {
      f();
      ADD_FAILURE() << "no exception; expected " << text;
    }
    catch (const E &e)
    {
      EXPECT_EQ(text, e.what());
    }
    catch (const std::exception &e)
    {
      ADD_FAILURE() << "other exception: " << e.what() << "; expected " << text;
    }
  }

  class engine_store : public testing::Test
  {
  protected:
    engine_store()
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      root = test_folder::fresh("chainengine");
      folder = (root / "lmdb").string();
      reopen();
    }
    ~engine_store() override
    {
      hf.reset();
      db.reset();
      boost::filesystem::remove_all(root);
    }

    // Closes the store (when open) and opens it again from its files.
    void reopen()
    {
      hf.reset();
      db.reset(new lmdb_test_store());
      db->open(folder, cryptonote::db_fast);
      hf.reset(new cryptonote::HardFork(*db));
      hf->init();
      db->set_hard_fork(hf.get());
    }

    // Through the store's own block adding, in one batch.
    void add_chain(const std::vector<chain_block> &chain)
    {
      db->batch_start(chain.size(), 0);
      for (const chain_block &cb : chain)
        add_chain_block(*db, cb);
      db->batch_stop();
    }

    boost::filesystem::path root;
    std::string folder;
    std::unique_ptr<lmdb_test_store> db;
    std::unique_ptr<cryptonote::HardFork> hf;
  };
}
