// The look at the rings of freshly built transactions before the user is
// asked to confirm them: the daemon must confirm every ring member, and
// inputs of one transaction that come from one transaction or from nearby
// blocks are pointed out, since an observer can link such inputs.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "simplewallet/shell_log_categories.h"
#include "simplewallet/simplewallet.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // Daemons before RPC 1.4 cannot say which transaction an output came
    // from; with them there is nothing to review.
    constexpr uint32_t ring_review_min_rpc_version = (1u << 16) | 4u;
    constexpr std::chrono::milliseconds ring_review_timeout{15000};
    // Real outputs created fewer blocks apart than this are likely to be
    // told apart from the decoys as spent together.
    constexpr uint64_t ring_review_close_blocks = 5;

    // The source whose real member is the output `spent`; the last one wins,
    // as the builder keeps the sources in the order of the inputs.
    const tx_source_entry *source_spending(const std::vector<tx_source_entry> &sources,
                                           const crypto::public_key &spent)
    {
      const tx_source_entry *found = nullptr;
      for (const tx_source_entry &src : sources)
        if (src.real_output < src.outputs.size() &&
            rct::rct2pk(src.outputs[src.real_output].second.dest) == spent)
          found = &src;
      return found;
    }

    struct ring_review_origin
    {
      uint64_t height = 0;
      crypto::hash txid{};
    };
  }

  bool simple_wallet::review_ring_members(const std::vector<tools::wallet2::pending_tx> &ptx_vector,
                                          std::ostream &ostr, bool verbose)
  {
    uint32_t version = 0;
    if (!try_connect_to_daemon(false, &version))
    {
      tools::fail_msg_writer() << tr("failed to connect to daemon");
      return false;
    }
    if (version < ring_review_min_rpc_version)
      return true;

    std::string err;
    const uint64_t blockchain_height = get_daemon_blockchain_height(err);
    if (!err.empty())
    {
      tools::fail_msg_writer() << tr("failed to get blockchain height: ") << err;
      return false;
    }

    for (size_t n = 0; n < ptx_vector.size(); ++n)
    {
      const tools::wallet2::pending_tx &ptx = ptx_vector[n];
      const transaction &tx = ptx.tx;
      const tools::wallet2::tx_construction_data &cd = ptx.construction_data;
      if (verbose)
        ostr << boost::format(tr("\nTransaction %llu/%llu: txid=%s")) % static_cast<unsigned long long>(n + 1) %
                    static_cast<unsigned long long>(ptx_vector.size()) %
                    ("<" + larch::to_hex::string(larch::as_byte_span(get_transaction_hash(tx))) + ">");

      std::vector<ring_review_origin> origins;
      for (size_t i = 0; i < tx.vin.size(); ++i)
      {
        if (tx.vin[i].type() != typeid(txin_to_key))
          continue;
        const txin_to_key &in_key = boost::get<txin_to_key>(tx.vin[i]);

        // A list of construction data shorter than the inputs, or a real
        // member outside the ring, is data this review cannot vouch for.
        const tx_source_entry *src = nullptr;
        if (i < cd.selected_transfers.size())
          src = source_spending(cd.sources,
                                m_wallet->get_transfer_details(cd.selected_transfers[i]).get_public_key());
        if (!src || src->real_output >= in_key.key_offsets.size())
        {
          tools::fail_msg_writer() << tr("failed to find construction data for tx input");
          return false;
        }
        if (verbose)
          ostr << boost::format(tr("\nInput %llu/%llu (%s): amount=%s")) % static_cast<unsigned long long>(i + 1) %
                      static_cast<unsigned long long>(tx.vin.size()) %
                      larch::to_hex::string(larch::as_byte_span(in_key.k_image)) % print_money(src->amount);

        COMMAND_RPC_GET_OUTPUTS_BIN::request req{};
        COMMAND_RPC_GET_OUTPUTS_BIN::response res{};
        for (uint64_t index : relative_output_offsets_to_absolute(in_key.key_offsets))
          req.outputs.push_back({in_key.amount, index});
        req.get_txid = true;
        bool received = false;
        {
          const std::lock_guard<std::recursive_mutex> lock(m_wallet->daemon_rpc_mutex());
          req.client = m_wallet->get_client_signature();
          // An offline wallet sends nothing: the lookup counts as failed.
          received = !m_wallet->is_offline() &&
                     larch::net_utils::invoke_http_bin("/get_outs.bin", req, res, m_wallet->http_client(),
                                                       ring_review_timeout, "POST", shell_conversion_log_category);
        }
        err = interpret_rpc_response(received, res.status);
        if (!err.empty())
        {
          tools::fail_msg_writer() << tr("failed to get output: ") << err;
          return false;
        }
        if (res.outs.size() != req.outputs.size())
        {
          tools::fail_msg_writer() << tr("daemon returned an invalid number of outputs");
          return false;
        }

        std::vector<uint64_t> heights;
        heights.reserve(res.outs.size());
        for (const auto &out : res.outs)
        {
          if (out.height >= blockchain_height)
          {
            tools::fail_msg_writer()
                << tr("output key's originating block height shouldn't be higher than the blockchain height");
            return false;
          }
          heights.push_back(out.height);
        }
        if (verbose)
          ostr << tr("\nOriginating block heights: ");

        const size_t real = static_cast<size_t>(src->real_output);
        origins.push_back({res.outs[real].height, res.outs[real].txid});

        const std::pair<std::string, std::string> rendered =
            render_ring_members(heights, blockchain_height, real);
        if (verbose)
          ostr << rendered.first << "\n|" << rendered.second << "|\n";
      }

      bool same_tx = false, close_height = false;
      for (size_t i = 0; i < origins.size(); ++i)
        for (size_t j = i + 1; j < origins.size(); ++j)
        {
          if (origins[i].txid == origins[j].txid)
            same_tx = true;
          const uint64_t a = origins[i].height, b = origins[j].height;
          if ((a > b ? a - b : b - a) < ring_review_close_blocks)
            close_height = true;
        }
      if (same_tx || close_height)
        ostr << tr("\nWarning: Some input keys being spent are from ")
             << (same_tx ? tr("the same transaction") : tr("blocks that are temporally very close"))
             << tr(", which can break the anonymity of ring signatures. Make sure this is intentional!");
      ostr << '\n';
    }
    return true;
  }
}
