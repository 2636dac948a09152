#!/usr/bin/env python3
"""Every function the installed headers declare is exported.

Installs the build into a temporary prefix, lists the function declarations
of the installed headers with Universal Ctags (free functions, and the
public and protected members a caller or a derived class can call; private
members, deleted, defaulted and pure virtual functions left out) and looks
each up among the symbols the installed shared library defines (nm -D
--defined-only -C), by qualified name and number of parameters.  A function
that is declared but not exported would give a caller a link error.

The headers of include/dovovi belong to libtolvnet.so, those of
include/dovovi/cwmp to libtolvnet-cwmp.so (when it is built); the platform
stand-in's headers are left to its own libraries.

Arguments: the cmake command and the build folder.  NM names the target's
nm in a cross build.  Exits 77 (skipped) when ctags with JSON output or nm
is missing.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def top_level_parameters(signature):
    """The number of parameters of "(a, b, ...)"; "()" and "(void)" have none."""
    depth = 0
    inner = None
    for i, c in enumerate(signature):
        if c in "(<[":
            depth += 1
        elif c in ")>]":
            depth -= 1
            if depth == 0:
                inner = signature[1:i].strip()
                break
    if inner is None:
        raise ValueError("unbalanced signature: " + signature)
    if inner in ("", "void"):
        return 0
    count = 1
    depth = 0
    for c in inner:
        if c in "(<[":
            depth += 1
        elif c in ")>]":
            depth -= 1
        elif c == "," and depth == 0:
            count += 1
    return count


def exported_functions(nm, library):
    """Qualified name (spaces removed) -> set of parameter counts; None for C names."""
    out = subprocess.run([nm, "-D", "--defined-only", "-C", library], capture_output=True, text=True, check=True)
    functions = {}
    for line in out.stdout.splitlines():
        fields = line.split(" ", 2)
        if len(fields) < 3 or fields[1] not in ("T", "W", "i", "u"):
            continue
        symbol = fields[2]
        paren = symbol.find("(")
        if paren < 0:
            functions.setdefault(symbol.replace(" ", ""), set()).add(None)
        else:
            functions.setdefault(symbol[:paren].replace(" ", ""), set()).add(top_level_parameters(symbol[paren:]))
    return functions


def declared_functions(ctags, headers):
    out = subprocess.run(
        [ctags, "--output-format=json", "--language-force=C++", "--kinds-C++=p", "--fields=+aSn", "-o", "-"] + headers,
        capture_output=True,
        text=True,
        check=True,
    )
    for line in out.stdout.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag":
            continue
        if tag.get("access") == "private":
            continue
        if re.search(r"=\s*(delete|default|0)\s*;", tag.get("pattern", "")):
            continue
        name = tag["name"]
        if "scope" in tag:
            name = tag["scope"] + "::" + name
        yield tag, name.replace(" ", ""), top_level_parameters(tag.get("signature", "()"))


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    ctags = shutil.which("ctags")
    nm = shutil.which(os.environ.get("NM") or "nm")
    if not ctags or not nm:
        print("skipped: ctags or nm not found")
        return SKIP
    probe = subprocess.run([ctags, "--output-format=json", "-o", "-", os.devnull], capture_output=True, text=True)
    if probe.returncode != 0:
        print("skipped: ctags has no JSON output (Universal Ctags built with libjansson is needed)")
        return SKIP

    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        include = os.path.join(prefix, "include", "dovovi")
        libraries = {}
        for root, _, files in os.walk(prefix):
            for f in files:
                if f in ("libtolvnet.so", "libtolvnet-cwmp.so"):
                    libraries[f] = os.path.join(root, f)
        groups = [(include, "libtolvnet.so"), (os.path.join(include, "cwmp"), "libtolvnet-cwmp.so")]
        checked = 0
        counts = []
        missing = []
        for folder, library in groups:
            if not os.path.isdir(folder):
                continue
            if library not in libraries:
                print("%s not installed: %s not checked" % (library, folder))
                continue
            headers = sorted(os.path.join(folder, h) for h in os.listdir(folder) if h.endswith(".h"))
            exports = exported_functions(nm, libraries[library])
            before = checked
            for tag, name, parameters in declared_functions(ctags, headers):
                checked += 1
                found = exports.get(name, set())
                if parameters in found or None in found:
                    continue
                missing.append(
                    "%s:%d: %s%s is declared but %s does not export it"
                    % (os.path.relpath(tag["path"], prefix), tag["line"], name, tag.get("signature", ""), library)
                )
            counts.append("%d of %s" % (checked - before, library))
        if checked == 0:
            print("no declarations found in the installed headers")
            return 1
        if missing:
            print("\n".join(missing))
            return 1
        print("declared functions, every one exported: " + ", ".join(counts))
        return 0


if __name__ == "__main__":
    sys.exit(main())
