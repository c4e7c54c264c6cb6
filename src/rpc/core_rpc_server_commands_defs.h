// The daemon calls of the wallet: each COMMAND_RPC_<NAME> pairs a request with
// a reply, and each structure's key-value map binds its members to the named
// entries of a portable-storage section, in both directions.
//
// Entry names, kinds and defaults are what the node speaks: never rename one.
// Callers create every structure through larch::misc_utils::struct_init (the
// `request` and `response` names below), so a field the node leaves out reads
// as zero, false or empty.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_block.h"
#include "net/jsonrpc_structs.h"
#include "ringct/rctTypes.h"
#include "serialization/keyvalue_serialization.h"
#include "storages/portable_storage.h"

// A refused reply is logged under "net.http", wherever this header is included.
#pragma push_macro("CORVAN_DEFAULT_LOG_CATEGORY")
#undef CORVAN_DEFAULT_LOG_CATEGORY
// Stays in force up to the pop_macro at the end, which gives the including file its own category
// back. Log lines expanded from macros in between use this one.
#define CORVAN_DEFAULT_LOG_CATEGORY "net.http"

namespace cryptonote
{
  // Status texts that the node puts in "status"; any text but OK is a failure.
  constexpr const char CORE_RPC_STATUS_OK[] = "OK";
  constexpr const char CORE_RPC_STATUS_BUSY[] = "BUSY";
  constexpr const char CORE_RPC_STATUS_PAYMENT_REQUIRED[] = "PAYMENT REQUIRED";

  // Records whose types live with the block model and carry no map of their
  // own get theirs here: `kv_map` of the binder, run over the record.
  namespace rpc_kv
  {
    using larch::serialization::portable_storage;
    using hsection = portable_storage::hsection;

    // A list of records as an array of sections, each read into a fresh
    // record so that a field missing from one section is 0 in that record.
    template<bool is_store, class binder, class record>
    void records(std::vector<record>& list, portable_storage& stg, hsection parent, const char* name)
    {
      // The two overloads differ in the constness of the list: a structure being stored is const,
      // one being loaded is not. If a caller's direction and constness disagree, this assertion
      // stops the build instead of letting a store empty the list.
      static_assert(!is_store, "loading overload");
      // Cleared before the lookup, so that an absent array leaves an empty list and not the
      // entries of an earlier load.
      list.clear();
      hsection child = nullptr;
      larch::serialization::harray arr = stg.get_first_section(name, child, parent);
      // No array is not an error: the storing overload writes nothing for an empty list, so this
      // is how an empty list comes back.
      if (!arr || !child)
        return;
      // The lookup above has already delivered the first section in child, so the body runs once
      // before the next one is asked for.
      do
      {
        record item{};
        binder::template kv_map<false>(item, stg, child);
        list.push_back(std::move(item));
      } while (stg.get_next_section(arr, child));
    }

    template<bool is_store, class binder, class record>
    void records(const std::vector<record>& list, portable_storage& stg, hsection parent, const char* name)
    {
      static_assert(is_store, "storing overload");
      // An array is created together with its first section, so an empty list cannot be written as
      // an empty array; its entry is left out instead.
      if (list.empty())
        return;
      hsection child = nullptr;
      larch::serialization::harray arr = stg.insert_first_section(name, child, parent);
      if (!arr || !child)
      {
        LARCH_PS_LOG_CAT("serialization", "failed to insert first section with section name ", name);
        return;
      }
      // Each section is filled before the next is appended: appending may move it.
      binder::template kv_map<true>(list.front(), stg, child);
      // Starts at 1 because the front record has gone into the section that came with the array.
      // Three records mean one insert_first_section and two insert_next_section calls.
      for (std::size_t i = 1; i < list.size(); ++i)
      {
        stg.insert_next_section(arr, child);
        binder::template kv_map<true>(list[i], stg, child);
      }
    }

    struct tx_blob_entry_map
    {
      // The parameter names matter: KV_SERIALIZE(blob) mentions none of them, yet works on
      // this_ref, stg and hparent_section. Renaming one breaks the macros.
      template<bool is_store, class this_type>
      static bool kv_map(this_type& this_ref, portable_storage& stg, hsection hparent_section)
      {
        KV_SERIALIZE(blob)
        KV_SERIALIZE_VAL_POD_AS_BLOB(prunable_hash)
        return true;
      }
    };

    // "pruned", read first, decides the form of "txs": records with the
    // prunable part's hash, or bare transaction blobs whose hash is zero.
    struct block_complete_entry_map
    {
      // One template for both directions: this_type is const when records stores a list and
      // non-const when it loads one.
      template<bool is_store, class this_type>
      static bool kv_map(this_type& this_ref, portable_storage& stg, hsection hparent_section)
      {
        KV_SERIALIZE_OPT(pruned, false)
        KV_SERIALIZE(block)
        KV_SERIALIZE_OPT(block_weight, (std::uint64_t)0)
        if (this_ref.pruned)
        {
          // Returns at once, because the code below would handle the same "txs" entry a second
          // time in its other form, as an array of plain blobs.
          records<is_store, tx_blob_entry_map>(this_ref.txs, stg, hparent_section, "txs");
          return true;
        }
        std::vector<blobdata> blobs;
        // Has to be if constexpr: when storing, this_ref is const, and the clear and push_back of
        // the loading branch would not compile.
        if constexpr (is_store)
        {
          // Only the blobs are copied out. The prunable_hash of an unpruned entry is not stored,
          // which is why loading can do no better than a zero hash.
          blobs.reserve(this_ref.txs.size());
          for (const tx_blob_entry& tx : this_ref.txs)
            blobs.push_back(tx.blob);
          larch::serialization::kv_serialization_overloads<true>::kv_serialize(blobs, stg, hparent_section, "txs");
        }
        else
        {
          // Clears what an earlier load left, as records does, so that an absent "txs" gives a
          // block without transactions.
          this_ref.txs.clear();
          larch::serialization::kv_serialization_overloads<false>::kv_serialize(blobs, stg, hparent_section, "txs");
          this_ref.txs.reserve(blobs.size());
          // Keeps the order of the array, on which the output indices of a block rely, and moves
          // each blob to avoid copying whole transactions.
          for (blobdata& blob : blobs)
            this_ref.txs.push_back(tx_blob_entry{std::move(blob), crypto::hash{}});
        }
        return true;
      }
    };
  }

  // ---- common field groups ------------------------------------------------

  struct rpc_paid_request
  {
    std::string client; // the paid-access text (rpc_payment_signature.h), or empty

    // Requests that derive from this one pull the map in with KV_CHAIN_BASE, so "client" stands
    // beside their own entries in the same section, not in a nested one.
    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(client)
    END_KV_SERIALIZE_MAP()
  };

  // The reply part of calls outside paid access, such as mining control, version and public nodes.
  // Calls that report a balance derive from rpc_paid_response instead.
  struct rpc_basic_response
  {
    // Left out by the node, it reads as empty text, which is not OK, so a reply without a status
    // counts as failed.
    std::string status;
    bool untrusted = false;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(status)
      KV_SERIALIZE(untrusted)
    END_KV_SERIALIZE_MAP()
  };

  // Chains the basic reply first, so status and untrusted are bound in the same section as the
  // balance and derived replies need to chain only this structure.
  struct rpc_paid_response : rpc_basic_response
  {
    // With a balance of 100 before the call and 97 in the reply, the call cost 3. The caller has
    // to remember the earlier balance, as the reply does not carry it.
    std::uint64_t credits = 0; // the balance after the call: the difference is its price
    std::string top_hash;

    BEGIN_KV_SERIALIZE_MAP()
      KV_CHAIN_BASE(rpc_basic_response)
      KV_SERIALIZE(credits)
      KV_SERIALIZE(top_hash)
    END_KV_SERIALIZE_MAP()
  };

  // ---- blocks and hashes --------------------------------------------------

  struct COMMAND_RPC_GET_BLOCKS_FAST
  {
    struct request_t : rpc_paid_request
    {
      std::uint8_t requested_info = 0; // 0 blocks, 1 blocks and pool changes, 2 pool changes only
      // Goes out as one string of raw 32-byte hashes back to back, so three ids take 96 bytes;
      // there is no separate entry per id.
      std::list<crypto::hash> block_ids;
      std::uint64_t start_height = 0;
      bool prune = false;
      bool no_miner_tx = false;
      // Stays 0 for a first query; afterwards it takes the daemon_time of the last reply. The
      // node's clock is used at both ends, so a wrong local clock does no harm.
      std::uint64_t pool_info_since = 0;
      std::uint64_t max_block_count = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE_OPT(requested_info, (std::uint8_t)0)
        KV_SERIALIZE_CONTAINER_POD_AS_BLOB(block_ids)
        KV_SERIALIZE(start_height)
        KV_SERIALIZE(prune)
        KV_SERIALIZE_OPT(no_miner_tx, false)
        KV_SERIALIZE_OPT(pool_info_since, (std::uint64_t)0)
        KV_SERIALIZE_OPT(max_block_count, (std::uint64_t)0)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // The innermost of three levels. Together they read output_indices[b].indices[t].indices[o]:
    // block b, transaction t, output o.
    struct tx_output_indices
    {
      std::vector<std::uint64_t> indices;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(indices)
      END_KV_SERIALIZE_MAP()
    };

    // The miner transaction first, then one record per entry of the block's "txs".
    struct block_output_indices
    {
      // Position 0 belongs to the miner transaction, so the entry for txs[0] of the block is
      // indices[1]. A loop over txs has to add one.
      std::vector<tx_output_indices> indices;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(indices)
      END_KV_SERIALIZE_MAP()
    };

    // A pool transaction sent in full. Transactions that the node names without their data come in
    // remaining_added_pool_txids instead.
    struct added_pool_tx
    {
      crypto::hash tx_hash{};
      blobdata tx_blob;
      bool double_spend_seen = false;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE_VAL_POD_AS_BLOB(tx_hash)
        KV_SERIALIZE(tx_blob)
        KV_SERIALIZE(double_spend_seen)
      END_KV_SERIALIZE_MAP()
    };

    // The block list and the pool changes share one reply. After loading, pool_info_extent tells
    // which of the pool lists may be used at all.
    struct response_t : rpc_paid_response
    {
      std::vector<block_complete_entry> blocks;
      std::uint64_t start_height = 0;
      std::uint64_t current_height = 0;
      std::vector<block_output_indices> output_indices;
      std::uint64_t daemon_time = 0; // sent back as the next query's "pool_info_since"
      std::uint8_t pool_info_extent = 0; // 0 none, 1 changes since, other: the whole pool
      std::vector<added_pool_tx> added_pool_txs;
      // Ids alone: a caller that wants these transactions has to ask for their data in another
      // call.
      std::vector<crypto::hash> remaining_added_pool_txids;
      // Meaningful only when pool_info_extent is 1. With any other value the list keeps its
      // previous contents, so a response object that is used again may still hold old ids.
      std::vector<crypto::hash> removed_pool_txids;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        rpc_kv::records<is_store, rpc_kv::block_complete_entry_map>(this_ref.blocks, stg, hparent_section, "blocks");
        // From here down to pool_info_extent the order matters on loading: the extent must be
        // bound before the branches below test it.
        KV_SERIALIZE(start_height)
        KV_SERIALIZE(current_height)
        KV_SERIALIZE(output_indices)
        KV_SERIALIZE_OPT(daemon_time, (std::uint64_t)0)
        KV_SERIALIZE_OPT(pool_info_extent, (std::uint8_t)0)
        // The pool lists belong to the extent: a list it does not announce is
        // neither read nor cleared.
        if (this_ref.pool_info_extent != 0)
        {
          // Both the incremental and the whole-pool form bring additions, so these two lists are
          // bound for every extent except 0.
          KV_SERIALIZE(added_pool_txs)
          KV_SERIALIZE_CONTAINER_POD_AS_BLOB(remaining_added_pool_txids)
        }
        // A whole pool replaces what the caller knew, so it needs no removals; only the
        // incremental form has them.
        if (this_ref.pool_info_extent == 1)
        {
          KV_SERIALIZE_CONTAINER_POD_AS_BLOB(removed_pool_txids)
        }
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // Like the block query, it takes known ids and a start height, but the reply holds bare hashes
  // instead of block data.
  struct COMMAND_RPC_GET_HASHES_FAST
  {
    struct request_t : rpc_paid_request
    {
      std::list<crypto::hash> block_ids;
      std::uint64_t start_height = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE_CONTAINER_POD_AS_BLOB(block_ids)
        KV_SERIALIZE(start_height)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      // The entry on the wire is called "m_block_ids", prefix included, because the macro takes
      // the member's name. The request's list is "block_ids".
      std::vector<crypto::hash> m_block_ids;
      std::uint64_t start_height = 0;
      std::uint64_t current_height = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE_CONTAINER_POD_AS_BLOB(m_block_ids)
        KV_SERIALIZE(start_height)
        KV_SERIALIZE(current_height)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // Fetches chosen blocks instead of a run of them. The reply uses the same block binder as the
  // fast query but has no output indices.
  struct COMMAND_RPC_GET_BLOCKS_BY_HEIGHT
  {
    struct request_t : rpc_paid_request
    {
      // Sent as an ordinary array of numbers. Heights 7 and 3 bring block 7 as blocks[0] and block
      // 3 as blocks[1], so the caller's order has to be kept until the reply is read.
      std::vector<std::uint64_t> heights;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(heights)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      std::vector<block_complete_entry> blocks; // one per requested height, in request order

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        rpc_kv::records<is_store, rpc_kv::block_complete_entry_map>(this_ref.blocks, stg, hparent_section, "blocks");
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // ---- outputs ------------------------------------------------------------

  struct get_outputs_out
  {
    std::uint64_t amount = 0; // 0 for RingCT outputs
    // Unique only together with amount: index 5 exists once under amount 0 and again under any
    // other amount with more than five outputs.
    std::uint64_t index = 0;  // global index among the outputs of that amount

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(amount)
      KV_SERIALIZE(index)
    END_KV_SERIALIZE_MAP()
  };

  // Looks up outputs by amount and index, for instance to fetch the members of a ring.
  struct COMMAND_RPC_GET_OUTPUTS_BIN
  {
    struct request_t : rpc_paid_request
    {
      std::vector<get_outputs_out> outputs;
      bool get_txid = false; // the node's default is true: set it, or "false" is sent

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(outputs)
        KV_SERIALIZE_OPT(get_txid, true)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // Carries neither amount nor index, so position is the only link to the request: outs[i]
    // answers outputs[i]. A caller has to compare the two sizes before pairing them.
    struct out_entry
    {
      crypto::public_key key{};
      rct::key mask{};
      bool unlocked = false;
      std::uint64_t height = 0;
      // Of use only if the request set get_txid; otherwise a zero hash here says nothing about the
      // output.
      crypto::hash txid{};

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE_VAL_POD_AS_BLOB(key)
        KV_SERIALIZE_VAL_POD_AS_BLOB(mask)
        KV_SERIALIZE(unlocked)
        KV_SERIALIZE(height)
        KV_SERIALIZE_VAL_POD_AS_BLOB(txid)
      END_KV_SERIALIZE_MAP()
    };

    struct response_t : rpc_paid_response
    {
      std::vector<out_entry> outs; // one per requested output, in request order

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(outs)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // Per-block counts as "compressed_data": each count as its minimal 7-bit
  // groups, low group first, the top bit marking a group that has a successor.
  std::string compress_output_counts(const std::vector<std::uint64_t>& counts);
  // Throws std::runtime_error "Error decompressing data" (after logging it)
  // on a non-minimal group or a value past 64 bits; a string that ends inside
  // a value yields the bits read so far as its last count.
  std::vector<std::uint64_t> decompress_output_counts(const std::string& data);

  // Asks how many outputs of given amounts each block holds. Three reply forms exist for the
  // counts, and the loading code turns each of them into the same vector.
  struct COMMAND_RPC_GET_OUTPUT_DISTRIBUTION
  {
    struct request_t : rpc_paid_request
    {
      // Amount 0 asks for the RingCT outputs, as in get_outputs_out.
      std::vector<std::uint64_t> amounts;
      std::uint64_t from_height = 0;
      std::uint64_t to_height = 0; // 0: up to the top
      // The reply has no matching flag: the caller has to remember whether it asked for running
      // totals or for counts per block.
      bool cumulative = false;
      bool binary = false; // the node's default is true: set it, or "false" is sent
      // Takes effect together with binary: the reply's map looks at its own compress flag only
      // when its binary flag is set.
      bool compress = false;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(amounts)
        KV_SERIALIZE_OPT(from_height, (std::uint64_t)0)
        KV_SERIALIZE_OPT(to_height, (std::uint64_t)0)
        KV_SERIALIZE_OPT(cumulative, false)
        KV_SERIALIZE_OPT(binary, true)
        KV_SERIALIZE_OPT(compress, false)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // The vector has the same name as the structure. C++ allows this only while the structure
    // declares no constructor, so adding one here would not compile.
    struct distribution
    {
      std::vector<std::uint64_t> distribution; // the counts, decoded whatever their form
      std::uint64_t start_height = 0;
      std::uint64_t base = 0;
      std::uint64_t amount = 0;
      // Filled on loading and then decoded into distribution. Storing does not look at it, so
      // setting it by hand has no effect on what is sent.
      std::string compressed_data; // only the carrier of the compressed form
      bool binary = false;
      bool compress = false;

      // The two flags, read first, pick one of three forms of the counts.
      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(amount)
        KV_SERIALIZE(start_height)
        KV_SERIALIZE(binary)
        KV_SERIALIZE(compress)
        if (!this_ref.binary)
        {
          // The plain form, an array of numbers. It is also what a reply without the two flags is
          // read as, since both are then false.
          KV_SERIALIZE(distribution)
        }
        else if (this_ref.compress)
        {
          // Must be if constexpr: this_ref is const when storing, so the assignment to
          // distribution in the loading branch would not compile.
          if constexpr (is_store)
          {
            // Set straight from the counts because the const structure cannot take the text first.
            // Counts 1 and 300 become the three bytes 01 ac 02: 300 has the low group 0x2c, marked
            // as 0xac, and the high group 2.
            stg.set_value("compressed_data", compress_output_counts(this_ref.distribution), hparent_section);
          }
          else
          {
            // The decoder throws on malformed text, so loading a reply of this form can end in
            // std::runtime_error and not just in a false result.
            KV_SERIALIZE(compressed_data)
            this_ref.distribution = decompress_output_counts(this_ref.compressed_data);
          }
        }
        else
        {
          // Raw 8-byte values in one string: counts 1 and 300 take 16 bytes. The entry name is
          // that of the plain form but its kind differs, so the flags must be known before it is
          // read.
          KV_SERIALIZE_CONTAINER_POD_AS_BLOB(distribution)
        }
        // Bound outside the branches, as it belongs to all three forms.
        KV_SERIALIZE(base)
      END_KV_SERIALIZE_MAP()
    };

    struct response_t : rpc_paid_response
    {
      std::vector<distribution> distributions; // one per requested amount

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(distributions)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // ---- transactions and the pool ------------------------------------------

  struct COMMAND_RPC_SEND_RAW_TX
  {
    struct request_t : rpc_paid_request
    {
      // Hex text, two characters per byte of the transaction.
      std::string tx_as_hex;
      bool do_not_relay = false;
      bool do_sanity_checks = false; // the node's default is true: set it, or "false" is sent

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(tx_as_hex)
        KV_SERIALIZE_OPT(do_not_relay, false)
        KV_SERIALIZE_OPT(do_sanity_checks, true)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // The flags give the cause of a refusal in a form that code can test; reason is the text for
    // people.
    struct response_t : rpc_paid_response
    {
      std::string reason;
      // This and the flags below are also false when the node leaves them out. All of them being
      // false is therefore no proof of acceptance; status decides.
      bool not_relayed = false;
      bool low_mixin = false;
      bool double_spend = false;
      bool invalid_input = false;
      bool invalid_output = false;
      bool too_big = false;
      bool overspend = false;
      bool fee_too_low = false;
      bool too_few_outputs = false;
      bool sanity_check_failed = false;
      bool tx_extra_too_big = false;
      bool nonzero_unlock_time = false;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(reason)
        KV_SERIALIZE(not_relayed)
        KV_SERIALIZE(low_mixin)
        KV_SERIALIZE(double_spend)
        KV_SERIALIZE(invalid_input)
        KV_SERIALIZE(invalid_output)
        KV_SERIALIZE(too_big)
        KV_SERIALIZE(overspend)
        KV_SERIALIZE(fee_too_low)
        KV_SERIALIZE(too_few_outputs)
        KV_SERIALIZE(sanity_check_failed)
        KV_SERIALIZE(tx_extra_too_big)
        KV_SERIALIZE(nonzero_unlock_time)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // Sent to a light-wallet server, which scans with the view key it is given.
  struct COMMAND_RPC_SUBMIT_RAW_TX
  {
    // Not derived from rpc_paid_request: this server gets no "client" entry, only the three texts
    // below.
    struct request_t
    {
      std::string address;
      std::string view_key;
      std::string tx;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(address)
        KV_SERIALIZE(view_key)
        KV_SERIALIZE(tx)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // Does not use the common reply either: there is no untrusted flag or balance, and failures
    // are explained in error. Code that compares status with CORE_RPC_STATUS_OK alone would reject
    // a "success".
    struct response_t
    {
      std::string status; // "OK" or "success" on success
      std::string error;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(status)
        KV_SERIALIZE(error)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // Fetches transactions by hash, whether they are mined or still in the pool; the entry tells
  // which of the two applies.
  struct COMMAND_RPC_GET_TRANSACTIONS
  {
    struct request_t : rpc_paid_request
    {
      std::vector<std::string> txs_hashes;
      bool decode_as_json = false;
      bool prune = false;
      // Asks for the two parts of a transaction apart, which the reply carries as pruned_as_hex
      // and prunable_as_hex instead of as_hex.
      bool split = false;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(txs_hashes)
        KV_SERIALIZE(decode_as_json)
        KV_SERIALIZE_OPT(prune, false)
        KV_SERIALIZE_OPT(split, false)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // One transaction of the reply. Several members hold the same transaction in different forms,
    // and those the node did not fill stay empty, so test for empty text before decoding.
    struct entry
    {
      std::string tx_hash;
      std::string as_hex;
      std::string pruned_as_hex;
      std::string prunable_as_hex;
      std::string prunable_hash;
      std::string as_json;
      bool in_pool = false;
      bool double_spend_seen = false;
      // Stays 0 for a pool transaction, where it is not read at all. Test in_pool first, or such a
      // transaction looks as if it were in block 0.
      std::uint64_t block_height = 0;
      std::uint64_t confirmations = 0;
      std::uint64_t block_timestamp = 0;
      std::uint64_t received_timestamp = 0;
      std::vector<std::uint64_t> output_indices;
      bool relayed = false;

      // "in_pool", read first, decides which of the two groups exists.
      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(tx_hash)
        KV_SERIALIZE(as_hex)
        KV_SERIALIZE(pruned_as_hex)
        KV_SERIALIZE(prunable_as_hex)
        KV_SERIALIZE(prunable_hash)
        KV_SERIALIZE(as_json)
        KV_SERIALIZE(in_pool)
        KV_SERIALIZE(double_spend_seen)
        if (!this_ref.in_pool)
        {
          // These four exist only for a mined transaction: a pool transaction has no block and its
          // outputs have no global indices yet.
          KV_SERIALIZE(block_height)
          KV_SERIALIZE(confirmations)
          KV_SERIALIZE(block_timestamp)
          KV_SERIALIZE(output_indices)
        }
        else
        {
          // Only the pool group has these two, so for a mined transaction relayed is false and
          // received_timestamp 0 whatever happened earlier.
          KV_SERIALIZE(relayed)
          KV_SERIALIZE(received_timestamp)
        }
      END_KV_SERIALIZE_MAP()
    };

    struct response_t : rpc_paid_response
    {
      std::vector<std::string> txs_as_hex;
      std::vector<std::string> txs_as_json;
      // Hashes the node did not find are listed here, so txs can be shorter than the request.
      // Match entries by tx_hash, not by position.
      std::vector<std::string> missed_tx;
      std::vector<entry> txs;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(txs_as_hex)
        KV_SERIALIZE(txs_as_json)
        KV_SERIALIZE(txs)
        KV_SERIALIZE(missed_tx)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_IS_KEY_IMAGE_SPENT
  {
    struct request_t : rpc_paid_request
    {
      // Hex texts. The reply does not repeat them, so spent_status is matched to this list by
      // position.
      std::vector<std::string> key_images;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(key_images)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      // An int and not a bool because the node has more than one value for spent; compare with 0,
      // not with 1.
      std::vector<int> spent_status; // 0 unspent, any other value spent

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(spent_status)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // Sent as JSON despite its path.
  struct COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN
  {
    struct request_t : rpc_paid_request
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      // Even inside JSON the hashes form one string of raw 32-byte values, not a list of hex
      // texts.
      std::vector<crypto::hash> tx_hashes;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE_CONTAINER_POD_AS_BLOB(tx_hashes)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // ---- node information, mining, public nodes -----------------------------

  struct COMMAND_RPC_GET_INFO
  {
    // Adds no field of its own; the map passes on "client" so that the call can be charged.
    struct request_t : rpc_paid_request
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      std::uint64_t height = 0;
      std::uint64_t target_height = 0;
      // The low 64 bits of a 128-bit number whose high 64 bits are in difficulty_top64: a top of 1
      // and a low part of 5 mean 2^64 + 5. wide_difficulty holds the whole number as text. The
      // cumulative difficulty is split in the same way.
      std::uint64_t difficulty = 0;
      std::string wide_difficulty;
      std::uint64_t difficulty_top64 = 0;
      std::uint64_t target = 0;
      std::uint64_t tx_count = 0;
      std::uint64_t tx_pool_size = 0;
      std::uint64_t alt_blocks_count = 0;
      std::uint64_t outgoing_connections_count = 0;
      std::uint64_t incoming_connections_count = 0;
      std::uint64_t rpc_connections_count = 0;
      std::uint64_t white_peerlist_size = 0;
      std::uint64_t grey_peerlist_size = 0;
      bool mainnet = false;
      bool testnet = false;
      bool stagenet = false;
      std::string nettype;
      std::string top_block_hash;
      std::uint64_t cumulative_difficulty = 0;
      std::string wide_cumulative_difficulty;
      std::uint64_t cumulative_difficulty_top64 = 0;
      std::uint64_t block_size_limit = 0;
      // Optional in the map with 0 as its default, so 0 means that the node gave no weight limit;
      // block_size_limit is then the figure left. block_weight_median and block_size_median form
      // the same kind of pair.
      std::uint64_t block_weight_limit = 0;
      std::uint64_t block_size_median = 0;
      std::uint64_t block_weight_median = 0;
      std::uint64_t adjusted_time = 0;
      std::uint64_t start_time = 0;
      std::uint64_t free_space = 0;
      bool offline = false;
      std::string bootstrap_daemon_address;
      // The node's own height. The plain height may come from the bootstrap daemon while the node
      // is still catching up, so the two can differ.
      std::uint64_t height_without_bootstrap = 0;
      bool was_bootstrap_ever_used = false;
      std::uint64_t database_size = 0;
      bool update_available = false;
      bool busy_syncing = false;
      std::string version;
      bool synchronized = false;
      bool restricted = false;

      // No line here depends on an earlier one, and entries are found by name, so unlike the maps
      // with branches this one may be reordered.
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(height)
        KV_SERIALIZE(target_height)
        KV_SERIALIZE(difficulty)
        KV_SERIALIZE(wide_difficulty)
        KV_SERIALIZE(difficulty_top64)
        KV_SERIALIZE(target)
        KV_SERIALIZE(tx_count)
        KV_SERIALIZE(tx_pool_size)
        KV_SERIALIZE(alt_blocks_count)
        KV_SERIALIZE(outgoing_connections_count)
        KV_SERIALIZE(incoming_connections_count)
        KV_SERIALIZE(rpc_connections_count)
        KV_SERIALIZE(white_peerlist_size)
        KV_SERIALIZE(grey_peerlist_size)
        KV_SERIALIZE(mainnet)
        KV_SERIALIZE(testnet)
        KV_SERIALIZE(stagenet)
        KV_SERIALIZE(nettype)
        KV_SERIALIZE(top_block_hash)
        KV_SERIALIZE(cumulative_difficulty)
        KV_SERIALIZE(wide_cumulative_difficulty)
        KV_SERIALIZE(cumulative_difficulty_top64)
        KV_SERIALIZE(block_size_limit)
        KV_SERIALIZE_OPT(block_weight_limit, (std::uint64_t)0)
        KV_SERIALIZE(block_size_median)
        KV_SERIALIZE_OPT(block_weight_median, (std::uint64_t)0)
        KV_SERIALIZE(adjusted_time)
        KV_SERIALIZE(start_time)
        KV_SERIALIZE(free_space)
        KV_SERIALIZE(offline)
        KV_SERIALIZE(bootstrap_daemon_address)
        KV_SERIALIZE(height_without_bootstrap)
        KV_SERIALIZE(was_bootstrap_ever_used)
        KV_SERIALIZE(database_size)
        KV_SERIALIZE(update_available)
        KV_SERIALIZE(busy_syncing)
        KV_SERIALIZE(version)
        KV_SERIALIZE(synchronized)
        KV_SERIALIZE(restricted)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_START_MINING
  {
    struct request_t
    {
      std::string miner_address;
      // 64 bits wide here but 32 bits in the mining status reply; each width is the kind of its
      // own wire entry, so the two must not be aligned.
      std::uint64_t threads_count = 0;
      bool do_background_mining = false;
      bool ignore_battery = false;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(miner_address)
        KV_SERIALIZE(threads_count)
        KV_SERIALIZE(do_background_mining)
        KV_SERIALIZE(ignore_battery)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_basic_response
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_basic_response)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_STOP_MINING
  {
    // No fields, yet the empty map is needed: the structure is still sent as a section like any
    // other request.
    struct request_t
    {
      BEGIN_KV_SERIALIZE_MAP()
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_basic_response
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_basic_response)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_MINING_STATUS
  {
    struct request_t
    {
      BEGIN_KV_SERIALIZE_MAP()
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // A snapshot of the miner. difficulty, wide_difficulty and difficulty_top64 split one number
    // in the way described for the node information.
    struct response_t : rpc_basic_response
    {
      bool active = false;
      std::uint64_t speed = 0;
      std::uint32_t threads_count = 0;
      std::string address;
      std::string pow_algorithm;
      bool is_background_mining_enabled = false;
      std::uint8_t bg_idle_threshold = 0;
      std::uint8_t bg_min_idle_seconds = 0;
      bool bg_ignore_battery = false;
      std::uint8_t bg_target = 0;
      std::uint32_t block_target = 0;
      std::uint64_t block_reward = 0;
      std::uint64_t difficulty = 0;
      std::string wide_difficulty;
      std::uint64_t difficulty_top64 = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_basic_response)
        KV_SERIALIZE(active)
        KV_SERIALIZE(speed)
        KV_SERIALIZE(threads_count)
        KV_SERIALIZE(address)
        KV_SERIALIZE(pow_algorithm)
        KV_SERIALIZE(is_background_mining_enabled)
        KV_SERIALIZE(bg_idle_threshold)
        KV_SERIALIZE(bg_min_idle_seconds)
        KV_SERIALIZE(bg_ignore_battery)
        KV_SERIALIZE(bg_target)
        KV_SERIALIZE(block_target)
        KV_SERIALIZE(block_reward)
        KV_SERIALIZE(difficulty)
        KV_SERIALIZE(wide_difficulty)
        KV_SERIALIZE(difficulty_top64)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_SAVE_BC
  {
    struct request_t
    {
      BEGIN_KV_SERIALIZE_MAP()
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // Only the common entries: whether the save worked can be read from status alone.
    struct response_t : rpc_basic_response
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_basic_response)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct public_node
  {
    std::string host;
    std::uint64_t last_seen = 0;
    std::uint16_t rpc_port = 0;
    // The price side of a node that asks for payment. An entry that leaves it out reads as 0.
    std::uint32_t rpc_credits_per_hash = 0;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(host)
      KV_SERIALIZE(last_seen)
      KV_SERIALIZE(rpc_port)
      KV_SERIALIZE(rpc_credits_per_hash)
    END_KV_SERIALIZE_MAP()
  };

  struct COMMAND_RPC_GET_PUBLIC_NODES
  {
    // Each of the first two flags asks for the reply list of the same name. The kinds differ, a
    // bool here and an array of nodes there.
    struct request_t
    {
      bool gray = false;
      bool white = false; // the node's default is true: set it, or "false" is sent
      bool include_blocked = false;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE_OPT(gray, false)
        KV_SERIALIZE_OPT(white, true)
        KV_SERIALIZE_OPT(include_blocked, false)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_basic_response
    {
      std::vector<public_node> gray;
      std::vector<public_node> white;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_basic_response)
        KV_SERIALIZE(gray)
        KV_SERIALIZE(white)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // ---- JSON-RPC methods: version, forks, fees, histogram, backlog ---------

  struct COMMAND_RPC_GET_VERSION
  {
    struct request_t
    {
      BEGIN_KV_SERIALIZE_MAP()
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // A version holds from its height until the next entry's height. With version 15 at 100 and
    // version 16 at 200, block 150 belongs to 15 and block 200 to 16.
    struct hard_fork_entry
    {
      std::uint8_t hf_version = 0;
      std::uint64_t height = 0; // where that version starts

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(hf_version)
        KV_SERIALIZE(height)
      END_KV_SERIALIZE_MAP()
    };

    struct response_t : rpc_basic_response
    {
      std::uint32_t version = 0;
      bool release = false;
      // Optional, with 0 as the default: 0 means that the node did not tell its height, not that
      // its chain is empty. The same goes for target_height.
      std::uint64_t current_height = 0;
      std::uint64_t target_height = 0;
      // Loading does not sort the list, so code that needs rising heights has to check or sort it
      // first.
      std::vector<hard_fork_entry> hard_forks; // in the node's order

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_basic_response)
        KV_SERIALIZE(version)
        KV_SERIALIZE(release)
        KV_SERIALIZE_OPT(current_height, (std::uint64_t)0)
        KV_SERIALIZE_OPT(target_height, (std::uint64_t)0)
        KV_SERIALIZE(hard_forks)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_HARD_FORK_INFO
  {
    struct request_t : rpc_paid_request
    {
      std::uint8_t version = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(version)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      std::uint8_t version = 0;
      bool enabled = false;
      std::uint32_t window = 0;
      // Read together with window and threshold: votes counts blocks among the last window ones
      // and is measured against threshold.
      std::uint32_t votes = 0;
      std::uint32_t threshold = 0;
      // A version number like version above, not a yes or no, despite its name; hence the 8-bit
      // integer.
      std::uint8_t voting = 0;
      std::uint32_t state = 0;
      std::uint64_t earliest_height = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(version)
        KV_SERIALIZE(enabled)
        KV_SERIALIZE(window)
        KV_SERIALIZE(votes)
        KV_SERIALIZE(threshold)
        KV_SERIALIZE(voting)
        KV_SERIALIZE(state)
        KV_SERIALIZE(earliest_height)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_GET_BASE_FEE_ESTIMATE
  {
    struct request_t : rpc_paid_request
    {
      // How many further blocks the estimate should hold for, which leaves the caller time to
      // build and send the transaction.
      std::uint64_t grace_blocks = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(grace_blocks)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      std::uint64_t fee = 0;
      // The member starts at 0 while the map names 1 as the default. 1 is the neutral step, as
      // rounding a fee to a multiple of 1 leaves it unchanged, whereas 0 cannot be divided by.
      std::uint64_t quantization_mask = 0;
      // Empty when the node does not send the list, so test that before indexing it; fee is then
      // the only estimate.
      std::vector<std::uint64_t> fees;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(fee)
        KV_SERIALIZE_OPT(quantization_mask, (std::uint64_t)1)
        KV_SERIALIZE(fees)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_GET_OUTPUT_HISTOGRAM
  {
    struct request_t : rpc_paid_request
    {
      std::vector<std::uint64_t> amounts;
      std::uint64_t min_count = 0;
      std::uint64_t max_count = 0;
      bool unlocked = false;
      std::uint64_t recent_cutoff = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(amounts)
        KV_SERIALIZE(min_count)
        KV_SERIALIZE(max_count)
        KV_SERIALIZE(unlocked)
        KV_SERIALIZE(recent_cutoff)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // The counts for one amount. The entry names its amount, so it can be matched to the request
    // without relying on position.
    struct histogram_entry
    {
      std::uint64_t amount = 0;
      std::uint64_t total_instances = 0;
      std::uint64_t unlocked_instances = 0;
      std::uint64_t recent_instances = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(amount)
        KV_SERIALIZE(total_instances)
        KV_SERIALIZE(unlocked_instances)
        KV_SERIALIZE(recent_instances)
      END_KV_SERIALIZE_MAP()
    };

    struct response_t : rpc_paid_response
    {
      std::vector<histogram_entry> histogram;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(histogram)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // One pooled transaction as the backlog blob carries it: three 64-bit
  // values, least significant byte first, back to back. The layout is the
  // wire format.
  struct tx_backlog_entry
  {
    // The members have no default values, unlike those of the other structures: the record is
    // copied as raw bytes and stays a trivial type. An entry made by hand must have all three set.
    std::uint64_t weight;
    std::uint64_t fee;          // atomic units
    std::uint64_t time_in_pool; // seconds; 0 when the receive time lies ahead
  };
  // Three values of 8 bytes give 24, so ten records make a 240-byte string. A new member or
  // padding stops the build here before it can shift every record after the first.
  static_assert(sizeof(tx_backlog_entry) == 24, "a backlog record is 24 bytes on the wire");

  struct COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG
  {
    struct request_t : rpc_paid_request
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      // One string of raw records, so its length gives their number: 72 bytes are three
      // transactions.
      std::vector<tx_backlog_entry> backlog;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE_CONTAINER_POD_AS_BLOB(backlog)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // ---- JSON-RPC methods: block headers ------------------------------------

  // The node's texts, kept as sent: nothing checks the hashes or wide
  // difficulties on load.
  struct block_header_response
  {
    std::uint8_t major_version = 0;
    std::uint8_t minor_version = 0;
    std::uint64_t timestamp = 0;
    std::string prev_hash;
    std::uint32_t nonce = 0;
    bool orphan_status = false;
    std::uint64_t height = 0;
    std::uint64_t depth = 0;
    std::string hash;
    // The low half of a 128-bit value; difficulty_top64 has the high half. Using this member alone
    // is right only while the top is 0. The cumulative difficulty below follows the same scheme.
    std::uint64_t difficulty = 0;
    std::string wide_difficulty;
    std::uint64_t difficulty_top64 = 0;
    std::uint64_t cumulative_difficulty = 0;
    std::string wide_cumulative_difficulty;
    std::uint64_t cumulative_difficulty_top64 = 0;
    std::uint64_t reward = 0;
    std::uint64_t block_size = 0;
    // Optional, 0 when the node does not send it; block_size is then the figure to go by.
    std::uint64_t block_weight = 0;
    std::uint64_t num_txes = 0;
    // Stays empty unless the request set fill_pow_hash, so empty text is no sign of a bad block.
    std::string pow_hash;
    std::uint64_t long_term_weight = 0;
    std::string miner_tx_hash;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(major_version)
      KV_SERIALIZE(minor_version)
      KV_SERIALIZE(timestamp)
      KV_SERIALIZE(prev_hash)
      KV_SERIALIZE(nonce)
      KV_SERIALIZE(orphan_status)
      KV_SERIALIZE(height)
      KV_SERIALIZE(depth)
      KV_SERIALIZE(hash)
      KV_SERIALIZE(difficulty)
      KV_SERIALIZE(wide_difficulty)
      KV_SERIALIZE(difficulty_top64)
      KV_SERIALIZE(cumulative_difficulty)
      KV_SERIALIZE(wide_cumulative_difficulty)
      KV_SERIALIZE(cumulative_difficulty_top64)
      KV_SERIALIZE(reward)
      KV_SERIALIZE(block_size)
      KV_SERIALIZE_OPT(block_weight, (std::uint64_t)0)
      KV_SERIALIZE(num_txes)
      KV_SERIALIZE(pow_hash)
      KV_SERIALIZE_OPT(long_term_weight, (std::uint64_t)0)
      KV_SERIALIZE(miner_tx_hash)
    END_KV_SERIALIZE_MAP()
  };

  struct COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT
  {
    struct request_t : rpc_paid_request
    {
      std::uint64_t height = 0;
      // Off by default because the node has to compute a proof-of-work hash for the header, which
      // is slow compared with looking up the other fields.
      bool fill_pow_hash = false;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(height)
        KV_SERIALIZE_OPT(fill_pow_hash, false)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      // Bound as a section of its own under "block_header" and not chained like the base, so its
      // height and hash do not mix with the reply's common entries.
      block_header_response block_header;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(block_header)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_GET_BLOCK_HEADERS_RANGE
  {
    struct request_t : rpc_paid_request
    {
      std::uint64_t start_height = 0;
      // As both ends count, 10 to 12 asks for three headers and equal heights ask for one. The
      // expected number is end_height - start_height + 1.
      std::uint64_t end_height = 0; // inclusive
      bool fill_pow_hash = false;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(start_height)
        KV_SERIALIZE(end_height)
        KV_SERIALIZE_OPT(fill_pow_hash, false)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t : rpc_paid_response
    {
      // Loading compares neither the number nor the heights of the headers with the request; a
      // caller that indexes by height has to do that first.
      std::vector<block_header_response> headers; // in the node's order

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(headers)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  // ---- JSON-RPC methods: paid access --------------------------------------

  // Hex texts stay as received; decoding and checking them is the caller's work.
  struct COMMAND_RPC_ACCESS_INFO
  {
    // No field beyond "client", which tells the node whose balance and work are meant.
    struct request_t : rpc_paid_request
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // Everything needed to earn credits: the caller searches for a nonce for hashing_blob that
    // meets diff, then sends it with cookie through COMMAND_RPC_ACCESS_SUBMIT_NONCE.
    struct response_t : rpc_paid_response
    {
      std::string hashing_blob;
      std::uint64_t seed_height = 0;
      std::string seed_hash;
      std::string next_seed_hash;
      std::uint32_t cookie = 0; // handed back with the nonce
      std::uint64_t diff = 0;
      // What one accepted nonce pays. The balance itself is in the inherited credits.
      std::uint64_t credits_per_hash_found = 0;
      std::uint64_t height = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
        KV_SERIALIZE(hashing_blob)
        KV_SERIALIZE(seed_height)
        KV_SERIALIZE(seed_hash)
        KV_SERIALIZE(next_seed_hash)
        KV_SERIALIZE(cookie)
        KV_SERIALIZE(diff)
        KV_SERIALIZE(credits_per_hash_found)
        KV_SERIALIZE(height)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_ACCESS_SUBMIT_NONCE
  {
    struct request_t : rpc_paid_request
    {
      std::uint32_t nonce = 0;
      // Must be the cookie from the same COMMAND_RPC_ACCESS_INFO reply as the hashed blob, as it
      // ties the nonce to that piece of work.
      std::uint32_t cookie = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_request)
        KV_SERIALIZE(nonce)
        KV_SERIALIZE(cookie)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // Adds nothing to the common reply: status tells whether the nonce was accepted, and credits
    // is the balance afterwards.
    struct response_t : rpc_paid_response
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(rpc_paid_response)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };
}

// These methods' refused replies have always been reported under
// "serialization"; operators' log filters count on it.
namespace larch
{
namespace json_rpc
{
  // Keyed by response_t, the structure with the map, and not by the response wrapper, which is a
  // different type and would not match. A specialization must be declared before the template is
  // first used with its type, so it stands here beside the structures.
  template<>
  struct reply_log_category<cryptonote::COMMAND_RPC_GET_INFO::response_t>
  {
    static constexpr const char* value = "serialization";
  };
  // Covers the request for work only; COMMAND_RPC_ACCESS_SUBMIT_NONCE has no specialization and
  // takes what the primary template gives.
  template<>
  struct reply_log_category<cryptonote::COMMAND_RPC_ACCESS_INFO::response_t>
  {
    static constexpr const char* value = "serialization";
  };
  template<>
  struct reply_log_category<cryptonote::COMMAND_RPC_GET_VERSION::response_t>
  {
    static constexpr const char* value = "serialization";
  };
  template<>
  struct reply_log_category<cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response_t>
  {
    static constexpr const char* value = "serialization";
  };
  // The range call for headers is not listed, so the two header calls can report under different
  // categories.
  template<>
  struct reply_log_category<cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response_t>
  {
    static constexpr const char* value = "serialization";
  };
}
}

#pragma pop_macro("CORVAN_DEFAULT_LOG_CATEGORY")
