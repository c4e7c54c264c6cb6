// test_node --help as a reader uses it: each "/control" method it names is
// one that a running node takes, and a name it does not take is told apart.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_process.h"
#include "platform/process.h"
#include "test_paths.h"

namespace
{
namespace test_node_help_test
{
namespace
{
  using namespace node_test;

  // The method names of the help's "/control" lines, two-space indented
  // after the heading, with how often each is named.
  std::map<std::string, int> control_methods_named(const std::string &help)
  {
    std::map<std::string, int> names;
    std::istringstream lines(help);
    std::string line;
    bool in_control = false;
    while (std::getline(lines, line))
    {
      if (line.rfind("\"/control\"", 0) == 0)
      {
        in_control = true;
        continue;
      }
      if (!in_control || line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ')
        continue;
      ++names[line.substr(2, line.find(' ', 2) - 2)];
    }
    return names;
  }

  // The node's reason when it refuses `method` with no params, empty when it
  // takes the call.
  std::string refusal_of(node_client &client, const std::string &method)
  {
    try
    {
      client.control(method);
      return {};
    }
    catch (const std::runtime_error &e)
    {
      return e.what();
    }
  }

  TEST(test_node_help, names_each_control_method_once_and_only_methods_the_node_takes)
  {
    const std::string program = corvan_test::bin_dir() + "/test_node";
    std::string help;
    int exit_code = -1;
    ASSERT_TRUE(platform::run_with_pipes(program, {program, "--help"}, {}, "", help, exit_code));
    EXPECT_EQ(exit_code, 0);
    const std::map<std::string, int> named = control_methods_named(help);
    // The walkthrough's call and the faults every wallet test sets.
    for (const char *needed : {"mine", "fail", "reset", "get_call_log"})
      EXPECT_EQ(named.count(needed), 1u) << needed << " is not named in\n" << help;

    node_process node{{"--chain", "memory"}};
    node_client client{node};
    const std::string not_taken = "Method not found";
    for (const auto &n : named)
    {
      EXPECT_EQ(n.second, 1) << n.first << " is named " << n.second << " times";
      EXPECT_EQ(refusal_of(client, n.first).find(not_taken), std::string::npos) << n.first;
    }
    // The same probe tells a method the node does not take.
    EXPECT_NE(refusal_of(client, "mine_all").find(not_taken), std::string::npos);
  }
}
}
}
