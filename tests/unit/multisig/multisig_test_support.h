// What the multisig tests share: the check that a call fails with one text,
// logged under "multisig", and random keys.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "crypto/crypto.h"

namespace multisig_test
{
  // Succeeds only if f throws a runtime_error with exactly this text and an error record with the
  // same message was logged under multisig. An exception of a type not derived from runtime_error
  // passes through to the caller.
  template <typename F>
  testing::AssertionResult fails_with(F &&f, const std::string &text)
  {
    // The capture has to be in place before f runs, since log.take() below reads what the call
    // recorded.
    common_test::log_records log("multisig:ERROR", {"multisig"});
    try
    {
      f();
    }
    catch (const std::runtime_error &e)
    {
      if (e.what() != text)
        return testing::AssertionFailure() << "threw \"" << e.what() << "\"";
      for (const common_test::record &r : log.take())
        if (r.category == "multisig" && r.level == el::Level::Error && r.message == text)
          return testing::AssertionSuccess();
      return testing::AssertionFailure() << "threw the text but did not log it under multisig";
    }
    return testing::AssertionFailure() << "did not throw";
  }

  inline crypto::secret_key random_secret()
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    return sec;
  }

  // A secret that is refused marks the test as failed, but the function still returns and the
  // caller goes on.
  inline crypto::public_key public_of(const crypto::secret_key &sec)
  {
    crypto::public_key pub;
    EXPECT_TRUE(crypto::secret_key_to_public_key(sec, pub));
    return pub;
  }
}
