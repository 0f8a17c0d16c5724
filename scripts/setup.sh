#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the running application need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential clang-14 lld-14 cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-connectivity-dev qt6-svg-dev
  libqt6svg6 libqt6websockets6 qt6-qpa-plugins qt6-translations-l10n
  qcoro-qt6-dev
  nlohmann-json3-dev libsimdjson-dev libmsgpack-cxx-dev libarchive-dev libavahi-compat-libdnssd-dev
  libeigen3-dev libtinygltf-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libegl1 libgles2 libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libgbm1
  fonts-noto-cjk fonts-noto-cjk-extra fonts-dejavu-core xvfb xauth xdotool imagemagick jq
  openssl libssl3
  avahi-daemon dbus-daemon dbus-bin iproute2 util-linux
  libxcb1-dev
  g++-mingw-w64-x86-64 wine wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
