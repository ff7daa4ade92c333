#!/usr/bin/env bash
# Installs every package the build and the tests need on a Debian 12 machine.
# Idempotent: a second run installs nothing new. Must run as root (or through sudo).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then exec sudo -E "$0" "$@"; fi
  echo "install-deps.sh must run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# SQLCipher 4.6 only exists in bookworm-backports; the stable suite carries 3.4.
backports=/etc/apt/sources.list.d/bookworm-backports.list
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo 'deb http://deb.debian.org/debian bookworm-backports main' > "$backports"
fi

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang clang-format clang-tidy clangd
  libssl-dev libargon2-dev libsodium-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libhowardhinnant-date-dev
  libicu-dev zlib1g-dev libexpat1-dev libpugixml-dev libzip-dev libbrotli-dev
  libvips-dev libexif-dev libre2-dev libgsf-1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # The host's load run drives its HTTPS server with wrk (bench/server_load_bench).
  wrk
  # Tests open rewritten templates in a real office suite (about 80 MB, headless).
  libreoffice-writer-nogui
  # The MCP server's end-to-end tests drive it with the MCP client library under Node.
  nodejs
  locales
  # The host's metrics text is checked with the Prometheus tool that scrapers use (promtool).
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
need_sqlcipher=1
if dpkg-query -W -f='${Status} ${Version}' libsqlcipher-dev 2>/dev/null | grep -q 'install ok installed 4\.'; then
  need_sqlcipher=0
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_sqlcipher -eq 1 ]; then
  apt-get update
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  if [ $need_sqlcipher -eq 1 ]; then
    # Only this one package from backports: the whole list from there would pull
    # an older WebKitGTK and other surprises.
    apt-get install -y --no-install-recommends libsqlcipher-dev/bookworm-backports
  fi
fi

# The JSON tests read and write numbers under a German locale (decimal comma), as the
# desktop does when the user's locale is German.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if ! grep -qs '^de_DE.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  fi
  locale-gen
fi

# npm: Debian's own package, unless the installed nodejs already brings its npm (a Node
# build from another source ships it inside and would conflict with Debian's).
if ! command -v npm >/dev/null 2>&1; then
  apt-get install -y --no-install-recommends npm
fi

# The client library of the MCP server's end-to-end tests, exactly as locked.
e2e="$(dirname "$0")/../mcp-server/tests/e2e"
if [ ! -f "$e2e/node_modules/.package-lock.json" ] ||
   [ "$e2e/package-lock.json" -nt "$e2e/node_modules/.package-lock.json" ]; then
  (cd "$e2e" && npm ci --no-audit --no-fund)
fi

echo "dependencies installed"
