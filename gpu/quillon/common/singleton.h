#pragma once

namespace Common {

/// A process-wide object of type T, created on first use (thread-safe) and
/// destroyed at exit.
template <typename T>
struct Singleton {
    static T* Instance() {
        static T instance;
        return &instance;
    }
};

} // namespace Common
