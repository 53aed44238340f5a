/*
 * Diverts guest code sites to host functions: for each hook whose expected bytes stand at its
 * site, it either copies replacement bytes over the site or writes a thunk and overwrites the site
 * with a 5-byte jump to it. The thunk goes into an executable page placed within 32-bit jump reach
 * of the image. It steps over the red zone, saves the flags, the caller-saved general registers
 * and xmm0 to xmm7, calls the host function with the Windows x64 argument registers, restores
 * everything, runs the displaced bytes and jumps back past the site. Emitter measures each thunk
 * while writing it; the page, the fill position and the out-of-memory flag persist across calls to
 * runtime_hooks_apply.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "runtime/patch/patch.h"

namespace {

// Appends bytes at out_ but stores one only while n_ < room_; n_ keeps counting past room_, so a
// single pass both writes what fits and yields the full length, and fits() reports whether all of
// it landed.
class Emitter {
public:
    Emitter(std::uint8_t* out, std::size_t room) : out_(out), room_(room) {}
    void bytes(std::initializer_list<std::uint8_t> list) {
        for (std::uint8_t b : list) {
            byte(b);
        }
    }
    void byte(std::uint8_t b) {
        if (n_ < room_) {
            out_[n_] = b;
        }
        ++n_;
    }
    // Little-endian, low byte first: 0x11223344 is emitted as 44 33 22 11.
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            byte(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            byte(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    std::size_t size() const {
        return n_;
    }
    bool fits() const {
        return n_ <= room_;
    }

private:
    std::uint8_t* out_;
    std::size_t room_;
    std::size_t n_ = 0;
};

// The range of a signed 32-bit displacement, which is what a 5-byte relative jump encodes.
bool fits_rel32(std::int64_t distance) {
    return distance >= INT32_MIN && distance <= INT32_MAX;
}

// Subtracting s.offset only after checking offset >= s.offset keeps the unsigned arithmetic from
// wrapping; e.g. a segment at 0x1000 of size 0x200 holds offset 0x11F0 for length 0x10 but not for
// length 0x11.
bool inside_segment(const BootSegment* segments, std::size_t count, std::uint64_t offset,
                    std::uint64_t length) {
    for (std::size_t i = 0; i < count; ++i) {
        const BootSegment& s = segments[i];
        if (offset >= s.offset && offset - s.offset <= s.size &&
            length <= s.size - (offset - s.offset)) {
            return true;
        }
    }
    return false;
}

// Whether every byte of [lo, hi) can reach every byte of the image with a 32-bit jump.
bool in_reach(std::uint64_t lo, std::uint64_t hi, std::uint64_t image, std::uint64_t image_end) {
    // Checks the four extreme distances, from each end of the range to each end of the image in
    // both directions, so any jump between the two spans fits.
    return fits_rel32(static_cast<std::int64_t>(hi - image)) &&
           fits_rel32(static_cast<std::int64_t>(image_end - lo)) &&
           fits_rel32(static_cast<std::int64_t>(image - hi)) &&
           fits_rel32(static_cast<std::int64_t>(lo - image_end));
}

std::uint8_t* try_page(std::uint64_t at, std::uint64_t image, std::uint64_t image_end) {
    // Address 0 is refused outright, and a page that could not reach the whole image is never
    // mapped.
    if (at == 0 || !in_reach(at, at + kThunkPageSize, image, image_end)) {
        return nullptr;
    }
    // MAP_FIXED_NOREPLACE makes the call fail rather than replace something already mapped at that
    // address, so the search simply moves on to the next candidate.
    void* p = mmap(reinterpret_cast<void*>(at), kThunkPageSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    if (reinterpret_cast<std::uint64_t>(p) != at) {
        munmap(p, kThunkPageSize); // an old kernel treated the address as a hint
        return nullptr;
    }
    return static_cast<std::uint8_t*>(p);
}

std::uint8_t* find_thunk_page(std::uint8_t* image, std::uint64_t image_size,
                              std::uint64_t page_size) {
    constexpr std::uint64_t k64K = 0x10000;
    constexpr std::uint64_t k2M = 2ull << 20;
    auto base = reinterpret_cast<std::uint64_t>(image);
    // end is the image end rounded up to a whole host page; above starts the upward search 32 MiB
    // past it, rounded up to 64 KiB.
    std::uint64_t end = base + (image_size + page_size - 1) / page_size * page_size;
    std::uint64_t above = (end + (32ull << 20) + k64K - 1) / k64K * k64K;
    // Alternates between candidates above and below the image, moving 64 KiB further out each
    // step, and returns the first page that maps; null when every candidate in the span failed.
    for (std::uint64_t d = 0; d <= 0x76BF0000ull; d += k64K) {
        if (std::uint8_t* p = try_page(above + d, base, end)) {
            return p;
        }
        // Skipped while the candidate would fall below address zero; e.g. base 0x400000 at d = 0
        // gives below = 0x400000 - 2 MiB = 0x200000, whose page ends well before the image.
        if (d + k2M < base) {
            std::uint64_t below = (base - d) / k64K * k64K - k2M;
            if (std::uint8_t* p = try_page(below, base, end)) {
                return p;
            }
        }
    }
    return nullptr;
}

} // namespace

// Builds the thunk in one pass through Emitter; the returned length is what runtime_hooks_apply
// advances its page position by.
std::size_t hook_write_thunk(std::uint8_t* out, std::size_t room, std::uint64_t at,
                             const GuestHook& hook, std::uint64_t site, std::uint64_t image_base) {
    Emitter e{out, room};
    // The game's code follows the System V convention and may keep data in the
    // 128 bytes below its stack pointer: step over them before pushing anything.
    e.bytes({0x48, 0x8D, 0x64, 0x24, 0x80}); // lea rsp, [rsp - 128]
    e.bytes({0x9C});                         // pushfq
    e.bytes({0x50, 0x51, 0x52});             // push rax, rcx, rdx
    e.bytes({0x41, 0x50, 0x41, 0x51});       // push r8, r9
    e.bytes({0x41, 0x52, 0x41, 0x53});       // push r10, r11
    e.bytes({0x53});                         // push rbx
    // rbx, pushed just above, keeps the stack pointer from before alignment so it can be restored
    // exactly, whatever the rounding removed.
    e.bytes({0x48, 0x89, 0xE3});             // mov rbx, rsp
    e.bytes({0x48, 0x83, 0xE4, 0xF0});       // and rsp, -16
    // 160 bytes: 32 of shadow space for the Windows x64 callee at [rsp, rsp+32) and eight 16-byte
    // slots for xmm0 to xmm7 at 32 + 16*i, the last ending at 160; rsp stays 16-byte aligned at
    // the call.
    e.bytes({0x48, 0x81, 0xEC});             // sub rsp, 160
    e.u32(160);
    e.bytes({0xFC}); // cld: the host convention wants the direction flag clear
    for (std::uint8_t i = 0; i < 8; ++i) {
        e.bytes({0xF3, 0x0F, 0x7F, static_cast<std::uint8_t>(0x84 | i << 3),
                 0x24}); // movdqu [rsp+d], xmm_i
        e.u32(32 + 16u * i);
    }
    // The Windows x64 convention takes its first four arguments in rcx, rdx, r8 and r9, so the
    // game's rdi and rsi, the image base and the game's r14 are moved there.
    e.bytes({0x48, 0x89, 0xF9}); // mov rcx, rdi
    e.bytes({0x48, 0x89, 0xF2}); // mov rdx, rsi
    e.bytes({0x49, 0xB8});       // mov r8, image base
    e.u64(image_base);
    e.bytes({0x4D, 0x89, 0xF1}); // mov r9, r14
    e.bytes({0x48, 0xB8});       // mov rax, function
    e.u64(reinterpret_cast<std::uint64_t>(hook.function));
    e.bytes({0xFF, 0xD0}); // call rax
    for (std::uint8_t i = 0; i < 8; ++i) {
        e.bytes({0xF3, 0x0F, 0x6F, static_cast<std::uint8_t>(0x84 | i << 3),
                 0x24}); // movdqu xmm_i, [rsp+d]
        e.u32(32 + 16u * i);
    }
    // Undoes the alignment and the reserve in one step, then pops in the reverse order of the
    // pushes.
    e.bytes({0x48, 0x89, 0xDC});       // mov rsp, rbx
    e.bytes({0x5B});                   // pop rbx
    e.bytes({0x41, 0x5B, 0x41, 0x5A}); // pop r11, r10
    e.bytes({0x41, 0x59, 0x41, 0x58}); // pop r9, r8
    e.bytes({0x5A, 0x59, 0x58});       // pop rdx, rcx, rax
    e.bytes({0x9D});                   // popfq
    e.bytes({0x48, 0x8D, 0xA4, 0x24}); // lea rsp, [rsp + 128]
    e.u32(128);
    // The displaced instructions are replayed verbatim from the checked bytes; they now execute at
    // the thunk's address rather than at the site.
    for (std::uint32_t i = 0; i < hook.displaced_count; ++i) {
        e.byte(hook.expected[i]);
    }
    // The closing jump is 5 bytes, so its displacement runs from its own end to site +
    // displaced_count; e.g. at 0x20000, a 200-byte body and a site at 0x40000 hooking 6 bytes give
    // 0x40006 - 0x200CD = 0x1FF39.
    std::uint64_t jump_end = at + e.size() + 5;
    std::int64_t distance = static_cast<std::int64_t>(site + hook.displaced_count - jump_end);
    if (!fits_rel32(distance)) {
        return 0;
    }
    e.byte(0xE9);
    e.u32(static_cast<std::uint32_t>(distance));
    // A thunk that overran room returns 0 here, even though Emitter counted its full length.
    return e.fits() ? e.size() : 0;
}

std::size_t runtime_hooks_apply(std::uint8_t* image, std::uint64_t image_size,
                                std::uint64_t page_size, const BootSegment* segments,
                                std::size_t segment_count, const GuestHook* hooks,
                                std::size_t hook_count) {
    // Persist across calls: one thunk page is shared by every call and filled from position
    // onward, and once no page could be found, later calls stop at their first thunk hook.
    static std::uint8_t* page = nullptr;
    static std::size_t position = 0;
    static bool no_memory = false;
    std::size_t installed = 0;
    auto base = reinterpret_cast<std::uint64_t>(image);
    for (std::size_t i = 0; i < hook_count; ++i) {
        const GuestHook& h = hooks[i];
        // A hook whose site lies outside every segment, or whose bytes differ from expected, is
        // skipped silently and not counted.
        if (!h.expected || h.expected_count == 0 ||
            !inside_segment(segments, segment_count, h.offset, h.expected_count) ||
            std::memcmp(image + h.offset, h.expected, h.expected_count) != 0) {
            continue;
        }
        // The replaced bytes must be among the checked ones.
        if (h.displaced_count > h.expected_count) {
            continue;
        }
        if (!h.function) {
            if (!h.replacement) {
                continue;
            }
            // A byte patch writes only displaced_count bytes; the remaining checked bytes stay as
            // they were.
            std::memcpy(image + h.offset, h.replacement, h.displaced_count);
            std::printf("Callbacks: %s at %#llx (patch)\n", h.name,
                        static_cast<unsigned long long>(h.offset));
            ++installed;
            continue;
        }
        if (h.displaced_count < 5) {
            continue; // no room for the jump to the thunk
        }
        if (no_memory) {
            break;
        }
        if (!page) {
            page = find_thunk_page(image, image_size, page_size);
            if (!page) {
                std::printf("Callbacks: no thunk memory\n");
                no_memory = true;
                break;
            }
        }
        // Keeps at least 256 bytes of room for the next thunk; past that, this hook and every
        // later one in the call are left uninstalled.
        if (position > kThunkPageLimit) {
            break;
        }
        std::uint64_t at = reinterpret_cast<std::uint64_t>(page) + position;
        std::uint64_t site = base + h.offset;
        std::size_t length =
            hook_write_thunk(page + position, kThunkPageSize - position, at, h, site, base);
        // Measured from the end of the 5-byte jump that will be written at the site.
        std::int64_t to_thunk = static_cast<std::int64_t>(at - (site + 5));
        // Either failure stops the loop with the site untouched; thunk bytes already written stay
        // in the page, but position does not advance, so the next thunk overwrites them.
        if (length == 0 || !fits_rel32(to_thunk)) {
            break;
        }
        std::uint8_t jump[5] = {0xE9};
        auto rel = static_cast<std::uint32_t>(to_thunk);
        std::memcpy(jump + 1, &rel, 4);
        std::memcpy(image + h.offset, jump, 5);
        // Bytes past the jump become 0x90 fillers; the thunk returns to site + displaced_count,
        // beyond them.
        std::memset(image + h.offset + 5, 0x90, h.displaced_count - 5);
        // Flushes the instruction cache over the rewritten site so the new jump is what executes.
        __builtin___clear_cache(reinterpret_cast<char*>(image + h.offset),
                                reinterpret_cast<char*>(image + h.offset + h.displaced_count));
        std::printf("Callbacks: %s at %#llx\n", h.name, static_cast<unsigned long long>(h.offset));
        // Advances to the next 16-byte boundary; e.g. position 0 and a 221-byte thunk leave
        // position at 224.
        position = (position + length + 15) / 16 * 16;
        ++installed;
    }
    return installed;
}
