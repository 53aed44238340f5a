#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

// The levels of the class-layer log. The name mirrors the logging library this
// log replaces; no logging library stands behind it.
namespace spdlog {
enum class level : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
};
} // namespace spdlog

namespace Common::Log {

using Level = spdlog::level;

/// Name of a level as printed ("Trace" ... "Critical").
const char* LevelName(Level level);

/// Parses a VT_GPU_LOG value; nullptr, unknown or mis-cased text gives Warning.
Level ParseThreshold(const char* text);

/// The process-wide threshold, read once from VT_GPU_LOG on first use.
Level Threshold();

/// True when a message of this level is wanted.
bool ShouldLog(Level level);

/// Writes one line to standard error. Does not test the level.
void Write(std::string_view log_class, Level level, const char* file, int line,
           const char* function, const std::string& message);

} // namespace Common::Log

#define VT_LOG(cls, lvl, ...)                                                                      \
    do {                                                                                           \
        if (::Common::Log::ShouldLog(lvl)) {                                                       \
            ::Common::Log::Write(cls, lvl, __FILE__, __LINE__, __func__,                           \
                                 ::fmt::format(__VA_ARGS__));                                      \
        }                                                                                          \
    } while (0)

#define LOG_TRACE(cls, ...) VT_LOG(cls, ::spdlog::level::Trace, __VA_ARGS__)
#define LOG_DEBUG(cls, ...) VT_LOG(cls, ::spdlog::level::Debug, __VA_ARGS__)
#define LOG_INFO(cls, ...) VT_LOG(cls, ::spdlog::level::Info, __VA_ARGS__)
#define LOG_WARNING(cls, ...) VT_LOG(cls, ::spdlog::level::Warning, __VA_ARGS__)
#define LOG_ERROR(cls, ...) VT_LOG(cls, ::spdlog::level::Error, __VA_ARGS__)
#define LOG_CRITICAL(cls, ...) VT_LOG(cls, ::spdlog::level::Critical, __VA_ARGS__)
