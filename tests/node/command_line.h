// The command line of the test node's programs, read the one way they all
// answer a bad one: what was wrong, then the options, on standard error.
#pragma once

#include <exception>
#include <iostream>

#include <boost/program_options.hpp>

namespace test_node
{
  inline bool read_command_line(int argc, char **argv, const boost::program_options::options_description &opts,
                                boost::program_options::variables_map &vm)
  {
    namespace po = boost::program_options;
    try
    {
      po::store(po::parse_command_line(argc, argv, opts), vm);
      po::notify(vm);
      return true;
    }
    catch (const std::exception &e)
    {
      std::cerr << e.what() << "\n" << opts << std::endl;
      return false;
    }
  }
}
