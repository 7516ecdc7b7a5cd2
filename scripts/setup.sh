#!/usr/bin/env bash
# Installs what the project needs to build, run and test, and nothing that is
# already there. Safe to run again. Needs root (or sudo) for the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential cmake pkg-config g++ lld
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  libssh-dev libsecret-1-dev libcurl4-openssl-dev nlohmann-json3-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver
  dbus dbus-x11 gnome-keyring libsecret-tools
  openssh-server openssh-client sshpass
  nodejs npm procps python3
  # end-to-end tests: native file dialogs and desktop drops from another X client
  xdotool python3-gi gir1.2-gtk-3.0
  fonts-wqy-microhei fonts-noto-color-emoji
  desktop-file-utils appstream dpkg-dev file x11-utils gtk-update-icon-cache
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node/npm may come from elsewhere (nodesource, nvm); only ask apt when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Page packages (xterm.js and the test driver) from the lock file.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
