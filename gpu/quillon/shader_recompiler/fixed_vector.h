#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/types.h"

namespace Shader {

/// A vector of at most N trivially copyable elements stored in place, followed by its element
/// count as a u64, so that a record holding it can be stored as raw bytes. Unused slots and
/// padding are kept zero; copies take only the live elements.
template <typename T, std::size_t N>
class FixedVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    FixedVector() {
        std::memset(static_cast<void*>(data_), 0, sizeof(data_));
    }
    // Unused slots are always zero, so a plain copy of the storage equals a copy of the live
    // elements, and a record holding the vector stays trivially copyable.
    FixedVector(const FixedVector&) = default;
    FixedVector& operator=(const FixedVector&) = default;

    [[nodiscard]] std::size_t size() const {
        return static_cast<std::size_t>(count_);
    }
    [[nodiscard]] static constexpr std::size_t capacity() {
        return N;
    }
    [[nodiscard]] bool empty() const {
        return count_ == 0;
    }
    /// Appends an element; false (and nothing stored) when the vector is full.
    [[nodiscard]] bool try_push_back(const T& value) {
        if (count_ >= N) {
            return false;
        }
        std::memcpy(static_cast<void*>(&data_[count_]), &value, sizeof(T));
        ++count_;
        return true;
    }
    void clear() {
        std::memset(static_cast<void*>(data_), 0, sizeof(data_));
        count_ = 0;
    }
    /// A stored count above the capacity (from a damaged raw image) is clamped, and the slots
    /// past the count are zeroed again.
    void Sanitize() {
        if (count_ > N) {
            count_ = N;
        }
        std::memset(static_cast<void*>(data_ + count_), 0, sizeof(T) * (N - count_));
    }

    T& operator[](std::size_t i) {
        return data_[i];
    }
    const T& operator[](std::size_t i) const {
        return data_[i];
    }
    T* begin() {
        return data_;
    }
    T* end() {
        return data_ + std::min<u64>(count_, N);
    }
    const T* begin() const {
        return data_;
    }
    const T* end() const {
        return data_ + std::min<u64>(count_, N);
    }

private:
    T data_[N];
    u64 count_ = 0;
};

} // namespace Shader
