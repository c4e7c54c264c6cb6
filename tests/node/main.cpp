// test_node: the loopback daemon stand-in of the wallet's tests.
//
//   test_node [--port N] [--login user:pass] [--tls-cert F --tls-key F [--tls-client-ca F]]
//             [--network main|test|stage] [--major-version V] [--fee-proof-height H] [--fixture DIR]
//             [--chain core|memory] [--data-dir DIR]
//
// The first line on standard output is "listening 127.0.0.1:<port>", written
// once the port accepts connections; a test reads it to learn a port picked
// by the system. The node ends on SIGTERM or SIGINT, and when its standard
// input closes, so a test that dies takes its node with it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>

#include "chain.h"
#include "command_line.h"
#include "control.h"
#include "core_chain.h"
#include "dispatch.h"
#include "fixture_file.h"
#include "fixture_store.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "server.h"
#include "wipeable_string.h"

namespace
{
  namespace po = boost::program_options;

  // "user:pass", split at the first colon. The password goes straight into
  // a wiped string and the argument's copy of it is wiped, so it shows in
  // neither a core file nor the process listing after start-up.
  bool take_login(char *text, larch::net_utils::http::login &out)
  {
    char *colon = std::strchr(text, ':');
    if (!colon || colon == text)
      return false;
    out.username.assign(text, colon);
    out.password = larch::wipeable_string{colon + 1, std::strlen(colon + 1)};
    memwipe(colon + 1, std::strlen(colon + 1));
    return true;
  }

  bool network_from_text(const std::string &text, cryptonote::network_type &out)
  {
    static const std::pair<const char *, cryptonote::network_type> names[] = {
      {"main", cryptonote::MAINNET},
      {"test", cryptonote::TESTNET},
      {"stage", cryptonote::STAGENET},
    };
    for (const auto &n : names)
    {
      if (text == n.first)
      {
        out = n.second;
        return true;
      }
    }
    return false;
  }

  // The login's argument, found before program_options copies it into a
  // plain string.
  char *login_argument(int argc, char **argv)
  {
    for (int i = 1; i < argc; ++i)
    {
      if (std::strcmp(argv[i], "--login") == 0 && i + 1 < argc)
        return argv[i + 1];
      if (std::strncmp(argv[i], "--login=", 8) == 0)
        return argv[i] + 8;
    }
    return nullptr;
  }
}

int main(int argc, char **argv)
{
  clog_configure("", false);

  test_node::server_options server_options{};
  char *login_text = login_argument(argc, argv);
  if (login_text)
  {
    larch::net_utils::http::login login{};
    if (!take_login(login_text, login))
    {
      std::cerr << "--login takes user:pass" << std::endl;
      return 1;
    }
    server_options.login = std::move(login);
  }

  po::options_description options("test_node options (the node stops on SIGTERM or SIGINT and when its standard input closes)");
  unsigned port = 0;
  unsigned major_version = 16;
  std::uint64_t fee_proof_height = 30000;
  std::string network;
  std::string chain_kind;
  std::string data_dir;
  options.add_options()
    ("help", "this text")
    ("port", po::value<unsigned>(&port)->default_value(0), "port on 127.0.0.1; 0 picks a free one")
    ("login", po::value<std::string>(), "user:pass of the one Digest user; none means no login")
    ("tls-cert", po::value<std::string>(&server_options.tls_certificate_file), "PEM certificate chain")
    ("tls-key", po::value<std::string>(&server_options.tls_key_file), "PEM private key")
    ("tls-client-ca", po::value<std::string>(&server_options.tls_client_ca_file),
     "PEM certificates a client's certificate must chain to; plain connections are then refused")
    ("network", po::value<std::string>(&network)->default_value("test"),
     "with --chain memory: main, test or stage, the genesis block, addresses and \"nettype\" of that network; "
     "the core takes only main")
    ("major-version", po::value<unsigned>(&major_version)->default_value(16), "major version of blocks from height 1")
    ("fee-proof-height", po::value<std::uint64_t>(&fee_proof_height)->default_value(30000),
     "chain height from which a relayed transaction must carry a valid fee proof")
    ("fixture", po::value<std::string>(),
     "folder made by make_fixture: its chain and pool are served; the core starts from a copy of its store")
    ("chain", po::value<std::string>(&chain_kind)->default_value("core"),
     "core: the node core over LMDB on the regression-test network, whose addresses are the main network's; "
     "memory: the in-memory chain, on any network, which alone mints arbitrary outputs")
    ("data-dir", po::value<std::string>(&data_dir),
     "with --chain core: the folder of the store, kept after the node ends; none: a temporary one");
  po::variables_map vm;
  if (!test_node::read_command_line(argc, argv, options, vm))
    return 1;
  if (vm.count("help"))
  {
    std::cout << options << "\n" << test_node::control_methods_help() << std::flush;
    return 0;
  }
  if (port > 65535 || major_version == 0 || major_version > 255)
  {
    std::cerr << "--port or --major-version out of range" << std::endl;
    return 1;
  }
  server_options.port = static_cast<std::uint16_t>(port);

  test_node::chain_options chain_options{};
  if (!network_from_text(network, chain_options.nettype))
  {
    std::cerr << "--network takes main, test or stage" << std::endl;
    return 1;
  }
  chain_options.major_version = static_cast<std::uint8_t>(major_version);
  const std::string fixture_dir = vm.count("fixture") ? vm["fixture"].as<std::string>() : std::string();
  chain_options.fee_proof_start_height = fee_proof_height;
  std::unique_ptr<test_node::chain> chain;
  if (chain_kind == "memory")
  {
    if (vm.count("data-dir"))
    {
      std::cerr << "--data-dir needs --chain core: the in-memory chain keeps nothing" << std::endl;
      return 1;
    }
    chain = test_node::make_memory_chain(chain_options);
    if (vm.count("fixture"))
    {
      test_node::fixture_chain_file file{};
      std::string error;
      const std::string path = fixture_dir + "/" + test_node::fixture_chain_name;
      if (!test_node::load_chain_file(path, file, error) || !test_node::import_chain(*chain, file, error))
      {
        std::cerr << "cannot serve the fixture " << path << ": " << error << std::endl;
        return 1;
      }
    }
  }
  else if (chain_kind == "core")
  {
    // The regression-test network carries the main network's addresses; a
    // node that parsed others would refuse every address the core pays.
    if (!vm["network"].defaulted() && chain_options.nettype != cryptonote::MAINNET)
    {
      std::cerr << "--chain core runs on the main network's addresses: --network takes only main" << std::endl;
      return 1;
    }
    chain_options.nettype = cryptonote::MAINNET;
    if (vm.count("fixture"))
    {
      // Started from the fixture's prepared store where one fits: every
      // wallet test starts a node on it, and checking the blocks again
      // costs seconds each time.
      std::string error;
      test_node::fixture_source source{};
      chain = test_node::open_fixture_on_core(chain_options, fixture_dir, data_dir, source, error);
      if (!chain)
      {
        std::cerr << "cannot serve the fixture " << fixture_dir << ": " << error << std::endl;
        return 1;
      }
    }
    else
    {
      try
      {
        chain = test_node::make_core_chain(chain_options, data_dir);
      }
      catch (const std::exception &e)
      {
        std::cerr << e.what() << std::endl;
        return 1;
      }
    }
  }
  else
  {
    std::cerr << "--chain takes memory or core" << std::endl;
    return 1;
  }
  test_node::control control{*chain, chain_options.nettype};
  test_node::dispatcher dispatcher{*chain, control};

  boost::asio::io_context io;
  std::unique_ptr<test_node::server> server;
  try
  {
    server.reset(new test_node::server(io, std::move(server_options),
                                       [&dispatcher](const test_node::http_request &r) { return dispatcher.handle(r); }));
  }
  catch (const std::exception &e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  server->start();

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const boost::system::error_code &, int) { io.stop(); });

  std::cout << "listening 127.0.0.1:" << server->port() << std::endl;

  // Standard input has no portable asynchronous read; a thread waits for its
  // end and turns it into the termination the signal set already handles.
  std::thread([] {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof(buffer), stdin) > 0)
    {
    }
    std::raise(SIGTERM);
  }).detach();

  io.run();
  server->stop();
  return 0;
}
