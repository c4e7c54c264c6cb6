// Construction of the PyBitmessage transport.
#include "wallet/message_transporter.h"

#include <utility>

namespace mms
{
  message_transporter::message_transporter(std::unique_ptr<larch::net_utils::http::abstract_http_client> http_client)
    : m_http_client(std::move(http_client)), m_bitmessage_url(), m_bitmessage_login(), m_run(true)
  {
  }
}
