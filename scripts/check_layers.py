#!/usr/bin/env python3
"""Holds every #include under src/ to the layer order.

The layer table in docs/ARCHITECTURE.md (between the `layers` markers) is the input:
its rows run from the lowest layer to the highest, and each row names the paths under
src/ that belong to it (a folder ending in "/", or a file name without its ending). A
file may include headers of its own layer and of the layers below it, never above.
Every source file must belong to a layer. Exit status 1 and one line per fault when
the rule is broken.
"""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
TABLE = re.compile(r"<!-- layers -->(.*?)<!-- /layers -->", re.DOTALL)
SOURCE_ENDINGS = {".cpp", ".hpp", ".inc", ".in"}


def read_layers(architecture: pathlib.Path) -> list[tuple[str, list[str]]]:
    match = TABLE.search(architecture.read_text(encoding="utf-8"))
    if not match:
        raise SystemExit(f"{architecture}: no layer table between <!-- layers --> markers")
    layers = []
    for line in match.group(1).splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0] or set(cells[0]) <= set("-: "):
            continue
        paths = re.findall(r"`([^`]+)`", cells[2])
        if paths:
            layers.append((cells[0].strip("`* "), paths))
    if not layers:
        raise SystemExit(f"{architecture}: the layer table is empty")
    return layers


def layer_of(relative: str, layers: list[tuple[str, list[str]]]) -> int | None:
    """The rank of the layer whose longest path prefix matches `relative`."""
    best, best_length = None, -1
    for rank, (_, paths) in enumerate(layers):
        for path in paths:
            if path.endswith("/"):
                matches = relative.startswith(path)
            else:
                matches = relative == path or relative.startswith(path + ".")
            if matches and len(path) > best_length:
                best, best_length = rank, len(path)
    return best


def check(root: pathlib.Path) -> list[str]:
    layers = read_layers(root / "docs" / "ARCHITECTURE.md")
    src = root / "src"
    faults = []
    for file in sorted(src.rglob("*")):
        if not file.is_file() or file.suffix not in SOURCE_ENDINGS:
            continue
        relative = file.relative_to(src).as_posix()
        own = layer_of(relative, layers)
        if own is None:
            faults.append(f"src/{relative}: belongs to no layer of the table")
            continue
        text = file.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            included = match.group(1)
            target = layer_of(included, layers)
            if target is None or target <= own:
                continue
            line = text.count("\n", 0, match.start()) + 1
            faults.append(
                f"src/{relative}:{line}: includes {included} ({layers[target][0]}), "
                f"above its own layer ({layers[own][0]})"
            )
    return faults


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    faults = check(parser.parse_args().root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"layer check: {len(faults)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("layer check: every include follows the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
