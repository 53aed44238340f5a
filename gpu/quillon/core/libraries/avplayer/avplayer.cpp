/*
 * Implements the movie player entry points over a handle class that owns the player state.
 * Construction copies the game's init record twice: one copy keeps the game's callbacks, while the
 * other, handed to the state, routes memory and file callbacks through static trampolines that
 * receive the handle as their object and call the game's functions with the game's object. Most
 * entry points reject a null handle or output pointer, then forward to the state and map its
 * boolean result to 0 or kErrorOperationFailed; several are stubs that only log. RegisterLib binds
 * the entry points to their symbol ids.
 */
#include "core/libraries/avplayer/avplayer.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "common/log.h"
#include "core/libraries/avplayer/avplayer_state.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::AvPlayer {

namespace {
// Log category used by every log line of this library.
constexpr const char* kLog = "Lib.AvPlayer";
} // namespace

/// The player handle the game holds: it wraps the game's memory and file callbacks
/// (the file ones one call at a time) and forwards every operation to the player state.
class AvPlayer {
public:
    // The state sees only the forwarding copy; its event callback, language, buffer count and auto
    // start flag are the game's own, while memory calls are always redirected through this handle.
    explicit AvPlayer(const AvPlayerInitData& data) : game_data(data) {
        forwarding = data;
        forwarding.memory_replacement = {this, &Allocate, &Deallocate, &AllocateTexture,
                                         &DeallocateTexture};
        const AvPlayerFileReplacement& f = data.file_replacement;
        // File callbacks are redirected only when all four are present; otherwise the forwarding
        // record carries none, even if the game supplied some.
        if (f.open != nullptr && f.close != nullptr && f.read_offset != nullptr &&
            f.size != nullptr) {
            forwarding.file_replacement = {this, &OpenFile, &CloseFile, &ReadOffsetFile, &SizeFile};
        } else {
            forwarding.file_replacement = {};
        }
        // Created last, so the state is constructed from the finished forwarding record.
        state = new AvPlayerState(forwarding);
    }
    ~AvPlayer() {
        // The pointer stays valid while the state is destroyed: a game callback still
        // running on the controller thread may reach the state through the handle.
        delete state;
    }
    AvPlayer(const AvPlayer&) = delete;
    AvPlayer& operator=(const AvPlayer&) = delete;

    AvPlayerState& State() {
        return *state;
    }

    // Only an Unknown type is resolved from the path; any other type the caller names is kept.
    // HLS, named or detected, is refused with kErrorNotSupported before the state sees the path.
    s32 AddSourceEx(std::string_view path, AvPlayerSourceType type) {
        if (type == AvPlayerSourceType::Unknown) {
            type = GetSourceType(path.data(), path.size());
        }
        if (type == AvPlayerSourceType::NetworkHls) {
            LOG_ERROR(kLog, "HTTP Live Streaming is not implemented");
            return kErrorNotSupported;
        }
        return state->AddSource(path) ? 0 : kErrorOperationFailed;
    }

private:
    // Each trampoline receives this handle as its object, looks up the game's callback in
    // game_data and calls it with the game's own object; the memory ones take no lock.
    static void* Allocate(void* object, u32 alignment, u32 size) {
        const auto& m = static_cast<AvPlayer*>(object)->game_data.memory_replacement;
        return m.allocate(m.object, alignment, size);
    }
    static void Deallocate(void* object, void* memory) {
        const auto& m = static_cast<AvPlayer*>(object)->game_data.memory_replacement;
        m.deallocate(m.object, memory);
    }
    static void* AllocateTexture(void* object, u32 alignment, u32 size) {
        const auto& m = static_cast<AvPlayer*>(object)->game_data.memory_replacement;
        return m.allocate_texture(m.object, alignment, size);
    }
    static void DeallocateTexture(void* object, void* memory) {
        const auto& m = static_cast<AvPlayer*>(object)->game_data.memory_replacement;
        m.deallocate_texture(m.object, memory);
    }
    static s32 OpenFile(void* object, const char* path) {
        auto* self = static_cast<AvPlayer*>(object);
        // The four file trampolines share file_mutex, so the game's file callbacks never run
        // concurrently for one player: a size query waits for a read in progress.
        std::lock_guard lock(self->file_mutex);
        const auto& f = self->game_data.file_replacement;
        return f.open(f.object, path);
    }
    static s32 CloseFile(void* object) {
        auto* self = static_cast<AvPlayer*>(object);
        std::lock_guard lock(self->file_mutex);
        const auto& f = self->game_data.file_replacement;
        return f.close(f.object);
    }
    static s32 ReadOffsetFile(void* object, u8* buffer, u64 position, u32 length) {
        auto* self = static_cast<AvPlayer*>(object);
        std::lock_guard lock(self->file_mutex);
        const auto& f = self->game_data.file_replacement;
        return f.read_offset(f.object, buffer, position, length);
    }
    static u64 SizeFile(void* object) {
        auto* self = static_cast<AvPlayer*>(object);
        std::lock_guard lock(self->file_mutex);
        const auto& f = self->game_data.file_replacement;
        return f.size(f.object);
    }

    // forwarding is the record the state was built from; game_data is the game's record, which the
    // trampolines call through.
    AvPlayerInitData forwarding{};
    AvPlayerInitData game_data{};
    std::mutex file_mutex;
    AvPlayerState* state = nullptr; // owned
};

// Reads the current state through a raw handle pointer, which must be live.
AvState StateOfPlayerForTest(AvPlayer* player) {
    return player->State().CurrentState();
}

AvPlayerSourceType GetSourceType(const char* path_data, std::size_t length) {
    if (path_data == nullptr || length == 0) {
        return AvPlayerSourceType::Unknown;
    }
    std::string_view path(path_data, length);
    if (path.find("://") != std::string_view::npos) {
        const std::size_t cut = path.find_first_of("#?");
        if (cut != std::string_view::npos) {
            path = path.substr(0, cut);
        }
        if (path.empty()) {
            return AvPlayerSourceType::Unknown;
        }
    }
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return AvPlayerSourceType::Unknown;
    }
    std::string_view extension = path.substr(dot);
    const std::size_t slash = extension.find('/');
    if (slash != std::string_view::npos) {
        extension = extension.substr(0, slash);
    }
    // ASCII case-insensitive compare; the cast to unsigned char keeps std::tolower defined for
    // bytes above 127, and "MOVIE.MP4" still matches ".mp4".
    auto iequals = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    };
    for (const char* mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (iequals(extension, mp4)) {
            return AvPlayerSourceType::FileMp4;
        }
    }
    if (iequals(extension, ".m3u8")) {
        return AvPlayerSourceType::NetworkHls;
    }
    return AvPlayerSourceType::Unknown;
}

// ---- entry points ----

s32 sceAvPlayerAddSource(AvPlayer* handle, const char* filename) {
    // A placeholder is logged in place of a null filename so the log line never formats a null
    // pointer.
    LOG_TRACE(kLog, "filename = {}", filename != nullptr ? filename : "(null)");
    if (handle == nullptr || filename == nullptr) {
        return kErrorInvalidParams;
    }
    // The filename must be NUL-terminated; its length comes from the string_view constructor.
    return handle->AddSourceEx(std::string_view(filename), AvPlayerSourceType::Unknown);
}

s32 sceAvPlayerAddSourceEx(AvPlayer* handle, u32 uri_type, const AvPlayerSourceDetails* details) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr || details == nullptr || uri_type != 0) {
        return kErrorInvalidParams;
    }
    // A null path is allowed only with length 0, giving an empty view; with source type 0 that
    // path resolves to Unknown and still reaches the state's AddSource.
    if (details->path == nullptr && details->length != 0) {
        return kErrorInvalidParams;
    }
    const std::string_view path(details->path != nullptr ? details->path : "", details->length);
    return handle->AddSourceEx(path, static_cast<AvPlayerSourceType>(details->source_type));
}

// Stubs such as this one log and return 0 without reading any argument.
s32 sceAvPlayerChangeStream() {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerClose(AvPlayer* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    // Destroys the handle and, with it, the state; the game's pointer dangles from here on.
    delete handle;
    return 0;
}

u64 sceAvPlayerCurrentTime(AvPlayer* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        // The error code is sign-extended into the 64-bit time: 0x806A0001 becomes
        // 0xFFFFFFFF806A0001.
        return static_cast<u64>(static_cast<s64>(kErrorInvalidParams));
    }
    return handle->State().CurrentTime();
}

s32 sceAvPlayerDisableStream(AvPlayer* handle, u32 stream_id) {
    LOG_ERROR(kLog, "(STUBBED) called");
    // Succeeds for any non-null handle without touching the state; the stream id is ignored.
    return handle == nullptr ? kErrorInvalidParams : 0;
}

s32 sceAvPlayerEnableStream(AvPlayer* handle, u32 stream_id) {
    LOG_TRACE(kLog, "stream_id = {}", stream_id);
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->State().EnableStream(stream_id) ? 0 : kErrorOperationFailed;
}

// The frame getters report failure as false rather than an error code, and leave info untouched on
// a null handle.
bool sceAvPlayerGetAudioData(AvPlayer* handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr || info == nullptr) {
        return false;
    }
    return handle->State().GetAudioData(*info);
}

s32 sceAvPlayerGetStreamInfo(AvPlayer* handle, u32 stream_id, AvPlayerStreamInfo* info) {
    LOG_TRACE(kLog, "stream_id = {}", stream_id);
    if (handle == nullptr || info == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->State().GetStreamInfo(stream_id, *info) ? 0 : kErrorOperationFailed;
}

bool sceAvPlayerGetVideoData(AvPlayer* handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr || info == nullptr) {
        return false;
    }
    return handle->State().GetVideoData(*info);
}

bool sceAvPlayerGetVideoDataEx(AvPlayer* handle, AvPlayerFrameInfoEx* info) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr || info == nullptr) {
        return false;
    }
    // The extended frame record goes to a separate GetVideoData overload of the state.
    return handle->State().GetVideoData(*info);
}

namespace {
// All four memory callbacks are required, while the file callbacks are optional.
bool AllocatorsComplete(const AvPlayerMemAllocator& m) {
    if (m.allocate == nullptr || m.deallocate == nullptr || m.allocate_texture == nullptr ||
        m.deallocate_texture == nullptr) {
        LOG_ERROR(kLog, "All allocators are required for AvPlayer Initialisation.");
        return false;
    }
    return true;
}
} // namespace

AvPlayer* sceAvPlayerInit(const AvPlayerInitData* data) {
    LOG_TRACE(kLog, "called");
    if (data == nullptr || !AllocatorsComplete(data->memory_replacement)) {
        return nullptr;
    }
    // nothrow new gives nullptr when the handle cannot be allocated, the same result the game sees
    // for bad input.
    return new (std::nothrow) AvPlayer(*data);
}

s32 sceAvPlayerInitEx(const void* data, AvPlayer** handle) {
    LOG_TRACE(kLog, "called");
    if (data == nullptr || handle == nullptr) {
        return kErrorInvalidParams;
    }
    // The extended record is read as raw bytes at fixed offsets and copied with memcpy, which
    // needs no alignment: memory at 8, file at 48, event at 88, language pointer at 104, a 4-byte
    // buffer count at 164 and one auto start byte at 168. Fields not read, such as unused and
    // reserved, keep the zero of init{}.
    const auto* bytes = static_cast<const u8*>(data);
    AvPlayerInitData init{};
    std::memcpy(&init.memory_replacement, bytes + kInitDataExMemory,
                sizeof(init.memory_replacement));
    std::memcpy(&init.file_replacement, bytes + kInitDataExFile, sizeof(init.file_replacement));
    std::memcpy(&init.event_replacement, bytes + kInitDataExEvent, sizeof(init.event_replacement));
    std::memcpy(&init.default_language, bytes + kInitDataExLanguage, sizeof(init.default_language));
    std::memcpy(&init.num_output_video_framebuffers, bytes + kInitDataExBuffers, 4);
    init.auto_start = bytes[kInitDataExAutoStart];
    // Checked after copying, so a record missing an allocator is refused before any handle exists.
    if (!AllocatorsComplete(init.memory_replacement)) {
        return kErrorInvalidParams;
    }
    AvPlayer* player = new (std::nothrow) AvPlayer(init);
    if (player == nullptr) {
        return kErrorOperationFailed;
    }
    *handle = player;
    return 0;
}

bool sceAvPlayerIsActive(AvPlayer* handle) {
    LOG_TRACE(kLog, "called");
    // A null handle reads as inactive rather than as an error.
    return handle != nullptr && handle->State().IsActive();
}

s32 sceAvPlayerJumpToTime(AvPlayer* handle, u64 time_ms) {
    // The requested time is only logged; success is reported for any non-null handle.
    LOG_ERROR(kLog, "(STUBBED) called, time (msec) = {}", time_ms);
    return handle == nullptr ? kErrorInvalidParams : 0;
}

s32 sceAvPlayerPause(AvPlayer* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->State().Pause() ? 0 : kErrorOperationFailed;
}

s32 sceAvPlayerPostInit(AvPlayer* handle, const void* data) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr || data == nullptr) {
        return kErrorInvalidParams;
    }
    // The post-init record is passed to the state unread, and the call reports success for any
    // non-null handle and data.
    handle->State().PostInit(data);
    return 0;
}

s32 sceAvPlayerResume(AvPlayer* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->State().Resume() ? 0 : kErrorOperationFailed;
}

s32 sceAvPlayerSetAvSyncMode(AvPlayer* handle, u32 mode) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    // Any mode value is forwarded, and the call always reports success.
    handle->State().SetAvSyncMode(mode);
    return 0;
}

s32 sceAvPlayerSetLogCallback(void* callback, void* user_data) {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerSetLooping(AvPlayer* handle, bool looping) {
    LOG_TRACE(kLog, "called, looping = {}", looping);
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->State().SetLooping(looping) ? 0 : kErrorOperationFailed;
}

s32 sceAvPlayerSetTrickSpeed(AvPlayer* handle, s32 speed) {
    LOG_ERROR(kLog, "(STUBBED) called speed = {}", speed);
    return handle == nullptr ? kErrorInvalidParams : 0;
}

s32 sceAvPlayerStart(AvPlayer* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    return handle->State().Start() ? 0 : kErrorOperationFailed;
}

s32 sceAvPlayerStop(AvPlayer* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    // An exception thrown while the state stops is logged and turned into kErrorOperationFailed,
    // so it never propagates out of the entry point into the game.
    try {
        return handle->State().Stop() ? 0 : kErrorOperationFailed;
    } catch (const std::exception& e) {
        LOG_ERROR(kLog, "Stop failed: {}", e.what());
        return kErrorOperationFailed;
    }
}

s32 sceAvPlayerStreamCount(AvPlayer* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return kErrorInvalidParams;
    }
    const s32 count = handle->State().GetStreamCount();
    // A negative count from the state becomes kErrorOperationFailed; zero and positive counts are
    // returned unchanged.
    return count < 0 ? kErrorOperationFailed : count;
}

s32 sceAvPlayerVprintf(const char* format, void* arguments) {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    struct Row {
        const char* nid;
        const char* library;
        const char* module;
        const void* function;
    };
    // Each row pairs a symbol id with the entry point it resolves to; all rows name the same
    // library and module.
    const Row rows[] = {
        {"KMcEa+rHsIo", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerAddSource)},
        {"x8uvuFOPZhU", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerAddSourceEx)},
        {"buMCiJftcfw", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerChangeStream)},
        {"NkJwDzKmIlw", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerClose)},
        {"wwM99gjFf1Y", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerCurrentTime)},
        {"BOVKAzRmuTQ", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerDisableStream)},
        {"ODJK2sn9w4A", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerEnableStream)},
        {"Wnp1OVcrZgk", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerGetAudioData)},
        {"d8FcbzfAdQw", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerGetStreamInfo)},
        {"o3+RWnHViSg", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerGetVideoData)},
        {"JdksQu8pNdQ", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerGetVideoDataEx)},
        {"aS66RI0gGgo", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerInit)},
        {"o9eWRkSL+M4", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerInitEx)},
        {"UbQoYawOsfY", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerIsActive)},
        {"XC9wM+xULz8", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerJumpToTime)},
        {"9y5v+fGN4Wk", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerPause)},
        {"HD1YKVU26-M", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerPostInit)},
        {"w5moABNwnRY", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerResume)},
        {"k-q+xOxdc3E", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerSetAvSyncMode)},
        {"eBTreZ84JFY", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerSetLogCallback)},
        {"OVths0xGfho", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerSetLooping)},
        {"av8Z++94rs0", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerSetTrickSpeed)},
        {"ET4Gr-Uu07s", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerStart)},
        {"ZC17w3vB5Lo", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerStop)},
        {"hdTyRzCXQeQ", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerStreamCount)},
        {"yN7Jhuv8g24", "libSceAvPlayer", "libSceAvPlayer",
         reinterpret_cast<const void*>(&sceAvPlayerVprintf)},
    };
    // Rows are added to the resolver in table order, with 0 as the fourth argument for every row.
    for (const Row& r : rows) {
        sym->AddSymbol(r.nid, r.library, r.module, 0, r.function);
    }
}

} // namespace Libraries::AvPlayer
