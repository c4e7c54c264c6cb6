// The coin's fixed NFT and fee-treasury settings. Every node checks payments
// against these addresses and every signer and checker hashes the domain
// text: they are fixed once and must never change.
#pragma once

#include <stddef.h>

namespace cryptonote
{
  namespace tvk_nft
  {
    // Main-network standard addresses (97 characters). Only the public
    // addresses live here; the wallets' secret keys are kept offline.
    inline constexpr char fee_treasury_address[] =
      "PapV2cLu2oe88tD6S9zKtK4NGFUE9rfReaA7nMKwoVKP8ruD2vrufiSA8ZcpUvAMvm7hCtipA98p2fRD8mRLDBqc2qPu5t7gZ";
    inline constexpr char founder_sales_wallet_address[] =
      "Pao1enDY5kpGg2xk9RfiJk3u2MPN11QQL2nUj8r64muPf5iTb5LiViaD64sdNqHbudB9DrbqoqtY7YSw3VGKrFQ912EVZBfZa";
    // Signs the version-2 miner awards.
    inline constexpr char nft_rewards_wallet_address[] =
      "PanbEGvKw7H2fmTmVwzpdzfF2jm5UKfzoZrrmQA6Bo5FbcPSVQoBaxyNz372Z7R94Z3fdEgKMkviXS2SrMNVk3Lh2fMhGAyrW";

    // Heads the hash that a Founder payment proof signs, so that the proof
    // cannot be replayed as a proof of any other statement.
    inline constexpr char founder_payment_domain[] = "TVK-FOUNDER-PAYMENT-V1";
    inline constexpr size_t founder_payment_domain_size = 22;

    // Heads what the NFT Rewards wallet signs, so that an award signature
    // cannot be replayed as a signature of any other statement.
    inline constexpr char nft_award_domain[] = "TVK-MINER-NFT-AWARD-V1";
    inline constexpr size_t nft_award_domain_size = 22;

    static_assert(sizeof(fee_treasury_address) == 98 && sizeof(founder_sales_wallet_address) == 98 &&
                    sizeof(nft_rewards_wallet_address) == 98,
                  "standard addresses are 97 characters");
    static_assert(sizeof(founder_payment_domain) == founder_payment_domain_size + 1, "the domain is 22 bytes");
    static_assert(sizeof(nft_award_domain) == nft_award_domain_size + 1, "the domain is 22 bytes");
  }
}
