#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-system-dev libboost-filesystem-dev
  libtinyxml-dev libgoogle-perftools-dev libwxgtk3.2-dev
  libgtest-dev g++-multilib util-linux
  clang-14 libclang-rt-14-dev clang-format-14
  gdb valgrind
  libmosquitto-dev mosquitto mosquitto-clients openssl libutfcpp-dev
  prometheus-cpp-dev prometheus
  libsystemd-dev libxml2-utils
  debhelper dpkg-dev lintian man-db mmdebstrap systemd
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-tools ffmpeg
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
