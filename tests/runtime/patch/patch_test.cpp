/*
 * Tests the runtime patch module: the patch-file reader and its fatal errors, the writable-range
 * lookup, the thread-pointer and frame-pacing byte rewrites, and the hook thunks that send guest
 * code to host functions. Patch files come from the project's mkpatch Python script and are
 * applied to a fake image filled with a known byte pattern, so bytes left untouched can be checked
 * too. The reader ends the process with status 1 and one "ERROR:" line, so the error cases are
 * death tests. The hook tests run in child processes and report which check failed through
 * distinct exit codes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "runtime/patch/patch.h"

namespace {

// ---- Fixture: a fake loaded image --------------------------------------------------

constexpr std::uint64_t kLinkBase = 0x800000;

// The fake image is a 32 KiB anonymous mapping with a segment table and two relocated slots, at
// 0x1100 and 0x1200. Patches are checked against these slots and against the segment bounds.
struct Image {
    std::uint8_t* base;
    // 0x8000 covers the end of the last segment (0x5000 + 0x2000 = 0x7000), so offsets from 0x7000
    // up are inside the mapping but outside every segment.
    std::uint64_t size = 0x8000;
    // The data segment ends at 0x2800, which leaves 0x2800 to 0x4000 in no segment. The error
    // cases aim writes and pointers at that gap (0x3000) and at the zero-size segment at 0x4000.
    std::vector<BootSegment> segments{
        {0x0000, 0x1000, 5}, // code
        {0x1000, 0x1800, 6}, // data (ends inside its second page)
        {0x4000, 0x0000, 6}, // empty segment
        {0x5000, 0x2000, 4}, // read-only
    };
    std::vector<BootRelocation> relocations{
        {0x1100, 0, 0x20, 0}, // image pointer
        {0x1200, 1, 0, 0},    // import function
    };
    Image() {
        base = static_cast<std::uint8_t*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (std::uint64_t i = 0; i < size; ++i) {
            // Each byte holds its offset times 7, truncated to 8 bits, so untouched bytes can be
            // predicted: offset 0x46 gives 0x1EA, stored as 0xEA.
            base[i] = static_cast<std::uint8_t>(i * 7);
        }
    }
    ~Image() {
        munmap(base, size);
    }
    // On a bad file runtime_patches_apply ends the process, so the error tests call this only
    // inside EXPECT_EXIT. On success it prints the "Patches:" summary line to stdout.
    void apply(const std::string& path) {
        runtime_patches_apply(path.c_str(), base, segments.data(), segments.size(),
                              relocations.data(), relocations.size());
    }
};

// The process id in the name keeps test processes that run at the same time from sharing files.
std::string temp_path(const char* name) {
    return testing::TempDir() + "/kv8_patch_" + std::to_string(getpid()) + "_" + name;
}

// Writes patch files with the project's tool, all in one interpreter run: each
// request is {file name, arguments}; returns the paths in the same order.
std::vector<std::string>
make_patches(const std::vector<std::pair<std::string, std::string>>& requests) {
    std::string list = temp_path("requests.txt");
    std::vector<std::string> paths;
    {
        std::FILE* f = std::fopen(list.c_str(), "w");
        for (const auto& [name, arguments] : requests) {
            paths.push_back(temp_path(name.c_str()));
            // Each line holds the output path, the fixed link base and the caller's arguments. The
            // interpreter later splits each line with shlex, so arguments may contain quoted
            // words.
            std::fprintf(f, "%s --link-base %llu %s\n", paths.back().c_str(),
                         static_cast<unsigned long long>(kLinkBase), arguments.c_str());
        }
        std::fclose(f);
    }
    // The script puts argv[1], the scripts directory, on the import path and calls mkpatch.main
    // once for each non-blank line of the list file in argv[2].
    std::string command =
        "python3 -c \"import shlex, sys; sys.path.insert(0, sys.argv[1]); import mkpatch; "
        "[mkpatch.main(shlex.split(l)) for l in open(sys.argv[2]) if "
        "l.strip()]\" " +
        std::string(KV8_TEST_DATA_DIR) + "/../../scripts " + list;
    // A failing script marks the test as failed but still returns the paths, so the later checks
    // report their own mismatches.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::remove(list.c_str());
    return paths;
}

std::string make_patch(const std::string& name, const std::string& arguments) {
    return make_patches({{name, arguments}})[0];
}

// Returns count copies of value as lowercase hex digits; for example, hex_bytes(2, 0xCC) gives
// "cccc".
std::string hex_bytes(std::size_t count, std::uint8_t value) {
    std::string out;
    // Three characters hold the two digits plus the terminator that snprintf always writes.
    char two[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof(two), "%02x", value);
        out += two;
    }
    return out;
}

// Writes the 8 bytes low byte first, to match a little-endian pointer slot: 0x800010 gives
// "1000800000000000".
std::string pointer_hex(std::uint64_t value) {
    std::string out;
    char two[3];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(two, sizeof(two), "%02x", static_cast<unsigned>(value >> (8 * i) & 0xFF));
        out += two;
    }
    return out;
}

// ---- Patch file errors ---------------------------------------------------------------

struct ErrorCase {
    // Used both as the patch file name and as the trace label.
    const char* name;
    std::string arguments; // empty name: missing file
    // The expected text after "ERROR: "; the death test matches the whole of stderr.
    const char* message;
};

TEST(PatchFile, EachMalformedFileStopsWithItsMessage) {
    // Nine ranges of 4 bytes each, 16 apart from 0x1000, lie inside the data segment. Each one is
    // valid alone, so only their number can make the file fail.
    std::string nine;
    for (int i = 0; i < 9; ++i) {
        nine += " --range " + std::to_string(0x1000 + i * 16) + ":4";
    }
    // Worked bounds: 0xff0 + 0x20 = 0x1010 and 0xffe + 4 = 0x1002 both cross the segment edge at
    // 0x1000. 4097 bytes is one more than the 4096-byte raw patch that the applying test accepts.
    // 0x10fc + 8 = 0x1104 runs into the slot at 0x1100. The import slot is refused even though the
    // bytes written are a plausible pointer. The pointer targets sit at link base minus 8, in the
    // gap, in the empty segment, and at 0x7000, the end of the last segment. In count_too_small
    // the header claims one entry, so the second entry is read as trailing data.
    const std::vector<ErrorCase> cases = {
        {"short_magic", "--truncate 5", "invalid patch file"},
        {"bad_magic", "--magic GMPATCH1", "invalid patch file"},
        {"short_link_base", "--truncate 12", "truncated boot file"},
        {"short_count", "--truncate 20", "truncated boot file"},
        {"missing_entry", "--count 1", "truncated boot file"},
        {"short_entry_length", "--write 0x10:aabb --truncate 36", "truncated boot file"},
        {"range_length_zero", "--range 0x1010:0", "bad writable patch range"},
        {"range_crosses_segment", "--range 0xff0:0x20", "bad writable patch range"},
        {"range_in_gap", "--range 0x3000:4", "bad writable patch range"},
        {"ninth_range", nine, "bad writable patch range"},
        {"patch_length_zero", "--raw 0x10:0", "bad patch entry"},
        {"patch_4097_bytes", "--raw 0x5000:4097:" + hex_bytes(4097, 0x90), "bad patch entry"},
        {"patch_crosses_segment", "--write 0xffe:01020304", "bad patch entry"},
        {"patch_in_empty_segment", "--write 0x4000:01", "bad patch entry"},
        {"patch_short_bytes", "--raw 0x10:8:0102", "bad patch entry"},
        {"covers_first_half_of_pointer", "--write 0x1100:01020304", "patch overlaps a relocation"},
        {"covers_last_half_of_pointer", "--write 0x10fc:0102030405060708",
         "patch overlaps a relocation"},
        {"covers_import_slot", "--write 0x1200:" + pointer_hex(kLinkBase + 0x10),
         "patch overlaps a relocation"},
        {"pointer_below_link_base", "--pointer 0x1100:" + std::to_string(kLinkBase - 8),
         "patch writes a pointer outside the image"},
        {"pointer_into_gap", "--pointer 0x1100:" + std::to_string(kLinkBase + 0x3000),
         "patch writes a pointer outside the image"},
        {"pointer_into_empty_segment", "--pointer 0x1100:" + std::to_string(kLinkBase + 0x4000),
         "patch writes a pointer outside the image"},
        {"pointer_past_last_segment", "--pointer 0x1100:" + std::to_string(kLinkBase + 0x7000),
         "patch writes a pointer outside the image"},
        {"trailing_byte", "--write 0x10:90 --trailing 00", "trailing data in patch file"},
        {"count_too_small", "--write 0x10:90 --write 0x20:90 --count 1",
         "trailing data in patch file"},
    };
    // One image serves every case, because each failing apply runs in a forked death-test child
    // and leaves the parent's mapping unchanged.
    Image image;
    {
        SCOPED_TRACE("missing file");
        // A file that cannot be opened reports the same message as a file with a bad magic.
        EXPECT_EXIT(image.apply(temp_path("does_not_exist")), testing::ExitedWithCode(1),
                    "^ERROR: invalid patch file\n$");
    }
    // Building every file in one script run keeps paths[i] paired with cases[i].
    std::vector<std::pair<std::string, std::string>> requests;
    for (const ErrorCase& c : cases) {
        requests.emplace_back(c.name, c.arguments);
    }
    std::vector<std::string> paths = make_patches(requests);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The ^ and $ anchors together with the single \n require stderr to be exactly one error
        // line.
        EXPECT_EXIT(image.apply(paths[i]), testing::ExitedWithCode(1),
                    std::string("^ERROR: ") + cases[i].message + "\n$");
        std::remove(paths[i].c_str());
    }
}

// ---- Patch file: applying -------------------------------------------------------------

TEST(PatchFile, AppliesBytesRebasesPointersAndCountsEveryEntry) {
    Image image;
    // Clears range state that earlier tests in this process may have registered, so the later
    // lookups see only this file's ranges.
    runtime_patch_reset();
    // The file holds five entries in mixed order: a 6-byte write, a 16-byte range at 0x1400, a
    // pointer, 4096 raw bytes, and an 8-byte range at 0x1410.
    std::string path =
        make_patch("good", "--write 0x40:b82a000000c3 --range 0x1400:0x10 --pointer 0x1100:" +
                               std::to_string(kLinkBase + 0x1008) +
                               " --raw 0x5000:4096:" + hex_bytes(4096, 0xCC) + " --range 0x1410:8");
    testing::internal::CaptureStdout();
    image.apply(path);
    std::string out = testing::internal::GetCapturedStdout();
    // All five entries count as writes, ranges included. The byte count is 6 + 8 + 4096 = 4110:
    // the write, the pointer and the raw bytes, with ranges adding nothing.
    EXPECT_EQ(out, "Patches: 5 writes, 4110 bytes applied, 1 pointers rebased\n");
    // These are the six bytes given to --write, read back at offset 0x40.
    const std::uint8_t code[] = {0xB8, 0x2A, 0, 0, 0, 0xC3};
    EXPECT_EQ(std::memcmp(image.base + 0x40, code, 6), 0);
    std::uint64_t pointer;
    std::memcpy(&pointer, image.base + 0x1100, 8);
    // The file stored link base + 0x1008; the reader replaced the link base with the real mapping
    // address.
    EXPECT_EQ(pointer, reinterpret_cast<std::uint64_t>(image.base) + 0x1008);
    // 0x5000 and 0x5FFF are the first and last of the 4096 raw bytes. They land in the segment
    // marked read-only, so segment flags do not stop a patch.
    EXPECT_EQ(image.base[0x5000], 0xCC);
    EXPECT_EQ(image.base[0x5FFF], 0xCC);
    // 0x46 is the first byte after the 6-byte write, so it must still hold the fill pattern.
    EXPECT_EQ(image.base[0x46], static_cast<std::uint8_t>(0x46 * 7)); // untouched after the patch
    std::remove(path.c_str());

    // Writable ranges answer only once their pages are open.
    EXPECT_EQ(runtime_patch_variable(0x1400, 4), nullptr);
    // Lookups succeed only after this call has opened the pages that hold the registered ranges.
    runtime_patch_open_writable_ranges(image.base, static_cast<std::uint64_t>(getpagesize()));
    EXPECT_EQ(runtime_patch_variable(0x1400, 4), image.base + 0x1400);
    EXPECT_EQ(runtime_patch_variable(0x1408, 8), image.base + 0x1408); // ends at the range end
    // 0x1408 + 9 = 0x1411 crosses into the next range, which is adjacent. Adjacent ranges are not
    // merged, so a lookup must fit inside a single range.
    EXPECT_EQ(runtime_patch_variable(0x1408, 9), nullptr);             // one byte more
    EXPECT_EQ(runtime_patch_variable(0x1410, 8), image.base + 0x1410);
    EXPECT_EQ(runtime_patch_variable(0x13FF, 2), nullptr);
    // A length of ~0 would wrap around if added to the offset; the lookup still refuses it.
    EXPECT_EQ(runtime_patch_variable(0x1400, ~0ull), nullptr);
    // The reset withdraws the ranges again, as the next check shows.
    runtime_patch_reset();
    EXPECT_EQ(runtime_patch_variable(0x1400, 4), nullptr);
}

TEST(PatchFile, EmptyFileAppliesNothing) {
    Image image;
    runtime_patch_reset();
    // With no arguments the script writes only the header, and a file with no entries still prints
    // a summary of zeros.
    std::string path = make_patch("empty", "");
    testing::internal::CaptureStdout();
    image.apply(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Patches: 0 writes, 0 bytes applied, 0 pointers rebased\n");
    std::remove(path.c_str());
}

// ---- Thread-pointer rewrite -----------------------------------------------------------

const std::uint8_t kLoad[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0};

TEST(ThreadPointerRewrite, RewritesWholeLoadsInsideExecutableSegments) {
    // The 0x90 filler keeps every byte outside the placed loads from matching the pattern.
    std::vector<std::uint8_t> image(0x200, 0x90);
    auto put = [&](std::size_t at) { std::memcpy(image.data() + at, kLoad, 9); };
    put(0x00);  // at the segment start
    put(0x09);  // right after another load
    put(0x37);  // ends exactly at the segment end (0x40)
    put(0x80);  // data segment: left alone
    // The segment at 0xA0 ends at 0xA0 + 0x24 = 0xC4, so a 9-byte load at 0xC0 cannot fit inside
    // it.
    put(0xC0);  // straddles the end of the second code segment (0xC0 + 9 > 0xC4)
    put(0x100); // in a code segment of 8 bytes: too short
    std::memcpy(image.data() + 0x150, kLoad, 9);
    // A load that sits in a SIB-addressed near-miss: 65 48 8B 04 24 ... is not the pattern.
    image[0x150 + 4] = 0x24;
    // Segments with flag value 5 are scanned; the one with 6 at 0x80 is left alone, as the later
    // checks show.
    const std::vector<BootSegment> segments = {
        {0x00, 0x40, 5}, {0x80, 0x40, 6}, {0xA0, 0x24, 5}, {0x100, 0x8, 5}, {0x140, 0x40, 5}};
    testing::internal::CaptureStdout();
    // 0x1490 is stored low byte first in the last four bytes of each load, which gives 90 14 00 00
    // in the expected bytes.
    std::size_t n =
        runtime_rewrite_thread_pointer(image.data(), segments.data(), segments.size(), 0x1490);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Guest TCB loads redirected to the TEB TLS slot: 3\n");
    // Only 0x00, 0x09 and 0x37 qualify. The load at 0x09 starts where the first one ends, so a
    // match does not skip past its neighbour.
    EXPECT_EQ(n, 3u);
    const std::uint8_t rewritten[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x90, 0x14, 0, 0};
    for (std::size_t at : {0x00, 0x09, 0x37}) {
        EXPECT_EQ(std::memcmp(image.data() + at, rewritten, 9), 0) << at;
    }
    // These loads stay byte-for-byte unchanged: one in the data segment, one crossing a segment
    // end, and one in an 8-byte segment shorter than the 9-byte pattern.
    for (std::size_t at : {0x80, 0xC0, 0x100}) {
        EXPECT_EQ(std::memcmp(image.data() + at, kLoad, 9), 0) << at;
    }
}

// ---- Frame-pacing rewrite --------------------------------------------------------------

const char kEopText[] = "GetRenderFrameParams(frameToFreeInstancesFor)->m_gfxEopTick";

// Builds a small executable mapping filled with 0xCC, with the marker text at 0x800, to hold
// hand-assembled compare sequences for the frame-pacing rewrite.
struct PacingCode {
    std::uint8_t* image;
    std::size_t size = 0x1000;
    PacingCode() {
        image = static_cast<std::uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(image, 0xCC, size);
        // Subtracting 1 leaves out the terminating NUL, so only the text bytes are placed.
        std::memcpy(image + 0x800, kEopText, sizeof(kEopText) - 1);
    }
    ~PacingCode() {
        munmap(image, size);
    }
    void put(std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        std::memcpy(image + at, bytes.begin(), bytes.size());
    }
    // lea rdi, [rip + text] at l.
    void lea(std::size_t l) {
        // The displacement counts from the end of the 7-byte instruction: for l = 0x10E it is
        // 0x800 - 0x115 = 0x6EB.
        std::int32_t displacement = static_cast<std::int32_t>(0x800 - (l + 7));
        put(l, {0x48, 0x8D, 0x3D});
        std::memcpy(image + l + 3, &displacement, 4);
    }
    // Returns what the rewrite printed and passes the count back through count.
    std::string rewrite(std::size_t* count) {
        testing::internal::CaptureStdout();
        *count = runtime_rewrite_frame_pacing(image, size);
        return testing::internal::GetCapturedStdout();
    }
};

TEST(FramePacingRewrite, PlainCompareSpinsUntilTheTickIsSet) {
    PacingCode c;
    // 0xF0: mov rax, rdi
    // 0x100: cmp qword [rax+0x10], 0 ; jne 0x117 ; ud2 ; nop ; nop
    // 0x10E: lea rdi, [rip+text] ; ud2 ; 0x117: ret
    c.put(0xF0, {0x48, 0x89, 0xF8, 0xE9, 0x08, 0, 0, 0}); // mov rax,rdi ; jmp 0x100
    // The jne at 0x108 jumps 0x0D past its own end at 0x10A, landing on the ret at 0x117.
    c.put(0x100, {0x48, 0x83, 0xB8, 0x10, 0, 0, 0, 0x00, 0x75, 0x0D, 0x0F, 0x0B, 0x90, 0x90});
    c.lea(0x10E);
    c.put(0x115, {0x0F, 0x0B, 0xC3});
    std::size_t n;
    EXPECT_EQ(c.rewrite(&n), "Frame pacing: the EOP tick check at 0x100 waits for the GPU\n");
    EXPECT_EQ(n, 1u);
    // The four bytes after the jne (ud2 and two NOPs) become a pause and a short jump. Its 0xF2
    // (-14) leads from 0x10E back to the compare at 0x100, so the loop repeats until the jne
    // leaves it.
    const std::uint8_t spin[] = {0xF3, 0x90, 0xEB, 0xF2};
    EXPECT_EQ(std::memcmp(c.image + 0x10A, spin, 4), 0);

    // Run it: the code waits until another thread sets the tick.
    alignas(8) static std::atomic<std::uint64_t> tick[4];
    tick[2] = 0;
    std::thread setter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tick[2] = 5;
    });
    // rdi points at tick. Without the rewrite the zero tick would fall into ud2; with it the call
    // returns only after the setter thread stores 5.
    reinterpret_cast<void (*)(void*)>(c.image + 0xF0)(tick);
    setter.join();
    EXPECT_EQ(tick[2].load(), 5u);
}

TEST(FramePacingRewrite, SibCompareUsesTheLongerForm) {
    PacingCode c;
    // 0xF0: push r12 ; mov r12, rdi ; jmp 0x100
    c.put(0xF0, {0x41, 0x54, 0x49, 0x89, 0xFC, 0xEB, 0x09});
    // 0x100: cmp qword [r12+0x10], 0 ; jne 0x118 ; ud2 ; nop ; nop
    c.put(0x100, {0x49, 0x83, 0xBC, 0x24, 0x10, 0, 0, 0, 0x00, 0x75, 0x0D, 0x0F, 0x0B, 0x90, 0x90});
    // The compare with an SIB byte is 9 bytes long, one more than before, so everything after it
    // moves by one byte.
    c.lea(0x10F);
    c.put(0x116, {0x0F, 0x0B, 0x41, 0x5C, 0xC3}); // ud2 ; 0x118: pop r12 ; ret
    std::size_t n;
    EXPECT_EQ(c.rewrite(&n), "Frame pacing: the EOP tick check at 0x100 waits for the GPU\n");
    // The spin starts at 0x10B, one byte later, and 0xF1 (-15) leads from 0x10F back to 0x100.
    const std::uint8_t spin[] = {0xF3, 0x90, 0xEB, 0xF1};
    EXPECT_EQ(std::memcmp(c.image + 0x10B, spin, 4), 0);
    alignas(8) static std::atomic<std::uint64_t> tick[4];
    tick[2] = 0;
    std::thread setter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tick[2] = 1;
    });
    reinterpret_cast<void (*)(void*)>(c.image + 0xF0)(tick);
    setter.join();
}

TEST(FramePacingRewrite, BackwardJumpOrMissingTextIsLeftAlone) {
    PacingCode c;
    // 0xF0 is a negative jne displacement, a backward jump, which the rewrite does not match.
    c.put(0x100, {0x48, 0x83, 0xB8, 0x10, 0, 0, 0, 0x00, 0x75, 0xF0, 0x0F, 0x0B, 0x90, 0x90});
    c.lea(0x10E);
    std::vector<std::uint8_t> before(c.image, c.image + c.size);
    std::size_t n;
    EXPECT_EQ(c.rewrite(&n), "Frame pacing: EOP tick check not found\n");
    EXPECT_EQ(n, 0u);
    // The whole mapping must be unchanged when the check is not found.
    EXPECT_EQ(std::memcmp(before.data(), c.image, c.size), 0);

    // Non-zero immediate: not the check either.
    c.put(0x100, {0x48, 0x83, 0xB8, 0x10, 0, 0, 0, 0x01, 0x75, 0x0D});
    EXPECT_EQ(c.rewrite(&n), "Frame pacing: EOP tick check not found\n");

    // An image shorter than the text is skipped without a message.
    std::uint8_t tiny[59] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_rewrite_frame_pacing(tiny, sizeof(tiny)), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- Hook thunks -----------------------------------------------------------------------

struct HarnessState {
    // The register order listed here is the index order that make_state and check_run use; rax is
    // gpr[0] and rbx gpr[1].
    std::uint64_t gpr[15]; // rax rbx rcx rdx rsi rdi rbp r8..r15
    std::uint64_t rflags;
    std::uint8_t xmm[16][16];
    std::uint64_t rsp_before;
    std::uint64_t rsp_after;
    // check_run requires every byte here to read back as 0x5A after the run.
    std::uint8_t red_zone[112];
};
// These offsets must match the layout harness_run uses: 15 * 8 + 8 = 128 for xmm, 128 + 16 * 16 =
// 384 for rsp_before, and 384 + 16 = 400 for red_zone.
static_assert(offsetof(HarnessState, xmm) == 128);
static_assert(offsetof(HarnessState, rsp_before) == 384);
static_assert(offsetof(HarnessState, red_zone) == 400);

// check_run calls this with a site address and then compares out against in, expecting only the
// site's own register changes.
extern "C" void harness_run(const HarnessState* in, HarnessState* out, void* site);

struct HookCall {
    std::uint64_t rdi, rsi, base, r14, rflags;
    int calls;
};
// The hooks take no context pointer, so they record into this global; check_run zeroes it before
// each run.
HookCall g_hook;

// A hook that changes every register its convention allows it to change, and asks
// the compiler to preserve the others around code that destroys them.
__attribute__((ms_abi, noinline)) void clobbering_hook(std::uint64_t rdi, std::uint64_t rsi,
                                                       std::uint64_t base, std::uint64_t r14) {
    std::uint64_t flags;
    // The flags are read on entry, so check_run can confirm the thunk cleared DF before the call.
    asm volatile("pushfq; pop %0" : "=r"(flags));
    g_hook = {rdi, rsi, base, r14, flags, g_hook.calls + 1};
    // After filling every register with ones, the final subtraction sets the arithmetic flags and
    // rsp moves by one, so the thunk must restore the flags and registers by itself.
    asm volatile(
        "mov $-1, %%rax; mov $-1, %%rcx; mov $-1, %%rdx; mov $-1, %%r8; mov $-1, %%r9;"
        "mov $-1, %%r10; mov $-1, %%r11; mov $-1, %%rsi; mov $-1, %%rdi; mov $-1, %%rbx;"
        "mov $-1, %%r12; mov $-1, %%r13; mov $-1, %%r14; mov $-1, %%r15;"
        "pcmpeqd %%xmm0, %%xmm0; pcmpeqd %%xmm1, %%xmm1; pcmpeqd %%xmm2, %%xmm2;"
        "pcmpeqd %%xmm3, %%xmm3; pcmpeqd %%xmm4, %%xmm4; pcmpeqd %%xmm5, %%xmm5;"
        "pcmpeqd %%xmm6, %%xmm6; pcmpeqd %%xmm7, %%xmm7; pcmpeqd %%xmm8, %%xmm8;"
        "pcmpeqd %%xmm9, %%xmm9; pcmpeqd %%xmm10, %%xmm10; pcmpeqd %%xmm11, %%xmm11;"
        "pcmpeqd %%xmm12, %%xmm12; pcmpeqd %%xmm13, %%xmm13; pcmpeqd %%xmm14, %%xmm14;"
        "pcmpeqd %%xmm15, %%xmm15; xor %%eax, %%eax; sub $1, %%rax; sub $1, %%rsp; add $1, %%rsp"
        :
        :
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "rsi", "rdi", "rbx", "r12", "r13", "r14",
          "r15", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
          "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
}

// Every register gets a distinct value: gpr[0] is 0x1111111111111111 + 0x102 = 0x1111111111111213.
// The xmm bytes run from 1 to 256, which wraps to 0 at xmm15's last byte.
HarnessState make_state(std::uint64_t flags) {
    HarnessState s{};
    for (int i = 0; i < 15; ++i) {
        s.gpr[i] = 0x1111111111111111ull * static_cast<std::uint64_t>(i + 1) + 0x0102;
    }
    s.rflags = flags | 0x202; // bit 1 is always set; keep interrupts enabled
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            s.xmm[i][j] = static_cast<std::uint8_t>(i * 16 + j + 1);
        }
    }
    return s;
}

constexpr std::uint64_t kFlagMask = 0x0CD5; // CF PF AF ZF SF DF OF

// Site code: lea rax,[rax+7] ; lea rbx,[rbx+3] ; ret
const std::uint8_t kSite[] = {0x48, 0x8D, 0x40, 0x07, 0x48, 0x8D, 0x5B, 0x03, 0xC3};

// The image is one 16 KiB executable segment filled with 0xCC, so a stray jump into unused space
// traps.
struct HookImage {
    std::uint8_t* base;
    std::uint64_t size = 0x4000;
    std::vector<BootSegment> segments{{0, 0x4000, 5}};
    HookImage() {
        base = static_cast<std::uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(base, 0xCC, size);
    }
    // Returns how many hooks runtime_hooks_apply installed, after giving it the host page size.
    std::size_t apply(const GuestHook* hooks, std::size_t count) {
        return runtime_hooks_apply(base, size, static_cast<std::uint64_t>(getpagesize()),
                                   segments.data(), segments.size(), hooks, count);
    }
};

// Each failed check exits with its own code from 40 to 46, which tells the parent death test which
// property broke.
void check_run(HookImage& image, std::uint64_t site, std::uint64_t flags) {
    HarnessState in = make_state(flags), out{};
    g_hook = {};
    harness_run(&in, &out, image.base + site);
    if (g_hook.calls != 1) {
        std::_Exit(40);
    }
    // rdi, rsi, image base and r14 reach the hook; the direction flag is clear there.
    if (g_hook.rdi != in.gpr[5] || g_hook.rsi != in.gpr[4] ||
        g_hook.base != reinterpret_cast<std::uint64_t>(image.base) || g_hook.r14 != in.gpr[13] ||
        (g_hook.rflags & 0x400) != 0) {
        std::_Exit(41);
    }
    HarnessState expected = in;
    // Only the site's two lea instructions may change registers: rax gains 7 and rbx gains 3.
    expected.gpr[0] += 7;
    expected.gpr[1] += 3;
    for (int i = 0; i < 15; ++i) {
        if (out.gpr[i] != expected.gpr[i]) {
            std::fprintf(stderr, "register %d: %llx\n", i,
                         static_cast<unsigned long long>(out.gpr[i]));
            std::_Exit(42);
        }
    }
    // Only the bits in kFlagMask are compared, so other flag bits may differ.
    if ((out.rflags & kFlagMask) != (in.rflags & kFlagMask)) {
        std::_Exit(43);
    }
    if (std::memcmp(out.xmm, in.xmm, sizeof(in.xmm)) != 0) {
        std::_Exit(44);
    }
    if (out.rsp_after != out.rsp_before) {
        std::_Exit(45);
    }
    for (std::uint8_t b : out.red_zone) {
        if (b != 0x5A) {
            std::_Exit(46);
        }
    }
}

void thunk_preserves_body() {
    HookImage image;
    std::memcpy(image.base + 0x100, kSite, sizeof(kSite));
    std::memcpy(image.base + 0x200, kSite, sizeof(kSite));
    // Five displaced bytes are not a whole number of instructions at 0x100 in
    // general; here 8 are displaced (two instructions) and 3 become NOPs.
    GuestHook hooks[] = {
        {"eight", 0x100, kSite, 8, 8, &clobbering_hook, nullptr},
        {"eight again", 0x200, kSite, 9, 8, &clobbering_hook, nullptr},
    };
    // Both hooks must install, including the one whose expected bytes (9) run longer than its
    // displaced bytes (8).
    if (image.apply(hooks, 2) != 2) {
        std::_Exit(30);
    }
    // The site now starts with a jump byte, the three bytes from 0x105 to 0x107 are NOPs, and the
    // ret at 0x108 lies outside the displaced bytes, so it is kept.
    if (image.base[0x100] != 0xE9 || image.base[0x105] != 0x90 || image.base[0x107] != 0x90 ||
        image.base[0x108] != 0xC3) {
        std::_Exit(31);
    }
    check_run(image, 0x100, 0x0CD5); // every arithmetic flag and DF set
    check_run(image, 0x100, 0);      // all clear
    check_run(image, 0x200, 0x0041); // CF and ZF
    // _Exit ends the child with status 0, which is what the death test waits for, without running
    // destructors.
    std::_Exit(0);
}

TEST(HookThunk, PreservesEveryRegisterFlagAndTheRedZone) {
    EXPECT_EXIT(thunk_preserves_body(), testing::ExitedWithCode(0), "");
}

// The hook only counts its calls, which lets the test confirm that each diverted site reached it
// once.
__attribute__((ms_abi)) void counting_hook(std::uint64_t, std::uint64_t, std::uint64_t,
                                           std::uint64_t) {
    ++g_hook.calls;
}

void page_full_body() {
    HookImage image;
    const std::uint8_t expected[] = {0x90, 0x90, 0x90, 0x90, 0x90, 0xC3};
    const std::uint8_t replacement[] = {0xB8, 0x2A, 0x00, 0x00, 0x00};
    // One site every 0x40 bytes, 40 in all, each holding five NOPs and a ret.
    for (int i = 0; i < 40; ++i) {
        std::memcpy(image.base + 0x40 * i, expected, sizeof(expected));
    }
    std::vector<GuestHook> hooks;
    const std::uint8_t wrong[] = {0x90, 0x90, 0x90, 0x90, 0x91};
    // The first three hooks must fail: one byte differs, 0x3FFE + 6 runs past the 0x4000 image,
    // and 4 displaced bytes are refused.
    hooks.push_back({"mismatch", 0x0, wrong, 5, 5, &counting_hook, nullptr});
    hooks.push_back({"outside", 0x3FFE, expected, 6, 5, &counting_hook, nullptr});
    hooks.push_back({"too short", 0x0, expected, 6, 4, &counting_hook, nullptr});
    // This hook has no function, only replacement bytes, so it overwrites site 0x40 instead of
    // diverting it.
    hooks.push_back({"bytes", 0x40, expected, 6, 5, nullptr, replacement});
    for (int i = 2; i < 40; ++i) {
        hooks.push_back({"many", 0x40u * i, expected, 6, 5, &counting_hook, nullptr});
    }
    std::size_t installed = image.apply(hooks.data(), hooks.size());
    // Site 0 keeps its NOP because all three hooks aimed at or near it failed, and site 0x40 now
    // starts with the first replacement byte.
    if (image.base[0] != 0x90 || image.base[0x40] != 0xB8) {
        std::_Exit(50);
    }
    // Count the diverted sites: every one until the page passed its limit.
    std::uint8_t scratch[kThunkPageSize];
    // A full scratch buffer gives the thunk length. The same call with one byte less must return
    // 0, which shows that this length is exactly what a thunk needs.
    std::size_t length = hook_write_thunk(scratch, sizeof(scratch), 0, hooks[4], 0, 0);
    if (length == 0 || hook_write_thunk(scratch, length - 1, 0, hooks[4], 0, 0) != 0) {
        std::_Exit(53);
    }
    // Thunks are placed on 16-byte steps; for example, a 50-byte thunk takes a 64-byte step.
    std::size_t step = (length + 15) / 16 * 16;
    // Every thunk that starts before kThunkPageLimit is placed, which accounts for the + 1.
    std::size_t fit = kThunkPageLimit / step + 1;
    std::size_t diverted = 0;
    for (int i = 2; i < 40; ++i) {
        diverted += image.base[0x40 * i] == 0xE9;
    }
    // The replacement-byte hook counts as installed, hence fit + 1. fit < 38 makes sure the page
    // filled up before all 38 counting hooks were placed.
    if (diverted != fit || installed != fit + 1 || fit >= 38) {
        std::fprintf(stderr, "diverted %zu fit %zu installed %zu\n", diverted, fit, installed);
        std::_Exit(51);
    }
    // Each diverted site still runs its displaced bytes and returns.
    g_hook.calls = 0;
    for (int i = 2; i < 2 + static_cast<int>(fit); ++i) {
        // Each call goes through the thunk to counting_hook, runs the displaced NOPs and returns
        // through the site's ret.
        reinterpret_cast<void (*)()>(image.base + 0x40 * i)();
    }
    std::_Exit(g_hook.calls == static_cast<int>(fit) ? 0 : 52);
}

TEST(HookThunk, SkipsMismatchesPatchesBytesAndStopsWhenThePageIsFull) {
    EXPECT_EXIT(page_full_body(), testing::ExitedWithCode(0), "");
}

} // namespace
