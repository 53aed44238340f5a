#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// Turns the fault buffer's bits (one per sparse block that a shader touched while no GPU
// buffer backed it) into a list of block addresses, and clears the bits it read.
// Output slot: word 0 counts every set bit met; u64 entries 1 to MAX_PAGE_FAULTS - 1 hold the
// guest addresses of the faulted blocks.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 12;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, set = 0, binding = 0) buffer input_buf {
    uint fault_buffer[];
};

layout(std430, set = 0, binding = 1) buffer output_buf32 {
    uint download_buffer32[];
};

layout(std430, set = 0, binding = 1) buffer output_buf {
    uint64_t download_buffer[];
};

void main() {
    const uint id = gl_GlobalInvocationID.x;
    if (id >= fault_buffer.length()) {
        return;
    }
    uint word = fault_buffer[id];
    fault_buffer[id] = 0u;
    const uint base_bit = id * 32u;
    while (word != 0u) {
        const uint store_index = atomicAdd(download_buffer32[0], 1u) + 1u;
        if (store_index >= MAX_PAGE_FAULTS) {
            return;
        }
        const uint bit = uint(findLSB(word));
        word &= word - 1u;
        const uint64_t page = uint64_t(base_bit + bit);
        download_buffer[store_index] = page << CACHING_PAGEBITS;
    }
}
