#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// One block of command storage. Recording sites hand the scheduler closures over a command
/// buffer; each is constructed in place here as a TypedCommand, linked after the previous one,
/// and later replayed in order into a command buffer by the scheduler's recorder thread. Record
/// data (arrays a command passes to Vulkan) is copied into the same storage, unlinked.
class RecordChunk {
public:
    static constexpr u64 Size = 128 * 1024;
    /// Commands and record data are placed at multiples of this (16 when a capture needs it).
    static constexpr u64 MinAlignment = 8;

    class CommandBase {
    public:
        virtual ~CommandBase() = default;
        virtual void Execute(vk::CommandBuffer cmdbuf) = 0;

        CommandBase* next = nullptr;
    };

    template <typename F>
    class TypedCommand final : public CommandBase {
    public:
        explicit TypedCommand(F&& f) : command{std::move(f)} {}
        explicit TypedCommand(const F& f) : command{f} {}

        void Execute(vk::CommandBuffer cmdbuf) override {
            command(cmdbuf);
        }

        const F& Closure() const {
            return command;
        }

    private:
        F command;
    };

    template <typename F>
    static constexpr u64 CommandAlignment() {
        return std::max<u64>(MinAlignment, alignof(TypedCommand<F>));
    }

    /// A new zero-filled chunk.
    static std::unique_ptr<RecordChunk> Create() {
        return std::unique_ptr<RecordChunk>{new RecordChunk{}};
    }

    static constexpr u64 AlignUp(u64 value, u64 alignment) {
        return (value + alignment - 1) & ~(alignment - 1);
    }

    /// Bytes left after `used`.
    u64 Free() const {
        return Size - used;
    }

    bool HasCommands() const {
        return first != nullptr;
    }

    /// Constructs the command at the next suitable offset and links it; null when it does not
    /// fit in what is left of the chunk. With `zero_first` the command's bytes are cleared before
    /// construction, so that padding inside the closure reads as zeros.
    template <typename F>
    TypedCommand<std::decay_t<F>>* TryPlace(F&& f, bool zero_first = false) {
        using Command = TypedCommand<std::decay_t<F>>;
        static_assert(alignof(Command) <= 64, "record chunk storage is 64-byte aligned");
        const u64 offset = AlignUp(used, CommandAlignment<std::decay_t<F>>());
        if (offset + sizeof(Command) > Size) {
            return nullptr;
        }
        void* where = storage + offset;
        if (zero_first) {
            std::memset(where, 0, sizeof(Command));
        }
        auto* command = new (where) Command(std::forward<F>(f));
        if (last != nullptr) {
            last->next = command;
        } else {
            first = command;
        }
        last = command;
        used = offset + sizeof(Command);
        return command;
    }

    /// Copies `bytes` bytes of record data at the next 8-byte boundary; null when they do not
    /// fit.
    void* TryPlaceData(const void* data, u64 bytes) {
        const u64 offset = AlignUp(used, MinAlignment);
        if (offset + bytes > Size) {
            return nullptr;
        }
        void* where = storage + offset;
        if (bytes != 0) {
            std::memcpy(where, data, bytes);
        }
        used = offset + bytes;
        return where;
    }

    /// Runs every command in order on the command buffer and destroys it (the storage is kept),
    /// then empties the chunk.
    void Replay(vk::CommandBuffer cmdbuf) {
        CommandBase* command = first;
        while (command != nullptr) {
            CommandBase* const next = command->next;
            command->Execute(cmdbuf);
            command->~CommandBase();
            command = next;
        }
        Reset();
    }

    /// Destroys every command without running it and empties the chunk.
    void Discard() {
        CommandBase* command = first;
        while (command != nullptr) {
            CommandBase* const next = command->next;
            command->~CommandBase();
            command = next;
        }
        Reset();
    }

    void Reset() {
        used = 0;
        first = nullptr;
        last = nullptr;
    }

    /// The next write position, for prefetching.
    const std::byte* End() const {
        return storage + used;
    }

    alignas(64) std::byte storage[Size]{};
    u64 used = 0;
    CommandBase* first = nullptr;
    CommandBase* last = nullptr;

private:
    RecordChunk() = default;
};

} // namespace Vulkan
