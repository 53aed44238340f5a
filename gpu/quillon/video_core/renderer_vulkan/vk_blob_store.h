#pragma once

// The pipeline cache's store on disk: one folder per game and shader configuration below the
// user's cache folder, one file per blob ("<name>.<extension>"). Writes are queued and carried
// out in order by one thread ("Quillon:PipelineCacheIO"), each through a ".tmp" file renamed
// over the old one, so that a reader or a crash never meets a half-written file; reads are
// synchronous on the calling thread.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Storage {

enum class BlobType : u32 {
    ShaderMeta = 0,
    ShaderBinary = 1,
    PipelineKey = 2,
    ShaderProfile = 3,
};

/// "meta", "spv", "key" or "bin"; any other kind stops the process.
std::string_view GetBlobFileExtension(BlobType type);

class DataBase {
public:
    using BlobFn = std::function<void(std::string_view name, std::vector<u8>&& bytes)>;

    DataBase();
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    /// The process-wide store.
    static DataBase& Instance();

    /// The cache folder's name: the serial, "-dma-tables" with the DMA-table switch, then the
    /// suffix when it is set, not empty and a plain name (one with '/', '\' or ".." is ignored
    /// with a warning), otherwise, with an upscaler, "-motion" and "-hair" for the settings
    /// that are on.
    static std::string FolderName(std::string_view serial, bool dma_tables, const char* suffix,
                                  bool upscaler, bool object_motion, bool hair_aa);

    /// Opens the store in the folder for the running game and settings, creating it; false (and
    /// the store stays closed) when the folder cannot be created.
    bool Open();
    /// Opens the store in the given folder (tests and tools).
    bool OpenAt(const std::filesystem::path& folder);
    /// Carries out the queued writes, stops the IO thread and closes the store.
    void Close();

    /// Queues the write of a blob; false when the store is closed.
    bool Save(BlobType type, std::string_view name, std::vector<u8>&& bytes);
    bool Save(BlobType type, std::string_view name, std::span<const u32> words);
    /// Queues the removal of a blob (a stale record), ordered with the writes.
    bool Remove(BlobType type, std::string_view name);
    /// Reads a blob; an empty vector when it is missing (or the store is closed).
    void Load(BlobType type, std::string_view name, std::vector<u8>& bytes) const;
    /// Calls `fn` with the name (without extension) and bytes of every blob of the kind, in the
    /// order the file system lists them; ".tmp" files are never passed.
    void ForEachBlob(BlobType type, const BlobFn& fn) const;
    /// Returns once every write queued before the call has been carried out.
    void Flush();
    /// Deletes every regular file of the folder; returns how many.
    u32 Clear();
    void FinishPreload() {}

    [[nodiscard]] bool IsOpened() const {
        return opened;
    }
    [[nodiscard]] const std::filesystem::path& GetCacheDir() const {
        return cache_dir;
    }
    [[nodiscard]] std::filesystem::path BlobPath(BlobType type, std::string_view name) const;

private:
    struct Task {
        std::function<void()> run;
        std::shared_ptr<std::promise<void>> done;
    };

    void Enqueue(Task task);
    void ProcessIO(std::stop_token stop);
    /// Runs every queued task on the calling thread (the IO thread, or the closer).
    void Drain();

    std::filesystem::path cache_dir;
    bool opened = false;
    std::mutex queue_mutex;
    std::condition_variable_any queue_cv;
    std::deque<Task> queue;
    std::jthread io_thread;
};

/// Writes the bytes to `path` through "<path>.tmp" and a rename; false (the old file kept) when
/// any step fails.
bool WriteAtomically(const std::filesystem::path& path, std::span<const u8> bytes);

/// The whole file, or no value when it cannot be opened.
std::optional<std::vector<u8>> ReadWhole(const std::filesystem::path& path);

} // namespace Storage
