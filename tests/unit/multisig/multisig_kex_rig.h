// A whole key exchange run in process, every round's messages (and the keys
// inside them) shuffled, and access to the round engine below the account's
// own guards.
#pragma once

#include <algorithm>
#include <random>
#include <vector>

#include "multisig/multisig.h"
#include "multisig/multisig_account.h"
#include "multisig/multisig_kex_msg.h"
#include "multisig_test_support.h"

namespace multisig
{
  // Reaches the round engine below the account's own guards.
  struct multisig_account_test_access
  {
    static void set_config(multisig_account &a, uint32_t threshold, std::vector<crypto::public_key> signers)
    {
      a.set_multisig_config(threshold, std::move(signers));
    }
    static void update_impl(multisig_account &a, const std::vector<multisig_kex_msg> &msgs, bool force_update)
    {
      a.kex_update_impl(msgs, force_update);
    }
  };
}

namespace multisig_test
{
  // Builds a fresh account the way the wallet does: from its blinded keys.
  inline multisig::multisig_account fresh_account()
  {
    return multisig::multisig_account(multisig::get_multisig_blinded_secret_key(random_secret()),
                                      multisig::get_multisig_blinded_secret_key(random_secret()));
  }

  struct exchange
  {
    uint32_t threshold, num_signers;
    std::vector<multisig::multisig_account> accounts;
    std::vector<crypto::public_key> signers;
    std::mt19937_64 rng;

    exchange(uint32_t threshold_, uint32_t num_signers_, uint64_t seed)
      : threshold(threshold_), num_signers(num_signers_), rng(seed)
    {
      for (uint32_t i = 0; i < num_signers; ++i)
      {
        accounts.push_back(fresh_account());
        signers.push_back(accounts.back().get_base_pubkey());
      }
    }

    const multisig::multisig_account &signer_of(const multisig::multisig_kex_msg &msg) const
    {
      for (const multisig::multisig_account &a : accounts)
        if (a.get_base_pubkey() == msg.get_signing_pubkey())
          return a;
      throw std::runtime_error("no such signer");
    }

    // Each signer's next message; later rounds are signed again with their
    // keys in another order, and the list itself is shuffled.
    std::vector<multisig::multisig_kex_msg> round_msgs()
    {
      std::vector<multisig::multisig_kex_msg> msgs;
      for (const multisig::multisig_account &a : accounts)
      {
        multisig::multisig_kex_msg msg(a.get_next_round_kex_message());
        if (msg.get_round() > 1)
        {
          std::vector<crypto::public_key> keys = msg.get_msg_pubkeys();
          std::shuffle(keys.begin(), keys.end(), rng);
          msg = multisig::multisig_kex_msg(msg.get_round(), a.get_base_privkey(), keys, crypto::secret_key());
        }
        msgs.push_back(msg);
      }
      std::shuffle(msgs.begin(), msgs.end(), rng);
      return msgs;
    }

    // Each signer gets its signer list in an order of its own.
    void initialize()
    {
      const std::vector<multisig::multisig_kex_msg> msgs = round_msgs();
      for (multisig::multisig_account &a : accounts)
      {
        std::vector<crypto::public_key> order = signers;
        std::shuffle(order.begin(), order.end(), rng);
        a.initialize_kex(threshold, order, msgs);
      }
    }

    void update_all()
    {
      const std::vector<multisig::multisig_kex_msg> msgs = round_msgs();
      for (multisig::multisig_account &a : accounts)
        a.kex_update(msgs, false);
    }

    void run()
    {
      initialize();
      while (!accounts.front().multisig_is_ready())
        update_all();
    }
  };
}
