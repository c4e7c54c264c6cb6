// The legacy loaders of the wallet's records, fed records written at every
// class version by Boost's own archives.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#define CORVAN_LEGACY_WRITERS_IMPLEMENTATION
#include "../common/log_records.h"
#include "wallet_legacy_test_support.h"

namespace wallet2_legacy_records_test
{
namespace
{
  using namespace wallet_legacy_test;
  using tools::wallet2;

  // Where a field's value must come from after a load at version v.
  enum class source
  {
    archive,  // the stored field
    defaults, // the loader's replacement for a field the version lacks
    before,   // untouched: what the record held before the load
  };

  const char *source_name(source s)
  {
    return s == source::archive ? "archive" : s == source::defaults ? "defaults" : "before";
  }

  // One field of a record: the version from which it is stored, the versions
  // whose load puts a default in its place, and the comparisons.
  template <class R>
  struct field_case
  {
    const char *name;
    // First class version whose records hold the field. A number above every tested version, like
    // the 100 given for m_tx of confirmed transfers, marks a field that the legacy form never
    // holds.
    unsigned stored_from;
    // Consulted only for versions below stored_from. An empty function counts as "no default at
    // any version".
    std::function<bool(unsigned v)> defaulted;
    // Compares one field of two records. It serves both outcomes: against the archived record when
    // the field is stored, and against the earlier record when the load should leave it alone.
    std::function<bool(const R &got, const R &other)> same;
    // May stay empty only where defaulted never returns true, because check_fields calls it
    // without testing it and calling an empty std::function throws.
    std::function<bool(const R &got)> is_default;
  };

  // Turns a row of the table into the one place the value may come from. With m_fee of a payment,
  // stored from version 3 and defaulted at 2, version 3 gives archive, version 2 gives defaults,
  // and versions 0 and 1 give before.
  template <class R>
  source expected_source(const field_case<R> &f, unsigned v)
  {
    // This test comes first, so a row's defaulted predicate is never asked about a version that
    // stores the field.
    if (v >= f.stored_from)
      return source::archive;
    return f.defaulted && f.defaulted(v) ? source::defaults : source::before;
  }

  // The before argument must equal what got held ahead of the load. Callers get that by calling
  // the same builder twice, once for the load target and once for this reference.
  template <class R>
  void check_fields(const std::vector<field_case<R>> &fields, unsigned v, const R &got, const R &archived,
                    const R &before, const std::string &where)
  {
    for (const auto &f : fields)
    {
      // The source depends only on the table and the version, not on the loaded values, so a wrong
      // load cannot change which comparison is made.
      const source s = expected_source(f, v);
      bool ok = false;
      if (s == source::archive)
        ok = f.same(got, archived);
      else if (s == source::defaults)
        ok = f.is_default(got);
      else
        ok = f.same(got, before);
      // A non-fatal expectation, so one run reports each field that went wrong at this version
      // instead of stopping at the first.
      EXPECT_TRUE(ok) << where << ": field " << f.name << " should come from " << source_name(s);
    }
  }

  // The loaders' own refusals of a damaged archive name what was wrong.
  template <class F>
  void expect_malformed(F &&load, const std::string &text, const std::string &where)
  {
    // Only std::runtime_error is caught here. Boost's archive_exception derives from
    // std::exception directly, so if the load failed with that instead, it would escape and fail
    // the test.
    try
    {
      load();
      // Records the failure without throwing, so it does not land in the handler below.
      ADD_FAILURE() << where << ": loaded";
    }
    catch (const std::runtime_error &e)
    {
      // Looks for the text as a substring, so the loader may put more around it.
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << where << ": " << e.what();
    }
  }

  // The polarity is 0 in the message when the caller has no polarity loop.
  std::string where(const char *kind, unsigned v, int polarity = 0)
  {
    return std::string(kind) + " archive, version " + std::to_string(v) + ", polarity " + std::to_string(polarity);
  }

  // ------------------------------------------------------- owned outputs

  // Two polarities flip every flag and the output's amount, so that each of
  // archive value, default and earlier value differs from the others in at
  // least one of them.
  wallet2::transfer_details archived_transfer(int polarity)
  {
    wallet2::transfer_details td;
    td.m_block_height = 100;
    td.m_global_output_index = 200;
    td.m_internal_output_index = 1;
    td.m_tx = make_tx(11, 0, polarity ? 0 : 700);
    td.m_txid = filled<crypto::hash>(0x51);
    td.m_spent = !polarity;
    td.m_key_image = filled<crypto::key_image>(0x52);
    td.m_mask = filled<rct::key>(0x53);
    // 555 differs from the amounts handed to make_tx, 700 and 0, and from the 6 held before the
    // load, so the loaded m_amount shows which of its three sources was used.
    td.m_amount = 555;
    td.m_spent_height = 300;
    td.m_rct = !polarity;
    // The default of this flag is true. Polarity 0 archives false, which tells the archive from
    // the default, and polarity 1 starts the record at false, which tells the default from an
    // untouched field.
    td.m_key_image_known = polarity;
    td.m_pk_index = 4;
    td.m_subaddr_index = {1, 2};
    // One key here, two in transfer_before and none by default: the size alone separates the three
    // sources.
    td.m_multisig_k = {filled<rct::key>(0x54)};
    wallet2::multisig_info info;
    info.m_signer_public_key = filled<crypto::public_key>(0x55);
    info.m_lr_pairs = {{filled<rct::key>(0x56), filled<rct::key>(0x57)}};
    info.m_partial_key_images = {filled<crypto::key_image>(0x58)};
    // One signer entry, against two blank ones in transfer_before and an empty list as the
    // default.
    td.m_multisig_info = {info};
    td.m_key_image_partial = !polarity;
    td.m_key_image_request = !polarity;
    // One use here and two in transfer_before, so below version 11 the test sees whether the
    // earlier two survive the load.
    td.m_uses = {{7, filled<crypto::hash>(0x59)}};
    td.m_frozen = !polarity;
    return td;
  }

  // The state of a record ahead of the load. Its fields must differ from those of
  // archived_transfer at the same polarity, or a field the loader wrongly skipped would look as if
  // it had been read. It is called once for the load target and once for the reference copy.
  wallet2::transfer_details transfer_before(int polarity)
  {
    wallet2::transfer_details td;
    td.m_block_height = 9;
    td.m_global_output_index = 8;
    td.m_internal_output_index = 0;
    td.m_tx = make_tx(99, 1, 2);
    td.m_txid = filled<crypto::hash>(0x61);
    td.m_spent = polarity;
    td.m_key_image = filled<crypto::key_image>(0x62);
    td.m_mask = filled<rct::key>(0x63);
    td.m_amount = 6;
    td.m_spent_height = 5;
    td.m_rct = polarity;
    td.m_key_image_known = !polarity;
    td.m_pk_index = 3;
    td.m_subaddr_index = {7, 7};
    td.m_multisig_k = {filled<rct::key>(0x64), filled<rct::key>(0x65)};
    td.m_multisig_info.resize(2);
    td.m_key_image_partial = polarity;
    td.m_key_image_request = polarity;
    td.m_uses = {{1, filled<crypto::hash>(0x66)}, {2, filled<crypto::hash>(0x67)}};
    td.m_frozen = polarity;
    return td;
  }

  // Reads the amount through the record's own index, so it works on the loaded record alone. Both
  // the transaction and the index are stored from version 0 and have rows of their own in the
  // table. The bounds-checked at() throws on a bad index instead of reading past the outputs.
  uint64_t output_amount(const wallet2::transfer_details &td)
  {
    return td.m_tx.vout.at(td.m_internal_output_index).amount;
  }

  // Version 5 ended without the defaults step: its missing fields keep what
  // they held, except the key-image flag, which it sets itself.
  bool defaults_step(unsigned v, unsigned stored_from) { return v < stored_from && v != 5; }

  // The table for owned outputs. The whole transaction is passed in because the id expected below
  // version 3 is its hash, which cannot be had from the prefix alone.
  std::vector<field_case<wallet2::transfer_details>> transfer_fields(const cryptonote::transaction &whole_tx)
  {
    using td = wallet2::transfer_details;
    // Computed once and captured by value, since the lambdas in the returned table outlive this
    // function's locals.
    const crypto::hash whole_hash = cryptonote::get_transaction_hash(whole_tx);
    auto never = [](unsigned) { return false; };
    // To trace one row: m_subaddr_index is stored from version 8. At version 4 the defaults step
    // applies and {0, 0} is expected, while at version 5 that step is skipped and the {7, 7} of
    // transfer_before must still be there. m_key_image_known uses a plain v < 6 because version 5
    // sets it too.
    return {
      {"m_block_height", 0, never, [](const td &a, const td &b) { return a.m_block_height == b.m_block_height; }, {}},
      {"m_global_output_index", 0, never,
       [](const td &a, const td &b) { return a.m_global_output_index == b.m_global_output_index; }, {}},
      {"m_internal_output_index", 0, never,
       [](const td &a, const td &b) { return a.m_internal_output_index == b.m_internal_output_index; }, {}},
      {"m_tx", 0, never, [](const td &a, const td &b) { return prefix_hash(a.m_tx) == prefix_hash(b.m_tx); }, {}},
      // Versions 0 to 2 stored the whole transaction and no id: the id is its hash.
      {"m_txid", 3, [](unsigned v) { return v < 3; }, [](const td &a, const td &b) { return a.m_txid == b.m_txid; },
       [whole_hash](const td &a) { return a.m_txid == whole_hash; }},
      {"m_spent", 0, never, [](const td &a, const td &b) { return a.m_spent == b.m_spent; }, {}},
      {"m_key_image", 0, never, [](const td &a, const td &b) { return a.m_key_image == b.m_key_image; }, {}},
      {"m_mask", 1, [](unsigned v) { return defaults_step(v, 1); },
       [](const td &a, const td &b) { return a.m_mask == b.m_mask; },
       [](const td &a) { return a.m_mask == identity_key(); }},
      {"m_amount", 1, [](unsigned v) { return defaults_step(v, 1); },
       [](const td &a, const td &b) { return a.m_amount == b.m_amount; },
       [](const td &a) { return a.m_amount == output_amount(a); }},
      {"m_spent_height", 2, [](unsigned v) { return defaults_step(v, 2); },
       [](const td &a, const td &b) { return a.m_spent_height == b.m_spent_height; },
       [](const td &a) { return a.m_spent_height == 0; }},
      {"m_rct", 4, [](unsigned v) { return defaults_step(v, 4); },
       [](const td &a, const td &b) { return a.m_rct == b.m_rct; },
       [](const td &a) { return a.m_rct == (output_amount(a) == 0); }},
      {"m_key_image_known", 6, [](unsigned v) { return v < 6; },
       [](const td &a, const td &b) { return a.m_key_image_known == b.m_key_image_known; },
       [](const td &a) { return a.m_key_image_known; }},
      {"m_pk_index", 7, [](unsigned v) { return defaults_step(v, 7); },
       [](const td &a, const td &b) { return a.m_pk_index == b.m_pk_index; },
       [](const td &a) { return a.m_pk_index == 0; }},
      {"m_subaddr_index", 8, [](unsigned v) { return defaults_step(v, 8); },
       [](const td &a, const td &b) { return a.m_subaddr_index == b.m_subaddr_index; },
       [](const td &a) { return a.m_subaddr_index == cryptonote::subaddress_index{0, 0}; }},
      {"m_multisig_info", 9, [](unsigned v) { return defaults_step(v, 9); },
       [](const td &a, const td &b) { return same_multisig_info(a.m_multisig_info, b.m_multisig_info); },
       [](const td &a) { return a.m_multisig_info.empty(); }},
      {"m_multisig_k", 9, [](unsigned v) { return defaults_step(v, 9); },
       [](const td &a, const td &b) { return a.m_multisig_k == b.m_multisig_k; },
       [](const td &a) { return a.m_multisig_k.empty(); }},
      {"m_key_image_partial", 9, [](unsigned v) { return defaults_step(v, 9); },
       [](const td &a, const td &b) { return a.m_key_image_partial == b.m_key_image_partial; },
       [](const td &a) { return !a.m_key_image_partial; }},
      {"m_key_image_request", 10, [](unsigned v) { return defaults_step(v, 10); },
       [](const td &a, const td &b) { return a.m_key_image_request == b.m_key_image_request; },
       [](const td &a) { return !a.m_key_image_request; }},
      // The defaults step never touches the uses.
      {"m_uses", 11, never, [](const td &a, const td &b) { return a.m_uses == b.m_uses; }, {}},
      {"m_frozen", 12, [](unsigned v) { return defaults_step(v, 12); },
       [](const td &a, const td &b) { return a.m_frozen == b.m_frozen; }, [](const td &a) { return !a.m_frozen; }},
    };
  }

  // Writes a record at each version with each archive kind, loads it over a record that already
  // holds other values, and lets the field table decide where each value should have come from.
  TEST(wallet2_legacy_records, transfer_details_reads_every_version_with_its_defaults)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // 13 stands for any version above the highest known one.
      for_versions<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13>([](auto vc) {
        // The version travels in the argument's type, because it is needed as a template argument
        // of the form and an ordinary run-time parameter could not serve there.
        constexpr unsigned V = decltype(vc)::value;
        for (int polarity = 0; polarity < 2; ++polarity)
        {
          transfer_form<V> form;
          form.td = archived_transfer(polarity);
          // Built with the same arguments as m_tx in archived_transfer, so the m_tx row holds
          // whether a version stores the whole transaction or only its prefix.
          form.whole_tx = make_tx(11, 0, polarity ? 0 : 700);
          form.dropped_byte = 0xAB;
          const std::string bytes = write_root<K>(form);

          // Loading over a filled record is what makes "untouched" visible; a fresh record could
          // not show whether a missing field was reset or left alone.
          wallet2::transfer_details got = transfer_before(polarity);
          // A failure returns from this lambda only: the other polarity of this version is
          // skipped, but the remaining versions and archive kinds still run.
          ASSERT_NO_THROW(read_root<K>(bytes, got)) << where(K::name, V, polarity);
          check_fields(transfer_fields(form.whole_tx), V, got, form.td, transfer_before(polarity),
                       where(K::name, V, polarity));
        }
      });
    });
  }

  // The defaults step takes the amount from the stored transaction's output:
  // an index past its outputs is a damaged archive, not a zero amount.
  TEST(wallet2_legacy_records, transfer_whose_output_index_is_past_the_outputs_fails_the_load)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // These are the versions that lack m_rct. Its default is whether the output's amount is
      // zero, so the load has to look up the output even at versions 1 to 3, where m_amount itself
      // is stored.
      for_versions<0, 1, 2, 3>([](auto vc) {
        constexpr unsigned V = decltype(vc)::value;
        // With two outputs, 2 is the first index past the end. The largest value catches a bound
        // check that adds one to the index, since that sum would wrap to 0 and seem to be in
        // range.
        for (uint64_t index : {uint64_t(2), uint64_t(3), std::numeric_limits<uint64_t>::max()})
        {
          transfer_form<V> form;
          form.td = archived_transfer(0);
          form.td.m_internal_output_index = index;
          // Index 2 is past the end only while the transaction has at most two outputs. Should
          // make_tx build another number, an empty transaction is stored as the whole one, which
          // has no output at any index.
          form.whole_tx = form.td.m_tx.vout.size() == 2 ? make_tx(11, 0, 700) : cryptonote::transaction();
          const std::string bytes = write_root<K>(form);
          wallet2::transfer_details got;
          // The failure must be the loader's own runtime_error with this text; an exception from
          // an unchecked access would not carry it.
          expect_malformed([&] { read_root<K>(bytes, got); }, "output index is past the transaction's outputs",
                           where(K::name, V) + ", index " + std::to_string(index));
        }
      });
      // From version 4 on nothing looks inside the transaction.
      transfer_form<4> form;
      form.td = archived_transfer(0);
      // The same index that fails the load at versions 0 to 3. Version 4 stores both m_amount and
      // m_rct, so no default depends on the output any more.
      form.td.m_internal_output_index = 2;
      wallet2::transfer_details got;
      EXPECT_NO_THROW(read_root<K>(write_root<K>(form), got)) << K::name;
      // The bad index comes back as it was stored, neither clamped nor replaced.
      EXPECT_EQ(got.m_internal_output_index, 2u);
    });
  }

  TEST(wallet2_legacy_records, transfer_of_version_5_consumes_exactly_one_byte_after_the_ringct_flag)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // Two transfers in one vector: the second reads right only if the
      // first consumed its byte and nothing else.
      std::vector<transfer_form<5>> forms(2);
      forms[0].td = archived_transfer(0);
      // The two forms carry the extremes 0x00 and 0xFF, so the result must not depend on the value
      // of the byte.
      forms[0].dropped_byte = 0x00;
      forms[1].td = archived_transfer(1);
      // archived_transfer gives both forms height 100. A height of its own proves that the second
      // element was read from its own position in the stream.
      forms[1].td.m_block_height = 4242;
      forms[1].dropped_byte = 0xFF;
      const std::vector<transfer_form<5>> &const_forms = forms;
      std::vector<wallet2::transfer_details> got;
      read_root<K>(write_root<K>(const_forms), got);
      // Must be fatal, because the lines below index the second element.
      ASSERT_EQ(got.size(), 2u) << K::name;
      EXPECT_EQ(got[1].m_block_height, 4242u) << K::name;
      // forms[0] was built with this flag false, so a true in the first element can only be the
      // value that the version 5 load sets itself.
      EXPECT_TRUE(got[0].m_key_image_known && got[1].m_key_image_known) << K::name;
    });
  }

  TEST(wallet2_legacy_records, multisig_info_reads_signer_pairs_and_partial_key_images)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      multisig_info_form form;
      // The fill bytes run from 1 to 7 without a repeat, so swapped halves of a pair, or pairs and
      // key images in the wrong order, would show in the comparison.
      form.info.m_signer_public_key = filled<crypto::public_key>(1);
      form.info.m_lr_pairs = {{filled<rct::key>(2), filled<rct::key>(3)}, {filled<rct::key>(4), filled<rct::key>(5)}};
      form.info.m_partial_key_images = {filled<crypto::key_image>(6), filled<crypto::key_image>(7)};
      wallet2::multisig_info got;
      read_root<K>(write_root<K>(form), got);
      EXPECT_TRUE(same_multisig_info({got}, {form.info})) << K::name;
    });
  }

  // ------------------------------------------------------------ payments

  wallet2::payment_details archived_payment(int polarity)
  {
    wallet2::payment_details pd;
    pd.m_tx_hash = filled<crypto::hash>(0x71);
    pd.m_amount = 1000;
    // Two parts that add up to m_amount, 600 + 400 = 1000. payment_before holds three parts, so
    // the lists differ in length as well as in content.
    pd.m_amounts = {600, 400};
    pd.m_fee = 30;
    pd.m_block_height = 77;
    pd.m_unlock_time = 88;
    pd.m_timestamp = 1600000000;
    // The default is false. Polarity 0 archives true and separates archive from default; polarity
    // 1 starts the record at true and separates default from an untouched field.
    pd.m_coinbase = !polarity;
    pd.m_subaddr_index = {3, 4};
    return pd;
  }

  // The payment as it stands before the load, unlike archived_payment in each field. As with
  // transfers, it is built twice per check.
  wallet2::payment_details payment_before(int polarity)
  {
    wallet2::payment_details pd;
    pd.m_tx_hash = filled<crypto::hash>(0x72);
    pd.m_amount = 1;
    pd.m_amounts = {1, 2, 3};
    pd.m_fee = 2;
    pd.m_block_height = 3;
    pd.m_unlock_time = 4;
    pd.m_timestamp = 5;
    pd.m_coinbase = polarity;
    pd.m_subaddr_index = {9, 9};
    return pd;
  }

  // Payments get their defaults in bands of versions, not at every version that lacks the field.
  // Version 0 sets no defaults, version 1 resets the subaddress index and the coinbase flag,
  // version 2 the fee and the coinbase flag, and version 3 the flag alone. So at version 1 the fee
  // keeps its earlier 2, while at version 2 it becomes 0.
  std::vector<field_case<wallet2::payment_details>> payment_fields()
  {
    using pd = wallet2::payment_details;
    auto never = [](unsigned) { return false; };
    return {
      {"m_tx_hash", 0, never, [](const pd &a, const pd &b) { return a.m_tx_hash == b.m_tx_hash; }, {}},
      {"m_amount", 0, never, [](const pd &a, const pd &b) { return a.m_amount == b.m_amount; }, {}},
      {"m_block_height", 0, never, [](const pd &a, const pd &b) { return a.m_block_height == b.m_block_height; }, {}},
      {"m_unlock_time", 0, never, [](const pd &a, const pd &b) { return a.m_unlock_time == b.m_unlock_time; }, {}},
      {"m_timestamp", 1, never, [](const pd &a, const pd &b) { return a.m_timestamp == b.m_timestamp; }, {}},
      {"m_subaddr_index", 2, [](unsigned v) { return v == 1; },
       [](const pd &a, const pd &b) { return a.m_subaddr_index == b.m_subaddr_index; },
       [](const pd &a) { return a.m_subaddr_index == cryptonote::subaddress_index{0, 0}; }},
      {"m_fee", 3, [](unsigned v) { return v == 2; }, [](const pd &a, const pd &b) { return a.m_fee == b.m_fee; },
       [](const pd &a) { return a.m_fee == 0; }},
      {"m_coinbase", 4, [](unsigned v) { return v >= 1 && v <= 3; },
       [](const pd &a, const pd &b) { return a.m_coinbase == b.m_coinbase; },
       [](const pd &a) { return !a.m_coinbase; }},
      {"m_amounts", 5, never, [](const pd &a, const pd &b) { return a.m_amounts == b.m_amounts; }, {}},
    };
  }

  TEST(wallet2_legacy_records, payment_details_reads_every_version_with_its_defaults)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // No row of the table starts after version 5, so version 6 must read just as version 5 does.
      for_versions<0, 1, 2, 3, 4, 5, 6>([](auto vc) {
        constexpr unsigned V = decltype(vc)::value;
        for (int polarity = 0; polarity < 2; ++polarity)
        {
          payment_form<V> form;
          form.pd = archived_payment(polarity);
          wallet2::payment_details got = payment_before(polarity);
          ASSERT_NO_THROW(read_root<K>(write_root<K>(form), got)) << where(K::name, V, polarity);
          check_fields(payment_fields(), V, got, form.pd, payment_before(polarity), where(K::name, V, polarity));
        }
      });
    });
  }

  TEST(wallet2_legacy_records, pool_payment_reads_its_payment_with_the_payment_version_and_the_flag)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      for (bool seen : {false, true})
      {
        // The payment inside carries its own class version, 2 here, separate from the version of
        // the record around it. That is why the fields are checked against version 2 below.
        pool_payment_form<1, 2> form;
        form.pd.pd = archived_payment(0);
        form.double_spend_seen = seen;
        wallet2::pool_payment_details got;
        got.m_pd = payment_before(0);
        // Starts as the opposite of the stored flag, so a load that left the flag alone would fail
        // for both values.
        got.m_double_spend_seen = !seen;
        read_root<K>(write_root<K>(form), got);
        // At version 2 the fee and the coinbase flag come from defaults and m_amounts stays as it
        // was, so this also shows that the nested payment runs its own defaults.
        check_fields(payment_fields(), 2, got.m_pd, form.pd.pd, payment_before(0), where(K::name, 2));
        EXPECT_EQ(got.m_double_spend_seen, seen) << K::name;
      }
    });
  }

  // A native bool is one byte the library wrote as 0 or 1; the portable
  // archive stores an integer and takes any non-zero one as true.
  TEST(wallet2_legacy_records, flags_other_than_0_or_1_fail_in_the_native_archive_and_are_true_in_the_portable_one)
  {
    struct case_t
    {
      uint8_t stored;
      // value is what the portable archive must yield for each row. It applies to the native
      // archive only where native_loads is true; for 2 and 0xFF the native load must fail.
      bool native_loads, value;
    } cases[] = {{0, true, false}, {1, true, true}, {2, false, true}, {0xFF, false, true}};
    for (const case_t &c : cases)
    {
      // A form whose flag is a plain byte, since a real bool could not hold 2 or 0xFF.
      raw_flag_pool_payment_form form;
      form.pd.pd = archived_payment(0);
      form.flag = c.stored;
      wallet2::pool_payment_details got;
      // The opposite of the expected value, so the portable load has to set it.
      got.m_double_spend_seen = !c.value;
      read_root<portable_kind>(write_root<portable_kind>(form), got);
      EXPECT_EQ(got.m_double_spend_seen, c.value) << "portable " << int(c.stored);
      // Writing succeeds for any byte; the refusal belongs to the read, which is why the archive
      // is prepared outside the branch.
      const std::string native = write_root<native_kind>(form);
      if (c.native_loads)
      {
        read_root<native_kind>(native, got);
        EXPECT_EQ(got.m_double_spend_seen, c.value) << "native " << int(c.stored);
      }
      else
        expect_malformed([&] { read_root<native_kind>(native, got); }, "flag byte is neither 0 nor 1",
                         std::to_string(c.stored));
    }
  }

  // ---------------------------------------------------- sent transfers

  wallet2::unconfirmed_transfer_details archived_unconfirmed()
  {
    // The record as archived. The change is 10 and the amount out 90, so a version that adds the
    // change gives 100 and the others give 90. The destinations, 50 and 40, add up to the 90.
    wallet2::unconfirmed_transfer_details u;
    u.m_tx = make_tx(21, 5, 6);
    u.m_amount_in = 1000;
    u.m_amount_out = 90;
    u.m_change = 10;
    u.m_sent_time = 1500000000;
    u.m_dests = {make_destination(50, 0x21), make_destination(40, 0x23)};
    u.m_payment_id = filled<crypto::hash>(0x81);
    u.m_state = wallet2::unconfirmed_transfer_details::pending_in_pool;
    u.m_timestamp = 1500000001;
    u.m_subaddr_account = 3;
    u.m_subaddr_indices = {1, 4};
    u.m_rings = {{filled<crypto::key_image>(0x82), {10, 20}}};
    return u;
  }

  // The record before the load. Its amount out of 2 is what must remain at versions below 4, where
  // that field is not read.
  wallet2::unconfirmed_transfer_details unconfirmed_before()
  {
    wallet2::unconfirmed_transfer_details u;
    u.m_tx = make_tx(7, 7, 7);
    u.m_amount_in = 1;
    u.m_amount_out = 2;
    u.m_change = 3;
    u.m_sent_time = 4;
    u.m_dests = {make_destination(1, 0x31)};
    u.m_payment_id = filled<crypto::hash>(0x83);
    u.m_state = wallet2::unconfirmed_transfer_details::failed;
    u.m_timestamp = 5;
    u.m_subaddr_account = 6;
    u.m_subaddr_indices = {9};
    u.m_rings = {};
    return u;
  }

  // m_amount_out has no row, because what is loaded can be neither the stored nor the earlier
  // value but a sum; the tests check it apart. m_subaddr_account shows the three outcomes: the
  // earlier 6 up to version 3, the default 0 from 4 to 6, and the stored 3 from version 7.
  std::vector<field_case<wallet2::unconfirmed_transfer_details>> unconfirmed_fields()
  {
    using u = wallet2::unconfirmed_transfer_details;
    auto never = [](unsigned) { return false; };
    return {
      {"m_change", 0, never, [](const u &a, const u &b) { return a.m_change == b.m_change; }, {}},
      {"m_sent_time", 0, never, [](const u &a, const u &b) { return a.m_sent_time == b.m_sent_time; }, {}},
      {"m_tx", 0, never, [](const u &a, const u &b) { return prefix_hash(a.m_tx) == prefix_hash(b.m_tx); }, {}},
      {"m_dests", 1, never, [](const u &a, const u &b) { return a.m_dests == b.m_dests; }, {}},
      {"m_payment_id", 1, never, [](const u &a, const u &b) { return a.m_payment_id == b.m_payment_id; }, {}},
      {"m_state", 2, never, [](const u &a, const u &b) { return a.m_state == b.m_state; }, {}},
      {"m_timestamp", 3, never, [](const u &a, const u &b) { return a.m_timestamp == b.m_timestamp; }, {}},
      {"m_amount_in", 4, never, [](const u &a, const u &b) { return a.m_amount_in == b.m_amount_in; }, {}},
      {"m_subaddr_account", 7, [](unsigned v) { return v >= 4 && v <= 6; },
       [](const u &a, const u &b) { return a.m_subaddr_account == b.m_subaddr_account; },
       [](const u &a) { return a.m_subaddr_account == 0; }},
      {"m_subaddr_indices", 7, never,
       [](const u &a, const u &b) { return a.m_subaddr_indices == b.m_subaddr_indices; }, {}},
      {"m_rings", 8, never, [](const u &a, const u &b) { return a.m_rings == b.m_rings; }, {}},
    };
  }

  TEST(wallet2_legacy_records, unconfirmed_transfer_reads_every_version)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // The last row starts at version 8, so 9 checks that a higher version reads the same fields.
      for_versions<0, 1, 2, 3, 4, 5, 6, 7, 8, 9>([](auto vc) {
        constexpr unsigned V = decltype(vc)::value;
        unconfirmed_form<V> form;
        form.utd = archived_unconfirmed();
        // Same arguments as m_tx in archived_unconfirmed, so one prefix comparison covers versions
        // that store the whole transaction and versions that do not.
        form.whole_tx = make_tx(21, 5, 6);
        wallet2::unconfirmed_transfer_details got = unconfirmed_before();
        ASSERT_NO_THROW(read_root<K>(write_root<K>(form), got)) << where(K::name, V);
        check_fields(unconfirmed_fields(), V, got, form.utd, unconfirmed_before(), where(K::name, V));
        // Until version 6 the amount out did not count the change.
        const uint64_t expected_out = V < 4 ? unconfirmed_before().m_amount_out : V < 6 ? 100 : 90;
        // Below version 4 the earlier 2 remains, versions 4 and 5 give 90 + 10 = 100, and from
        // version 6 the stored 90 is taken as it is.
        EXPECT_EQ(got.m_amount_out, expected_out) << where(K::name, V);
      });
    });
  }

  TEST(wallet2_legacy_records, unconfirmed_transfer_of_version_5_adds_a_known_change_to_the_amount_out)
  {
    // The largest 64-bit value stands for an unknown change and must be tested before the sum: 90
    // plus that value would wrap to 89 instead of leaving 90. In the last row the large number is
    // the amount out, and 2 added to it wraps to 1.
    struct case_t
    {
      uint64_t change, amount_out, expected_out;
    } cases[] = {
      {10, 90, 100},
      {std::numeric_limits<uint64_t>::max(), 90, 90}, // no change known
      {2, std::numeric_limits<uint64_t>::max(), 1},   // the sum wraps, as it always did
    };
    for_kinds([&](auto kind) {
      using K = decltype(kind);
      for (const case_t &c : cases)
      {
        unconfirmed_form<5> form;
        form.utd = archived_unconfirmed();
        form.utd.m_change = c.change;
        form.utd.m_amount_out = c.amount_out;
        wallet2::unconfirmed_transfer_details got = unconfirmed_before();
        read_root<K>(write_root<K>(form), got);
        EXPECT_EQ(got.m_amount_out, c.expected_out) << K::name << " change " << c.change;
        // The archived record names account 3 and the earlier one 6, so 0 can only be the default.
        EXPECT_EQ(got.m_subaddr_account, 0u) << K::name;
      }
    });
  }

  // The state is stored as a 32-bit integer and taken back as it stands,
  // whatever its value: a state this wallet does not know is no reason to
  // lose the record or the rest of the cache. The fields after it are read.
  TEST(wallet2_legacy_records, unconfirmed_transfer_keeps_its_stored_state_as_it_stands)
  {
    // The last two values do not fit a positive 32-bit integer. They are stored as negative
    // numbers and must come back with the same bits.
    const uint32_t states[] = {0, 1, 2, 3, 100, 0x7fffffff, 0x80000000, 0xffffffff};
    for_kinds([&](auto kind) {
      using K = decltype(kind);
      for (const uint32_t state : states)
      {
        // Version 8 is the first to store the rings, so each of the fields written after the state
        // can be checked as well.
        unconfirmed_form<8> form;
        form.utd = archived_unconfirmed();
        // Makes the form write raw_state in place of the state held by utd.
        form.raw_state_set = true;
        form.raw_state = static_cast<int32_t>(state);
        wallet2::unconfirmed_transfer_details got = unconfirmed_before();
        // Hides the function of the same name for the rest of the loop body.
        const std::string where = std::string(K::name) + " state " + std::to_string(state);
        ASSERT_NO_THROW(read_root<K>(write_root<K>(form), got)) << where;
        // Compared as unsigned, so that 0x80000000 and 0xffffffff match their entries in the list
        // and not their negative forms.
        EXPECT_EQ(static_cast<uint32_t>(got.m_state), state) << where;
        EXPECT_EQ(got.m_timestamp, form.utd.m_timestamp) << where;
        EXPECT_EQ(got.m_subaddr_indices, form.utd.m_subaddr_indices) << where;
        EXPECT_EQ(got.m_rings, form.utd.m_rings) << where;
      }
    });
  }

  // The amounts are chosen for version 2: 900 out plus 50 change is 950, below the 1000 that went
  // in, so the change is added there.
  wallet2::confirmed_transfer_details archived_confirmed()
  {
    wallet2::confirmed_transfer_details c;
    c.m_tx = make_tx(1, 1, 1);
    c.m_amount_in = 1000;
    c.m_amount_out = 900;
    c.m_change = 50;
    c.m_block_height = 12345;
    c.m_dests = {make_destination(900, 0x41)};
    c.m_payment_id = filled<crypto::hash>(0x91);
    c.m_timestamp = 1700000000;
    c.m_unlock_time = 10;
    c.m_subaddr_account = 2;
    c.m_subaddr_indices = {0, 5};
    c.m_rings = {{filled<crypto::key_image>(0x92), {3, 4, 5}}};
    return c;
  }

  wallet2::confirmed_transfer_details confirmed_before()
  {
    wallet2::confirmed_transfer_details c;
    // The load must leave this transaction in place at every version, as the legacy form holds
    // none. It differs from the archived record's m_tx, so the check can tell.
    c.m_tx = make_tx(8, 8, 8);
    c.m_amount_in = 1;
    c.m_amount_out = 2;
    c.m_change = 3;
    c.m_block_height = 4;
    c.m_dests = {};
    c.m_payment_id = filled<crypto::hash>(0x93);
    c.m_timestamp = 5;
    c.m_unlock_time = 6;
    c.m_subaddr_account = 7;
    c.m_subaddr_indices = {8};
    c.m_rings = {{filled<crypto::key_image>(0x94), {1}}};
    return c;
  }

  // As with unconfirmed transfers, m_amount_out is checked outside the table. Defaults again come
  // in bands: the unlock time is reset at versions 2 and 3 only, and the account at version 4
  // only. At version 2 the account therefore keeps the earlier 7, although the unlock time becomes
  // 0.
  std::vector<field_case<wallet2::confirmed_transfer_details>> confirmed_fields()
  {
    using c = wallet2::confirmed_transfer_details;
    auto never = [](unsigned) { return false; };
    return {
      // The prefix is not part of the legacy form.
      {"m_tx", 100, never, [](const c &a, const c &b) { return prefix_hash(a.m_tx) == prefix_hash(b.m_tx); }, {}},
      {"m_amount_in", 0, never, [](const c &a, const c &b) { return a.m_amount_in == b.m_amount_in; }, {}},
      {"m_change", 0, never, [](const c &a, const c &b) { return a.m_change == b.m_change; }, {}},
      {"m_block_height", 0, never, [](const c &a, const c &b) { return a.m_block_height == b.m_block_height; }, {}},
      {"m_dests", 1, never, [](const c &a, const c &b) { return a.m_dests == b.m_dests; }, {}},
      {"m_payment_id", 1, never, [](const c &a, const c &b) { return a.m_payment_id == b.m_payment_id; }, {}},
      {"m_timestamp", 2, never, [](const c &a, const c &b) { return a.m_timestamp == b.m_timestamp; }, {}},
      {"m_unlock_time", 4, [](unsigned v) { return v == 2 || v == 3; },
       [](const c &a, const c &b) { return a.m_unlock_time == b.m_unlock_time; },
       [](const c &a) { return a.m_unlock_time == 0; }},
      {"m_subaddr_account", 5, [](unsigned v) { return v == 4; },
       [](const c &a, const c &b) { return a.m_subaddr_account == b.m_subaddr_account; },
       [](const c &a) { return a.m_subaddr_account == 0; }},
      {"m_subaddr_indices", 5, never,
       [](const c &a, const c &b) { return a.m_subaddr_indices == b.m_subaddr_indices; }, {}},
      {"m_rings", 6, never, [](const c &a, const c &b) { return a.m_rings == b.m_rings; }, {}},
    };
  }

  TEST(wallet2_legacy_records, confirmed_transfer_reads_every_version_and_keeps_its_prefix)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // Version 7 lies above the last row's start at 6 and must read the same way.
      for_versions<0, 1, 2, 3, 4, 5, 6, 7>([](auto vc) {
        constexpr unsigned V = decltype(vc)::value;
        confirmed_form<V> form;
        form.ctd = archived_confirmed();
        wallet2::confirmed_transfer_details got = confirmed_before();
        ASSERT_NO_THROW(read_root<K>(write_root<K>(form), got)) << where(K::name, V);
        check_fields(confirmed_fields(), V, got, form.ctd, confirmed_before(), where(K::name, V));
        // Version 2 adds the change when a fee is left: 900 + 50 < 1000.
        EXPECT_EQ(got.m_amount_out, V == 2 ? 950u : 900u) << where(K::name, V);
      });
    });
  }

  TEST(wallet2_legacy_records, confirmed_transfer_of_version_2_adds_the_change_only_below_the_amount_in)
  {
    struct case_t
    {
      // An unknown change has to be ruled out before the comparison. In the fourth row 90 plus the
      // largest value would wrap to 89, which is below 100 and would otherwise be accepted. In the
      // last row the change is known, the sum wraps to 1, and that 1 is kept.
      uint64_t amount_in, amount_out, change, expected_out;
    } cases[] = {
      {100, 90, 5, 95},
      {100, 90, 10, 90}, // the sum equals what went in: no fee would be left
      {100, 90, 20, 90},
      {100, 90, std::numeric_limits<uint64_t>::max(), 90}, // no change known
      {100, std::numeric_limits<uint64_t>::max(), 2, 1},   // the sum wraps below the amount in
    };
    for_kinds([&](auto kind) {
      using K = decltype(kind);
      for (const case_t &c : cases)
      {
        confirmed_form<2> form;
        form.ctd = archived_confirmed();
        form.ctd.m_amount_in = c.amount_in;
        form.ctd.m_amount_out = c.amount_out;
        form.ctd.m_change = c.change;
        wallet2::confirmed_transfer_details got = confirmed_before();
        read_root<K>(write_root<K>(form), got);
        EXPECT_EQ(got.m_amount_out, c.expected_out) << K::name << " " << c.amount_out << "+" << c.change;
        // Version 2 holds no unlock time; the archived record has 10 and the earlier one 6, so the
        // 0 is the default.
        EXPECT_EQ(got.m_unlock_time, 0u) << K::name;
      }
    });
  }

  // -------------------------------------------------------- address book

  TEST(wallet2_legacy_records, address_book_row_converts_the_old_long_payment_id)
  {
    // Both start as all zeros. The short id then fills only the first 8 of its 32 bytes, which is
    // what lets it be cut down to a hash8 without loss.
    crypto::hash short_id = crypto::null_hash, long_id = crypto::null_hash;
    for (int i = 0; i < 8; ++i)
      short_id.data[i] = i + 1;
    long_id.data[0] = 1;
    // Byte 8 is the first one beyond a short id, so a single non-zero byte there is enough to make
    // the id long.
    long_id.data[8] = 9;
    crypto::hash8 expected_short;
    for (int i = 0; i < 8; ++i)
      expected_short.data[i] = i + 1;
    // A pattern that matches neither the converted id nor the null id, so a row that keeps its id
    // can be told from one whose id was cleared.
    const crypto::hash8 before_id = filled<crypto::hash8>(0xEE);

    struct case_t
    {
      const char *name;
      crypto::hash stored;
      bool has_payment_id;
      // A long id is dropped and leaves the null id, while an absent id leaves the field as it
      // was. The two cases have the same flag, so only this field and the warning count separate
      // them.
      crypto::hash8 payment_id;
      size_t warnings;
    } cases[] = {
      {"short id", short_id, true, expected_short, 0},
      {"long id", long_id, false, crypto::null_hash8, 1},
      {"no id", crypto::null_hash, false, before_id, 0}, // the row keeps its id
    };
    for_kinds([&](auto kind) {
      using K = decltype(kind);
      // 0 and 16 lie on the old side of the subaddress flag and 17 is the first version that
      // stores it. Version 18 changes how the id is stored and has its own test below.
      for_versions<0, 16, 17>([&](auto vc) {
        constexpr unsigned V = decltype(vc)::value;
        for (const case_t &c : cases)
        {
          address_book_form<V> form;
          form.row.m_address = make_address(0xA1);
          form.row.m_description = "friend";
          form.row.m_is_subaddress = true;
          form.long_payment_id = c.stored;
          wallet2::address_book_row got;
          got.m_payment_id = before_id;
          // Starts as the opposite of the expected flag, so the load must set it even when the row
          // has no id.
          got.m_has_payment_id = !c.has_payment_id;
          // True both here and in the archived row. A false after loading versions 0 or 16 must
          // therefore come from the loader itself.
          got.m_is_subaddress = true;
          // Must exist before the load to catch its warning. It is made anew for each case, so the
          // count belongs to one load only.
          common_test::log_records logs("wallet.wallet2:WARNING", {"wallet.wallet2"});
          read_root<K>(write_root<K>(form), got);
          size_t warnings = 0;
          // Counts only the exact message, so an unrelated warning in the same category does not
          // disturb the result.
          for (const auto &r : logs.take())
            warnings += r.message == "Long payment ID ignored on address book load";
          const std::string w = where(K::name, V) + " " + c.name;
          EXPECT_EQ(warnings, c.warnings) << w;
          EXPECT_TRUE(same_address(got.m_address, form.row.m_address)) << w;
          EXPECT_EQ(got.m_description, "friend") << w;
          EXPECT_EQ(got.m_has_payment_id, c.has_payment_id) << w;
          EXPECT_TRUE(got.m_payment_id == c.payment_id) << w;
          // Before version 17 no row was a subaddress.
          EXPECT_EQ(got.m_is_subaddress, V >= 17) << w;
        }
      });
    });
  }

  TEST(wallet2_legacy_records, address_book_row_of_version_18_stores_the_short_id_only_when_flagged)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // Both layouts of the first row are tried, since the second row starts at a different offset
      // in each.
      for (bool has_id : {false, true})
      {
        // A second row after the first shows that no id bytes were consumed
        // for a row without one.
        std::vector<address_book_form<18>> forms(2);
        forms[0].row.m_address = make_address(0xB1);
        forms[0].row.m_description = "first";
        forms[0].row.m_is_subaddress = false;
        forms[0].row.m_has_payment_id = has_id;
        // Set even when the flag is false, so that an id carried over without its flag would be
        // seen.
        forms[0].row.m_payment_id = filled<crypto::hash8>(0xB3);
        forms[1].row.m_address = make_address(0xB5);
        forms[1].row.m_description = "second";
        forms[1].row.m_is_subaddress = true;
        forms[1].row.m_has_payment_id = true;
        forms[1].row.m_payment_id = filled<crypto::hash8>(0xB7);
        const std::vector<address_book_form<18>> &const_forms = forms;
        std::vector<wallet2::address_book_row> got;
        read_root<K>(write_root<K>(const_forms), got);
        // Must be fatal, because both elements are indexed below.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].m_has_payment_id, has_id) << K::name;
        // An unflagged row must come back with the null id and not with the 0xB3 pattern set in
        // the form.
        EXPECT_TRUE(got[0].m_payment_id == (has_id ? filled<crypto::hash8>(0xB3) : crypto::null_hash8)) << K::name;
        // If the first row had consumed bytes for an id that was not stored, this address would
        // start at the wrong place and differ.
        EXPECT_TRUE(same_address(got[1].m_address, forms[1].row.m_address)) << K::name;
        EXPECT_EQ(got[1].m_description, "second") << K::name;
        EXPECT_TRUE(got[1].m_is_subaddress && got[1].m_has_payment_id) << K::name;
        EXPECT_TRUE(got[1].m_payment_id == filled<crypto::hash8>(0xB7)) << K::name;
      }
    });
  }

  // ------------------------------------------- hash chain, background sync

  TEST(wallet2_legacy_records, hashchain_reads_offset_genesis_and_hashes)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      hashchain_form form;
      form.offset = 1000;
      form.genesis = filled<crypto::hash>(0xC1);
      form.hashes = {filled<crypto::hash>(0xC2), filled<crypto::hash>(0xC3)};
      tools::hashchain got;
      // The chain is not empty before the load. As the hashes are later compared as a whole list,
      // the load must replace this entry and not append to it.
      got.push_back(filled<crypto::hash>(0xCF));
      read_root<K>(write_root<K>(form), got);
      EXPECT_EQ(got.offset(), 1000u) << K::name;
      EXPECT_TRUE(got.genesis() == form.genesis) << K::name;
      EXPECT_EQ(got.m_blockchain, form.hashes) << K::name;
    });
  }

  TEST(wallet2_legacy_records, background_sync_data_reads_its_transactions_and_settings)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // The numbers given to the fields are all different, so two fields read in the wrong order
      // would be noticed.
      wallet2::background_sync_data_t bsd;
      bsd.first_refresh_done = true;
      bsd.start_height = 500;
      wallet2::background_synced_tx_t tx;
      tx.index_in_background_sync_data = 3;
      tx.tx = make_tx(4, 5, 6);
      tx.output_indices = {10, 11};
      tx.height = 501;
      tx.block_timestamp = 1600000000;
      tx.double_spend_seen = true;
      bsd.txs[filled<crypto::hash>(0xD1)] = tx;
      bsd.wallet_refresh_from_block_height = 400;
      bsd.subaddress_lookahead_major = 60;
      bsd.subaddress_lookahead_minor = 300;
      bsd.wallet_refresh_type = wallet2::RefreshNoCoinbase;
      const sync_data_form form = make_sync_data_form(bsd);

      wallet2::background_sync_data_t got;
      read_root<K>(write_root<K>(form), got);
      EXPECT_TRUE(got.first_refresh_done);
      EXPECT_EQ(got.start_height, 500u);
      // Must be fatal: the next line dereferences the first entry, which would be undefined for an
      // empty map.
      ASSERT_EQ(got.txs.size(), 1u) << K::name;
      const auto &t = got.txs.begin()->second;
      EXPECT_TRUE(got.txs.begin()->first == filled<crypto::hash>(0xD1));
      EXPECT_EQ(t.index_in_background_sync_data, 3u);
      // Compares the hash of the complete transaction, where the tests of the transfer records
      // compare only the prefix.
      EXPECT_TRUE(cryptonote::get_transaction_hash(t.tx) == cryptonote::get_transaction_hash(tx.tx)) << K::name;
      EXPECT_EQ(t.output_indices, tx.output_indices);
      EXPECT_EQ(t.height, 501u);
      EXPECT_EQ(t.block_timestamp, 1600000000u);
      EXPECT_TRUE(t.double_spend_seen);
      EXPECT_EQ(got.wallet_refresh_from_block_height, 400u);
      EXPECT_EQ(got.subaddress_lookahead_major, 60u);
      EXPECT_EQ(got.subaddress_lookahead_minor, 300u);
      EXPECT_EQ(got.wallet_refresh_type, wallet2::RefreshNoCoinbase) << K::name;
    });
  }

  TEST(wallet2_legacy_records, background_sync_data_keeps_an_unknown_refresh_type_as_written)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // Besides two positive values this takes a negative one, since the type is stored as a
      // signed 32-bit integer.
      for (int32_t type : {3, 1000, -1})
      {
        sync_data_form form;
        form.wallet_refresh_type = type;
        wallet2::background_sync_data_t got;
        // A known starting value that differs from each of the stored types, so a load that fell
        // back to it or skipped the field would fail.
        got.wallet_refresh_type = wallet2::RefreshFull;
        read_root<K>(write_root<K>(form), got);
        // Read back as the integer that was stored, because the value need not match any
        // enumerator.
        EXPECT_EQ(static_cast<int32_t>(got.wallet_refresh_type), type) << K::name << " " << type;
      }
    });
  }

  // ------------------------------------------------------------- failures

  TEST(wallet2_legacy_records, truncated_records_fail_with_an_archive_exception)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // Version 12 is the one at which the last field, m_frozen, appears, so the cuts run through
      // the longest list of fields.
      transfer_form<12> form;
      form.td = archived_transfer(0);
      const std::string bytes = write_root<K>(form);
      // Every proper prefix ends inside the archive header or the record.
      for (size_t n = 0; n < bytes.size(); ++n)
      {
        // A fresh target for each length, so nothing left by a partly finished load reaches the
        // next one.
        wallet2::transfer_details got;
        // The archive library's own exception is required here, unlike the runtime_error that the
        // loaders throw for complete but malformed records. The length in the message tells where
        // the cut was.
        EXPECT_THROW(read_root<K>(bytes.substr(0, n), got), boost::archive::archive_exception) << K::name << " " << n;
      }
    });
  }
}

}  // namespace wallet2_legacy_records_test
