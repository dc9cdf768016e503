#!/usr/bin/env python3
"""Refuses an include of a later layer: each folder of src/ uses only itself and the folders
listed before it. Prints every upward include and exits 1 when there is one.

    check_layers.py SRC_DIR [STAMP_FILE]
"""
import pathlib
import re
import sys

LAYERS = ["base", "platform", "core", "http", "shell", "backend", "modules", "inventory", "maintenance", "driver"]
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"/]+)/[^"]*"', re.M)


def upward_includes(src):
    rank = {name: i for i, name in enumerate(LAYERS)}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc") or not path.is_file():
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in rank:
            continue
        text = path.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            used = match.group(1)
            if used in rank and rank[used] > rank[layer]:
                line = text.count("\n", 0, match.start()) + 1
                yield f"{path.relative_to(src.parent)}:{line}: {layer}/ includes {used}/, a later layer"


def main():
    src = pathlib.Path(sys.argv[1])
    found = list(upward_includes(src))
    for problem in found:
        print(problem, file=sys.stderr)
    if found:
        print("layering: " + " < ".join(LAYERS), file=sys.stderr)
        return 1
    if len(sys.argv) > 2:
        pathlib.Path(sys.argv[2]).write_text("layering checked\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
