// The categories under which the wallet's units log a value of a daemon reply
// or of a stored record that the portable storage refuses to convert.
//
// They travel with each load at run time: the conversion code is one copy
// shared by the whole program, so the default category of the unit that
// reads cannot reach it. Named once here because a batched build compiles
// several of these units as one.
#pragma once

namespace tools
{
  //! The wallet object's units, the light-wallet exchanges, the messaging
  //! transport and the RPC payment code.
  inline constexpr char wallet_conversion_log_category[] = "net.http";

  //! The node RPC proxy.
  inline constexpr char node_rpc_proxy_conversion_log_category[] = "serialization";
}
