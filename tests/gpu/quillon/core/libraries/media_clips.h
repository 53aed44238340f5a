#pragma once

// Clips for the movie tests, made with the ffmpeg command into a temporary folder, and
// the references ffmpeg decodes from them.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace media_test {

inline std::string TempDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string d =
            std::string(base != nullptr ? base : "/tmp") + "/kv8_media_" + std::to_string(getpid());
        std::system(("mkdir -p " + d).c_str());
        // Removed when the test program ends.
        static const std::string remove = "rm -rf " + d;
        std::atexit([] { std::system(remove.c_str()); });
        return d;
    }();
    return dir;
}

inline bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

inline std::string Capture(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

/// Makes (once per process) a clip from ffmpeg's test sources: "<name>" in the temporary
/// folder, encoded with the given output options.
inline std::string Clip(const std::string& name, const std::string& input,
                        const std::string& options) {
    const std::string path = TempDir() + "/" + name;
    if (access(path.c_str(), R_OK) != 0) {
        Run("ffmpeg -hide_banner -loglevel error -y " + input + " " + options + " " + path);
    }
    return path;
}

/// ffmpeg's own decode of a clip's video as NV12 frames of width x height, back to back.
inline std::vector<std::uint8_t> ReferenceNv12(const std::string& clip) {
    const std::string out = clip + ".nv12";
    Run("ffmpeg -hide_banner -loglevel error -y -i " + clip +
        " -map 0:v:0 -pix_fmt nv12 -f rawvideo " + out);
    return ReadFile(out);
}

/// PSNR of two byte sequences of equal length (infinity when equal).
inline double Psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) {
        return INFINITY;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

/// Packs a picture of the movie layout (pitch, rounded rows) into plain NV12 of the
/// picture's own width and height, as ffmpeg writes it.
inline std::vector<std::uint8_t> Unpitch(const std::uint8_t* data, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t pitch,
                                         std::uint32_t rows) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(width) * height * 3 / 2);
    for (std::uint32_t y = 0; y < height; ++y) {
        out.insert(out.end(), data + std::size_t{y} * pitch, data + std::size_t{y} * pitch + width);
    }
    const std::uint8_t* uv = data + std::size_t{pitch} * rows;
    for (std::uint32_t y = 0; y < height / 2; ++y) {
        out.insert(out.end(), uv + std::size_t{y} * pitch, uv + std::size_t{y} * pitch + width);
    }
    return out;
}

} // namespace media_test
