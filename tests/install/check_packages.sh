#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds the outside project in
# tests/install/consumer against it twice, once with find_package(tolvnet)
# and once with pkg-config (tolvnet-cwmp), and runs both; and runs the
# installed tool without any library path set (its RUNPATH finds the
# libraries).
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
unset LD_LIBRARY_PATH

# The installed tool starts from anywhere.
digits=$(cd / && printf 'abc' | "$prefix/bin/tolvnet" crc32)
[ "$digits" = "352441c2" ] || { echo "installed tolvnet crc32 printed '$digits'" >&2; exit 1; }

# CMake: find_package with the imported targets.
cmake -S "$src/tests/install/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="${CXX:-c++}" -DCMAKE_CXX_FLAGS="${CHECK_CXXFLAGS:-}" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

# pkg-config: the same program from the .pc files alone.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name tolvnet-cwmp.pc | head -n 1)")
libdir=$(pkg-config --variable=libdir tolvnet)
# shellcheck disable=SC2046,SC2086
"${CXX:-c++}" ${CHECK_CXXFLAGS:-} -std=c++17 -Wall -Wextra -Werror -o "$work/consumer-pc" \
  "$src/tests/install/consumer/consumer.cpp" $(pkg-config --cflags --libs tolvnet-cwmp) -Wl,-rpath,"$libdir"
"$work/consumer-pc"
echo "CMake package, pkg-config and RUNPATH checked"
