#!/usr/bin/env bash
# Installs every Debian package the wallet, its tests and its benchmarks need.
# Idempotent and quiet: apt-get update runs only when something is missing, and
# then one line names what is about to be installed.
set -euo pipefail

packages=(
  cmake ninja-build ccache pkg-config g++ clang libclang-rt-14-dev
  # The Boost components that cmake/dependencies.cmake finds, and the headers
  # of the header-only ones.
  libboost-dev libboost-program-options-dev libboost-serialization-dev libboost-thread-dev
  libboost-chrono-dev libboost-filesystem-dev libboost-locale-dev libboost-regex-dev
  libboost-date-time-dev libboost-system-dev
  libssl-dev openssl ca-certificates libunbound-dev liblmdb-dev librandomx-dev
  libeasyloggingpp-dev rapidjson-dev libqrcodegencpp-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev locales valgrind tmux
  # The QR code test reads the printed code back with zbarimg.
  zbar-tools
  # The DNS tests serve their own signed zones from a private network namespace.
  nsd ldnsutils dns-root-data iproute2
  # The ring database tests read the LMDB files back with the stock tools.
  lmdb-utils curl
  # The legacy-archive tests write their fixtures with Boost's example
  # portable_binary_oarchive, which ships only in the documentation package.
  libboost1.74-doc
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing missing packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
