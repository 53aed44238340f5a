#pragma once

// Slot storage: elements live in numbered slots and are named by 32-bit slot ids that stay
// valid until the element is erased. Freed slots are reused last-freed first; when none is
// free the storage doubles (starting at one slot) and moves the live elements into the same
// slots of the new storage, so references to elements do not survive an insertion.

#include <bit>
#include <compare>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

struct SlotId {
    static constexpr u32 INVALID_INDEX = std::numeric_limits<u32>::max();

    constexpr auto operator<=>(const SlotId&) const noexcept = default;
    constexpr explicit operator bool() const noexcept {
        return index != INVALID_INDEX;
    }

    u32 index = INVALID_INDEX;
};

template <class T>
class SlotVector {
public:
    class Iterator {
    public:
        Iterator(SlotVector* vector_, u64 index_) : vector{vector_}, index{index_} {
            Skip();
        }
        std::pair<SlotId, T*> operator*() const {
            return {SlotId{static_cast<u32>(index)}, &vector->values[index]};
        }
        Iterator& operator++() {
            ++index;
            Skip();
            return *this;
        }
        bool operator==(const Iterator& other) const {
            return index == other.index;
        }

    private:
        void Skip() {
            while (index < vector->capacity && !vector->ReadValid(index)) {
                ++index;
            }
        }
        SlotVector* vector;
        u64 index;
    };

    SlotVector() = default;
    ~SlotVector() noexcept {
        for (u64 i = 0; i < capacity; ++i) {
            if (ReadValid(i)) {
                values[i].~T();
            }
        }
        FreeStorage(values, capacity);
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    [[nodiscard]] T& operator[](SlotId id) noexcept {
        ValidateIndex(id);
        return values[id.index];
    }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept {
        ValidateIndex(id);
        return values[id.index];
    }

    /// Constructs an element in a free slot (growing the storage when none is free).
    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) noexcept {
        const u32 index = FreeValueIndex();
        new (&values[index]) T(std::forward<Args>(args)...);
        SetValid(index, true);
        return SlotId{index};
    }

    /// Destroys the element and frees its slot.
    void erase(SlotId id) noexcept {
        ValidateIndex(id);
        values[id.index].~T();
        free_list.push_back(id.index);
        SetValid(id.index, false);
    }

    /// Whether the slot holds an element.
    [[nodiscard]] bool is_valid(SlotId id) const noexcept {
        return id.index < capacity && ReadValid(id.index);
    }

    /// Grows the storage to `new_capacity` slots; the new slots are handed out lowest first.
    void Reserve(u64 new_capacity) noexcept {
        if (new_capacity <= capacity) {
            return;
        }
        T* const new_values = AllocateStorage(new_capacity);
        for (u64 i = 0; i < capacity; ++i) {
            if (ReadValid(i)) {
                new (&new_values[i]) T(std::move(values[i]));
                values[i].~T();
            }
        }
        FreeStorage(values, capacity);
        values = new_values;
        stored_bitset.resize((new_capacity + 63) / 64, 0);
        free_list.reserve(free_list.size() + (new_capacity - capacity));
        for (u64 i = new_capacity; i > capacity; --i) {
            free_list.push_back(static_cast<u32>(i - 1));
        }
        capacity = new_capacity;
    }

    [[nodiscard]] u64 Capacity() const noexcept {
        return capacity;
    }
    /// Live elements.
    [[nodiscard]] u64 Size() const noexcept {
        return capacity - free_list.size();
    }

    Iterator begin() noexcept {
        return Iterator{this, 0};
    }
    Iterator end() noexcept {
        return Iterator{this, capacity};
    }

private:
    static T* AllocateStorage(u64 count) {
        return static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{alignof(T)}));
    }
    static void FreeStorage(T* storage, u64 count) {
        if (storage != nullptr) {
            ::operator delete (storage, count * sizeof(T), std::align_val_t{alignof(T)});
        }
    }

    bool ReadValid(u64 index) const noexcept {
        return ((stored_bitset[index / 64] >> (index % 64)) & 1) != 0;
    }
    void SetValid(u64 index, bool valid) noexcept {
        const u64 bit = u64{1} << (index % 64);
        if (valid) {
            stored_bitset[index / 64] |= bit;
        } else {
            stored_bitset[index / 64] &= ~bit;
        }
    }
    void ValidateIndex(SlotId id) const noexcept {
        DEBUG_ASSERT(id);
        DEBUG_ASSERT(id.index / 64 < stored_bitset.size());
        DEBUG_ASSERT(ReadValid(id.index));
    }
    u32 FreeValueIndex() noexcept {
        if (free_list.empty()) {
            Reserve(capacity != 0 ? capacity * 2 : 1);
        }
        const u32 index = free_list.back();
        free_list.pop_back();
        return index;
    }

    T* values = nullptr;
    std::vector<u64> stored_bitset;
    std::vector<u32> free_list;
    u64 capacity = 0;
};

} // namespace Common

template <>
struct std::hash<Common::SlotId> {
    std::size_t operator()(const Common::SlotId& id) const noexcept {
        return std::hash<u32>{}(id.index);
    }
};
