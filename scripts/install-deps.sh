#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; does nothing
# when they are all present. Run as root (or with sudo available).
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config git
  libboost-system-dev libboost-thread-dev libboost-chrono-dev
  libboost-date-time-dev libboost-filesystem-dev
  liblog4cpp5-dev libopenblas-dev liblapacke-dev libfftw3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Optional extras for the test run: clang for the parser fuzzer, chromium
# for the status page check, python3 for the bench scripts, clang-format for
# CI's formatting check, libfaketime and the zone data for the connection
# bench's clock-step scenario.
if [[ "${1:-}" == "--tests" ]]; then
  PKGS+=(clang libclang-rt-14-dev clang-format-14 chromium python3 faketime tzdata)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
