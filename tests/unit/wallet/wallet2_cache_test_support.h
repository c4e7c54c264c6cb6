// What the cache and keys-maintenance tests share: opening a wallet from its
// files the way a second program would, a wallet filled with something in
// every member the cache keeps, and a comparison of two wallets' cached state
// that does not depend on the iteration order of hash containers.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/random.h"
#include "serialization/containers.h"
#include "serialization/crypto.h"
#include "serialization/pair.h"
#include "serialization/serialization.h"
#include "serialization/string.h"
#include "wallet2_keys_test_support.h"

namespace cache_test
{
  // A fresh object that reads the keys file and then the cache, as opening
  // does; throws what either reader throws.
  inline std::unique_ptr<tools::wallet2> open_wallet(const std::string &path, const larch::wipeable_string &password,
                                                     cryptonote::network_type nettype = cryptonote::MAINNET)
  {
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet(nettype);
    w->prepare_file_names(path);
    if (!w->load_keys(w->get_keys_file_name(), password))
      throw std::runtime_error("keys file of " + path + " not loaded");
    w->load_wallet_cache(true);
    return w;
  }

  // A wallet with its keys and cache files written, as creation leaves it.
  inline std::unique_ptr<tools::wallet2> created_wallet(
      const std::string &path, const larch::wipeable_string &password,
      tools::wallet2::AskPasswordType ask = tools::wallet2::AskPasswordToDecrypt)
  {
    std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(path, password, ask);
    w->create_keys_file(path, false, password, false);
    w->store();
    return w;
  }

  template <class T>
  T random_value()
  {
    return crypto::rand<T>();
  }

  inline crypto::secret_key random_secret()
  {
    crypto::secret_key k;
    crypto::generate_random_bytes_thread_safe(sizeof(k), &k);
    return k;
  }

  // One record of every kind, `n` owned outputs, and values other than the
  // defaults in every scalar member of the body.
  inline void fill(tools::wallet2 &w, size_t n = 3)
  {
    using tools::wallet2;
    for (size_t i = 0; i < 4; ++i)
      w.m_blockchain.push_back(random_value<crypto::hash>());
    for (size_t i = 0; i < n; ++i)
    {
      wallet2::transfer_details td;
      td.m_block_height = 100 + i;
      td.m_txid = random_value<crypto::hash>();
      td.m_internal_output_index = i % 2;
      td.m_global_output_index = 5000 + i;
      td.m_key_image = random_value<crypto::key_image>();
      td.m_amount = 1000000 * (i + 1);
      td.m_rct = true;
      td.m_key_image_known = true;
      td.m_subaddr_index = {static_cast<uint32_t>(i % 2), static_cast<uint32_t>(i)};
      cryptonote::tx_out out;
      out.amount = 0;
      out.target = cryptonote::txout_to_tagged_key{random_value<crypto::public_key>(), crypto::view_tag{0x5a}};
      td.m_tx.version = 2;
      td.m_tx.vout.push_back(out);
      w.m_key_images[td.m_key_image] = i;
      w.m_pub_keys[random_value<crypto::public_key>()] = i;
      w.m_transfers.push_back(td);
    }

    wallet2::unconfirmed_transfer_details utd;
    utd.m_amount_in = 7;
    utd.m_sent_time = 1700000000;
    utd.m_subaddr_indices = {0, 3};
    w.m_unconfirmed_txs[random_value<crypto::hash>()] = utd;

    // Two payments under one payment id: a multimap keeps both.
    const crypto::hash payment_id = random_value<crypto::hash>();
    for (uint64_t amount : {11u, 22u})
    {
      wallet2::payment_details pd;
      pd.m_tx_hash = random_value<crypto::hash>();
      pd.m_amount = amount;
      pd.m_block_height = 200;
      w.m_payments.emplace(payment_id, pd);
    }

    w.m_tx_keys[random_value<crypto::hash>()] = random_secret();
    wallet2::confirmed_transfer_details ctd;
    ctd.m_amount_out = 99;
    ctd.m_block_height = 321;
    w.m_confirmed_txs[random_value<crypto::hash>()] = ctd;
    w.m_tx_notes[random_value<crypto::hash>()] = "rent, March";
    wallet2::pool_payment_details ppd;
    ppd.m_pd.m_amount = 5;
    ppd.m_double_spend_seen = true;
    w.m_unconfirmed_payments.emplace(random_value<crypto::hash>(), ppd);
    wallet2::address_book_row row;
    row.m_address.m_spend_public_key = random_value<crypto::public_key>();
    row.m_address.m_view_public_key = random_value<crypto::public_key>();
    row.m_description = "landlord";
    w.m_address_book.push_back(row);
    w.m_scanned_pool_txs[0].insert(random_value<crypto::hash>());
    w.m_scanned_pool_txs[1].insert(random_value<crypto::hash>());
    w.m_scanned_pool_txs[1].insert(random_value<crypto::hash>());
    w.m_subaddresses[w.m_account.get_keys().m_account_address.m_spend_public_key] = {0, 0};
    w.m_subaddresses[random_value<crypto::public_key>()] = {1, 7};
    w.m_subaddress_labels = {{"Primary account", "savings"}, {"second"}};
    w.m_additional_tx_keys[random_value<crypto::hash>()] = {random_secret(), random_secret()};
    w.m_attributes["wallet2.description"] = "test wallet";
    w.m_account_tags.first["work"] = "work accounts";
    w.m_account_tags.second = {"work", ""};
    w.m_ring_history_saved = false;
    w.m_last_block_reward = 0x0102030405060708ull;
    w.m_tx_device[random_value<crypto::hash>()] = std::string("\x00\x01\x02", 3);
    w.m_device_last_key_image_sync = 4242;
    w.m_cold_key_images[random_value<crypto::public_key>()] = random_value<crypto::key_image>();
    w.set_rpc_client_secret_key(random_secret());
    w.m_has_ever_refreshed_from_node = true;
    w.m_background_sync_data.first_refresh_done = true;
    w.m_background_sync_data.start_height = 77;
    w.m_background_sync_data.subaddress_lookahead_major = 3;
  }

  template <class T>
  std::string bytes_of(const T &v)
  {
    std::string out;
    if (!serialization::to_binary(v, out))
      throw std::runtime_error("value not serializable");
    return out;
  }

  // The entries of a map or set as their binary forms, sorted: equal for two
  // containers with the same content whatever their bucket order.
  template <class C>
  std::vector<std::string> entries(const C &c)
  {
    std::vector<std::string> out;
    for (const auto &e : c)
    {
      using element = std::remove_cv_t<std::remove_reference_t<decltype(e)>>;
      if constexpr (std::is_class<element>::value && !std::is_same<element, std::string>::value &&
                    !serialization::is_blob_type<element>::value)
      {
        std::pair<std::remove_const_t<typename element::first_type>, typename element::second_type> p(e.first,
                                                                                                      e.second);
        out.push_back(bytes_of(p));
      }
      else
      {
        element copy = e;
        out.push_back(bytes_of(copy));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every member the cache body keeps, member by member.
  inline void expect_same_cache_state(tools::wallet2 &a, tools::wallet2 &b)
  {
    EXPECT_EQ(bytes_of(a.m_blockchain), bytes_of(b.m_blockchain));
    EXPECT_EQ(bytes_of(a.m_transfers), bytes_of(b.m_transfers));
    EXPECT_TRUE(a.m_account_public_address.m_spend_public_key == b.m_account_public_address.m_spend_public_key);
    EXPECT_TRUE(a.m_account_public_address.m_view_public_key == b.m_account_public_address.m_view_public_key);
    EXPECT_EQ(entries(a.m_key_images), entries(b.m_key_images));
    EXPECT_EQ(entries(a.m_unconfirmed_txs), entries(b.m_unconfirmed_txs));
    EXPECT_EQ(entries(a.m_payments), entries(b.m_payments));
    EXPECT_EQ(entries(a.m_tx_keys), entries(b.m_tx_keys));
    EXPECT_EQ(entries(a.m_confirmed_txs), entries(b.m_confirmed_txs));
    EXPECT_EQ(entries(a.m_tx_notes), entries(b.m_tx_notes));
    EXPECT_EQ(entries(a.m_unconfirmed_payments), entries(b.m_unconfirmed_payments));
    EXPECT_EQ(entries(a.m_pub_keys), entries(b.m_pub_keys));
    EXPECT_EQ(bytes_of(a.m_address_book), bytes_of(b.m_address_book));
    EXPECT_EQ(entries(a.m_scanned_pool_txs[0]), entries(b.m_scanned_pool_txs[0]));
    EXPECT_EQ(entries(a.m_scanned_pool_txs[1]), entries(b.m_scanned_pool_txs[1]));
    EXPECT_EQ(entries(a.m_subaddresses), entries(b.m_subaddresses));
    EXPECT_EQ(a.m_subaddress_labels, b.m_subaddress_labels);
    EXPECT_EQ(entries(a.m_additional_tx_keys), entries(b.m_additional_tx_keys));
    EXPECT_EQ(entries(a.m_attributes), entries(b.m_attributes));
    EXPECT_EQ(a.m_account_tags, b.m_account_tags);
    EXPECT_EQ(a.m_ring_history_saved, b.m_ring_history_saved);
    EXPECT_EQ(a.m_last_block_reward, b.m_last_block_reward);
    EXPECT_EQ(entries(a.m_tx_device), entries(b.m_tx_device));
    EXPECT_EQ(a.m_device_last_key_image_sync, b.m_device_last_key_image_sync);
    EXPECT_EQ(entries(a.m_cold_key_images), entries(b.m_cold_key_images));
    EXPECT_EQ(bytes_of(a.get_rpc_client_secret_key()), bytes_of(b.get_rpc_client_secret_key()));
    EXPECT_EQ(a.m_has_ever_refreshed_from_node, b.m_has_ever_refreshed_from_node);
    EXPECT_EQ(bytes_of(a.m_background_sync_data), bytes_of(b.m_background_sync_data));
  }

  // The body as the writer produces it.
  inline std::string body_of(tools::wallet2 &w)
  {
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    if (!w.serialize(ar) || !ss.good())
      throw std::runtime_error("body not written");
    return ss.str();
  }

  // Reads `body` into `w` and tells whether the caller's checks pass: the
  // reader's result, the archive still good and every byte used.
  inline bool read_body(tools::wallet2 &w, const std::string &body)
  {
    binary_archive<false> ar(body.data(), body.size());
    return w.serialize(ar) && ar.good() && ar.eof();
  }
}
