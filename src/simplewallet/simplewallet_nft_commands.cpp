// The commands that pay through the transfer body with arguments of their
// own: the purchase of a Founder NFT, the miner NFT award of the NFT Rewards
// wallet and the donation to the development team.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "nft/catalogue.h"
#include "nft/founder_payment.h"
#include "nft/nft_config.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // The lottery's windows: 25000 blocks each, the first from 100000.
    constexpr uint64_t award_first_window_start = 100000;
    constexpr uint64_t award_window_length = 25000;
    // The smallest amount the transfer body takes a treasury cut from: 399
    // units come back to the issuer, one goes to the treasury.
    constexpr uint64_t award_self_transfer_amount = 400;

    uint64_t parse_window_height(const std::string &text)
    {
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("Window height must be an unsigned integer");
      return std::stoull(text);
    }

    bool is_closed_lottery_window(uint64_t start, uint64_t end)
    {
      return start >= award_first_window_start && start < end && end - start == award_window_length &&
             (start - award_first_window_start) % award_window_length == 0;
    }
  }

  const char *const simple_wallet::usage_donate =
      "donate [index=<N1>[,<N2>,...]] [<priority>] [<ring_size>] <amount> [<payment_id (obsolete)>]";

  // The development team's main-network address for donations. It is the
  // team's Founder Sales Wallet, whose keys the team holds. A standard
  // address of the main network is 97 characters (its prefix takes two
  // varint bytes); a 95-character text, the length of such an address on
  // the test networks, would parse on no network and no donation could
  // ever be sent.
  const char *const simple_wallet::donation_address = tvk_nft::founder_sales_wallet_address;

  bool simple_wallet::buy_founder_nft(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot purchase Founder NFT"))
      return false;

    std::string err;
    const uint64_t chain_height = get_daemon_blockchain_height(err);
    if (!err.empty())
    {
      tools::fail_msg_writer() << tr("Cannot verify the Founder NFT mint height: ") << err;
      return true;
    }
    if (args.size() != 1)
    {
      tools::fail_msg_writer() << tr("Usage: buy_founder_nft <FOUNDER_NFT_ID>");
      return true;
    }
    const tvk_nft::founder_row *row = nullptr;
    for (const tvk_nft::founder_row &r : tvk_nft::get_founder_catalogue())
      if (r.id == args[0])
        row = &r;
    if (!row)
    {
      tools::fail_msg_writer() << tr("Unknown Founder NFT ID: ") << args[0];
      return true;
    }
    if (row->mint_height >= chain_height)
    {
      tools::fail_msg_writer() << tr("This Founder NFT has not minted yet. Mint block: ") << row->mint_height;
      return true;
    }
    // Whether this chain and network still take a purchase is the node's to
    // say: it checks every purchase's payment and marker itself.
    message_writer() << tr("Purchasing ") << row->id << tr(" for 500000 TVK");
    message_writer() << tr("TVK split: 498750 TVK to Founder Sales Wallet + 1250 TVK to TVK fee treasury");
    transfer_main({tvk_nft::founder_sales_wallet_address, print_money(tvk_nft::founder_price)}, false, row->id,
                  std::string(), std::string(), 0, 0);
    return true;
  }

  bool simple_wallet::award_miner_nft(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot award miner NFT"))
      return false;
    if (args.size() != 4)
    {
      tools::fail_msg_writer() << tr("Usage: award_miner_nft <NFT_ID> <winner_address> <window_start> <window_end>");
      return true;
    }
    uint64_t start = 0, end = 0;
    try
    {
      start = parse_window_height(args[2]);
      end = parse_window_height(args[3]);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
      return true;
    }
    if (!is_closed_lottery_window(start, end))
    {
      tools::fail_msg_writer() << tr("Invalid closed lottery window");
      return true;
    }
    address_parse_info winner;
    if (!get_account_address_from_str(winner, m_wallet->nettype(), args[1]) || winner.has_payment_id)
    {
      tools::fail_msg_writer() << tr("Invalid miner NFT recipient address");
      return true;
    }
    transfer_main({m_wallet->get_address_as_str(), print_money(award_self_transfer_amount)}, false, std::string(),
                  args[0], args[1], start, end);
    return true;
  }

  bool simple_wallet::donate(const std::vector<std::string> &args_in)
  {
    if (refuse_in_background_wallet("cannot donate"))
      return false;
    std::vector<std::string> args = args_in;
    if (args.empty() || args.size() > 5)
    {
      print_usage(usage_donate);
      return true;
    }

    std::string payment_id_text;
    crypto::hash long_id;
    crypto::hash8 short_id;
    if (tools::wallet2::parse_long_payment_id(args.back(), long_id) ||
        tools::wallet2::parse_short_payment_id(args.back(), short_id))
    {
      payment_id_text = args.back();
      args.pop_back();
    }
    // A payment id alone leaves no amount to read.
    if (args.empty())
    {
      print_usage(usage_donate);
      return true;
    }

    uint64_t amount = 0;
    const std::string amount_text = args.back();
    if (!parse_amount(amount, amount_text) || amount == 0)
    {
      tools::fail_msg_writer() << tr("amount is wrong: ") << amount_text << ", " << tr("expected number from 0 to ")
                               << print_money(std::numeric_limits<uint64_t>::max());
      return true;
    }
    args.pop_back();

    const network_type nettype = m_wallet->nettype();
    std::string address_text = donation_address;
    if (nettype != MAINNET)
    {
      address_parse_info info;
      if (!get_account_address_from_str(info, MAINNET, donation_address))
      {
        tools::fail_msg_writer() << tr("Failed to parse donation address: ") << donation_address;
        return true;
      }
      address_text = get_account_address_as_str(nettype, info.is_subaddress, info.address);
    }

    args.push_back(address_text);
    args.push_back(amount_text);
    if (!payment_id_text.empty())
      args.push_back(payment_id_text);

    const std::string unit = get_unit(get_default_decimal_point());
    if (nettype == MAINNET)
      message_writer() << (boost::format(tr("Donating %s %s to The TessaldoVarnick Project "
                                            "(donate.tessaldovarnick.com or %s).")) %
                           amount_text % unit % address_text)
                              .str();
    else
      message_writer() << (boost::format(tr("Donating %s %s to %s.")) % amount_text % unit % address_text).str();
    transfer(args);
    return true;
  }
}
