// Construction of the message store.
#include "wallet/message_store.h"

#include <utility>

namespace mms
{
  message_store::message_store(std::unique_ptr<larch::net_utils::http::abstract_http_client> http_client)
    : m_active(false),
      m_num_authorized_signers(0),
      m_num_required_signers(0),
      m_send_automatically(false),
      // No network until a group is started or read from its file.
      m_nettype(static_cast<cryptonote::network_type>(255)),
      m_signers(),
      m_messages(),
      m_next_id(1),
      m_filename(),
      m_transporter(std::move(http_client)),
      m_run(true)
  {
  }
}
