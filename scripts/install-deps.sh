#!/usr/bin/env bash
# Installs everything the build and the tests need, skipping what is already
# there, so that a second run takes seconds. Needs root for apt-get on a fresh
# Debian 12 machine.
set -euo pipefail

debian_packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libre2-dev uuid-dev libicu-dev
  libsqlite3-dev libsodium-dev ripgrep openssl
  # Boost.Beast for the WebSocket of `velmoran serve`; OpenSSL for wss.
  libboost1.81-dev libssl-dev
  # The desktop application: window, webview, custom-scheme headers,
  # notifications; its window tests drive it headless with WebKitWebDriver on
  # a private X server and session bus; the app database tests read back
  # with the sqlite3 command.
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libnotify-dev
  xvfb x11-utils dbus webkit2gtk-driver bubblewrap xdg-dbus-proxy sqlite3
  # The updater's tests sign their update files with the real minisign.
  minisign
)
# Node.js may come from another packager; take Debian's only when none is there.
command -v npm >/dev/null 2>&1 || debian_packages+=(nodejs npm)

missing=()
for pkg in "${debian_packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's build tools and the window tests' WebDriver client want
# Node.js 20 or later.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if ((node_major < 20)); then
  echo "install-deps: Node.js $(node --version 2>/dev/null || echo none) found; 20 or later is needed" >&2
  exit 1
fi

# npm packages from a committed lock file, reinstalled only when the lock file
# changed since the last install:
# - tests/: real peers for the interop tests (MCP servers, the ACP SDK),
#   sqlite-vec's vec0.so and the WebDriver client of the window tests;
# - app/ui/: the front end's build (Vite, Vue, TypeScript) and unit tests.
npm_ci() {
  local dir="$1"
  [[ -f "$dir/package-lock.json" ]] || return 0
  local stamp="$dir/node_modules/.install-stamp"
  if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
    echo "install-deps: installing npm packages in ${dir#"$root"/}/"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
}
root="$(cd "$(dirname "$0")/.." && pwd)"
npm_ci "$root/tests"
npm_ci "$root/app/ui"
