#!/usr/bin/env python3
"""Prints what the scaling probe should write for the first device, from `vulkaninfo --json`:
one `lacks <label>` line per format without both blit bits in optimal tiling, then the exit
code."""
import glob
import json
import os
import subprocess
import sys
import tempfile

FORMATS = [("RGBA8", "VK_FORMAT_R8G8B8A8_UNORM"), ("RGBA8 sRGB", "VK_FORMAT_R8G8B8A8_SRGB"),
           ("B10G11R11", "VK_FORMAT_B10G11R11_UFLOAT_PACK32"),
           ("RGBA16F", "VK_FORMAT_R16G16B16A16_SFLOAT"), ("D32S8", "VK_FORMAT_D32_SFLOAT_S8_UINT")]

# Without a display: the format properties need no window system, and a busy test display
# could refuse vulkaninfo's connection for its surface queries.
env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
with tempfile.TemporaryDirectory() as tmp:
    run = subprocess.run(["vulkaninfo", "--json"], cwd=tmp, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr[-4000:])
        sys.exit(f"vulkaninfo --json failed (exit {run.returncode})")
    data = json.load(open(glob.glob(os.path.join(tmp, "*.json"))[0]))
formats = data["capabilities"]["device"]["formats"]
lacking = 0
for label, name in FORMATS:
    have = formats.get(name, {}).get("VkFormatProperties", {}).get("optimalTilingFeatures", [])
    if not ("VK_FORMAT_FEATURE_BLIT_SRC_BIT" in have and "VK_FORMAT_FEATURE_BLIT_DST_BIT" in have):
        print("lacks", label)
        lacking += 1
print("exit", 1 if lacking else 0)
