/*
 * Makes two in-place rewrites of loaded code, each found by byte scanning and each printing what
 * it did. The frame-pacing rewrite locates the kEopText string, then every 7-byte instruction
 * whose 32-bit displacement, taken from its end, points at that string. It then searches up to 64
 * bytes back from each for a compare followed by a short branch whose target lies past the
 * reference, and turns the four bytes after the branch into a pause and a short jump back to the
 * compare. The thread-pointer rewrite scans segments with flag bit 0 set for the kTcbLoad pattern
 * and writes tcb_offset into bytes 5 to 8 of each match.
 */
#include <cstdio>
#include <cstring>

#include "runtime/patch/patch.h"

namespace {

constexpr char kEopText[] = "GetRenderFrameParams(frameToFreeInstancesFor)->m_gfxEopTick";
// 60 bytes with its terminator, which is not compared.
static_assert(sizeof(kEopText) == 60);
// The search length leaves out the terminator, so the text need not be followed by a zero byte in
// the image.
constexpr std::size_t kEopTextSize = sizeof(kEopText) - 1;

// Matched as a whole; its last four bytes, from index 5, are the ones replaced.
const std::uint8_t kTcbLoad[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00};

} // namespace

std::size_t runtime_rewrite_frame_pacing(std::uint8_t* image, std::uint64_t image_size) {
    // An image this small returns 0 without printing the not-found line.
    if (image_size < sizeof(kEopText)) {
        return 0;
    }
    const void* found = memmem(image, image_size, kEopText, kEopTextSize);
    std::size_t rewritten = 0;
    if (found) {
        auto text = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(found) - image);
        // l starts at 10 so that l - 10, the first backward candidate, cannot underflow; l + 7
        // bounds the 7-byte reference.
        for (std::uint64_t l = 10; l + 7 <= image_size; ++l) {
            if (image[l] != 0x48 || image[l + 1] != 0x8D || image[l + 2] != 0x3D) {
                continue;
            }
            std::int32_t displacement;
            std::memcpy(&displacement, image + l + 3, 4);
            // A match means the displacement at l + 3, added to the end of the 7-byte instruction,
            // gives the string's offset; e.g. l = 0x2000 and displacement 0x100 point at 0x2107.
            if (static_cast<std::int64_t>(l) + 7 + displacement !=
                static_cast<std::int64_t>(text)) {
                continue;
            }
            // The backward search stops at l - 64, or at 0 near the image start.
            std::uint64_t lowest = l >= 64 ? l - 64 : 0;
            for (std::uint64_t p = l - 10;; --p) {
                std::uint8_t modrm = image[p + 2];
                if ((image[p] == 0x48 || image[p] == 0x49) && image[p + 1] == 0x83 &&
                    modrm >= 0xB8 && modrm <= 0xBF) {
                    // When the low three bits of the third byte are 4, the compare has one extra
                    // byte, so every later position shifts by h.
                    std::uint64_t h = (modrm & 7) == 4 ? 1 : 0;
                    if (image[p + 7 + h] == 0 && image[p + 8 + h] == 0x75) {
                        auto jump = static_cast<std::int8_t>(image[p + 9 + h]);
                        std::int64_t target = static_cast<std::int64_t>(p + 10 + h) + jump;
                        // Only a branch that jumps forward past the reference is taken as the tick
                        // check.
                        if (target > static_cast<std::int64_t>(l)) {
                            image[p + 10 + h] = 0xF3; // pause
                            image[p + 11 + h] = 0x90;
                            image[p + 12 + h] = 0xEB; // jmp back to the compare
                            // The short jump ends at p + 14 + h, so a displacement of -(14 + h)
                            // lands back at p; e.g. h = 1 gives 0xF1 (-15) and a target of p + 15
                            // - 15 = p.
                            image[p + 13 + h] =
                                static_cast<std::uint8_t>(-14 - static_cast<int>(h));
                            std::printf(
                                "Frame pacing: the EOP tick check at %#llx waits for the GPU\n",
                                static_cast<unsigned long long>(p));
                            ++rewritten;
                            // One rewrite per reference; the outer scan then goes on to later
                            // references.
                            break;
                        }
                    }
                }
                if (p == lowest) {
                    break;
                }
            }
        }
    }
    if (rewritten == 0) {
        std::printf("Frame pacing: EOP tick check not found\n");
    }
    return rewritten;
}

std::size_t runtime_rewrite_thread_pointer(std::uint8_t* image, const BootSegment* segments,
                                           std::size_t segment_count, std::uint32_t tcb_offset) {
    std::size_t rewritten = 0;
    for (std::size_t i = 0; i < segment_count; ++i) {
        const BootSegment& s = segments[i];
        if (!(s.flags & 1) || s.size < sizeof(kTcbLoad)) {
            continue;
        }
        std::uint64_t end = s.offset + s.size;
        // Matches do not overlap: after a rewrite the scan resumes past the nine bytes.
        for (std::uint64_t p = s.offset; p + sizeof(kTcbLoad) <= end;) {
            if (std::memcmp(image + p, kTcbLoad, sizeof(kTcbLoad)) == 0) {
                std::memcpy(image + p + 5, &tcb_offset, 4);
                ++rewritten;
                p += sizeof(kTcbLoad);
            } else {
                ++p;
            }
        }
    }
    std::printf("Guest TCB loads redirected to the TEB TLS slot: %llu\n",
                static_cast<unsigned long long>(rewritten));
    return rewritten;
}
