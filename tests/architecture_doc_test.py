#!/usr/bin/env python3
"""Every folder and file of the checkout that docs/ARCHITECTURE.md names exists.

Usage: architecture_doc_test.py [ROOT]   (ROOT defaults to the checkout)

A name is a path relative to the checkout, written in backticks in the text
(or as a word inside a fenced block): it contains a "/", and a folder ends
with one. A name with a "*" must match at least one path. Skipped, because
they are not part of the checkout: absolute and home paths (/etc/…, ~/…),
URLs, names with a placeholder (<name>, $VAR, an all-capital word such as
DIR), and what the build makes (build/, build-fuzz/, third_party/, and a
build/ folder below a source folder).

Prints each missing name with its line and exits 1; exits 2 when the document
cannot be read or names no path at all (the extraction itself broke).
"""
import glob
import os
import re
import sys

GENERATED_ROOTS = ("build", "build-fuzz", "third_party")
PATH = re.compile(r"^\.?[A-Za-z0-9_][A-Za-z0-9_.*+-]*(/[A-Za-z0-9_.*+-]+)*/?$")


def candidates(text):
    """(line number, name) for every path-like name in the document."""
    found = []
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            words = line.split()
        else:
            words = re.findall(r"`([^`\n]+)`", line)
        for w in words:
            found.append((number, w.strip()))
    return found


def is_checkout_path(name):
    if "/" not in name or " " in name:
        return False
    if name.startswith(("/", "~", "$")) or "://" in name:
        return False
    if "<" in name or "$" in name:
        return False
    if not PATH.match(name):
        return False
    parts = [p for p in name.split("/") if p]
    if any(re.fullmatch(r"[A-Z][A-Z_]*", p) for p in parts):
        return False  # a placeholder such as DIR or NAME
    if parts[0] in GENERATED_ROOTS or "build" in parts[1:]:
        return False
    return True


def missing(root, name):
    """Why `name` is not in the checkout at `root`, or None when it is."""
    folder = name.endswith("/")
    path = os.path.join(root, name.rstrip("/"))
    if "*" in name:
        matches = glob.glob(path, recursive=True)
        if folder:
            matches = [m for m in matches if os.path.isdir(m)]
        return None if matches else "matches nothing"
    if folder:
        if os.path.isdir(path):
            return None
        return "is not a folder" if os.path.exists(path) else "does not exist"
    return None if os.path.exists(path) else "does not exist"


def main(argv):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    root = os.path.abspath(argv[1]) if len(argv) > 1 else here
    doc = os.path.join(root, "docs", "ARCHITECTURE.md")
    try:
        with open(doc, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        print(f"architecture_doc_test: cannot read {doc}: {e}", file=sys.stderr)
        return 2

    names = [(n, w) for n, w in candidates(text) if is_checkout_path(w)]
    if not names:
        print(f"architecture_doc_test: {doc} names no path of the checkout; the extraction is broken",
              file=sys.stderr)
        return 2

    bad = []
    for number, name in names:
        why = missing(root, name)
        if why:
            bad.append(f"docs/ARCHITECTURE.md:{number}: `{name}` {why}")
    if bad:
        print("\n".join(bad))
        print(f"{len(bad)} of {len(names)} named paths are not in the checkout at {root}")
        return 1
    print(f"ok: all {len(names)} named paths exist")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
