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

# Real peers for the interop tests (MCP servers, the ACP SDK) and sqlite-vec's
# vec0.so, pinned in tests/package-lock.json. Reinstalled only when the lock
# file changed since the last install.
tests_dir="$(cd "$(dirname "$0")/../tests" && pwd)"
stamp="$tests_dir/node_modules/.install-stamp"
if [[ ! -f "$stamp" || "$tests_dir/package-lock.json" -nt "$stamp" ]]; then
  echo "install-deps: installing npm packages in tests/"
  (cd "$tests_dir" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$stamp"
fi
