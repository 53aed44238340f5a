/*
 * Checks the guest format tables and FormatTable, which calls a supplied query once for each
 * format in its query list and keeps the properties it gets back. The tests build tables from
 * lambdas instead of a device. They then check support lookups, substitution in listed order, the
 * stderr report of guest rows whose features are incomplete, and the assertion raised for a format
 * that was never queried.
 */
#include <gtest/gtest.h>

#include <set>

#include "video_core/renderer_vulkan/liverpool_to_vk_formats.h"
#include "video_core/renderer_vulkan/vk_format_table.h"

namespace {

using Vulkan::FormatTable;
using F = vk::FormatFeatureFlagBits2;
using vk::Format;

// Features a color format needs in these cases; each substitution case asks for all of them at
// once.
const vk::FormatFeatureFlags2 kColor =
    F::eSampledImage | F::eColorAttachment | F::eTransferSrc | F::eTransferDst;

/// A table over every queried format, all empty except the given optimal-tiling features.
FormatTable Fake(std::initializer_list<std::pair<Format, vk::FormatFeatureFlags2>> features) {
    // Each query gets the optimal-tiling features of a matching entry, and the last match wins if
    // a format is listed twice. Every other field, and every format not listed, stays empty.
    return FormatTable::Build([&](Format f) {
        vk::FormatProperties3 p{};
        for (const auto& [format, flags] : features) {
            if (format == f) {
                p.optimalTilingFeatures = flags;
            }
        }
        return p;
    });
}

TEST(FormatTables, GuestTablesHaveTheirRows) {
    const auto surface = Vulkan::LiverpoolToVK::SurfaceFormats();
    // Row counts of the guest tables. Undefined rows must carry data_format 0.
    ASSERT_EQ(surface.size(), 80u);
    std::set<Format> distinct;
    int undefined_rows = 0;
    for (const auto& row : surface) {
        distinct.insert(row.vk_format);
        undefined_rows += row.vk_format == Format::eUndefined;
        if (row.vk_format == Format::eUndefined) {
            EXPECT_EQ(row.data_format, 0u);
        }
    }
    // The 67 distinct formats include eUndefined itself.
    EXPECT_EQ(distinct.size(), 67u);
    EXPECT_EQ(undefined_rows, 13);
    EXPECT_EQ(surface[13].vk_format, Format::eR8Unorm);
    EXPECT_EQ(surface[53].number_format, 6u);
    EXPECT_EQ(surface[53].vk_format, Format::eR16G16B16A16Snorm);
    EXPECT_EQ(surface[79].vk_format, Format::eBc7SrgbBlock);
    EXPECT_EQ(surface[79].data_format, 41u);

    const auto depth = Vulkan::LiverpoolToVK::DepthFormats();
    ASSERT_EQ(depth.size(), 6u);
    for (const auto& row : depth) {
        EXPECT_EQ(row.flags, vk::FormatFeatureFlags2{F::eDepthStencilAttachment});
    }
}

TEST(FormatTables, QueryListHolds75FormatsOnce) {
    const auto list = FormatTable::QueryList();
    EXPECT_EQ(list.size(), 75u);
    EXPECT_EQ(std::set<Format>(list.begin(), list.end()).size(), 75u);
    EXPECT_EQ(list.front(), Format::eUndefined);
    EXPECT_EQ(list.back(), Format::eD24UnormS8Uint);
    int calls = 0;
    // Build calls the query exactly once per listed format and keeps one properties entry for
    // each.
    const auto table = FormatTable::Build([&](Format) {
        ++calls;
        return vk::FormatProperties3{};
    });
    EXPECT_EQ(calls, 75);
    EXPECT_EQ(table.Properties().size(), 75u);
}

TEST(FormatTables, UndefinedAndEmptyFlags) {
    const auto table = Fake({});
    // eUndefined counts as supported for any flags and comes back unchanged. Empty flags are met
    // by every queried format, even in an all-empty table.
    EXPECT_TRUE(table.IsFormatSupported(Format::eUndefined, F::eColorAttachment));
    EXPECT_EQ(table.GetSupportedFormat(Format::eUndefined, F::eColorAttachment),
              Format::eUndefined);
    for (const Format f : FormatTable::QueryList()) {
        EXPECT_TRUE(table.IsFormatSupported(f, {})) << vk::to_string(f);
    }
}

TEST(FormatTables, SubstitutesInOrder) {
    struct Case {
        const char* name;
        FormatTable table;
        Format request;
        vk::FormatFeatureFlags2 flags;
        Format expected;
    };
    // A supported request is kept. Otherwise the first substitute that has all the flags is taken,
    // so D16S8 prefers D24S8 over D32S8 when both have it. With no such substitute, or no
    // substitution row, the request comes back as it was.
    const std::vector<Case> cases = {
        {"R8Srgb -> R8Unorm",
         Fake({{Format::eR8Srgb, F::eSampledImage}, {Format::eR8Unorm, kColor}}), Format::eR8Srgb,
         kColor, Format::eR8Unorm},
        {"R8G8Srgb -> R8G8Unorm", Fake({{Format::eR8G8Unorm, kColor}}), Format::eR8G8Srgb, kColor,
         Format::eR8G8Unorm},
        {"supported format stays", Fake({{Format::eR8Srgb, kColor}, {Format::eR8Unorm, kColor}}),
         Format::eR8Srgb, kColor, Format::eR8Srgb},
        {"D16S8 -> D32S8", Fake({{Format::eD32SfloatS8Uint, F::eDepthStencilAttachment}}),
         Format::eD16UnormS8Uint, F::eDepthStencilAttachment, Format::eD32SfloatS8Uint},
        {"D16S8 -> D24S8 first",
         Fake({{Format::eD24UnormS8Uint, F::eDepthStencilAttachment},
               {Format::eD32SfloatS8Uint, F::eDepthStencilAttachment}}),
         Format::eD16UnormS8Uint, F::eDepthStencilAttachment, Format::eD24UnormS8Uint},
        {"no substitute has it", Fake({}), Format::eD16UnormS8Uint, F::eDepthStencilAttachment,
         Format::eD16UnormS8Uint},
        {"no substitution row", Fake({}), Format::eR16G16B16A16Snorm, F::eColorAttachment,
         Format::eR16G16B16A16Snorm},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.table.GetSupportedFormat(c.request, c.flags), c.expected) << c.name;
    }
}

TEST(FormatTables, LinearFeaturesAreNotAnswered) {
    const auto table = FormatTable::Build([](Format f) {
        vk::FormatProperties3 p{};
        if (f == Format::eR8Unorm) {
            p.linearTilingFeatures = F::eSampledImage;
        }
        if (f == Format::eR32Sfloat) {
            p.bufferFeatures = F::eVertexBuffer;
            p.optimalTilingFeatures = F::eSampledImage;
        }
        return p;
    });
    // Only buffer and optimal-tiling features are combined, so R8Unorm, which has linear-tiling
    // features only, reports none.
    EXPECT_FALSE(table.GetFormatFeatureFlags(Format::eR8Unorm));
    EXPECT_EQ(table.GetFormatFeatureFlags(Format::eR32Sfloat),
              vk::FormatFeatureFlags2{F::eVertexBuffer | F::eSampledImage});
    EXPECT_TRUE(table.IsFormatSupported(Format::eR32Sfloat, F::eVertexBuffer | F::eSampledImage));
    EXPECT_FALSE(table.IsFormatSupported(Format::eR32Sfloat, F::eStorageImage));
}

TEST(FormatTables, ReportNamesEveryIncompleteRow) {
    // Only R8Unorm has everything set A asks for; every other defined row is reported.
    const vk::FormatFeatureFlags2 all = F::eSampledImage | F::eStorageImage | F::eVertexBuffer |
                                        F::eColorAttachment | F::eTransferSrc | F::eTransferDst |
                                        F::eStorageReadWithoutFormat |
                                        F::eStorageWriteWithoutFormat;
    const auto table = Fake({{Format::eR8Unorm, all}});
    testing::internal::CaptureStderr();
    table.ReportUnsupportedGuestFormats();
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    // Counts newline characters, one per reported row.
    for (std::size_t pos = 0; (pos = log.find('\n', pos)) != std::string::npos; ++pos) {
        ++lines;
    }
    // 80 surface rows, less the 13 undefined rows and the one fully supported R8Unorm row, plus 5
    // depth rows (the z_format=0, stencil_format=0 row is not reported): 71 lines.
    EXPECT_EQ(lines, 80u - 13u - 1u + 5u) << log;
    EXPECT_EQ(log.find("data_format=1, number_format=0 "), std::string::npos);
    EXPECT_NE(log.find("Surface format data_format=1, number_format=9 is not fully supported "
                       "(vk_format=R8Srgb, missing features={ SampledImage | ColorAttachment | "
                       "TransferSrc | TransferDst })"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Depth format z_format=1, stencil_format=1 is not fully supported "
                       "(vk_format=D16UnormS8Uint, missing features={ DepthStencilAttachment })"),
              std::string::npos);
    EXPECT_EQ(log.find("z_format=0, stencil_format=0"), std::string::npos);
}

TEST(FormatTablesDeathTest, FormatOutsideTheTableStops) {
    // The threadsafe style makes the child re-execute the test binary instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto table = Fake({});
    // B5G6R5UnormPack16 is not in the query list, so looking it up asserts and the process exits
    // with the expected code and message.
    EXPECT_EXIT(table.IsFormatSupported(Format::eB5G6R5UnormPack16, F::eSampledImage),
                testing::ExitedWithCode(23),
                "Assertion Failed!\nProperties of format B5G6R5UnormPack16 have not been queried.");
}

} // namespace
