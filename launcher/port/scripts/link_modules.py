#!/usr/bin/env python3
"""Second step of the game conversion: GAME --out OUT --main eboot.bin.

Writes OUT/boot-linked.bin, the boot file the host starts, from OUT/boot.bin (left by
prepare.py). A boot file carries its modules already (version 5 boot files list them), so the
game's sce_module folder adds nothing here.
"""
import argparse
import os
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("game")
    parser.add_argument("--out", required=True)
    parser.add_argument("--main", default="eboot.bin")
    args = parser.parse_args()

    source = os.path.join(args.out, "boot.bin")
    try:
        with open(source, "rb") as f:
            data = f.read()
    except OSError as e:
        print(f"link_modules: cannot read {source} (run prepare.py first): {e.strerror}")
        return 1
    target = os.path.join(args.out, "boot-linked.bin")
    with open(target + ".tmp", "wb") as f:
        f.write(data)
    os.replace(target + ".tmp", target)
    print(f"link_modules: {target} written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
