#version 450

// Copies many regions of 32-bit words from one buffer to another: work group i copies region i,
// its 64 threads striding over the region's words.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};
layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};

struct Region {
    uint src_index;
    uint dst_index;
    uint words;
    uint reserved;
};
layout(std430, set = 0, binding = 2) readonly buffer Regions {
    Region regions[];
};

layout(push_constant) uniform Push {
    uint num_regions;
};

void main() {
    const uint i = gl_WorkGroupID.x;
    if (i >= num_regions) {
        return;
    }
    const Region r = regions[i];
    for (uint k = gl_LocalInvocationID.x; k < r.words; k += 64u) {
        dst[r.dst_index + k] = src[r.src_index + k];
    }
}
