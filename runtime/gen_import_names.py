#!/usr/bin/env python3
"""Turns runtime/data/import_names.txt into the C++ rows of the import-name table."""
import re
import sys

KEY_BEFORE = re.compile(r"^[A-Za-z0-9+_-]+#[A-Za-z]#[A-Za-z]$")
KEY_AFTER = re.compile(r"^[A-Za-z0-9+_-]+#[A-Za-z0-9_]+$")


def main(source, output):
    rows = []
    separators = 0
    with open(source, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            if line == "--":
                separators += 1
                rows.append(("", ""))
                continue
            parts = line.split()
            if len(parts) != 2:
                sys.exit(f"{source}:{number}: expected '<key> <symbol name>'")
            key, name = parts
            pattern = KEY_BEFORE if separators == 0 else KEY_AFTER
            if not pattern.match(key) or len(key) > 127 or len(name) > 127:
                sys.exit(f"{source}:{number}: malformed row '{line}'")
            rows.append((key, name))
    if separators != 1:
        sys.exit(f"{source}: expected exactly one separator line '--'")
    with open(output, "w", encoding="ascii") as out:
        out.write("// Generated from import_names.txt; do not edit.\n")
        for key, name in rows:
            out.write(f'{{"{key}", "{name}"}},\n')


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
