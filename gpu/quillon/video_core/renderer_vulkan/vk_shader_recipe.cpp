// The shader recipe prebuild: at start-up, before the stored pipelines are preloaded, every
// usable shader of the recipe archive is translated for this device from the game's own code
// (the packed game shaders), stored with its SPIR-V, and the recipe's pipelines are built once
// and their key records stored. Markers in the cache folder make it run once per recipe and
// skip, from the next start on, any shader that was being translated when the process died.
//
// Nothing in the recipe is trusted: records are read by the bounds-checked readers, entry names
// only ever select records (a key record is stored under its own key's name), and whatever
// cannot be used is counted and left out.

#include "video_core/renderer_vulkan/vk_shader_recipe.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/vk_big_shader.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_zip_archive.h"

namespace Vulkan {

namespace fs = std::filesystem;
using Storage::BlobType;

// ---- Parts -------------------------------------------------------------------------------------

bool GcnPack::Parse(std::span<const u8> bytes) {
    // Both tables are emptied first, so every early return below leaves them empty.
    programs.clear();
    copy_shaders.clear();
    // The bytes are copied into a word vector rounded up to whole words (10 bytes become 3 words,
    // the last two bytes zero), so the tables can hold u32 spans into it; those spans stay valid
    // only while `words` is neither reassigned nor resized.
    words.assign((bytes.size() + 3) / 4, 0);
    if (!bytes.empty()) {
        std::memcpy(words.data(), bytes.data(), bytes.size());
    }
    const u64 size = bytes.size();
    // The header is 16 bytes: an eight-byte signature, then the entry count at byte 8.
    if (size < 16 || std::memcmp(bytes.data(), "GMGCN002", 8) != 0) {
        return false;
    }
    u32 count;
    std::memcpy(&count, bytes.data() + 8, 4);
    // The entry table starts at byte 16 and must fit whole; the product is taken in 64 bits so a
    // huge count cannot wrap past the check.
    if (size < 16 + u64{count} * sizeof(FileEntry)) {
        return false;
    }
    for (u32 i = 0; i < count; ++i) {
        FileEntry entry;
        std::memcpy(&entry, bytes.data() + 16 + u64{i} * sizeof(FileEntry), sizeof(entry));
        // Each entry must be a non-empty, word-aligned range inside the file; one bad entry
        // rejects the whole pack and drops the entries already taken.
        if (entry.offset % 4 != 0 || entry.size == 0 || entry.size % 4 != 0 ||
            u64{entry.offset} + entry.size > size) {
            programs.clear();
            copy_shaders.clear();
            return false;
        }
        // Offsets are in bytes, so dividing by 4 gives the word index; the alignment check above
        // makes this exact.
        const std::span<const u32> code{words.data() + entry.offset / 4, entry.size / 4};
        auto& table = entry.kind == CopyShaderKind ? copy_shaders : programs;
        // Entries of the copy-shader kind go to their own table, so a copy shader and a program
        // with the same hash do not collide.
        table.emplace(entry.hash, code); // the first entry of a hash stays
    }
    return true;
}

bool GcnPack::Load(const fs::path& path) {
    const auto bytes = Storage::ReadWhole(path);
    return bytes && Parse(*bytes);
}

u64 RecipeHash(const ZipArchive& archive, u32 key_version, u32 meta_version, u32 binary_version) {
    // Each version is XORed in at its own bit position (0, 20, 40), so a change to any of them
    // changes the seed.
    constexpr u64 Prime = 0x100000001B3ull;
    u64 hash = 0xCBF29CE484222325ull;
    hash ^= key_version;
    hash ^= u64{meta_version} << 20;
    hash ^= u64{binary_version} << 40;
    for (std::size_t i = 0; i < archive.NumEntries(); ++i) {
        const ZipArchive::Entry& entry = archive.GetEntry(i);
        // Only each entry's size and CRC-32 are folded in, in archive order: reordering entries
        // changes the hash, while renaming an entry without changing its content does not.
        hash = (hash ^ ((entry.size << 32) | entry.crc32)) * Prime;
    }
    return hash;
}

u32 RecipeThreadCount(const char* value) {
    // An unset variable means one thread, the translation running on the calling thread.
    if (value == nullptr) {
        return 1;
    }
    const char* p = value;
    // Leading spaces and tabs are skipped, and anything after the digits is ignored, so "8
    // threads" gives 8.
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    u64 n = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        // The running value is clamped at 1000 on every digit, so a long digit string cannot
        // overflow before the final cap.
        n = std::min<u64>(n * 10 + static_cast<u64>(*p - '0'), 1000);
    }
    // No digits (for example "-4" or "auto") or a zero falls back to one thread.
    if (!digits || n == 0) {
        return 1;
    }
    // At most 32 threads: "99999" clamps to 1000 while parsing and then to 32.
    return static_cast<u32>(std::min<u64>(n, 32));
}

bool IsRecipeKeyName(std::string_view name) {
    // The name must be exactly 24 characters: 'g' or 'c', "_0x", 16 hex digits and ".key", as in
    // "c_0x00000000000000ff.key".
    if (name.size() != 2 + 2 + 16 + 4 || (name[0] != 'g' && name[0] != 'c') ||
        name.substr(1, 3) != "_0x" || !name.ends_with(".key")) {
        return false;
    }
    // Only lowercase hex digits pass, so the name can equal the one the cache builds from the key.
    return std::all_of(name.begin() + 4, name.begin() + 20,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

fs::path EnvPath(const char* name) {
    // An unset variable gives an empty path, which the prebuild takes as switched off.
    const char* value = std::getenv(name);
    return value != nullptr ? fs::path{value} : fs::path{};
}

std::string ReadText(const fs::path& path) {
    // A missing or unreadable file reads as empty text, which matches no recipe hash.
    std::ifstream file{path};
    if (!file) {
        return {};
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// Writes a marker: appended to, or replaced whole through a temporary file so that a process
/// that dies while writing leaves the old marker or the new one, never a part.
void WriteText(const fs::path& path, std::string_view text, bool append) {
    // Appending is used only for the bad-entry list, which grows across starts.
    if (append) {
        std::ofstream file{path, std::ios::app};
        file << text;
        return;
    }
    (void)Storage::WriteAtomically(
        path, std::span{reinterpret_cast<const u8*>(text.data()), text.size()});
}

/// A hexadecimal number that is the whole text (a leading "0x" accepted).
std::optional<u64> ParseHex(std::string_view text) {
    // The prefix is stripped before parsing, so "0x1f" and "1f" both give 31.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    u64 value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text must be consumed: trailing characters, an empty string or a value beyond 64
    // bits give no number.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

bool IsMetaName(std::string_view name) {
    // A bare ".meta" passes here, but its empty stem then fails ParseHex and the job is left out.
    return name.size() >= 5 && name.ends_with(".meta");
}

bool IsKeyName(std::string_view name) {
    return name.size() >= 4 && name.ends_with(".key");
}

double Seconds(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

/// One shader of the recipe to translate.
struct Job {
    // The entry's index in the recipe archive: the identity written to the attempt and bad
    // markers, so those markers hold only as long as the archive's order does.
    u32 entry_index = 0;
    u64 perm_hash = 0;
    // The permutation index read from the record; together with the program hash it gives the
    // permutation hash the entry is named after.
    u64 perm_index = 0;
    Shader::Info recorded;
    Shader::StageSpecialization specialization;
    // The recorded descriptor values replayed during translation; a job whose recording has a
    // fetch shader is only made when this is present.
    std::optional<std::vector<Shader::Info::ReplaySharp>> replay;
    Shader::RuntimeInfo runtime_info;
    std::array<u32, Shader::NumUserDataRegs> user_data{};
    // The game's code for the program, a span into the pack's word buffer, so the pack must
    // outlive the job.
    std::span<const u32> code;
    // The Info built by this device's translation, compared against `recorded` and registered in
    // its place.
    std::unique_ptr<Shader::Info> fresh;
    std::vector<u32> spirv;
    // Set by the worker only when translation succeeded and the fresh Info matches the recording's
    // resource layout.
    bool usable = false;

    /// The replay table of this job: descriptors and fetch data come from the recording.
    Shader::Info::ReplayRecord ReplayTable() const {
        Shader::Info::ReplayRecord table;
        // The table points into this job, so it must not outlive the job.
        table.flat_buf = &recorded.flat_buf;
        table.fetch_data =
            specialization.fetch_shader_data ? &*specialization.fetch_shader_data : nullptr;
        if (replay) {
            table.sharps = *replay;
        }
        // Starts false; after translation a true value marks a lookup the recording could not
        // answer and makes the job unusable.
        table.missed = false;
        return table;
    }
};

/// Points this thread's replay pointer at a table while it lives.
class ReplayScope {
public:
    explicit ReplayScope(Shader::Info::ReplayRecord& table) {
        // The translation and registration inside the scope read descriptors and fetch data from
        // the table instead of guest memory.
        Shader::Info::replay = &table;
    }
    ~ReplayScope() {
        // Reset to null on leaving, so no later code sees a table whose job is gone.
        Shader::Info::replay = nullptr;
    }
    ReplayScope(const ReplayScope&) = delete;
    ReplayScope& operator=(const ReplayScope&) = delete;
};

/// The shaders in translation, written to "recipe.attempt" as they change.
class AttemptFile {
public:
    AttemptFile(fs::path path_, std::string hash_text_)
        : path{std::move(path_)}, hash_text{std::move(hash_text_)} {}

    // Called before translation starts, so a crash during it leaves this entry in the file for the
    // next start.
    void Begin(u32 entry) {
        std::scoped_lock lock{mutex};
        active.insert(entry);
        Write();
    }
    // Removing the entry rewrites the file; with no shader active it is written empty.
    void End(u32 entry) {
        std::scoped_lock lock{mutex};
        active.erase(entry);
        Write();
    }

private:
    // The whole file is rewritten on each change, one "hash entry" line per active shader; the
    // caller holds the mutex, so writers from several worker threads never interleave.
    void Write() {
        std::string text;
        for (const u32 entry : active) {
            text += fmt::format("{} {}\n", hash_text, entry);
        }
        WriteText(path, text, false);
    }

    std::mutex mutex;
    fs::path path;
    std::string hash_text;
    std::multiset<u32> active;
};

} // namespace

// ---- The prebuild ------------------------------------------------------------------------------

void PipelineCache::PrebuildFromRecipe() {
    using Clock = std::chrono::steady_clock;
    // Counters start from zero for this run; a run that returns early keeps them at zero.
    recipe_counters = {};
    // Without an opened store there is no cache folder and the prebuild does nothing.
    const fs::path folder = store.IsOpened() ? store.GetCacheDir() : fs::path{};
    const fs::path recipe_path = EnvPath("VT_SHADER_RECIPE");
    const fs::path pack_path = EnvPath("VT_GCN_SHADERS");
    // The prebuild needs the cache folder, the recipe and the packed game shaders; any one missing
    // returns silently.
    if (folder.empty() || recipe_path.empty() || pack_path.empty()) {
        return;
    }
    auto recipe_bytes = Storage::ReadWhole(recipe_path);
    std::optional<ZipArchive> archive;
    if (recipe_bytes) {
        archive = ZipArchive::Open(std::move(*recipe_bytes));
    }
    if (!archive) {
        std::printf("Shaders: the shader recipe %s could not be read\n", recipe_path.c_str());
        std::fflush(stdout);
        return;
    }
    // The hash covers the recipe's entries and the three format versions, so a new recipe or a
    // format change prepares again.
    recipe_hash = Vulkan::RecipeHash(*archive, Serialization::PipelineKeyVersion(),
                                     Serialization::ShaderMetaVersion(),
                                     Serialization::ShaderBinaryVersion());
    const std::string hash_text = fmt::format("{:016x}", recipe_hash);
    const fs::path done_path = folder / "recipe.done";
    const fs::path attempt_path = folder / "recipe.attempt";
    const fs::path bad_path = folder / "recipe.bad";
    // The done marker's first line is the hash of the recipe last prepared in full; the fixed
    // 16-digit form makes the prefix test exact.
    if (ReadText(done_path).starts_with(hash_text)) {
        return;
    }

    // Crash recovery: the shaders in translation when the last start of this recipe died.
    const std::string attempt = ReadText(attempt_path);
    // A non-empty attempt file for this recipe means the last start died while translating these
    // entries; their lines are appended to the bad list.
    if (attempt.starts_with(hash_text + " ")) {
        WriteText(bad_path, attempt + "\n", true);
    }
    std::unordered_set<u32> bad_entries;
    {
        // The bad list holds "hash entry" pairs from every recipe; only this recipe's entries are
        // taken, and reading stops at the first pair that does not parse.
        std::istringstream bad{ReadText(bad_path)};
        std::string word;
        unsigned long long entry;
        while (bad >> word >> entry) {
            if (word == hash_text && entry <= 0xFFFFFFFFull) {
                bad_entries.insert(static_cast<u32>(entry));
            }
        }
    }

    GcnPack pack;
    // A missing or malformed pack returns before the done marker is written, so the recipe is
    // tried again on the next start.
    if (!pack.Load(pack_path)) {
        std::printf("Shaders: no game shaders at %s; the recipe waits for the next start\n",
                    pack_path.c_str());
        std::fflush(stdout);
        return;
    }

    // What the cache folder already holds.
    std::unordered_set<std::string> present_keys;
    std::unordered_set<u64> cached_shaders;
    {
        std::error_code ec;
        // A directory error ends the scan; the prebuild then goes on with what was found.
        for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.ends_with(".key")) {
                present_keys.insert(name);
                continue;
            }
            if (!name.ends_with(".spv")) {
                continue;
            }
            // Binary names are "<hex hash>_<index>.spv"; names of other shapes are skipped.
            const std::string_view base{name.data(), name.size() - 4};
            const std::size_t underscore = base.find('_');
            if (underscore == std::string_view::npos) {
                continue;
            }
            const auto hash = ParseHex(base.substr(0, underscore));
            u64 index = 0;
            const std::string_view index_text = base.substr(underscore + 1);
            const auto [index_end, index_ec] =
                std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
            if (!hash || index_ec != std::errc{}) {
                continue;
            }
            // A binary counts as cached only when its meta blob starts with the current meta and
            // binary versions, so blobs from an older format are prepared again.
            std::ifstream meta{
                store.BlobPath(BlobType::ShaderMeta, MetaName(PermutationHash(*hash, index))),
                std::ios::binary};
            u32 versions[2]{};
            if (meta.read(reinterpret_cast<char*>(versions), sizeof(versions)) &&
                versions[0] == Serialization::ShaderMetaVersion() &&
                versions[1] == Serialization::ShaderBinaryVersion()) {
                // Only the program hash is kept, so one valid cached permutation marks every
                // permutation of that program as cached.
                cached_shaders.insert(*hash);
            }
        }
    }

    const Clock::time_point start = Clock::now();
    u32 num_meta = 0;
    for (std::size_t i = 0; i < archive->NumEntries(); ++i) {
        num_meta += IsMetaName(archive->GetEntry(i).name) ? 1 : 0;
    }
    // The thread count is read once here and used both for the message and for the worker split
    // below.
    const u32 threads = RecipeThreadCount(std::getenv("VT_SHADER_RECIPE_THREADS"));
    std::printf("Shaders: preparing %u shaders of the recipe for this GPU (once%s)\n", num_meta,
                threads >= 2 ? fmt::format(", {} threads", threads).c_str() : "");
    std::fflush(stdout);

    // The jobs.
    RecipeCounters& counters = recipe_counters;
    std::vector<std::unique_ptr<Job>> jobs;
    for (std::size_t i = 0; i < archive->NumEntries(); ++i) {
        const std::string& name = archive->GetEntry(i).name;
        if (!IsMetaName(name)) {
            continue;
        }
        // The archive index identifies the entry; entries on the bad list are counted as failed
        // without being read.
        const u32 entry_index = static_cast<u32>(i);
        if (bad_entries.contains(entry_index)) {
            ++counters.failed;
            continue;
        }
        // The name without ".meta" must be the hex permutation hash; it is checked against the
        // record below.
        const auto name_hash = ParseHex(std::string_view{name}.substr(0, name.size() - 5));
        auto bytes = archive->Extract(i);
        auto job = std::make_unique<Job>();
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        bool read = false;
        if (bytes && name_hash && Serialization::Unseal(*bytes)) {
            Serialization::Archive record{std::move(*bytes)};
            read = LoadShaderMeta(record, job->recorded, fetch, job->specialization,
                                  job->perm_index, &job->replay, false);
        }
        const Shader::SwStage sw_stage = job->recorded.l_stage;
        // The checks run in this order, and only the first one that fails is counted: unreadable,
        // misnamed, too little user data, tessellation, or a fetch shader without its data or
        // replay table all count as not usable.
        if (!read || PermutationHash(job->recorded.pgm_hash, job->perm_index) != *name_hash ||
            job->recorded.flat_buf.size() < Shader::NumUserDataRegs ||
            sw_stage == Shader::SwStage::TessellationControl ||
            sw_stage == Shader::SwStage::TessellationEval ||
            (job->recorded.has_fetch_shader &&
             (!job->specialization.fetch_shader_data || !job->replay))) {
            ++counters.not_usable;
            continue;
        }
        const u64 hash = job->recorded.pgm_hash;
        // Cached programs, oversized ones and programs absent from the pack are each counted apart
        // for the summary.
        if (cached_shaders.contains(hash)) {
            ++counters.already_cached;
            continue;
        }
        if (IsKnownOversizedShader(hash)) {
            ++counters.large;
            continue;
        }
        const auto program = pack.programs.find(hash);
        if (program == pack.programs.end()) {
            ++counters.not_in_game;
            continue;
        }
        // A copy of the runtime info is patched, so the specialization keeps the recorded values.
        job->runtime_info = job->specialization.runtime_info;
        if (job->recorded.stage == Shader::HwStage::Geometry) {
            auto& gs = job->runtime_info.hw.gs_info;
            const auto copy = pack.copy_shaders.find(gs.vs_copy_hash);
            if (copy == pack.copy_shaders.end()) {
                ++counters.not_in_game;
                continue;
            }
            // The geometry stage's copy shader is passed as the address and word count of its code
            // in the pack's buffer, valid while the pack lives.
            gs.vs_copy = reinterpret_cast<u64>(copy->second.data());
            gs.vs_copy_size = copy->second.size();
        }
        job->entry_index = entry_index;
        job->perm_hash = *name_hash;
        // The first user-data registers of the recording seed the fresh Info; the flat_buf size
        // check above guarantees there are enough.
        std::copy_n(job->recorded.flat_buf.begin(), Shader::NumUserDataRegs,
                    job->user_data.begin());
        job->code = program->second;
        jobs.push_back(std::move(job));
    }
    counters.jobs = static_cast<u32>(jobs.size());

    // Translation.
    AttemptFile attempt_file{attempt_path, hash_text};
    std::atomic<std::size_t> next_job{0};
    std::atomic<u32> jobs_done{0};
    std::mutex progress_mutex;
    Clock::time_point last_progress = start;
    const auto worker = [&](Shader::Pools& worker_pools) {
        while (true) {
            // Each index is taken by exactly one worker; once the counter passes the last job,
            // every worker returns.
            const std::size_t index = next_job.fetch_add(1);
            if (index >= jobs.size()) {
                return;
            }
            Job& job = *jobs[index];
            attempt_file.Begin(job.entry_index);
            // The fresh Info starts from the recorded stage, hash and user data and is filled by
            // translation.
            job.fresh = std::make_unique<Shader::Info>(job.recorded.stage, job.recorded.l_stage,
                                                       job.recorded.pgm_hash, job.user_data, 0);
            Shader::Info& fresh = *job.fresh;
            Shader::Info::ReplayRecord table = job.ReplayTable();
            {
                ReplayScope scope{table};
                try {
                    Shader::Backend::Bindings bindings = job.specialization.start;
                    // A throwing translation or emission clears the SPIR-V, which makes the job
                    // unusable rather than ending the prebuild.
                    const Shader::IR::Program program = Shader::TranslateProgram(
                        job.code, worker_pools, fresh, job.runtime_info, profile);
                    job.spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, job.runtime_info,
                                                                  program, bindings);
                } catch (const std::exception& e) {
                    LOG_WARNING("Render.Vulkan", "Recipe shader {:#x} cannot be translated: {}",
                                job.recorded.pgm_hash, e.what());
                    job.spirv.clear();
                }
                // The pools are emptied after every job, so one worker's pools serve many jobs.
                worker_pools.ReleaseContents();
            }
            const Shader::Info& rec = job.recorded;
            // The fresh translation must expose the same resource counts, user-data mask and fetch
            // use as the recording, so the recorded pipeline layouts still fit it.
            job.usable = !job.spirv.empty() && !table.missed && !fresh.translation_failed &&
                         fresh.buffers.size() == rec.buffers.size() &&
                         fresh.images.size() == rec.images.size() &&
                         fresh.samplers.size() == rec.samplers.size() &&
                         fresh.fmasks.size() == rec.fmasks.size() && fresh.ud_mask == rec.ud_mask &&
                         fresh.has_fetch_shader == rec.has_fetch_shader &&
                         fresh.flat_buf.size() == rec.flat_buf.size();
            attempt_file.End(job.entry_index);
            // `done` includes this job, so it is at least 1 and the estimate never divides by
            // zero.
            const u32 done = jobs_done.fetch_add(1) + 1;
            std::scoped_lock lock{progress_mutex};
            const Clock::time_point now = Clock::now();
            if (now - last_progress >= std::chrono::seconds{2}) {
                last_progress = now;
                const double seconds = Seconds(start, now);
                std::printf("Shaders: %u of %zu translated, %.0f s (about %.0f s left)\n", done,
                            jobs.size(), seconds,
                            static_cast<double>(jobs.size() - done) * seconds / done);
                std::fflush(stdout);
            }
        }
    };
    // With one thread or fewer than two jobs the work runs here with the cache's own pools, and
    // `counters.threads` stays zero.
    if (threads < 2 || jobs.size() < 2) {
        worker(pools);
    } else {
        // No more threads than jobs are started; each has its own pools.
        const u32 count = static_cast<u32>(std::min<std::size_t>(threads, jobs.size()));
        counters.threads = count;
        // The jthreads join when this block ends, so every translation has finished before
        // registration reads the jobs.
        std::vector<std::jthread> workers;
        workers.reserve(count);
        for (u32 i = 0; i < count; ++i) {
            workers.emplace_back([&worker] {
                Shader::Pools worker_pools;
                worker(worker_pools);
            });
        }
    }

    // Registration, in recipe order.
    const vk::Device device = instance.GetDevice();
    std::unordered_set<u64> registered;
    for (const auto& job_ptr : jobs) {
        Job& job = *job_ptr;
        // SPIR-V over 4 MiB is rejected; otherwise the driver is asked to build a module, which is
        // destroyed at once, only to check that the device accepts the code.
        bool ok = job.usable && job.spirv.size() * sizeof(u32) <= 4ull * 1024 * 1024;
        if (ok) {
            const auto [result, module] = device.createShaderModule(vk::ShaderModuleCreateInfo{
                .codeSize = job.spirv.size() * sizeof(u32), .pCode = job.spirv.data()});
            ok = result == vk::Result::eSuccess;
            if (ok) {
                device.destroyShaderModule(module);
            }
        }
        if (!ok) {
            ++counters.failed;
            continue;
        }
        {
            // Meta registration runs with this job's replay table in place, as translation did.
            Shader::Info::ReplayRecord table = job.ReplayTable();
            ReplayScope scope{table};
            RegisterShaderMeta(*job.fresh,
                               job.specialization.fetch_shader_data
                                   ? &*job.specialization.fetch_shader_data
                                   : nullptr,
                               job.specialization, job.perm_hash, job.perm_index);
        }
        // Registration follows recipe order, whatever order the workers finished in.
        RegisterShaderBinary(job.spirv, job.recorded.pgm_hash, job.perm_index);
        // Permutation hashes registered in this run; the pipeline keys below are accepted only
        // against these.
        registered.insert(job.perm_hash);
        ++counters.registered;
    }
    // Freeing the jobs drops their SPIR-V and Infos before pipeline building.
    jobs.clear();
    std::error_code ec;
    // With every translation done, no entry can be blamed on a crash; a failed removal is ignored.
    fs::remove(attempt_path, ec);
    store.Flush();
    const Clock::time_point shaders_end = Clock::now();

    // Pipelines, in recipe order.
    last_progress = shaders_end;
    for (std::size_t i = 0; i < archive->NumEntries(); ++i) {
        const std::string& name = archive->GetEntry(i).name;
        // Keys whose file already exists in the cache folder are skipped without being read.
        if (!IsKeyName(name) || present_keys.contains(name)) {
            continue;
        }
        auto bytes = archive->Extract(i);
        PipelineKeyRecord record;
        bool buildable = false;
        // The version word is read only after the entry data is unsealed, because the && chain
        // runs left to right.
        if (bytes && IsRecipeKeyName(name)) {
            Serialization::Archive entry{*bytes};
            Serialization::Reader reader{entry};
            buildable = Serialization::Unseal(entry.data) &&
                        reader.Read<u32>() == Serialization::PipelineKeyVersion() &&
                        ReadPipelineKeyRecord(entry, record);
        }
        // The name must be the key's: it becomes a file name and names one key only.
        const std::string_view stem{name.data(), name.size() - 4};
        // Kind 1 is a compute key, and anything else is taken as graphics; the stem must be the
        // name the cache derives from the key, so an entry cannot be stored under another key's
        // name.
        if (buildable && record.kind == 1) {
            buildable = stem == ComputeKeyName(record.compute_key) &&
                        registered.contains(record.compute_key) &&
                        !compute_pipelines.contains(record.compute_key);
        } else if (buildable) {
            // A zero stage hash is an unused stage; every other stage must have been registered in
            // this run, so pipelines whose shaders were already cached are left out.
            const u64 key_hash = XXH3_64bits(&record.graphics_key, sizeof(record.graphics_key));
            buildable = stem == GraphicsKeyName(key_hash) &&
                        !graphics_pipelines.contains(record.graphics_key) &&
                        std::all_of(record.graphics_key.stage_hashes.begin(),
                                    record.graphics_key.stage_hashes.end(),
                                    [&](u64 h) { return h == 0 || registered.contains(h); });
        }
        if (!buildable) {
            ++counters.left_out;
            continue;
        }
        const bool built =
            record.kind == 1 ? LoadComputePipeline(record) : LoadGraphicsPipeline(record);
        // The selection stages are cleared after every build attempt, whether or not it succeeded.
        ClearSelectionStages();
        if (!built) {
            ++counters.left_out;
            continue;
        }
        // The entry's original bytes are stored under the checked stem, and the next start skips
        // this key as present.
        store.Save(BlobType::PipelineKey, stem, std::move(*bytes));
        ++counters.pipelines;
        const Clock::time_point now = Clock::now();
        if (now - last_progress >= std::chrono::seconds{2}) {
            last_progress = now;
            std::printf("Shaders: %u pipelines created, %.0f s\n", counters.pipelines,
                        Seconds(shaders_end, now));
            std::fflush(stdout);
        }
    }
    // The store is flushed before the in-memory state built here is dropped.
    store.Flush();
    ClearInMemoryState();
    const Clock::time_point end = Clock::now();

    // The done marker is written only after a full run, so a start that dies earlier prepares the
    // recipe again, skipping the bad entries.
    WriteText(done_path, hash_text + "\n", false);
    std::printf("Shaders: recipe prepared in %.1f s: %u shaders in %.1f s (%u already in the "
                "cache, %u not in this game's files, %u not usable, %u failed, %u large ones left "
                "for the background), %u pipelines in %.1f s (%u left out)\n",
                Seconds(start, end), counters.registered, Seconds(start, shaders_end),
                counters.already_cached, counters.not_in_game, counters.not_usable, counters.failed,
                counters.large, counters.pipelines, Seconds(shaders_end, end), counters.left_out);
    std::fflush(stdout);
}

} // namespace Vulkan
