// A 2-of-3 group (and, for the nonces, 2-of-2, 3-of-3 and 2-of-4 groups) of
// fresh wallets against test_node: funded, synchronised with partial key
// images, their multisig info exchanged into full key images, a transaction
// set built, loaded, refused and signed, and the completed transaction mined.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "../common/log_records.h"
#include "../common/temp_folder.h"
#include "crypto/crypto-ops.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "daemon_links.h"
#include "error_text.h"
#include "multisig_wallet_rig.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_multisig_bodies.h"
#include "wallet/wallet_errors.h"
#include "wallet_node_rig.h"

namespace wallet2_multisig_node_test
{
namespace
{
  using group_t = std::vector<std::unique_ptr<tools::wallet2>>;
  using tools::wallet2;
  // Amounts are in atomic units, 10^12 to one coin, so fractions are taken by integer division:
  // coin / 10 is 100000000000, a tenth of a coin.
  constexpr uint64_t coin = 1000000000000ull;
  // Decoys asked for per input; with the real output a ring has 16 members.
  constexpr size_t fake_outs = 15;

  // The refresh height is set before the first scan, so a fresh wallet reads only the blocks from
  // `height` on. ASSERT_TRUE returns from this function alone, which is why callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE: without it a test would carry on with an unconnected wallet.
  void connect(wallet2 &w, const wallet_node_test::node_process &node, uint64_t height)
  {
    w.set_refresh_from_block_height(height);
    w.m_allow_mismatched_daemon_version = true;
    ASSERT_TRUE(w.set_daemon("127.0.0.1:" + node.port_text(), boost::none, true,
                             larch::net_utils::ssl_support_t::disabled));
  }

  // The reference value that imported key images are checked against. It can be worked out
  // directly because the test holds every member's secret shares, which no single member does. A
  // share held by several members is listed once for each of them, so group_key_image receives
  // repeats.
  crypto::key_image full_key_image(const group_t &g, const wallet2::transfer_details &td)
  {
    std::vector<crypto::secret_key> shares;
    for (const auto &w : g)
      for (const crypto::secret_key &k : w->get_account().get_keys().m_multisig_keys)
        shares.push_back(k);
    return multisig_wallet_test::group_key_image(shares, g.front()->get_account().get_keys().m_view_secret_key, td);
  }

  // An export taken apart and sealed again, as any holder of the group's
  // view key can.
  struct opened_export
  {
    // Undoes seal(): the magic is skipped, the rest decrypted with the group's view key, then
    // split at export_header_size into raw header bytes and parsed records. The checks are EXPECT
    // because gtest's ASSERT macros return from the function, which a constructor does not allow;
    // a body that fails to parse is therefore reported but does not stop the test.
    opened_export(const wallet2 &w, const std::string &text)
    {
      const std::string plain =
          w.decrypt_with_view_secret_key(text.substr(tools::multisig_files::export_magic.size()), true);
      header = plain.substr(0, tools::multisig_files::export_header_size);
      EXPECT_TRUE(tools::multisig_files::read_info_body(plain.substr(tools::multisig_files::export_header_size),
                                                        records));
    }
    // Header and records are written independently, so a caller can change one and leave the
    // other, and the result still decrypts. That lets a doctored export get past decryption to the
    // check a case is aimed at.
    std::string seal(const wallet2 &w) const
    {
      std::string body;
      EXPECT_TRUE(tools::multisig_files::write_info_body(records, body));
      return tools::multisig_files::export_magic + w.encrypt_with_view_secret_key(header + body, true);
    }
    // Overwrites bytes 64 to 95 of the header and nothing else. Each record carries its own signer
    // key, so a caller who wants header and records to agree must change the records too, as the
    // `outsider` export does and `two_names` deliberately does not.
    void name_signer(const crypto::public_key &signer)
    {
      header.replace(64, 32, reinterpret_cast<const char *>(&signer), 32);
    }

    std::string header;
    std::vector<wallet2::multisig_info> records;
  };

  // A transaction set kept both as decrypted bytes and as a parsed structure: `body` serves
  // changes at byte level, `set` serves reading or changing fields. seal() is static and takes any
  // body, so bytes that do not parse can be sealed as well.
  struct opened_set
  {
    opened_set(const wallet2 &w, const std::string &text)
    {
      const std::string &magic = tools::multisig_files::tx_set_magic;
      body = w.decrypt_with_view_secret_key(text.substr(magic.size()), true);
      EXPECT_TRUE(tools::multisig_files::read_tx_set_body(body, set));
    }
    static std::string seal(const wallet2 &w, const std::string &body)
    {
      return tools::multisig_files::tx_set_magic + w.encrypt_with_view_secret_key(body, true);
    }
    std::string body;
    wallet2::multisig_tx_set set;
  };

  using multisig_wallet_test::commit;
  using multisig_wallet_test::key_less;

  // What a refused import or set must leave as it was.
  struct transfer_snapshot
  {
    // Key images, partial flags and nonces are copied by value, while imported multisig infos, the
    // key image map and the two rescan lists are kept only as counts. A change that swaps an info
    // for another of the same count would go unseen. Nonces are compared by content because one
    // silently consumed or replaced would break a later signing.
    explicit transfer_snapshot(const wallet2 &w)
    {
      for (const wallet2::transfer_details &td : w.m_transfers)
        rows.push_back({td.m_key_image, td.m_key_image_partial, td.m_multisig_info.size(), td.m_multisig_k});
      key_images = w.m_key_images.size();
      rescan = w.m_multisig_rescan_info.size() + w.m_multisig_rescan_k.size();
    }
    // The row counts are compared first, so the loop's index is in range for both sides.
    bool operator==(const transfer_snapshot &o) const
    {
      if (rows.size() != o.rows.size() || key_images != o.key_images || rescan != o.rescan)
        return false;
      for (size_t i = 0; i < rows.size(); ++i)
        if (!(rows[i].ki == o.rows[i].ki) || rows[i].partial != o.rows[i].partial ||
            rows[i].infos != o.rows[i].infos || rows[i].nonces != o.rows[i].nonces)
          return false;
      return true;
    }
    struct row
    {
      crypto::key_image ki;
      bool partial;
      size_t infos;
      std::vector<rct::key> nonces;
    };
    std::vector<row> rows;
    size_t key_images = 0, rescan = 0;
  };

  // One group to create: `threshold` signers out of `total` must sign.
  struct group_shape
  {
    uint32_t threshold;
    size_t total;
    size_t outputs; // the funding pays the group this many times
  };

  // Fresh groups of these shapes on the node, each paid one coin per output
  // by `payer` in one transaction, mined (to `miner`) until spendable.
  void fund_groups(wallet_node_test::fixture_node &fx, wallet2 &payer, const std::vector<group_shape> &shapes,
                   const std::string &miner, std::vector<group_t> &groups)
  {
    // Destinations of all groups gather here so that one transaction pays them all: shapes with 1,
    // 2, 1 and 1 outputs make five destinations, five coins in all. The height is read before the
    // payment is sent, so the groups' refresh starts below the block that holds it. Of the 11
    // blocks mined, the first takes the transaction and ten more lie on top, the depth the
    // protocol asks for before an output can be spent.
    std::vector<cryptonote::tx_destination_entry> funding_dests;
    const uint64_t height = fx.client.height();
    for (const group_shape &shape : shapes)
    {
      groups.push_back(multisig_wallet_test::group(shape.threshold, shape.total, wallet_node_test::node_nettype));
      for (auto &w : groups.back())
        ASSERT_NO_FATAL_FAILURE(connect(*w, fx.node, height));
      for (size_t o = 0; o < shape.outputs; ++o)
        funding_dests.push_back(wallet_node_test::dest(coin, groups.back().front()->get_address()));
    }
    std::vector<wallet2::pending_tx> funding = payer.create_transactions_2(funding_dests, fake_outs, 0, {}, 0, {}, {});
    ASSERT_NO_FATAL_FAILURE(commit(payer, funding));
    fx.client.mine(11, miner);
  }

  // Matches whole messages, not parts of them, so a line with more text around the expected words
  // does not count.
  bool logged(common_test::log_records &log, const std::string &text)
  {
    const std::vector<std::string> seen = log.messages("wallet.wallet2");
    return std::find(seen.begin(), seen.end(), text) != seen.end();
  }
}

// The scopes below form one long sequence over the same wallets: each import, signing and export
// changes the nonces and key images that the next scope starts from. Moving or dropping a scope
// changes what later ones find, most of all for the 2-of-3 group, whose members A, B and C run
// through to the mined spend.
TEST(wallet2_multisig_node, groups_exchange_info_build_a_set_and_complete_it_on_the_node)
{
  wallet_node_test::fixture_node fx;
  std::unique_ptr<wallet2> alice = wallet_node_test::synced_fixture_wallet(fx.node, "alice");

  struct group_case_t
  {
    uint32_t threshold;
    size_t total;
    size_t outputs;         // the funding pays the group this many times
    // A signer needs threshold - 1 others out of total - 1, and keeps two nonces for each such
    // choice. 2-of-2: one choice, 2 nonces. 2-of-3: one of two others, 4. 3-of-3: both others
    // together, one choice, 2. 2-of-4: one of three others, 6.
    size_t nonces_per_output; // two per group of signers the others can form
  } group_cases[] = {{2, 2, 1, 2}, {2, 3, 2, 4}, {3, 3, 1, 2}, {2, 4, 1, 6}};
  std::vector<group_shape> shapes;
  for (const group_case_t &c : group_cases)
    shapes.push_back({c.threshold, c.total, c.outputs});
  std::vector<group_t> groups;
  const std::string nobody =
      wallet_node_test::address_text(wallet_node_test::random_address());
  ASSERT_NO_FATAL_FAILURE(fund_groups(fx, *alice, shapes, nobody, groups));

  // Every signer sees the group's outputs, each with a partial key image.
  for (size_t g = 0; g < groups.size(); ++g)
    for (auto &w : groups[g])
    {
      SCOPED_TRACE(g);
      // The view key is enough to find the outputs, but one member's shares give only part of each
      // key image. A key image stays partial and not known until the other members' exports are
      // imported.
      w->refresh(true);
      ASSERT_EQ(group_cases[g].outputs, w->m_transfers.size());
      for (const wallet2::transfer_details &td : w->m_transfers)
      {
        EXPECT_TRUE(td.m_key_image_partial);
        EXPECT_FALSE(td.m_key_image_known);
      }
      EXPECT_TRUE(w->has_multisig_partial_key_images());
    }

  // Exports: a nonce commitment pair per nonce kept, a partial key image per
  // key share.
  std::vector<std::vector<std::string>> exports(groups.size());
  for (size_t g = 0; g < groups.size(); ++g)
    for (auto &w : groups[g])
    {
      SCOPED_TRACE(g);
      exports[g].push_back(w->export_multisig());
      // Opened with the exporter's own view key, which the whole group shares. That is also why A
      // can open and reseal B's and C's exports further down.
      const opened_export opened(*w, exports[g].back());
      ASSERT_EQ(w->m_transfers.size(), opened.records.size());
      for (size_t t = 0; t < w->m_transfers.size(); ++t)
      {
        const wallet2::multisig_info &record = opened.records[t];
        EXPECT_EQ(w->get_multisig_signer_public_key(), record.m_signer_public_key);
        EXPECT_EQ(w->get_account().get_keys().m_multisig_keys.size(), record.m_partial_key_images.size());
        const std::vector<rct::key> &nonces = w->m_transfers[t].m_multisig_k;
        ASSERT_EQ(group_cases[g].nonces_per_output, nonces.size());
        ASSERT_EQ(nonces.size(), record.m_lr_pairs.size());
        // Order matters as well as content: pair p has to belong to nonce p. L is the nonce times
        // the base point, and R the same nonce applied to the point hashed from the output's key,
        // so both are recomputed from the secret nonce kept in the wallet.
        for (size_t p = 0; p < nonces.size(); ++p)
        {
          EXPECT_EQ(rct::scalarmultBaseKey(nonces[p]), record.m_lr_pairs[p].m_L);
          EXPECT_EQ(w->get_multisig_kLRki(t, nonces[p]).R, record.m_lr_pairs[p].m_R);
        }
      }
    }

  // These are references into `groups`, so the imports below change the wallets themselves. The
  // texts in `exports` were made once, before any import, and are used again by all three members.
  group_t &g23 = groups[1];
  wallet2 &a = *g23[0], &b = *g23[1], &c = *g23[2];
  const std::vector<std::string> &e23 = exports[1];
  {
    SCOPED_TRACE("refused imports");
    opened_export torsion(a, e23[1]);
    // (0, -1), of order 2.
    rct::key t{};
    // A point is encoded as its y coordinate in little-endian order with the sign of x in the top
    // bit. With p = 2^255 - 19, y = -1 is p - 1 = 2^255 - 20: first byte 0xec, thirty bytes of
    // 0xff, last byte 0x7f. As x is 0 the sign bit stays clear.
    t.bytes[0] = 0xec;
    std::memset(t.bytes + 1, 0xff, 30);
    t.bytes[31] = 0x7f;
    rct::addKeys(torsion.records[0].m_lr_pairs[0].m_L, torsion.records[0].m_lr_pairs[0].m_L, t);
    // Changes the second record, not the first, so a check that looked only at the first output of
    // an export would let it through.
    opened_export torsion_image(a, e23[1]);
    rct::key pki = rct::ki2rct(torsion_image.records[1].m_partial_key_images[0]);
    rct::addKeys(pki, pki, t);
    torsion_image.records[1].m_partial_key_images[0] = rct::rct2ki(pki);
    // B's header over C's records: without the check one signer counts twice.
    opened_export two_names(a, e23[2]);
    two_names.name_signer(b.get_multisig_signer_public_key());
    // Header and records both name the same stranger, so the comparison between them succeeds and
    // the membership check is the one that has to refuse.
    opened_export outsider(a, e23[1]);
    const crypto::public_key stranger = rct::rct2pk(rct::scalarmultBaseKey(rct::skGen()));
    outsider.name_signer(stranger);
    for (wallet2::multisig_info &record : outsider.records)
      record.m_signer_public_key = stranger;
    // The signer field ends at byte 96, so a plaintext cut to 95 bytes cannot hold the header. It
    // is encrypted again after the cut, which leaves decryption nothing to object to and puts the
    // size check to work.
    std::string short_plain = a.decrypt_with_view_secret_key(e23[1].substr(32), true);
    short_plain.resize(95);
    const std::string short_text = tools::multisig_files::export_magic + a.encrypt_with_view_secret_key(short_plain);
    // One flipped bit in the part of the header that identifies the account; the signer field from
    // byte 64 stays valid, so the account comparison alone decides.
    opened_export other_account(a, e23[1]);
    other_account.header[0] ^= 1;
    // B's partial key images of the second output carry the difference of
    // the two outputs' key images: the second gets the first one's.
    opened_export shared_image(a, e23[1]);
    {
      // Partial key images are summed to make the full one. With I0 and I1 as the true key images,
      // adding I0 - I1 to the second output's parts gives I1 + (I0 - I1) = I0, the first output's
      // key image. The difference of two points of the main subgroup stays in it, so the subgroup
      // check does not catch this and the comparison between outputs must.
      rct::key delta;
      rct::subKeys(delta, rct::ki2rct(full_key_image(g23, a.m_transfers[0])),
                   rct::ki2rct(full_key_image(g23, a.m_transfers[1])));
      shared_image.records[1].m_partial_key_images.push_back(rct::rct2ki(delta));
    }
    std::string bad_body_plain = a.decrypt_with_view_secret_key(e23[1].substr(32), true) + '\x01';
    const std::string bad_body = tools::multisig_files::export_magic + a.encrypt_with_view_secret_key(bad_body_plain);

    struct case_t
    {
      const char *name;
      std::vector<std::string> sources;
      std::string text;
    } cases[] = {
        {"an L with a torsion part", {torsion.seal(a), e23[2]}, "Multisig value is not in the main subgroup"},
        {"a partial key image with a torsion part",
         {torsion_image.seal(a), e23[2]},
         "Multisig partial key image is not in the main subgroup"},
        {"records under another signer than the header",
         {two_names.seal(a), e23[2]},
         "Mismatched signers in imported multisig info"},
        {"a signer outside the group", {outsider.seal(a)}, "Signer is not a member of this multisig wallet"},
        {"a plaintext shorter than its header", {short_text}, "Bad data size"},
        {"another account's keys", {other_account.seal(a)}, "Multisig info is for a different account"},
        {"a body with a byte left over", {bad_body}, "Failed to load output data"},
        {"two outputs given one key image", {shared_image.seal(a)}, "Multisig info gives two outputs the same key image"},
    };
    // The exact message shows which check refused the import, not merely that one did. Several
    // cases pair the doctored source with C's good one: the snapshot then shows that a bad source
    // stops the whole import and nothing from the good one is kept. It also means every case
    // starts from the same wallet state.
    for (const case_t &k : cases)
    {
      SCOPED_TRACE(k.name);
      const transfer_snapshot before(a);
      EXPECT_EQ(k.text, wallet_test::error_text([&] { a.import_multisig(k.sources, true); }));
      EXPECT_TRUE(before == transfer_snapshot(a));
    }
  }

  {
    SCOPED_TRACE("the shortest source sets how many transfers are covered");
    opened_export short_c(a, e23[2]);
    // B's export covers two transfers and this one covers one, so the import handles min(2, 1) =
    // 1. The second transfer stays partial even though B's data for it was present.
    short_c.records.resize(1);
    EXPECT_EQ(1u, a.import_multisig({e23[1], short_c.seal(a)}, true));
    ASSERT_EQ(2u, a.m_transfers.size());
    EXPECT_FALSE(a.m_transfers[0].m_key_image_partial);
    EXPECT_EQ(full_key_image(g23, a.m_transfers[0]), a.m_transfers[0].m_key_image);
    EXPECT_TRUE(a.m_transfers[1].m_key_image_partial);
  }

  {
    SCOPED_TRACE("a full import");
    // A's own export, a duplicate and the sources out of key order.
    fx.client.clear_log();
    // Four texts come down to two usable ones: A's own is left out and B's second copy adds
    // nothing, which leaves the infos of B and C. The request log was cleared just before, so
    // block pulls found in it belong to this import and not to the earlier one.
    EXPECT_EQ(2u, a.import_multisig({e23[2], e23[0], e23[1], e23[1]}, true));
    // The first partial key image's block is scanned again.
    EXPECT_LT(0u, fx.client.calls_to("/getblocks.bin"));
    ASSERT_EQ(2u, a.m_transfers.size());
    for (size_t t = 0; t < a.m_transfers.size(); ++t)
    {
      const wallet2::transfer_details &td = a.m_transfers[t];
      EXPECT_FALSE(td.m_key_image_partial);
      EXPECT_TRUE(td.m_key_image_known);
      EXPECT_EQ(full_key_image(g23, td), td.m_key_image);
      // The map from key image to transfer index has to follow the change from partial to full: a
      // spend is recognised by looking its key image up here.
      EXPECT_EQ(t, a.m_key_images.at(td.m_key_image));
      ASSERT_EQ(2u, td.m_multisig_info.size());
      // Infos are kept in order of signer key, whatever order the sources came in; here C's was
      // given before B's.
      EXPECT_TRUE(key_less(td.m_multisig_info[0].m_signer_public_key, td.m_multisig_info[1].m_signer_public_key));
      // The second transfer came back from the earlier import's rescan
      // without its own nonces, as that import did not cover it: only a new
      // export gives it nonces again.
      EXPECT_EQ(t == 0 ? 4u : 0u, td.m_multisig_k.size());
    }
    EXPECT_FALSE(a.has_multisig_partial_key_images());
    {
      SCOPED_TRACE("the one output covered given the key image of one that is not");
      opened_export first_only(a, e23[1]);
      first_only.records.resize(1);
      // With I0 and I1 as the two full key images, the extra part I1 - I0 turns the first output's
      // sum into I1. That value already belongs to the second transfer, which this one-record
      // import does not cover, so the search for duplicates has to reach past the covered
      // transfers.
      rct::key delta;
      rct::subKeys(delta, rct::ki2rct(a.m_transfers[1].m_key_image), rct::ki2rct(a.m_transfers[0].m_key_image));
      first_only.records[0].m_partial_key_images.push_back(rct::rct2ki(delta));
      const transfer_snapshot before(a);
      EXPECT_EQ("Multisig info gives two outputs the same key image",
                wallet_test::error_text([&] { a.import_multisig({first_only.seal(a)}, true); }));
      EXPECT_TRUE(before == transfer_snapshot(a));
    }
    // The rescan lists live only until the refresh that used them ends.
    EXPECT_TRUE(a.m_multisig_rescan_info.empty());
    EXPECT_TRUE(a.m_multisig_rescan_k.empty());
    // Asks the node about the key images now held. Nothing has been spent yet, so a transfer
    // marked here would point to a wrong key image or a wrong answer.
    a.rescan_spent();
    for (const wallet2::transfer_details &td : a.m_transfers)
      EXPECT_FALSE(td.m_spent);
    // B and C import the texts made at the start. The nonces behind their own exports are still
    // the ones they hold, and these are what they will need when they sign a set that A builds.
    EXPECT_EQ(2u, b.import_multisig({e23[0], e23[2]}, true));
    EXPECT_EQ(2u, c.import_multisig({e23[0], e23[1]}, true));
  }

  {
    SCOPED_TRACE("nonces of a 2-of-2 group");
    wallet2 &x = *groups[0][0], &y = *groups[0][1];
    ASSERT_EQ(1u, x.import_multisig({exports[0][1]}, true));
    ASSERT_EQ(1u, y.import_multisig({exports[0][0]}, true));
    const std::vector<wallet2::multisig_info::LR> pairs = x.m_transfers[0].m_multisig_info.at(0).m_lr_pairs;
    ASSERT_EQ(2u, pairs.size());
    // The loop never adds to used_L itself: the second pass gets pair 1 only because the call
    // records pair 0 there. new_used_L is fresh on each pass and so shows just what that one call
    // took. The combined L is the builder's own nonce commitment plus the other signer's L.
    std::unordered_set<rct::key> used_L;
    for (size_t call = 0; call < 2; ++call)
    {
      std::unordered_set<rct::key> new_used_L;
      const rct::multisig_kLRki kLRki = x.get_multisig_composite_kLRki(0, {}, used_L, new_used_L);
      EXPECT_EQ(std::unordered_set<rct::key>{pairs[call].m_L}, new_used_L);
      rct::key L = rct::scalarmultBaseKey(kLRki.k);
      rct::addKeys(L, L, pairs[call].m_L);
      EXPECT_EQ(L, kLRki.L);
    }
    // Two ways to run out of partners. With used_L both of Y's pairs are spent. With the empty
    // fresh_used_L they are free, but Y, the one other signer of a 2-of-2 group, is on the ignore
    // list.
    std::unordered_set<rct::key> new_used_L, fresh_used_L;
    EXPECT_EQ("LR not found for enough participants",
              wallet_test::error_text([&] { x.get_multisig_composite_kLRki(0, {}, used_L, new_used_L); }));
    EXPECT_EQ("LR not found for enough participants", wallet_test::error_text([&] {
                x.get_multisig_composite_kLRki(0, {y.get_multisig_signer_public_key()}, fresh_used_L, new_used_L);
              }));

    rct::key nonce{};
    // The signer finds its nonce by the commitment the builder chose and wipes it as it hands it
    // out. Asking again must fail: one nonce used in two signatures with different challenges lets
    // the secret key share be worked out.
    y.get_multisig_k(0, {pairs[0].m_L}, nonce);
    EXPECT_EQ(pairs[0].m_L, rct::scalarmultBaseKey(nonce));
    EXPECT_EQ(rct::key{}, y.m_transfers[0].m_multisig_k[0]);
    EXPECT_THROW(y.get_multisig_k(0, {pairs[0].m_L}, nonce), tools::error::multisig_export_needed);
    // The wiped entry commits to the identity, and still matches nothing.
    EXPECT_THROW(y.get_multisig_k(0, {rct::identity()}, nonce), tools::error::multisig_export_needed);
    // A new export replaces the nonces, so pairs[1], never used but taken from the old export, no
    // longer matches one. Every set built on an earlier export becomes unsignable for this wallet
    // in the same way.
    y.export_multisig();
    EXPECT_THROW(y.get_multisig_k(0, {pairs[1].m_L}, nonce), tools::error::multisig_export_needed);
    EXPECT_EQ("idx out of range", wallet_test::error_text([&] { y.get_multisig_k(1, {pairs[1].m_L}, nonce); }));
  }

  // A builds the set; B loads it.
  std::vector<wallet2::pending_tx> ptxs =
      a.create_transactions_2({wallet_node_test::dest(coin / 10, wallet_node_test::random_address())}, fake_outs, 0,
                              {}, 0, {}, {});
  ASSERT_EQ(1u, ptxs.size());
  // Indices into A's transfer list. They are used below on B and C as well, which works because
  // the three wallets scanned the same chain and hold the group's outputs in the same order.
  const std::vector<size_t> spent = ptxs[0].selected_transfers;
  const std::string text = a.save_multisig_tx(ptxs);
  for (const size_t idx : spent)
    EXPECT_TRUE(a.m_transfers[idx].m_multisig_k.empty());
  // Any member can open the set with the shared view key. If the builder's nonce k travelled in
  // it, a reader could combine it with the builder's signature response and work out the builder's
  // key share, so it must be zero.
  for (const cryptonote::tx_source_entry &src : opened_set(b, text).set.m_ptx[0].construction_data.sources)
    EXPECT_EQ(rct::key{}, src.multisig_kLRki.k);

  // Baseline for B's stored transaction keys: neither a set short of signatures nor a refused one
  // may add to it.
  const size_t keys_before = b.m_tx_keys.size();
  wallet2::multisig_tx_set set;
  {
    // DEBUG is needed because the lines that describe a loaded transaction are below the default
    // level; the loop must both find the prefix hash and find no signature data.
    common_test::log_records log("wallet.wallet2:DEBUG", {"wallet.wallet2"});
    ASSERT_TRUE(b.load_multisig_tx(text, set));
    ASSERT_EQ(1u, set.m_ptx.size());
    // Before the last signature each ring's signature holds one zero entry,
    // where the real output is: the log names the transaction by its prefix
    // hash and shows none of its signature entries.
    const std::string zero_entry(64, '0');
    std::ostringstream prefix_hash;
    prefix_hash << cryptonote::get_transaction_prefix_hash(set.m_ptx[0].tx);
    bool named = false;
    for (const std::string &m : log.messages("wallet.wallet2"))
    {
      EXPECT_EQ(std::string::npos, m.find(zero_entry)) << m;
      EXPECT_EQ(std::string::npos, m.find("rct_signatures")) << m;
      named = named || m.find(prefix_hash.str()) != std::string::npos;
    }
    EXPECT_TRUE(named) << "no line names the transaction";
  }
  EXPECT_EQ(std::unordered_set<crypto::public_key>{a.get_multisig_signer_public_key()}, set.m_signers);
  // One signer short of the threshold: no transaction keys kept yet.
  EXPECT_EQ(keys_before, b.m_tx_keys.size());

  {
    SCOPED_TRACE("refused set texts");
    const std::string &magic = tools::multisig_files::tx_set_magic;
    // The format version is part of the magic, so another version is refused as bad magic.
    std::string version_2 = text;
    version_2[40] = '\x02';
    const opened_set opened(b, text);
    // The extra signer goes in through the parsed set, which is then written out again. The body
    // therefore decrypts and parses without trouble, and validation is the stage that refuses it.
    // Together the four cases stop at decryption, magic, parsing and validation.
    wallet2::multisig_tx_set foreign = opened.set;
    foreign.m_signers.insert(rct::rct2pk(rct::scalarmultBaseKey(rct::skGen())));
    std::string foreign_body;
    ASSERT_TRUE(tools::multisig_files::write_tx_set_body(foreign, foreign_body));
    struct case_t
    {
      const char *name;
      std::string text;
      std::string logged;
    } cases[] = {
        {"the magic alone", magic, "Failed to decrypt multisig tx data: Unexpected ciphertext size"},
        {"version 2", version_2, "Bad magic from multisig tx data"},
        {"a byte after the body", opened_set::seal(b, opened.body + '\0'), "Failed to parse multisig tx data"},
        {"a signer outside the group", opened_set::seal(b, foreign_body),
         "Failed to validate multisig tx data: Signer is not a member of this multisig wallet"},
    };
    for (const case_t &k : cases)
    {
      SCOPED_TRACE(k.name);
      common_test::log_records log("wallet.wallet2:WARNING", {"wallet.wallet2"});
      wallet2::multisig_tx_set out;
      // A marker put in the output beforehand: if it is still the lone signer afterwards, a failed
      // load has neither cleared nor filled the caller's set.
      const crypto::public_key sentinel = rct::rct2pk(rct::identity());
      out.m_signers.insert(sentinel);
      EXPECT_FALSE(b.load_multisig_tx(k.text, out));
      EXPECT_TRUE(logged(log, k.logged));
      EXPECT_EQ(std::unordered_set<crypto::public_key>{sentinel}, out.m_signers);
      EXPECT_TRUE(out.m_ptx.empty());
    }
    EXPECT_EQ(keys_before, b.m_tx_keys.size());
  }

  const crypto::public_key b_signer = b.get_multisig_signer_public_key();
  {
    SCOPED_TRACE("refused signings leave the set");
    const crypto::hash unsigned_hash = cryptonote::get_transaction_hash(set.m_ptx[0].tx);
    // The null hash is a marker too: a refused signing that cleared or appended to the list would
    // show.
    std::vector<crypto::hash> txids{crypto::null_hash};
    const transfer_snapshot before(b);
    // Freezing is local to B's wallet and leaves the set alone. The refusal must come before a
    // nonce is taken, since a wiped nonce cannot be had back and the set could then no longer be
    // signed by B.
    b.freeze(spent[0]);
    EXPECT_EQ("Will not sign multisig tx containing frozen outputs",
              wallet_test::error_text([&] { b.sign_multisig_tx(set, txids); }));
    // Must come before the cases below, or each would stop at the frozen output and never reach
    // its own check.
    b.thaw(spent[0]);
    EXPECT_TRUE(before == transfer_snapshot(b)) << "a nonce went before the refusal";

    // A transaction other than the one its construction data makes: the
    // signatures would be over the rebuilt one, and the completed
    // transaction one that no node accepts.
    struct altered_case_t
    {
      const char *name;
      void (*alter)(cryptonote::transaction &tx);
    } altered[] = {
        {"a byte added to the extra", [](cryptonote::transaction &tx) { tx.extra.push_back(0); }},
        {"another RingCT type",
         [](cryptonote::transaction &tx) { tx.rct_signatures.type = rct::rct_type_clsag; }},
    };
    for (const altered_case_t &k : altered)
    {
      SCOPED_TRACE(k.name);
      wallet2::multisig_tx_set altered_set = set;
      k.alter(altered_set.m_ptx[0].tx);
      // A transaction caches its hashes, and writing to a field directly does not clear them.
      // Without this call the altered copy could still report the hash of the unaltered one.
      altered_set.m_ptx[0].tx.invalidate_hashes();
      // Taken after the alteration, as the signing has to leave the set as it was given, altered
      // transaction included.
      const wallet2::multisig_tx_set given = altered_set;
      EXPECT_EQ("error: multisig::signing::tx_builder_ringct_t::init",
                wallet_test::error_text([&] { b.sign_multisig_tx(altered_set, txids); }));
      EXPECT_TRUE(before == transfer_snapshot(b)) << "a nonce went before the refusal";
      EXPECT_EQ(given.m_signers, altered_set.m_signers);
      EXPECT_TRUE(cryptonote::tx_to_blob(given.m_ptx[0].tx) == cryptonote::tx_to_blob(altered_set.m_ptx[0].tx))
          << "the set's transaction changed";
      EXPECT_EQ(std::vector<crypto::hash>{crypto::null_hash}, txids);
      EXPECT_EQ(keys_before, b.m_tx_keys.size());
    }

    // Each signing attempt lists the members it does without, and a signer completes the one that
    // counts on it. With B ignored in all of them no attempt is left for B. The change is made on
    // a copy, so `set` can still be signed further down.
    wallet2::multisig_tx_set all_ignore_b = set;
    for (wallet2::multisig_sig &sig : all_ignore_b.m_ptx[0].multisig_sigs)
      sig.ignore = {b_signer};
    EXPECT_EQ("Unable to finalize the transaction: the ignore sets for these tx attempts seem to be malformed.",
              wallet_test::error_text([&] { b.sign_multisig_tx(all_ignore_b, txids); }));
    EXPECT_EQ(1u, all_ignore_b.m_signers.size());
    EXPECT_EQ(std::vector<crypto::hash>{crypto::null_hash}, txids);
    EXPECT_EQ(unsigned_hash, cryptonote::get_transaction_hash(set.m_ptx[0].tx));
  }

  {
    SCOPED_TRACE("a signer that keeps no transaction keys");
    // C signs a copy, so `set` still carries A's signature alone when B signs it. The two signings
    // do not disturb each other, as each uses the nonces of its own wallet.
    wallet2::multisig_tx_set copy = set;
    c.store_tx_info(false);
    std::vector<crypto::hash> txids;
    ASSERT_TRUE(c.sign_multisig_tx(copy, txids));
    ASSERT_EQ(1u, txids.size());
    EXPECT_EQ(cryptonote::get_transaction_hash(copy.m_ptx[0].tx), txids[0]);
    EXPECT_EQ(0u, c.m_tx_keys.count(txids[0]));
    // Has to be switched on again: further down C loads the set B signed and is expected to keep
    // its transaction keys.
    c.store_tx_info(true);
  }

  std::vector<crypto::hash> txids;
  // The signing that counts: A's and B's signatures make two, the threshold, so the call returns a
  // transaction id, stores the transaction key under it and leaves B no nonces for the inputs.
  ASSERT_TRUE(b.sign_multisig_tx(set, txids));
  ASSERT_EQ(1u, txids.size());
  EXPECT_EQ(cryptonote::get_transaction_hash(set.m_ptx[0].tx), txids[0]);
  EXPECT_EQ((std::unordered_set<crypto::public_key>{a.get_multisig_signer_public_key(), b_signer}), set.m_signers);
  ASSERT_EQ(1u, b.m_tx_keys.count(txids[0]));
  EXPECT_TRUE(b.m_tx_keys.at(txids[0]) == set.m_ptx[0].tx_key);
  for (const size_t idx : spent)
    EXPECT_TRUE(b.m_transfers[idx].m_multisig_k.empty());

  {
    SCOPED_TRACE("signing twice");
    // B's nonces are gone by now, yet the message is about the signer and not about a missing
    // export, so the list of signers is consulted first.
    const wallet2::multisig_tx_set before = set;
    std::vector<crypto::hash> again;
    EXPECT_EQ("Transaction already signed by this private key",
              wallet_test::error_text([&] { b.sign_multisig_tx(set, again); }));
    EXPECT_EQ(before.m_signers, set.m_signers);
    EXPECT_EQ(cryptonote::get_transaction_hash(before.m_ptx[0].tx), cryptonote::get_transaction_hash(set.m_ptx[0].tx));
    EXPECT_TRUE(again.empty());
  }

  // At the threshold the loader keeps the transaction keys.
  const std::string signed_text = b.save_multisig_tx(set);
  wallet2::multisig_tx_set loaded;
  {
    // Fully signed, the transaction is logged whole.
    common_test::log_records log("wallet.wallet2:DEBUG", {"wallet.wallet2"});
    ASSERT_TRUE(c.load_multisig_tx(signed_text, loaded));
    const std::vector<std::string> messages = log.messages("wallet.wallet2");
    EXPECT_NE(messages.end(),
              std::find(messages.begin(), messages.end(), cryptonote::obj_to_json_str(loaded.m_ptx[0].tx)));
  }
  EXPECT_EQ(1u, c.m_tx_keys.count(txids[0]));

  // An export between signing and sending gives the inputs fresh nonces,
  // which the commit must drop with the spend.
  b.export_multisig();
  for (const size_t idx : spent)
    ASSERT_FALSE(b.m_transfers[idx].m_multisig_k.empty());
  // Clears the requests recorded so far, so that the count of sent transactions covers this commit
  // alone.
  fx.client.clear_log();
  ASSERT_NO_FATAL_FAILURE(commit(b, set.m_ptx));
  for (const size_t idx : spent)
    EXPECT_TRUE(b.m_transfers[idx].m_multisig_k.empty()) << idx;
  const std::vector<wallet_node_test::sent_tx> sent = wallet_node_test::sent_txs(fx.client);
  ASSERT_EQ(1u, sent.size());
  fx.client.mine(1, nobody);
  // A finds the spend by scanning the new block, which works because its key images are full since
  // the import.
  a.refresh(true);
  for (const size_t idx : spent)
    EXPECT_TRUE(a.m_transfers[idx].m_spent);
  // C never saw the spend go out: its spent rescan asks the node.
  c.rescan_spent();
  for (const size_t idx : spent)
    EXPECT_TRUE(c.m_transfers[idx].m_spent);
}

// The member that submits a group's spend keeps what it sent through the
// exchange that follows it. The spend's change is still partial then, so the
// import detaches the chain from the spend's own block and its refresh finds
// the spend again: the record it rebuilds keeps the destinations and the
// amounts the sender knew, in a 2-of-2 and a 2-of-3 group alike.
TEST(wallet2_multisig_node, the_submitter_keeps_its_sent_transfer_through_the_next_exchange)
{
  wallet_node_test::fixture_node fx;
  std::unique_ptr<wallet2> alice = wallet_node_test::synced_fixture_wallet(fx.node, "alice");
  const std::vector<group_shape> shapes = {{2, 2, 1}, {2, 3, 1}};
  std::vector<group_t> groups;
  const std::string nobody = wallet_node_test::address_text(wallet_node_test::random_address());
  ASSERT_NO_FATAL_FAILURE(fund_groups(fx, *alice, shapes, nobody, groups));

  // Every text is collected before the first import, because each member needs the exports of all
  // the others. others() leaves out member i's own.
  const auto exchange = [](group_t &g) {
    std::vector<std::string> exports;
    for (auto &w : g)
      exports.push_back(w->export_multisig());
    for (size_t i = 0; i < g.size(); ++i)
      g[i]->import_multisig(multisig_wallet_test::others(exports, i), true);
  };
  const cryptonote::account_public_address payee = wallet_node_test::random_address();
  // 600000000000 atomic units out of an output of one coin. The change, 0.4 coin less the fee,
  // returns to the group as a new output, and its partial key image is what the second half of the
  // test depends on.
  const uint64_t paid = 6 * coin / 10;
  std::vector<crypto::hash> spends;
  for (group_t &g : groups)
  {
    for (auto &w : g)
      w->refresh(true);
    // Makes the funding's key images full and hands round nonces, without which member 0 could not
    // build the set.
    exchange(g);
    std::vector<wallet2::pending_tx> ptxs =
        g[0]->create_transactions_2({wallet_node_test::dest(paid, payee)}, fake_outs, 0, {}, 0, {}, {});
    ASSERT_EQ(1u, ptxs.size());
    wallet2::multisig_tx_set set;
    ASSERT_TRUE(g[1]->load_multisig_tx(g[0]->save_multisig_tx(ptxs), set));
    std::vector<crypto::hash> txids;
    ASSERT_TRUE(g[1]->sign_multisig_tx(set, txids));
    ASSERT_EQ(1u, txids.size());
    ASSERT_NO_FATAL_FAILURE(commit(*g[1], set.m_ptx));
    spends.push_back(txids[0]);
  }
  // One block takes the spends of both groups.
  fx.client.mine(1, nobody);

  for (size_t k = 0; k < groups.size(); ++k)
  {
    SCOPED_TRACE(std::to_string(shapes[k].threshold) + "/" + std::to_string(shapes[k].total));
    group_t &g = groups[k];
    for (auto &w : g)
      w->refresh(true);
    wallet2 &submitter = *g[1];
    ASSERT_EQ(1u, submitter.m_confirmed_txs.count(spends[k]));
    // A copy, not a reference: the exchange below removes and rebuilds this record, and the old
    // values are needed for the comparison.
    const wallet2::confirmed_transfer_details sent = submitter.m_confirmed_txs.at(spends[k]);
    ASSERT_EQ(1u, sent.m_dests.size());
    ASSERT_EQ(paid, sent.m_dests[0].amount);
    // Guards the test's own premise: with no partial key image the import would have no reason to
    // detach blocks, and the checks after it would pass without testing anything.
    ASSERT_TRUE(submitter.has_multisig_partial_key_images()) << "the change is not partial: nothing is detached";

    exchange(g);
    EXPECT_FALSE(submitter.has_multisig_partial_key_images());
    ASSERT_EQ(1u, submitter.m_confirmed_txs.count(spends[k]));
    const wallet2::confirmed_transfer_details &kept = submitter.m_confirmed_txs.at(spends[k]);
    EXPECT_EQ(1u, kept.m_dests.size());
    // A condition in place of an ASSERT, so that if the destinations are lost the amounts and
    // height below are still compared and reported.
    if (kept.m_dests.size() == 1)
    {
      EXPECT_EQ(paid, kept.m_dests[0].amount);
      EXPECT_EQ(payee, kept.m_dests[0].addr);
    }
    EXPECT_EQ(sent.m_amount_in, kept.m_amount_in);
    EXPECT_EQ(sent.m_amount_out, kept.m_amount_out);
    EXPECT_EQ(sent.m_change, kept.m_change);
    EXPECT_EQ(sent.m_block_height, kept.m_block_height);
    // The spend has to be in the confirmed list alone; a leftover here would have the wallet treat
    // a mined transaction as pending too.
    EXPECT_EQ(0u, submitter.m_unconfirmed_txs.count(spends[k]));
  }
}

// One wallet of a 2-of-2 group is stored, closed and opened again from its file after each step,
// so each check runs once on memory and once on what was saved. The exports are made once near the
// start, and the spend at the end succeeds only if the nonces behind them outlast both failed
// imports and the offline one.
TEST(wallet2_multisig_node, an_import_that_cannot_scan_again_keeps_every_transfer_and_its_nonces)
{
  wallet_node_test::fixture_node fx;
  std::unique_ptr<wallet2> alice = wallet_node_test::synced_fixture_wallet(fx.node, "alice");
  common_test::temp_folder dir;
  group_t g;
  g.push_back(multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, dir.path("x")));
  g.push_back(multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, dir.path("y")));
  multisig_wallet_test::exchange_until_ready(g, multisig_wallet_test::make_all(g, 2));
  wallet2 &y = *g[1];
  const uint64_t height = fx.client.height();
  for (auto &w : g)
    ASSERT_NO_FATAL_FAILURE(connect(*w, fx.node, height));
  // Three separate outputs of one coin each, so that one can be spent and two remain whole.
  std::vector<wallet2::pending_tx> funding = alice->create_transactions_2(
      std::vector<cryptonote::tx_destination_entry>(3, wallet_node_test::dest(coin, g[0]->get_address())), fake_outs,
      0, {}, 0, {}, {});
  ASSERT_NO_FATAL_FAILURE(commit(*alice, funding));
  const std::string nobody = wallet_node_test::address_text(wallet_node_test::random_address());
  fx.client.mine(11, nobody);

  ASSERT_NO_FATAL_FAILURE(multisig_wallet_test::spend_leaving_change_partial(
      *g[0], y, wallet_node_test::dest(coin / 2, wallet_node_test::random_address()),
      [&](uint64_t blocks) { fx.client.mine(blocks, nobody); }));
  // Three funded outputs, one of them spent by now, plus the change of that spend.
  ASSERT_EQ(4u, g[0]->m_transfers.size());
  // Both exports are made after the change has arrived, so they cover all four transfers. X's
  // nonces must not be renewed after this, as Y will build on the commitments in `ex`.
  const std::string ex = g[0]->export_multisig(), ey = y.export_multisig();
  std::vector<crypto::secret_key> shares;
  for (auto &w : g)
    for (const crypto::secret_key &k : w->get_account().get_keys().m_multisig_keys)
      shares.push_back(k);
  // The view key and the shares are copied out before g[0] is closed; they are needed later to
  // work out the expected key images.
  const crypto::secret_key view_secret = y.get_account().get_keys().m_view_secret_key;
  // Saves the nonces that `ex` commits to, then closes the wallet so that `x` can take over the
  // same file.
  g[0]->store();
  g[0].reset();

  std::unique_ptr<wallet2> x;
  // Drops the wallet in memory without saving and loads the file. Whatever was not stored is lost,
  // so callers store() first, and settings made on the old object have to be made again.
  const auto reopen = [&] {
    x.reset();
    x.reset(new wallet2(wallet_node_test::node_nettype, 1, true));
    x->load(dir.path("x"), multisig_wallet_test::password());
  };
  reopen();
  // The baseline comes from the loaded file, not from the wallet that wrote it. The chain height
  // is kept beside it because a detach that was not undone would show as a lower height.
  const transfer_snapshot exported(*x);
  const uint64_t balance = x->balance_all(false);
  const uint64_t chain_height = x->get_blockchain_current_height();

  // The node fails the scan after the detach, or there is none: the import
  // reports the failure and changes nothing, in memory or in the file.
  const uint16_t no_node_port = net_test::free_port();
  // `fail` is a std::function because the cases capture local variables, which a plain function
  // pointer cannot.
  struct failing_case_t
  {
    const char *name;
    std::function<void()> fail;
  } failing[] = {
      {"the node drops the block pulls", [&] { fx.client.rule("fail", "/getblocks.bin", 0, "no_reply"); }},
      {"no node at the address", [&] {
         ASSERT_TRUE(x->set_daemon("127.0.0.1:" + std::to_string(no_node_port), boost::none, true,
                                   larch::net_utils::ssl_support_t::disabled));
       }},
  };
  for (const failing_case_t &c : failing)
  {
    SCOPED_TRACE(c.name);
    // Connects to the working node first: the wallet is newly opened, and the second case then
    // replaces this address with one where nothing listens.
    ASSERT_NO_FATAL_FAILURE(connect(*x, fx.node, height));
    ASSERT_NO_FATAL_FAILURE(c.fail());
    EXPECT_EQ("no connection to daemon", wallet_test::error_text([&] { x->import_multisig({ey}, true); }));
    // Ends the failure set up by the case, so it does not carry over to the next one or to the
    // scans at the end.
    fx.client.call("reset");
    // The first pass checks memory, then stores and reopens; the second checks what came back from
    // the file. Storing after the check matters: an import that had left half its work in memory
    // would now write it out, and the second pass would see it.
    for (int opening = 0; opening < 2; ++opening)
    {
      SCOPED_TRACE(opening == 0 ? "in memory" : "reopened");
      EXPECT_TRUE(exported == transfer_snapshot(*x));
      EXPECT_EQ(balance, x->balance_all(false));
      EXPECT_EQ(chain_height, x->get_blockchain_current_height());
      x->store();
      reopen();
    }
  }

  // Offline, as a cold signer runs: every transfer held takes the records,
  // the chain and the nonces stay, and so does the file.
  x->set_offline(true);
  // Four, the spent output included: offline there is no rescan to bring transfers back, so each
  // one held has to take its record in place.
  EXPECT_EQ(4u, x->import_multisig({ey}, true));
  for (int opening = 0; opening < 2; ++opening)
  {
    SCOPED_TRACE(opening == 0 ? "in memory" : "reopened");
    ASSERT_EQ(4u, x->m_transfers.size());
    EXPECT_EQ(balance, x->balance_all(false));
    EXPECT_EQ(chain_height, x->get_blockchain_current_height());
    for (size_t t = 0; t < x->m_transfers.size(); ++t)
    {
      const wallet2::transfer_details &td = x->m_transfers[t];
      EXPECT_FALSE(td.m_key_image_partial) << t;
      EXPECT_EQ(multisig_wallet_test::group_key_image(shares, view_secret, td), td.m_key_image) << t;
      EXPECT_EQ(t, x->m_key_images.at(td.m_key_image)) << t;
      // The nonces have to be the very ones exported earlier, since the commitments Y received in
      // `ex` are good for those alone.
      EXPECT_EQ(exported.rows[t].nonces, td.m_multisig_k) << t;
    }
    x->store();
    reopen();
    // Reopening made a new wallet object, so the offline setting is applied again before the next
    // pass and the signing.
    x->set_offline(true);
  }

  // The other signer builds on those nonces, spending the change too; the
  // offline signer completes the set, and the node takes it.
  ASSERT_EQ(4u, y.import_multisig({ex}, true));
  std::vector<wallet2::pending_tx> ptxs = y.create_transactions_2(
      {wallet_node_test::dest(coin * 2 + coin / 5, wallet_node_test::random_address())}, fake_outs, 0, {}, 0, {}, {});
  ASSERT_EQ(1u, ptxs.size());
  // The payment is 2.2 coins. The two whole outputs give 2 and the change just under 0.5, so it
  // takes all three to cover payment and fee, and the former change has to be signed for as well.
  ASSERT_EQ(3u, ptxs[0].selected_transfers.size());
  wallet2::multisig_tx_set set;
  std::vector<crypto::hash> txids;
  // X signs from its stored nonces without having reached a node since its failed scans. Y, which
  // is connected, sends the completed transaction.
  ASSERT_TRUE(x->load_multisig_tx(y.save_multisig_tx(ptxs), set));
  ASSERT_TRUE(x->sign_multisig_tx(set, txids));
  ASSERT_EQ(1u, txids.size());
  ASSERT_NO_FATAL_FAILURE(commit(y, set.m_ptx));
  fx.client.mine(1, nobody);
  y.refresh(true);
  for (const size_t idx : ptxs[0].selected_transfers)
    EXPECT_TRUE(y.m_transfers[idx].m_spent) << idx;
}

}  // namespace wallet2_multisig_node_test
