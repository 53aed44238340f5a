#pragma once

#include "common/assert.h"
#include "common/log.h"

// Stops of the shader front end with their complete message text: a Critical line on the log
// class "Debug", then the assertion stop (exit code 23). The text starts with "Assertion Failed!"
// or "Unreachable code!" as the situation asks.
#define SHADER_ASSERT_FAIL(...)                                                                    \
    do {                                                                                           \
        VT_LOG("Debug", ::spdlog::level::Critical, __VA_ARGS__);                                   \
        assert_fail_impl();                                                                        \
    } while (0)

#define SHADER_UNREACHABLE(...)                                                                    \
    do {                                                                                           \
        VT_LOG("Debug", ::spdlog::level::Critical, __VA_ARGS__);                                   \
        unreachable_impl();                                                                        \
    } while (0)
