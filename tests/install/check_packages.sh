#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds the outside project in
# tests/install/consumer against it twice, once with find_package(tolvnet)
# and once with pkg-config (tolvnet-cwmp), and runs both; and runs the
# installed tool without any library path set (its RUNPATH finds the
# libraries).
#
# In a cross build CXX is the target's compiler, TOOLCHAIN_FILE the build's
# toolchain file, CHECK_LDFLAGS its linker flags and EMULATOR the command
# that runs target programs (e.g. "qemu-arm -L /").
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
unset LD_LIBRARY_PATH

# The installed tool starts from anywhere.
# shellcheck disable=SC2086
digits=$(cd / && printf 'abc' | ${EMULATOR:-} "$prefix/bin/tolvnet" crc32)
[ "$digits" = "352441c2" ] || { echo "installed tolvnet crc32 printed '$digits'" >&2; exit 1; }

# CMake: find_package with the imported targets.
options=(-DCMAKE_CXX_COMPILER="${CXX:-c++}")
# (Flags given only when there are any: a toolchain file's own stay.)
[ -n "${CHECK_CXXFLAGS:-}" ] && options+=(-DCMAKE_CXX_FLAGS="$CHECK_CXXFLAGS")
[ -n "${TOOLCHAIN_FILE:-}" ] && options+=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE")
cmake -S "$src/tests/install/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" "${options[@]}" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
# shellcheck disable=SC2086
${EMULATOR:-} "$work/cmake-build/consumer"

# pkg-config: the same program from the .pc files alone.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name tolvnet-cwmp.pc | head -n 1)")
libdir=$(pkg-config --variable=libdir tolvnet)
# shellcheck disable=SC2046,SC2086
"${CXX:-c++}" ${CHECK_CXXFLAGS:-} -std=c++17 -Wall -Wextra -Werror -o "$work/consumer-pc" \
  "$src/tests/install/consumer/consumer.cpp" $(pkg-config --cflags --libs tolvnet-cwmp) -Wl,-rpath,"$libdir" \
  ${CHECK_LDFLAGS:-}
# shellcheck disable=SC2086
${EMULATOR:-} "$work/consumer-pc"
echo "CMake package, pkg-config and RUNPATH checked"
