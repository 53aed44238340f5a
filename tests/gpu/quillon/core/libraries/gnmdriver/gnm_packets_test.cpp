// The packet builders against goldens computed by packet_goldens.py: each case runs on a
// buffer filled with a sentinel, so every dword the export must leave alone is checked too.

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/gnmdriver_init.h"
#include "tests/gpu/quillon/core/libraries/gnmdriver/gnm_fakes.h"

using namespace Libraries::GnmDriver;
using nlohmann::json;

namespace {

// Parsed once, on first use, from the file named by GNM_GOLDENS_JSON. An unreadable file records a
// test failure before parsing is attempted.
const json& Goldens() {
    static const json data = [] {
        std::ifstream in(GNM_GOLDENS_JSON);
        EXPECT_TRUE(in.good()) << GNM_GOLDENS_JSON;
        return json::parse(in);
    }();
    return data;
}

// Every dword gets a distinct value: the high half is 0xA5A5 and the low half is its index, so
// Sentinel(3) is 0xA5A50003. A stray write therefore shows which slot it hit.
u32 Sentinel(size_t i) {
    return 0xA5A50000u | static_cast<u32>(i);
}

// Reads positional argument i as u32. at() throws if the case lists fewer arguments. A64 is used
// wherever the export takes a 64-bit parameter.
u32 A(const json& args, size_t i) {
    return args.at(i).get<u32>();
}
u64 A64(const json& args, size_t i) {
    return args.at(i).get<u64>();
}

/// A shader record argument: a list of words, or null.
struct Record {
    // Owns the words so that ptr, which points into them, stays valid while the export runs.
    // Callers keep the Record in a local, or use a temporary that lives to the end of the call's
    // full expression. A null JSON value leaves ptr null, which exercises the exports' null-record
    // path.
    std::vector<u32> words;
    const u32* ptr = nullptr;
    explicit Record(const json& j) {
        if (!j.is_null()) {
            words = j.get<std::vector<u32>>();
            ptr = words.data();
        }
    }
};

// Stores the text in keep and returns a copy. The returned temporary lasts until the end of the
// full expression that calls the export, so its c_str() stays valid for that call.
std::string Str(const json& j, std::string& keep) {
    keep = j.get<std::string>();
    return keep;
}

using Call = std::function<s64(u32*, u32, const json&)>;

// Maps each export name used by the goldens to a lambda that unpacks the case's JSON argument
// array into that export's parameter list. Every name in the golden file must appear here, or
// GoldenTable fails that case.
const std::map<std::string, Call>& Calls() {
    static const std::map<std::string, Call> calls = {
        {"sceGnmDrawIndex",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDrawIndex(b, s, A(a, 0), A64(a, 1), A(a, 2), A(a, 3));
         }},
        {"sceGnmDrawIndexAuto",
         [](u32* b, u32 s, const json& a) { return sceGnmDrawIndexAuto(b, s, A(a, 0), A(a, 1)); }},
        {"sceGnmDrawIndexOffset",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDrawIndexOffset(b, s, A(a, 0), A(a, 1), A(a, 2));
         }},
        {"sceGnmDrawIndirect",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDrawIndirect(b, s, A(a, 0), A(a, 1), A(a, 2), A(a, 3), A(a, 4));
         }},
        {"sceGnmDrawIndexIndirect",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDrawIndexIndirect(b, s, A(a, 0), A(a, 1), A(a, 2), A(a, 3), A(a, 4));
         }},
        {"sceGnmDrawIndirectMulti",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDrawIndirectMulti(b, s, A(a, 0), A(a, 1), A(a, 2), A(a, 3), A(a, 4),
                                            A(a, 5));
         }},
        {"sceGnmDrawIndexIndirectMulti",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDrawIndexIndirectMulti(b, s, A(a, 0), A(a, 1), A(a, 2), A(a, 3), A(a, 4),
                                                 A(a, 5));
         }},
        {"sceGnmDrawIndexIndirectCountMulti",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDrawIndexIndirectCountMulti(b, s, A(a, 0), A(a, 1), A64(a, 2), A(a, 3),
                                                      A(a, 4), A(a, 5), A(a, 6));
         }},
        {"sceGnmDispatchDirect",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDispatchDirect(b, s, A(a, 0), A(a, 1), A(a, 2), A(a, 3));
         }},
        {"sceGnmDispatchIndirect",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDispatchIndirect(b, s, A(a, 0), A(a, 1));
         }},
        {"sceGnmDispatchIndirectOnMec",
         [](u32* b, u32 s, const json& a) {
             return sceGnmDispatchIndirectOnMec(b, s, A64(a, 0), A(a, 1));
         }},
        {"sceGnmSetCsShader",
         [](u32* b, u32 s, const json& a) { return sceGnmSetCsShader(b, s, Record(a[0]).ptr); }},
        {"sceGnmSetCsShaderWithModifier",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmSetCsShaderWithModifier(b, s, r.ptr, A(a, 1));
         }},
        {"sceGnmSetVsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmSetVsShader(b, s, r.ptr, A(a, 1));
         }},
        {"sceGnmUpdateVsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmUpdateVsShader(b, s, r.ptr, A(a, 1));
         }},
        {"sceGnmSetEmbeddedVsShader",
         [](u32* b, u32 s, const json& a) {
             return sceGnmSetEmbeddedVsShader(b, s, A(a, 0), A(a, 1));
         }},
        {"sceGnmSetPsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmSetPsShader(b, s, r.ptr);
         }},
        {"sceGnmSetPsShader350",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmSetPsShader350(b, s, r.ptr);
         }},
        {"sceGnmUpdatePsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmUpdatePsShader(b, s, r.ptr);
         }},
        {"sceGnmUpdatePsShader350",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmUpdatePsShader350(b, s, r.ptr);
         }},
        {"sceGnmSetEmbeddedPsShader",
         [](u32* b, u32 s, const json& a) {
             return sceGnmSetEmbeddedPsShader(b, s, A(a, 0), A(a, 1));
         }},
        {"sceGnmSetEsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmSetEsShader(b, s, r.ptr, A(a, 1));
         }},
        {"sceGnmSetGsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmSetGsShader(b, s, r.ptr);
         }},
        {"sceGnmUpdateGsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmUpdateGsShader(b, s, r.ptr);
         }},
        {"sceGnmSetHsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmSetHsShader(b, s, r.ptr, A(a, 1));
         }},
        {"sceGnmUpdateHsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmUpdateHsShader(b, s, r.ptr, A(a, 1));
         }},
        {"sceGnmSetLsShader",
         [](u32* b, u32 s, const json& a) {
             Record r(a[0]);
             return sceGnmSetLsShader(b, s, r.ptr, A(a, 1));
         }},
        {"sceGnmDispatchInitDefaultHardwareState",
         [](u32* b, u32 s, const json&) { return sceGnmDispatchInitDefaultHardwareState(b, s); }},
        {"sceGnmDrawInitDefaultHardwareState",
         [](u32* b, u32 s, const json&) { return sceGnmDrawInitDefaultHardwareState(b, s); }},
        {"sceGnmDrawInitDefaultHardwareState175",
         [](u32* b, u32 s, const json&) { return sceGnmDrawInitDefaultHardwareState175(b, s); }},
        {"sceGnmDrawInitDefaultHardwareState200",
         [](u32* b, u32 s, const json&) { return sceGnmDrawInitDefaultHardwareState200(b, s); }},
        {"sceGnmDrawInitDefaultHardwareState350",
         [](u32* b, u32 s, const json&) { return sceGnmDrawInitDefaultHardwareState350(b, s); }},
        {"sceGnmDrawInitToDefaultContextState",
         [](u32* b, u32 s, const json&) { return sceGnmDrawInitToDefaultContextState(b, s); }},
        {"sceGnmDrawInitToDefaultContextState400",
         [](u32* b, u32 s, const json&) { return sceGnmDrawInitToDefaultContextState400(b, s); }},
        {"sceGnmInsertPushMarker",
         [](u32* b, u32 s, const json& a) {
             // A null first argument passes nullptr as the name, so the export's null-name
             // handling is checked too.
             std::string keep;
             return sceGnmInsertPushMarker(b, s,
                                           a[0].is_null() ? nullptr : Str(a[0], keep).c_str());
         }},
        {"sceGnmInsertSetMarker",
         [](u32* b, u32 s, const json& a) {
             std::string name = a[0].get<std::string>();
             return sceGnmInsertSetMarker(b, s, name.c_str());
         }},
        {"sceGnmInsertPushColorMarker",
         [](u32* b, u32 s, const json& a) {
             std::string name = a[0].get<std::string>();
             return sceGnmInsertPushColorMarker(b, s, name.c_str(), A(a, 1));
         }},
        {"sceGnmInsertPopMarker",
         [](u32* b, u32 s, const json&) { return sceGnmInsertPopMarker(b, s); }},
        {"sceGnmInsertDingDongMarker",
         [](u32* b, u32 s, const json&) { return sceGnmInsertDingDongMarker(b, s); }},
        {"sceGnmComputeWaitOnAddress",
         [](u32* b, u32 s, const json& a) {
             return sceGnmComputeWaitOnAddress(b, s, A64(a, 0), A(a, 1), A(a, 2), A(a, 3));
         }},
        {"sceGnmSetVgtControl",
         [](u32* b, u32 s, const json& a) {
             return sceGnmSetVgtControl(b, s, A(a, 0), A(a, 1), A(a, 2));
         }},
        {"sceGnmResetVgtControl",
         [](u32* b, u32 s, const json&) { return sceGnmResetVgtControl(b, s); }},
    };
    return calls;
}

/// The embedded shader's address shifted right by 8, as the packets carry it.
u64 EmbeddedShifted(const std::string& export_name, const json& args) {
    // The golden file cannot know where the embedded code lies in this process. Its
    // "code_lo"/"code_hi" placeholders are therefore filled from this value: the pixel table is
    // chosen by export name, and the id is argument 0.
    const bool pixel = export_name == "sceGnmSetEmbeddedPsShader";
    return reinterpret_cast<u64>(EmbeddedShaderCode(pixel, args[0].get<u32>()).data()) >> 8;
}

/// Steps packet by packet (count + 2 dwords) and returns where the walk ends.
size_t WalkPackets(const std::vector<u32>& buf, size_t covered) {
    // Only type-3 headers (top two bits 3) are accepted. Any other header returns SIZE_MAX, which
    // never equals covered. A walk that steps past covered also returns a value other than
    // covered.
    size_t pos = 0;
    while (pos < covered) {
        const u32 header = buf[pos];
        if ((header >> 30) != 3) {
            return static_cast<size_t>(-1);
        }
        // The count sits in bits 16-29, and a packet spans count + 2 dwords. For example, header
        // 0xC0053C00 gives count 5, so the walk steps 7 dwords.
        pos += ((header >> 16) & 0x3FFF) + 2;
    }
    return pos;
}

TEST(GnmPackets, GoldenTable) {
    const json& cases = Goldens().at("cases");
    // Guards against an empty or truncated golden file, which would otherwise pass with no cases
    // checked.
    ASSERT_GT(cases.size(), 100u);
    for (const json& c : cases) {
        const std::string name = c.at("name");
        const std::string export_name = c.at("export");
        SCOPED_TRACE(name);
        const auto call = Calls().find(export_name);
        ASSERT_NE(call, Calls().end()) << export_name;
        const size_t buffer = c.at("buffer");
        // The buffer holds `buffer` dwords, while the size passed to the export comes separately
        // from "size". This lets a case claim less room than it has, and the sentinels then show
        // what was written beyond it.
        std::vector<u32> buf(buffer);
        for (size_t i = 0; i < buffer; ++i) {
            buf[i] = Sentinel(i);
        }
        const s64 result =
            call->second(buffer ? buf.data() : nullptr, c.at("size").get<u32>(), c.at("args"));
        // Compared as u32 because goldens store results unsigned. A negative s64 result matches
        // its two's-complement low word.
        EXPECT_EQ(static_cast<u32>(result), c.at("result").get<u32>());
        if (c.contains("bytes")) {
            // Byte-level cases, for exports that write at byte granularity. The expected sentinel
            // bytes are built by memcpy, so they follow host byte order just as the buffer does.
            std::vector<u8> sentinel_bytes(buffer * 4);
            for (size_t i = 0; i < buffer; ++i) {
                const u32 s = Sentinel(i);
                std::memcpy(&sentinel_bytes[i * 4], &s, 4);
            }
            const auto* got = reinterpret_cast<const u8*>(buf.data());
            const json& bytes = c.at("bytes");
            for (size_t i = 0; i < bytes.size(); ++i) {
                // A null entry means that byte must still hold the sentinel. Bytes past the end of
                // the list are not checked.
                const u8 want = bytes[i].is_null() ? sentinel_bytes[i] : bytes[i].get<u8>();
                EXPECT_EQ(got[i], want) << "byte " << i;
            }
        } else {
            const json& words = c.at("words");
            ASSERT_EQ(words.size(), buffer);
            // Only embedded-shader exports carry an address, so shifted stays 0 for every other
            // export.
            const u64 shifted = export_name.find("Embedded") != std::string::npos
                                    ? EmbeddedShifted(export_name, c.at("args"))
                                    : 0;
            for (size_t i = 0; i < buffer; ++i) {
                u32 want = Sentinel(i);
                const json& w = words[i];
                if (w.is_string()) {
                    // "code_lo" takes the low 32 bits of the shifted address, and any other string
                    // takes the high 32 bits.
                    want = w == "code_lo" ? static_cast<u32>(shifted)
                                          : static_cast<u32>(shifted >> 32);
                } else if (!w.is_null()) {
                    want = w.get<u32>();
                }
                EXPECT_EQ(buf[i], want) << "dword " << i;
            }
        }
        const size_t covered = c.at("covered");
        // A covered value of 0 means the case expects no well-formed packets, for example after a
        // refusal.
        if (covered != 0) {
            EXPECT_EQ(WalkPackets(buf, covered), covered) << "packet walk";
        }
    }
}

TEST(GnmPackets, DefaultStateTablesMatch) {
    const json& tables = Goldens().at("tables");
    const std::map<std::string, std::span<const u32>> ours = {
        {"InitSequence", InitSequence()},
        {"InitSequence175", InitSequence175()},
        {"InitSequence200", InitSequence200()},
        {"InitSequence350", InitSequence350()},
        {"InitSequence200Neo", InitSequence200Neo()},
        {"InitSequence350Neo", InitSequence350Neo()},
        {"CtxInitSequence", CtxInitSequence()},
        {"CtxInitSequence400", CtxInitSequence400()},
    };
    for (const auto& [name, table] : ours) {
        SCOPED_TRACE(name);
        const auto want = tables.at(name).get<std::vector<u32>>();
        EXPECT_EQ(std::vector<u32>(table.begin(), table.end()), want);
    }
    // The Neo context tables have no golden arrays, so only their lengths are fixed here.
    EXPECT_EQ(CtxInitSequenceNeo().size(), 19u);
    EXPECT_EQ(CtxInitSequence400Neo().size(), 102u);
    // Every context table plus the rest of its closing NOP fills 32 or 256 dwords.
    for (auto [table, total] : {std::pair{CtxInitSequence(), 32u},
                                {CtxInitSequenceNeo(), 32u},
                                {CtxInitSequence400(), 256u},
                                {CtxInitSequence400Neo(), 256u}}) {
        // The closing NOP header is the second-to-last dword, and its count reaches past the
        // table. For the 19-dword Neo table, the header at 17 must carry count 13, so 17 + 13 + 2
        // = 32.
        const u32 nop = table[table.size() - 2];
        EXPECT_EQ(table.size() - 2 + ((nop >> 16) & 0x3FFF) + 2, total);
    }
}

TEST(GnmPackets, DefaultStateChosenBySdkVersion) {
    // The lines probe each side of the version boundaries, 0x2000000 and 0x4000000. The second
    // argument selects the Neo tables, which changes the size from 3.50 up.
    EXPECT_EQ(DefaultStateFor(0, false).size(), 117u);
    EXPECT_EQ(DefaultStateFor(0x1FFFFFF, true).size(), 117u);
    EXPECT_EQ(DefaultStateFor(0x2000000, false).size(), 120u);
    EXPECT_EQ(DefaultStateFor(0x3FFFFFF, true).size(), 133u);
    EXPECT_EQ(DefaultStateFor(0x4000000, false).size(), 126u);
    EXPECT_EQ(DefaultStateFor(0x4508101, true).size(), 136u);
}

TEST(GnmPackets, EmbeddedShaderCode) {
    const json& code = Goldens().at("embedded");
    for (auto [key, pixel, id] :
         {std::tuple{"vs0", false, 0u}, {"ps0", true, 0u}, {"ps1", true, 1u}}) {
        SCOPED_TRACE(key);
        const std::span<const u32> ours = EmbeddedShaderCode(pixel, id);
        // The packets carry the address shifted right by 8, so the code must be 256-byte aligned
        // or its low bits would be lost.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ours.data()) % 256, 0u);
        EXPECT_EQ(std::vector<u32>(ours.begin(), ours.end()), code.at(key).get<std::vector<u32>>());
    }
    // Ids outside the known shaders give an empty span. Vertex only has id 0, and pixel has ids 0
    // and 1.
    EXPECT_TRUE(EmbeddedShaderCode(false, 1).empty());
    EXPECT_TRUE(EmbeddedShaderCode(true, 2).empty());
}

TEST(GnmPackets, ColorMarkerKeepsItsGapAndPlacesTheColour) {
    // A 7-byte name: name and zero at bytes 8-15, bytes 16-23 untouched, colour at 24-27.
    std::vector<u8> buf(40, 0xEE);
    // 10 dwords make 40 bytes, and the 0xEE fill reveals every byte the export leaves alone.
    ASSERT_EQ(
        sceGnmInsertPushColorMarker(reinterpret_cast<u32*>(buf.data()), 10, "seven77", 0xCAFEF00D),
        0);
    // Eight bytes are compared, so the name's terminating zero is checked too.
    EXPECT_EQ(std::memcmp(buf.data() + 8, "seven77", 8), 0);
    for (int i = 16; i < 24; ++i) {
        EXPECT_EQ(buf[i], 0xEE) << i;
    }
    u32 color = 0;
    std::memcpy(&color, buf.data() + 24, 4);
    EXPECT_EQ(color, 0xCAFEF00Du);
    // A 3-byte name needs 9 dwords and carries the colour at bytes 20-23.
    std::vector<u8> small(36, 0xEE);
    // With 9 dwords (36 bytes) the packet fits exactly. A smaller buffer would be refused by the
    // ASSERT.
    ASSERT_EQ(sceGnmInsertPushColorMarker(reinterpret_cast<u32*>(small.data()), 9, "abc", 7), 0);
    std::memcpy(&color, small.data() + 20, 4);
    EXPECT_EQ(color, 7u);
}

// The fake is shared, so it is reset first. The packet's address is labels[2], which the driver
// gets through the fake's label lookup.
TEST(GnmPackets, WaitFlipDonePollsTheBufferLabel) {
    kv8test::VideoOut().Reset();
    std::vector<u32> buf(7, 0x55555555);
    // The header 0xC0053C00 has count 5, so the packet spans exactly the 7 dwords written.
    ASSERT_EQ(sceGnmInsertWaitFlipDone(buf.data(), 7, kv8test::FakeVideoOut::kHandle, 2), 0);
    const u64 label = reinterpret_cast<u64>(&kv8test::VideoOut().labels[2]);
    EXPECT_EQ(buf, (std::vector<u32>{0xC0053C00, 0x13, static_cast<u32>(label),
                                     static_cast<u32>(label >> 32), 0, 0xFFFFFFFF, 10}));
    std::vector<u32> untouched(7, 0x55555555);
    // One dword short of the packet is refused, just as a null buffer is.
    EXPECT_EQ(sceGnmInsertWaitFlipDone(buf.data(), 6, kv8test::FakeVideoOut::kHandle, 2), -1);
    EXPECT_EQ(sceGnmInsertWaitFlipDone(nullptr, 7, kv8test::FakeVideoOut::kHandle, 2), -1);
    // A handle that names no port is refused without writing.
    EXPECT_EQ(sceGnmInsertWaitFlipDone(untouched.data(), 7, 99, 2), -1);
    EXPECT_EQ(untouched, std::vector<u32>(7, 0x55555555));
}

} // namespace
