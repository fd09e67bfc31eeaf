#!/usr/bin/env bash
# Installs the i386 (Debian multiarch) packages the 32-bit build and its tests
# need, if missing. The native packages come first: scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# wxBase for i386 comes only with the GTK development package; its wx-config
# is /usr/lib/i386-linux-gnu/wx/config/gtk3-unicode-3.2.
packages=(
  libboost-system-dev:i386 libboost-filesystem-dev:i386
  libtinyxml-dev:i386 libgoogle-perftools-dev:i386 libwxgtk3.2-dev:i386
  libgtest-dev:i386 libmosquitto-dev:i386
  libsystemd-dev:i386
)

missing=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" dpkg --add-architecture i386  # no-op when already there
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Both architectures register /usr/bin/wx-config; keep it on the native one.
native=/usr/lib/$(gcc -print-multiarch)/wx/config/gtk3-unicode-3.2
if [ -x "$native" ] && [ "$(readlink -f /usr/bin/wx-config)" != "$native" ]; then
  "${sudo[@]}" update-alternatives --set wx-config "$native"
fi
