#!/usr/bin/env python3
"""A stand-in for every Python tool of the port folder (conversion scripts,
graphics tab, mods, patches, shader pack, achievements, DLSS and HD tools).
It is copied under each tool's name and acts by that name.

FAKE_TOOL_LOG   append one JSON line {"tool", "argv", "cwd", "env", "pid"} to this file
FAKE_PORT       JSON object: tool file name -> {"exit": n, "lines": [texts],
                "copy": {dest: source}, "write": {dest: text}, "skip": true,
                "sleep": seconds before ending}
                ("skip" leaves out the tool's usual outputs below)

Usual outputs: prepare.py writes OUT/boot.bin, link_modules.py
OUT/boot-linked.bin, content_profile.py OUT/content.bin (OUT follows
"--out"); kv8_patches.py writes its second argument; graphics_tab.py fills
its second argument with textures/; kv8_gcn_shaders.py writes
gcn_shaders.bin and .json into its second argument.
"""
import json
import os
import sys
import time


def write(path, data):
    parent = os.path.dirname(path)
    if parent:
        os.makedirs(parent, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def after(flag):
    return sys.argv[sys.argv.index(flag) + 1]


def main():
    tool = os.path.basename(sys.argv[0])
    log = os.environ.get("FAKE_TOOL_LOG")
    if log:
        record = {"tool": tool, "argv": sys.argv, "cwd": os.getcwd(), "env": dict(os.environ),
                  "pid": os.getpid()}
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
    plan = json.loads(os.environ.get("FAKE_PORT", "{}")).get(tool, {})
    for text in plan.get("lines", []):
        sys.stdout.write(text + "\n")
    sys.stdout.flush()
    time.sleep(float(plan.get("sleep", 0)))
    code = int(plan.get("exit", 0))
    if code == 0 and not plan.get("skip"):
        if tool == "prepare.py":
            write(os.path.join(after("--out"), "boot.bin"), b"GMPROBE5" + b"\0" * 56)
        elif tool == "link_modules.py":
            write(os.path.join(after("--out"), "boot-linked.bin"), b"GMPROBE5" + b"\0" * 56)
        elif tool == "content_profile.py":
            write(os.path.join(after("--out"), "content.bin"), b"GMCONT01" + b"\0" * 20)
        elif tool == "kv8_patches.py":
            write(sys.argv[2], b"GMPATCH2" + b"\0" * 16)  # no entries
        elif tool == "graphics_tab.py":
            write(os.path.join(sys.argv[2], "textures", "menu.dds"), b"DDS ")
            write(os.path.join(sys.argv[2], "LINKDATA_1.bin"), b"gtab")
        elif tool == "kv8_gcn_shaders.py":
            write(os.path.join(sys.argv[2], "gcn_shaders.bin"), b"GMGCN002")
            write(os.path.join(sys.argv[2], "gcn_shaders.json"), b"{}")
    for dest, source in plan.get("copy", {}).items():
        with open(source, "rb") as f:
            write(dest, f.read())
    for dest, text in plan.get("write", {}).items():
        write(dest, text.encode("utf-8"))
    sys.exit(code)


if __name__ == "__main__":
    main()
