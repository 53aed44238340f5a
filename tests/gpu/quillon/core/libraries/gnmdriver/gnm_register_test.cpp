// Registration of the graphics driver's exports, compared call by call with a data file of
// the exports (name, NID, library, stub family), and the fixed answers of the stubs.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/loader/symbols_resolver.h"
#include "tests/gpu/quillon/core/libraries/gnmdriver/gnm_fakes.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"

using namespace Libraries::GnmDriver;

namespace {

// The four tab-separated columns of gnmdriver_exports.tsv, in file order.
struct Row {
    std::string name, nid, library, family;
};

// Empty lines and '#' comment lines are skipped. A line with fewer columns leaves the later fields
// empty, because each Row starts empty.
std::vector<Row> ReadExports() {
    std::ifstream in(std::string(KV8_TEST_DATA_DIR) + "/gnmdriver_exports.tsv");
    EXPECT_TRUE(in.good());
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        Row r;
        std::getline(fields, r.name, '\t');
        std::getline(fields, r.nid, '\t');
        std::getline(fields, r.library, '\t');
        std::getline(fields, r.family, '\t');
        rows.push_back(r);
    }
    return rows;
}

/// The 64-bit value an 11-character NID encodes (6 bits a character, most significant
/// first; the last character's two low bits are padding).
u64 DecodeNid(const std::string& nid) {
    // Each character's index in this alphabet supplies 6 bits. A character not found records a
    // failure.
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    // 11 characters give 66 bits, more than u64 holds, hence the 128-bit accumulator.
    unsigned __int128 bits = 0;
    for (char c : nid) {
        const size_t v = alphabet.find(c);
        EXPECT_NE(v, std::string::npos) << nid;
        bits = (bits << 6) | v;
    }
    // Dropping the two padding bits leaves the 64-bit value.
    return static_cast<u64>(bits >> 2);
}

class GnmRegister : public testing::Test {
protected:
    // The SDK version is set before RegisterLib because what registration installs depends on it.
    // ContextStateSizeFollowsSdkVersion changes sdk and re-runs SetUp to reach the other tables.
    void SetUp() override {
        Libraries::Kernel::SetCompiledSdkVersion(sdk);
        RegisterOptions options;
        options.irq = &irq;
        RegisterLib(&sym, options);
    }
    void TearDown() override {
        // Drops the command processor that the registration created, so the next test's
        // registration starts fresh.
        liverpool.reset();
    }
    u32 sdk = 0x3500000;
    Platform::IrqController irq;
    Core::Loader::SymbolsResolver sym;
};

TEST_F(GnmRegister, ExportsMatchTheDataFileCallByCall) {
    const std::vector<Row> rows = ReadExports();
    // The symbols are compared to the rows by index, so registration order must match the file's
    // order and Exports().
    ASSERT_EQ(rows.size(), 254u);
    const auto& symbols = sym.Symbols();
    ASSERT_EQ(symbols.size(), rows.size());
    const auto table = Exports();
    std::map<std::string, u64> address_of;
    std::map<std::string, int> per_library;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(symbols[i].nid, rows[i].nid);
        EXPECT_EQ(symbols[i].library, rows[i].library);
        EXPECT_EQ(symbols[i].module, "libSceGnmDriver");
        EXPECT_EQ(table[i].name, rows[i].name);
        EXPECT_EQ(symbols[i].address, reinterpret_cast<u64>(table[i].address));
        EXPECT_NE(symbols[i].address, 0u);
        // A name registered twice binds one function.
        const auto [it, fresh] = address_of.emplace(rows[i].name, symbols[i].address);
        EXPECT_EQ(it->second, symbols[i].address);
        ++per_library[rows[i].library];
    }
    // The per-library counts add up to the total: 238 + 1 + 2 + 2 + 8 + 1 + 2 = 254.
    EXPECT_EQ(per_library["libSceGnmDriver"], 238);
    EXPECT_EQ(per_library["libSceGnmDebugModuleReset"], 1);
    EXPECT_EQ(per_library["libSceGnmDebugReset"], 2);
    EXPECT_EQ(per_library["libSceGnmDriverCompat"], 2);
    EXPECT_EQ(per_library["libSceGnmDriverResourceRegistration"], 8);
    EXPECT_EQ(per_library["libSceGnmGetGpuCoreClockFrequency"], 1);
    EXPECT_EQ(per_library["libSceGnmWaitFreeSubmit"], 2);
    // The three NIDs registered under two libraries find the first registration.
    for (const char* nid : {"Fwvh++m9IQI", "R3TYO7Tdv5o", "ut57TBmRQN0"}) {
        int seen = 0;
        for (const auto& s : symbols) {
            seen += s.nid == nid;
        }
        EXPECT_EQ(seen, 2) << nid;
        // Lookup by NID returns the earliest registration, which is the one under libSceGnmDriver.
        EXPECT_EQ(sym.FindByNid(nid)->library, "libSceGnmDriver");
    }
    EXPECT_EQ(sym.FindByNid("Fwvh++m9IQI")->address,
              reinterpret_cast<u64>(&sceGnmGetGpuCoreClockFrequency));
}

TEST(GnmExports, FuncNamesDecodeFromTheirNids) {
    int checked = 0;
    for (const Row& r : ReadExports()) {
        ASSERT_EQ(r.nid.size(), 11u) << r.name;
        if (r.name.rfind("Func_", 0) != 0) {
            continue;
        }
        // 16 uppercase hex digits plus the terminating zero.
        char hex[17];
        std::snprintf(hex, sizeof(hex), "%016llX",
                      static_cast<unsigned long long>(DecodeNid(r.nid)));
        EXPECT_EQ(r.name.substr(5), hex) << r.nid;
        ++checked;
    }
    EXPECT_EQ(checked, 41);
}

using Stub = s32 (*)();

Stub StubOf(const char* name) {
    for (const ExportEntry& e : Exports()) {
        if (std::string_view(e.name) == name) {
            return reinterpret_cast<Stub>(const_cast<void*>(e.address));
        }
    }
    ADD_FAILURE() << name;
    return nullptr;
}

TEST(GnmExports, StubFamiliesAnswerAndLogAtTheirLevels) {
    // Rows whose family is "-" are not stubs. Family "s" returns 0 and logs an error line. Every
    // other family returns 0x8EEE00FF and logs only at trace level. Together that is 62 + 78 = 140
    // of the 254 rows.
    int s = 0, f = 0;
    for (const Row& r : ReadExports()) {
        if (r.family == "-") {
            continue;
        }
        SCOPED_TRACE(r.name);
        const Stub stub = StubOf(r.name.c_str());
        testing::internal::CaptureStderr();
        const s32 result = stub();
        const std::string log = testing::internal::GetCapturedStderr();
        if (r.family == "s") {
            EXPECT_EQ(result, 0);
            EXPECT_NE(log.find("<Error>"), std::string::npos) << log;
            EXPECT_NE(log.find(r.name + ": (STUBBED) called"), std::string::npos) << log;
            EXPECT_NE(log.find("[Lib.GnmDriver]"), std::string::npos);
            ++s;
        } else {
            EXPECT_EQ(static_cast<u32>(result), 0x8EEE00FFu);
            // Trace: silent under the default threshold.
            EXPECT_EQ(log, "");
            ++f;
        }
    }
    EXPECT_EQ(s, 62);
    EXPECT_EQ(f, 78);
}

TEST(GnmExports, FixedAnswersOfTheOtherStubs) {
    const std::pair<const char*, u32> answers[] = {
        {"sceGnmDriverCaptureInProgress", 0},
        {"sceGnmIsUserPaEnabled", 0},
        {"sceRazorIsLoaded", 0},
        {"sceGnmValidateCommandBuffers", 0x80D13FFF},
        {"sceGnmValidationRegisterMemoryCheckCallback", 0x80D13FFF},
        {"sceGnmDriverInternalRetrieveGnmInterface", 0x80000000},
        {"sceGnmDriverInternalRetrieveGnmInterfaceForValidation", 0x80000000},
        {"sceRazorCaptureImmediate", 0x80D1500F},
        {"sceGnmDriverTriggerCapture", 0x80D15001},
        {"sceGnmGetDbgGcHandle", 0xFFFFFFFF},
        {"sceGnmGetOffChipTessellationBufferSize", 0x00800000},
        {"sceGnmGpuPaDebugEnter", 0},
        {"sceGnmRegisterGnmLiveCallbackConfig", 0},
        {"sceGnmFlushGarlic", 0},
        {"sceGnmSqttInit", 0x8EEE00FF},
        {"sceGnmRequestFlipAndSubmitDone", 0},
    };
    for (auto [name, want] : answers) {
        // Stderr is captured only to keep the stubs' log lines out of the output. The text is
        // discarded.
        testing::internal::CaptureStderr();
        EXPECT_EQ(static_cast<u32>(StubOf(name)()), want) << name;
        testing::internal::GetCapturedStderr();
    }
}

// Each stub must exit with code 23 after logging, in order, the stub line, the unreachable message
// and the stop message.
TEST(GnmExportsDeathTest, UnsupportedDrawsStopTheProcess) {
    for (const char* name : {"sceGnmDrawIndexMultiInstanced", "sceGnmDrawIndirectCountMulti"}) {
        const Stub stub = StubOf(name);
        EXPECT_EXIT(stub(), testing::ExitedWithCode(23),
                    "\\(STUBBED\\) called(.|\n)*Unreachable code!(.|\n)*STOP: GPU library "
                    "assertion failed")
            << name;
    }
}

TEST_F(GnmRegister, ContextStateSizeFollowsSdkVersion) {
    std::vector<u32> buf(256, 0x99);
    // At SDK 3.50 the context state is 32 dwords. The command is written only when the size given
    // equals that exactly: 256 returns 0 and leaves buf untouched.
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 32u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buf.data(), 256), 0u);
    EXPECT_EQ(buf, std::vector<u32>(256, 0x99));
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buf.data(), 32), 32u);
    // The header at index 13 carries count 17, so 13 + 17 + 2 = 32 and the packet ends the buffer.
    EXPECT_EQ(buf[13], 0xC0111000u);

    // The resolver is emptied before registering again, so the second registration starts with no
    // symbols.
    sdk = 0x4000000;
    sym = {};
    SetUp();
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 256u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buf.data(), 32), 0u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buf.data(), 256), 256u);
    // The header at index 96 carries count 158, so 96 + 158 + 2 = 256.
    EXPECT_EQ(buf[96], 0xC09E1000u);
}

TEST_F(GnmRegister, IdleInterruptReleasesTheSubmissionLock) {
    // The lock is set directly. The GpuIdle signal reaches the driver through the irq controller
    // passed in RegisterOptions, and clears the lock.
    submission_lock = true;
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    irq.Signal(Platform::InterruptId::GpuIdle);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
}

} // namespace
