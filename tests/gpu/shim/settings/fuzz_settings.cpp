// libFuzzer target: any settings file text is applied and saved back without
// crashing, and every field stays inside its documented range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gpu/shim/settings/vt_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VtSettings::Reset();
    VtSettings::ApplyText(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto& v = VtSettings::Get();
    if (v.preset > 4 || v.fov < 70 || v.fov > 150 || v.frame_gen_multiplier < 2 ||
        v.frame_gen_multiplier > 4 || v.dof_strength > 100 || v.model_lod < -2 || v.model_lod > 2 ||
        v.output_res < 0 || v.output_res > 8 || v.frame_rate < 0 || v.frame_rate > 5 ||
        !(v.sharpness >= 0.0f && v.sharpness <= 2.0f) ||
        !(v.reactive_scale >= 0.0f && v.reactive_scale <= 16.0f) ||
        !(v.hair_aa_strength >= 0.0f && v.hair_aa_strength <= 1.0f) || v.anti_aliasing > 4) {
        std::abort();
    }
    VtSettings::SyncAntiAliasing();
    (void)VtSettings::Serialize();
    return 0;
}
