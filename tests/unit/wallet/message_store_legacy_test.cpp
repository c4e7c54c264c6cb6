// State files in the legacy form, written with Boost's example portable
// archive from the field lists of the form: the reader gets what that
// library writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "message_store_support.h"
#include "wallet/message_store.h"
#include "wallet/wallet_errors.h"
#include "wallet_legacy_writers.h"

namespace message_store_legacy_test
{
namespace
{
  using wallet_legacy_writers::with_version;
  using version_type = boost::serialization::version_type;

  // V is handed to with_version and also drives serialize, so one template gives both class 0 and
  // class 1 signers. The auto-config fields exist for either V but reach the archive only from
  // version 1 on.
  template <unsigned V>
  struct signer_form : with_version<signer_form<V>, V>
  {
    std::string label, transport_address, token, auto_address;
    bool has_account_address = false, own_signer = false, in_auto_config = false;
    cryptonote::account_public_address address = {};
    uint32_t index = 0;
    crypto::public_key auto_public = {};
    crypto::secret_key auto_secret;
  };
  template <class Archive, unsigned V>
  void serialize(Archive &a, signer_form<V> &f, const version_type)
  {
    // The archive holds no field names, so this order is the format. It differs from the
    // declaration order: has_account_address comes before address, and index follows own_signer.
    a << f.label << f.transport_address << f.has_account_address << f.address << f.own_signer << f.index;
    // A class 0 signer ends after index. Writing these five fields for it would shift everything
    // the reader takes after the first signer.
    if (V >= 1)
      a << f.token << f.auto_public << f.auto_secret << f.auto_address << f.in_auto_config;
  }

  // Type, direction and state are plain 32-bit numbers here rather than the store's enums, so a
  // test can put in the number that stands in a file.
  struct message_form : with_version<message_form, 0>
  {
    uint32_t id = 0, type = 0, direction = 0, signer_index = 0, state = 0, count = 0, round = 0, signatures = 0;
    std::string content, transport_id;
    uint64_t created = 0, modified = 0, sent = 0;
    crypto::hash hash = {};
  };
  template <class Archive>
  void serialize(Archive &a, message_form &f, const version_type)
  {
    // Again the order is the format: content sits between direction and the three times, and
    // transport_id comes last.
    a << f.id << f.type << f.direction << f.content << f.created << f.modified << f.sent << f.signer_index << f.hash
      << f.state << f.count << f.round << f.signatures << f.transport_id;
  }

  // V is the class version of the signers only; the store record itself stays at version 0.
  template <unsigned V>
  struct store_form : with_version<store_form<V>, 0>
  {
    bool active = true, send_automatically = false;
    // The defaults suit a group of two on nettype 1, which the store reports as TESTNET. With
    // next_id 2 the body fits one message of id 1.
    uint32_t num_authorized = 2, nettype = 1, num_required = 2, next_id = 2;
    std::vector<signer_form<V>> signers;
    std::vector<message_form> messages;
  };
  template <class Archive, unsigned V>
  void serialize(Archive &a, store_form<V> &f, const version_type)
  {
    a << f.active << f.num_authorized << f.nettype << f.num_required << f.signers << f.messages << f.next_id
      << f.send_automatically;
  }

  // The outer record. The iv stands beside the ciphertext because the reader needs it, with the
  // view key, to decrypt the body.
  struct file_form : with_version<file_form, 0>
  {
    std::string magic = "MMS";
    uint32_t version = 0;
    crypto::chacha_iv iv = {};
    std::string encrypted;
  };
  template <class Archive>
  void serialize(Archive &a, file_form &f, const version_type)
  {
    a << f.magic << f.version << f.iv << f.encrypted;
  }

  // Encrypts body with ChaCha20 under a key derived from the view secret key in one round. It is a
  // stream cipher, so the result has the size of the input.
  std::string sealed(const crypto::secret_key &view, const std::string &body, const crypto::chacha_iv &iv)
  {
    crypto::chacha_key key;
    crypto::generate_chacha_key(view.data, 32, key, 1);
    std::string out(body.size(), '\0');
    crypto::chacha20(body.data(), body.size(), key, iv, &out[0]);
    return out;
  }
}

TEST(message_store_legacy, a_legacy_file_with_a_class_0_signer_loads_with_empty_auto_config_fields)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  common_test::temp_folder dir;
  const mms_test::signer_keys me;
  store_form<0> body;
  body.signers.resize(2);
  body.signers[0].label = "me";
  body.signers[0].own_signer = true;
  body.signers[0].has_account_address = true;
  body.signers[0].address = me.address;
  body.signers[1].label = "other";
  body.signers[1].transport_address = "BM-other";
  body.signers[1].index = 1;
  body.messages.resize(1);
  body.messages[0].id = 1;
  // Number 5 has to come back as message_type::note, which the last check of the loop compares.
  body.messages[0].type = 5;
  body.messages[0].signer_index = 1;
  body.messages[0].state = 2;
  body.messages[0].content = "note";
  const std::string body_bytes = legacy_writers::write_portable(body);

  file_form outer;
  // A non-zero byte makes the iv matter: a reader that ignored the stored one would get a
  // different keystream and no readable body.
  outer.iv.data[0] = 7;
  outer.encrypted = sealed(me.view_secret_key, body_bytes, outer.iv);
  // The same legacy body inside an outer record of the current form.
  mms::file_data current;
  current.magic_string = "MMS";
  current.iv = outer.iv;
  current.encrypted_data = outer.encrypted;
  struct case_t
  {
    const char *name;
    std::string file;
  } cases[] = {
      {"legacy outer record", legacy_writers::write_portable(outer)},
      {"current outer record", mms::serialize_file_data(current)},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    dir.write("w.mms", c.file);
    mms::message_store store(mms_test::fake_client());
    // With false as last argument both files must be refused, even the one whose outer record is
    // current, because the body inside is still legacy. The same store then reads the file with
    // true, so a refused read must not spoil it.
    EXPECT_THROW(store.read_from_file(me.state(), dir.path("w.mms"), false), tools::error::file_read_error);
    store.read_from_file(me.state(), dir.path("w.mms"), true);
    EXPECT_TRUE(store.get_active());
    EXPECT_EQ(store.get_nettype(), cryptonote::TESTNET);
    EXPECT_EQ(store.get_next_id(), 2u);
    ASSERT_EQ(store.get_all_signers().size(), 2u);
    EXPECT_EQ(store.get_signer(1).label, "other");
    EXPECT_EQ(store.get_signer(1).transport_address, "BM-other");
    // Class 0 has no token in the file, so the loader must leave the field empty instead of
    // reading on into the next signer.
    EXPECT_TRUE(store.get_signer(1).auto_config_token.empty());
    EXPECT_FALSE(store.get_signer(1).in_auto_config);
    EXPECT_TRUE(store.get_signer(0).own_signer);
    ASSERT_EQ(store.get_all_messages().size(), 1u);
    EXPECT_EQ(store.get_all_messages()[0].content, "note");
    EXPECT_EQ(store.get_all_messages()[0].type, mms::message_type::note);
  }

  // A network type beyond 8 bits is no network type.
  store_form<1> wide;
  // Cut to 8 bits, 256 would become 0, so the range has to be checked before the value is
  // narrowed.
  wide.nettype = 256;
  wide.signers.resize(2);
  wide.signers[1].index = 1;
  file_form bad;
  bad.encrypted = sealed(me.view_secret_key, legacy_writers::write_portable(wide), bad.iv);
  dir.write("w.mms", legacy_writers::write_portable(bad));
  mms::message_store store(mms_test::fake_client());
  EXPECT_THROW(store.read_from_file(me.state(), dir.path("w.mms"), true), tools::error::file_read_error);
  // And in the current form: 256 is the varint 80 02.
  mms::store_body b;
  EXPECT_FALSE(mms::parse_store_body(std::string("\x00\x00\x00\x80\x02\x00\x00\x00\x01\x00", 10), b));
  // The bytes ff 01 give 127 + 1 * 128 = 255, the largest 8-bit value, so the bound lies exactly
  // between the two calls. The length 10 is passed because the literals contain zero bytes, at
  // which a plain C string would end.
  EXPECT_TRUE(mms::parse_store_body(std::string("\x00\x00\x00\xff\x01\x00\x00\x00\x01\x00", 10), b));
}

}  // namespace message_store_legacy_test
