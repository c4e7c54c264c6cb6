// The round engine of the multisig key exchange. Everything here runs on the
// copy of the account that initialize_kex and kex_update commit only when the
// round succeeds, so fields are written as soon as they are known.
//
// Every signer must compute what the others compute from the same messages:
// the counts, orders and hash inputs below are the protocol, not choices.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/combinator.h"
#include "crypto/crypto-ops.h"
#include "memwipe.h"
#include "multisig/multisig.h"
#include "multisig/multisig_account.h"
#include "multisig/multisig_account_kex_impl.h"
#include "multisig/multisig_domains.h"
#include "multisig/multisig_kex_msg.h"
#include "ringct/rctOps.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "multisig"

namespace multisig
{
  namespace
  {
    // Marked noreturn because callers use it as the end of a failed check: nothing after the call
    // runs, so the lines below each check may rely on its condition.
    [[noreturn]] void fail(const std::string &text)
    {
      MERROR(text);
      throw std::runtime_error(text);
    }
  }

  // The order matters. multisig_setup_rounds_required throws its own error for a threshold of 0 or
  // above the signer count, so both are ruled out before it is called. The highest round accepted
  // is the verification round: a 2-of-3 set-up has 3 - 2 + 1 = 2 main rounds, so rounds 1 to 3
  // pass and 4 fails.
  void check_multisig_config(const uint32_t round, const uint32_t threshold, const uint32_t num_signers)
  {
    if (num_signers <= 1)
      fail("Must be at least one other multisig signer.");
    if (num_signers > 16)
      fail("Too many multisig signers specified (limit = 16 to prevent dangerous combinatorial explosion "
           "during key exchange).");
    if (num_signers < threshold)
      fail("Multisig threshold may not be larger than number of signers.");
    if (threshold == 0)
      fail("Multisig threshold must be > 0.");
    if (round == 0)
      fail("Multisig kex round must be > 0.");
    if (round > multisig_setup_rounds_required(num_signers, threshold))
      fail("Trying to process multisig kex for an invalid round.");
  }

  void check_messages_round(const std::vector<multisig_kex_msg> &msgs, const uint32_t expected_round)
  {
    // Must come before front(), which is undefined on an empty vector.
    if (msgs.empty())
      fail("At least one input message expected.");
    const uint32_t round = msgs.front().get_round();
    if (round != expected_round)
      fail("Messages don't have the expected kex round number.");
    for (const multisig_kex_msg &msg : msgs)
      if (msg.get_round() != round)
        fail("All messages must have the same kex round number.");
  }

  namespace
  {
    crypto::public_key_memsafe memsafe(const crypto::public_key &key)
    {
      return crypto::public_key_memsafe(tools::scrubbed<crypto::public_key>(key));
    }

    // choose(n, k) as a count that fits a signed 32-bit value; 0 when it does
    // not (or when k > n), which the callers treat as an error.
    uint32_t n_choose_k_count(const uint32_t n, const uint32_t k)
    {
      if (n < k)
        return 0;
      // An overflow while counting ends as 0, just like a count that is too large, so the caller
      // needs one test for every unusable result. In range, n = 15 and k = 7 gives 6435.
      try
      {
        const uint64_t count = tools::combinations_count(k, n);
        return count > 2147483647 ? 0 : static_cast<uint32_t>(count);
      }
      catch (const std::overflow_error &)
      {
        return 0;
      }
    }

    // Turns the messages into a map from each key to the set of signers that sent it, and returns
    // their common round. Origins are sets, so a signer whose message appears twice still counts
    // once per key. The caller has to compare the returned round with the one it expects, since
    // only agreement among the messages is checked here.
    uint32_t multisig_kex_msgs_sanitize_pubkeys(const std::vector<multisig_kex_msg> &msgs,
                                                const std::vector<crypto::public_key> &exclude_pubkeys,
                                                multisig_keyset_map_memsafe_t &sanitized_pubkeys_out)
    {
      if (msgs.empty())
        fail("At least one input message expected.");
      const uint32_t round = msgs.front().get_round();
      check_messages_round(msgs, round);

      sanitized_pubkeys_out.clear();
      // One locked key for the lookups: a locked temporary per key would pin
      // and release its stack page each time.
      crypto::public_key_memsafe lookup;
      // A round's messages carry up to 15 × 6435 keys: exclusion is a lookup,
      // not a scan of the exclude list.
      const std::unordered_set<crypto::public_key> excluded(exclude_pubkeys.begin(), exclude_pubkeys.end());
      for (const multisig_kex_msg &msg : msgs)
      {
        // In round 1 the key being exchanged is the signing key itself, so the message's key list
        // is not read and the exclude list is not consulted. Our own key is removed later, by the
        // caller, through its origin.
        if (round == 1)
        {
          static_cast<crypto::public_key &>(lookup) = msg.get_signing_pubkey();
          sanitized_pubkeys_out[lookup].insert(msg.get_signing_pubkey());
          continue;
        }
        for (const crypto::public_key &key : msg.get_msg_pubkeys())
        {
          if (excluded.count(key) != 0)
            continue;
          // Assigning through the base class overwrites the bytes inside the locked object; the
          // map then makes its own copy only when the key is new.
          static_cast<crypto::public_key &>(lookup) = key;
          sanitized_pubkeys_out[lookup].insert(msg.get_signing_pubkey());
        }
      }
      return round;
    }

    // Keeps the keys of signer groups we are not part of and checks that the others sent as many
    // as the protocol yields. In round r a key belongs to a group of r signers. With signers A, B
    // and C in round 2, A excludes AB and AC and is left with BC, which both B and C must have
    // sent.
    multisig_keyset_map_memsafe_t evaluate_multisig_kex_round_msgs(
      const crypto::public_key &base_pubkey, const uint32_t expected_round,
      const std::vector<crypto::public_key> &signers, const std::vector<multisig_kex_msg> &msgs,
      const std::vector<crypto::public_key> &exclude_pubkeys, const bool force_update)
    {
      {
        // The size of this list is later compared with an exact count, and a repeated key would
        // distort it.
        std::unordered_set<crypto::public_key> seen;
        for (const crypto::public_key &key : exclude_pubkeys)
          if (!seen.insert(key).second)
            fail("Found duplicate pubkeys for exclusion unexpectedly.");
      }

      multisig_keyset_map_memsafe_t pubkey_origins_map;
      const uint32_t round = multisig_kex_msgs_sanitize_pubkeys(msgs, exclude_pubkeys, pubkey_origins_map);
      if (round != expected_round)
        fail("Kex messages were for round [" + std::to_string(round) + "], but expected round is [" +
             std::to_string(expected_round) + "]");

      // Our own recommendations are not evidence; a key only we recommended
      // is dropped (and its locked copy wiped with the node).
      for (auto it = pubkey_origins_map.begin(); it != pubkey_origins_map.end();)
      {
        // Removing ourselves first means the recommendation counts below cover other signers only,
        // whether or not the caller passed our own message in.
        it->second.erase(base_pubkey);
        if (it->second.empty())
          it = pubkey_origins_map.erase(it);
        else
          ++it;
      }

      // Only the number of keys each origin recommended is checked; counting
      // them keeps the keys, which may be DH secrets, out of plain memory.
      const std::size_t need = force_update ? 1 : round;
      std::unordered_map<crypto::public_key, std::size_t> origin_key_counts;
      for (const auto &entry : pubkey_origins_map)
      {
        // All members of a group compute the same key, so a round-2 key needs two senders and a
        // round-3 key three. With force_update one sender is enough, because the other members may
        // be the ones who have not answered.
        if (entry.second.size() < need)
          fail("A pubkey recommended by multisig kex messages had an unexpected number of recommendations.");
        for (const crypto::public_key &origin : entry.second)
          ++origin_key_counts[origin];
      }

      const std::size_t num_signers = signers.size();
      // With force_update each round after the first lets one more signer be absent: for 4
      // signers, round 1 needs 3 others, round 2 needs 2 and round 3 needs 1. The subtraction
      // can't wrap, since the last main round of a 1-of-N set-up, the one where round would equal
      // the signer count, never gets here.
      const std::size_t required = force_update ? num_signers - 1 - (round - 1) : num_signers - 1;
      if (origin_key_counts.size() < required)
        fail("Number of unique other signers recommending pubkeys does not equal number of required other signers "
             "(kex round: " + std::to_string(round) + ", num signers found: " +
             std::to_string(origin_key_counts.size()) + ", num signers required: " + std::to_string(required) + ").");

      // Another signer's groups without us are filled from the remaining N - 2 signers, ours from
      // the N - 1 others, with round - 1 places each. For 4 signers in round 2 that is choose(2,
      // 1) = 2 keys left from each other signer, and choose(3, 1) = 3 keys that we sent ourselves.
      const uint32_t others = n_choose_k_count(static_cast<uint32_t>(num_signers) - 2, round - 1);
      const uint32_t self = n_choose_k_count(static_cast<uint32_t>(num_signers) - 1, round - 1);
      if (others == 0 || self == 0)
        fail("Bad num signers or round num (possibly numerical limits exceeded).");
      if (exclude_pubkeys.size() != self)
        fail("Local account did not recommend expected number of multisig keys.");

      // The count must match exactly, so a signer that sends too few or too many keys fails the
      // round even when each key has enough senders. The binary search relies on signers being
      // sorted.
      for (const auto &origin : origin_key_counts)
      {
        if (origin.second != others)
          fail("A multisig signer recommended an unexpected number of pubkeys.");
        if (!std::binary_search(signers.begin(), signers.end(), origin.first))
          fail("Multisig kex message with unexpected signer encountered.");
      }
      return pubkey_origins_map;
    }

    multisig_keyset_map_memsafe_t evaluate_multisig_post_kex_round_msgs(
      const crypto::public_key &base_pubkey, const uint32_t expected_round,
      const std::vector<crypto::public_key> &signers, const std::vector<multisig_kex_msg> &msgs,
      const bool force_update)
    {
      multisig_keyset_map_memsafe_t pubkey_origins_map;
      // Nothing is excluded here: the others are expected to send the very pair that we sent, so
      // dropping our own keys would empty the map.
      const uint32_t round = multisig_kex_msgs_sanitize_pubkeys(msgs, {}, pubkey_origins_map);
      if (round != expected_round)
        fail("Kex messages were for round [" + std::to_string(round) + "], but expected round is [" +
             std::to_string(expected_round) + "]");
      // Two is the number of distinct keys over all the messages together. One signer with a
      // different result adds a third key and fails the round for everybody.
      if (pubkey_origins_map.size() != 2)
        fail("Multisig post-kex round messages from other signers did not all contain two pubkeys.");
      // Both keys must come from the same signers. If B sent the pair and C only one of its keys,
      // the sets would be {B, C} and {B}, and the round fails.
      if (pubkey_origins_map.begin()->second != std::next(pubkey_origins_map.begin())->second)
        fail("Multisig post-kex round messages from other signers did not all recommend the same pubkey pair.");

      // We always agree with ourselves.
      std::unordered_set<crypto::public_key> origins = pubkey_origins_map.begin()->second;
      origins.insert(base_pubkey);
      const std::size_t required = force_update ? 1 : signers.size();
      if (origins.size() < required)
        fail("Multisig post-kex round message origins don't line up with multisig signer set (num signers found: " +
             std::to_string(origins.size()) + ", num signers required: " + std::to_string(required) + ").");
      for (const crypto::public_key &origin : origins)
        if (!std::binary_search(signers.begin(), signers.end(), origin))
          fail("An unknown origin recommended a multisig post-kex verification messsage.");
      return pubkey_origins_map;
    }

    // D = 8·(base_privkey·K) for each key K, keeping its origins. The factor
    // 8 is three doublings: the same point a multiplication by the scalar 8
    // gives, at a hundredth of the cost, and this runs for thousands of keys.
    void multisig_kex_make_round_keys(const crypto::secret_key &base_privkey,
                                      multisig_keyset_map_memsafe_t pubkey_origins_map,
                                      multisig_keyset_map_memsafe_t &derivation_origins_map_out)
    {
      // Multiplication commutes, which is why a group's members meet at one point: A computes
      // 8·a·B and B computes 8·b·A, both 8·a·b·G. Applied again in the next round, this adds one
      // more signer to the group.
      derivation_origins_map_out.clear();
      derivation_origins_map_out.reserve(pubkey_origins_map.size());
      crypto::public_key_memsafe derivation;
      for (auto &entry : pubkey_origins_map)
      {
        // The keys passed the message's subgroup check, so they decode.
        if (!crypto::generate_key_derivation(entry.first, base_privkey,
                                             reinterpret_cast<crypto::key_derivation &>(
                                               static_cast<crypto::public_key &>(derivation))))
          fail("Failed to derive a multisig kex round key.");
        derivation_origins_map_out[derivation] = std::move(entry.second);
      }
    }

    // H_s of the sorted shares, so every signer gets the same key whatever
    // order the messages came in.
    void make_multisig_common_privkey(std::vector<crypto::secret_key> participant_base_common_privkeys,
                                      crypto::secret_key &common_privkey_out)
    {
      std::sort(participant_base_common_privkeys.begin(), participant_base_common_privkeys.end(),
                [](const crypto::secret_key &a, const crypto::secret_key &b) {
                  return memcmp(a.data, b.data, sizeof(a.data)) < 0;
                });
      static_assert(sizeof(crypto::secret_key) == 32, "shares are hashed laid end to end");
      crypto::hash_to_scalar(participant_base_common_privkeys.data(),
                             participant_base_common_privkeys.size() * sizeof(crypto::secret_key),
                             common_privkey_out);
      if (common_privkey_out == crypto::secret_key())
        fail("Unexpected null secret key (danger!).");
    }

    // Hashes the key itself, then the whole sorted list, then the domain. For the list A, B the
    // coefficient of B is the hash of B, A, B and the domain. Signers with a different order would
    // get different coefficients, hence the check for sorting.
    rct::key compute_multisig_aggregation_coefficient(const std::vector<crypto::public_key> &sorted_keys,
                                                      const crypto::public_key &aggregation_key)
    {
      if (!std::is_sorted(sorted_keys.begin(), sorted_keys.end()))
        fail("Keys for aggregation coefficient aren't sorted.");
      if (!std::binary_search(sorted_keys.begin(), sorted_keys.end(), aggregation_key))
        fail("Aggregation key expected to be in input keyset.");

      rct::keyV data;
      data.reserve(sorted_keys.size() + 2);
      data.push_back(rct::pk2rct(aggregation_key));
      for (const crypto::public_key &key : sorted_keys)
        data.push_back(rct::pk2rct(key));
      data.push_back(get_multisig_key_aggregation_domain());
      return rct::hash_to_scalar_keyV(data);
    }

    // Returns the sum of coefficient·key over the others' keys and our own, and multiplies our
    // private shares by the same coefficients in place. In a 2-of-3 set-up A holds shares AB and
    // AC and gets BC from the messages, so all three signers sum the same three keys.
    crypto::public_key generate_multisig_aggregate_key(std::vector<crypto::public_key> final_keys,
                                                       std::vector<crypto::secret_key> &privkeys_inout)
    {
      final_keys.reserve(final_keys.size() + privkeys_inout.size());
      std::unordered_map<crypto::public_key, std::size_t> own_keys;
      for (std::size_t j = 0; j < privkeys_inout.size(); ++j)
      {
        crypto::public_key pubkey;
        if (!crypto::secret_key_to_public_key(privkeys_inout[j], pubkey))
          fail("Failed to derive public key");
        // Sorting loses the link between a public key and its share, so the index is kept here to
        // find the share again in the loop below.
        own_keys[pubkey] = j;
        final_keys.push_back(pubkey);
      }

      std::sort(final_keys.begin(), final_keys.end());
      // Also catches a key from the messages that equals one of our own, which would otherwise
      // enter the sum twice.
      if (std::adjacent_find(final_keys.begin(), final_keys.end()) != final_keys.end())
        fail("Unexpected duplicate found in input list.");

      // The coefficients bind each key to the whole set, so no signer can pick
      // its key to cancel the others'.
      rct::key aggregate = rct::identity();
      for (const crypto::public_key &key : final_keys)
      {
        const rct::key coeff = compute_multisig_aggregation_coefficient(final_keys, key);
        const auto own = own_keys.find(key);
        if (own != own_keys.end())
        {
          crypto::secret_key &privkey = privkeys_inout[own->second];
          // The share is overwritten, so this may run only once per account. Afterwards it no
          // longer matches the public key it had in the list, but that key times its coefficient.
          sc_mul(privkey.data, coeff.bytes, privkey.data);
          if (privkey == crypto::secret_key())
            fail("Multisig privkey with aggregation coefficient unexpectedly null.");
        }
        rct::addKeys(aggregate, aggregate, rct::scalarmultKey(rct::pk2rct(key), coeff));
      }
      return rct::rct2pk(aggregate);
    }

    // The derivation's bytes, blinded, are the share; written into the
    // caller's key so that thousands of shares make no locked temporaries.
    void calculate_multisig_keypair_from_derivation(const crypto::public_key_memsafe &derivation,
                                                    crypto::public_key &derived_pubkey_out,
                                                    crypto::secret_key &privkey_out)
    {
      static_assert(sizeof(crypto::public_key_memsafe) == sizeof(crypto::secret_key), "a derivation is 32 bytes");
      get_multisig_blinded_secret_key(rct::rct2sk(reinterpret_cast<const rct::key &>(derivation)), privkey_out);
      if (!crypto::secret_key_to_public_key(privkey_out, derived_pubkey_out))
        fail("Failed to derive public key");
    }
  }

  void multisig_account::initialize_kex_update(const std::vector<multisig_kex_msg> &msgs,
                                               const uint32_t kex_rounds_required,
                                               std::vector<crypto::public_key> &exclude_pubkeys_out)
  {
    // These keys must be read before finalize_kex_update replaces or clears the map. The map is
    // already empty in the verification round, which takes no exclude list.
    if (m_kex_rounds_complete > 0)
    {
      // The keys we sent in the round now being processed.
      exclude_pubkeys_out.reserve(exclude_pubkeys_out.size() + m_kex_origins_map.size());
      for (const auto &entry : m_kex_origins_map)
        exclude_pubkeys_out.push_back(entry.first);
      return;
    }

    // Our share comes from our own key, never from our message; a message
    // given twice stays twice, as every signer must hash the same list.
    std::vector<crypto::secret_key> participant_base_common_privkeys;
    participant_base_common_privkeys.reserve(msgs.size() + 1);
    participant_base_common_privkeys.push_back(m_base_common_privkey);
    for (const multisig_kex_msg &msg : msgs)
      if (msg.get_signing_pubkey() != m_base_pubkey)
        participant_base_common_privkeys.push_back(msg.get_msg_privkey());
    make_multisig_common_privkey(std::move(participant_base_common_privkeys), m_common_privkey);
    if (!crypto::secret_key_to_public_key(m_common_privkey, m_common_pubkey))
      fail("Failed to derive public key");

    // With M = N the base keys themselves are the shares.
    if (kex_rounds_required == 1)
      m_multisig_privkeys = {m_base_privkey};

    // Our round-1 contribution is this single key, which gives the exclude list the size choose(N
    // - 1, 0) = 1 that the evaluation expects.
    exclude_pubkeys_out.push_back(m_base_pubkey);
  }

  // Chooses the step by how many rounds remain. For 2-of-4, with 3 main rounds, the first call
  // stores derivations, the second turns them into shares, the third aggregates, and the fourth
  // compares the final keys. Each step also prepares the keys for the next message.
  void multisig_account::finalize_kex_update(const uint32_t kex_rounds_required,
                                             multisig_keyset_map_memsafe_t result_keys_to_origins_map)
  {
    const uint32_t complete = m_kex_rounds_complete;
    std::vector<crypto::public_key> next_msg_keys;

    if (complete == kex_rounds_required)
    {
      // The evaluation left exactly two keys, so finding both of ours means that the signers heard
      // from reached the same result.
      if (result_keys_to_origins_map.count(memsafe(m_multisig_pubkey)) == 0)
        fail("Multisig post-kex round: expected multisig pubkey wasn't found in input messages.");
      if (result_keys_to_origins_map.count(memsafe(m_common_pubkey)) == 0)
        fail("Multisig post-kex round: expected common pubkey wasn't found in input messages.");
      next_msg_keys = {m_multisig_pubkey, m_common_pubkey};
    }
    else if (complete + 1 == kex_rounds_required)
    {
      std::vector<crypto::public_key> result_keys;
      result_keys.reserve(result_keys_to_origins_map.size());
      for (const auto &entry : result_keys_to_origins_map)
        result_keys.push_back(entry.first);
      // For 1-of-N the result map is empty, and the aggregate key comes from our one share alone.
      m_multisig_pubkey = generate_multisig_aggregate_key(std::move(result_keys), m_multisig_privkeys);
      m_kex_origins_map.clear();
      next_msg_keys = {m_multisig_pubkey, m_common_pubkey};
    }
    else if (complete + 2 == kex_rounds_required)
    {
      // Replaced keys are wiped as the vector's elements are released.
      m_multisig_privkeys.clear();
      // Sized in advance so that each share is written straight into its final place.
      m_multisig_privkeys.resize(result_keys_to_origins_map.size());
      m_kex_origins_map.clear();
      m_kex_origins_map.reserve(result_keys_to_origins_map.size());
      next_msg_keys.reserve(result_keys_to_origins_map.size());
      crypto::public_key_memsafe pubkey;
      size_t index = 0;
      for (const auto &entry : result_keys_to_origins_map)
      {
        calculate_multisig_keypair_from_derivation(entry.first, pubkey, m_multisig_privkeys[index++]);
        // From here on the map holds public keys of shares instead of derivations, because a
        // derivation is enough to compute its share. These are also the keys we send, so they are
        // the right ones to exclude next round.
        m_kex_origins_map[pubkey] = entry.second;
        next_msg_keys.push_back(pubkey);
      }
    }
    else
    {
      next_msg_keys.reserve(result_keys_to_origins_map.size());
      for (const auto &entry : result_keys_to_origins_map)
        next_msg_keys.push_back(entry.first);
      // Comes after the message keys are copied, since the move empties the source map.
      m_kex_origins_map = std::move(result_keys_to_origins_map);
    }

    m_kex_rounds_complete = complete + 1;
    // The cap keeps the number at the verification round. With 2 main rounds, the calls give 2, 3
    // and then 3 again, so a finished account still offers its verification message to signers who
    // need it.
    const uint32_t next_round = std::min(complete + 1, kex_rounds_required) + 1;
    // The last argument is a default key because private shares are read from messages in round 1
    // only, and this message is for round 2 or later.
    m_next_round_kex_message =
      multisig_kex_msg(next_round, m_base_privkey, std::move(next_msg_keys), crypto::secret_key()).get_msg();
  }

  void multisig_account::kex_update_impl(const std::vector<multisig_kex_msg> &msgs, const bool force_update)
  {
    const uint32_t complete = m_kex_rounds_complete;
    // Rounds can't be skipped or repeated: the messages must belong to the round right after the
    // last completed one.
    check_messages_round(msgs, complete + 1);

    const uint32_t num_signers = static_cast<uint32_t>(m_signers.size());
    uint32_t rounds_required = multisig_kex_rounds_required(num_signers, m_threshold);
    if (rounds_required == 0)
      fail("Multisig kex rounds required unexpectedly 0.");
    if (complete >= rounds_required + 1)
      fail("Multisig kex has already completed all required rounds (including post-kex verification).");

    std::vector<crypto::public_key> exclude_pubkeys;
    initialize_kex_update(msgs, rounds_required, exclude_pubkeys);

    const uint32_t round = complete + 1;
    check_multisig_config(round, m_threshold, num_signers);
    rounds_required = multisig_kex_rounds_required(num_signers, m_threshold);

    multisig_keyset_map_memsafe_t result;
    // This case can't go through the normal evaluation. For 1-of-3 in round 3 the others' count
    // would be choose(1, 2) = 0, which is treated as an error.
    if (m_threshold == 1 && round == rounds_required)
    {
      // Every signer of a 1-of-N wallet holds the one last share itself:
      // there is nothing to learn from the others' keys.
    }
    else if (round > rounds_required)
      result = evaluate_multisig_post_kex_round_msgs(m_base_pubkey, round, m_signers, msgs, force_update);
    else
    {
      multisig_keyset_map_memsafe_t evaluated = evaluate_multisig_kex_round_msgs(
        m_base_pubkey, round, m_signers, msgs, exclude_pubkeys, force_update);
      // Before the last main round the keys still need our private key mixed in. In the last one
      // they are already the public keys of the others' shares, or their base keys when M = N, and
      // go to aggregation as they are.
      if (round < rounds_required)
        multisig_kex_make_round_keys(m_base_privkey, std::move(evaluated), result);
      else
        result = std::move(evaluated);
    }

    finalize_kex_update(rounds_required, std::move(result));
  }
}
