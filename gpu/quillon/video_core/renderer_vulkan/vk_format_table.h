#pragma once

#include <functional>
#include <unordered_map>
#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// Per-format feature sets of the chosen physical device, for the fixed list of formats the host
/// uses (the guest-format tables plus a few host formats), and the answers built on them.
class FormatTable {
public:
    using PropertiesMap = std::unordered_map<vk::Format, vk::FormatProperties3>;
    /// Reads the properties of one format from the device.
    using Query = std::function<vk::FormatProperties3(vk::Format)>;

    FormatTable() = default;
    explicit FormatTable(PropertiesMap properties) : format_properties{std::move(properties)} {}

    /// The formats queried, in first-query order: the surface table's formats, the depth
    /// table's, then A2R10G10B10UnormPack32, B8G8R8A8Unorm, B8G8R8A8Srgb, D24UnormS8Uint.
    /// Each format appears once.
    static std::vector<vk::Format> QueryList();

    /// Builds the table, calling `query` once per format of QueryList().
    static FormatTable Build(const Query& query);

    /// Optimal-tiling features | buffer features. Stops the process for a format outside the
    /// table.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;

    /// True for Undefined; otherwise true when every bit of `flags` is supported.
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;

    /// The format itself when it has `flags`; else the first substitute that has them
    /// (R8Srgb -> R8Unorm, R8G8Srgb -> R8G8Unorm, D16UnormS8Uint -> D24UnormS8Uint ->
    /// D32SfloatS8Uint); else the format unchanged.
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;

    /// Logs at Warning every guest-format row whose Vulkan format lacks a feature the row needs.
    void ReportUnsupportedGuestFormats() const;

    const PropertiesMap& Properties() const {
        return format_properties;
    }

private:
    PropertiesMap format_properties;
};

} // namespace Vulkan
