#!/usr/bin/env bash
# Installs every package the build, the tests, the benchmarks and the
# demonstration need. Idempotent and quick when everything is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build git
  clang-19 libc++-19-dev libc++abi-19-dev libclang-rt-19-dev clang-format-16
  libcurl4-openssl-dev libnghttp2-dev libssl-dev zlib1g-dev libsodium-dev libasio-dev nlohmann-json3-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates util-linux iproute2 procps psmisc
  python3 python3-dnspython python3-h2
  nodejs chromium
  bind9-dnsutils knot-dnsutils dnsperf dnsdist nghttp2-client
  faketime libfaketime
  libboost1.81-dev libsqlite3-dev libpq-dev postgresql sqlite3 curl
  libplist-utils libzstd-dev python3-aiosmtpd
)

# Debian's nodejs comes without npm; other node builds bring their own.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # dnsdist's package enables a system service; the project runs its own
  # instances, so keep the packaged one from holding ports.
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now dnsdist >/dev/null 2>&1 || true
  fi
fi
