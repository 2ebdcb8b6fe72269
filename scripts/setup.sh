#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the test peers need.
# Does nothing when every one of them is already present.
set -euo pipefail

packages=(
  cmake ninja-build g++ lld pkg-config ccache python3 clang-format
  libglib2.0-dev libgnutls28-dev zlib1g-dev libzstd-dev
  libaio-dev liburing-dev libnuma-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev jq
  libjansson-dev
  python3-crcmod
  python3-cryptography python3-zstandard
  libqcow-utils python3-libqcow
  libvhdi-utils python3-libvhdi
  libvmdk-utils python3-libvmdk
  binutils gdb file makedumpfile
  valgrind
  python3-websockets
  keyutils openssl gnutls-bin
  socat
  pciutils
  cryptsetup-bin nbdkit libnbd-bin
  nbd-server python3-libnbd
  xfsprogs
  fio strace
  sg3-utils
  libnvme-dev
  diffutils
  hdparm genisoimage
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
