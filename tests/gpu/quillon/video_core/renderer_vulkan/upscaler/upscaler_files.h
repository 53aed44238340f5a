// Files the upscaler's frame dumps write, seen from a test.

#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/types.h"

namespace UpscalerTest {

/// Waits until the file has `size` bytes (the writes run once the GPU is done).
inline bool WaitForFile(const std::filesystem::path& path, u64 size) {
    for (int i = 0; i < 400; ++i) {
        std::error_code error;
        if (std::filesystem::exists(path, error) &&
            std::filesystem::file_size(path, error) == size) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace UpscalerTest
