#pragma once

// Guest memory for the shader-record tests: registered host bytes stand for mapped guest
// memory at chosen guest addresses; everything else reads as unmapped.

#include <cstring>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Kv8Test {

class FakeGuestMemory {
public:
    FakeGuestMemory() {
        Instance() = this;
        Shader::SetGuestMemoryReader(&Read);
    }
    ~FakeGuestMemory() {
        Shader::SetGuestMemoryReader(nullptr);
        Instance() = nullptr;
    }

    /// Maps host bytes at a guest address.
    void Map(VAddr guest, const void* data, std::size_t size) {
        ranges.push_back({guest, static_cast<const u8*>(data), size});
    }

    std::size_t reads = 0;
    /// Byte count of every read, in order.
    std::vector<std::size_t> read_sizes;

private:
    struct Range {
        VAddr base;
        const u8* data;
        std::size_t size;
    };

    static FakeGuestMemory*& Instance() {
        static FakeGuestMemory* instance = nullptr;
        return instance;
    }

    static bool Read(VAddr address, void* dst, std::size_t size) {
        FakeGuestMemory* self = Instance();
        if (self == nullptr) {
            return false;
        }
        ++self->reads;
        self->read_sizes.push_back(size);
        for (const Range& r : self->ranges) {
            if (address >= r.base && address + size <= r.base + r.size) {
                std::memcpy(dst, r.data + (address - r.base), size);
                return true;
            }
        }
        return false;
    }

    std::vector<Range> ranges;
};

} // namespace Kv8Test
