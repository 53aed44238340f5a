#pragma once

// The byte archive the pipeline cache's records are built with and parsed from: values follow
// one another with no framing, tags or alignment, in the order of the calls; lists and texts
// carry a 64-bit count in front. Reading is bounds-checked and never stops the process: a read
// past the end fails the reader (and every later read), and the caller treats the record as
// stale.

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace Serialization {

/// The record format words, fixed at start-up. The low 16 bits are the format's number (10, 7
/// and 6, or 1010, 1007 and 1006 with VT_DMA_TABLES); the high 16 bits are a fingerprint of the
/// sizes and offsets of every structure the records store as a raw image, so that records of a
/// build with another layout are never read.
u32 ShaderMetaVersion();
u32 ShaderBinaryVersion();
u32 PipelineKeyVersion();
/// 1000 when VT_DMA_TABLES begins with '1', else 0 (read once).
u32 ModeOffset();
/// The 16-bit layout fingerprint.
u32 LayoutFingerprint();

struct Archive {
    Archive() = default;
    explicit Archive(std::vector<u8>&& bytes) : data{std::move(bytes)} {}
    explicit Archive(std::span<const u8> bytes) : data{bytes.begin(), bytes.end()} {}

    [[nodiscard]] u64 Remaining() const {
        return data.size() - offset;
    }

    u32 offset = 0;
    std::vector<u8> data;
    /// Set by the first read past the end; reads then deliver zeros.
    bool failed = false;
};

class Writer {
public:
    explicit Writer(Archive& archive_) : archive{archive_} {}

    void WriteBytes(const void* bytes, u64 size);

    template <typename T>
    void Write(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        WriteBytes(&value, sizeof(T));
    }
    /// A u64 element count, then the elements' raw images.
    template <typename Range>
    void WriteList(const Range& list) {
        Write<u64>(static_cast<u64>(list.size()));
        for (const auto& element : list) {
            Write(element);
        }
    }
    void WriteText(std::string_view text) {
        Write<u64>(text.size());
        WriteBytes(text.data(), text.size());
    }

private:
    Archive& archive;
};

class Reader {
public:
    explicit Reader(Archive& archive_) : archive{archive_} {}

    /// Copies `size` bytes; false (and the archive failed, the destination zeroed) when fewer
    /// remain.
    bool ReadBytes(void* destination, u64 size);
    /// Steps over `size` bytes; false when fewer remain.
    bool Skip(u64 size);

    template <typename T>
    bool Read(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return ReadBytes(&value, sizeof(T));
    }
    template <typename T>
    T Read() {
        T value{};
        Read(value);
        return value;
    }
    /// A u64 count and that many elements appended to `list`; a count the remaining bytes
    /// cannot hold (or above `max_count`) fails without reading any element.
    template <typename List>
    bool ReadList(List& list, u64 max_count = ~u64{0}) {
        using T = typename List::value_type;
        const u64 count = Read<u64>();
        if (failed() || count > max_count || count > archive.Remaining() / sizeof(T)) {
            archive.failed = true;
            return false;
        }
        for (u64 i = 0; i < count; ++i) {
            T element{};
            ReadBytes(&element, sizeof(T));
            list.push_back(element);
        }
        return !failed();
    }
    bool ReadText(std::string& text, u64 max_length = ~u64{0});

    [[nodiscard]] bool failed() const {
        return archive.failed;
    }
    [[nodiscard]] u64 Remaining() const {
        return archive.Remaining();
    }

private:
    Archive& archive;
};

/// The payload followed by its XXH3-64 checksum (u64, little-endian): the stored form of every
/// record.
[[nodiscard]] std::vector<u8> Seal(std::vector<u8>&& payload);
/// The payload of a stored record, or false when it is shorter than its checksum or the checksum
/// does not match.
[[nodiscard]] bool Unseal(std::vector<u8>& record);

} // namespace Serialization
