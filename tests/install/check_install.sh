#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds a small daemon-like
# program against the installed copy with pkg-config alone, runs it, and
# checks that the shared library exports its interface and nothing internal.
#
# In a cross build CXX is the target's compiler, CHECK_LDFLAGS its linker
# flags, EMULATOR the command that runs target programs (e.g. "qemu-arm -L /")
# and NM and OBJDUMP the target's binutils.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name tolvnet.pc | head -n 1)")
libdir=$(dirname "$(find "$prefix" -name 'libtolvnet.so' | head -n 1)")
export PKG_CONFIG_PATH="$pcdir"

lib="$libdir/libtolvnet.so"
soname=$("${OBJDUMP:-objdump}" -p "$lib" | awk '/SONAME/ {print $2}')
case "$soname" in
  libtolvnet.so.[0-9]*) ;;
  *) echo "unexpected SONAME: '$soname'" >&2; exit 1 ;;
esac

cat > "$prefix/daemon.cpp" <<'CPP'
#include <dovovi/charencoding.h>
#include <dovovi/dovovi_slab.h>
#include <dovovi/dovoviio_base.h>
#include <stdio.h>
#include <string.h>
#include <zelslab.h>

int main() {
    dovovi::StringBuffer b;
    if (b.AddString("caf") != 0 || b.AddUTF8(0xE9) != 0)
        return 1;
    char *s = b.StealString();
    int ok = s && strcmp(s, "caf\xC3\xA9") == 0 && NumberOfUTF8Chars(s) == 4;
    slab_cbcontext_free(s, __FILE__, __LINE__);
    char *agent = DOVOVI_SLAB_STRDUP("cpe/1.0");
    ok = ok && agent && strcmp(agent, "cpe/1.0") == 0;
    DOVOVI_SLAB_FREE(agent);
    puts(ok ? "installed copy works" : "wrong result");
    return ok ? 0 : 1;
}
CPP
# shellcheck disable=SC2046,SC2086
"${CXX:-c++}" ${CHECK_CXXFLAGS:-} -std=c++17 -Wall -Wextra -o "$prefix/daemon" "$prefix/daemon.cpp" \
  $(pkg-config --cflags --libs tolvnet) ${CHECK_LDFLAGS:-}
LD_LIBRARY_PATH="$libdir" ${EMULATOR:-} "$prefix/daemon"

# Internal functions stay hidden; the interface is exported.
nm=${NM:-nm}
exports=$("$nm" -D --defined-only "$lib" | awk '{print $3}')
demangled=$("$nm" -D --defined-only -C "$lib" | cut -d' ' -f3-)
for internal in dovovi_tmpbuf_get crc32_shared_table crc32_discard_shared_table \
    crc32_use_carryless_multiplication numberset_set_range_allocator; do
  if grep -qx "$internal" <<<"$exports" || grep -qE "(^|::)$internal\(" <<<"$demangled"; then
    echo "internal symbol exported: $internal" >&2
    exit 1
  fi
done
# (size_t is mangled 'm' where it is unsigned long, 'j' where unsigned int.)
if ! grep -qE '^_ZN6dovovi12StringBuffer9AddStringEPKc[mj]$' <<<"$exports"; then
  echo "StringBuffer::AddString is not exported" >&2
  exit 1
fi
# Internal headers are not installed.
if find "$prefix/include" -name '*_internal.h' -o -name 'dovovi_misc.h' | grep -q .; then
  echo "internal headers installed:" >&2
  find "$prefix/include" -name '*_internal.h' -o -name 'dovovi_misc.h' >&2
  exit 1
fi
# The library's own allocation macros stay internal: their header is not
# installed and no installed header needs it; every installed header
# compiles on its own.
if [ -e "$prefix/include/dovovi/dovovi_alloc.h" ] || grep -rlE '\bDV_[A-Z]+\(|dovovi_alloc\.h' "$prefix/include"; then
  echo "internal allocation macros reach the installed headers" >&2
  exit 1
fi
for h in "$prefix"/include/dovovi/*.h; do
  # shellcheck disable=SC2046,SC2086
  echo "#include <dovovi/$(basename "$h")>" | "${CXX:-c++}" ${CHECK_CXXFLAGS:-} -std=c++17 -Wall -Wextra -Werror \
    -fsyntax-only -x c++ - $(pkg-config --cflags tolvnet) || { echo "$h does not compile on its own" >&2; exit 1; }
done
echo "install, pkg-config and exports checked"
