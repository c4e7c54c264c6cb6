#!/usr/bin/env bash
# Installs what is missing, builds the wallet and starts it; arguments go to the wallet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" TessaldoVarnick-wallet-cli
exec "${CORVAN_BUILD_DIR:-$root/build}/bin/TessaldoVarnick-wallet-cli" "$@"
