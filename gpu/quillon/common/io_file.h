#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/assert.h"
#include "common/types.h"

// The class layer's owner of one open host file.
namespace Common::FS {

enum class FileAccessMode : u32 {
    Read = 1,          // "rb" / "r"
    WriteExisting = 2, // "r+b" / "r+": write into an existing file
    ReadWrite = 3,     // "r+b" / "r+"
    Append = 4,        // "ab" / "a"
    ReadAppend = 5,    // "a+b" / "a+"
    Write = 8,         // "wb" / "w": create or truncate
    Create = Write,
};

enum class FileType : u32 {
    BinaryFile = 0,
    TextFile = 1,
};

/// Sharing rule of the open (the host honours what it can; Linux has no
/// mandatory sharing modes).
enum class FileShareFlag : u32 {
    ShareNone = 0,      // exclusive
    ShareReadOnly = 1,  // others may read, not write
    ShareWriteOnly = 2, // others may write, not read
    ShareReadWrite = 3, // others may do both
};

enum class SeekOrigin : u32 {
    SetOrigin = 0,
    CurrentPosition = 1,
    End = 2,
};

/// The stream mode an access mode and file type open with ("" when invalid).
const char* AccessModeToStreamMode(FileAccessMode mode, FileType type);

class IOFile final {
public:
    IOFile();
    explicit IOFile(const std::string& path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(std::string_view path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(const char* path, FileAccessMode mode, FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(const std::filesystem::path& path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    /// Closes any open file, then opens path. Returns the host error number
    /// (0 on success); a failure is logged and leaves the object closed.
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::BinaryFile,
             FileShareFlag flag = FileShareFlag::ShareReadOnly);
    void Close();

    bool IsOpen() const {
        return file_ != nullptr;
    }
    const std::filesystem::path& GetPath() const {
        return path_;
    }
    FileAccessMode GetAccessMode() const {
        return mode_;
    }
    FileType GetType() const {
        return type_;
    }
    std::FILE* GetStream() const {
        return file_;
    }

    /// Marks the open file for deletion; it disappears from its folder now
    /// and its data when the last handle closes. No effect when closed.
    void Unlink();

    /// A host handle through which the file can be mapped (the descriptor).
    /// Stops through the assertion when none can be obtained.
    uintptr_t GetFileMapping();

    /// Reads up to count elements; returns how many were read. A stream error
    /// stops the process through the assertion.
    template <typename T>
    std::size_t ReadRaw(T* data, std::size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        std::clearerr(file_);
        const std::size_t n = std::fread(data, sizeof(T), count, file_);
        if (std::ferror(file_)) {
            ReadFailed();
        }
        return n;
    }

    template <typename T>
    std::size_t ReadSpan(std::span<T> data) const {
        return ReadRaw(data.data(), data.size());
    }

    /// Reads one object; true when it was read whole.
    template <typename T>
    bool ReadObject(T& object) const {
        return ReadRaw(&object, 1) == 1;
    }

    /// Writes count elements, flushes, and returns how many were written
    /// (0 when closed). A stream error stops the process through the assertion.
    template <typename T>
    std::size_t WriteRaw(const T* data, std::size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        std::clearerr(file_);
        const std::size_t n = std::fwrite(data, sizeof(T), count, file_);
        std::fflush(file_);
        if (std::ferror(file_)) {
            WriteFailed();
        }
        return n;
    }

    template <typename T>
    std::size_t WriteSpan(std::span<const T> data) const {
        return WriteRaw(data.data(), data.size());
    }

    template <typename T>
    bool WriteObject(const T& object) const {
        return WriteRaw(&object, 1) == 1;
    }

    std::size_t WriteString(std::string_view text) const {
        return WriteRaw(text.data(), text.size());
    }

    /// Reads up to count bytes into a new text (empty when closed).
    std::string ReadString(std::size_t count) const;

    bool Flush() const;
    bool Commit() const;
    bool SetSize(u64 size) const;
    /// Flushes, then the size of the stored path; 0 when closed or on failure.
    u64 GetSize() const;
    /// 64-bit positions; origin 0 start, 1 current, 2 end.
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin) const;
    /// The current 64-bit position; 0 when closed.
    s64 Tell() const;

private:
    [[noreturn]] void ReadFailed() const;
    [[noreturn]] void WriteFailed() const;

    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    FileAccessMode mode_ = FileAccessMode::Read;
    FileType type_ = FileType::BinaryFile;
    uintptr_t file_mapping_ = 0;
};

/// Sum of the sizes of all regular files below the path (recursively); 0 when
/// it does not exist.
u64 GetDirectorySize(const std::filesystem::path& path);

} // namespace Common::FS
