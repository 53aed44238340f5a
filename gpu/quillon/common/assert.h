/*
 * Macros that write a Critical log line under the class "Debug" and then stop the process through
 * the noreturn handlers declared below. ASSERT and ASSERT_MSG stop only when their condition is
 * false, the UNREACHABLE forms stop every time, and UNIMPLEMENTED reuses ASSERT_MSG with false.
 * The log call always runs before the handler, so the message is written before the process ends.
 * DEBUG_ASSERT forms expand to nothing under NDEBUG.
 */
#pragma once

#include "common/log.h"

// Stops of the class layer: a Critical log line (class "Debug"), then the STOP
// line on standard error and exit code 23, without running exit handlers.
[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();
[[noreturn]] void assert_fail_debug_msg(const char* message);

// The head is pasted onto "{}" at compile time, so it must be a string literal. The caller's
// arguments are formatted first and passed as one value, so ASSERT(x > 0) logs "Assertion
// Failed!\nx > 0".
#define VT_STOP_LOG_(head, ...)                                                                    \
    VT_LOG("Debug", ::spdlog::level::Critical, head "{}", ::fmt::format(__VA_ARGS__))

// The do-while(0) wrapper makes the macro one statement, so it works after an unbraced if/else.
// #cond logs the source text of the condition, not its value.
#define ASSERT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            VT_STOP_LOG_("Assertion Failed!\n", "{}", #cond);                                      \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)

// Only the formatted message is logged, not the condition text. The first variadic argument must
// be the format string.
#define ASSERT_MSG(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            VT_STOP_LOG_("Assertion Failed!\n", __VA_ARGS__);                                      \
            assert_fail_impl();                                                                    \
        }                                                                                          \
    } while (0)

// "" goes through "{}", so the line holds only the head.
#define UNREACHABLE()                                                                              \
    do {                                                                                           \
        VT_STOP_LOG_("Unreachable code!\n", "{}", "");                                             \
        unreachable_impl();                                                                        \
    } while (0)

#define UNREACHABLE_MSG(...)                                                                       \
    do {                                                                                           \
        VT_STOP_LOG_("Unreachable code!\n", __VA_ARGS__);                                          \
        unreachable_impl();                                                                        \
    } while (0)

// These stop through assert_fail_impl under the "Assertion Failed!" head, not through
// unreachable_impl.
#define UNIMPLEMENTED() ASSERT_MSG(false, "Unimplemented code!")
#define UNIMPLEMENTED_MSG(...) ASSERT_MSG(false, __VA_ARGS__)

#ifdef NDEBUG
// The condition is not evaluated here, so any side effects in it vanish in NDEBUG builds.
#define DEBUG_ASSERT(cond) ((void)0)
#define DEBUG_ASSERT_MSG(cond, ...) ((void)0)
#else
#define DEBUG_ASSERT(cond) ASSERT(cond)
#define DEBUG_ASSERT_MSG(cond, ...) ASSERT_MSG(cond, __VA_ARGS__)
#endif
