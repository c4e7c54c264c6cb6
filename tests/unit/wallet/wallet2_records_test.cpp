// The wallet's records in the binary archive: the exact bytes of each form,
// the version gates of the readers, the refusals, and round trips of records
// filled with random content.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../cryptonote_basic/tx_samples.h"
#include "byte_layout.h"
#include "common/log_records.h"
#include "serialization/containers.h"
#include "serialization/crypto.h"
#include "serialization/serialization.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_records_test
{
namespace
{
  using tools::wallet2;
  using tx_samples::random_keys;
  using tx_samples::random_pod;

  // "01 ff 00" -> the three bytes.
  std::string hex(const char *text)
  {
    std::string out;
    std::string digits;
    for (const char *p = text; *p; ++p)
    {
      if (*p == ' ')
        continue;
      // Digits are paired across spaces, so the spacing in the literals is for the reader alone.
      digits.push_back(*p);
      if (digits.size() == 2)
      {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
        digits.clear();
      }
    }
    // An odd number of digits means a mistyped literal; it is reported here instead of silently
    // losing half a byte.
    EXPECT_TRUE(digits.empty()) << text;
    return out;
  }

  // Used for long runs, zero bytes included: the length is explicit, so nothing is cut at the
  // first zero.
  std::string rep(int byte, size_t n) { return std::string(n, static_cast<char>(byte)); }

  // Joins std::string parts rather than C strings, so zero bytes inside a part survive.
  std::string cat(std::initializer_list<std::string> parts)
  {
    std::string out;
    for (const std::string &p : parts)
      out += p;
    return out;
  }

  // Failures are compared and printed as hex because the blobs hold unprintable bytes. The loop
  // variable is unsigned: a negative char shifted right would index before the digit table.
  std::string to_hex(const std::string &blob)
  {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : blob)
    {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
      out.push_back(' ');
    }
    return out;
  }

  // A failed write is reported but does not stop the test; the caller goes on with whatever bytes
  // were produced.
  template <class T>
  std::string write(const T &value)
  {
    std::string blob;
    EXPECT_TRUE(serialization::to_binary(value, blob));
    return blob;
  }

  template <class T>
  bool read(const std::string &blob, T &value)
  {
    return serialization::from_binary(blob, value);
  }

  // Reads the blob back and writes it again: the same bytes must come out.
  template <class T>
  T round_trip(const std::string &blob, const char *what)
  {
    T back;
    EXPECT_TRUE(read(blob, back)) << what;
    // Comparing bytes covers all the fields that are written without needing an equality operator
    // on T. A field that both reader and writer left out would pass, which is why the callers
    // check some fields as well.
    EXPECT_EQ(to_hex(write(back)), to_hex(blob)) << what;
    return back;
  }

  // No proper prefix of a record's form is a record. The archive takes a
  // varint cut off by the end of the input, so the samples end in a
  // one-byte varint or a fixed-width field.
  template <class T>
  void expect_every_prefix_refused(const std::string &blob, const char *what)
  {
    // Starts at 0, so the empty input is refused too.
    for (size_t n = 0; n < blob.size(); ++n)
    {
      // A fresh value for each length, so nothing read from a shorter cut can carry over.
      T value;
      EXPECT_FALSE(read(blob.substr(0, n), value)) << what << " cut to " << n << " of " << blob.size();
    }
  }

  // Returning by the prefix type slices the random transaction: its signatures are dropped and
  // just the prefix fields remain.
  cryptonote::transaction_prefix sample_prefix(std::mt19937_64 &rng)
  {
    return tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, 2, 4);
  }

  // The samples draw from one seeded generator in a fixed order, so a run repeats exactly. Adding
  // or moving a draw changes all the values that come after it.
  cryptonote::tx_destination_entry sample_destination(std::mt19937_64 &rng)
  {
    cryptonote::tx_destination_entry d;
    d.original = "address text " + std::to_string(rng() % 1000);
    d.amount = rng();
    d.addr.m_spend_public_key = random_pod<crypto::public_key>(rng);
    d.addr.m_view_public_key = random_pod<crypto::public_key>(rng);
    d.is_subaddress = rng() % 2;
    d.is_integrated = rng() % 2;
    return d;
  }

  // The values fit together in shape only, for instance real_output 2 within four ring members.
  // The keys are random bytes, enough for an archive test but not for building a transaction.
  cryptonote::tx_source_entry sample_source(std::mt19937_64 &rng)
  {
    cryptonote::tx_source_entry s;
    for (uint64_t i = 0; i < 4; ++i)
      s.outputs.push_back({rng() % 100000, random_pod<rct::ctkey>(rng)});
    s.real_output = 2;
    s.real_out_tx_key = random_pod<crypto::public_key>(rng);
    s.real_out_additional_tx_keys = {random_pod<crypto::public_key>(rng)};
    s.real_output_in_tx_index = 1;
    s.amount = rng();
    s.rct = true;
    s.mask = random_pod<rct::key>(rng);
    s.multisig_kLRki = random_pod<rct::multisig_kLRki>(rng);
    return s;
  }

  // Sets the optional parts as well, two multisig infos among them. m_uses is written last and
  // ends in a fixed-width hash, as the truncation test needs.
  wallet2::transfer_details sample_transfer(std::mt19937_64 &rng)
  {
    wallet2::transfer_details td;
    td.m_block_height = rng();
    td.m_tx = sample_prefix(rng);
    td.m_txid = random_pod<crypto::hash>(rng);
    td.m_internal_output_index = 1;
    td.m_global_output_index = rng();
    td.m_spent = true;
    td.m_spent_height = rng();
    td.m_key_image = random_pod<crypto::key_image>(rng);
    td.m_mask = random_pod<rct::key>(rng);
    td.m_amount = rng();
    td.m_rct = true;
    td.m_key_image_known = true;
    td.m_pk_index = 3;
    td.m_subaddr_index = {4, 5};
    td.m_key_image_partial = true;
    td.m_multisig_k = random_keys(rng, 2);
    wallet2::multisig_info info;
    info.m_signer_public_key = random_pod<crypto::public_key>(rng);
    info.m_lr_pairs = {{random_pod<rct::key>(rng), random_pod<rct::key>(rng)}};
    info.m_partial_key_images = {random_pod<crypto::key_image>(rng), random_pod<crypto::key_image>(rng)};
    td.m_multisig_info = {info, info};
    td.m_uses = {{rng() % 1000000, random_pod<crypto::hash>(rng)}};
    return td;
  }

  // The minor index 300 is the last field and takes two varint bytes, ac 02. The truncation test
  // replaces it with a one-byte value.
  wallet2::exported_transfer_details sample_exported(std::mt19937_64 &rng)
  {
    wallet2::exported_transfer_details etd;
    etd.m_pubkey = random_pod<crypto::public_key>(rng);
    etd.m_internal_output_index = rng() % 16;
    etd.m_global_output_index = rng();
    etd.m_tx_pubkey = random_pod<crypto::public_key>(rng);
    etd.m_flags = 0x2d;
    etd.m_amount = rng();
    etd.m_additional_tx_keys = {random_pod<crypto::public_key>(rng)};
    etd.m_subaddr_index_major = 1;
    etd.m_subaddr_index_minor = 300;
    return etd;
  }

  // Change is listed among splitted_dsts but not in dests. The index 300 needs two varint bytes
  // while 7 needs one, and the account has four different bytes, so both width and byte order show
  // in the output.
  wallet2::tx_construction_data sample_construction(std::mt19937_64 &rng)
  {
    wallet2::tx_construction_data c;
    c.sources = {sample_source(rng), sample_source(rng)};
    c.change_dts = sample_destination(rng);
    c.splitted_dsts = {sample_destination(rng), c.change_dts};
    c.selected_transfers = {7, 300};
    c.extra = {1, 2, 3, 250};
    c.unlock_time = rng();
    c.use_rct = true;
    c.rct_config = {rct::rct_type_bulletproof_plus, 4};
    c.use_view_tags = true;
    c.dests = {c.splitted_dsts[0]};
    c.subaddr_account = 0x01020304;
    c.subaddr_indices = {0, 9};
    return c;
  }

  // msout.c and msout.mu_p get the same length because the archive refuses a record where a
  // non-empty mu_p differs from c. The three sets hold one element each, so their order cannot
  // change the bytes in a round trip.
  wallet2::multisig_sig sample_multisig_sig(std::mt19937_64 &rng)
  {
    wallet2::multisig_sig m;
    m.sigs = tx_samples::random_v2(rng, rct::rct_type_clsag, 2, 2, 4).rct_signatures;
    m.ignore = {random_pod<crypto::public_key>(rng)};
    m.used_L = {random_pod<rct::key>(rng)};
    m.signing_keys = {random_pod<crypto::public_key>(rng)};
    m.msout.c = random_keys(rng, 2);
    m.msout.mu_p = random_keys(rng, 2);
    m.total_alpha_G = {random_keys(rng, 2), random_keys(rng, 1)};
    m.total_alpha_H = {random_keys(rng, 1)};
    m.c_0 = random_keys(rng, 2);
    m.s = random_keys(rng, 3);
    return m;
  }

  // Fills a pending transaction with nested records of the other sample kinds. Its form ends in
  // the 32-byte multisig_tx_key_entropy, which the version 0 test cuts off.
  wallet2::pending_tx sample_pending(std::mt19937_64 &rng)
  {
    wallet2::pending_tx p;
    p.tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, 2, 4);
    p.dust = rng();
    p.fee = rng();
    p.dust_added_to_fee = true;
    p.change_dts = sample_destination(rng);
    p.selected_transfers = {1, 2};
    p.key_images = "<ab> <cd> ";
    p.tx_key = random_pod<crypto::secret_key>(rng);
    p.additional_tx_keys = {random_pod<crypto::secret_key>(rng), random_pod<crypto::secret_key>(rng)};
    p.dests = {sample_destination(rng)};
    p.multisig_sigs = {sample_multisig_sig(rng)};
    p.multisig_tx_key_entropy = random_pod<crypto::secret_key>(rng);
    p.construction_data = sample_construction(rng);
    return p;
  }

  // Takes the transaction with its signatures; they are dropped when the record is written, not
  // here.
  wallet2::background_synced_tx_t sample_synced(std::mt19937_64 &rng, const cryptonote::transaction &tx)
  {
    wallet2::background_synced_tx_t s;
    s.index_in_background_sync_data = rng() % 1000;
    s.tx = tx;
    s.output_indices = {rng() % 100000, rng() % 100000};
    s.height = rng() % 10000000;
    s.block_timestamp = rng() % 2000000000;
    s.double_spend_seen = true;
    return s;
  }

  // Compares the raw storage of the keys, so the result does not depend on how the key type
  // defines equality.
  bool same_bytes(const crypto::secret_key &a, const crypto::secret_key &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

  // Version 1, then zero for the unlock time and for the counts of inputs, outputs and extra
  // bytes.
  const std::string empty_prefix = hex("01 00 00 00 00");
  // An empty address text, amount 0, two zero keys of 32 bytes and two false flags: 68 bytes in
  // all.
  const std::string empty_destination = cat({hex("00 00"), rep(0, 64), hex("00 00")});
}

// ----------------------------------------------------------------- layouts

TEST(wallet2_records, forms_have_their_known_bytes)
{
  // Keys and hashes are filled with one repeated byte each, a different one per field, so two
  // fields written in the wrong order cannot look alike.
  wallet2::transfer_details td;
  // Eight different bytes show the fixed-width little-endian form: 08 07 06 05 04 03 02 01.
  td.m_block_height = 0x0102030405060708;
  memset(&td.m_txid, 0xaa, 32);
  td.m_internal_output_index = 2;
  td.m_global_output_index = 0x100;
  td.m_spent = true;
  td.m_spent_height = 9;
  memset(&td.m_key_image, 0xbb, 32);
  memset(&td.m_mask, 0xcc, 32);
  td.m_amount = 1000;
  td.m_rct = true;
  td.m_key_image_known = true;
  td.m_pk_index = 1;
  td.m_subaddr_index = {2, 3};
  wallet2::multisig_info info;
  memset(&info.m_signer_public_key, 0xdd, 32);
  wallet2::multisig_info::LR lr;
  memset(&lr.m_L, 0xee, 32);
  memset(&lr.m_R, 0xef, 32);
  info.m_lr_pairs = {lr};
  td.m_multisig_info = {info};
  crypto::hash use_txid;
  memset(&use_txid, 0x11, 32);
  // As a varint 300 is ac 02: the low seven bits, 2c, with the continuation bit set, then 2. The
  // same number as a fixed-width field would take eight bytes.
  td.m_uses = {{300, use_txid}};

  wallet2::payment_details pd;
  memset(&pd.m_tx_hash, 0x22, 32);
  pd.m_amount = 300;
  // Expected as 02 64 c8 01: the count, 100 in one byte, and 200 in two because it does not fit in
  // seven bits.
  pd.m_amounts = {100, 200};
  pd.m_fee = 5;
  pd.m_block_height = 128;
  pd.m_unlock_time = 10;
  pd.m_timestamp = 1;
  pd.m_coinbase = true;
  // Unlike the integers before it, the subaddress index is written as two fixed four-byte numbers:
  // 04 03 02 01, then 07 00 00 00.
  pd.m_subaddr_index = {0x01020304, 7};

  wallet2::pool_payment_details ppd;
  // The payment inside is written as a record of its own, so the form begins with two version
  // bytes, one for each level, and ends with this flag.
  ppd.m_double_spend_seen = true;

  wallet2::address_book_row row;
  memset(&row.m_address.m_spend_public_key, 0x33, 32);
  memset(&row.m_address.m_view_public_key, 0x44, 32);
  memset(&row.m_payment_id, 0x55, 8);
  row.m_description = "ab";
  row.m_has_payment_id = true;

  wallet2::unconfirmed_transfer_details utd;
  // m_amount_out stays at its default, so the 00 between the 01 for the amount in and the 02 for
  // the change is its place in the form.
  utd.m_amount_in = 1;
  utd.m_change = 2;
  utd.m_sent_time = 3;
  // Written as 02, straight after the 32-byte payment id and before the timestamp.
  utd.m_state = wallet2::unconfirmed_transfer_details::failed;
  utd.m_timestamp = 4;
  utd.m_subaddr_account = 5;
  utd.m_subaddr_indices = {0, 200};
  crypto::key_image ring_ki;
  memset(&ring_ki, 0x66, 32);
  // A ring is written as a pair: the member count 02, the key image, then a list of two, where 128
  // becomes 80 01.
  utd.m_rings = {{ring_ki, {1, 128}}};

  wallet2::exported_transfer_details etd;
  memset(&etd.m_pubkey, 0x77, 32);
  etd.m_internal_output_index = 1;
  etd.m_global_output_index = 300;
  memset(&etd.m_tx_pubkey, 0x88, 32);
  etd.m_flags = 0x3f;
  etd.m_amount = 2;
  etd.m_subaddr_index_major = 3;
  etd.m_subaddr_index_minor = 128;

  wallet2::tx_construction_data tcd;
  // Sources, destinations and splitted_dsts stay empty and appear as single 00 counts, which makes
  // the places of the filled fields easy to follow.
  tcd.selected_transfers = {3};
  tcd.extra = {0xfe};
  tcd.unlock_time = 0x0a0b;
  // use_rct and use_view_tags share one flags byte: 1 for the first and 2 for the second, so 03
  // here.
  tcd.use_rct = true;
  tcd.use_view_tags = true;
  // Written as 00 06 ac 02: the config's own version, then its two numbers as varints.
  tcd.rct_config = {6, 300};
  tcd.subaddr_account = 0x0a0b0c0d;
  tcd.subaddr_indices = {1};

  // The two heights are fixed eight-byte numbers, while the lookaheads and refresh type are
  // varints. The single 00 between the heights is the count of the empty txs map. With 300 as a
  // lookahead the form has 23 bytes, one more than the default.
  wallet2::background_sync_data_t bsd;
  bsd.first_refresh_done = true;
  bsd.start_height = 1;
  bsd.wallet_refresh_from_block_height = 2;
  bsd.subaddress_lookahead_major = 300;
  bsd.subaddress_lookahead_minor = 3;
  bsd.wallet_refresh_type = wallet2::RefreshNoCoinbase;

  // The expected bytes are spelled out by hand rather than taken from the writer, so a change to
  // the stored format fails here even if reader and writer still agree with each other.
  struct case_t
  {
    const char *what;
    std::string written;
    std::string expected;
  } cases[] = {
      {"default confirmed transfer (61 bytes)", write(wallet2::confirmed_transfer_details()),
       cat({hex("01 01 00 00 00 00 00 00"), rep(0xff, 9), hex("01 00 00"), rep(0, 32),
            hex("00 00 ff ff ff ff 0f 00 00")})},
      {"empty background sync data (22 bytes)", write(wallet2::background_sync_data_t()), rep(0, 22)},
      {"background sync data: fixed and varint widths", write(bsd),
       cat({hex("00 01 01 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 ac 02 03 02")})},
      {"default payment: the empty amounts are one 00", write(wallet2::payment_details()),
       cat({hex("00"), rep(0, 32), hex("00 00 00 00 00 00 00"), rep(0, 8)})},
      {"payment: every integer a varint", write(pd),
       cat({hex("00"), rep(0x22, 32), hex("ac 02 02 64 c8 01 05 80 01 0a 01 01 04 03 02 01 07 00 00 00")})},
      {"pool payment", write(ppd), cat({hex("00 00"), rep(0, 32), hex("00 00 00 00 00 00 00"), rep(0, 8), hex("01")})},
      {"address book row", write(row),
       cat({hex("00"), rep(0x33, 32), rep(0x44, 32), rep(0x55, 8), hex("02 61 62 00 01")})},
      {"default unconfirmed transfer", write(wallet2::unconfirmed_transfer_details()),
       cat({hex("01"), empty_prefix, hex("00 00 00 00 00"), rep(0, 32), hex("00 00 00 00 00")})},
      {"unconfirmed transfer", write(utd),
       cat({hex("01"), empty_prefix, hex("01 00 02 03 00"), rep(0, 32), hex("02 04 05 02 00 c8 01 01 02"),
            rep(0x66, 32), hex("02 01 80 01")})},
      {"owned output: fixed-width integers", write(td),
       cat({hex("08 07 06 05 04 03 02 01"), empty_prefix, rep(0xaa, 32), hex("02 00 00 00 00 00 00 00"),
            hex("00 01 00 00 00 00 00 00"), hex("01 00"), hex("09 00 00 00 00 00 00 00"), rep(0xbb, 32), rep(0xcc, 32),
            hex("e8 03 00 00 00 00 00 00"), hex("01 01 00"), hex("01 00 00 00 00 00 00 00"),
            hex("02 00 00 00 03 00 00 00"), hex("00"), hex("00"), hex("01"), rep(0xdd, 32), hex("01"), rep(0xee, 32),
            rep(0xef, 32), hex("00"), hex("01 02 ac 02"), rep(0x11, 32)})},
      {"exported output", write(etd),
       cat({hex("01"), rep(0x77, 32), hex("01 ac 02"), rep(0x88, 32), hex("3f 02 00 03 80 01")})},
      {"default construction data", write(wallet2::tx_construction_data()),
       cat({hex("00"), empty_destination, hex("00 00 00"), rep(0, 8), hex("00 00 00 00 00"), rep(0, 4), hex("00")})},
      {"construction data: flags, config, u32 account", write(tcd),
       cat({hex("00"), empty_destination, hex("00 01 03 01 fe"), hex("0b 0a 00 00 00 00 00 00"), hex("03"),
            hex("00 06 ac 02"), hex("00"), hex("0d 0c 0b 0a"), hex("01 01")})},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(to_hex(c.written), to_hex(c.expected)) << c.what;
}

namespace
{
  // Builds expected bytes without going through the archive. The methods append to bytes and
  // return the layout, so calls can be chained in field order.
  struct layout : wallet_test::byte_layout<layout>
  {
    // The flags are written as one byte each after the two keys. A destination has no version byte
    // or length in front.
    layout &destination(const cryptonote::tx_destination_entry &d)
    {
      str(d.original).varint(d.amount).pod(d.addr.m_spend_public_key).pod(d.addr.m_view_public_key);
      return le(d.is_subaddress, 1).le(d.is_integrated, 1);
    }
    layout &destinations(const std::vector<cryptonote::tx_destination_entry> &v)
    {
      varint(v.size());
      for (const auto &d : v)
        destination(d);
      return *this;
    }
    // Writes the count, then the elements. Going through uint64_t lets the same method serve lists
    // and sets of different integer widths.
    template <class C>
    layout &varints(const C &c)
    {
      varint(c.size());
      for (uint64_t n : c)
        varint(n);
      return *this;
    }
  };

  // One named step of a record's form. The steps run in array order, and that order is the order
  // of the fields in the record.
  struct field_t
  {
    const char *name;
    std::function<void(layout &)> write;
  };

  // Compares field by field, so that a field out of place is named.
  template <size_t N>
  void expect_layout(const std::string &written, const field_t (&fields)[N], const char *what)
  {
    layout expected;
    for (const field_t &f : fields)
    {
      // Offsets come from the expected form. If a written field has the wrong length, the fields
      // after it tend to fail as well, so the first one reported is the one to look at.
      const size_t at = expected.bytes.size();
      f.write(expected);
      const std::string part = expected.bytes.substr(at);
      // The offset is clamped because substr throws when it lies past the end; a record that is
      // too short then shows as missing bytes.
      EXPECT_EQ(to_hex(written.substr(std::min(at, written.size()), part.size())), to_hex(part)) << what << ": " << f.name << " at " << at;
    }
    // The loop stops at the last known field, so this comparison is what catches extra bytes
    // behind it.
    EXPECT_EQ(to_hex(written), to_hex(expected.bytes)) << what;
  }
}

TEST(wallet2_records, built_transaction_forms_with_every_field_set_have_their_layout)
{
  std::mt19937_64 rng(1190);
  // The sample supplies the nested records; the fields changed below have to be set before the
  // first write, because expected and written bytes both come from this one object.
  wallet2::pending_tx p = sample_pending(rng);
  // Small values, whose varint and fixed-width forms differ in length.
  p.dust = 0x81;
  // 258 would be two bytes as a varint; the layout below demands eight.
  p.fee = 0x0102;
  p.construction_data.unlock_time = 5;
  // A reference into p, so the standalone record and the one nested in the pending transaction are
  // checked against the same values.
  const wallet2::tx_construction_data &c = p.construction_data;

  // The flags step is the constant 3 because the sample sets both use_rct and use_view_tags.
  // Sources are appended through the writer, so their position is checked here but not their inner
  // layout.
  const field_t construction[] = {
      {"sources", [&](layout &l) {
         l.varint(c.sources.size());
         for (const auto &s : c.sources)
           l.bytes += write(s);
       }},
      {"change_dts", [&](layout &l) { l.destination(c.change_dts); }},
      {"splitted_dsts", [&](layout &l) { l.destinations(c.splitted_dsts); }},
      {"selected_transfers", [&](layout &l) { l.varints(c.selected_transfers); }},
      {"extra", [&](layout &l) {
         l.varint(c.extra.size());
         l.bytes.append(c.extra.begin(), c.extra.end());
       }},
      {"unlock_time", [&](layout &l) { l.le(c.unlock_time, 8); }},
      {"construction_flags", [&](layout &l) { l.le(3, 1); }},
      {"rct_config", [&](layout &l) {
         // The leading 0 is the version of the config record itself.
         l.varint(0).varint(c.rct_config.range_proof_type).varint(c.rct_config.bp_version);
       }},
      {"dests", [&](layout &l) { l.destinations(c.dests); }},
      {"subaddr_account", [&](layout &l) { l.le(c.subaddr_account, 4); }},
      {"subaddr_indices", [&](layout &l) { l.varints(c.subaddr_indices); }},
  };
  expect_layout(write(c), construction, "construction data");

  // construction_data comes before multisig_sigs, and the entropy is last, which is what lets a
  // version 0 record simply end earlier.
  const field_t pending[] = {
      {"version", [](layout &l) { l.varint(1); }},
      {"tx", [&](layout &l) { l.bytes += write(p.tx); }},
      {"dust", [&](layout &l) { l.le(p.dust, 8); }},
      {"fee", [&](layout &l) { l.le(p.fee, 8); }},
      {"dust_added_to_fee", [&](layout &l) { l.le(p.dust_added_to_fee, 1); }},
      {"change_dts", [&](layout &l) { l.destination(p.change_dts); }},
      {"selected_transfers", [&](layout &l) { l.varints(p.selected_transfers); }},
      {"key_images", [&](layout &l) { l.str(p.key_images); }},
      {"tx_key", [&](layout &l) { l.pod(p.tx_key); }},
      {"additional_tx_keys", [&](layout &l) {
         l.varint(p.additional_tx_keys.size());
         for (const auto &k : p.additional_tx_keys)
           l.pod(k);
       }},
      {"dests", [&](layout &l) { l.destinations(p.dests); }},
      {"construction_data", [&](layout &l) {
         // The nested record has no length in front: its fields follow directly, so the steps of
         // the standalone form can be run again.
         for (const field_t &f : construction)
           f.write(l);
       }},
      {"multisig_sigs", [&](layout &l) {
         // The inner bytes come from the writer again. Writing the same object twice walks its
         // sets in the same order, so the two results can be compared.
         l.varint(p.multisig_sigs.size());
         for (const auto &m : p.multisig_sigs)
           l.bytes += write(m);
       }},
      {"multisig_tx_key_entropy", [&](layout &l) { l.pod(p.multisig_tx_key_entropy); }},
  };
  expect_layout(write(p), pending, "pending transaction");
}

// The default change and account are the largest values of their types, not zero, so an unset
// field can be told from a real zero.
TEST(wallet2_records, default_confirmed_transfer_has_no_change_and_no_account)
{
  const wallet2::confirmed_transfer_details ctd;
  EXPECT_EQ(ctd.m_change, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ctd.m_subaddr_account, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(ctd.m_tx.version, 1u);
  const std::string blob = write(ctd);
  // Adds up as 8 bytes for version, empty prefix and two amounts, 10 for the change, 2 for height
  // and destination count, 32 for the payment id and 2 for the times. The account then starts at
  // 54, takes 5, and two empty counts make 61.
  ASSERT_EQ(blob.size(), 61u);
  // The ten-byte varint of 2^64-1 and the five-byte varint of 0xFFFFFFFF.
  EXPECT_EQ(to_hex(blob.substr(8, 10)), to_hex(cat({rep(0xff, 9), hex("01")})));
  EXPECT_EQ(to_hex(blob.substr(54, 5)), to_hex(hex("ff ff ff ff 0f")));
}

// ------------------------------------------------------------ round trips

TEST(wallet2_records, every_record_reads_back_to_the_same_bytes)
{
  // The records below draw from this generator in sequence, so reordering them changes the content
  // of the later ones.
  std::mt19937_64 rng(0x19a);
  SCOPED_TRACE("seed 0x19a");

  wallet2::confirmed_transfer_details ctd;
  ctd.m_tx = sample_prefix(rng);
  ctd.m_amount_in = rng();
  ctd.m_amount_out = rng();
  ctd.m_change = rng();
  ctd.m_block_height = rng();
  ctd.m_dests = {sample_destination(rng), sample_destination(rng)};
  ctd.m_payment_id = random_pod<crypto::hash>(rng);
  ctd.m_timestamp = rng();
  ctd.m_unlock_time = rng();
  ctd.m_subaddr_account = 2;
  ctd.m_subaddr_indices = {1, 2, 3};
  // The second ring has an empty list, so a zero count in the middle of the record is covered as
  // well.
  ctd.m_rings = {{random_pod<crypto::key_image>(rng), {1, 2, 3}}, {random_pod<crypto::key_image>(rng), {}}};

  wallet2::unconfirmed_transfer_details utd;
  utd.m_tx = sample_prefix(rng);
  utd.m_amount_in = rng();
  utd.m_dests = ctd.m_dests;
  utd.m_state = wallet2::unconfirmed_transfer_details::pending_in_pool;
  utd.m_rings = ctd.m_rings;

  wallet2::payment_details pd;
  pd.m_tx_hash = random_pod<crypto::hash>(rng);
  pd.m_amount = rng();
  // A zero among large random amounts mixes the shortest varint with long ones.
  pd.m_amounts = {rng(), rng(), 0};
  pd.m_subaddr_index = {7, 8};
  wallet2::pool_payment_details ppd{pd, true};

  wallet2::address_book_row row;
  row.m_address.m_spend_public_key = random_pod<crypto::public_key>(rng);
  // The explicit length is needed: built from the literal alone, the string would end at the
  // leading zero byte and be empty.
  row.m_description = std::string("\0\xff", 2);
  row.m_is_subaddress = true;

  wallet2::background_sync_data_t bsd;
  // Background sync records are written pruned, yet the bytes must still match after reading,
  // because a transaction pruned once gives the same form again.
  const cryptonote::transaction v1 = tx_samples::random_v1(rng, 1, 2, 3);
  bsd.txs[random_pod<crypto::hash>(rng)] = sample_synced(rng, v1);
  bsd.start_height = rng();
  bsd.subaddress_lookahead_major = 50;
  bsd.subaddress_lookahead_minor = 200;
  bsd.wallet_refresh_type = wallet2::RefreshOptimizeCoinbase;

  wallet2::unsigned_tx_set uset;
  uset.txes = {sample_construction(rng), sample_construction(rng)};
  // First index, end and records agree: 4 plus two records is 6. The casts make the tuple members
  // 64 bits wide from the start.
  uset.new_transfers = std::make_tuple(uint64_t(4), uint64_t(6),
                                       std::vector<wallet2::exported_transfer_details>{sample_exported(rng),
                                                                                       sample_exported(rng)});

  const wallet2::transfer_details td = sample_transfer(rng);
  // The round trip compares the bytes; the fields checked after it show that the values also
  // landed in the right members.
  const wallet2::transfer_details td_back = round_trip<wallet2::transfer_details>(write(td), "owned output");
  EXPECT_EQ(td_back.m_subaddr_index, td.m_subaddr_index);
  EXPECT_EQ(td_back.m_uses, td.m_uses);
  EXPECT_EQ(td_back.m_tx.vout.size(), td.m_tx.vout.size());

  const auto ctd_back = round_trip<wallet2::confirmed_transfer_details>(write(ctd), "confirmed transfer");
  EXPECT_EQ(ctd_back.m_dests, ctd.m_dests);
  EXPECT_EQ(ctd_back.m_rings, ctd.m_rings);
  const auto utd_back = round_trip<wallet2::unconfirmed_transfer_details>(write(utd), "unconfirmed transfer");
  EXPECT_EQ(utd_back.m_state, wallet2::unconfirmed_transfer_details::pending_in_pool);
  round_trip<wallet2::payment_details>(write(pd), "payment");
  const auto ppd_back = round_trip<wallet2::pool_payment_details>(write(ppd), "pool payment");
  EXPECT_TRUE(ppd_back.m_double_spend_seen);
  EXPECT_EQ(ppd_back.m_pd.m_amounts, pd.m_amounts);
  const auto row_back = round_trip<wallet2::address_book_row>(write(row), "address book row");
  EXPECT_EQ(row_back.m_description, row.m_description);
  round_trip<wallet2::exported_transfer_details>(write(sample_exported(rng)), "exported output");
  round_trip<wallet2::tx_construction_data>(write(sample_construction(rng)), "construction data");
  round_trip<wallet2::background_sync_data_t>(write(bsd), "background sync data");
  const auto uset_back = round_trip<wallet2::unsigned_tx_set>(write(uset), "unsigned set");
  EXPECT_EQ(std::get<0>(uset_back.new_transfers), 4u);
  EXPECT_EQ(std::get<1>(uset_back.new_transfers), 6u);
  // A new set is written as version 2, the form with three members in the tuple; the older forms
  // have a test of their own further down.
  EXPECT_EQ(write(uset)[0], '\x02') << "the writer's version";

  const wallet2::pending_tx ptx = sample_pending(rng);
  const auto ptx_back = round_trip<wallet2::pending_tx>(write(ptx), "pending transaction");
  // Keys are checked separately so that a key read into the wrong member is named directly.
  EXPECT_TRUE(same_bytes(ptx_back.tx_key, ptx.tx_key));
  EXPECT_TRUE(same_bytes(ptx_back.multisig_tx_key_entropy, ptx.multisig_tx_key_entropy));
  ASSERT_EQ(ptx_back.additional_tx_keys.size(), 2u);
  EXPECT_TRUE(same_bytes(ptx_back.additional_tx_keys[1], ptx.additional_tx_keys[1]));
  EXPECT_EQ(ptx_back.construction_data.subaddr_account, 0x01020304u);
  EXPECT_TRUE(ptx_back.construction_data.use_rct);
  EXPECT_TRUE(ptx_back.construction_data.use_view_tags);
  // Stops the test if the list is empty, before the next line indexes into it.
  ASSERT_EQ(ptx_back.multisig_sigs.size(), 1u);
  EXPECT_EQ(ptx_back.multisig_sigs[0].msout.mu_p.size(), 2u);
  EXPECT_EQ(ptx_back.tx.rct_signatures.type, rct::rct_type_bulletproof_plus);
}

TEST(wallet2_records, signed_set_body_has_its_layout_and_any_version_reads)
{
  std::mt19937_64 rng(0x46);
  SCOPED_TRACE("seed 0x46");
  wallet2::signed_tx_set set;
  set.ptx = {sample_pending(rng)};
  set.key_images = {random_pod<crypto::key_image>(rng), random_pod<crypto::key_image>(rng)};
  set.tx_key_images[random_pod<crypto::public_key>(rng)] = random_pod<crypto::key_image>(rng);
  set.tx_key_images[random_pod<crypto::public_key>(rng)] = random_pod<crypto::key_image>(rng);

  // Version 0, the transactions, the key images, then the map's entries as
  // pairs in the map's own order.
  std::string expected;
  // Appends a char, not a string literal: the literal would end at its zero byte and add nothing.
  expected += '\x00';
  expected += '\x01' + write(set.ptx[0]);
  // The images lie one after another in the vector, 32 bytes each, so two of them can be copied as
  // one block of 64.
  expected += '\x02' + std::string(reinterpret_cast<const char *>(set.key_images.data()), 64);
  expected += '\x02';
  // The 02 before each entry is the member count of the pair. The loop walks the same map object
  // that is written below, so both see the entries in the same order.
  for (const auto &e : set.tx_key_images)
    expected += '\x02' + std::string(reinterpret_cast<const char *>(&e.first), 32) +
                std::string(reinterpret_cast<const char *>(&e.second), 32);
  const std::string blob = write(set);
  EXPECT_EQ(expected, blob);

  // The version byte is read but does not choose a form: the same body must be accepted under all
  // four values.
  for (const unsigned char version : {0x00, 0x01, 0x07, 0x7f})
  {
    std::string other = blob;
    other[0] = static_cast<char>(version);
    wallet2::signed_tx_set back;
    ASSERT_TRUE(read(other, back)) << int(version);
    EXPECT_EQ(back.key_images, set.key_images);
    EXPECT_EQ(back.tx_key_images, set.tx_key_images);
    ASSERT_EQ(back.ptx.size(), 1u);
    // The transaction's multisig sets may come back in another order.
    EXPECT_EQ(write(back.ptx[0]).size(), write(set.ptx[0]).size());
    EXPECT_EQ(back.ptx[0].fee, set.ptx[0].fee);
  }
  wallet2::signed_tx_set back;
  // Added as a char, so the blob really grows by one byte. The reader must use up the whole input.
  EXPECT_FALSE(read(blob + '\x00', back)) << "a trailing byte";
  EXPECT_FALSE(read(blob.substr(0, blob.size() - 1), back)) << "one byte short";
}

TEST(wallet2_records, multisig_attempt_keeps_its_sets)
{
  std::mt19937_64 rng(7);
  wallet2::multisig_sig m = sample_multisig_sig(rng);
  // Six elements per set, so their order in memory may differ after reading. The sets are
  // therefore compared as sets and not through their bytes.
  for (int i = 0; i < 5; ++i)
  {
    m.ignore.insert(random_pod<crypto::public_key>(rng));
    m.used_L.insert(random_pod<rct::key>(rng));
    m.signing_keys.insert(random_pod<crypto::public_key>(rng));
  }
  wallet2::multisig_sig back;
  ASSERT_TRUE(read(write(m), back));
  EXPECT_EQ(back.ignore, m.ignore);
  EXPECT_EQ(back.used_L, m.used_L);
  EXPECT_EQ(back.signing_keys, m.signing_keys);
  EXPECT_EQ(back.msout.c, m.msout.c);
  EXPECT_EQ(back.total_alpha_G, m.total_alpha_G);
  EXPECT_EQ(back.s, m.s);
  // The signatures are compared through their written form, which covers all their serialized
  // parts at once.
  EXPECT_EQ(write(back.sigs), write(m.sigs));
}

TEST(wallet2_records, truncated_records_are_refused)
{
  std::mt19937_64 rng(11);
  expect_every_prefix_refused<wallet2::transfer_details>(write(sample_transfer(rng)), "owned output");
  expect_every_prefix_refused<wallet2::confirmed_transfer_details>(write(wallet2::confirmed_transfer_details()),
                                                                    "confirmed transfer");
  expect_every_prefix_refused<wallet2::pending_tx>(write(sample_pending(rng)), "pending transaction");
  wallet2::exported_transfer_details etd = sample_exported(rng);
  // The minor index ends the record. At 300 it would be ac 02, and a cut after ac could pass as a
  // complete varint; 5 takes a single byte, so any cut removes a whole field.
  etd.m_subaddr_index_minor = 5;
  expect_every_prefix_refused<wallet2::exported_transfer_details>(write(etd), "exported output");
  wallet2::background_sync_data_t bsd;
  // The map entry puts a nested transaction into the record, so the cuts also fall inside that.
  // The record itself ends in the refresh type, one byte by default.
  bsd.txs[random_pod<crypto::hash>(rng)] =
      sample_synced(rng, tx_samples::random_v2(rng, rct::rct_type_clsag, 1, 2, 3));
  expect_every_prefix_refused<wallet2::background_sync_data_t>(write(bsd), "background sync data");
}

// --------------------------------------------------------- version gates

TEST(wallet2_records, version_zero_confirmed_transfer_keeps_its_prefix)
{
  // Reads as version 0, amounts 5 and 6, change 7, height 8, no destinations, the payment id,
  // times 9 and 10, account 1, one index 3 and no rings. No transaction prefix stands after the
  // version.
  const std::string blob = cat({hex("00 05 06 07 08 00"), rep(0x99, 32), hex("09 0a 01 01 03 00")});
  wallet2::confirmed_transfer_details ctd;
  // Filled in beforehand so that a reader which reset the prefix would be noticed; version 0 has
  // nothing to put there.
  ctd.m_tx.unlock_time = 77;
  ctd.m_tx.extra = {1, 2};
  ASSERT_TRUE(read(blob, ctd));
  EXPECT_EQ(ctd.m_tx.unlock_time, 77u);
  EXPECT_EQ(ctd.m_tx.extra, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(ctd.m_amount_in, 5u);
  EXPECT_EQ(ctd.m_amount_out, 6u);
  EXPECT_EQ(ctd.m_change, 7u);
  EXPECT_EQ(ctd.m_block_height, 8u);
  EXPECT_EQ(ctd.m_timestamp, 9u);
  EXPECT_EQ(ctd.m_unlock_time, 10u);
  EXPECT_EQ(ctd.m_subaddr_account, 1u);
  EXPECT_EQ(ctd.m_subaddr_indices, (std::set<uint32_t>{3}));
}

TEST(wallet2_records, version_zero_unconfirmed_transfer_keeps_its_state)
{
  // Unlike the confirmed form, version 0 here does hold a prefix. What it lacks is the state:
  // after the payment id comes the timestamp 05 at once, then the account 06.
  const std::string blob =
      cat({hex("00"), empty_prefix, hex("01 02 03 04 00"), rep(0x99, 32), hex("05 06 00 00")});
  wallet2::unconfirmed_transfer_details utd;
  // A value other than the default, to show that reading leaves the member untouched when the form
  // has no state.
  utd.m_state = wallet2::unconfirmed_transfer_details::failed;
  ASSERT_TRUE(read(blob, utd));
  EXPECT_EQ(utd.m_state, wallet2::unconfirmed_transfer_details::failed);
  EXPECT_EQ(utd.m_sent_time, 4u);
  EXPECT_EQ(utd.m_timestamp, 5u) << "the timestamp follows the payment id";
  EXPECT_EQ(utd.m_subaddr_account, 6u);
}

TEST(wallet2_records, unconfirmed_state_takes_any_32_bit_value)
{
  // The type of the state must hold whatever a later program stored.
  const std::string blob =
      cat({hex("01"), empty_prefix, hex("00 00 00 00 00"), rep(0, 32), hex("ff ff ff ff 0f 00 00 00 00")});
  wallet2::unconfirmed_transfer_details utd;
  ASSERT_TRUE(read(blob, utd));
  // Compared as a 32-bit number because the value has no name in the enum. Writing it back must
  // give the same five varint bytes, without clamping.
  EXPECT_EQ(static_cast<uint32_t>(utd.m_state), 0xffffffffu);
  EXPECT_EQ(to_hex(write(utd)), to_hex(blob));
}

TEST(wallet2_records, version_zero_pending_tx_has_no_entropy)
{
  std::mt19937_64 rng(3);
  const std::string v1 = write(sample_pending(rng));
  ASSERT_EQ(v1[0], '\x01');
  // Made from a version 1 record by changing the first byte and leaving off the last 32, the
  // entropy; what lies between is the same in both versions.
  const std::string v0 = hex("00") + v1.substr(1, v1.size() - 1 - 32);
  wallet2::pending_tx ptx;
  // Preset with random bytes, because here the reader has to clear the member. This differs from
  // the version 0 transfers above, where a field not in the form keeps its value.
  ptx.multisig_tx_key_entropy = random_pod<crypto::secret_key>(rng);
  ASSERT_TRUE(read(v0, ptx));
  EXPECT_TRUE(same_bytes(ptx.multisig_tx_key_entropy, crypto::secret_key()));
  // With the entropy missing a version-1 reader runs out of bytes.
  wallet2::pending_tx v1_reader;
  EXPECT_FALSE(read(hex("01") + v0.substr(1), v1_reader));
}

TEST(wallet2_records, construction_flags_set_only_their_two_bits)
{
  wallet2::tx_construction_data base;
  const std::string blob = write(base);
  // One byte for the source count, 68 for the empty destination, three empty counts and eight
  // bytes of unlock time put the flags at offset 80.
  const size_t flag_at = 1 + empty_destination.size() + 3 + 8;
  // Guards the offset: if the layout moved and this byte were not zero, the patches below would
  // hit another field.
  ASSERT_EQ(blob[flag_at], '\0');
  struct case_t
  {
    uint8_t flags;
    bool rct;
    bool view_tags;
  } cases[] = {{0x00, false, false}, {0x01, true, false}, {0x02, false, true},
               {0x03, true, true},   {0x04, false, false}, {0xfc, false, false}, {0xff, true, true}};
  for (const case_t &c : cases)
  {
    std::string patched = blob;
    patched[flag_at] = static_cast<char>(c.flags);
    wallet2::tx_construction_data tcd;
    // Both members start as the opposite of what is expected, so the reader must clear a flag as
    // well as set one.
    tcd.use_rct = !c.rct;
    tcd.use_view_tags = !c.view_tags;
    ASSERT_TRUE(read(patched, tcd)) << int(c.flags);
    EXPECT_EQ(tcd.use_rct, c.rct) << int(c.flags);
    EXPECT_EQ(tcd.use_view_tags, c.view_tags) << int(c.flags);
    // Written back, only the two known bits remain.
    EXPECT_EQ(static_cast<uint8_t>(write(tcd)[flag_at]), (c.rct ? 1 : 0) | (c.view_tags ? 2 : 0)) << int(c.flags);
  }
}

TEST(wallet2_records, exported_output_version_is_not_tested)
{
  std::mt19937_64 rng(5);
  std::string blob = write(sample_exported(rng));
  // The record is still read in the current form. The last field is checked because it comes out
  // right only if all the fields before it were read at their usual widths.
  blob[0] = '\x07';
  wallet2::exported_transfer_details etd;
  EXPECT_TRUE(read(blob, etd));
  EXPECT_EQ(etd.m_subaddr_index_minor, 300u);
}

TEST(wallet2_records, multisig_attempt_refuses_version_zero_and_unequal_lists)
{
  std::mt19937_64 rng(9);
  const wallet2::multisig_sig good = sample_multisig_sig(rng);
  const std::string blob = write(good);
  ASSERT_EQ(blob[0], '\x01');

  // A record whose lists are laid out by hand: c of 2 keys, mu_p of `mu`.
  const auto with_lists = [&](size_t c, size_t mu) {
    // After the signatures come the three empty sets, then c and mu_p, and at the end the four
    // empty lists total_alpha_G, total_alpha_H, c_0 and s.
    std::string out = hex("01") + write(good.sigs) + hex("00 00 00");
    // One byte is enough for the count, since a varint below 128 is the number itself. The keys
    // behind it are 32 bytes each.
    out += static_cast<char>(c);
    out += std::string(32 * c, '\x01');
    out += static_cast<char>(mu);
    out += std::string(32 * mu, '\x02');
    return out + hex("00 00 00 00");
  };

  // The rule in the rows: mu_p is either empty or as long as c. So 2 and 0 is accepted, while 2
  // and 1, 2 and 3, and 0 and 1 are not.
  struct case_t
  {
    const char *what;
    std::string blob;
    bool accepted;
  } cases[] = {
      {"version 1", blob, true},
      {"version 0", hex("00") + blob.substr(1), false},
      {"equal lists", with_lists(2, 2), true},
      {"empty mu_p", with_lists(2, 0), true},
      {"mu_p shorter than c", with_lists(2, 1), false},
      {"mu_p longer than c", with_lists(2, 3), false},
      {"mu_p without c", with_lists(0, 1), false},
  };
  for (const case_t &c : cases)
  {
    wallet2::multisig_sig m;
    EXPECT_EQ(read(c.blob, m), c.accepted) << c.what;
  }

  // c keeps two keys and mu_p is left with one, so the writer applies the same rule as the reader
  // and no record is produced that could not be read back.
  wallet2::multisig_sig unequal = good;
  unequal.msout.mu_p.pop_back();
  std::string out;
  EXPECT_FALSE(serialization::to_binary(unequal, out)) << "the writer refuses unequal lists";
  unequal.msout.mu_p.clear();
  EXPECT_TRUE(serialization::to_binary(unequal, out)) << "an empty mu_p is fine";

  // Inside a pending transaction the refusal fails the whole record.
  wallet2::pending_tx ptx = sample_pending(rng);
  ptx.multisig_sigs[0].msout.mu_p.pop_back();
  EXPECT_FALSE(serialization::to_binary(ptx, out));
}

TEST(wallet2_records, unsigned_set_reads_each_transfer_form)
{
  std::mt19937_64 rng(13);
  std::vector<wallet2::transfer_details> full = {sample_transfer(rng), sample_transfer(rng), sample_transfer(rng)};
  std::vector<wallet2::exported_transfer_details> compact = {sample_exported(rng), sample_exported(rng),
                                                             sample_exported(rng)};
  // The leading 03 is the count of the list; the full and the compact list differ in the records
  // that follow it.
  std::string full_list = hex("03");
  for (const auto &td : full)
    full_list += write(td);
  std::string compact_list = hex("03");
  for (const auto &etd : compact)
    compact_list += write(etd);
  const std::string one_tx = hex("01") + write(sample_construction(rng));

  // After the version and one transaction comes the member count of the tuple, then first 0a = 10,
  // in version 2 also end 0d = 13, and the list. Where no end is stored, the reader works it out
  // as 10 + 3 = 13. In the last row first is 2^64 - 1, and adding 3 would wrap to 2, so it is
  // refused.
  struct case_t
  {
    const char *what;
    std::string blob;
    bool accepted;
    // Tells which member is filled: version 0 goes to transfers, the later versions to
    // new_transfers.
    bool full_form;
  } cases[] = {
      {"version 0: (2, first, full records)", hex("00") + one_tx + hex("02 0a") + full_list, true, true},
      {"version 1: (2, first, compact records)", hex("01") + one_tx + hex("02 0a") + compact_list, true, false},
      {"version 2: (3, first, end, compact records)", hex("02") + one_tx + hex("03 0a 0d") + compact_list, true,
       false},
      {"version 9 reads as 2", hex("09") + one_tx + hex("03 0a 0d") + compact_list, true, false},
      {"version 0 with 3 members", hex("00") + one_tx + hex("03 0a") + full_list, false, true},
      {"version 1 with 3 members", hex("01") + one_tx + hex("03 0a 0d") + compact_list, false, false},
      {"version 2 with 2 members", hex("02") + one_tx + hex("02 0a") + compact_list, false, false},
      {"version 1 whose end wraps around", hex("01") + one_tx + hex("02 ff ff ff ff ff ff ff ff ff 01") + compact_list,
       false, false},
  };
  for (const case_t &c : cases)
  {
    wallet2::unsigned_tx_set set;
    ASSERT_EQ(read(c.blob, set), c.accepted) << c.what;
    // After a refusal the set may be partly filled, so its contents are not looked at.
    if (!c.accepted)
      continue;
    EXPECT_EQ(set.txes.size(), 1u) << c.what;
    const auto &range = c.full_form ? std::make_tuple(std::get<0>(set.transfers), std::get<1>(set.transfers),
                                                      std::get<2>(set.transfers).size())
                                    : std::make_tuple(std::get<0>(set.new_transfers), std::get<1>(set.new_transfers),
                                                      std::get<2>(set.new_transfers).size());
    // The accepted forms must all give the same range, whether the end was stored or computed.
    EXPECT_EQ(range, std::make_tuple(uint64_t(10), uint64_t(13), size_t(3))) << c.what;
    if (c.full_form)
    {
      EXPECT_EQ(write(std::get<2>(set.transfers)[2]), write(full[2])) << c.what;
    }
    else
    {
      EXPECT_EQ(write(std::get<2>(set.new_transfers)[1]), write(compact[1])) << c.what;
    }
  }
}

// ------------------------------------------------------- background sync

TEST(wallet2_records, background_transactions_keep_no_signatures)
{
  std::mt19937_64 rng(17);
  // With the inputs gone, this version 2 transaction is written without a RingCT part, as the
  // check on the prefix below shows.
  cryptonote::transaction without_inputs = tx_samples::random_coinbase(rng, 2);
  without_inputs.vin.clear();
  struct case_t
  {
    const char *what;
    cryptonote::transaction tx;
  } cases[] = {
      {"version 1", tx_samples::random_v1(rng, 2, 2, 3)},
      {"CLSAG", tx_samples::random_v2(rng, rct::rct_type_clsag, 2, 2, 4)},
      {"Bulletproof+", tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 1, 2, 4)},
      {"version 2 coinbase", tx_samples::random_coinbase(rng, 2)},
      {"version 2 without inputs", without_inputs},
  };
  for (const case_t &c : cases)
  {
    const wallet2::background_synced_tx_t synced = sample_synced(rng, c.tx);
    const std::string blob = write(synced);

    // What follows the version and index is the pruned transaction, then
    // the output indices.
    std::ostringstream pruned;
    binary_archive<true> par(pruned);
    // Works on a copy, so that c.tx stays as it was for the comparisons further down.
    cryptonote::transaction copy = c.tx;
    ASSERT_TRUE(copy.serialize_base_binary(par)) << c.what;
    std::ostringstream head;
    // The index is below 1000 and takes one or two bytes as a varint. Writing it through an
    // archive of its own keeps the expected start correct for either length.
    binary_archive<true> har(head);
    uint64_t index = synced.index_in_background_sync_data;
    har.serialize_varint(index);
    const std::string expected_start = hex("00") + head.str() + pruned.str();
    ASSERT_GE(blob.size(), expected_start.size()) << c.what;
    EXPECT_EQ(to_hex(blob.substr(0, expected_start.size())), to_hex(expected_start)) << c.what;
    // For these two kinds the pruned form ends with the prefix, so it must equal the prefix
    // written on its own.
    if (c.tx.version == 1 || c.tx.vin.empty())
    {
      std::string prefix_only;
      ASSERT_TRUE(serialization::to_binary(static_cast<const cryptonote::transaction_prefix &>(c.tx), prefix_only));
      EXPECT_EQ(pruned.str(), prefix_only) << c.what << ": no RingCT part";
    }

    wallet2::background_synced_tx_t back;
    ASSERT_TRUE(read(blob, back)) << c.what;
    // The flag is set by reading: the sample was given the transaction unpruned.
    EXPECT_TRUE(back.tx.pruned) << c.what;
    const rct::rctSigPrunable &p = back.tx.rct_signatures.p;
    EXPECT_TRUE(p.rangeSigs.empty() && p.bulletproofs.empty() && p.bulletproofs_plus.empty() && p.MGs.empty() &&
                p.CLSAGs.empty() && p.pseudoOuts.empty())
        << c.what;
    // The outer vector may still have entries; what matters is that no signatures are left inside
    // them.
    for (const auto &list : back.tx.signatures)
    {
      EXPECT_TRUE(list.empty()) << c.what;
    }
    EXPECT_EQ(back.output_indices, synced.output_indices) << c.what;
    EXPECT_EQ(back.height, synced.height) << c.what;
    EXPECT_EQ(back.block_timestamp, synced.block_timestamp) << c.what;
    EXPECT_TRUE(back.double_spend_seen) << c.what;
    // A version 2 transaction with inputs keeps its signature type, since that is in the part
    // which survives pruning. Without a RingCT part the type reads as 0.
    EXPECT_EQ(back.tx.rct_signatures.type, c.tx.version == 2 && !c.tx.vin.empty() ? c.tx.rct_signatures.type : 0)
        << c.what;
    EXPECT_EQ(to_hex(write(back)), to_hex(blob)) << c.what;
  }
}

TEST(wallet2_records, background_refresh_type_is_kept_as_written)
{
  // Has to exist before the records are read, so that a warning about the refresh type would be
  // captured.
  common_test::log_records records("wallet.wallet2:WARNING", {"wallet.wallet2"});
  struct case_t
  {
    const char *last;
    uint32_t expected;
  } cases[] = {{"00", 0}, {"02", 2}, {"03", 3}, {"ff ff ff ff 0f", 0xffffffffu}};
  for (const case_t &c : cases)
  {
    wallet2::background_sync_data_t bsd;
    // 21 zero bytes are the default form without its last byte, the refresh type; the row supplies
    // that field instead, in one byte or in five.
    const std::string blob = rep(0, 21) + hex(c.last);
    ASSERT_TRUE(read(blob, bsd)) << c.last;
    EXPECT_EQ(static_cast<uint32_t>(bsd.wallet_refresh_type), c.expected) << c.last;
    EXPECT_EQ(to_hex(write(bsd)), to_hex(blob)) << c.last;
  }
  // Reading must pass over values without a name in silence as well as keep them.
  EXPECT_TRUE(records.messages("wallet.wallet2").empty());
}

// --------------------------------------------------------------- helpers

TEST(wallet2_records, output_public_key_of_an_owned_output)
{
  std::mt19937_64 rng(19);
  wallet2::transfer_details td;
  td.m_tx = tx_samples::random_v2(rng, rct::rct_type_clsag, 1, 2, 4);
  td.m_tx.vout.push_back(tx_samples::random_output(rng, false));
  // Pays to a script hash, so there is no one-time key to return, though the index itself is
  // valid.
  td.m_tx.vout.push_back(cryptonote::tx_out{5, cryptonote::txout_to_scripthash{}});

  for (uint64_t i = 0; i < 3; ++i)
  {
    td.m_internal_output_index = i;
    crypto::public_key expected;
    ASSERT_TRUE(cryptonote::get_output_public_key(td.m_tx.vout[i], expected));
    EXPECT_EQ(td.get_public_key(), expected) << i;
  }

  struct case_t
  {
    uint64_t index;
    const char *message;
  } cases[] = {{3, "Unable to get output public key from output"},
               {4, "Too few outputs, outputs may be corrupted"},
               {std::numeric_limits<uint64_t>::max(), "Too few outputs, outputs may be corrupted"}};
  // The largest index is tried besides 4 because a bounds check that added 1 to it would wrap to 0
  // and let it through.
  for (const case_t &c : cases)
  {
    td.m_internal_output_index = c.index;
    try
    {
      td.get_public_key();
      // Reached only when nothing was thrown, which is a failure for these indexes.
      ADD_FAILURE() << c.index;
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()), c.message) << c.index;
    }
  }
}

// The fields get different small numbers, so a value copied from the wrong member shows up.
TEST(wallet2_records, confirmed_transfer_from_an_unconfirmed_one)
{
  std::mt19937_64 rng(23);
  wallet2::unconfirmed_transfer_details utd;
  utd.m_tx = sample_prefix(rng);
  // The confirmed record has an unlock time of its own, and it is taken from the prefix.
  utd.m_tx.unlock_time = 1234;
  utd.m_amount_in = 10;
  utd.m_amount_out = 9;
  utd.m_change = 1;
  utd.m_sent_time = 99;
  utd.m_dests = {sample_destination(rng)};
  utd.m_payment_id = random_pod<crypto::hash>(rng);
  // Differs from the sent time 99: the confirmed record must take over the timestamp, 55.
  utd.m_timestamp = 55;
  utd.m_subaddr_account = 3;
  utd.m_subaddr_indices = {4};
  utd.m_rings = {{random_pod<crypto::key_image>(rng), {1, 2}}};

  // The height is passed in, because an unconfirmed transfer has none yet.
  const wallet2::confirmed_transfer_details ctd(utd, 777);
  EXPECT_EQ(write(ctd.m_tx), write(utd.m_tx));
  EXPECT_EQ(ctd.m_amount_in, 10u);
  EXPECT_EQ(ctd.m_amount_out, 9u);
  EXPECT_EQ(ctd.m_change, 1u);
  EXPECT_EQ(ctd.m_block_height, 777u);
  EXPECT_EQ(ctd.m_dests, utd.m_dests);
  EXPECT_EQ(ctd.m_payment_id, utd.m_payment_id);
  EXPECT_EQ(ctd.m_timestamp, 55u);
  EXPECT_EQ(ctd.m_unlock_time, 1234u);
  EXPECT_EQ(ctd.m_subaddr_account, 3u);
  EXPECT_EQ(ctd.m_subaddr_indices, utd.m_subaddr_indices);
  EXPECT_EQ(ctd.m_rings, utd.m_rings);
}

TEST(wallet2_records, new_pending_tx_holds_zero_keys_and_nothing_else)
{
  const wallet2::pending_tx ptx;
  EXPECT_TRUE(same_bytes(ptx.tx_key, crypto::secret_key()));
  EXPECT_TRUE(same_bytes(ptx.multisig_tx_key_entropy, crypto::secret_key()));
  // Equality with a default key would also hold if both had the same non-zero content, so the
  // bytes of one key are checked directly.
  const unsigned char *raw = reinterpret_cast<const unsigned char *>(&ptx.tx_key);
  EXPECT_TRUE(std::all_of(raw, raw + 32, [](unsigned char b) { return b == 0; }));
  EXPECT_TRUE(ptx.tx.vin.empty() && ptx.tx.vout.empty());
  EXPECT_TRUE(ptx.additional_tx_keys.empty() && ptx.selected_transfers.empty() && ptx.multisig_sigs.empty());
  EXPECT_EQ(ptx.dust, 0u);
  EXPECT_EQ(ptx.fee, 0u);
}

}  // namespace wallet2_records_test
