#version 450
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// A triangle moved by its constants (user data 0 and 1: an offset in clip space), capturing its
// positions for object motion the way recompiled vertex stages of motion pipelines do: the draw
// record at the record address (specialization constant 0) indexed by the push data's motion
// word, the current position stored and the previous one read at the positions address
// (specialization constant 1).

layout(constant_id = 0) const uint64_t params_address = 0;
layout(constant_id = 1) const uint64_t positions_address = 0;

layout(buffer_reference, std430, buffer_reference_align = 16) buffer DrawRecord {
    uvec4 words0;
    uvec4 words1;
};
layout(buffer_reference, std430, buffer_reference_align = 16) buffer Position {
    vec4 value;
};

layout(push_constant) uniform PushData {
    float xoffset;
    float yoffset;
    float xscale;
    float yscale;
    uint ud_regs[16];
    uint buf_offsets[10];
    uint motion_param;
    uint scene_size;
};

layout(location = 30) out vec4 motion_cur;
layout(location = 31) out vec4 motion_prev;

void main() {
    const vec2 corners[3] = vec2[](vec2(-0.5, -0.5), vec2(0.5, -0.5), vec2(0.0, 0.5));
    const vec2 offset = vec2(uintBitsToFloat(ud_regs[0]), uintBitsToFloat(ud_regs[1]));
    vec4 position = vec4(corners[gl_VertexIndex % 3] + offset, 0.5, 1.0);
    gl_Position = position;
    vec4 previous = position;
    float found = 0.0;
    if (params_address != 0 && positions_address != 0) {
        DrawRecord record = DrawRecord(params_address + uint64_t(motion_param) * 32);
        uvec4 w0 = record.words0;
        uvec4 w1 = record.words1;
        uint v = uint(gl_VertexIndex) - w1.x;
        uint n = uint(gl_InstanceIndex) - w1.y;
        bool in_range = v < w0.z && n < w1.z;
        uint slot = v + n * w0.z;
        if (in_range && (w0.w & 1u) != 0u) {
            Position(positions_address + uint64_t(w0.x + slot) * 16).value = position;
        }
        if (in_range && (w0.w & 2u) != 0u) {
            previous = Position(positions_address + uint64_t(w0.y + slot) * 16).value;
            found = 1.0;
        }
    }
    motion_cur = position;
    motion_prev = vec4(previous.xy, found, previous.w);
}
