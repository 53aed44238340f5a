#include "runtime/host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/exit_hooks.h"
#include "gpu/shim/vtgpu/vtgpu.h"
#include "gpu/shim/vtgpu/vtgpu_bridge.h"
#include "gpu/shim/vtnet/vtnet.h"
#include "runtime/common/sfo.h"
#include "runtime/compat/compat.h"
#include "runtime/fault/fault.h"
#include "runtime/fs/fs.h"
#include "runtime/imports.h"
#include "runtime/input/camera.h"
#include "runtime/input/sources.h"
#include "runtime/libc.h"
#include "runtime/loader.h"
#include "runtime/memory.h"
#include "runtime/patch/patch.h"
#include "runtime/savedata/savedata.h"
#include "runtime/services/content.h"
#include "runtime/services/services.h"
#include "runtime/thread/thread.h"

extern char** environ;

std::atomic<bool> gpu_enabled{false};

namespace {

// How long the game's save writers have to close when the player ends the host.
constexpr unsigned kSaveWritersGraceMs = 2000;

constexpr char kUsage[] =
    "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--content-profile file] [--app0 dir] "
    "[--user dir] [--patches file] [--timeout seconds] | --vulkan-only\n";

bool g_have_profile = false;
std::uint32_t g_profile[5] = {};

std::uint64_t g_argument_block[3] = {};

bool readable(const char* path) {
    return access(path, R_OK) == 0;
}

// Says why the game folder cannot serve as /app0, when it cannot.
void report_game_folder(const char* app0) {
    struct stat st {};
    if (::stat(app0, &st) != 0) {
        std::printf("Warning: game folder %s: %s\n", app0, std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        std::printf("Warning: game folder %s: %s\n", app0, std::strerror(ENOTDIR));
    }
}

// Configures what depends on the game folder: file system, save data, online identity.
void configure_game_folder(const HostOptions& o) {
    const char* user = o.user ? o.user : "user";
    report_game_folder(o.app0);
    runtime_file_configure(o.app0, user);
    if (o.app0_patch) {
        runtime_file_configure_patch(o.app0_patch);
    }
    char sfo[4096];
    std::snprintf(sfo, sizeof(sfo), "%s/sce_sys/param.sfo", o.app0);
    if (o.app0_patch) {
        char patched[4096];
        std::snprintf(patched, sizeof(patched), "%s/sce_sys/param.sfo", o.app0_patch);
        if (readable(patched)) {
            std::snprintf(sfo, sizeof(sfo), "%s", patched);
        }
    }
    sfo_check_readable(sfo);
    char save_dir[16] = {};
    bool have_save = sfo_value(sfo, "INSTALL_DIR_SAVEDATA", save_dir, sizeof(save_dir), nullptr) ||
                     sfo_value(sfo, "TITLE_ID", save_dir, sizeof(save_dir), nullptr);
    if (have_save) {
        runtime_savedata_configure(save_dir);
    }
    char title_id[16] = {};
    char title[128] = {};
    char app_ver[16] = {};
    sfo_value(sfo, "TITLE_ID", title_id, sizeof(title_id), nullptr);
    sfo_value(sfo, "TITLE", title, sizeof(title), nullptr);
    sfo_value(sfo, "APP_VER", app_ver, sizeof(app_ver), nullptr);
    // The online identity: the game information with the title's NP communication ids.
    vtnet_configure(o.app0, title_id, title, app_ver);
}

// Fills the start-up record and starts the graphics side (window, settings, libraries).
void start_graphics(const HostOptions& o) {
    char title[128] = "Korvath 8";
    char title_id[16] = "UNKNOWN";
    std::uint32_t attribute = 0;
    char sfo[4096];
    std::snprintf(sfo, sizeof(sfo), "%s/sce_sys/param.sfo", o.app0 ? o.app0 : ".");
    sfo_value(sfo, "TITLE", title, sizeof(title), nullptr);
    sfo_value(sfo, "TITLE_ID", title_id, sizeof(title_id), nullptr);
    sfo_value(sfo, "ATTRIBUTE", nullptr, 0, &attribute);
    std::uint32_t sdk = 0;
    const BootFile& boot = loader_boot_file();
    if (boot.procparam != 0 && boot.procparam + 20 <= boot.image_size) {
        std::memcpy(&sdk, runtime_image_base() + boot.procparam + 16, sizeof(sdk));
    }
    VtGpuConfig config{};
    config.title = title;
    config.title_id = title_id;
    config.user_folder = o.user ? o.user : "user";
    config.sdk_version = sdk;
    config.attribute = attribute;
    config.width = 1920;
    config.height = 1080;
    config.game_folder = o.app0;
    gpu_enabled.store(true);
    if (vtgpu_init(&config) != 0) {
        fail("GPU initialization failed");
    }
    if (vtgpu_presenter_available()) {
        std::printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", sdk,
                    vtgpu_symbol_count());
    } else {
        std::printf("GPU: window ready; the Vulkan presenter is not available in this build; "
                    "SDK 0x%08x, %u HLE symbols\n",
                    sdk, vtgpu_symbol_count());
    }
}

} // namespace

void runtime_print_usage(const char* program) {
    std::fprintf(stderr, kUsage, program);
}

int runtime_parse_options(int argc, char** argv, HostOptions* out) {
    *out = HostOptions{};
    if (argc < 1) {
        return 1;
    }
    out->boot_file = argv[0];
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        bool has_value = i + 1 < argc;
        if (std::strcmp(a, "--cpu-only") == 0) {
            out->cpu_only = true;
        } else if (std::strcmp(a, "--strict-imports") == 0) {
            out->strict_imports = true;
        } else if (has_value && std::strcmp(a, "--content-profile") == 0) {
            out->content_profile = argv[++i];
        } else if (has_value && std::strcmp(a, "--app0") == 0) {
            out->app0 = argv[++i];
        } else if (has_value && std::strcmp(a, "--app0-patch") == 0) {
            out->app0_patch = argv[++i];
        } else if (has_value && std::strcmp(a, "--user") == 0) {
            out->user = argv[++i];
        } else if (has_value && std::strcmp(a, "--patches") == 0) {
            out->patches = argv[++i];
        } else if (has_value && std::strcmp(a, "--timeout") == 0) {
            (void)std::strtoull(argv[++i], nullptr, 10); // accepted; no effect
        } else {
            std::fprintf(stderr, "Unknown option: %s\n", a);
            return 1;
        }
    }
    return 0;
}

const char* runtime_read_content_profile(const char* path, std::uint32_t parameters[5]) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        return "cannot open content profile";
    }
    unsigned char data[28];
    bool ok = std::fread(data, 1, sizeof(data), f) == sizeof(data) && std::fgetc(f) == EOF &&
              std::memcmp(data, "GMCONT01", 8) == 0;
    std::fclose(f);
    if (!ok) {
        return "invalid content profile";
    }
    for (int i = 0; i < 5; ++i) {
        const unsigned char* p = data + 8 + 4 * i;
        parameters[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                        (static_cast<std::uint32_t>(p[2]) << 16) |
                        (static_cast<std::uint32_t>(p[3]) << 24);
    }
    return nullptr;
}

bool runtime_content_profile(std::uint32_t parameters[5]) {
    if (g_have_profile) {
        std::memcpy(parameters, g_profile, sizeof(g_profile));
    }
    return g_have_profile;
}

void guest_exit() {
    std::printf("Runtime: process finalizer callback reached\n");
}

void runtime_restart() {
    // The command is split into arguments with the rules the launcher quotes it by and
    // started without a shell.
    Kv8Services::RestartThroughCommand();
}

void runtime_restart_for_player() {
    Kv8Services::RestartForPlayer();
}

int runtime_host_main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    vtgpu_startup_mark("loader started");
    if (argc < 2) {
        runtime_print_usage(argv[0]);
        return 1;
    }
    // The guest's own ways out of the process print the runtime's counters. Its _exit and its
    // debug exceptions run no exit hooks: they too keep what the game wrote into save files it
    // has not closed (on the console those bytes are in the files already).
    runtime_set_exit_report([] {
        runtime_file_publish_saves();
        runtime_report();
    });
    // Every orderly way out keeps the game's save files whole. When the game ends itself (its
    // exit, a restart it asked for) it keeps what the game wrote into files it has not
    // closed. When the player ends the host (the window closed, a quit signal, the menu's quit
    // or restart) the game may be in the middle of a save: the writers of a file it used within
    // a moment before get that moment to close, and such a file it had cut and not finished
    // keeps its last whole version; files it left alone longer are kept at once.
    Common::AtHostExit([] {
        if (Common::CurrentHostEnd() == Common::HostEnd::Player) {
            runtime_file_end_saves_for_player(kSaveWritersGraceMs);
        } else {
            runtime_file_publish_saves();
        }
    });
    // The guest's LoadExec restarts through the start-up code.
    Kv8Services::SetRestart(&runtime_restart);
    runtime_memory_reserve();
    // The slot of the guest thread pointer in every guest thread's block.
    runtime_thread_tcb_offset();

    HostOptions o;
    if (runtime_parse_options(argc - 1, argv + 1, &o) != 0) {
        return 1;
    }
    if (o.content_profile) {
        if (const char* error = runtime_read_content_profile(o.content_profile, g_profile)) {
            fail(error);
        }
        g_have_profile = true;
        runtime_content_configure(g_profile);
    }
    if (o.app0) {
        configure_game_folder(o);
    }
    if (std::strcmp(Kv8Save::TitleId(), "UNKNOWN") == 0) {
        // Saves still work, under a folder the launcher does not look in: say where.
        std::printf("Runtime: title id unknown; save data uses title id UNKNOWN in "
                    "%s/savedata/1/UNKNOWN\n",
                    runtime_file_user_dir());
    }
    compat_page_size();
    runtime_fault_install();
    // VT_STRICT_HANDLES asks for a Windows handle-checking policy; Linux has none.

    loader_read_and_map(o.boot_file, o.strict_imports);
    runtime_fault_set_image(runtime_image_base());
    // Libraries keep the game's SDK version when they register, so they register once the
    // boot file's process parameters are read, with or without a window (still before any
    // import is bound).
    vtgpu_set_sdk_version(static_cast<std::uint32_t>(loader_sdk_version()));
    vtgpu_register_kernel();

    if (std::getenv("VT_WATCH")) {
        runtime_watch_start();
    }
    if (!o.cpu_only) {
        start_graphics(o);
        vtgpu_startup_mark("window and Vulkan presenter ready");
    }
    loader_bind();
    const BootFile& boot = loader_boot_file();
    if (o.patches) {
        runtime_patches_apply(o.patches, runtime_image_base(), boot.segments.data(),
                              boot.segments.size(), boot.relocations.data(),
                              boot.relocations.size());
    }
    {
        std::size_t hook_count = 0;
        const GuestHook* hooks = runtime_guest_callbacks(&hook_count);
        runtime_hooks_apply(runtime_image_base(), boot.image_size, compat_page_size(),
                            boot.segments.data(), boot.segments.size(), hooks, hook_count);
    }
    runtime_rewrite_frame_pacing(runtime_image_base(), boot.image_size);
    runtime_rewrite_thread_pointer(runtime_image_base(), boot.segments.data(), boot.segments.size(),
                                   runtime_thread_tcb_offset());
    loader_protect();
    {
        // Pokes of the pad scripts may read the image's segments and write its writable ones.
        std::vector<runtime::input::PokeRange> ranges;
        for (const BootSegment& segment : boot.segments) {
            ranges.push_back({segment.offset, segment.size, (segment.flags & 2) != 0});
        }
        runtime::input::SetPokeImage(runtime_image_base(), ranges.data(), ranges.size());
    }
    runtime_patch_open_writable_ranges(runtime_image_base(), compat_page_size());
    vtgpu_startup_mark("game image loaded and patched");
    if (loader_modules_in_use()) {
        loader_start_modules();
    } else {
        // Without linked modules there is no TLS image, but the game's thread-pointer
        // loads still need the main thread's block.
        runtime_thread_attach_main();
    }

    std::printf("Entering original x86-64 code at guest offset 0x%llx\n",
                static_cast<unsigned long long>(loader_entry_offset()));
    static const char kEboot[] = "/app0/eboot.bin";
    g_argument_block[0] = 1;
    g_argument_block[1] = reinterpret_cast<std::uint64_t>(kEboot);
    g_argument_block[2] = 0;
    entered_game.store(true);
    vtgpu_startup_mark("entering the game's code");
    auto entry =
        reinterpret_cast<void (*)(void*, void (*)())>(runtime_image_base() + loader_entry_offset());
    entry(g_argument_block, &guest_exit);
    fail("entry unexpectedly returned");
}
