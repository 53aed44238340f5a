/*
 * Writes log lines to standard error. The macros ask ShouldLog first, against a threshold parsed
 * once from VT_GPU_LOG, so discarded messages are never formatted. Write then prints one line
 * under a mutex.
 */
#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {

namespace {
// Indexed by the level's numeric value, so the order must match the enum.
constexpr const char* kLevelNames[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};

std::mutex& WriteMutex() {
    static std::mutex m;
    return m;
}
} // namespace

const char* LevelName(Level level) {
    return kLevelNames[static_cast<int>(level)];
}

Level ParseThreshold(const char* text) {
    if (text == nullptr) {
        return Level::Warning;
    }
    static constexpr struct {
        const char* name;
        Level level;
    } kNames[] = {
        {"trace", Level::Trace},     {"debug", Level::Debug}, {"info", Level::Info},
        {"warning", Level::Warning}, {"error", Level::Error}, {"critical", Level::Critical},
    };
    for (const auto& n : kNames) {
        // Matching is exact and case-sensitive: "Debug" falls through to Warning.
        if (std::strcmp(text, n.name) == 0) {
            return n.level;
        }
    }
    return Level::Warning;
}

Level Threshold() {
    static const Level threshold = ParseThreshold(std::getenv("VT_GPU_LOG"));
    return threshold;
}

bool ShouldLog(Level level) {
    // With threshold Warning (3), Error (4) is logged and Info (2) is not.
    return static_cast<int>(level) >= static_cast<int>(Threshold());
}

void Write(std::string_view log_class, Level level, const char* file, int line,
           const char* function, const std::string& message) {
    const char* slash = std::strrchr(file, '/');
    const char* name = slash ? slash + 1 : file;
    std::lock_guard lock{WriteMutex()};
    // %.*s prints the view by its length, since it need not end in a null character.
    std::fprintf(stderr, "GPU [%.*s] <%s> %s:%d %s: %s\n", static_cast<int>(log_class.size()),
                 log_class.data(), LevelName(level), name, line, function, message.c_str());
}

} // namespace Common::Log
