// Construction of the PyBitmessage transport.
#include "wallet/message_transporter.h"

#include <string>
#include <utility>

#include "net/net_parse_helpers.h"

namespace mms
{
  message_transporter::message_transporter(std::unique_ptr<larch::net_utils::http::abstract_http_client> http_client)
    : m_http_client(std::move(http_client)), m_bitmessage_url(), m_bitmessage_login(), m_run(true)
  {
  }

  void message_transporter::set_options(const std::string &bitmessage_address,
                                        const larch::wipeable_string &bitmessage_login)
  {
    m_bitmessage_url = bitmessage_address;
    m_bitmessage_login = bitmessage_login;
    larch::net_utils::http::url_content address_parts;
    // A text that is no URL still leaves its parts as far as they were read.
    larch::net_utils::parse_url(m_bitmessage_url, address_parts);
    if (address_parts.port == 0)
      address_parts.port = 8442;
    m_http_client->set_server(address_parts.host, std::to_string(address_parts.port), boost::none,
                              larch::net_utils::ssl_options_t(larch::net_utils::ssl_support_t::autodetect));
  }
}
