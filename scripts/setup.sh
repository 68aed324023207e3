#!/bin/sh
# Installs what building and testing talvex needs on a Debian 12 machine (apt-get, as root or
# through sudo). Packages already present are left alone, so a warm machine does nothing here.
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config ccache clang-19 libclang-rt-19-dev llvm-19 libssl-dev libasio-dev
  libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev openssh-client openssh-server rsync"
missing=""
for package in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086
if ! $SUDO apt-get install -y --no-install-recommends $missing; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends $missing
fi
