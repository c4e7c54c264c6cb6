#include "cryptonote_basic/network_config.h"

#include <stdexcept>

namespace cryptonote
{
  namespace
  {
    // The main and test networks share one genesis transaction; they differ by
    // nonce and network id, so their genesis blocks and chains still differ.
    constexpr const char main_and_test_genesis_tx[] =
      "013c01ff0001ffffffffffff03029b2e4c0281c0b02e7c53291a94d1d0cbff8883f8024f5142ee494ffbbd08807121017767aafcde9be00"
      "dcfd098715ebcf7f410daebc582fda69d24a28e9d0bc890d1";
    constexpr const char stage_genesis_tx[] =
      "013c01ff0001ffffffffffff0302df5d56da0c7d643ddd1ce61901c7bdc5fb1738bfe39fbe69c28a3a7032729c0f2101168d0c4ca86fb5"
      "5a4cf6a36d31431be1c53a3bd7411bb24e8832410289fa6f3b";

    std::array<uint8_t, 16> main_network_id()
    {
      // 0xD4, the product's name without its first letter, 0x01.
      static constexpr char name_tail[] = "essaldoVarnick";
      static_assert(sizeof(name_tail) == 15, "14 letters and the terminator");
      std::array<uint8_t, 16> id{};
      id[0] = 0xD4;
      for (size_t i = 0; i < 14; ++i)
        id[1 + i] = static_cast<uint8_t>(name_tail[i]);
      id[15] = 0x01;
      return id;
    }

    constexpr std::array<uint8_t, 16> test_network_id = {0x12, 0x30, 0xF1, 0x71, 0x61, 0x04, 0x41, 0x61,
                                                         0x17, 0x31, 0x00, 0x82, 0x16, 0xA1, 0xA1, 0x11};
    constexpr std::array<uint8_t, 16> stage_network_id = {0x12, 0x30, 0xF1, 0x71, 0x61, 0x04, 0x41, 0x61,
                                                          0x17, 0x31, 0x00, 0x82, 0x16, 0xA1, 0xA1, 0x12};

    // Function-local statics: completed once, on first request, and safe
    // against concurrent first calls.
    const network_config &main_config()
    {
      static const network_config c{391, 392, 393, 38080, 38081, 38082, main_network_id(), main_and_test_genesis_tx,
                                    10000};
      return c;
    }

    const network_config &test_config()
    {
      static const network_config c{53, 54, 63, 28080, 28081, 28082, test_network_id, main_and_test_genesis_tx, 10001};
      return c;
    }

    // The staging network deliberately shares the main network's ports.
    const network_config &stage_config()
    {
      static const network_config c{24, 25, 36, 38080, 38081, 38082, stage_network_id, stage_genesis_tx, 10002};
      return c;
    }
  }

  const network_config &get_config(network_type nettype)
  {
    switch (nettype)
    {
    case MAINNET:
    case FAKECHAIN:
      return main_config();
    case TESTNET:
      return test_config();
    case STAGENET:
      return stage_config();
    }
    throw std::runtime_error("Invalid network type");
  }
}
