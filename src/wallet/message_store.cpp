// Construction of the message store.
#include "wallet/message_store.h"

#include <utility>

#include "common/command_line.h"
#include "common/i18n.h"
#include "memwipe.h"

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

  namespace
  {
    const char *tr(const char *str) { return i18n_translate(str, "tools::mms"); }
  }

  void message_store::init_options(boost::program_options::options_description &desc_params)
  {
    // PyBitmessage's own API defaults: a local endpoint and its stock login,
    // which the user replaces with the login configured in PyBitmessage.
    const command_line::arg_descriptor<std::string> arg_bitmessage_address = {
        "bitmessage-address", tr("Use PyBitmessage instance at URL <arg>"), "http://localhost:8442/", false};
    const command_line::arg_descriptor<std::string> arg_bitmessage_login = {
        "bitmessage-login", tr("Specify <arg> as username:password for PyBitmessage API"), "username:kelvomit", false};
    command_line::add_arg(desc_params, arg_bitmessage_address);
    command_line::add_arg(desc_params, arg_bitmessage_login);
  }

  void message_store::set_options(const boost::program_options::variables_map &vm)
  {
    const std::string address = vm["bitmessage-address"].as<std::string>();
    std::string &login_text = const_cast<std::string &>(vm["bitmessage-login"].as<std::string>());
    const larch::wipeable_string login(login_text);
    if (!login_text.empty())
      memwipe(&login_text[0], login_text.size());
    set_options(address, login);
  }

  void message_store::set_options(const std::string &bitmessage_address, const larch::wipeable_string &bitmessage_login)
  {
    m_transporter.set_options(bitmessage_address, bitmessage_login);
  }
}
