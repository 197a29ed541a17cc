#!/usr/bin/env bash
# Installs the Debian packages the project needs (quietly, and only what is missing),
# then configures and builds. Usage: scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh

packages=(cmake ninja-build g++ pkg-config
  libboost-dev libboost-thread-dev libboost-system-dev libboost-program-options-dev
  libboost-date-time-dev libprotobuf-dev protobuf-compiler libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-matplotlib git clang-14 libclang-rt-14-dev clang-format-14 bsdextrautils iproute2)
install_missing setup "${packages[@]}"

build=${1:-build}
shift || true
# Warnings fail the build only where asked (scripts/test.sh asks).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGIONSERVER_WARNINGS_AS_ERRORS=OFF "$@" >/dev/null
cmake --build "$build" -- -k 0
