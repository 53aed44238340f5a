/*
 * Keeps pipeline-cache blobs as files in one folder, one file per blob named "<name>.<extension>".
 * Open or OpenAt picks and creates the folder and starts a background thread. Save and Remove only
 * queue tasks, and that thread runs them strictly in queue order, while Load, ForEachBlob and
 * Clear work on the caller's thread. Flush waits until every earlier task has run. Close stops the
 * thread and runs whatever is still queued, and the destructor calls Close, so the process-wide
 * instance writes its queue out at exit.
 */
#include "video_core/renderer_vulkan/vk_blob_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "gpu/shim/settings/vt_settings.h"

namespace Storage {

namespace fs = std::filesystem;

// Every kind maps to the extension that BlobPath and ForEachBlob both use; a value outside the
// four enumerators falls through the switch to UNREACHABLE.
std::string_view GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return "meta";
    case BlobType::ShaderBinary:
        return "spv";
    case BlobType::PipelineKey:
        return "key";
    case BlobType::ShaderProfile:
        return "bin";
    }
    UNREACHABLE();
}

// The destination only changes at the final rename, so readers see the old file or the complete
// new one; for example, "a.spv" is written as "a.spv.tmp" and then renamed, which replaces an
// existing "a.spv".
bool WriteAtomically(const fs::path& path, std::span<const u8> bytes) {
    fs::path temporary = path;
    temporary += ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}",
                  Common::FS::PathToUTF8String(temporary), std::strerror(errno));
        return false;
    }
    // fwrite is skipped for an empty span, and written stays 0, which equals size, so an empty
    // blob still becomes an empty file; the flush and the close both run before the check, so the
    // handle is closed on every path.
    const std::size_t written =
        bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
    const bool flushed = std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (written != bytes.size() || !flushed || !closed) {
        // A short write keeps the old file; the temporary one goes with the next clear.
        return false;
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    return !ec;
}

std::optional<std::vector<u8>> ReadWhole(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    // Appends 64 KiB chunks until a read comes back short; for example, a 100000-byte file takes
    // one full read and then one of 34464 bytes.
    std::vector<u8> bytes;
    u8 chunk[65536];
    while (true) {
        const std::size_t read = std::fread(chunk, 1, sizeof(chunk), file);
        bytes.insert(bytes.end(), chunk, chunk + read);
        if (read < sizeof(chunk)) {
            break;
        }
    }
    // A short read means either end of file or an error; ferror tells them apart, so a read that
    // fails partway yields no value rather than a truncated blob.
    const bool error = std::ferror(file) != 0;
    std::fclose(file);
    if (error) {
        return std::nullopt;
    }
    return bytes;
}

DataBase::DataBase() = default;

DataBase::~DataBase() {
    Close();
}

DataBase& DataBase::Instance() {
    static DataBase instance;
    return instance;
}

// Example: serial "ABC", DMA tables on, no suffix, upscaler on, object motion on, hair off gives
// "ABC-dma-tables-motion"; a valid suffix replaces the "-motion" and "-hair" parts entirely.
std::string DataBase::FolderName(std::string_view serial, bool dma_tables, const char* suffix,
                                 bool upscaler, bool object_motion, bool hair_aa) {
    std::string name{serial};
    if (dma_tables) {
        name += "-dma-tables";
    }
    std::string_view text = suffix != nullptr ? std::string_view{suffix} : std::string_view{};
    // Rejecting separators and ".." keeps the folder a single name directly below the cache
    // folder.
    if (!text.empty() &&
        (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
         text.find("..") != std::string_view::npos)) {
        LOG_WARNING("Render", "VT_SHADER_CACHE_SUFFIX \"{}\" is not a plain name; it is ignored",
                    text);
        text = {};
    }
    if (!text.empty()) {
        name += text;
    } else if (upscaler) {
        if (object_motion) {
            name += "-motion";
        }
        if (hair_aa) {
            name += "-hair";
        }
    }
    return name;
}

// A second Open returns true without rereading settings; VT_DMA_TABLES counts only when its first
// character is '1'.
bool DataBase::Open() {
    if (opened) {
        return true;
    }
    const char* dma = std::getenv("VT_DMA_TABLES");
    const VtSettings::Values& settings = VtSettings::Get();
    const std::string name =
        FolderName(Common::ElfInfo::Instance().GameSerial(), dma != nullptr && dma[0] == '1',
                   std::getenv("VT_SHADER_CACHE_SUFFIX"), settings.upscaler.load() != 0,
                   settings.object_motion.load(), settings.hair_aa.load());
    return OpenAt(Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / name);
}

bool DataBase::OpenAt(const fs::path& folder) {
    if (opened) {
        return true;
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            LOG_ERROR("Render", "Pipeline cache folder {} cannot be created: {}",
                      Common::FS::PathToUTF8String(folder), ec.message());
            return false;
        }
    }
    // cache_dir is set before the thread starts, because every queued task builds its path from
    // it; opened becomes true only after the thread exists.
    cache_dir = folder;
    io_thread = std::jthread{[this](std::stop_token stop) { ProcessIO(stop); }};
    opened = true;
    return true;
}

void DataBase::Close() {
    if (!opened) {
        return;
    }
    // request_stop alone does not wake a thread blocked in wait, so notify_all follows; join then
    // waits for the thread's last Drain to finish.
    io_thread.request_stop();
    queue_cv.notify_all();
    io_thread.join();
    Drain(); // writes queued after the thread stopped
    opened = false;
    LOG_INFO("Render", "Cache dumped");
}

fs::path DataBase::BlobPath(BlobType type, std::string_view name) const {
    // Uses += rather than replace_extension, so a name that contains dots keeps them: name "x.y"
    // with ShaderBinary gives "x.y.spv".
    fs::path path = cache_dir / std::string{name};
    path += ".";
    path += std::string{GetBlobFileExtension(type)};
    return path;
}

// The push happens under the lock and the notify after it is released, so the woken thread can
// take the lock at once.
void DataBase::Enqueue(Task task) {
    {
        std::scoped_lock lock{queue_mutex};
        queue.push_back(std::move(task));
    }
    queue_cv.notify_one();
}

bool DataBase::Save(BlobType type, std::string_view name, std::vector<u8>&& bytes) {
    if (!opened) {
        return false;
    }
    // The path is fixed at queue time and the bytes move into the task; the result of
    // WriteAtomically is discarded, so true only means the write was queued.
    Enqueue(Task{
        [path = BlobPath(type, name), data = std::move(bytes)] { WriteAtomically(path, data); },
        nullptr});
    return true;
}

bool DataBase::Save(BlobType type, std::string_view name, std::span<const u32> words) {
    // Copies the words in host byte order; 3 words become 12 bytes.
    std::vector<u8> bytes(words.size_bytes());
    if (!words.empty()) {
        std::memcpy(bytes.data(), words.data(), words.size_bytes());
    }
    return Save(type, name, std::move(bytes));
}

bool DataBase::Remove(BlobType type, std::string_view name) {
    if (!opened) {
        return false;
    }
    // Goes through the same queue as Save, so a Save followed by a Remove of the same name runs in
    // that order.
    Enqueue(Task{[path = BlobPath(type, name)] {
                     std::error_code ec;
                     fs::remove(path, ec);
                 },
                 nullptr});
    return true;
}

void DataBase::Load(BlobType type, std::string_view name, std::vector<u8>& bytes) const {
    if (!opened) {
        return;
    }
    // Reads the disk directly without waiting for the queue, so a Save still queued is not seen
    // until it runs or Flush is called.
    bytes = ReadWhole(BlobPath(type, name)).value_or(std::vector<u8>{});
}

void DataBase::ForEachBlob(BlobType type, const BlobFn& fn) const {
    if (!opened) {
        return;
    }
    const std::string extension = "." + std::string{GetBlobFileExtension(type)};
    std::error_code ec;
    // Errors from iteration end the loop quietly; "x.spv.tmp" has the extension ".tmp" and is
    // skipped, and a file that cannot be read is skipped too.
    for (fs::directory_iterator it{cache_dir, ec}, end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != extension || !it->is_regular_file(ec)) {
            continue;
        }
        if (auto bytes = ReadWhole(path)) {
            // stem drops only the last extension, so "x.y.spv" is passed as "x.y".
            fn(path.stem().string(), std::move(*bytes));
        }
    }
}

void DataBase::Flush() {
    if (!opened) {
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The queue runs tasks in order, so this empty task's promise is set only after every earlier
    // task has run; the caller blocks until then.
    Enqueue(Task{[] {}, done});
    finished.wait();
}

u32 DataBase::Clear() {
    if (!opened) {
        return 0;
    }
    u32 removed = 0;
    std::error_code ec;
    // Runs on the caller's thread, not through the queue; leftover ".tmp" files are removed too,
    // and a file that fails to be removed is not counted.
    for (fs::directory_iterator it{cache_dir, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code file_ec;
        if (it->is_regular_file(file_ec) && fs::remove(it->path(), file_ec)) {
            ++removed;
        }
    }
    LOG_WARNING("Render", "Pipeline cache cleared ({} files): it is rebuilt for this build",
                removed);
    return removed;
}

void DataBase::Drain() {
    while (true) {
        Task task;
        {
            std::scoped_lock lock{queue_mutex};
            if (queue.empty()) {
                return;
            }
            // The task runs after the lock is released, so Enqueue is never blocked by file IO;
            // the promise is set after run returns.
            task = std::move(queue.front());
            queue.pop_front();
        }
        task.run();
        if (task.done) {
            task.done->set_value();
        }
    }
}

void DataBase::ProcessIO(std::stop_token stop) {
    Common::SetCurrentThreadName("Quillon:PipelineCacheIO");
    while (true) {
        {
            std::unique_lock lock{queue_mutex};
            // The wait returns when the queue is non-empty or a stop is requested, and the stop is
            // checked only after one more Drain, so tasks queued before the stop still run.
            queue_cv.wait(lock, stop, [this] { return !queue.empty(); });
        }
        Drain();
        if (stop.stop_requested()) {
            return;
        }
    }
}

} // namespace Storage
