// The audio job manager: the builders' bytes, batch parsing (jobs, flags, sizes, bad
// descriptors), instance and batch slots, ATRAC9 decoding with superframe accounting
// and gapless trimming on hand-built superframes, the MP3 frame-header parser against
// ffprobe, and MP3 decoding of clips made here with ffmpeg against FFmpeg's own decode.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/audio/ajm.h"
#include "runtime/audio/mp3.h"
#include "tests/runtime/audio/atrac9_frames.h"

namespace {

using namespace runtime::ajm;
using runtime::audio::Mp3FrameInfo;

// Error results the calls return, written as unsigned hex and cast to int32_t so that they compare
// equal to the signed return values of the sceAjm functions.
constexpr std::int32_t kInvalidContext = static_cast<std::int32_t>(0x80930002u);
constexpr std::int32_t kInvalidInstance = static_cast<std::int32_t>(0x80930003u);
constexpr std::int32_t kInvalidBatch = static_cast<std::int32_t>(0x80930004u);
constexpr std::int32_t kInvalidParameter = static_cast<std::int32_t>(0x80930005u);
constexpr std::int32_t kOutOfResources = static_cast<std::int32_t>(0x80930007u);
constexpr std::int32_t kCodecRegistered = static_cast<std::int32_t>(0x80930009u);
constexpr std::int32_t kCodecNotRegistered = static_cast<std::int32_t>(0x8093000Au);
constexpr std::int32_t kWrongRevision = static_cast<std::int32_t>(0x8093000Bu);
constexpr std::int32_t kMalformed = static_cast<std::int32_t>(0x80930011u);

// Job flag bits as passed to the builders. The run builder keeps bits 0-12 and 45-47 of this
// 64-bit word: the low 32 bits land in the flags item's second word, the high 32 bits in its first
// word above the 6-bit ident.
constexpr std::uint64_t kCodecInfo = 1ull << 11;
constexpr std::uint64_t kMultipleFrames = 1ull << 12;
constexpr std::uint64_t kReset = 1ull << 13;
constexpr std::uint64_t kInitialize = 1ull << 14;
constexpr std::uint64_t kGapless = 1ull << 45;
constexpr std::uint64_t kFormat = 1ull << 46;
constexpr std::uint64_t kStream = 1ull << 47;

// Reads a value of type T at a byte offset, through memcpy, so that fields of a job, sideband or
// record can be read at any offset without alignment or aliasing trouble.
template <typename T>
T Get(const void* p, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(p) + offset, sizeof(T));
    return v;
}

// Writes a value of type T at a byte offset, through memcpy, for building corrupted jobs and
// control records by hand.
template <typename T>
void Put(void* p, std::size_t offset, T v) {
    std::memcpy(static_cast<std::uint8_t*>(p) + offset, &v, sizeof(T));
}

// A batch under construction in 8-byte aligned memory.
struct Batch {
    // 4096 words give 32 KiB of room; a vector of uint64_t keeps the start 8-byte aligned, which
    // the batch builders and parser work on.
    std::vector<std::uint64_t> storage = std::vector<std::uint64_t>(4096);
    std::uint8_t* begin() {
        return reinterpret_cast<std::uint8_t*>(storage.data());
    }
    // The write position where the next job goes. It is initialised from begin(), which is valid
    // only because storage is declared, and so constructed, before it.
    std::uint8_t* at = begin();
    // Bytes written so far, which is the size handed to sceAjmBatchStartBuffer.
    std::uint32_t Size() {
        return static_cast<std::uint32_t>(at - begin());
    }
    // Appends a control job. The builder returns the end of what it wrote, so at moves past it and
    // the next job follows directly; no return address is written.
    void Control(std::uint32_t instance, std::uint64_t flags, const void* in, std::size_t in_size,
                 void* out, std::size_t out_size) {
        at = static_cast<std::uint8_t*>(sceAjmBatchJobControlBufferRa(
            at, instance, flags, in, in_size, out, out_size, nullptr));
    }
    // Appends a run job with an input, an output and a sideband buffer, in the same way as
    // Control.
    void Run(std::uint32_t instance, std::uint64_t flags, const void* in, std::size_t in_size,
             void* out, std::size_t out_size, void* sideband, std::size_t sideband_size) {
        at = static_cast<std::uint8_t*>(sceAjmBatchJobRunBufferRa(
            at, instance, flags, in, in_size, out, out_size, sideband, sideband_size, nullptr));
    }
};

class Ajm : public ::testing::Test {
protected:
    // ResetForTest clears the global state, so each test starts with fresh numbering: the first
    // instance of codec 1 is 0x4001 and the first batch is 1.
    void SetUp() override {
        ResetForTest();
        ASSERT_EQ(sceAjmInitialize(0, &context), 0);
    }
    // Reset again so that the next test, including the ones without this fixture, does not see
    // contexts, instances or batch slots left behind.
    void TearDown() override {
        ResetForTest();
    }
    // Registers the codec before creating the instance. The register result is ignored because a
    // second registration of the same codec returns kCodecRegistered, and several tests call this
    // more than once per context.
    std::uint32_t Instance(std::uint32_t codec, std::uint64_t flags) {
        std::uint32_t id = 0;
        sceAjmModuleRegister(context, codec, 0);
        EXPECT_EQ(sceAjmInstanceCreate(context, codec, flags, &id), 0);
        return id;
    }
    // Runs a batch and frees its slot; returns the start result.
    std::int32_t Start(Batch& b, AjmBatchError* error = nullptr) {
        std::uint32_t id = 0;
        const std::int32_t r = sceAjmBatchStartBuffer(context, b.begin(), b.Size(), 0, error, &id);
        if (r == 0) {
            EXPECT_EQ(sceAjmBatchWait(context, id, 0, nullptr), 0);
        }
        return r;
    }
    // Initialises an ATRAC9 instance with a configuration word through a control job.
    void Configure(std::uint32_t instance, const std::uint8_t config[4]) {
        std::uint8_t in[8] = {};
        std::memcpy(in, config, 4);
        std::uint8_t result[8];
        Batch b;
        b.Control(instance, kInitialize, in, sizeof(in), result, sizeof(result));
        ASSERT_EQ(Start(b), 0);
        ASSERT_EQ(Get<std::uint32_t>(result, 0), 0u);
    }
    // Set by SetUp; every fixture test works in this context.
    std::uint32_t context = 0;
};

// Checks the byte layout each builder writes. Every item is a 4-byte ident, a 4-byte size and an
// 8-byte address, except the 8-byte flags item; a job is an 8-byte header (instance shifted left
// by 6, then the body size) followed by its items.
TEST_F(Ajm, BuildersWriteTheJobLayout) {
    alignas(8) std::uint8_t buf[256] = {};
    std::uint8_t in[8] = {};
    std::uint8_t out[16] = {};
    // Control job: header, input control, flags, output control (40 bytes of body).
    auto* end = static_cast<std::uint8_t*>(sceAjmBatchJobControlBufferRa(
        buf, 0x4005, kInitialize | kReset | kStream | 0x7, in, 8, out, 16, nullptr));
    // 48 bytes = 8-byte header + 40-byte body, and the body is a 16-byte input control item, the
    // 8-byte flags item and a 16-byte output control item.
    EXPECT_EQ(end - buf, 48);
    // 0x4005 << 6 = 0x100140: the header word carries the instance in bits 6 and up.
    EXPECT_EQ(Get<std::uint32_t>(buf, 0), 0x4005u << 6);
    EXPECT_EQ(Get<std::uint32_t>(buf, 4), 40u);
    // The first item: ident 2 (input control), size 8 at offset 12, the input address at offset
    // 16.
    EXPECT_EQ(Get<std::uint32_t>(buf, 8), 2u);
    EXPECT_EQ(Get<std::uint32_t>(buf, 12), 8u);
    EXPECT_EQ(Get<std::uint64_t>(buf, 16), reinterpret_cast<std::uint64_t>(in));
    EXPECT_EQ(Get<std::uint32_t>(buf, 24) & 0x3F, 3u);
    EXPECT_EQ(Get<std::uint32_t>(buf, 24) >> 6, 0u); // the stream bit is masked off
    EXPECT_EQ(Get<std::uint32_t>(buf, 28), static_cast<std::uint32_t>(kInitialize | kReset | 7));
    // The output control item: ident 18, size 16.
    EXPECT_EQ(Get<std::uint32_t>(buf, 32), 18u);
    EXPECT_EQ(Get<std::uint32_t>(buf, 36), 16u);
    // With a return address the body grows by its 16-byte item, placed first.
    std::memset(buf, 0, sizeof(buf));
    // Instance 0x80000 with a return address: the body becomes 56 bytes, and the return-address
    // item (ident 6, holding buf + 200) comes first, so the flags item moves from 24 to 40.
    end = static_cast<std::uint8_t*>(
        sceAjmBatchJobControlBufferRa(buf, 0x80000, 0xFFFFFFFFFFFFull, in, 8, out, 16, buf + 200));
    EXPECT_EQ(end - buf, 64);
    EXPECT_EQ(Get<std::uint32_t>(buf, 4), 56u);
    EXPECT_EQ(Get<std::uint32_t>(buf, 8), 6u);
    EXPECT_EQ(Get<std::uint64_t>(buf, 16), reinterpret_cast<std::uint64_t>(buf + 200));
    EXPECT_EQ(Get<std::uint32_t>(buf, 40), 3u); // statistics mask: no bits above 31
    EXPECT_EQ(Get<std::uint32_t>(buf, 44), 0xC0018007u);
    // Run job: 56 bytes of body; flags masked with 0xE00000001FFF.
    end = static_cast<std::uint8_t*>(
        sceAjmBatchJobRunBufferRa(buf, 0x4001, ~0ull, in, 8, out, 16, out, 8, nullptr));
    EXPECT_EQ(end - buf, 64);
    EXPECT_EQ(Get<std::uint32_t>(buf, 4), 56u);
    EXPECT_EQ(Get<std::uint32_t>(buf, 8), 1u);
    EXPECT_EQ(Get<std::uint32_t>(buf, 24), 4u | (0xE000u << 6));
    EXPECT_EQ(Get<std::uint32_t>(buf, 28), 0x1FFFu);
    // The output item has ident 17 here; the sideband item at 48 takes ident 18, the same as the
    // control job's output.
    EXPECT_EQ(Get<std::uint32_t>(buf, 32), 17u);
    EXPECT_EQ(Get<std::uint32_t>(buf, 48), 18u);
    // Split run job: one item per buffer.
    const AjmBuffer ins[2] = {{1, 2}, {3, 4}};
    const AjmBuffer outs[3] = {{5, 6}, {7, 8}, {9, 10}};
    end = static_cast<std::uint8_t*>(
        sceAjmBatchJobRunSplitBufferRa(buf, 1, 0, ins, 2, outs, 3, out, 8, nullptr));
    EXPECT_EQ(end - buf, 8 + 32 + 8 + 48 + 16);
    EXPECT_EQ(Get<std::uint32_t>(buf, 4), 32u + 8 + 48 + 16);
    // The second input item starts at 24; its address field at 24 + 8 holds the first member of
    // ins[1], which is 3.
    EXPECT_EQ(Get<std::uint64_t>(buf, 32), 3u);
    // The outputs start at 8 + 32 + 8 = 48; the second one starts at 64 and has its size field at
    // 68.
    EXPECT_EQ(Get<std::uint32_t>(buf, 68), 8u); // the second output buffer's size
    // Inline buffer: the size rounded up to 8, the data after the item header.
    std::memset(buf, 0xEE, sizeof(buf));
    const char data[5] = {'a', 'b', 'c', 'd', 'e'};
    const void* address = nullptr;
    // Five data bytes round up to 8, so the item is an 8-byte header with ident 7 and size 8, then
    // the data, 16 bytes in all. address is set to where the data was copied, not to data.
    end = static_cast<std::uint8_t*>(sceAjmBatchJobInlineBuffer(buf, data, 5, &address));
    EXPECT_EQ(end - buf, 16);
    EXPECT_EQ(Get<std::uint32_t>(buf, 0), 7u);
    EXPECT_EQ(Get<std::uint32_t>(buf, 4), 8u);
    EXPECT_EQ(address, buf + 8);
    EXPECT_EQ(std::memcmp(buf + 8, data, 5), 0);
    EXPECT_EQ(buf[13], 0xEE); // padding is not written
}

// Checks limits and id numbering for contexts, codec modules and instances.
TEST_F(Ajm, ContextsModulesAndInstances) {
    std::uint32_t id = 0;
    // Nonzero flags and a null output pointer are both refused.
    EXPECT_EQ(sceAjmInitialize(1, &id), kInvalidParameter);
    EXPECT_EQ(sceAjmInitialize(0, nullptr), kInvalidParameter);
    // SetUp already made one context, and these make seven more, eight in all; the ninth is
    // refused with kOutOfResources.
    std::uint32_t more[7];
    for (auto& m : more) {
        ASSERT_EQ(sceAjmInitialize(0, &m), 0);
    }
    EXPECT_EQ(sceAjmInitialize(0, &id), kOutOfResources);
    // Finalising a context frees its id, and the next initialise hands that same id back.
    EXPECT_EQ(sceAjmFinalize(more[2]), 0);
    EXPECT_EQ(sceAjmInitialize(0, &id), 0);
    EXPECT_EQ(id, more[2]);

    // Codec 24 is out of range, nonzero register flags are refused, and context 99 does not exist.
    EXPECT_EQ(sceAjmModuleRegister(context, 24, 0), kInvalidParameter);
    EXPECT_EQ(sceAjmModuleRegister(context, 1, 1), kInvalidParameter);
    EXPECT_EQ(sceAjmModuleRegister(99, 1, 0), kInvalidContext);
    EXPECT_EQ(sceAjmModuleUnregister(context, 1), kCodecNotRegistered);
    EXPECT_EQ(sceAjmInstanceCreate(context, 1, 1, &id), kCodecNotRegistered);
    EXPECT_EQ(sceAjmModuleRegister(context, 1, 0), 0);
    EXPECT_EQ(sceAjmModuleRegister(context, 1, 0), kCodecRegistered);

    EXPECT_EQ(sceAjmInstanceCreate(context, 24, 1, &id), kInvalidParameter);
    EXPECT_EQ(sceAjmInstanceCreate(context, 1, 1, nullptr), kInvalidParameter);
    // A flags value of 0x78 gives kWrongRevision, while flags 1 is accepted below.
    EXPECT_EQ(sceAjmInstanceCreate(context, 1, 0x78, &id), kWrongRevision);
    EXPECT_EQ(sceAjmInstanceCreate(0, 1, 1, &id), kInvalidContext);
    // Output format 3 is refused and leaves no instance behind.
    EXPECT_EQ(sceAjmInstanceCreate(context, 1, 1 | (3 << 7), &id), kInvalidParameter);
    ASSERT_EQ(sceAjmInstanceCreate(context, 1, 1, &id), 0);
    // The id is the codec in bits 14 and up (1 << 14 = 0x4000) plus the slot index, which starts
    // at 1.
    EXPECT_EQ(id, 0x4001u);
    EXPECT_EQ(sceAjmInstanceCodecType(id), 1u);
    std::uint32_t second = 0;
    ASSERT_EQ(sceAjmInstanceCreate(context, 1, 1 | (2 << 7), &second), 0);
    EXPECT_EQ(second, 0x4002u);
    // Index 0 and the unused index 3 are both invalid, and a second destroy of the same id fails
    // too.
    EXPECT_EQ(sceAjmInstanceDestroy(context, 0x4000), kInvalidInstance);
    EXPECT_EQ(sceAjmInstanceDestroy(context, 0x4003), kInvalidInstance);
    EXPECT_EQ(sceAjmInstanceDestroy(context, id), 0);
    EXPECT_EQ(sceAjmInstanceDestroy(context, id), kInvalidInstance);
    // The freed slot 1 is handed out again, so the id is again 0x4001.
    ASSERT_EQ(sceAjmInstanceCreate(context, 1, 1, &id), 0);
    EXPECT_EQ(id, 0x4001u);
    // MP3 instances carry codec 0 in bits 14-18.
    sceAjmModuleRegister(context, 0, 0);
    ASSERT_EQ(sceAjmInstanceCreate(context, 0, 1, &id), 0);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(sceAjmInstanceCodecType(id), 0u);
    // Memory registration only checks the context: a null pointer with size 0 succeeds.
    EXPECT_EQ(sceAjmMemoryRegister(context, nullptr, 0), 0);
    EXPECT_EQ(sceAjmMemoryRegister(9, nullptr, 0), kInvalidContext);
    EXPECT_EQ(sceAjmBatchErrorDump(), 0);
}

// Runs without the fixture, so it resets the global state itself, before the test and after it.
// Registering codec 2 succeeds; only creating an instance of it exits the process with code 21.
// The parentheses in the expected message are escaped because EXPECT_EXIT treats it as a regular
// expression.
TEST(AjmDeath, OtherCodecsStopTheHost) {
    ResetForTest();
    std::uint32_t context = 0;
    ASSERT_EQ(sceAjmInitialize(0, &context), 0);
    ASSERT_EQ(sceAjmModuleRegister(context, 2, 0), 0);
    std::uint32_t id = 0;
    EXPECT_EXIT(sceAjmInstanceCreate(context, 2, 1, &id), ::testing::ExitedWithCode(21),
                "STOP: Ajm codec 2 \\(0=MP3, 2=AAC\\) is not implemented");
    ResetForTest();
}

TEST_F(Ajm, BatchSlotsAndWaits) {
    // Only inline buffers: succeeds and takes a slot.
    alignas(8) std::uint8_t batch[32];
    const std::uint64_t payload = 42;
    sceAjmBatchJobInlineBuffer(batch, &payload, 8, nullptr);
    std::uint32_t id = 0;
    // A batch made only of inline data has no jobs but still takes slot 1.
    ASSERT_EQ(sceAjmBatchStartBuffer(context, batch, 16, 0, nullptr, &id), 0);
    EXPECT_EQ(id, 1u);
    // Cancelling does not free the slot; the wait does, so the second wait on the same id fails.
    EXPECT_EQ(sceAjmBatchCancel(context, id), 0);
    EXPECT_EQ(sceAjmBatchWait(context, id, 0, nullptr), 0);
    EXPECT_EQ(sceAjmBatchWait(context, id, 0, nullptr), kInvalidBatch);
    // Batch ids run from 1 to 256: 0 and 257 are out of range.
    EXPECT_EQ(sceAjmBatchWait(context, 0, 0, nullptr), kInvalidBatch);
    EXPECT_EQ(sceAjmBatchWait(context, 257, 0, nullptr), kInvalidBatch);
    EXPECT_EQ(sceAjmBatchWait(5, 1, 0, nullptr), kInvalidContext);
    EXPECT_EQ(sceAjmBatchCancel(context, 3), kInvalidBatch);
    // An empty batch also takes a slot; the 257th without a wait is refused.
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(sceAjmBatchStartBuffer(context, batch, 0, 0, nullptr, &id), 0);
        EXPECT_EQ(id, static_cast<std::uint32_t>(i + 1));
    }
    EXPECT_EQ(sceAjmBatchStartBuffer(context, batch, 0, 0, nullptr, &id), kOutOfResources);
    // Waiting on 77 frees that slot, and the next start reuses it: the lowest free slot is handed
    // out first.
    EXPECT_EQ(sceAjmBatchWait(context, 77, 0, nullptr), 0);
    ASSERT_EQ(sceAjmBatchStartBuffer(context, batch, 0, 0, nullptr, &id), 0);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(sceAjmBatchStartBuffer(3, batch, 0, 0, nullptr, &id), kInvalidContext);
}

// A malformed batch stops at the failing item: the error record names it, the jobs
// before it stay executed, no slot is taken.
TEST_F(Ajm, MalformedBatches) {
    // Codec 1 with flags 1. No initialise job is needed, since each case fails while the batch is
    // parsed.
    const std::uint32_t inst = Instance(1, 1);
    struct Case {
        const char* what;
        int mutate; // which corruption of the second job
    };
    const Case cases[] = {
        {"unknown top-level ident", 0}, {"empty job body", 1},
        {"job past the batch end", 2},  {"unknown item in a body", 3},
        {"no flags item", 4},           {"17 input buffers", 5},
        {"item past the body end", 6},  {"inline buffer past the end", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Batch b;
        // Filled with 0xFF so that a zero later proves the first, well-formed job wrote its result
        // before the parser reached the broken second job.
        std::uint8_t first_result[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        b.Control(inst, kReset, nullptr, 0, first_result, 8);
        // The address and offset where the second job begins; the error record must name exactly
        // this position.
        std::uint8_t* second = b.at;
        const std::uint32_t second_offset = b.Size();
        std::uint32_t size = 0;
        switch (c.mutate) {
        // A top-level header with ident 5, which is neither an instance shifted by 6 nor an inline
        // item, and with an empty body; the batch ends right after it.
        case 0:
            Put<std::uint32_t>(second, 0, 5);
            Put<std::uint32_t>(second, 4, 0);
            size = b.Size() + 8;
            break;
        // A proper instance header whose body size is 0.
        case 1:
            Put<std::uint32_t>(second, 0, inst << 6);
            Put<std::uint32_t>(second, 4, 0);
            size = b.Size() + 8;
            break;
        // A whole second control job is written, but the batch size given to start cuts its last 8
        // bytes off.
        case 2:
            b.Control(inst, 0, nullptr, 0, nullptr, 0);
            size = b.Size() - 8;
            break;
        // The first item of the second job's body, at offset 8 of the job, gets ident 9 instead of
        // 2.
        case 3:
            b.Control(inst, 0, nullptr, 0, nullptr, 0);
            Put<std::uint32_t>(second, 8, 9); // ident 9 in place of the input control item
            size = b.Size();
            break;
        // The header says 32 bytes of body: ident 2 at 8 and ident 18 at 24 with null addresses.
        // The batch is 8 + 32 = 40 bytes longer.
        case 4:
            // A body of an input and an output control item, without flags.
            Put<std::uint32_t>(second, 0, inst << 6);
            Put<std::uint32_t>(second, 4, 32);
            Put<std::uint32_t>(second, 8, 2);
            Put<std::uint32_t>(second, 12, 0);
            Put<std::uint64_t>(second, 16, 0);
            Put<std::uint32_t>(second, 24, 18);
            Put<std::uint32_t>(second, 28, 0);
            Put<std::uint64_t>(second, 32, 0);
            size = b.Size() + 40;
            break;
        // The split builder writes 17 input items into the job, which the parser refuses.
        case 5: {
            std::vector<AjmBuffer> ins(17, AjmBuffer{0, 0});
            AjmBuffer out{0, 0};
            b.at = static_cast<std::uint8_t*>(sceAjmBatchJobRunSplitBufferRa(
                b.at, inst, 0, ins.data(), 17, &out, 1, nullptr, 0, nullptr));
            size = b.Size();
            break;
        }
        case 6:
            b.Control(inst, 0, nullptr, 0, nullptr, 0);
            Put<std::uint32_t>(second, 4, 36); // the last 16-byte item sticks out by 4
            size = b.Size();
            break;
        // An inline item (ident 7) claiming 64 bytes, while the batch holds only 8 bytes after its
        // header.
        case 7:
            Put<std::uint32_t>(second, 0, 7);
            Put<std::uint32_t>(second, 4, 64);
            size = b.Size() + 16;
            break;
        }
        // The error record is filled with 0xAB so unwritten fields would show. Its fields are read
        // as the result at 0, the failing job's address at 8, its offset in the batch at 16, and a
        // zero at 24.
        alignas(8) std::uint8_t error[32];
        std::memset(error, 0xAB, sizeof(error));
        // Set to 99 beforehand so that the check below proves a failed start leaves the id
        // untouched.
        std::uint32_t id = 99;
        EXPECT_EQ(sceAjmBatchStartBuffer(context, b.begin(), size, 0,
                                         reinterpret_cast<AjmBatchError*>(error), &id),
                  kMalformed);
        EXPECT_EQ(id, 99u);
        EXPECT_EQ(Get<std::int32_t>(error, 0), kMalformed);
        EXPECT_EQ(Get<std::uint64_t>(error, 8), reinterpret_cast<std::uint64_t>(second));
        EXPECT_EQ(Get<std::uint32_t>(error, 16), second_offset);
        EXPECT_EQ(Get<std::uint64_t>(error, 24), 0u);
        // The first job ran.
        EXPECT_EQ(Get<std::uint64_t>(first_result, 0), 0u);
    }
    // A size that is not a multiple of 8 fails before anything is read or written.
    Batch b;
    b.Control(inst, 0, nullptr, 0, nullptr, 0);
    alignas(8) std::uint8_t error[32];
    std::memset(error, 0xAB, sizeof(error));
    EXPECT_EQ(sceAjmBatchStartBuffer(context, b.begin(), 12, 0,
                                     reinterpret_cast<AjmBatchError*>(error), nullptr),
              kMalformed);
    EXPECT_EQ(error[0], 0xAB);
    // Every slot is still free.
    for (int i = 1; i <= 256; ++i) {
        ASSERT_EQ(sceAjmBatchWait(context, static_cast<std::uint32_t>(i), 0, nullptr),
                  kInvalidBatch);
    }
}

// Job results for instances that cannot run a job, and the output of instance 0x80000.
TEST_F(Ajm, JobsOnBadInstancesAndTheStatisticsInstance) {
    std::uint8_t bad[8];
    std::uint8_t stats[24];
    std::memset(stats, 0x55, sizeof(stats));
    Batch b;
    // 0x4009 was never created; its job writes 0x80000004 as its result and does not stop the
    // batch.
    b.Control(0x4009, 0, nullptr, 0, bad, sizeof(bad)); // never created
    // The statistics instance fills the whole 24-byte output with zeros, overwriting the 0x55
    // fill.
    b.Control(0x80000, 0, nullptr, 0, stats, sizeof(stats));
    ASSERT_EQ(Start(b), 0);
    EXPECT_EQ(Get<std::uint32_t>(bad, 0), 0x80000004u);
    for (std::uint8_t v : stats) {
        EXPECT_EQ(v, 0);
    }
    // A run job before any initialise job reports "not initialised".
    const std::uint32_t inst = Instance(1, 1);
    std::uint8_t input[64] = {};
    std::uint8_t output[64];
    std::uint8_t result[8];
    Batch run;
    run.Run(inst, 0, input, sizeof(input), output, sizeof(output), result, sizeof(result));
    ASSERT_EQ(Start(run), 0);
    EXPECT_EQ(Get<std::uint32_t>(result, 0), 1u);
    // A bad configuration leaves the instance uninitialised too.
    std::uint8_t config[8] = {0xFE, 0x7C, 0x07, 0xF0};
    Batch init;
    init.Control(inst, kInitialize, config, 8, result, 8);
    init.Run(inst, 0, input, sizeof(input), output, sizeof(output), result, sizeof(result));
    ASSERT_EQ(Start(init), 0);
    EXPECT_EQ(Get<std::uint32_t>(result, 0), 1u);
}

// Three whole superframes in one multiple-frames job: every frame is decoded, the job
// ends on partial input, and the sideband records say what was consumed and written.
TEST_F(Ajm, MultipleFramesDecodeWholeSuperframes) {
    // For each ATRAC9 configuration: a fresh instance is configured and given three copies of one
    // superframe in a single job. The trace number is channels * 1000 + frames, for example 2004
    // for stereo with 4 frames.
    for (const atrac9_test::Config& c : atrac9_test::kConfigs) {
        SCOPED_TRACE(c.channels * 1000 + c.frames);
        const std::uint32_t inst = Instance(1, 1);
        Configure(inst, c.word);
        const std::vector<std::uint8_t> sf = atrac9_test::Superframe(c.word);
        std::vector<std::uint8_t> input;
        for (int i = 0; i < 3; ++i) {
            input.insert(input.end(), sf.begin(), sf.end());
        }
        // Bytes per decoded frame as 16-bit samples: for example 256 samples * 2 channels * 2 =
        // 1024.
        const std::size_t frame_bytes = static_cast<std::size_t>(c.frame_samples * c.channels * 2);
        // Room for one frame more than the input holds: the input runs out first.
        std::vector<std::uint8_t> output(frame_bytes * (3 * c.frames + 1) + 100, 0x77);
        // The sideband holds one record per requested flag, in this order: result 8, stream 16
        // (consumed bytes at 8, written bytes at 12, total samples at 16), format 24, multiple
        // frames 8 and codec information 16, for 72 bytes.
        std::uint8_t sideband[8 + 16 + 24 + 8 + 16];
        Batch b;
        b.Run(inst, kMultipleFrames | kStream | kFormat | kCodecInfo, input.data(), input.size(),
              output.data(), output.size(), sideband, sizeof(sideband));
        ASSERT_EQ(Start(b), 0);
        EXPECT_EQ(Get<std::uint32_t>(sideband, 0), 8u); // partial input: the stream ended
        EXPECT_EQ(Get<std::int32_t>(sideband, 4), 0);
        // The whole input is consumed, and the written bytes cover the 3 * frames decoded frames.
        EXPECT_EQ(Get<std::int32_t>(sideband, 8), static_cast<std::int32_t>(input.size()));
        EXPECT_EQ(Get<std::int32_t>(sideband, 12),
                  static_cast<std::int32_t>(frame_bytes * 3 * c.frames));
        EXPECT_EQ(Get<std::uint64_t>(sideband, 16),
                  static_cast<std::uint64_t>(3 * c.frames * c.frame_samples));
        // Format record.
        EXPECT_EQ(Get<std::uint32_t>(sideband, 24), static_cast<std::uint32_t>(c.channels));
        EXPECT_EQ(Get<std::uint32_t>(sideband, 28), c.channels == 1   ? 4u
                                                    : c.channels == 2 ? 3u
                                                                      : 0x60Fu);
        EXPECT_EQ(Get<std::uint32_t>(sideband, 32), static_cast<std::uint32_t>(c.rate));
        EXPECT_EQ(Get<std::uint32_t>(sideband, 36), 0u);
        // The bit rate is superframe bytes * 8 over the superframe's duration. For example, a
        // 256-byte superframe of 4 x 256 samples at 48000 Hz gives 256 * 48000 * 8 / 1024 = 96000.
        EXPECT_EQ(Get<std::uint32_t>(sideband, 40),
                  static_cast<std::uint32_t>(static_cast<std::uint64_t>(c.superframe) * c.rate * 8 /
                                             (c.frames * c.frame_samples)));
        // Multiple-frames record.
        EXPECT_EQ(Get<std::uint32_t>(sideband, 48), static_cast<std::uint32_t>(3 * c.frames));
        // Codec information: superframe size, frames, bytes left of the next superframe.
        EXPECT_EQ(Get<std::uint32_t>(sideband, 56), static_cast<std::uint32_t>(c.superframe));
        EXPECT_EQ(Get<std::uint32_t>(sideband, 60), static_cast<std::uint32_t>(c.frames));
        // The input ended on a superframe boundary, so a whole superframe of bytes is still
        // expected.
        EXPECT_EQ(Get<std::uint32_t>(sideband, 64), static_cast<std::uint32_t>(c.superframe));
        EXPECT_EQ(Get<std::uint32_t>(sideband, 68), static_cast<std::uint32_t>(c.frame_samples));
        // Every written byte is checked; the 0x77 right after the last frame shows nothing was
        // written past the reported size.
        for (std::size_t i = 0; i < frame_bytes * 3 * c.frames; ++i) {
            ASSERT_EQ(output[i], 0);
        }
        EXPECT_EQ(output[frame_bytes * 3 * c.frames], 0x77);
        sceAjmInstanceDestroy(context, inst);
    }
}

TEST_F(Ajm, OutputRoomAndSuperframeSplitAcrossJobs) {
    // Mono with 256-sample frames, so one frame is 512 bytes of 16-bit output.
    const atrac9_test::Config& c = atrac9_test::kConfigs[0]; // mono, 4 x 256 samples
    const std::uint32_t inst = Instance(1, 1);
    Configure(inst, c.word);
    const std::vector<std::uint8_t> sf = atrac9_test::Superframe(c.word, 0);
    // Half a frame of room and nothing decoded yet: "not enough room", nothing written.
    std::vector<std::uint8_t> output(256, 0x77);
    std::uint8_t sideband[8 + 16];
    Batch b;
    b.Run(inst, kStream, sf.data(), sf.size(), output.data(), 256, sideband, sizeof(sideband));
    ASSERT_EQ(Start(b), 0);
    EXPECT_EQ(Get<std::uint32_t>(sideband, 0), 0x10u);
    EXPECT_EQ(Get<std::int32_t>(sideband, 8), 0);
    EXPECT_EQ(Get<std::int32_t>(sideband, 12), 0);
    for (std::uint8_t v : output) {
        EXPECT_EQ(v, 0x77);
    }
    // Room for two frames: they come out, and the job stops silently when room runs out.
    output.assign(1024 + 100, 0x77);
    std::vector<std::uint8_t> all;
    Batch two;
    two.Run(inst, kMultipleFrames | kStream, sf.data(), sf.size(), output.data(), 1024 + 100,
            sideband, sizeof(sideband));
    ASSERT_EQ(Start(two), 0);
    EXPECT_EQ(Get<std::uint32_t>(sideband, 0), 0u);
    const std::int32_t consumed = Get<std::int32_t>(sideband, 8);
    EXPECT_EQ(Get<std::int32_t>(sideband, 12), 1024);
    // Two of the superframe's four frames give 128 consumed bytes; the next job starts from this
    // offset and the instance carries on with the third frame.
    EXPECT_EQ(consumed, 128);
    all.insert(all.end(), output.begin(), output.begin() + 1024);
    // The next job gets the rest of the superframe and continues with its third frame.
    output.assign(4096, 0x77);
    Batch rest;
    rest.Run(inst, kMultipleFrames | kStream, sf.data() + consumed, sf.size() - consumed,
             output.data(), output.size(), sideband, sizeof(sideband));
    ASSERT_EQ(Start(rest), 0);
    EXPECT_EQ(Get<std::uint32_t>(sideband, 0), 8u);
    EXPECT_EQ(Get<std::int32_t>(sideband, 8), static_cast<std::int32_t>(sf.size()) - consumed);
    EXPECT_EQ(Get<std::int32_t>(sideband, 12), 1024);
    // The stream record's sample total at 16 counts every frame since the instance was configured:
    // 4 frames * 256 = 1024.
    EXPECT_EQ(Get<std::uint64_t>(sideband, 16), 1024u);
    all.insert(all.end(), output.begin(), output.begin() + 1024);
    // Compare with a decode of the superframe in one job.
    const std::uint32_t other = Instance(1, 1);
    Configure(other, c.word);
    output.assign(4096, 0x77);
    Batch once;
    once.Run(other, kMultipleFrames, sf.data(), sf.size(), output.data(), output.size(), nullptr,
             0);
    ASSERT_EQ(Start(once), 0);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), output.begin()));
    // The energy check makes sure the compared outputs are not both silent.
    double energy = 0;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
        const double s = Get<std::int16_t>(all.data(), i);
        energy += s * s;
    }
    EXPECT_GT(energy, 0.0);
}

// Gapless total 1000 and skip 200 on 256-sample frames: the first frame yields 56
// samples and the output never exceeds 1000 samples in all.
TEST_F(Ajm, GaplessTrimming) {
    const atrac9_test::Config& c = atrac9_test::kConfigs[0];
    const std::uint32_t inst = Instance(1, 1);
    // The gapless control input: total samples at 0, samples to skip at 4, and the ATRAC9
    // configuration word at 8 for the initialise flag.
    std::uint8_t control[16] = {};
    Put<std::uint32_t>(control, 0, 1000);
    Put<std::uint16_t>(control, 4, 200);
    std::memcpy(control + 8, c.word, 4);
    std::uint8_t result[8];
    Batch init;
    init.Control(inst, kGapless | kInitialize, control, sizeof(control), result, sizeof(result));
    ASSERT_EQ(Start(init), 0);
    ASSERT_EQ(Get<std::uint32_t>(result, 0), 0u);
    const std::vector<std::uint8_t> sf = atrac9_test::Superframe(c.word);
    std::vector<std::uint8_t> input;
    for (int i = 0; i < 3; ++i) {
        input.insert(input.end(), sf.begin(), sf.end());
    }
    std::size_t offset = 0;
    std::uint64_t samples = 0;
    std::vector<std::uint32_t> per_job;
    std::uint8_t sideband[8 + 16 + 8];
    std::uint8_t last_record[8] = {};
    std::size_t offset_at_end = 0;
    // Without kMultipleFrames each job decodes one frame. The loop feeds what is left of the input
    // from the reported consumed offset and stops at the first job that writes nothing, or after 8
    // jobs.
    for (int job = 0; job < 8; ++job) {
        std::vector<std::uint8_t> output(4096);
        Batch b;
        b.Run(inst, kStream | kGapless, input.data() + offset, input.size() - offset, output.data(),
              output.size(), sideband, sizeof(sideband));
        ASSERT_EQ(Start(b), 0);
        // Mono 16-bit output, so bytes / 2 is samples.
        const auto written = static_cast<std::uint32_t>(Get<std::int32_t>(sideband, 12)) / 2;
        offset += static_cast<std::size_t>(Get<std::int32_t>(sideband, 8));
        if (written == 0) {
            break;
        }
        per_job.push_back(written);
        samples += written;
        std::memcpy(last_record, sideband + 24, 8);
        offset_at_end = offset;
    }
    // Worked through: 256 - 200 skipped = 56, then three whole frames bring the total to 56 + 768
    // = 824, and the last frame gives 1000 - 824 = 176, dropping 256 - 176 = 80.
    const std::vector<std::uint32_t> expected_jobs = {56, 256, 256, 256, 176};
    EXPECT_EQ(per_job, expected_jobs);
    EXPECT_EQ(samples, 1000u);
    // The gapless record after the last samples: nothing remains, 200 skipped at the
    // start and the last frame's 80 surplus samples; the rest of that superframe (its
    // frames 1 to 3) was decoded and dropped with it.
    EXPECT_EQ(Get<std::uint32_t>(last_record, 0), 0u);
    EXPECT_EQ(Get<std::uint16_t>(last_record, 4), 0u);
    EXPECT_EQ(Get<std::uint16_t>(last_record, 6), 200 + 80);
    // The fifth frame is the first of the second superframe, and the whole of that superframe is
    // consumed with it, so the input offset ends at two superframes.
    EXPECT_EQ(offset_at_end, 2 * sf.size());
    // A smaller total than already consumed is refused with "invalid parameter".
    std::uint8_t shrink[8] = {};
    Put<std::uint32_t>(shrink, 0, 500);
    Put<std::uint16_t>(shrink, 4, 1);
    Batch bad;
    bad.Control(inst, kGapless, shrink, sizeof(shrink), result, sizeof(result));
    ASSERT_EQ(Start(bad), 0);
    EXPECT_EQ(Get<std::uint32_t>(result, 0), 4u);
    // A reset restores the gapless state: the next frame yields 56 samples again.
    std::vector<std::uint8_t> output(4096);
    Batch again;
    // The reset job comes before the run job in the same batch; a 24-byte sideband takes only the
    // result and stream records.
    again.Control(inst, kReset, nullptr, 0, nullptr, 0);
    again.Run(inst, kStream, input.data(), input.size(), output.data(), output.size(), sideband,
              24);
    ASSERT_EQ(Start(again), 0);
    EXPECT_EQ(Get<std::int32_t>(sideband, 12), 56 * 2);
}

TEST_F(Ajm, OutputFormatsAndPlanarOrder) {
    // A stereo tone superframe, decoded once per output variant by its own instance. Each job
    // decodes one frame of 256 samples per channel.
    const atrac9_test::Config& c = atrac9_test::kConfigs[1]; // stereo
    const std::vector<std::uint8_t> sf = atrac9_test::Superframe(c.word, 0);
    std::vector<std::vector<std::uint8_t>> outputs;
    // The default, output format 1 and output format 2 in bits 7-8, and 0x100 in the high 32 bits
    // for planar output.
    const std::uint64_t variants[] = {1, 1 | (1 << 7), 1 | (2 << 7), 1 | (0x100ull << 32)};
    for (std::uint64_t flags : variants) {
        const std::uint32_t inst = Instance(1, flags);
        Configure(inst, c.word);
        // 256 samples * 2 channels * 4 bytes covers the widest format.
        std::vector<std::uint8_t> out(256 * 2 * 4, 0);
        Batch b;
        b.Run(inst, 0, sf.data(), sf.size(), out.data(), out.size(), nullptr, 0);
        ASSERT_EQ(Start(b), 0);
        outputs.push_back(out);
    }
    double energy = 0;
    // 512 interleaved 16-bit values from the default output: sample i is channel i % 2 of frame i
    // / 2.
    for (int i = 0; i < 512; ++i) {
        const std::int16_t s16 = Get<std::int16_t>(outputs[0].data(), 2 * i);
        // Format 1 holds each 16-bit sample scaled into 32 bits; format 2 holds it as a float
        // divided by 32768.
        EXPECT_EQ(Get<std::int32_t>(outputs[1].data(), 4 * i), s16 * 65536);
        EXPECT_EQ(Get<float>(outputs[2].data(), 4 * i), static_cast<float>(s16) / 32768.0f);
        // Planar: all left samples, then all right samples.
        const int planar = (i % 2) * 256 + i / 2;
        EXPECT_EQ(Get<std::int16_t>(outputs[3].data(), 2 * planar), s16);
        if (i % 2 == 1) {
            EXPECT_EQ(s16, 0); // the tone is in the left channel only
        }
        energy += static_cast<double>(s16) * s16;
    }
    EXPECT_GT(energy, 0.0);
}

TEST_F(Ajm, RiffHeaderConfiguresTheInstance) {
    const atrac9_test::Config& c = atrac9_test::kConfigs[0];
    const std::uint32_t inst = Instance(1, 1 | (1ull << 32)); // codec flag: RIFF header
    // The RIFF size field stays 0 and the decode still succeeds.
    std::vector<std::uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // Appends a chunk: a 4-character id, the body size as little-endian 32 bits, and then the
    // body.
    auto chunk = [&](const char* id, std::vector<std::uint8_t> body) {
        file.insert(file.end(), id, id + 4);
        const auto size = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) {
            file.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        }
        file.insert(file.end(), body.begin(), body.end());
    };
    std::vector<std::uint8_t> fmt(52, 0);
    std::memcpy(fmt.data() + 44, c.word, 4); // offset 52 from the chunk start
    chunk("fmt ", fmt);
    // The fact chunk's body: total samples 300 at 0, skip 100 at 4.
    std::vector<std::uint8_t> fact(12, 0);
    Put<std::uint32_t>(fact.data(), 0, 300);
    Put<std::uint16_t>(fact.data(), 4, 100);
    chunk("fact", fact);
    const std::vector<std::uint8_t> sf = atrac9_test::Superframe(c.word);
    // One superframe of 4 x 256 = 1024 samples, more than the 100 + 300 the fact chunk asks for.
    chunk("data", sf);
    std::vector<std::uint8_t> output(8192);
    std::uint8_t sideband[8 + 16];
    Batch b;
    b.Run(inst, kMultipleFrames | kStream, file.data(), file.size(), output.data(), output.size(),
          sideband, sizeof(sideband));
    ASSERT_EQ(Start(b), 0);
    EXPECT_EQ(Get<std::uint32_t>(sideband, 0), 0u);
    // The whole file counts as consumed, headers included.
    EXPECT_EQ(Get<std::int32_t>(sideband, 8), static_cast<std::int32_t>(file.size()));
    EXPECT_EQ(Get<std::int32_t>(sideband, 12), 300 * 2); // 100 skipped, 300 in total
}

// ---- MP3 ----

TEST(AjmMp3, ParseFrameHeader) {
    // An MPEG-1 Layer III header: 128 kbit/s at 44100 Hz with no padding, and joint stereo, which
    // counts as 2 channels.
    const std::uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x64};
    alignas(8) std::uint8_t record[40];
    ASSERT_EQ(sceAjmDecMp3ParseFrame(header, 4, 0, reinterpret_cast<Mp3FrameInfo*>(record)), 0);
    // The record fields read here are the frame size at 0, channels at 8, samples per frame at 12,
    // bit rate at 16 and sample rate at 20. The frame size is 144 * 128000 / 44100 = 417.96,
    // truncated to 417.
    EXPECT_EQ(Get<std::uint64_t>(record, 0), 417u);
    EXPECT_EQ(Get<std::uint32_t>(record, 8), 2u);
    EXPECT_EQ(Get<std::uint32_t>(record, 12), 1152u);
    EXPECT_EQ(Get<std::uint32_t>(record, 16), 128000u);
    EXPECT_EQ(Get<std::uint32_t>(record, 20), 44100u);
    const std::uint8_t bad[][4] = {
        {0xFF, 0xDB, 0x90, 0x64}, // sync incomplete
        {0xFF, 0xEB, 0x90, 0x64}, // reserved version
        {0xFF, 0xFB, 0xF0, 0x64}, // bit-rate index 15
        {0xFF, 0xFB, 0x9C, 0x64}, // sample-rate index 3
    };
    for (const auto& b : bad) {
        EXPECT_EQ(sceAjmDecMp3ParseFrame(b, 4, 0, reinterpret_cast<Mp3FrameInfo*>(record)),
                  kInvalidParameter);
    }
    // Three bytes are too short for a header, and a null pointer is refused as well.
    EXPECT_EQ(sceAjmDecMp3ParseFrame(header, 3, 0, reinterpret_cast<Mp3FrameInfo*>(record)),
              kInvalidParameter);
    EXPECT_EQ(sceAjmDecMp3ParseFrame(nullptr, 4, 0, reinterpret_cast<Mp3FrameInfo*>(record)),
              kInvalidParameter);
}

// The encoder's gapless record in the ancillary data: found after the side information
// and main data, recognised by its 8-bit check.
TEST(AjmMp3, EncoderRecordInAncillaryData) {
    // A full-length frame of zeros behind the same header, so the parser finds the ancillary data
    // at the offset the header implies.
    std::vector<std::uint8_t> frame(417, 0);
    frame[0] = 0xFF;
    frame[1] = 0xFB;
    frame[2] = 0x90;
    frame[3] = 0x64;
    // Stereo MPEG 1 without CRC: 32 bytes of side information, no main data: ancillary
    // data from byte 36. A stray byte first, then the record.
    frame[36] = 0x11;
    std::uint8_t* r = frame.data() + 37;
    const std::uint8_t record[9] = {0xB4, 0x04, 0x51, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00};
    std::memcpy(r, record, 9);
    // The 8-bit check over the nine record bytes, most significant bit first. It starts at 0xFF,
    // shifts left, and XORs in 0x45 when the incoming bit equals the bit shifted out. The result
    // is stored as the tenth byte.
    unsigned check = 0xFF;
    for (std::uint8_t byte : record) {
        for (int b = 7; b >= 0; --b) {
            const unsigned top = (check >> 7) & 1;
            check = (check << 1) & 0xFF;
            if (static_cast<unsigned>((byte >> b) & 1) == top) {
                check ^= 0x45;
            }
        }
    }
    r[9] = static_cast<std::uint8_t>(check);
    // The parse flag 1 asks for the ancillary data to be searched; the stray byte at 36 is skipped
    // and the record at 37 is found.
    alignas(8) std::uint8_t out[40];
    ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 417, 1, reinterpret_cast<Mp3FrameInfo*>(out)),
              0);
    EXPECT_EQ(Get<std::uint32_t>(out, 24), 0x0451u);     // encoder delay
    EXPECT_EQ(Get<std::uint32_t>(out, 32), 0x00012345u); // total samples
    EXPECT_EQ(Get<std::uint32_t>(out, 36), 3u);
    // Without the parse flag, or with a wrong check, nothing is read.
    ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 417, 0, reinterpret_cast<Mp3FrameInfo*>(out)),
              0);
    EXPECT_EQ(Get<std::uint32_t>(out, 36), 0u);
    // Flipping one bit of the check makes the record unrecognised.
    r[9] ^= 1;
    ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 417, 1, reinterpret_cast<Mp3FrameInfo*>(out)),
              0);
    EXPECT_EQ(Get<std::uint32_t>(out, 36), 0u);
    // An "Info" header where the ancillary data starts is not decoded.
    r[9] ^= 1;
    std::memcpy(frame.data() + 36, "Info", 4);
    ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 417, 1, reinterpret_cast<Mp3FrameInfo*>(out)),
              0);
    EXPECT_EQ(Get<std::uint32_t>(out, 36), 0u);
}

// Runs a shell command and returns all of its standard output, or an empty string when popen
// cannot start it.
std::string Capture(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

// Reads a whole file as bytes; a missing file gives an empty vector, which the callers' size
// assertions catch.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One generated MP3 test clip. name goes into the temporary file name and the test name; rate,
// channels and samples_per_frame are what the parser and decoder must report.
struct Clip {
    const char* name;
    const char* options; // ffmpeg encoder options
    int rate;
    int channels;
    int samples_per_frame;
};

// The 22050 Hz clip is MPEG-2 Layer III, whose frames hold 576 samples; the 44100 and 48000 Hz
// clips are MPEG-1 with 1152. The last clip is encoded at variable bit rate, so its frame sizes
// vary.
const Clip kClips[] = {
    {"stereo44", "-ar 44100 -ac 2 -b:a 128k", 44100, 2, 1152},
    {"mono22", "-ar 22050 -ac 1 -b:a 32k", 22050, 1, 576},
    {"stereo48vbr", "-ar 48000 -ac 2 -q:a 4", 48000, 2, 1152},
};

class AjmMp3Clip : public ::testing::TestWithParam<Clip> {
protected:
    // Makes a 1.3 s, 440 Hz sine clip with LAME, with no ID3v2 tag and no Xing frame, so the file
    // starts directly with audio frames. The process id in the path keeps parallel runs from
    // sharing a file.
    void SetUp() override {
        const Clip& c = GetParam();
        path = "/tmp/kv8_ajm_" + std::to_string(getpid()) + "_" + c.name + ".mp3";
        const std::string make =
            std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                        "\"sine=frequency=440:duration=1.3:sample_rate=48000\" ") +
            c.options + " -c:a libmp3lame -id3v2_version 0 -write_xing 0 " + path;
        ASSERT_EQ(std::system(make.c_str()), 0);
        data = ReadFile(path);
        ASSERT_GT(data.size(), 1000u);
    }
    // Removes the clip and the raw decode that DecodeMatchesFfmpeg may have written.
    void TearDown() override {
        std::remove(path.c_str());
        std::remove((path + ".raw").c_str());
    }
    std::string path;
    std::vector<std::uint8_t> data;
};

TEST_P(AjmMp3Clip, FrameHeadersMatchFfprobe) {
    const Clip& c = GetParam();
    // One "size,pos" line per packet, which here means one per MP3 frame.
    std::istringstream packets(
        Capture("ffprobe -v error -select_streams a -show_entries packet=size,pos "
                "-of csv=p=0 " +
                path));
    const std::string stream = Capture("ffprobe -v error -select_streams a -show_entries "
                                       "stream=sample_rate,channels -of csv=p=0 " +
                                       path);
    int rate = 0;
    int channels = 0;
    ASSERT_EQ(std::sscanf(stream.c_str(), "%d,%d", &rate, &channels), 2);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(channels, c.channels);
    std::string line;
    int frames = 0;
    while (std::getline(packets, line)) {
        long size = 0;
        long pos = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%ld,%ld", &size, &pos), 2) << line;
        ASSERT_LT(static_cast<std::size_t>(pos), data.size());
        alignas(8) std::uint8_t record[40];
        // Each frame is parsed at the position ffprobe gives, with the rest of the file as the
        // length, and the parsed frame size must equal the packet size.
        ASSERT_EQ(sceAjmDecMp3ParseFrame(data.data() + pos,
                                         static_cast<std::uint32_t>(data.size() - pos), 1,
                                         reinterpret_cast<Mp3FrameInfo*>(record)),
                  0);
        EXPECT_EQ(Get<std::uint64_t>(record, 0), static_cast<std::uint64_t>(size));
        EXPECT_EQ(Get<std::uint32_t>(record, 8), static_cast<std::uint32_t>(c.channels));
        EXPECT_EQ(Get<std::uint32_t>(record, 12), static_cast<std::uint32_t>(c.samples_per_frame));
        EXPECT_EQ(Get<std::uint32_t>(record, 20), static_cast<std::uint32_t>(c.rate));
        ++frames;
    }
    // 1.3 s at 44100 Hz is about 50 frames of 1152 samples, so a count above 20 shows most of the
    // file was walked.
    EXPECT_GT(frames, 20);
}

TEST_P(AjmMp3Clip, DecodeMatchesFfmpeg) {
    const Clip& c = GetParam();
    // FFmpeg's own decode to raw little-endian 16-bit samples is the reference. The clip has no
    // Xing frame, so both decodes are compared at full length.
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i " + path +
                           " -f s16le -acodec pcm_s16le " + path + ".raw")
                              .c_str()),
              0);
    const std::vector<std::uint8_t> reference = ReadFile(path + ".raw");
    ASSERT_GT(reference.size(), 0u);
    // Not a fixture test, so it resets the global state and sets up its own context and MP3
    // instance.
    ResetForTest();
    std::uint32_t context = 0;
    ASSERT_EQ(sceAjmInitialize(0, &context), 0);
    ASSERT_EQ(sceAjmModuleRegister(context, 0, 0), 0);
    std::uint32_t inst = 0;
    ASSERT_EQ(sceAjmInstanceCreate(context, 0, 1, &inst), 0);
    // Decode in jobs of a few frames each, as a game would, feeding what was not consumed.
    std::vector<std::uint8_t> decoded;
    std::size_t offset = 0;
    std::uint32_t result = 0;
    std::uint8_t sideband[8 + 16 + 24];
    for (int job = 0; job < 1000 && offset < data.size(); ++job) {
        // Output room for three frames and input of at most 2000 bytes per job, so each job stops
        // on room or on input, and the next job continues from the consumed offset.
        std::vector<std::uint8_t> out(c.samples_per_frame * c.channels * 2 * 3);
        alignas(8) std::uint8_t batch[128];
        auto* end = static_cast<std::uint8_t*>(sceAjmBatchJobRunBufferRa(
            batch, inst, kMultipleFrames | kStream | kFormat, data.data() + offset,
            std::min<std::size_t>(data.size() - offset, 2000), out.data(), out.size(), sideband,
            sizeof(sideband), nullptr));
        std::uint32_t id = 0;
        ASSERT_EQ(sceAjmBatchStartBuffer(context, batch, static_cast<std::uint32_t>(end - batch), 0,
                                         nullptr, &id),
                  0);
        ASSERT_EQ(sceAjmBatchWait(context, id, 0, nullptr), 0);
        result = Get<std::uint32_t>(sideband, 0);
        // Only results 0x8 and 0x10 are allowed, the ones the ATRAC9 tests show for ended input
        // and too little room.
        ASSERT_EQ(result & ~0x18u, 0u) << job;
        const auto used = static_cast<std::size_t>(Get<std::int32_t>(sideband, 8));
        const auto written = static_cast<std::size_t>(Get<std::int32_t>(sideband, 12));
        decoded.insert(decoded.end(), out.begin(), out.begin() + static_cast<long>(written));
        EXPECT_EQ(Get<std::uint32_t>(sideband, 24), static_cast<std::uint32_t>(c.channels));
        EXPECT_EQ(Get<std::uint32_t>(sideband, 32), static_cast<std::uint32_t>(c.rate));
        // A job that consumes nothing ends the loop; the 1000-job limit also stops it if that
        // never happens.
        if (used == 0) {
            break;
        }
        offset += used;
    }
    // All of the file must be consumed, and the sample count must match FFmpeg's exactly.
    EXPECT_EQ(offset, data.size());
    ASSERT_EQ(decoded.size(), reference.size());
    double energy = 0;
    double reference_energy = 0;
    int worst = 0;
    for (std::size_t i = 0; i + 1 < decoded.size(); i += 2) {
        const int a = Get<std::int16_t>(decoded.data(), i);
        const int b = Get<std::int16_t>(reference.data(), i);
        energy += static_cast<double>(a) * a;
        reference_energy += static_cast<double>(b) * b;
        worst = std::max(worst, std::abs(a - b));
    }
    EXPECT_GT(reference_energy, 0.0);
    // The energies must agree within 0.1 %, and no sample may differ by more than 1.
    EXPECT_NEAR(energy / reference_energy, 1.0, 1e-3);
    EXPECT_LE(worst, 1);
    ResetForTest();
}

// Names each instance after its clip, as in Clips/AjmMp3Clip.DecodeMatchesFfmpeg/stereo44.
INSTANTIATE_TEST_SUITE_P(Clips, AjmMp3Clip, ::testing::ValuesIn(kClips),
                         [](const auto& info) { return std::string(info.param.name); });

// With the encoder's Xing/LAME frame FFmpeg's own decode drops the encoder delay and
// padding; the same trimming through the gapless sideband gives the same samples.
TEST(AjmMp3, GaplessTrimMatchesFfmpeg) {
    // This clip keeps LAME's default Xing/LAME frame, unlike the parameterised clips.
    const std::string path = "/tmp/kv8_ajm_" + std::to_string(getpid()) + "_gapless.mp3";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                           "\"sine=frequency=700:duration=0.5:sample_rate=44100\" -ac 1 -c:a "
                           "libmp3lame -b:a 64k -id3v2_version 0 " +
                           path)
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i " + path +
                           " -f s16le -acodec pcm_s16le " + path + ".raw")
                              .c_str()),
              0);
    const std::vector<std::uint8_t> data = ReadFile(path);
    const std::vector<std::uint8_t> reference = ReadFile(path + ".raw");
    // The files are removed as soon as they are read, so an assertion failure further down leaves
    // none behind.
    std::remove(path.c_str());
    std::remove((path + ".raw").c_str());
    // The first frame is the encoder's information frame: its header says "Info" and the
    // parser leaves it alone. The audio starts with the next frame.
    alignas(8) std::uint8_t record[40];
    ASSERT_EQ(sceAjmDecMp3ParseFrame(data.data(), static_cast<std::uint32_t>(data.size()), 1,
                                     reinterpret_cast<Mp3FrameInfo*>(record)),
              0);
    EXPECT_EQ(Get<std::uint32_t>(record, 36), 0u);
    // The first frame's size, which is where the audio frames begin.
    const auto first = static_cast<std::size_t>(Get<std::uint64_t>(record, 0));
    ResetForTest();
    std::uint32_t context = 0;
    ASSERT_EQ(sceAjmInitialize(0, &context), 0);
    ASSERT_EQ(sceAjmModuleRegister(context, 0, 0), 0);
    std::uint32_t inst = 0;
    ASSERT_EQ(sceAjmInstanceCreate(context, 0, 1, &inst), 0);
    // The encoder delay (576 + 529) and the clip's length in samples.
    const std::uint32_t total = static_cast<std::uint32_t>(reference.size() / 2);
    std::uint8_t gapless[8] = {};
    Put<std::uint32_t>(gapless, 0, total);
    Put<std::uint16_t>(gapless, 4, 1105);
    // 8192 spare bytes so that room does not run out before the trim ends the output.
    std::vector<std::uint8_t> out(reference.size() + 8192);
    std::uint8_t sideband[8 + 16];
    alignas(8) std::uint8_t batch[256];
    // The gapless control job comes first in the same batch, with no initialise flag, so the run
    // job after it decodes with the trim in place.
    auto* end = static_cast<std::uint8_t*>(sceAjmBatchJobControlBufferRa(
        batch, inst, kGapless, gapless, sizeof(gapless), nullptr, 0, nullptr));
    end = static_cast<std::uint8_t*>(sceAjmBatchJobRunBufferRa(
        end, inst, kMultipleFrames | kStream, data.data() + first, data.size() - first, out.data(),
        out.size(), sideband, sizeof(sideband), nullptr));
    std::uint32_t id = 0;
    ASSERT_EQ(sceAjmBatchStartBuffer(context, batch, static_cast<std::uint32_t>(end - batch), 0,
                                     nullptr, &id),
              0);
    // The written byte count must equal the reference exactly, which shows the delay and padding
    // were trimmed at both ends.
    EXPECT_EQ(Get<std::int32_t>(sideband, 12), static_cast<std::int32_t>(reference.size()));
    int worst = 0;
    for (std::size_t i = 0; i + 1 < reference.size(); i += 2) {
        worst = std::max(worst, std::abs(Get<std::int16_t>(out.data(), i) -
                                         Get<std::int16_t>(reference.data(), i)));
    }
    EXPECT_LE(worst, 1);
    // Also releases the batch slot this test never waited on.
    ResetForTest();
}

} // namespace
