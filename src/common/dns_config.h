// The fixed names and addresses of the DNS services: the public resolvers the
// lookups fall back to, the probe name, the root trust anchors, the update
// announcement and checkpoint hosts and the download bases. Users, zone
// operators and the update tooling all depend on these values: they are set
// here once and must never change.
#pragma once

#include <cstddef>

namespace tools
{
  namespace dns_config
  {
    // Public resolvers that validate DNSSEC themselves, asked over TCP only, in
    // this order, when the system's resolvers cannot be trusted to pass
    // signatures through.
    inline constexpr const char *public_resolvers[] = {
      "9.9.9.9",         // Quad9
      "149.112.112.112", // Quad9, second address
      "1.1.1.1",         // Cloudflare
      "1.0.0.1",         // Cloudflare, second address
      "8.8.8.8",         // Google
    };
    inline constexpr std::size_t public_resolver_count = sizeof(public_resolvers) / sizeof(public_resolvers[0]);

    // Carries a signed TXT record: an answer for it that does not validate
    // means the system's path strips or breaks DNSSEC.
    inline constexpr const char probe_name[] = "tessaldovarnick.org";

    // DS records of the root zone's key-signing keys (tags 20326 and 38696,
    // RSA/SHA-256, SHA-256 digests) as IANA publishes them; null-terminated.
    inline constexpr const char *root_trust_anchors[] = {
      ". IN DS 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D\n",
      ". IN DS 38696 8 2 683D2D0ACB8C9B712A1948B27F741219298D0A450D612C483AF444A4C0FB2B16\n",
      nullptr,
    };

    // One announcement host under seven top-level domains, so that no single
    // registry can forge or withhold an update record on its own.
    inline constexpr const char *update_hosts[] = {
      "updates.tessaldovarnick.org",  "updates.tessaldovarnick.net", "updates.tessaldovarnick.com",
      "updates.tessaldovarnick.io",   "updates.tessaldovarnick.info", "updates.tessaldovarnick.ch",
      "updates.tessaldovarnick.de",
    };
    inline constexpr std::size_t update_host_count = sizeof(update_hosts) / sizeof(update_hosts[0]);

    // Checkpoint records: one host for the main network, and four under
    // separate top-level domains for each test network, a majority of which
    // must agree.
    inline constexpr const char *checkpoint_hosts_main[] = {
      "checkpoints.tessaldovarnick.org",
    };
    inline constexpr const char *checkpoint_hosts_test[] = {
      "checkpoints-testnet.tessaldovarnick.org", "checkpoints-testnet.tessaldovarnick.net",
      "checkpoints-testnet.tessaldovarnick.com", "checkpoints-testnet.tessaldovarnick.io",
    };
    inline constexpr const char *checkpoint_hosts_stage[] = {
      "checkpoints-stagenet.tessaldovarnick.org", "checkpoints-stagenet.tessaldovarnick.net",
      "checkpoints-stagenet.tessaldovarnick.com", "checkpoints-stagenet.tessaldovarnick.io",
    };

    // Where a release is linked for the user to fetch, and where the node's
    // own updater fetches it from.
    inline constexpr const char download_base_url[] = "https://downloads.tessaldovarnick.org/cli/";
    inline constexpr const char update_base_url[] = "https://downloads.tessaldovarnick.org/gui/";
  }
}
