#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "wallet/wallet2.h"
#include "wallet/wallet2_options.h"
#include "wallet/wallet_errors.h"
#include "wallet2_options_test_support.h"

namespace wallet2_factory_test
{
namespace po = boost::program_options;
namespace fs = boost::filesystem;
using tools::wallet2_detail::password_prompter_t;

namespace
{
  class factory_test : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      m_dir = fs::temp_directory_path() / fs::unique_path("corvan-factory-%%%%-%%%%");
      fs::create_directories(m_dir);
    }
    void TearDown() override
    {
      boost::system::error_code ec;
      fs::remove_all(m_dir, ec);
    }

    // The ring database goes to the test's own folder, never to $HOME.
    po::variables_map parse(std::vector<std::string> args) const
    {
      args.insert(args.begin(), "--shared-ringdb-dir=" + (m_dir / "rings").string());
      return wallet_test::parsed_wallet_options(args);
    }

    std::unique_ptr<tools::wallet2> make(const std::vector<std::string> &args, const password_prompter_t &prompt = {})
    {
      const tools::wallet2_detail::options opts;
      return tools::wallet2_detail::make_basic(parse(args), true, opts, prompt);
    }

    // The message of the wallet error a build throws; empty when it built.
    std::string failure(const std::vector<std::string> &args)
    {
      try
      {
        make(args);
      }
      catch (const tools::error::wallet_internal_error &e)
      {
        return e.what();
      }
      return std::string();
    }

    std::string write(const std::string &name, const std::string &bytes) const
    {
      std::ofstream((m_dir / name).string(), std::ios::binary) << bytes;
      return (m_dir / name).string();
    }

    fs::path m_dir;
  };

  const std::string fingerprint_32 = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:"
                                     "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
}

TEST_F(factory_test, daemon_address_defaults_and_the_remembered_daemon)
{
  // The remembered daemon is process-wide: each default is checked in a
  // fresh process. A forked child would inherit what earlier tests of this
  // process remembered, and the locks their threads held, so the child runs
  // this test alone in a process started anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct case_t
  {
    std::vector<std::string> args;
    std::string address;
  } cases[] = {
    {{"--daemon-ssl=disabled"}, "http://localhost:38081"},
    {{"--daemon-ssl=disabled", "--testnet"}, "http://localhost:28081"},
    {{"--daemon-ssl=disabled", "--stagenet"}, "http://localhost:38081"},
    {{"--daemon-ssl=disabled", "--daemon-host=node.example", "--daemon-port=0"}, "http://node.example:38081"},
  };
  for (const auto &c : cases)
    EXPECT_EXIT(std::exit(make(c.args)->get_daemon_address() == c.address ? 0 : 1), ::testing::ExitedWithCode(0),
                "")
        << c.address;
  // The last wallet that connected is remembered for the next one built
  // without any address option.
  EXPECT_EXIT(
      {
        make({"--daemon-host=node.example", "--daemon-port=1234", "--daemon-ssl=disabled"});
        std::exit(make({"--daemon-ssl=disabled"})->get_daemon_address() == "http://node.example:1234" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  EXPECT_EQ("http://127.0.0.1:18089",
            make({"--daemon-address=http://127.0.0.1:18089", "--daemon-host=other", "--daemon-ssl=disabled"})
                ->get_daemon_address());
  EXPECT_EQ("http://h:1234", make({"--daemon-host=h", "--daemon-port=1234", "--daemon-ssl=disabled"})->get_daemon_address());
}

TEST_F(factory_test, refusals)
{
  const std::string strong = "Enabling --daemon-ssl requires --daemon-ssl-allow-any-cert or "
                             "--daemon-ssl-ca-certificates or --daemon-ssl-allowed-fingerprints or use of a "
                             ".onion/.i2p domain";
  const std::string strong_proxy = "Enabling --proxy requires --daemon-ssl-allow-any-cert or "
                                   "--daemon-ssl-ca-certificates or --daemon-ssl-allowed-fingerprints or use of a "
                                   ".onion/.i2p domain";
  const std::string login_in_address = "A daemon address must not hold a login: give the login with --daemon-login";
  struct case_t
  {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
    {{"--kdf-rounds=0", "--daemon-ssl=Enabled"}, "KDF rounds must not be 0"},
    {{"--daemon-address=http://a:1", "--daemon-host=h", "--daemon-port=2"},
     "can't specify daemon host or port more than once"},
    {{"--daemon-ssl-allowed-fingerprints=" + fingerprint_32.substr(3)}, "SHA-256 fingerprint should be 32 bytes long."},
    {{"--daemon-ssl-allowed-fingerprints=" + fingerprint_32 + ":01"}, "SHA-256 fingerprint should be 32 bytes long."},
    {{"--daemon-ssl-allowed-fingerprints=" + fingerprint_32, "--daemon-ssl=disabled"}, ""},
    {{"--daemon-ssl-allow-any-cert", "--daemon-ssl-allowed-fingerprints=zz", "--daemon-ssl=disabled"}, ""},
    {{"--daemon-ssl=Enabled"}, "Invalid argument for daemon-ssl"},
    {{"--daemon-ssl=enabled", "--daemon-host=node.example"}, strong},
    {{"--daemon-ssl=enabled", "--daemon-address=https://abcdef.onion:18081"}, ""},
    // The scheme's colon is the last one: the name checked is "https".
    {{"--daemon-ssl=enabled", "--daemon-address=https://abcdef.onion"}, strong},
    {{"--daemon-ssl=disabled", "--proxy=127.0.0.1:9050", "--daemon-host=node.example"}, strong_proxy},
    {{"--daemon-ssl=disabled", "--daemon-ssl-allow-any-cert", "--proxy=127.0.0.1:9050"}, ""},
    {{"--proxy=not a proxy", "--daemon-ssl-allow-any-cert"}, "Invalid address specified for --proxy"},
    {{"--trusted-daemon", "--untrusted-daemon"},
     "--trusted-daemon and --untrusted-daemon are both seen, assuming untrusted"},
    {{"--extra-entropy=" + (m_dir / "missing").string()}, "Failed to load extra entropy from " +
                                                              (m_dir / "missing").string()},
    {{"--tx-notify=/nonexistent/program %s", "--daemon-ssl=disabled"}, ""},
    // A login goes in its own option, never in the address.
    {{"--daemon-ssl=disabled", "--daemon-address=http://user:pass@127.0.0.1:28482"}, login_in_address},
    {{"--daemon-ssl=disabled", "--daemon-address=user:pass@127.0.0.1:28482"}, login_in_address},
    {{"--daemon-ssl=disabled", "--daemon-address=http://user@127.0.0.1:28482/json_rpc?a=b"}, login_in_address},
    {{"--daemon-ssl=disabled", "--daemon-host=user:pass@127.0.0.1"}, login_in_address},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.message, failure(c.args)) << c.args[0];
}

TEST_F(factory_test, trust_and_settings)
{
  struct case_t
  {
    std::vector<std::string> args;
    bool trusted;
  } cases[] = {
    {{"--daemon-address=http://127.0.0.1:18081"}, true},
    {{"--daemon-address=http://node.example:18081"}, false},
    {{"--daemon-address=http://127.0.0.1:18081", "--untrusted-daemon"}, false},
    {{"--daemon-address=http://node.example:18081", "--trusted-daemon"}, true},
    // Through a proxy "localhost" is the proxy's machine.
    {{"--daemon-address=http://127.0.0.1:18081", "--proxy=127.0.0.1:9050", "--daemon-ssl-allow-any-cert"}, false},
  };
  for (auto c : cases)
  {
    // Without TLS each build skips making the client's key pair.
    if (std::find(c.args.begin(), c.args.end(), "--daemon-ssl-allow-any-cert") == c.args.end())
      c.args.push_back("--daemon-ssl=disabled");
    EXPECT_EQ(c.trusted, make(c.args)->is_trusted_daemon()) << c.args.front();
  }

  const std::string entropy = write("entropy", std::string(64, 'e'));
  auto w = make({"--daemon-ssl=disabled", "--offline", "--allow-mismatched-daemon-version", "--hw-device=Ledger",
                 "--hw-device-deriv-path=m/44", "--extra-entropy=" + entropy});
  EXPECT_TRUE(w->is_offline());
  EXPECT_TRUE(w->is_mismatched_daemon_version_allowed());
  EXPECT_EQ("Ledger", w->device_name());
  EXPECT_EQ("m/44", w->device_derivation_path());
  EXPECT_EQ((m_dir / "rings").string(), w->get_ring_database());
  EXPECT_TRUE(fs::is_directory(m_dir / "rings"));
}

TEST_F(factory_test, daemon_login_prompts_only_without_a_colon)
{
  std::vector<std::string> prompts;
  const password_prompter_t prompt = [&prompts](const char *text, bool) {
    prompts.push_back(text);
    return boost::optional<tools::password_container>(tools::password_container(std::string("typed")));
  };
  EXPECT_TRUE(make({"--daemon-login=alice:", "--daemon-ssl=disabled"}, prompt));
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(make({"--daemon-login=alice", "--daemon-ssl=disabled"}, prompt));
  EXPECT_EQ(std::vector<std::string>{"Daemon client password"}, prompts);

  const password_prompter_t cancel = [](const char *, bool) { return boost::optional<tools::password_container>(); };
  EXPECT_FALSE(make({"--daemon-login=alice"}, cancel));
  EXPECT_FALSE(make({"--daemon-login=alice"}));
}

TEST_F(factory_test, wallet_password_sources)
{
  const tools::wallet2_detail::options opts;
  std::vector<std::pair<std::string, bool>> prompts;
  const password_prompter_t prompt = [&prompts](const char *text, bool verify) {
    prompts.emplace_back(text, verify);
    return boost::optional<tools::password_container>(tools::password_container(std::string("typed")));
  };
  struct case_t
  {
    std::vector<std::string> args;
    std::string password;
    std::string message;
  } cases[] = {
    {{"--password=pw", "--password-file=" + (m_dir / "missing").string()}, "",
     "can't specify more than one of --password and --password-file"},
    {{"--password", ""}, "", ""},
    {{"--password=a b"}, "a b", ""},
    {{"--password-file=" + write("crlf", "pw\r\n\n")}, "pw", ""},
    {{"--password-file=" + write("inner", " p\nw \r\n")}, " p\nw ", ""},
    {{"--password-file=" + write("breaks", "\r\n\n\r")}, "", ""},
    {{"--password-file", ""}, "", "the password file specified could not be read"},
    {{"--password-file=" + (m_dir / "missing").string()}, "", "the password file specified could not be read"},
  };
  for (const auto &c : cases)
  {
    try
    {
      auto password = tools::wallet2_detail::get_password(parse(c.args), opts, prompt, true);
      ASSERT_TRUE(password);
      EXPECT_EQ(c.password, std::string(password->password().data(), password->password().size()));
      EXPECT_EQ("", c.message);
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(c.message, e.what());
    }
  }
  EXPECT_TRUE(prompts.empty());

  tools::wallet2_detail::get_password(parse({}), opts, prompt, true);
  tools::wallet2_detail::get_password(parse({}), opts, prompt, false);
  EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"Enter a new password for the wallet", true},
                                                        {"Wallet password", false}}),
            prompts);
  try
  {
    tools::wallet2_detail::get_password(parse({}), opts, {}, false);
    ADD_FAILURE() << "no prompt function";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_STREQ("no password specified; use --prompt-for-password to prompt for a password", e.what());
  }

  // A cancelled wallet password builds nothing, so no daemon login is asked.
  std::size_t asked = 0;
  const password_prompter_t cancel = [&asked](const char *, bool) {
    ++asked;
    return boost::optional<tools::password_container>();
  };
  auto made = tools::wallet2::make_new(parse({"--daemon-login=alice"}), true, cancel);
  EXPECT_FALSE(made.first);
  EXPECT_EQ(1u, asked);
}

}  // namespace wallet2_factory_test
