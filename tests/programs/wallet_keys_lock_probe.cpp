// A second wallet program: tries again and again to take the keys-file lock
// of the wallet named on the command line, and reports how each try ended.
// Usage: wallet_keys_lock_probe <wallet path> <tries>
#include <iostream>
#include <memory>
#include <string>

#include "net/http.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

int main(int argc, char **argv)
{
  if (argc != 3)
    return 64;
  const std::string path = argv[1];
  const int tries = std::stoi(argv[2]);
  tools::wallet2 w(cryptonote::MAINNET, 1, false,
                   std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory()));
  w.prepare_file_names(path);
  int refused = 0;
  int other = 0;
  std::string first_other;
  for (int i = 0; i < tries; ++i)
  {
    try
    {
      if (!w.lock_keys_file())
      {
        if (other++ == 0)
          first_other = "lock_keys_file returned false";
        continue;
      }
      if (w.is_keys_file_locked())
      {
        std::cout << "result: locked after " << refused << " refusals" << std::endl;
        return 2;
      }
      w.unlock_keys_file();
      ++refused;
    }
    catch (const std::exception &e)
    {
      if (other++ == 0)
        first_other = e.what();
    }
  }
  std::cout << "result: refused=" << refused << " other=" << other << " " << first_other << std::endl;
  return other == 0 ? 0 : 1;
}
