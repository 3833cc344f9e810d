#!/usr/bin/env bash
# Installs the Debian packages a command needs, when any is missing.
#   scripts/install-deps.sh [build|test|fuzz|package|all]
#   build    compiler, CMake and Ninja (scripts/demo.sh)
#   test     build + GoogleTest (scripts/test.sh, the default)
#   fuzz     build + clang and its fuzzer runtime (scripts/fuzz.sh)
#   package  build + dpkg-deb, help2man (the manual page) and lintian (scripts/package.sh)
#   format   clang-format (scripts/format.sh)
#   all      everything above, and python3 for the soak (.ci/run)
#   real-guest  build + QEMU and what the guest image is built from (scripts/real-guest-tests.sh,
#               scripts/demo.sh --guest linux)
# As root the missing packages are installed; otherwise they are named and the script fails.
set -euo pipefail
mode=${1:-test}
need=()

want_build() {
  command -v g++ >/dev/null || need+=(g++)
  command -v cmake >/dev/null || need+=(cmake)
  command -v ninja >/dev/null || need+=(ninja-build)
  [ -f /usr/include/expat.h ] || need+=(libexpat1-dev)
}
want_test() {
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev googletest)
}
want_real_guest() {
  local p
  for p in qemu-system-x86 qemu-utils busybox-static syslinux syslinux-common mtools dosfstools cpio xz-utils curl; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
}
want_format() {
  command -v clang-format >/dev/null || need+=(clang-format)
}
want_package() {
  command -v dpkg-deb >/dev/null || need+=(dpkg)
  command -v help2man >/dev/null || need+=(help2man)
  command -v lintian >/dev/null || need+=(lintian)
}

# The fuzzer runtime ships in a package named after clang's version (libclang-rt-N-dev, or
# libclang-common-N-dev before that split), so ask clang itself what is missing.
fuzzer_runtime_present() {
  command -v clang++ >/dev/null || return 1
  local lib
  lib=$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a" 2>/dev/null) || return 1
  [ -f "$lib" ]
}
clang_major() { clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1; }
fuzzer_runtime_package() {
  local v p
  v=$(clang_major)
  [ -n "$v" ] || return 1
  for p in "libclang-rt-$v-dev" "libclang-common-$v-dev"; do
    if apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [0-9]'; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

apt_update() {
  [ -n "${KELVANE_APT_UPDATED:-}" ] && return 0
  apt-get update -qq
  export KELVANE_APT_UPDATED=1
}
install_packages() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages for '$mode': $* (install them as root: apt-get install $*," >&2
    echo "or run this command as root, which installs them)" >&2
    exit 1
  fi
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}

case "$mode" in
  build) want_build ;;
  test) want_build; want_test ;;
  fuzz) want_build ;;
  package) want_build; want_package ;;
  format) want_format ;;
  all) want_build; want_test; want_package; want_format; command -v python3 >/dev/null || need+=(python3) ;;
  real-guest) want_build; want_test; want_real_guest ;;
  *) echo "unknown mode: $mode (build, test, fuzz, package, format, all, real-guest)" >&2; exit 2 ;;
esac

if [ "$mode" = fuzz ] || [ "$mode" = all ]; then
  command -v clang++ >/dev/null || need+=(clang)
fi
install_packages "${need[@]}"

# Clang's version is known only once clang is there.
if { [ "$mode" = fuzz ] || [ "$mode" = all ]; } && ! fuzzer_runtime_present; then
  if ! pkg=$(fuzzer_runtime_package); then
    [ "$(id -u)" = 0 ] && apt_update
    pkg=$(fuzzer_runtime_package) || pkg="libclang-rt-$(clang_major)-dev"
  fi
  install_packages "$pkg"
  fuzzer_runtime_present || { echo "clang's fuzzer runtime is still missing" >&2; exit 1; }
fi
