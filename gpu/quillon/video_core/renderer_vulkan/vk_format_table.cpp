/*
 * Collects the device's feature flags for a fixed set of Vulkan formats and answers support
 * questions from that map. QueryList gathers every format named by the guest surface and depth
 * tables, plus four host formats, with no repeats. Build calls the supplied query once for each of
 * those formats. The lookups below read only that map, so any format passed to
 * GetFormatFeatureFlags must have come from QueryList. GetSupportedFormat tries the requested
 * format first and then a small substitution table. ReportUnsupportedGuestFormats walks both guest
 * tables again and logs the feature bits each row needs but does not get.
 */
#include "video_core/renderer_vulkan/vk_format_table.h"

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk_formats.h"

namespace Vulkan {

std::vector<vk::Format> FormatTable::QueryList() {
    std::vector<vk::Format> list;
    const auto add = [&](vk::Format f) {
        // Searching before each push keeps only the first occurrence, in table order, so a format
        // named by many guest rows is queried only once.
        if (std::find(list.begin(), list.end(), f) == list.end()) {
            list.push_back(f);
        }
    };
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        add(row.vk_format);
    }
    for (const auto& row : LiverpoolToVK::DepthFormats()) {
        add(row.vk_format);
    }
    // These host formats are added even when no guest row names them, so later lookups of them
    // find an entry.
    for (const vk::Format f : {vk::Format::eA2R10G10B10UnormPack32, vk::Format::eB8G8R8A8Unorm,
                               vk::Format::eB8G8R8A8Srgb, vk::Format::eD24UnormS8Uint}) {
        add(f);
    }
    return list;
}

FormatTable FormatTable::Build(const Query& query) {
    PropertiesMap map;
    for (const vk::Format f : QueryList()) {
        // Each key of the map is one distinct format from QueryList, and it is paired with
        // whatever the query returns for it.
        map.emplace(f, query(f));
    }
    return FormatTable{std::move(map)};
}

vk::FormatFeatureFlags2 FormatTable::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_properties.find(format);
    if (it == format_properties.end()) [[unlikely]] {
        ASSERT_MSG(false, "Properties of format {} have not been queried.", format);
    }
    // This is a union of the two sets, so a bit counts as present when either optimal-tiling
    // images or buffers offer it.
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

bool FormatTable::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    // Undefined returns true at once and never reaches the map lookup.
    if (format == vk::Format::eUndefined) {
        return true;
    }
    // Every requested bit must be present: for flags 0b110 and features 0b100, the mask gives
    // 0b100, which is not 0b110, so the result is false.
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

vk::Format FormatTable::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (format == vk::Format::eUndefined || IsFormatSupported(format, flags)) {
        return format;
    }
    struct Substitution {
        vk::Format format;
        std::array<vk::Format, 2> substitutes;
    };
    // Each row lists up to two fallbacks in order of preference, and Undefined fills an unused
    // slot. For example, D16UnormS8Uint tries D24UnormS8Uint and then D32SfloatS8Uint.
    static constexpr std::array<Substitution, 3> kSubstitutions{{
        {vk::Format::eR8Srgb, {vk::Format::eR8Unorm, vk::Format::eUndefined}},
        {vk::Format::eR8G8Srgb, {vk::Format::eR8G8Unorm, vk::Format::eUndefined}},
        {vk::Format::eD16UnormS8Uint, {vk::Format::eD24UnormS8Uint, vk::Format::eD32SfloatS8Uint}},
    }};
    for (const auto& row : kSubstitutions) {
        if (row.format != format) {
            continue;
        }
        for (const vk::Format substitute : row.substitutes) {
            if (substitute != vk::Format::eUndefined && IsFormatSupported(substitute, flags)) {
                return substitute;
            }
        }
    }
    // When no row matches, or no substitute has the flags, the requested format comes back
    // unchanged and the caller has to cope with the missing support.
    return format;
}

void FormatTable::ReportUnsupportedGuestFormats() const {
    // Both table walks are skipped when warnings would be dropped anyway.
    if (!Common::Log::ShouldLog(Common::Log::Level::Warning)) {
        return;
    }
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        if (row.vk_format == vk::Format::eUndefined) {
            continue;
        }
        // These are the bits the row needs minus the bits the device offers. A row needing sampled
        // and storage, on a device offering only sampled, reports storage.
        const vk::FormatFeatureFlags2 missing = row.flags & ~GetFormatFeatureFlags(row.vk_format);
        if (missing) {
            LOG_WARNING("Render.Vulkan",
                        "Surface format data_format={}, number_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        row.data_format, row.number_format, row.vk_format, missing);
        }
    }
    for (const auto& row : LiverpoolToVK::DepthFormats()) {
        if (row.vk_format == vk::Format::eUndefined) {
            continue;
        }
        const vk::FormatFeatureFlags2 missing = row.flags & ~GetFormatFeatureFlags(row.vk_format);
        if (missing) {
            LOG_WARNING("Render.Vulkan",
                        "Depth format z_format={}, stencil_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        row.z_format, row.stencil_format, row.vk_format, missing);
        }
    }
}

} // namespace Vulkan
