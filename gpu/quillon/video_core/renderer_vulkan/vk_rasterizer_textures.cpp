// Texture and sampler binding: a stage's image resources turned into sampled or storage views
// (with the image descriptor cache sparing repeated lookups and texture sets sparing whole
// repeated binds), its samplers, and the terrain log of the textures the scene's camera pass
// samples.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <xxhash.h>

#include "common/log.h"
#include "common/path_util.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/tex_replace.h"

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

namespace {

// Bits of the runtime optimization toggles: 5 for the image descriptor cache, 10 for the
// found-image reuse, 45 for texture sets and 48 for scene proxies.
constexpr unsigned kDescCacheBit = 5;
constexpr unsigned kTargetCachesBit = 10;
constexpr unsigned kTextureSetsBit = 45;
constexpr unsigned kSceneProxyBit = 48;
// Number of texture-set slots, indexed by the set key modulo this count; keys that collide evict
// each other.
constexpr u32 kSetSlots = 32768;

/// Data formats 0-14, 16-22, 32-41, 44-63 and number formats 0-7, 9-13 are known.
bool IsKnownFormat(u32 data_format, u32 number_format) {
    // Callers treat an unknown data or number format as an invalid descriptor and bind a null
    // image in its place.
    const bool data = data_format <= 14 || (data_format >= 16 && data_format <= 22) ||
                      (data_format >= 32 && data_format <= 41) ||
                      (data_format >= 44 && data_format <= 63);
    const bool number = number_format <= 7 || (number_format >= 9 && number_format <= 13);
    return data && number;
}

// The variable only has to exist; even an empty value turns the warning on.
bool WarnMetaTexture() {
    static const bool on = std::getenv("VT_WARN_META_TEXTURE") != nullptr;
    return on;
}

// Packs written, depth and array into bits 0 to 2; a written array resource gives 5. The flags
// feed ImageResourceKey and the descriptor-cache match, so one sharp used two ways gets two
// entries.
u32 ResourceFlags(const Shader::ImageResource& resource) {
    return (resource.is_written ? 1u : 0u) + (resource.is_depth ? 2u : 0u) +
           (resource.is_array ? 4u : 0u);
}

// Views in these formats are swapped to the texture cache's live companion image when one exists.
bool IsCompanionFormat(vk::Format format) {
    return format == vk::Format::eR8Unorm || format == vk::Format::eR8Uint ||
           format == vk::Format::eS8Uint;
}

/// The terrain log: a text log of the textures the scene's camera pass samples.
class TerrainLog {
public:
    /// The log, or null when VT_TERRAIN_LOG is unset, empty, or names a file outside the user
    /// folder.
    static TerrainLog* Get() {
        // Built once on first call, which is safe against concurrent callers under C++ static
        // initialization rules, and never freed.
        static TerrainLog* log = []() -> TerrainLog* {
            const char* v = std::getenv("VT_TERRAIN_LOG");
            if (v == nullptr || v[0] == '\0') {
                return nullptr;
            }
            std::error_code ec;
            std::filesystem::path user;
            try {
                // A failure while resolving the user folder, whether thrown or reported through
                // ec, ends with no log.
                user = std::filesystem::weakly_canonical(
                    Common::FS::GetUserPath(Common::FS::PathType::UserDir), ec);
            } catch (...) {
                return nullptr;
            }
            const std::filesystem::path path =
                std::filesystem::weakly_canonical(std::filesystem::absolute(v, ec), ec);
            // The canonical log path must begin with every component of the user folder. For
            // example, user "U" accepts "U/t.txt", but a path under a sibling folder leaves end
            // short of user.end() and is refused.
            const auto [end, at] =
                std::mismatch(user.begin(), user.end(), path.begin(), path.end());
            if (ec || user.empty() || end != user.end()) {
                LOG_WARNING("Render.Vulkan", "VT_TERRAIN_LOG names a file outside the user "
                                             "folder; no terrain log");
                return nullptr;
            }
            // Opened for appending; if opening fails, lines go to stderr. The chosen path is
            // printed to stdout either way.
            FILE* file = std::fopen(path.c_str(), "a");
            std::printf("Terrain log: %s\n", path.c_str());
            return new TerrainLog{file != nullptr ? file : stderr};
        }();
        return log;
    }

    /// The replacement key of a texture worth dumping, or 0.
    u64 Note(const VideoCore::ImageInfo& info, u64 hash) {
        if (!VideoCore::TexReplace::Eligible(info)) {
            return 0;
        }
        // Only up to the first 256 bytes of level 0 are hashed, so a change further into the
        // texture goes unseen.
        const u32 bytes = std::min<u32>(info.mips_layout[0].size, 256);
        std::array<u8, 256> data{};
        // A read of zero bytes is taken as failure and nothing is logged.
        if (runtime_memory_read_backing(info.guest_address, data.data(), bytes) == 0) {
            return 0;
        }
        const u64 content = XXH3_64bits(data.data(), bytes);
        std::scoped_lock lock{mutex};
        // The width goes into the top 16 bits of the map key, so one address viewed at two widths
        // is tracked separately.
        u64& last = contents[info.guest_address ^ (u64{info.width} << 48)];
        if (last == content) {
            return 0;
        }
        last = content;
        const u64 key = VideoCore::TexReplace::Key(info);
        // Each key is logged at most once per process, even if its contents change again later.
        if (!keys.insert(key).second) {
            return 0;
        }
        std::fprintf(file, "%016llx\t%ux%u\t%s\t%016llx\n", static_cast<unsigned long long>(key),
                     info.width, info.height, vk::to_string(info.pixel_format).c_str(),
                     static_cast<unsigned long long>(hash));
        std::fflush(file);
        // If a dump already exists, 0 is returned so the caller queues nothing.
        return VideoCore::TexReplace::HasDump(key, info) ? 0 : key;
    }

private:
    explicit TerrainLog(FILE* file_) : file{file_} {}
    FILE* file;
    // Guards contents, keys and the writes to file.
    std::mutex mutex;
    std::unordered_map<u64, u64> contents;
    std::unordered_set<u64> keys;
};

} // namespace

// Mixes the first four 64-bit words of the sharp (so the sharp must be at least 32 bytes) with the
// resource flags into the descriptor-cache key. Prepared stages supply image_hashes in place of
// this key, and CachedImageDescEntry uses them the same way.
u64 Rasterizer::ImageResourceKey(const AmdGpu::Image& sharp, u32 flags) {
    constexpr u64 C = 0xFF51AFD7ED558CCDull;
    u64 q[4];
    std::memcpy(q, &sharp, sizeof(q));
    u64 k = q[0] ^ (u64{flags} * 0x9E3779B97F4A7C15ull);
    k *= C;
    k = (k ^ (k >> 32) ^ q[1]) * C;
    k = (k ^ (k >> 32) ^ q[2]) * C;
    k = (k ^ (k >> 32) ^ q[3]) * C;
    return k ^ (k >> 32);
}

// Two-way set-associative cache of 2048 sets, indexed by key % 2048, matched on valid, flags and
// the full sharp. On a miss the older way is replaced, but never one already claimed in this bind
// (serial == bind_serial), because an earlier binding may point at its found_desc. If both ways
// are claimed, a fresh entry goes into overflow_entries, which BindTextures clears every bind.
Rasterizer::ImageDescEntry& Rasterizer::CachedImageDescEntry(const AmdGpu::Image& sharp,
                                                             const Shader::ImageResource& resource,
                                                             u64 key) {
    const u32 flags = ResourceFlags(resource);
    ImageDescEntry* ways = &desc_cache[(key % 2048) * 2];
    const bool cache_on = !runtime_optimization_disabled(kDescCacheBit);
    ImageDescEntry* entry = nullptr;
    if (cache_on) {
        for (u32 w = 0; w < 2; ++w) {
            if (ways[w].valid && ways[w].flags == flags && ways[w].sharp == sharp) {
                entry = &ways[w];
                break;
            }
        }
    }
    if (entry == nullptr) {
        entry = ways[1].lru < ways[0].lru ? &ways[1] : &ways[0];
        if (entry->serial == bind_serial) {
            entry = entry == &ways[0] ? &ways[1] : &ways[0];
            if (entry->serial == bind_serial) {
                overflow_entries.emplace_back();
                entry = &overflow_entries.back();
            }
        }
    }
    // The LRU stamp is raised on every lookup, hit or miss, so the way used most recently survives
    // the next miss.
    entry->lru = ++lru_counter;
    // With the cache toggle off the search is skipped and this test fails too, so every call
    // rebuilds the entry.
    if (entry->valid && entry->flags == flags && entry->sharp == sharp && cache_on) {
        return *entry;
    }
    entry->valid = true;
    entry->sharp = sharp;
    entry->flags = flags;
    entry->desc = VideoCore::ImageDesc{
        .info = VideoCore::ImageInfo{sharp, resource},
        .view = VideoCore::TextureViewInfo(sharp, resource.is_array, resource.is_written),
        .kind = VideoCore::ImageDesc::Texture,
        .written = resource.is_written ? 1u : 0u,
    };
    // A rebuilt entry has no found image, and ~0 never equals a generation, so BindTextures' fast
    // path misses until a FindImage result is stored.
    entry->found = VideoCore::NullImageId;
    entry->found_generation = ~0ull;
    entry->memo.Reset();
    return *entry;
}

// Fast path that rebinds a whole stage from a texture set recorded by an earlier full
// BindTextures. It returns true only after adding one image info per resource. On false, slot is
// left pointing at the set when the set is usable but stale, so the full bind re-records it; slot
// stays null when sets cannot apply.
bool Rasterizer::BindTexturesFromSet(const Shader::Info& info, const PreparedStage* prepared,
                                     u32 position, bool& barrier, TextureSet*& slot) {
    slot = nullptr;
    const u32 count = static_cast<u32>(info.images.size());
    // Sets apply only to prepared stages of 1 to 16 images, with the toggle on and no capture
    // running.
    if (count == 0 || count > 16 || prepared == nullptr || prepared->num_images != count ||
        runtime_optimization_disabled(kTextureSetsBit) ||
        (options.capture != nullptr && options.capture->State() != 0)) {
        return false;
    }
    for (const Shader::ImageResource& image : info.images) {
        // Written or per-mip resources rule sets out, so every resource in a set has exactly one
        // descriptor.
        if (image.is_written || image.mip_mode != 0) {
            return false;
        }
    }
    const u64 key =
        XXH3_64bits_withSeed(prepared->image_hashes, 8ull * count, reinterpret_cast<u64>(&info)) |
        1;
    TextureSet& set = texture_sets[key % kSetSlots];
    slot = &set;
    const u64 generation = CombinedGeneration();
    const u64 scene_counter = scene_targets != nullptr ? scene_targets->ChangeCounter() : 0;
    // count stays 0 until BindTextures records the set, so a half-recorded set never counts as
    // current.
    const bool current = set.key == key && set.info == &info && set.count == count &&
                         set.generation == generation && set.scene_counter == scene_counter &&
                         std::memcmp(set.image_keys.data(), prepared->image_hashes, 8 * count) == 0;
    if (!current) {
        ++texture_set_misses;
        // Miss reasons: 0 for another key in the slot, 1 for a generation change with the same
        // key, 3 for the same key and generation but another info, count, scene counter or hash,
        // and 2 (below) for an entry that fails validation.
        if (set.key != key) {
            ++texture_set_miss_reasons[0];
        } else if (set.generation == generation) {
            ++texture_set_miss_reasons[3];
        } else {
            ++texture_set_miss_reasons[1];
        }
        set.key = key;
        set.info = &info;
        set.count = 0;
        // Rearms the slot for recording: ~0 matches no generation until BindTextures sets the real
        // one.
        set.generation = ~0ull;
        std::memcpy(set.image_keys.data(), prepared->image_hashes, 8 * count);
        return false;
    }
    const bool proxies_off = runtime_optimization_disabled(kSceneProxyBit);
    const bool upscaler_active = upscaler != nullptr && upscaler->enabled;
    // Each recorded image must still be alive, on the same backing, not flagged as a render target
    // or rebind, and up to date. Proxy entries also need proxies on and a current proxy; plain
    // entries need the image to have no scene proxy unless proxies are off.
    for (u32 i = 0; i < count; ++i) {
        const TextureSet::Entry& e = set.entries[i];
        if (e.id == VideoCore::NullImageId) {
            continue;
        }
        bool ok = texture_cache->IsAlive(e.id);
        if (ok) {
            const VideoCore::Image& image = texture_cache->GetImage(e.id);
            ok = image.backing == e.backing &&
                 (image.binding & (VideoCore::BindingRenderTarget | VideoCore::BindingRebind)) ==
                     0 &&
                 texture_cache->IsUpToDate(e.id);
            if (ok && e.proxy != 0) {
                ok = !proxies_off && scene_targets != nullptr &&
                     scene_targets->ProxyCurrent(image, e.base_level, e.levels);
            } else if (ok) {
                ok = proxies_off || !image.has_scene_proxy;
            }
            if (ok && upscaler_active) {
                // The UI image or the display-size image stands in for this image now: only a
                // full bind asks the upscaler for its view.
                ok = e.id != upscaler->scene_color && e.id != SceneDepth() &&
                     !upscaler->RedirectsSampled(e.id);
            }
        }
        if (!ok) {
            ++texture_set_miss_reasons[2];
            ++texture_set_misses;
            set.generation = ~0ull;
            return false;
        }
    }
    ++texture_set_hits;
    // On a hit nothing is to be recorded, so the slot is cleared.
    slot = nullptr;
    for (u32 i = 0; i < count; ++i) {
        const TextureSet::Entry& e = set.entries[i];
        if (e.id == VideoCore::NullImageId) {
            // A null entry gets an empty image info in General layout, as the full bind does.
            AddImageInfo(vk::DescriptorImageInfo{.imageLayout = vk::ImageLayout::eGeneral});
            continue;
        }
        VideoCore::Image& image = texture_cache->GetImage(e.id);
        image.tick_accessed_last = texture_cache->CurrentTick();
        TouchImage(e.id);
        image.binding |= VideoCore::BindingBound;
        image.usage |= VideoCore::SampledRead;
        // A full bound list sets draw_refused; the set is still bound, and the caller sees the
        // refusal through that flag.
        AddBoundImage(e.id);
        vk::ImageLayout layout;
        if (e.proxy != 0) {
            // Proxy entries take their layout from the scene targets instead of a transition of
            // the image.
            layout = scene_targets->PrepareSample(image, e.base_level);
            ++scene_proxies_sampled;
        } else {
            const VideoCore::SubresourceRange range{.base = {e.base_level, e.base_layer},
                                                    .extent = {e.levels, e.layers}};
            barrier |= runtime.Transit(
                image,
                image.info.IsDepthStencil() ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                            : vk::ImageLayout::eShaderReadOnlyOptimal,
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead, range);
            // The layout is read after Transit. When per-subresource states exist, the index is
            // level × layers + layer; level 2, layer 1 of a 6-layer image is entry 13.
            layout = image.backing->state.layout;
            if (!image.backing->subresource_states.empty()) {
                layout = image.backing
                             ->subresource_states[std::size_t{e.base_level} * image.info.layers +
                                                  e.base_layer]
                             .layout;
            }
        }
        AddImageInfo(
            vk::DescriptorImageInfo{.imageView = vk::ImageView{e.view}, .imageLayout = layout});
    }
    (void)position;
    return true;
}

// Binds a stage's image resources and then its samplers. After the texture-set fast path fails it
// works in three phases: resolve each resource to image ids (one per mip for mip_mode 1), then
// transition and fill one image info per binding starting at first_info, then write one descriptor
// per resource covering counts[r] consecutive infos.
void Rasterizer::BindTextures(const Shader::Info& info, const PreparedStage* prepared,
                              Shader::Backend::Bindings& bindings, u32& position, bool& barrier,
                              bool on_helper) {
    const u32 first_info = image_info_count;
    TextureSet* set = nullptr;
    if (!on_helper && BindTexturesFromSet(info, prepared, position, barrier, set)) {
        // On a set hit each resource has one info, so the writes step through first_info one by
        // one.
        for (u32 r = 0; r < info.images.size(); ++r) {
            if (position >= writes.size()) {
                writes.resize(position + 1);
            }
            writes[position++] = vk::WriteDescriptorSet{
                .dstBinding = bindings.unified,
                .dstArrayElement = 0,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eSampledImage,
                .pImageInfo = &image_infos[first_info + r],
            };
            ++bindings.unified;
        }
        BindSamplers(info, prepared, bindings, position);
        return;
    }

    // Per-bind scratch is cleared, and the serial bump marks which descriptor-cache entries this
    // bind claims.
    desc_pool.clear();
    texture_bindings.clear();
    binding_entries.clear();
    overflow_entries.clear();
    ++bind_serial;
    // Scene proxies are considered only on the recording thread, with the toggle on and the scene
    // targets reduced.
    const bool reduced = !on_helper && !runtime_optimization_disabled(kSceneProxyBit) &&
                         scene_targets != nullptr && scene_targets->Reduced();
    // The terrain log is fed only from the recording thread during a camera pass.
    TerrainLog* terrain = !on_helper && camera_pass ? TerrainLog::Get() : nullptr;
    const u64 generation = CombinedGeneration();
    const bool caches_on = !runtime_optimization_disabled(kTargetCachesBit);
    boost::container::static_vector<bool, 64> proxy_allowed;
    boost::container::static_vector<u32, 64> counts;
    boost::container::static_vector<const Shader::ImageResource*, 64> binding_resource;

    // On a full pool the draw is refused and null is returned; the warning fires only on the first
    // refusal.
    const auto add_pool = [&](const VideoCore::ImageDesc& desc) -> VideoCore::ImageDesc* {
        if (desc_pool.size() == desc_pool.capacity()) {
            if (!draw_refused) {
                ++refusals.list_full;
                LOG_WARNING("Render.Vulkan",
                            "A draw needs more than {} image descriptions; it "
                            "is skipped",
                            desc_pool.capacity());
            }
            draw_refused = true;
            return nullptr;
        }
        desc_pool.push_back(desc);
        return &desc_pool.back();
    };
    const auto add_binding = [&](VideoCore::ImageId id, const VideoCore::ImageDesc* desc,
                                 ImageDescEntry* entry, bool proxy,
                                 const Shader::ImageResource* resource) {
        if (texture_bindings.size() == texture_bindings.capacity()) {
            if (!draw_refused) {
                ++refusals.list_full;
                LOG_WARNING("Render.Vulkan",
                            "A stage binds more than {} images; the draw is "
                            "skipped",
                            texture_bindings.capacity());
            }
            draw_refused = true;
            return false;
        }
        texture_bindings.push_back(TextureBinding{id, desc});
        binding_entries.push_back(entry);
        proxy_allowed.push_back(proxy);
        binding_resource.push_back(resource);
        return true;
    };
    // counts still gets 1 when the pool is full, but draw_refused then stops the loop and the
    // function returns before any writes.
    const auto null_binding = [&](const Shader::ImageResource* resource) {
        const VideoCore::ImageDesc* desc = add_pool(VideoCore::ImageDesc{});
        if (desc != nullptr) {
            add_binding(VideoCore::NullImageId, desc, nullptr, false, resource);
        }
        counts.push_back(1);
    };

    for (u32 r = 0; r < info.images.size() && !draw_refused; ++r) {
        const Shader::ImageResource& resource = info.images[r];
        // The prepared sharp is used only when the prepared image count matches the shader's;
        // otherwise the sharp is read again from the shader info.
        const AmdGpu::Image sharp =
            prepared != nullptr && prepared->num_images == info.images.size()
                ? prepared->images[r]
                : resource.GetSharp(info);
        const u64 address = u64{sharp.base_address} << 8;
        if (WarnMetaTexture() && texture_cache->FindMetaData(address)) {
            LOG_WARNING("Render.Vulkan", "Unexpected metadata read by a shader (texture)");
        }
        const u32 data_format = static_cast<u32>(sharp.GetDataFmt());
        const u32 number_format = static_cast<u32>(sharp.GetNumberFmt());
        if (sharp.base_address == 0 || data_format == 0) {
            null_binding(&resource);
            continue;
        }
        // Addresses at or above 2^40 and unknown format pairs are rejected with a warning and
        // bound as null.
        if (address >= (1ull << 40) || !IsKnownFormat(data_format, number_format)) {
            LOG_WARNING("Render.Vulkan",
                        "Rejecting invalid T# address={:#x}, pitch={}, width={}, data_format={}, "
                        "num_format={}",
                        address, static_cast<u32>(sharp.pitch), static_cast<u32>(sharp.width),
                        data_format, number_format);
            null_binding(&resource);
            continue;
        }
        const u32 base_level = static_cast<u32>(sharp.base_level);
        const u32 last_level = static_cast<u32>(sharp.last_level);
        if (resource.mip_mode == 1 && last_level < base_level) {
            // No level to bind one view per level for.
            null_binding(&resource);
            continue;
        }
        // mip_mode 1 makes one descriptor per level; base level 2 and last level 5 give 4.
        const u32 n = resource.mip_mode == 1 ? last_level - base_level + 1 : 1;
        // Only single-descriptor, read-only, plain-mip resources that do not need exact texels may
        // be sampled through a scene proxy.
        const bool proxy = n == 1 && reduced && !resource.texel_exact && !resource.is_written &&
                           resource.mip_mode == 0;
        const u64 key = prepared != nullptr && prepared->num_images == info.images.size()
                            ? prepared->image_hashes[r]
                            : ImageResourceKey(sharp, ResourceFlags(resource));
        ImageDescEntry& entry = CachedImageDescEntry(sharp, resource, key);
        for (u32 b = 0; b < n && !draw_refused; ++b) {
            VideoCore::ImageId id;
            const VideoCore::ImageDesc* desc;
            ImageDescEntry* from = nullptr;
            // Reuses the image found earlier for this entry while the generation is unchanged and
            // the image is alive; desc then points into the entry itself.
            if (resource.mip_mode == 0 && entry.found_generation == generation && caches_on &&
                texture_cache->IsAlive(entry.found)) {
                entry.serial = bind_serial;
                id = entry.found;
                desc = &entry.found_desc;
                from = &entry;
                texture_cache->GetImage(id).tick_accessed_last = texture_cache->CurrentTick();
            } else {
                // On a miss a copy of the entry's description goes into the pool, narrowed to one
                // level for mip modes 1 and 2, and FindImage resolves it.
                VideoCore::ImageDesc* copy = add_pool(entry.desc);
                if (copy == nullptr) {
                    break;
                }
                if (resource.mip_mode == 1) {
                    copy->view.range.base.level = base_level + b;
                    copy->view.range.extent.levels = 1;
                } else if (resource.mip_mode == 2) {
                    copy->view.range.base.level = base_level + resource.mip_level;
                    copy->view.range.extent.levels = 1;
                }
                id = texture_cache->FindImage(*copy, false);
                desc = copy;
                // The result is remembered only if the generation did not move during FindImage
                // and no earlier binding in this bind already points at this entry's found_desc.
                if (resource.mip_mode == 0 && CombinedGeneration() == generation &&
                    entry.serial != bind_serial) {
                    entry.found_generation = generation;
                    entry.found = id;
                    entry.found_desc = *copy;
                    entry.memo.Reset();
                }
                entry.serial = bind_serial;
            }
            TouchImage(id);
            // Views in companion formats read the live companion image when the texture cache has
            // one.
            if (IsCompanionFormat(desc->view.format)) {
                const VideoCore::ImageId companion = texture_cache->LiveCompanion(id);
                if (companion != VideoCore::NullImageId) {
                    id = companion;
                    TouchImage(id);
                }
            }
            VideoCore::Image& image = texture_cache->GetImage(id);
            if (scene_debug_frame && !on_helper && image.has_scene_proxy) {
                std::printf("Scene native read: %s %016llx %s %ux%u needs_native %d written %d "
                            "bindings %u mip_fallback %d\n",
                            info.l_stage == Shader::SwStage::Compute ? "cs" : "gfx",
                            static_cast<unsigned long long>(info.pgm_hash),
                            vk::to_string(image.info.pixel_format).c_str(), image.info.width,
                            image.info.height, resource.texel_exact ? 1 : 0,
                            resource.is_written ? 1 : 0, n, resource.mip_mode);
            }
            // A written resource on an image already flagged bound also gets the written flag, so
            // the second loop transitions it to General.
            if ((image.binding & VideoCore::BindingBound) && resource.is_written) {
                image.binding |= VideoCore::BindingWritten;
            }
            image.binding |= VideoCore::BindingBound;
            add_binding(id, desc, from, proxy, &resource);
        }
        counts.push_back(n);
    }
    if (draw_refused) {
        return;
    }

    // A set is recorded only if one was offered; rebinds, written resources and render-target
    // images clear this below.
    bool record_set = set != nullptr;
    bool scene_colour_sampled = false;
    boost::container::static_vector<VideoCore::ImageId, 64> remembered;
    const bool feedback_ok = instance.GetExtensionFlags().has_ext_attachment_feedback_loop;
    for (u32 k = 0; k < texture_bindings.size(); ++k) {
        TextureBinding& binding = texture_bindings[k];
        const Shader::ImageResource* resource = binding_resource[k];
        if (binding.id == VideoCore::NullImageId) {
            AddImageInfo(vk::DescriptorImageInfo{.imageLayout = vk::ImageLayout::eGeneral});
            // k can index the set directly because, with a set, every resource has exactly one
            // binding; only the first 16 are stored.
            if (set != nullptr && k < 16) {
                set->entries[k] = TextureSet::Entry{
                    VideoCore::NullImageId, 0, VK_NULL_HANDLE, nullptr, 0, 0, 0, 0};
            }
            continue;
        }
        ImageDescEntry* entry = binding_entries[k];
        // A rebind flag clears all of the image's binding flags and re-resolves the image. The
        // cache entry and its memo are dropped for this binding, and the set is not recorded.
        if (texture_cache->GetImage(binding.id).binding & VideoCore::BindingRebind) {
            texture_cache->GetImage(binding.id).binding = 0;
            VideoCore::ImageDesc* copy = add_pool(*binding.desc);
            if (copy == nullptr) {
                return;
            }
            binding.id = texture_cache->FindImage(*copy, false);
            binding.desc = copy;
            entry = nullptr;
            record_set = false;
        }
        VideoCore::Image& image = texture_cache->GetImage(binding.id);
        TouchImage(binding.id);
        if (!AddBoundImage(binding.id)) {
            return;
        }
        const bool written = resource->is_written;
        const vk::ImageView view = texture_cache->FindTexture(
            binding.id, *binding.desc, entry != nullptr ? &entry->memo : nullptr, !on_helper);
        const bool target_bit = (image.binding & VideoCore::BindingRenderTarget) != 0;
        const bool written_bit = (image.binding & VideoCore::BindingWritten) != 0;
        const VideoCore::SubresourceRange range = VideoCore::ViewRange(binding.desc->view);

        // Proxy sampling is skipped for images that are written, bound as a target, flagged
        // written, or standing in for the upscaler's scene colour or depth.
        if (proxy_allowed[k] && !written && !target_bit && !written_bit &&
            !(upscaler != nullptr && upscaler->enabled &&
              (binding.id == upscaler->scene_color || binding.id == SceneDepth()))) {
            if (const auto proxy = scene_targets->SampleProxy(image, binding.desc->view)) {
                image.usage |= VideoCore::SampledRead;
                AddImageInfo(vk::DescriptorImageInfo{.imageView = proxy->view,
                                                     .imageLayout = proxy->layout});
                ++scene_proxies_sampled;
                if (set != nullptr && k < 16) {
                    set->entries[k] = TextureSet::Entry{binding.id,
                                                        1,
                                                        static_cast<VkImageView>(proxy->view),
                                                        image.backing,
                                                        range.base.level,
                                                        range.base.layer,
                                                        range.extent.levels,
                                                        range.extent.layers};
                }
                continue;
            }
        }
        // A sampled image that is also a target or written uses the feedback-loop layout when the
        // extension exists and it is a target. Otherwise the whole image goes to General for read
        // and write. Storage images go to General over their range, and the rest to a read-only
        // layout.
        if ((target_bit || written_bit) && !image.info.IsDepthStencil()) {
            if (feedback_ok && target_bit) {
                barrier |= runtime.Transit(
                    image, vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT,
                    vk::PipelineStageFlagBits2::eAllGraphics, vk::AccessFlagBits2::eShaderRead);
            } else {
                barrier |= runtime.Transit(
                    image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eAllCommands,
                    vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
            }
        } else if (written) {
            barrier |= runtime.Transit(
                image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite, range);
        } else {
            barrier |= runtime.Transit(
                image,
                image.info.IsDepthStencil() ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                            : vk::ImageLayout::eShaderReadOnlyOptimal,
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead, range);
        }
        image.usage |= written ? VideoCore::SampledStorage : VideoCore::SampledRead;
        if (options.capture != nullptr && options.capture->State() != 0) {
            options.capture->Sampled(image.info, written);
        }
        // In the terrain log, an RGBA16F image at least 1280 wide counts as the scene colour.
        // Other read images are remembered and noted only if the scene colour is sampled in the
        // same stage.
        if (terrain != nullptr && !written) {
            if (image.info.pixel_format == vk::Format::eR16G16B16A16Sfloat &&
                image.info.width >= 1280) {
                scene_colour_sampled = true;
            } else {
                remembered.push_back(binding.id);
            }
        }
        // The layout is taken after the transition, per subresource when tracked, using the same
        // level × layers + layer index as the set path.
        vk::ImageLayout layout = image.backing->state.layout;
        if (!image.backing->subresource_states.empty()) {
            layout = image.backing
                         ->subresource_states[std::size_t{range.base.level} * image.info.layers +
                                              range.base.layer]
                         .layout;
        }
        vk::ImageView bound_view = view;
        // The upscaler may replace both the view and the layout that reach the descriptor.
        if (upscaler != nullptr && upscaler->enabled) {
            upscaler->RedirectSampled(binding.id, binding.desc->view, bound_view, layout);
        }
        AddImageInfo(vk::DescriptorImageInfo{.imageView = bound_view, .imageLayout = layout});
        if (written || target_bit || written_bit) {
            record_set = false;
        }
        if (set != nullptr && k < 16) {
            set->entries[k] = TextureSet::Entry{binding.id,
                                                0,
                                                static_cast<VkImageView>(view),
                                                image.backing,
                                                range.base.level,
                                                range.base.layer,
                                                range.extent.levels,
                                                range.extent.layers};
        }
    }
    if (scene_colour_sampled) {
        for (const VideoCore::ImageId id : remembered) {
            // Note returns non-zero only for textures still to be dumped; those are queued with
            // their image id.
            const u64 key = terrain->Note(texture_cache->GetImage(id).info, info.pgm_hash);
            if (key != 0) {
                pending_dumps.emplace_back(id, key);
            }
        }
    }
    if (set != nullptr) {
        // The set is recorded only if every resource produced exactly one binding; otherwise its
        // key is set to 0 so the next lookup misses.
        if (record_set && texture_bindings.size() == info.images.size()) {
            set->generation = generation;
            set->scene_counter = scene_targets != nullptr ? scene_targets->ChangeCounter() : 0;
            set->count = static_cast<u32>(info.images.size());
        } else {
            set->key = 0;
        }
    }

    // For example, counts {1, 4, 1} use infos first_info, then first_info+1 to +4, then
    // first_info+5, and advance the unified binding by 6.
    u32 info_index = first_info;
    for (u32 r = 0; r < info.images.size(); ++r) {
        if (position >= writes.size()) {
            writes.resize(position + 1);
        }
        writes[position++] = vk::WriteDescriptorSet{
            .dstBinding = bindings.unified,
            .dstArrayElement = 0,
            .descriptorCount = counts[r],
            .descriptorType = info.images[r].is_written ? vk::DescriptorType::eStorageImage
                                                        : vk::DescriptorType::eSampledImage,
            .pImageInfo = &image_infos[info_index],
        };
        bindings.unified += counts[r];
        info_index += counts[r];
    }
    BindSamplers(info, prepared, bindings, position);
}

// Each sampler gets one image info and one write on the next unified binding. The border-colour
// base is joined from the high and low TA_BC registers.
void Rasterizer::BindSamplers(const Shader::Info& info, const PreparedStage* prepared,
                              Shader::Backend::Bindings& bindings, u32& position) {
    const AmdGpu::Regs& regs = Regs();
    const u64 border = (u64{regs[R::TaBcBaseAddrHi]} << 32) | regs[R::TaBcBaseAddr];
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        const Shader::SamplerResource& resource = info.samplers[i];
        const AmdGpu::Sampler sharp =
            prepared != nullptr && prepared->num_samplers == info.samplers.size()
                ? prepared->samplers[i]
                : resource.GetSharp(info);
        // The bias-exempt flag only drops the scene's LOD bias; it must not reach the cache's
        // depth-compare flag, which would turn the sampler into a comparison sampler.
        const bool exempt = resource.bias_exempt != 0;
        const vk::Sampler sampler =
            texture_cache->GetSampler(sharp, border, false, exempt ? 0.0f : scene_lod_bias);
        // The index is taken before AddImageInfo. The min keeps the pointer on the last element of
        // image_infos if the index is past its end.
        const u32 index = image_info_count;
        AddImageInfo(
            vk::DescriptorImageInfo{.sampler = sampler, .imageLayout = vk::ImageLayout::eGeneral});
        if (position >= writes.size()) {
            writes.resize(position + 1);
        }
        writes[position++] = vk::WriteDescriptorSet{
            .dstBinding = bindings.unified,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampler,
            .pImageInfo = &image_infos[std::min<u32>(index, image_infos.size() - 1)],
        };
        ++bindings.unified;
    }
}

// Returns true only if every valid resource is read-only and already resolved for this generation
// to a live, up-to-date image. The image must also not be flagged for rebind, redirected by the
// scene targets, or used by the upscaler, so the helper thread can bind without FindImage,
// transitions to writable layouts, or view redirection. The descriptor-cache lookup here can still
// replace cache entries.
bool Rasterizer::TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* prepared) {
    const u64 generation = CombinedGeneration();
    for (u32 r = 0; r < info.images.size(); ++r) {
        const Shader::ImageResource& resource = info.images[r];
        if (resource.is_written) {
            return false;
        }
        const AmdGpu::Image sharp =
            prepared != nullptr && prepared->num_images == info.images.size()
                ? prepared->images[r]
                : resource.GetSharp(info);
        const u64 address = u64{sharp.base_address} << 8;
        const u32 data_format = static_cast<u32>(sharp.GetDataFmt());
        if (sharp.base_address == 0 || data_format == 0 || address >= (1ull << 40) ||
            !IsKnownFormat(data_format, static_cast<u32>(sharp.GetNumberFmt()))) {
            continue; // invalid descriptors bind null, anywhere
        }
        const u64 key = prepared != nullptr && prepared->num_images == info.images.size()
                            ? prepared->image_hashes[r]
                            : ImageResourceKey(sharp, ResourceFlags(resource));
        ImageDescEntry& entry = CachedImageDescEntry(sharp, resource, key);
        // A freshly rebuilt entry carries ~0 and fails here, so the stage goes to the recording
        // thread.
        if (entry.found_generation != generation || !texture_cache->IsAlive(entry.found)) {
            return false;
        }
        VideoCore::ImageId id = entry.found;
        if (IsCompanionFormat(entry.found_desc.view.format)) {
            const VideoCore::ImageId companion = texture_cache->LiveCompanion(id);
            id = companion != VideoCore::NullImageId ? companion : id;
        }
        const VideoCore::Image& image = texture_cache->GetImage(id);
        if ((image.binding & VideoCore::BindingRebind) != 0 || !texture_cache->IsUpToDate(id) ||
            (scene_targets != nullptr && scene_targets->IsRedirected(id))) {
            return false;
        }
        // The upscaler's view replacements record on the recording thread only.
        if (upscaler != nullptr && upscaler->enabled &&
            (id == upscaler->scene_color || id == SceneDepth() || upscaler->RedirectsSampled(id))) {
            return false;
        }
    }
    return true;
}

} // namespace Vulkan
