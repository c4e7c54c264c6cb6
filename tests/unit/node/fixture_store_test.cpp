// The prepared store of a fixture as a core node meets it: copied when it
// ends where the chain file ends, passed over for the chain file when it
// does not (another chain's, an empty or broken one), never written through
// by the node that serves a copy, and refused with the reason when the
// file's network or block version is not the node's. The fixture here is a
// short one the suite mines itself: the choice of path is the same for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "common/temp_folder.h"
#include "core_chain.h"
#include "fixture_builder.h"
#include "fixture_file.h"
#include "fixture_store.h"

namespace
{
namespace fixture_store_test
{
namespace
{
  using namespace test_node;
  namespace fs = std::filesystem;

  constexpr std::uint64_t fixture_blocks = 3;

  void mine(chain &c, std::size_t wallet, std::uint64_t blocks)
  {
    std::vector<crypto::hash> ids;
    std::string error;
    ASSERT_TRUE(c.mine(blocks, fixture_wallets()[wallet].address({0, 0}), false, ids, error)) << error;
  }

  // A fixture folder as make_fixture leaves one, on a short chain, and the
  // store of a second chain of the same height.
  class fixture_store_test : public testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      s_dir = std::make_unique<common_test::temp_folder>();
      std::string error;
      {
        auto c = make_core_chain({});
        mine(*c, 0, fixture_blocks);
        s_top = c->block_id(c->height() - 1);
        fixture_chain_file file;
        ASSERT_TRUE(export_chain(*c, {}, file, error)) << error;
        fs::create_directories(s_dir->path("fixture"));
        ASSERT_TRUE(save_chain_file(file, s_dir->path("fixture") + "/" + fixture_chain_name, error)) << error;
        c.reset();
        ASSERT_TRUE(write_fixture_store({}, file, s_dir->path("fixture"), error)) << error;
      }
      auto other = make_core_chain({}, s_dir->path("other"));
      mine(*other, 1, fixture_blocks);
    }

    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override
    {
      ASSERT_TRUE(s_dir && fs::exists(s_dir->path("fixture") + "/" + fixture_store_name)) << "no fixture was made";
      fs::copy(s_dir->path("fixture"), dir.path("fixture"), fs::copy_options::recursive);
    }

    std::string fixture() const { return dir.path("fixture"); }
    std::string store() const { return fixture() + "/" + fixture_store_name; }

    static std::unique_ptr<common_test::temp_folder> s_dir;
    static crypto::hash s_top;
    common_test::temp_folder dir;
  };
  std::unique_ptr<common_test::temp_folder> fixture_store_test::s_dir;
  crypto::hash fixture_store_test::s_top{};

  TEST_F(fixture_store_test, the_store_is_copied_only_when_it_ends_at_the_chain_files_top)
  {
    struct case_t
    {
      const char *name;
      std::function<void(const std::string &store)> arrange;
      fixture_source expected;
    } cases[] = {
      {"the made store", [](const std::string &) {}, fixture_source::prepared_store},
      {"no store", [](const std::string &store) { fs::remove_all(store); }, fixture_source::chain_file},
      {"another chain's store",
       [](const std::string &store) {
         fs::remove_all(store);
         fs::copy(s_dir->path("other"), store, fs::copy_options::recursive);
       },
       fixture_source::chain_file},
      {"an empty store folder",
       [](const std::string &store) {
         fs::remove_all(store);
         fs::create_directories(store);
       },
       fixture_source::chain_file},
      {"a store whose data file is cut",
       [](const std::string &store) {
         for (const auto &e : fs::recursive_directory_iterator(store))
           if (e.path().filename() == "data.mdb")
             fs::resize_file(e.path(), 4096);
       },
       fixture_source::chain_file},
    };
    for (const case_t &k : cases)
    {
      SCOPED_TRACE(k.name);
      fs::remove_all(fixture());
      fs::copy(s_dir->path("fixture"), fixture(), fs::copy_options::recursive);
      k.arrange(store());
      fixture_source source{};
      std::string error;
      auto c = open_fixture_on_core({}, fixture(), {}, source, error);
      ASSERT_TRUE(c) << error;
      EXPECT_EQ(source, k.expected);
      EXPECT_EQ(c->height(), fixture_blocks + 1);
      EXPECT_EQ(c->block_id(c->height() - 1), s_top);
    }
  }

  TEST_F(fixture_store_test, a_chain_served_from_the_store_writes_only_its_copy)
  {
    fixture_source source{};
    std::string error;
    {
      auto c = open_fixture_on_core({}, fixture(), {}, source, error);
      ASSERT_TRUE(c) << error;
      ASSERT_EQ(source, fixture_source::prepared_store);
      mine(*c, 2, 1);
      ASSERT_EQ(c->height(), fixture_blocks + 2);
    }
    auto again = open_fixture_on_core({}, fixture(), {}, source, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(source, fixture_source::prepared_store);
    EXPECT_EQ(again->height(), fixture_blocks + 1);
    EXPECT_EQ(again->block_id(again->height() - 1), s_top);
  }

  TEST_F(fixture_store_test, a_given_data_folder_takes_the_copy_only_while_it_is_empty)
  {
    const std::string data = dir.path("data");
    fs::create_directories(data);
    fixture_source source{};
    std::string error;
    {
      auto c = open_fixture_on_core({}, fixture(), data, source, error);
      ASSERT_TRUE(c) << error;
      EXPECT_EQ(source, fixture_source::prepared_store);
    }
    // Kept: a core over the folder alone serves the fixture's chain.
    {
      auto c = make_core_chain({}, data);
      EXPECT_EQ(c->height(), fixture_blocks + 1);
      EXPECT_EQ(c->block_id(c->height() - 1), s_top);
    }
    // A folder with a chain in it is not overwritten; the import refuses to
    // stack the fixture on that chain.
    EXPECT_FALSE(open_fixture_on_core({}, fixture(), data, source, error));
    EXPECT_NE(error.find("genesis block"), std::string::npos) << error;
    auto c = make_core_chain({}, data);
    EXPECT_EQ(c->block_id(c->height() - 1), s_top);
  }

  TEST_F(fixture_store_test, a_fixture_of_another_network_or_version_is_refused_with_the_reason)
  {
    // A chain file of the test network, as the in-memory chain makes one.
    chain_options testnet{};
    testnet.nettype = cryptonote::TESTNET;
    auto memory = make_memory_chain(testnet);
    mine(*memory, 0, 2);
    fixture_chain_file file;
    std::string error;
    ASSERT_TRUE(export_chain(*memory, {}, file, error)) << error;
    const std::string other_network = dir.path("testnet");
    fs::create_directories(other_network);
    ASSERT_TRUE(save_chain_file(file, other_network + "/" + fixture_chain_name, error)) << error;

    fixture_source source{};
    EXPECT_FALSE(open_fixture_on_core({}, other_network, {}, source, error));
    EXPECT_NE(error.find("the test network's genesis block"), std::string::npos) << error;
    EXPECT_NE(error.find("this node's chain the main network's"), std::string::npos) << error;
    // The store's maker refuses it the same way, and leaves no store.
    EXPECT_FALSE(write_fixture_store({}, file, other_network, error));
    EXPECT_NE(error.find("the test network's genesis block"), std::string::npos) << error;
    EXPECT_EQ(std::distance(fs::directory_iterator(other_network), fs::directory_iterator()), 1);

    // The core's blocks on the in-memory chain of the main network: the same
    // genesis block, so they are taken.
    chain_options mainnet{};
    mainnet.nettype = cryptonote::MAINNET;
    fixture_chain_file made;
    ASSERT_TRUE(load_chain_file(fixture() + "/" + fixture_chain_name, made, error)) << error;
    auto on_main = make_memory_chain(mainnet);
    ASSERT_TRUE(import_chain(*on_main, made, error)) << error;
    EXPECT_EQ(on_main->block_id(on_main->height() - 1), s_top);
    auto on_test = make_memory_chain(testnet);
    EXPECT_FALSE(import_chain(*on_test, made, error));
    EXPECT_NE(error.find("the main network's genesis block"), std::string::npos) << error;

    chain_options older{};
    older.major_version = 15;
    EXPECT_FALSE(open_fixture_on_core(older, fixture(), {}, source, error));
    EXPECT_NE(error.find("major version 16"), std::string::npos) << error;
  }
}
}  // namespace fixture_store_test
}
