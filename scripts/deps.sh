#!/usr/bin/env bash
# Installs what building and testing veskorin needs on Debian 12.
#   scripts/deps.sh example   what building and replaying the example needs
#   scripts/deps.sh [test]    all of it, for the test command
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev libboost-dev
  libpcap-dev libcli11-dev nlohmann-json3-dev libfmt-dev
  libnetfilter-queue-dev libmnl-dev libsystemd-dev
  libbpf-dev bpftool
  libnats-dev nats-server
  g++-mipsel-linux-gnu qemu-user
  clang-format
  python3 chromium
  clang libclang-rt-14-dev
  iptables nftables iproute2 iputils-ping tcpdump python3-prometheus-client
)

# The man pages, built with everything else.
docs_packages=(scdoc man-db)

# Of the packages above, those only the test command needs: the cross build
# and qemu, the layout check, the browser, the fuzzers' compiler, and the
# network tools of the live tests and of examples/record.sh, the fleet's
# server, the metrics format's parser, and the certificates of the fleet's
# TLS test.
test_only=(
  g++-mipsel-linux-gnu qemu-user clang-format chromium chromium-driver clang libclang-rt-14-dev
  iptables nftables iproute2 iputils-ping tcpdump nats-server python3-prometheus-client openssl
)

# Needed by the test command beyond the build: the package test's checker.
test_extra=(lintian)

mode=${1:-test}
case $mode in
  example)
    wanted=()
    for p in "${packages[@]}"; do
      [[ " ${test_only[*]} " == *" $p "* ]] || wanted+=("$p")
    done
    wanted+=("${docs_packages[@]}")
    ;;
  test) wanted=("${packages[@]}" "${docs_packages[@]}" "${test_extra[@]}") ;;
  *)
    echo "usage: scripts/deps.sh [example|test]" >&2
    exit 1
    ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
