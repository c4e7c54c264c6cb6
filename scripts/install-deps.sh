#!/usr/bin/env bash
# Installs every Debian package the wallet, its tests and its benchmarks need.
# Idempotent and quiet: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build ccache pkg-config g++ clang libclang-rt-14-dev
  libboost-all-dev libssl-dev libunbound-dev liblmdb-dev librandomx-dev
  libeasyloggingpp-dev rapidjson-dev libqrcodegencpp-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev locales valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
