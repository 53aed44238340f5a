#pragma once

#include <cstddef>
#include <cstring>

#include "common/types.h"

namespace Shader {

/// Device facts that steer translation and emission. Stored bytewise by the pipeline cache, so
/// the layout is fixed (64 bytes).
struct Profile {
    u32 viewport_width_limit{};
    u32 viewport_height_limit{};
    u32 shared_memory_limit{};
    u32 spirv_version{0x10600};
    u32 subgroup_size{};
    u32 buffer_page_bits{};
    bool has_int8{};
    bool has_int16{};
    bool has_int64{};
    bool has_float16{};
    bool has_float64{};
    bool denorm_independent{};
    bool rounding_independent{};
    bool denorm_preserve_16{};
    bool denorm_flush_16{};
    bool rtz_16{};
    bool denorm_preserve_32{};
    bool denorm_flush_32{};
    bool rtz_32{};
    bool denorm_preserve_64{};
    bool denorm_flush_64{};
    bool rtz_64{};
    bool signed_zero_inf_nan_16{};
    bool signed_zero_inf_nan_32{};
    bool signed_zero_inf_nan_64{};
    bool has_image_load_store_lod{};
    bool has_native_cube_math{};
    bool has_trinary_minmax{};
    bool has_buffer_float_minmax{};
    bool has_image_float_minmax{};
    bool has_buffer_int64_atomics{};
    bool has_shared_int64_atomics{};
    bool has_explicit_workgroup_layout{};
    bool has_explicit_vertex_parameter{};
    bool has_fragment_barycentric{};
    bool has_shader_clock{};
    /// Biases 8-bit unorm, snorm and sRGB colour exports down by a little less than half a
    /// step (set by the pipeline cache for drivers that round those conversions up).
    bool export_unorm_bias{};
    /// Storage images may be read without a declared format
    /// (shaderStorageImageReadWithoutFormat).
    bool has_image_read_without_format{};
    bool manual_interpolation{};
    bool integer_interpolation_fix{};
    bool needs_lds_barriers{};
    bool needs_buffer_offsets{};
    bool driver_is_28{};
    bool driver_is_nvidia{};
    bool has_stencil_export{};
    u8 padding{};

    /// Equality of the members (the first 63 bytes).
    bool operator==(const Profile& other) const {
        return std::memcmp(this, &other, 63) == 0;
    }
};
static_assert(sizeof(Profile) == 64);
static_assert(offsetof(Profile, has_int8) == 24);
static_assert(offsetof(Profile, has_shader_clock) == 53);
static_assert(offsetof(Profile, manual_interpolation) == 56);
static_assert(offsetof(Profile, has_stencil_export) == 62);

} // namespace Shader
