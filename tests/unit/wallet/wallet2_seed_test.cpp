// Seed words of deterministic wallets, with and without a seed passphrase,
// and the device prompts a wallet without a callback drops.
#include <string>

#include <gtest/gtest.h>

#include "cryptonote_basic/output_ownership.h"
#include "mnemonics/electrum-words.h"
#include "wallet/wallet2.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_seed_test
{
namespace
{
  // What the call printed on standard output, and its result.
  template <class F>
  std::string stdout_of(F &&f)
  {
    // The capture has to begin before the call and ends when the text is fetched. What `f` returns
    // is dropped, so callers store it through a captured reference.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
}

TEST(wallet2_seed, refusals_print_their_reason_and_leave_the_words)
{
  struct case_t
  {
    bool two_random;
    const char *language;
    const char *printed;
  } cases[] = {
      {true, "English", "This is not a deterministic wallet\n"},
      {false, "", "seed_language not set\n"},
      {false, "Klingon", "Failed to create seed from key for language: Klingon\n"},
  };
  // Each row fails at a different point: no deterministic keys, no language, and a language
  // without a word list.
  for (const case_t &c : cases)
  {
    auto w = wallet_test::make_wallet();
    w->m_account.generate(crypto::secret_key(), false, c.two_random);
    w->m_seed_language = c.language;
    EXPECT_EQ(!c.two_random, w->is_deterministic());
    larch::wipeable_string words;
    // Starts out true, so the false expected below can only come from the call.
    bool ok = true;
    EXPECT_EQ(c.printed, stdout_of([&] { ok = w->get_seed(words); })) << c.language;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(words.empty());
  }
}

TEST(wallet2_seed, words_restore_the_spend_key_with_the_same_passphrase)
{
  auto w = wallet_test::make_wallet();
  w->m_account.generate();
  w->set_seed_language("English");
  // No setup_keys has run on this wallet, so this is the plain spend key.
  const crypto::secret_key spend = w->m_account.get_keys().m_spend_secret_key;

  larch::wipeable_string plain, protected_words;
  ASSERT_TRUE(w->get_seed(plain));
  ASSERT_TRUE(w->get_seed(protected_words, "correct horse"));
  EXPECT_FALSE(plain == protected_words);

  struct case_t
  {
    const larch::wipeable_string *words;
    const char *passphrase;
    // A wrong or missing passphrase is not noticed when the words are read: they decode in every
    // row and merely give another key.
    bool gives_spend_key;
  } cases[] = {
      {&plain, "", true},
      {&protected_words, "correct horse", true},
      {&protected_words, "", false},
      {&protected_words, "wrong horse", false},
  };
  for (const case_t &c : cases)
  {
    crypto::secret_key key;
    std::string language;
    ASSERT_TRUE(crypto::ElectrumWords::words_to_bytes(*c.words, key, language));
    EXPECT_EQ("English", language);
    // An empty passphrase skips the decryption, which is how plain words are restored.
    if (*c.passphrase)
      key = cryptonote::decrypt_key_with_passphrase(key, c.passphrase);
    EXPECT_EQ(c.gives_spend_key, key == spend) << c.passphrase;
  }
}

TEST(wallet2_device_prompts, without_a_callback_prompts_are_dropped)
{
  auto w = wallet_test::make_wallet();
  ASSERT_EQ(nullptr, w->callback());
  tools::wallet_device_callback *forward = w->get_device_callback();
  ASSERT_NE(nullptr, forward);
  // Made with no wallet at all, next to the wallet's own forwarder, which has a wallet but no
  // callback. Both must behave alike.
  tools::wallet_device_callback detached(nullptr);

  for (hw::i_device_callback *cb : {static_cast<hw::i_device_callback *>(forward),
                                    static_cast<hw::i_device_callback *>(&detached)})
  {
    // Starts false, so the true below shows that the dropped prompt itself sends the entry to the
    // device.
    bool on_device = false;
    EXPECT_FALSE(cb->on_passphrase_request(on_device));
    EXPECT_TRUE(on_device);
    EXPECT_FALSE(cb->on_pin_request());
    // These three return nothing; the check is that they come back without a crash or an
    // exception.
    cb->on_button_request(3);
    cb->on_button_pressed();
    cb->on_progress(hw::device_progress());
  }
}

TEST(wallet2_device_prompts, the_wallet_callback_receives_each_prompt)
{
  // Keeps the prompts in order of arrival and gives fixed answers, so that both directions of the
  // forwarding can be compared. Being declared before the wallet, it also outlives it.
  struct recording_callback : tools::i_wallet2_callback
  {
    std::vector<std::string> seen;
    void on_device_button_request(uint64_t code) override { seen.push_back("button " + std::to_string(code)); }
    void on_device_button_pressed() override { seen.push_back("pressed"); }
    boost::optional<larch::wipeable_string> on_device_pin_request() override
    {
      seen.push_back("pin");
      return larch::wipeable_string("1234");
    }
    boost::optional<larch::wipeable_string> on_device_passphrase_request(bool &on_device) override
    {
      seen.push_back("passphrase");
      // The caller starts with true, so finding false afterwards proves the flag is passed on by
      // reference and not as a copy.
      on_device = false;
      return larch::wipeable_string("words");
    }
    void on_device_progress(const hw::device_progress &) override { seen.push_back("progress"); }
  } recorder;

  auto w = wallet_test::make_wallet();
  w->callback(&recorder);
  hw::i_device_callback &cb = *w->get_device_callback();
  cb.on_button_request(8);
  cb.on_button_pressed();
  ASSERT_TRUE(cb.on_pin_request());
  bool on_device = true;
  const auto passphrase = cb.on_passphrase_request(on_device);
  ASSERT_TRUE(passphrase);
  // Compared by pointer and length, without relying on a terminating zero.
  EXPECT_EQ(std::string("words"), std::string(passphrase->data(), passphrase->size()));
  EXPECT_FALSE(on_device);
  cb.on_progress(hw::device_progress());
  // One comparison covers the order, the absence of repeated prompts and the button code 8
  // arriving unchanged.
  EXPECT_EQ((std::vector<std::string>{"button 8", "pressed", "pin", "passphrase", "progress"}), recorder.seen);
}

}  // namespace wallet2_seed_test
