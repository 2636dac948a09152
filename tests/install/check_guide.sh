#!/usr/bin/env bash
# The guide's examples against a fresh install: builds docs/guide/examples
# with find_package(tolvnet) and -Wall -Wextra -Werror, runs every program
# (the HTTP ones against Python's http.server on 127.0.0.1), and checks that
# every code quote in the guide and the README is a verbatim part of the file
# it names.
#
# In a cross build CXX is the target's compiler, TOOLCHAIN_FILE the build's
# toolchain file and EMULATOR the command that runs target programs (e.g.
# "qemu-arm -L /").
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The quotes: "<!-- from PATH -->" before a fenced block, PATH relative to the page.
python3 - "$src" <<'PY'
import pathlib, re, sys
src = pathlib.Path(sys.argv[1])
pages = sorted((src / "docs/guide").glob("*.md")) + [src / "README.md"]
bad = 0
quotes = 0
for page in pages:
    text = page.read_text()
    for m in re.finditer(r"<!-- from (\S+) -->\n```[a-z]*\n(.*?)```", text, re.S):
        quotes += 1
        target = (page.parent / m.group(1)).resolve()
        if not target.exists() or m.group(2) not in target.read_text():
            print(f"{page.relative_to(src)}: the quote from {m.group(1)} is not in that file", file=sys.stderr)
            bad += 1
if quotes == 0:
    print("no quotes found in the guide", file=sys.stderr)
    bad += 1

# The headers' examples: after a comment that says "compiled in
# header_examples.cpp", each run of indented comment lines (code) up to the
# next prose line must be consecutive lines of that file (compared without
# their indentation).
program = [l.strip() for l in (src / "docs/guide/examples/header_examples.cpp").read_text().splitlines()]
def found(block):
    n = len(block)
    return any(program[i:i + n] == block for i in range(len(program) - n + 1))
examples = 0
for header in sorted((src / "sharedlibs/dovovi").glob("**/*.h")):
    lines = header.read_text().splitlines()
    for m, line in enumerate(lines):
        if not re.search(r"compiled in\s*(//\s*)?header_examples\.cpp", (line + " " + (lines[m + 1] if m + 1 < len(lines) else "")), re.I):
            continue
        if "compiled in" not in line.lower():
            continue
        examples += 1
        i = m + 1
        while i < len(lines) and lines[i].strip() != "//":
            i += 1
        groups, block = [], []
        for body in (l[2:] for l in lines[i:]):
            if not lines[i].startswith("//") or (body.strip() and not body.startswith("  ")):
                break
            i += 1
            if body.strip():
                block.append(body.strip())
            elif block:
                groups.append(block)
                block = []
        if block:
            groups.append(block)
        if not groups:
            print(f"{header.relative_to(src)}: an example marker without code", file=sys.stderr)
            bad += 1
        for block in groups:
            if not found(block):
                print(f"{header.relative_to(src)}: example lines not in header_examples.cpp: {block}", file=sys.stderr)
                bad += 1
if examples == 0:
    print("no header examples found", file=sys.stderr)
    bad += 1
sys.exit(1 if bad else 0)
PY

options=(-DCMAKE_CXX_COMPILER="${CXX:-c++}")
# (Flags given only when there are any: a toolchain file's own stay.)
[ -n "${CHECK_CXXFLAGS:-}" ] && options+=(-DCMAKE_CXX_FLAGS="$CHECK_CXXFLAGS")
[ -n "${TOOLCHAIN_FILE:-}" ] && options+=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE")
cmake -S "$src/docs/guide/examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" "${options[@]}" >/dev/null
cmake --build "$work/build" >/dev/null
bin="$work/build"

expect() {  # expect NAME TEXT -- program args...: runs it, needs exit 0 and TEXT in its output
  local name=$1 text=$2
  shift 3
  local out
  # shellcheck disable=SC2086
  if ! out=$(${EMULATOR:-} "$@" 2>&1); then
    echo "$name failed:" >&2
    echo "$out" >&2
    exit 1
  fi
  if ! grep -qF -- "$text" <<<"$out"; then
    echo "$name: no '$text' in:" >&2
    echo "$out" >&2
    exit 1
  fi
}
expect soap_tables 'ID 42, method 1: room "Kitchen & hall", 21 degrees, eco on' -- "$bin/soap_tables"
expect tokenize_capture 'captured: <Body  id="b1">' -- "$bin/tokenize_capture"
expect canonicalize '<soap:Body xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" a="1" b="2">' -- "$bin/canonicalize"
expect ring_buffer 'entry 3: inform sent' -- "$bin/ring_buffer" "tolvnet-guide-$$"
expect utilities 'crc32 cbf43926' -- "$bin/utilities"

# HTTP against a local server of the test's own.
mkdir -p "$work/www"
echo "hello from the guide" > "$work/www/hello.txt"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >"$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*port \([0-9][0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "http.server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
url="http://127.0.0.1:$port/hello.txt"

# The guide's pkg-config lines, as written, with main.cpp the first GET.
mkdir -p "$work/pc"
cp "$src/docs/guide/examples/first_get.cpp" "$work/pc/main.cpp"
python3 - "$src/docs/guide/README.md" "$prefix" >"$work/pc/build.sh" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"<!-- run by tests/install/check_guide.sh[^>]*-->\n```sh\n(.*?)```", text, re.S)
if not m:
    sys.exit("the guide has no pkg-config lines to run")
print("set -e")
# The build's own compiler and flags (a sanitizer build's library needs its
# runtime) behind the guide's "c++".
print('c++() { command ${CXX:-c++} ${CHECK_CXXFLAGS:-} "$@"; }')
print(m.group(1).replace("PREFIX", sys.argv[2]))
PY
pc_lib=$(find "$prefix" -name tolvnet.pc -printf '%h\n' | head -n 1)
[ "$pc_lib" = "$prefix/lib/pkgconfig" ] || { echo "tolvnet.pc is in $pc_lib, not where the guide says" >&2; exit 1; }
if [ -z "${TOOLCHAIN_FILE:-}" ]; then
  # (A cross build's compiler is not the guide's c++: the lines run natively only.)
  (cd "$work/pc" && env -u LD_LIBRARY_PATH bash build.sh)
  expect pkg_config_first_get 'hello from the guide' -- env -u LD_LIBRARY_PATH "$work/pc/a.out" "$url"
fi
expect first_get 'hello from the guide' -- "$bin/first_get" "$url"
expect reconnect 'ok: status 200, on a new connection' -- "$bin/reconnect" "$url" 3
expect header_examples 'exchange: ' -- "$bin/header_examples" "$url"
echo "the guide's examples build and run, and its quotes are current"
