// What a multisig signer refuses to sign, in the order the set is judged,
// and what installing the imported multisig data of one transfer refuses:
// each refusal leaves the set or the transfers as they were.

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "../common/log_records.h"
#include "crypto/crypto.h"
#include "multisig_wallet_rig.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_multisig_refusals_test
{
namespace
{
  constexpr const char *no_error = "(no error)";

  // The text of what `f` throws, told apart by kind: the wallet's own
  // internal error or a plain run-time error.
  std::string kind_and_text(const std::function<void()> &f)
  {
    try
    {
      f();
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      return std::string("wallet error: ") + e.what();
    }
    catch (const std::runtime_error &e)
    {
      return std::string(typeid(e) == typeid(std::runtime_error) ? "runtime error: " : "other error: ") + e.what();
    }
    return no_error;
  }

  struct quiet_logs : common_test::log_records
  {
    quiet_logs() : log_records("*:FATAL", {"wallet.wallet2", "default", "multisig"}) {}
  };
}

TEST(wallet2_multisig_refusals, a_set_is_refused_whole_before_any_transaction_is_signed)
{
  const quiet_logs logs;
  std::vector<std::unique_ptr<tools::wallet2>> group = multisig_wallet_test::group(2, 3);
  tools::wallet2 &a = *group[0];
  const crypto::public_key A = a.get_multisig_signer_public_key();
  const crypto::public_key B = group[1]->get_multisig_signer_public_key();
  const crypto::public_key C = group[2]->get_multisig_signer_public_key();
  const crypto::public_key stranger = rct::rct2pk(rct::scalarmultBaseKey(rct::skGen()));

  struct case_t
  {
    const char *what;
    size_t transactions;
    std::unordered_set<crypto::public_key> signers;
    std::string error;
  } cases[] = {
      {"no transaction", 0, {}, "wallet error: No tx found"},
      {"no transaction, signed here", 0, {A}, "wallet error: No tx found"},
      {"no transaction, fully signed", 0, {B, C}, "wallet error: No tx found"},
      {"signed here", 1, {B, A}, "wallet error: Transaction already signed by this private key"},
      {"signed here and fully", 1, {A, B, C}, "wallet error: Transaction already signed by this private key"},
      {"three signers of two", 1, {B, C, stranger}, "wallet error: Transaction was signed by too many signers"},
      {"two signers of two", 1, {B, C}, "wallet error: Transaction is already fully signed"},
      {"two signers of two, one a stranger", 2, {B, stranger}, "wallet error: Transaction is already fully signed"},
      // Past the set's own refusals: a transaction without attempts.
      {"one other signer", 1, {B}, "wallet error: No signatures found in multisig tx"},
  };
  for (const case_t &c : cases)
  {
    tools::wallet2::multisig_tx_set set;
    set.m_ptx.resize(c.transactions);
    set.m_signers = c.signers;
    const crypto::hash earlier = crypto::rand<crypto::hash>();
    std::vector<crypto::hash> txids = {earlier};

    EXPECT_EQ(kind_and_text([&] { a.sign_multisig_tx(set, txids); }), c.error) << c.what;
    EXPECT_EQ(set.m_ptx.size(), c.transactions) << c.what;
    EXPECT_EQ(set.m_signers, c.signers) << c.what;
    EXPECT_EQ(txids, std::vector<crypto::hash>{earlier}) << c.what;
  }
}

TEST(wallet2_multisig_refusals, installing_one_transfer_refuses_an_index_beyond_the_transfers)
{
  const quiet_logs logs;
  tools::wallet2 w(cryptonote::TESTNET, 1, true);
  const crypto::key_image marker = rct::rct2ki(rct::scalarmultBaseKey(rct::skGen()));

  // Each index refusal is made with the other lists long enough or short
  // enough that the next check would speak if it were missing.
  struct case_t
  {
    const char *what;
    size_t transfers, k_entries, info_entries, n;
    std::string error;
  } cases[] = {
      {"no transfers", 0, 0, 0, 0, "runtime error: Bad index in update_multisig_info"},
      {"no transfers, data for one", 0, 1, 1, 0, "runtime error: Bad index in update_multisig_info"},
      {"the index of the transfer count", 2, 2, 2, 2, "runtime error: Bad index in update_multisig_info"},
      {"the index of the count, nonces short", 2, 1, 3, 2, "runtime error: Bad index in update_multisig_info"},
      {"far beyond", 2, 2, 8, 7, "runtime error: Bad index in update_multisig_info"},
      {"nonces shorter than the transfers", 2, 1, 2, 1, "runtime error: Mismatched sizes of multisig_k and info"},
      {"no data for the index", 2, 2, 1, 1, "runtime error: Bad multisig info size"},
  };
  for (const case_t &c : cases)
  {
    w.m_transfers.assign(c.transfers, tools::wallet2::transfer_details());
    w.m_key_images.clear();
    for (size_t i = 0; i < c.transfers; ++i)
    {
      w.m_transfers[i].m_key_image = marker;
      w.m_transfers[i].m_key_image_partial = true;
    }
    if (c.transfers > 0)
      w.m_key_images[marker] = 0;
    tools::wallet2::multisig_info info;
    info.m_signer_public_key = rct::rct2pk(rct::scalarmultBaseKey(rct::skGen()));
    const std::vector<std::vector<rct::key>> k(c.k_entries, std::vector<rct::key>{rct::skGen()});
    const std::vector<std::vector<tools::wallet2::multisig_info>> infos(c.info_entries, {info});

    EXPECT_EQ(kind_and_text([&] { w.update_multisig_rescan_info(k, infos, c.n); }), c.error) << c.what;
    ASSERT_EQ(w.m_transfers.size(), c.transfers) << c.what;
    for (const tools::wallet2::transfer_details &td : w.m_transfers)
    {
      EXPECT_TRUE(td.m_multisig_info.empty()) << c.what;
      EXPECT_TRUE(td.m_multisig_k.empty()) << c.what;
      EXPECT_EQ(td.m_key_image, marker) << c.what;
      EXPECT_TRUE(td.m_key_image_partial) << c.what;
    }
    EXPECT_EQ(w.m_key_images.size(), c.transfers > 0 ? 1u : 0u) << c.what;
  }
}

}  // namespace wallet2_multisig_refusals_test
