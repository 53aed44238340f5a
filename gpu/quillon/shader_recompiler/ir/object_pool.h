#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Common {

/// Chunked storage for objects of one type. Objects are never freed one by one and never move;
/// ReleaseContents() destroys them all at once and keeps the capacity for the next round.
template <typename T>
class ObjectPool {
public:
    explicit ObjectPool(std::size_t chunk_size = 8192) : new_chunk_size{chunk_size} {
        node = &chunks.emplace_back(new_chunk_size);
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    ~ObjectPool() {
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
            it->DestroyAll();
        }
    }

    /// Storage for one more object. The caller constructs the object in place right away: the
    /// slot counts as live from now on.
    [[nodiscard]] void* Memory() {
        Chunk* chunk = node;
        if (chunk->used_objects == chunk->num_objects) {
            chunk = &chunks.emplace_back(new_chunk_size);
            node = chunk;
        }
        return chunk->Slot(chunk->used_objects++);
    }

    template <typename... Args>
    [[nodiscard]] T* Create(Args&&... args) {
        return std::construct_at(static_cast<T*>(Memory()), std::forward<Args>(args)...);
    }

    void ReleaseContents() {
        Release(true);
    }

    /// Like ReleaseContents(), without running the destructors: only for objects whose
    /// destruction does nothing the program relies on.
    void ForgetContents() {
        Release(false);
    }

    /// Number of chunks and the capacity of one (for diagnostics and tests).
    [[nodiscard]] std::size_t NumChunks() const {
        return chunks.size();
    }
    [[nodiscard]] std::size_t ChunkCapacity(std::size_t index) const {
        return chunks[index].num_objects;
    }
    [[nodiscard]] std::size_t ChunkUsed(std::size_t index) const {
        return chunks[index].used_objects;
    }

private:
    void Release(bool destroy) {
        if (chunks.empty()) {
            return;
        }
        Chunk& root = chunks.front();
        if (root.used_objects == root.num_objects) {
            const std::size_t total = root.num_objects + (chunks.size() - 1) * new_chunk_size;
            if (destroy) {
                for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
                    it->DestroyAll();
                }
            }
            chunks.clear();
            chunks.emplace_back(total);
        } else {
            if (destroy) {
                root.DestroyAll();
            }
            root.used_objects = 0;
            while (chunks.size() > 1) {
                if (destroy) {
                    chunks.back().DestroyAll();
                }
                chunks.pop_back();
            }
        }
        chunks.shrink_to_fit();
        node = &chunks.front();
    }

    struct Chunk {
        explicit Chunk(std::size_t size)
            : num_objects{size}, storage{static_cast<Storage*>(::operator new (
                                     sizeof(Storage) * size, std::align_val_t{alignof(Storage)}))} {
        }
        Chunk(Chunk&& other) noexcept
            : used_objects{std::exchange(other.used_objects, 0)},
              num_objects{std::exchange(other.num_objects, 0)}, storage{std::exchange(other.storage,
                                                                                      nullptr)} {}
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;
        Chunk& operator=(Chunk&&) = delete;
        ~Chunk() {
            if (storage) {
                ::operator delete (storage, std::align_val_t{alignof(Storage)});
            }
        }

        void* Slot(std::size_t index) {
            return &storage[index];
        }

        void DestroyAll() {
            for (std::size_t i = used_objects; i > 0; --i) {
                std::destroy_at(std::launder(reinterpret_cast<T*>(&storage[i - 1])));
            }
            used_objects = 0;
        }

        struct alignas(T) Storage {
            unsigned char bytes[sizeof(T)];
        };

        std::size_t used_objects = 0;
        std::size_t num_objects = 0;
        Storage* storage = nullptr;
    };

    Chunk* node{};
    std::vector<Chunk> chunks;
    std::size_t new_chunk_size;
};

/// Bump storage for small arrays that live as long as the objects pointing at them. Memory is
/// handed out from chunks and never given back one array at a time; ReleaseContents() forgets
/// everything and keeps the capacity (one chunk as large as all of them) for the next round.
class BumpArena {
public:
    explicit BumpArena(std::size_t chunk_bytes = 256 * 1024) : new_chunk_bytes{chunk_bytes} {
        chunks.emplace_back(new_chunk_bytes);
        cursor = chunks.back().data;
        limit = cursor + chunks.back().size;
    }

    BumpArena(const BumpArena&) = delete;
    BumpArena& operator=(const BumpArena&) = delete;

    /// `bytes` of storage aligned to `align` (a power of two, at most 64).
    [[nodiscard]] void* Allocate(std::size_t bytes, std::size_t align) {
        unsigned char* const start = AlignUp(cursor, align);
        if (static_cast<std::size_t>(limit - start) < bytes) [[unlikely]] {
            return AllocateInNewChunk(bytes, align);
        }
        cursor = start + bytes;
        return start;
    }

    void ReleaseContents() {
        if (chunks.size() > 1) {
            std::size_t total = 0;
            for (const Chunk& chunk : chunks) {
                total += chunk.size;
            }
            chunks.clear();
            chunks.emplace_back(total);
            chunks.shrink_to_fit();
        }
        cursor = chunks.front().data;
        limit = cursor + chunks.front().size;
    }

    /// Number of chunks (for diagnostics and tests).
    [[nodiscard]] std::size_t NumChunks() const {
        return chunks.size();
    }

private:
    static constexpr std::size_t ChunkAlign = 64;

    struct Chunk {
        explicit Chunk(std::size_t size_)
            : size{size_}, data{static_cast<unsigned char*>(
                               ::operator new (size_, std::align_val_t{ChunkAlign}))} {}
        Chunk(Chunk&& other) noexcept
            : size{std::exchange(other.size, 0)}, data{std::exchange(other.data, nullptr)} {}
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;
        Chunk& operator=(Chunk&&) = delete;
        ~Chunk() {
            if (data) {
                ::operator delete (data, std::align_val_t{ChunkAlign});
            }
        }

        std::size_t size;
        unsigned char* data;
    };

    static unsigned char* AlignUp(unsigned char* pointer, std::size_t align) {
        const auto address = reinterpret_cast<std::uintptr_t>(pointer);
        return pointer + ((align - (address & (align - 1))) & (align - 1));
    }

    void* AllocateInNewChunk(std::size_t bytes, std::size_t align) {
        chunks.emplace_back(std::max(new_chunk_bytes, bytes + align));
        cursor = chunks.back().data;
        limit = cursor + chunks.back().size;
        unsigned char* const start = AlignUp(cursor, align);
        cursor = start + bytes;
        return start;
    }

    std::vector<Chunk> chunks;
    unsigned char* cursor{};
    unsigned char* limit{};
    std::size_t new_chunk_bytes;
};

} // namespace Common
