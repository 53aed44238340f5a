#pragma once

// A thread's replacement for the flat-buffer refresh of a translation: while set, the user-data
// flattening pass calls it instead of refreshing the description's flat buffer itself (the
// background build of an oversized shader hands the refresh to the GPU command thread).

namespace Shader {

struct Info;

struct FlatBufOverride {
    void (*function)(Info& info, void* context) = nullptr;
    void* context = nullptr;

    explicit operator bool() const {
        return function != nullptr;
    }
};

inline thread_local FlatBufOverride flat_buf_override{};

} // namespace Shader
