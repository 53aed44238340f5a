#!/usr/bin/env python3
"""Runs `vulkaninfo --json` and prints, one per line as `name value`, what the FSR 3 capability
query should report for the first device, computed independently from the JSON profile."""
import glob
import json
import os
import subprocess
import sys
import tempfile

REQUIRED = [
    ("VK_FORMAT_R8_UNORM", "S T C R W"),
    ("VK_FORMAT_R8G8_UNORM", "S T R W"),
    ("VK_FORMAT_R8G8B8A8_UNORM", "S T R W"),
    ("VK_FORMAT_R16_SNORM", "S W"),
    ("VK_FORMAT_R16_SFLOAT", "S T C R W"),
    ("VK_FORMAT_R16G16_SFLOAT", "S T C R W"),
    ("VK_FORMAT_R16G16B16A16_SFLOAT", "S T C R W"),
    ("VK_FORMAT_R16G16_SINT", "S T R W"),
    ("VK_FORMAT_R32_SFLOAT", "S T C R W"),
    ("VK_FORMAT_R32G32_SFLOAT", "S W"),
    ("VK_FORMAT_R32G32B32A32_SFLOAT", "S T R W"),
    ("VK_FORMAT_R32_UINT", "S T A R W"),
]
BITS = {
    "S": "VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT",
    "T": "VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT",
    "A": "VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT",
    "C": "VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT",
    "R": "VK_FORMAT_FEATURE_TRANSFER_SRC_BIT",
    "W": "VK_FORMAT_FEATURE_TRANSFER_DST_BIT",
}


def main():
    # Surfaces play no part here: without a display vulkaninfo does not talk to the X server,
    # which a loaded test run's shared server may refuse for a moment. A failed run is tried
    # again; the last one's error is shown.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for attempt in range(3):
        with tempfile.TemporaryDirectory() as tmp:
            run = subprocess.run(["vulkaninfo", "--json"], cwd=tmp, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            files = glob.glob(os.path.join(tmp, "*.json"))
            if run.returncode == 0 and files:
                data = json.load(open(files[0]))
                break
    else:
        sys.stderr.write(run.stderr)
        sys.exit(1)
    dev = data["capabilities"]["device"]
    props, feats = dev["properties"], dev["features"]

    def feature(name):
        for struct in feats.values():
            if isinstance(struct, dict) and name in struct:
                return 1 if struct[name] else 0
        return 0

    core = props["VkPhysicalDeviceProperties"]
    sub = props.get("VkPhysicalDeviceSubgroupProperties", {})
    size = props.get("VkPhysicalDeviceSubgroupSizeControlProperties", {})
    dot = props.get("VkPhysicalDeviceShaderIntegerDotProductProperties", {})
    out = {
        "apiVersion": core["apiVersion"],
        "driverVersion": core["driverVersion"],
        "vendorId": core["vendorID"],
        "deviceId": core["deviceID"],
        "subgroupSize": sub.get("subgroupSize", 0),
        "minSubgroupSize": size.get("minSubgroupSize", 0),
        "maxSubgroupSize": size.get("maxSubgroupSize", 0),
    }
    out["computeQueue"] = int(any(
        q["VkQueueFamilyProperties"]["queueCount"] > 0 and
        "VK_QUEUE_COMPUTE_BIT" in q["VkQueueFamilyProperties"]["queueFlags"]
        for q in dev["queueFamiliesProperties"]))
    ops = set(sub.get("supportedOperations", []))
    wanted = {"VK_SUBGROUP_FEATURE_BASIC_BIT", "VK_SUBGROUP_FEATURE_VOTE_BIT",
              "VK_SUBGROUP_FEATURE_ARITHMETIC_BIT", "VK_SUBGROUP_FEATURE_BALLOT_BIT",
              "VK_SUBGROUP_FEATURE_SHUFFLE_BIT", "VK_SUBGROUP_FEATURE_QUAD_BIT"}
    out["waveOperations"] = int(wanted <= ops and
                                "VK_SHADER_STAGE_COMPUTE_BIT" in sub.get("supportedStages", []))
    for name in ["subgroupSizeControl", "computeFullSubgroups", "shaderFloat16", "shaderInt8",
                 "storageBuffer8BitAccess", "uniformAndStorageBuffer8BitAccess",
                 "shaderIntegerDotProduct", "timelineSemaphore", "synchronization2"]:
        out[name] = feature(name)
    out["integerDotProduct8BitSignedAccelerated"] = int(bool(
        dot.get("integerDotProduct8BitSignedAccelerated", False)))
    formats_ok = 1
    for fmt, need in REQUIRED:
        have = set(dev["formats"].get(fmt, {}).get("VkFormatProperties", {})
                   .get("optimalTilingFeatures", []))
        if not all(BITS[b] in have for b in need.split()):
            formats_ok = 0
            break
    out["formatsSupported"] = formats_ok
    c = out["computeQueue"]
    out["fsr3Supported"] = int(c and out["waveOperations"] and formats_ok and
                               feature("shaderStorageImageWriteWithoutFormat"))
    out["fsr3TimelineSupported"] = int(out["fsr3Supported"] and out["timelineSemaphore"])
    out["int8DotSupported"] = int(c and out["waveOperations"] and
                                  out["integerDotProduct8BitSignedAccelerated"] and
                                  out["shaderIntegerDotProduct"] and
                                  out["uniformAndStorageBuffer8BitAccess"] and
                                  out["storageBuffer8BitAccess"] and out["shaderInt8"])
    for k, v in out.items():
        print(k, int(v))


if __name__ == "__main__":
    sys.exit(main())
