#pragma once

// Helpers of the upscaler's lavapipe tests: images of float data, the numpy reference of the
// passes (upscaler_reference.py) and tolerant comparisons.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "tests/gpu/quillon/video_core/renderer_vulkan/host_passes/pass_harness.h"

namespace UpscalerTest {

using PassTest::TestImage;

/// Input of the reference: raw bytes appended in order.
struct RefInput {
    std::vector<u8> bytes;
    template <typename T>
    RefInput& Put(const T& value) {
        const auto* p = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(T));
        return *this;
    }
    RefInput& Floats(const std::vector<f32>& values) {
        const auto* p = reinterpret_cast<const u8*>(values.data());
        bytes.insert(bytes.end(), p, p + values.size() * 4);
        return *this;
    }
};

/// Runs the reference pass and returns its float output.
inline std::vector<f32> Reference(const char* pass, const RefInput& input, std::size_t floats) {
    const std::string dir = ::testing::TempDir();
    // One pair of files per process and call: test cases may run side by side.
    static int serial = 0;
    const std::string in = fmt::format("{}/upscaler_in_{}_{}.bin", dir, getpid(), serial);
    const std::string out = fmt::format("{}/upscaler_out_{}_{}.bin", dir, getpid(), serial);
    ++serial;
    {
        std::ofstream f{in, std::ios::binary};
        f.write(reinterpret_cast<const char*>(input.bytes.data()),
                static_cast<std::streamsize>(input.bytes.size()));
    }
    const std::string command = fmt::format("{} {}/upscaler_reference.py {} {} {}", KV8_PYTHON,
                                            KV8_UPSCALER_TEST_DIR, pass, in, out);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<f32> result(floats);
    std::ifstream f{out, std::ios::binary};
    f.read(reinterpret_cast<char*>(result.data()), static_cast<std::streamsize>(floats * 4));
    EXPECT_TRUE(f.good()) << pass;
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

/// An image holding float data (32-bit float formats), left in the General layout.
inline void UploadFloats(TestImage& image, const std::vector<f32>& data) {
    image.Upload(data.data(), data.size() * 4, vk::ImageLayout::eGeneral);
}

inline std::vector<f32> ReadHalves(TestImage& image) {
    return PassTest::HalvesToFloats(image.Read(vk::ImageLayout::eGeneral, 8));
}

inline std::vector<f32> ReadFloats(TestImage& image, u32 channels) {
    return PassTest::AsFloats(image.Read(vk::ImageLayout::eGeneral, 4 * channels));
}

inline std::vector<f32> ReadUnorm(TestImage& image, u32 channels) {
    const std::vector<u8> bytes = image.Read(vk::ImageLayout::eGeneral, channels);
    std::vector<f32> out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[i] = bytes[i] / 255.0f;
    }
    return out;
}

/// Counts the values off by more than abs + rel * |want| and reports the first few.
inline u32 CountOff(const std::vector<f32>& got, const std::vector<f32>& want, f32 abs_tol,
                    f32 rel_tol, const char* what, u32 channels) {
    EXPECT_EQ(got.size(), want.size()) << what;
    u32 off = 0;
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
        if (!both_nan && !(std::abs(got[i] - want[i]) <= abs_tol + rel_tol * std::abs(want[i]))) {
            if (off < 4) {
                ADD_FAILURE() << what << ": value " << i << " (pixel " << i / channels
                              << ", channel " << i % channels << ") is " << got[i] << ", expected "
                              << want[i];
            }
            ++off;
        }
    }
    return off;
}

inline constexpr vk::ImageUsageFlags kStorageSampled =
    vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled;

} // namespace UpscalerTest
