/*
 * Builds at compile time the fixed PM4 word tables that the driver copies into command buffers to
 * set default hardware and context state, and returns them as read-only spans. Table is a
 * fixed-capacity word buffer whose helpers append three-word register writes. BuildInitSequence,
 * BuildCtxInitSequence and BuildCtxInitSequence400 call those helpers in a set order, switching
 * some writes on a version number and on the neo flag. Each built table is checked against a fixed
 * word count by static_assert, then Finish trims it to an array of exactly that length, which the
 * accessors return. DefaultStateFor picks one init table from an SDK version and the console flag.
 */
#include "core/libraries/gnmdriver/gnmdriver_init.h"

#include <array>

namespace Libraries::GnmDriver {
namespace {

constexpr u32 kContextControl = 0xC0012800;
constexpr u32 kClearState = 0xC0001200;
constexpr u32 kNumInstances = 0xC0002F00;
constexpr u32 kAcquireMem = 0xC0055800;
constexpr u32 kSetShReg1 = 0xC0017600;
constexpr u32 kSetCtxReg1 = 0xC0016900;
constexpr u32 kSetCtxReg2 = 0xC0026900;
constexpr u32 kSetCtxReg3 = 0xC0036900;
constexpr u32 kSetUconfigReg1 = 0xC0017900;
constexpr u32 kOne = 0x3F800000; // 1.0f

/// A table under construction.
struct Table {
    // Capacity of 160 words. The largest table built here, kInit350NeoT, uses 136, so any added
    // register write must keep every build under this cap.
    std::array<u32, 160> words{};
    // Number of words written so far. Put stores at this index and then advances it, so after a
    // build it is the table length that the static_asserts check.
    u32 size = 0;

    constexpr void Put(u32 w) {
        words[size++] = w;
    }
    // Each single-register helper appends three words: the packet header, the register offset and
    // one value.
    constexpr void Sh(u32 offset, u32 value) {
        Put(kSetShReg1), Put(offset), Put(value);
    }
    constexpr void Ctx(u32 offset, u32 value) {
        Put(kSetCtxReg1), Put(offset), Put(value);
    }
    constexpr void Uconfig(u32 offset, u32 value) {
        Put(kSetUconfigReg1), Put(offset), Put(value);
    }
    // Four words: a two-register context write starting at 0x0EB. Only neo builds append it.
    constexpr void NeoBinTables() {
        Put(kSetCtxReg2), Put(0x0EB), Put(0xFF00FF00), Put(0x0000FF00);
    }
    // Writes the same register and value that sceGnmResetVgtControl writes on the enhanced
    // console.
    constexpr void NeoVgtControl() {
        Uconfig(0x40000258, 0x006D007F);
    }
};

/// The context registers of the graphics tables from 0x2F9 through 0x30F.
constexpr void ContextDefaults(Table& t) {
    // Fifteen writes of three words each, 45 words in all. The four registers 0x2FA through 0x2FD
    // each get 1.0f.
    t.Ctx(0x2F9, 0x2D);
    t.Ctx(0x282, 0x8);
    t.Ctx(0x280, 0x00080008);
    t.Ctx(0x281, 0xFFFF0000);
    t.Ctx(0x204, 0);
    t.Ctx(0x206, 0x43F);
    t.Ctx(0x083, 0xFFFF);
    t.Ctx(0x317, 0x10);
    t.Ctx(0x2FA, kOne);
    t.Ctx(0x2FC, kOne);
    t.Ctx(0x2FB, kOne);
    t.Ctx(0x2FD, kOne);
    t.Ctx(0x202, 0x00CC0010);
    t.Ctx(0x30E, 0xFFFFFFFF);
    t.Ctx(0x30F, 0xFFFFFFFF);
}

/// The context registers after the shader resource limits, 0x1B1 through the 0x295 block.
/// version: 0, 175, 200 or 350.
constexpr void ContextTail(Table& t, int version, bool neo) {
    // For version 0 or 175 without neo this emits 38 words. Version 350 adds the 0x102 write
    // (three words), and neo adds four words of bin tables. The last packet writes three registers
    // from 0x295 and takes five words.
    t.Ctx(0x1B1, 2);
    t.Ctx(0x101, 0);
    t.Ctx(0x100, 0xFFFFFFFF);
    t.Ctx(0x103, 0);
    t.Ctx(0x284, 0);
    t.Ctx(0x290, 0);
    t.Ctx(0x2AE, 0);
    if (version >= 350) {
        t.Ctx(0x102, 0);
    }
    t.Ctx(0x292, 0);
    // Only versions 175 and up get the second value. The value is the same size either way, so
    // kInit and kInit175 have the same length.
    t.Ctx(0x293, version >= 175 ? 0x06020000 : 0x06000000);
    t.Ctx(0x2F8, 0);
    t.Ctx(0x2DE, 0x1E9);
    if (neo) {
        t.NeoBinTables();
    }
    t.Put(kSetCtxReg3), t.Put(0x295), t.Put(0x100), t.Put(0x100), t.Put(0x4);
}

constexpr Table BuildInitSequence(int version, bool neo) {
    Table t;
    // Trace for version 0 without neo: 2 (ClearState) + 9 (three SH writes) + 45 (defaults) + 2
    // (instance count) + 18 (six SH writes) + 38 (tail) + 3 (uconfig) = 117 words, the size the
    // static_assert expects.
    t.Put(kClearState), t.Put(0);
    t.Sh(0x216, 0xFFFFFFFF);
    t.Sh(0x217, 0xFFFFFFFF);
    if (neo) {
        t.Sh(0x219, 0xFFFFFFFF);
        t.Sh(0x21A, 0xFFFFFFFF);
    }
    t.Sh(0x215, 0);
    ContextDefaults(t);
    t.Put(kNumInstances), t.Put(1);
    // From version 200 the six shader-register values change and one extra SH write at 0x047 is
    // added, so kInit200T grows by three words to 120.
    const bool v200 = version >= 200;
    t.Sh(0x007, v200 ? 0x001701FF : 0x1FF);
    t.Sh(0x046, v200 ? 0x001701FD : 0x1FF);
    t.Sh(0x087, v200 ? 0x001701FF : 0x1FF);
    t.Sh(0x0C7, v200 ? 0x001701FD : 0x1FF);
    t.Sh(0x107, v200 ? 0x17 : 0);
    t.Sh(0x147, v200 ? 0x001701FD : 0x1FF);
    if (v200) {
        t.Sh(0x047, 0x1C);
    }
    ContextTail(t, version, neo);
    t.Uconfig(0x200, 0xE0000000);
    // Neo tables get the uconfig VGT write. Only non-neo version 350 gets the context-register
    // form at 0x2AA, so kInit350T is 120 + 3 (0x102) + 3 = 126 words.
    if (neo) {
        t.NeoVgtControl();
    } else if (version >= 350) {
        t.Ctx(0x2AA, 0xFF);
    }
    return t;
}

constexpr Table BuildCtxInitSequence(bool neo) {
    Table t;
    // Context-only reset: ContextControl, ClearState, the instance count, two context writes, and
    // the neo bin tables when neo is set.
    t.Put(kContextControl), t.Put(0x80000000), t.Put(0x80000000);
    t.Put(kClearState), t.Put(0);
    t.Put(kNumInstances), t.Put(1);
    t.Ctx(0x102, 0);
    t.Ctx(0x202, 0x00CC0010);
    if (neo) {
        t.NeoBinTables();
    }
    // The trailing NOP is sized to cover a 32-word reservation. Non-neo has 13 words before it, so
    // rest = 32 - 13 - 2 = 17 and the header claims 19 words. Only its header and one zero word
    // are stored, giving 15 stored words.
    const u32 rest = 32 - t.size - 2;
    t.Put(0xC0001000 | (rest << 16)), t.Put(0);
    return t;
}

constexpr Table BuildCtxInitSequence400(bool neo) {
    Table t;
    t.Put(kContextControl), t.Put(0x80000000), t.Put(0x80000000);
    t.Put(kClearState), t.Put(0);
    ContextDefaults(t);
    t.Put(kNumInstances), t.Put(1);
    ContextTail(t, 350, neo);
    if (neo) {
        t.NeoVgtControl();
    } else {
        t.Ctx(0x2AA, 0xFF);
    }
    // Same scheme over 256 words. Non-neo has 96 words before the NOP, so rest = 158 and 98 words
    // are stored.
    const u32 rest = 256 - t.size - 2;
    t.Put(0xC0001000 | (rest << 16)), t.Put(0);
    return t;
}

template <u32 N>
constexpr std::array<u32, N> Finish(const Table& t) {
    // Copies the first N words. Each N used below equals the size that the static_asserts prove,
    // so no written word is dropped and no zero word is appended.
    std::array<u32, N> out{};
    for (u32 i = 0; i < N; ++i) {
        out[i] = t.words[i];
    }
    return out;
}

constexpr Table kInitT = BuildInitSequence(0, false);
constexpr Table kInit175T = BuildInitSequence(175, false);
constexpr Table kInit200T = BuildInitSequence(200, false);
constexpr Table kInit350T = BuildInitSequence(350, false);
constexpr Table kInit200NeoT = BuildInitSequence(200, true);
constexpr Table kInit350NeoT = BuildInitSequence(350, true);
constexpr Table kCtxT = BuildCtxInitSequence(false);
constexpr Table kCtxNeoT = BuildCtxInitSequence(true);
constexpr Table kCtx400T = BuildCtxInitSequence400(false);
constexpr Table kCtx400NeoT = BuildCtxInitSequence400(true);
static_assert(kInitT.size == 117 && kInit175T.size == 117 && kInit200T.size == 120);
static_assert(kInit350T.size == 126 && kInit200NeoT.size == 133 && kInit350NeoT.size == 136);
static_assert(kCtxT.size == 15 && kCtxNeoT.size == 19);
static_assert(kCtx400T.size == 98 && kCtx400NeoT.size == 102);

constexpr auto kInit = Finish<117>(kInitT);
constexpr auto kInit175 = Finish<117>(kInit175T);
constexpr auto kInit200 = Finish<120>(kInit200T);
constexpr auto kInit350 = Finish<126>(kInit350T);
constexpr auto kInit200Neo = Finish<133>(kInit200NeoT);
constexpr auto kInit350Neo = Finish<136>(kInit350NeoT);
constexpr auto kCtx = Finish<15>(kCtxT);
constexpr auto kCtxNeo = Finish<19>(kCtxNeoT);
constexpr auto kCtx400 = Finish<98>(kCtx400T);
constexpr auto kCtx400Neo = Finish<102>(kCtx400NeoT);

// Twelve words copied to the head of every draw default-state block. After the ContextControl and
// ClearState packets comes an AcquireMem packet with six payload words.
constexpr std::array<u32, 12> kClearStateSequence = {
    kContextControl, 0x80000000, 0x80000000, // ContextControl
    kClearState,     0,                      // ClearState
    kAcquireMem,     0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 0x0000000A,
};

} // namespace

std::span<const u32> ClearStateSequence() {
    return kClearStateSequence;
}
std::span<const u32> InitSequence() {
    return kInit;
}
std::span<const u32> InitSequence175() {
    return kInit175;
}
std::span<const u32> InitSequence200() {
    return kInit200;
}
std::span<const u32> InitSequence350() {
    return kInit350;
}
std::span<const u32> InitSequence200Neo() {
    return kInit200Neo;
}
std::span<const u32> InitSequence350Neo() {
    return kInit350Neo;
}
std::span<const u32> CtxInitSequence() {
    return kCtx;
}
std::span<const u32> CtxInitSequenceNeo() {
    return kCtxNeo;
}
std::span<const u32> CtxInitSequence400() {
    return kCtx400;
}
std::span<const u32> CtxInitSequence400Neo() {
    return kCtx400Neo;
}

std::span<const u32> DefaultStateFor(u32 sdk_version, bool neo) {
    // The thresholds are inclusive. Up to 0x1FFFFFF the base table is returned whatever neo is.
    // From 0x2000000 through 0x3FFFFFF the 200 tables are returned, and anything higher gets the
    // 350 tables.
    if (sdk_version <= 0x1FFFFFF) {
        return InitSequence();
    }
    if (sdk_version <= 0x3FFFFFF) {
        return neo ? InitSequence200Neo() : InitSequence200();
    }
    return neo ? InitSequence350Neo() : InitSequence350();
}

} // namespace Libraries::GnmDriver
