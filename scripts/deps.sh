#!/usr/bin/env bash
# Installs what building and testing veskorin needs on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev libboost-dev
  libpcap-dev libcli11-dev nlohmann-json3-dev libfmt-dev
  libnetfilter-queue-dev libmnl-dev libsystemd-dev
  g++-mipsel-linux-gnu qemu-user
  iptables nftables iproute2 iputils-ping
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
