/*
 * Holds the shader Info bookkeeping: a process-wide guest memory reader and walker hooks, resource
 * lists that deduplicate through IsSame, and the flat buffer of user data and words filled by the
 * resource walker. RefreshFlatBuf rebuilds that buffer. It copies a replay capture, or copies user
 * data and runs the walker, then sorts each word the walker reported as a sharp or data word.
 * GetUserDataSource prefers a snapshot tied to this Info over its own fields, and PushUd and
 * ReadTessConstantBuffer read through it.
 */
#include "shader_recompiler/info.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader {

namespace {

// The reader pointer is atomic, stored with release and loaded with acquire. The hooks struct is
// copied plainly, with no such ordering.
std::atomic<GuestMemoryReader> g_guest_reader{nullptr};
WalkerHooks g_walker_hooks{};

} // namespace

bool ReadGuestMemory(VAddr address, void* dst, std::size_t size) {
    const GuestMemoryReader reader = g_guest_reader.load(std::memory_order_acquire);
    // With no reader installed, or when the read fails, dst is zeroed and false is returned.
    // Callers see zeros in either case.
    if (reader == nullptr || !reader(address, dst, size)) {
        std::memset(dst, 0, size);
        return false;
    }
    return true;
}

namespace {

template <typename Vec, typename T>
u32 AddOrMerge(Vec& list, const T& resource, const char* kind) {
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i].IsSame(resource)) {
            // Checked at compile time, so resource types without Merge skip that call.
            if constexpr (requires(T & a, const T& b) { a.Merge(b); }) {
                list[i].Merge(resource);
            }
            return i;
        }
    }
    // A full list fails, and the message gives the kind and the capacity.
    if (!list.try_push_back(resource)) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nToo many {} resources: at most {}", kind,
                           list.capacity());
    }
    return static_cast<u32>(list.size() - 1);
}

} // namespace

void SetGuestMemoryReader(GuestMemoryReader reader) {
    g_guest_reader.store(reader, std::memory_order_release);
}

void SetWalkerHooks(const WalkerHooks& hooks) {
    g_walker_hooks = hooks;
}

WalkerStats& GetWalkerStats() {
    static WalkerStats stats;
    return stats;
}

void PushData::AddOffset(u32 binding, u32 offset) {
    // The offset must fit in a u8, 0 to 255, and binding must index buf_offsets.
    if (binding >= NumBufOffsets || offset >= 256) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nbinding < NumBufOffsets && offset < 256");
    }
    buf_offsets[binding] = static_cast<u8>(offset);
}

u32 InfoPersistent::AddBuffer(const BufferResource& buffer) {
    return AddOrMerge(buffers, buffer, "buffer");
}

u32 InfoPersistent::AddImage(const ImageResource& image) {
    return AddOrMerge(images, image, "image");
}

u32 InfoPersistent::AddSampler(const SamplerResource& sampler) {
    return AddOrMerge(samplers, sampler, "sampler");
}

u32 InfoPersistent::AddFMask(const FMaskResource& fmask) {
    return AddOrMerge(fmasks, fmask, "fmask");
}

void InfoPersistent::Sanitize() {
    buffers.Sanitize();
    images.Sanitize();
    samplers.Sanitize();
    fmasks.Sanitize();
}

Info::Info(HwStage hw_stage, SwStage sw_stage, u64 hash, std::span<const u32> user_data_,
           u64 pgm_base_) {
    stage = hw_stage;
    l_stage = sw_stage;
    pgm_hash = hash;
    user_data = user_data_;
    pgm_base = pgm_base_;
}

UserDataSource Info::GetUserDataSource() const {
    // The count is clamped so a num_ud_snapshots above capacity cannot read past ud_snapshots.
    const u32 count = std::min<u32>(num_ud_snapshots, MaxUdSnapshots);
    for (u32 i = 0; i < count; ++i) {
        const UdSnapshot& snap = ud_snapshots[i];
        // A snapshot is matched by pointer identity with this Info, not by content.
        if (snap.info == this) {
            return {std::span<const u32>{snap.user_data, snap.num_user_data},
                    std::span<const u32>{snap.flat_buf, snap.flat_buf_size}, snap.pgm_base};
        }
    }
    return {user_data, std::span<const u32>{flat_buf}, pgm_base};
}

void Info::PushUd(Backend::Bindings& bindings, PushData& push) const {
    const UserDataSource src = GetUserDataSource();
    u32 mask = ud_mask;
    while (mask != 0) {
        // Set bits are visited low to high: ctz finds the lowest, and mask &= mask-1 clears it.
        // With ud_mask 0b1010, user_data[1] and then user_data[3] fill consecutive ud_regs slots
        // starting at bindings.user_data, which advances.
        const u32 bit = static_cast<u32>(__builtin_ctz(mask));
        mask &= mask - 1;
        if (bit >= NumUserDataRegs || bindings.user_data >= NumUserDataRegs ||
            bit >= src.user_data.size()) {
            SHADER_ASSERT_FAIL("Assertion Failed!");
        }
        push.ud_regs[bindings.user_data++] = src.user_data[bit];
    }
}

void Info::RefreshFlatBuf() {
    // Cleared on every refresh. Only ClassifyGpuWrittenWords refills it, and the replay path
    // returns before that.
    gpu_written_words.clear();
    // Replay copies the captured buffer, or starts empty, and resizes to flat_buf_size. The walker
    // does not run.
    if (replay != nullptr) {
        if (replay->flat_buf != nullptr) {
            flat_buf = *replay->flat_buf;
        } else {
            flat_buf.clear();
        }
        flat_buf.resize(srt_info.flat_buf_size);
        return;
    }
    if (user_data.size() > NumUserDataRegs) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nuser_data.size() <= NumUserDataRegs");
    }
    // At least as large as the user data, so the copy below fits.
    flat_buf.resize(std::max<std::size_t>(srt_info.flat_buf_size, user_data.size()));
    std::copy(user_data.begin(), user_data.end(), flat_buf.begin());
    if (srt_info.walker == nullptr) {
        return;
    }
    // The buffer grows to NumUserDataRegs so the fill and the walker's reads of the first words
    // stay in range.
    if (flat_buf.size() < NumUserDataRegs) {
        flat_buf.resize(NumUserDataRegs);
    }
    // The walker reads the user data from the flat buffer's first 16 words (a root pointer is
    // the 64-bit value of two of them), so those are always all there, missing ones as zero.
    std::fill(flat_buf.begin() + static_cast<std::ptrdiff_t>(user_data.size()),
              flat_buf.begin() + NumUserDataRegs, 0u);
    const u32 dma_start = srt_info.dma_start;
    // A dma_start of 0, or at or past the end, just runs the walker. Otherwise the words from
    // dma_start on are zeroed, and the hook receives that region and the sharp-word bitmap before
    // the walk. It is reset to null afterwards.
    if (dma_start != 0 && dma_start < flat_buf.size()) {
        std::fill(flat_buf.begin() + dma_start, flat_buf.end(), 0u);
        const u32* bits = SharpWordBits();
        if (g_walker_hooks.set_dma_walk) {
            g_walker_hooks.set_dma_walk(flat_buf.data() + dma_start, dma_start, bits);
        }
        // The walker gets the flat buffer as both its arguments.
        srt_info.walker(flat_buf.data(), flat_buf.data());
        if (g_walker_hooks.set_dma_walk) {
            g_walker_hooks.set_dma_walk(nullptr, 0, nullptr);
        }
    } else {
        srt_info.walker(flat_buf.data(), flat_buf.data());
    }
    ClassifyGpuWrittenWords();
}

// A linear scan of every resource's word indices. An fmask covers 8 words starting at first_word.
bool Info::IsSharpWord(u32 index) const {
    for (const auto& b : buffers) {
        for (u16 w : b.word_index) {
            if (w == index) {
                return true;
            }
        }
    }
    for (const auto& img : images) {
        for (u16 w : img.word_index) {
            if (w == index) {
                return true;
            }
        }
    }
    for (const auto& s : samplers) {
        for (u16 w : s.word_index) {
            if (w == index) {
                return true;
            }
        }
    }
    for (const auto& f : fmasks) {
        if (f.first_word != UnlocatedWord && index >= f.first_word && index < f.first_word + 8u) {
            return true;
        }
    }
    return false;
}

const u32* Info::SharpWordBits() const {
    const u32 dma_start = srt_info.dma_start;
    // One bit per word below dma_start, rounded up to whole u32s: dma_start 40 gives 2 words. The
    // cached bitmap is reused whenever its length already matches.
    const std::size_t words = (static_cast<std::size_t>(dma_start) + 31) / 32;
    if (sharp_word_bits.size() == words) {
        return sharp_word_bits.data();
    }
    sharp_word_bits.assign(words, 0);
    const auto mark = [&](u32 index) {
        // Unlocated words and words at or past dma_start are not marked.
        if (index == UnlocatedWord || index >= dma_start) {
            return;
        }
        // Index 37 sets bit 5 of sharp_word_bits[1].
        sharp_word_bits[index / 32] |= 1u << (index % 32);
    };
    for (const auto& b : buffers) {
        for (u16 w : b.word_index) {
            mark(w);
        }
    }
    for (const auto& img : images) {
        for (u16 w : img.word_index) {
            mark(w);
        }
    }
    for (const auto& s : samplers) {
        for (u16 w : s.word_index) {
            mark(w);
        }
    }
    for (const auto& f : fmasks) {
        if (f.first_word == UnlocatedWord) {
            continue;
        }
        for (u32 i = 0; i < 8; ++i) {
            mark(f.first_word + i);
        }
    }
    return sharp_word_bits.data();
}

void Info::ClassifyGpuWrittenWords() const {
    // With no hook, or a null list, nothing is recorded or counted.
    if (g_walker_hooks.touched == nullptr) {
        return;
    }
    std::vector<WalkerTouch>* touched = g_walker_hooks.touched();
    if (touched == nullptr) {
        return;
    }
    WalkerStats& stats = GetWalkerStats();
    for (const WalkerTouch& touch : *touched) {
        // Only touches into this Info's own flat buffer count. byte_offset 20 gives word 5.
        if (touch.dest != flat_buf.data()) {
            continue;
        }
        const u32 index = static_cast<u32>(touch.byte_offset / 4);
        gpu_written_words.push_back(index);
        if (IsSharpWord(index)) {
            stats.gpu_sharp_words.fetch_add(1, std::memory_order_relaxed);
        } else {
            stats.gpu_data_words.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The shared list is cleared, so each touch is counted once.
    touched->clear();
}

void Info::ReadTessConstantBuffer(TessellationDataConstantBuffer& out) const {
    // Zeroed first, so every early return leaves out all zeros.
    std::memset(&out, 0, sizeof(out));
    if (tess_consts_dword_offset < 0) {
        SHADER_ASSERT_FAIL("Assertion Failed!\ntess_consts_dword_offset >= 0");
    }
    const u32 dword_offset = static_cast<u32>(tess_consts_dword_offset);
    u64 address = 0;
    // In replay, the address is the first 8 bytes of the recorded descriptor matching the pointer
    // base and dword offset.
    if (replay != nullptr) {
        const auto it =
            std::find_if(replay->sharps.begin(), replay->sharps.end(), [&](const ReplaySharp& s) {
                return s.sgpr_base == tess_consts_ptr_base && s.dword_offset == dword_offset;
            });
        if (it == replay->sharps.end()) {
            replay->missed = true;
            return;
        }
        std::memcpy(&address, it->desc, sizeof(address));
    } else {
        const UserDataSource src = GetUserDataSource();
        const auto read_ud64 = [&](u32 index, u64& value) {
            if (static_cast<std::size_t>(index) + 2 > src.user_data.size()) {
                return false;
            }
            value = u64{src.user_data[index]} | (u64{src.user_data[index + 1]} << 32);
            return true;
        };
        // The address is read directly from the user data at dword_offset. Otherwise user data
        // holds a 48-bit table pointer, and the address is read from table + dword_offset*4.
        if (tess_consts_ptr_base == TessConstsInUserData) {
            if (!read_ud64(dword_offset, address)) {
                LOG_ERROR("Render.Recompiler",
                          "Tessellation constants at user-data word {} lie outside the user data",
                          dword_offset);
                return;
            }
        } else {
            u64 table = 0;
            if (!read_ud64(tess_consts_ptr_base, table)) {
                LOG_ERROR("Render.Recompiler",
                          "Tessellation constant table pointer at user-data word {} lies outside "
                          "the user data",
                          tess_consts_ptr_base);
                return;
            }
            table &= (u64{1} << 48) - 1;
            if (!ReadGuestMemory(table + u64{dword_offset} * 4, &address, sizeof(address))) {
                LOG_ERROR("Render.Recompiler",
                          "Tessellation constant table at {:#x} is not readable guest memory",
                          table);
                return;
            }
        }
    }
    // Only the low 40 bits are used as the constants' address.
    address &= (u64{1} << 40) - 1;
    // On failure only an error is logged. ReadGuestMemory has already zeroed out.
    if (!ReadGuestMemory(address, &out, sizeof(out))) {
        LOG_ERROR("Render.Recompiler",
                  "Tessellation constants at {:#x} are not readable guest memory", address);
    }
}

} // namespace Shader
