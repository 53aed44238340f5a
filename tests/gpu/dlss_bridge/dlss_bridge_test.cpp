// The DLSS bridge library loaded as the host loads it (dlopen, one export), driving all twelve
// slots against the fake NGX library: its call and parameter log, scripted results and
// capabilities.

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gpu/dlss_bridge/dlss_bridge_abi.h"
#include "gpu/dlss_bridge/ngx_api.h"

namespace {

namespace fs = std::filesystem;

// Every message the bridge sends to the Log callback, as (level, text). It is cleared in SetUp and
// before cases that count messages, so each check sees only its own output. The tests expect level
// 1 for failures and level 0 for status lines.
std::vector<std::pair<int, std::string>> g_log;

// Callback handed to Configure. The text is copied into a std::string at once, so the bridge's
// pointer need not outlive the call.
void Log(std::int32_t level, const char* text) {
    g_log.emplace_back(level, text);
}

// Both the level and the whole text must match. A substring, or the same text at another level,
// does not count.
bool Logged(int level, const std::string& text) {
    for (const auto& [l, t] : g_log) {
        if (l == level && t == text) {
            return true;
        }
    }
    return false;
}

// Entry points of the fake NGX library, bound by name once per suite. Through them the tests
// script results, set capabilities, requirements and extension lists, and read back the fake's
// call log, stored matrices and live count.
struct Fake {
    void (*Reset)();
    void (*Script)(const char*, std::uint32_t);
    void (*SetCapability)(const char*, std::int32_t, std::uint32_t);
    void (*SetRequirement)(std::int32_t, std::uint32_t);
    void (*SetExtensions)(const char*, std::int32_t, const char*);
    void (*Unterminated)(const char*, std::int32_t);
    std::size_t (*LogCount)();
    const char* (*LogLine)(std::size_t);
    int (*Matrix)(const char*, float*);
    int (*Live)();

    // Rebuilds the list from the fake on every call, so it shows everything logged since the last
    // Reset.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < LogCount(); ++i) {
            out.emplace_back(LogLine(i));
        }
        return out;
    }
    // Whole-line match anywhere in the fake's log, not only its tail.
    bool Has(const std::string& line) const {
        for (const std::string& l : Lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
};

// Stores the fake's export of that name in the matching Fake pointer. If the lookup fails, a fatal
// failure naming the symbol is recorded.
template <typename T>
void Bind(void* lib, T& fn, const char* name) {
    fn = reinterpret_cast<T>(dlsym(lib, name));
    ASSERT_NE(fn, nullptr) << name;
}

class DlssBridge : public ::testing::Test {
protected:
    // Runs once for the whole suite. It loads the bridge as the host does, with RTLD_NOW |
    // RTLD_LOCAL and one lookup of VtDlssGetApi, and keeps the returned table in api for every
    // test. The fake is then opened by the same absolute path the bridge is configured to load
    // from. dlopen of an already loaded path returns the same copy, so the controls bound here act
    // on the library the bridge calls.
    static void SetUpTestSuite() {
        bridge_lib = dlopen(KV8_DLSS_BRIDGE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(bridge_lib, nullptr) << dlerror();
        auto get = reinterpret_cast<DlssGetApiFn>(dlsym(bridge_lib, "VtDlssGetApi"));
        ASSERT_NE(get, nullptr);
        api = get();
        fake_lib = dlopen((std::string(KV8_FAKE_NGX_DIR) + "/libnvsdk_ngx.so").c_str(),
                          RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(fake_lib, nullptr) << dlerror();
        Bind(fake_lib, fake.Reset, "FakeNgxReset");
        Bind(fake_lib, fake.Script, "FakeNgxScript");
        Bind(fake_lib, fake.SetCapability, "FakeNgxSetCapability");
        Bind(fake_lib, fake.SetRequirement, "FakeNgxSetRequirement");
        Bind(fake_lib, fake.SetExtensions, "FakeNgxSetExtensions");
        Bind(fake_lib, fake.Unterminated, "FakeNgxUnterminatedExtension");
        Bind(fake_lib, fake.LogCount, "FakeNgxLogCount");
        Bind(fake_lib, fake.LogLine, "FakeNgxLogLine");
        Bind(fake_lib, fake.Matrix, "FakeNgxMatrix");
        Bind(fake_lib, fake.Live, "FakeNgxLive");
    }

    // The table and the fake persist across tests, so each test starts by shutting the bridge
    // down, clearing the fake's script and log, and reconfiguring. Several tests also call SetUp
    // inside a loop to give every case a fresh state.
    void SetUp() override {
        api->Shutdown();
        fake.Reset();
        g_log.clear();
        // Configure returns 1 on success. The data folder given here reappears verbatim in the
        // discovery records the fake logs.
        ASSERT_EQ(api->Configure(Dir().c_str(), u"/tmp/dlss-data", &Log), 1);
    }
    void TearDown() override {
        api->Shutdown();
    }

    // Each char becomes one char16_t unchanged, so the path survives only when it is plain ASCII.
    static std::u16string Dir() {
        const std::string dir = KV8_FAKE_NGX_DIR;
        return std::u16string(dir.begin(), dir.end());
    }

    // Negotiation and initialisation with dummy handles.
    void Ready() {
        std::uint32_t n = 0;
        const DlssBridgeExtension* list = nullptr;
        // The instance and device queries come before Initialize, in the order the host uses. The
        // handles 1, 2 and 3 are never dereferenced by the fake, so Initialize still returns 1.
        ASSERT_EQ(api->InstanceExtensions(&n, &list), 1);
        ASSERT_EQ(api->DeviceExtensions(1, 2, &n, &list), 1);
        ASSERT_EQ(api->Initialize(1, 2, 3, nullptr, nullptr), 1);
    }

    // A frame that passes the camera checks: near 0.1 is below far 3000, and fov 1 lies between 0
    // and pi. Tests change one field at a time from this base. In each image descriptor, the first
    // two values appear in the log as image and view, the eighth as the format, and the last two
    // as width and height.
    static DlssFrameGenFrame FrameGenFrame() {
        DlssFrameGenFrame f{};
        f.backbuffer = {10, 11, 1, 0, 1, 0, 1, 37, 1920, 1080};
        f.outputInterpolated = {12, 13, 1, 0, 1, 0, 1, 37, 1920, 1080};
        f.cameraNear = 0.1f;
        f.cameraFar = 3000.0f;
        f.cameraFov = 1.0f;
        f.multiFrameCount = 2;
        f.multiFrameIndex = 1;
        return f;
    }

    // Static because the loaded libraries, the table and the bound pointers must survive from one
    // test to the next. Nothing here closes them.
    static inline void* bridge_lib = nullptr;
    static inline void* fake_lib = nullptr;
    static inline const DlssBridgeApi* api = nullptr;
    static inline Fake fake{};
};

TEST_F(DlssBridge, ExportsOnlyTheTableOfVersionThreeWithTwelveSlots) {
    FILE* nm = popen("nm -D --defined-only " KV8_DLSS_BRIDGE, "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof(line), nm) != nullptr) {
        std::string s = line;
        // Keeps what lies between the last space and the newline. For example, "0000 T
        // VtDlssGetApi\n" gives "VtDlssGetApi", so the vector must hold exactly that one name.
        symbols.push_back(s.substr(s.rfind(' ') + 1, s.find('\n') - s.rfind(' ') - 1));
    }
    pclose(nm);
    EXPECT_EQ(symbols, std::vector<std::string>{"VtDlssGetApi"});
    EXPECT_EQ(api->version, 3u);
    // Reads the table from Configure onward as twelve consecutive function pointers. This holds
    // only while Configure is the first slot and the slots stay contiguous.
    const void* const* slots = reinterpret_cast<const void* const*>(&api->Configure);
    for (int i = 0; i < 12; ++i) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
    }
}

// The first instance query sends NGX one discovery record for each feature, 1 and 11. Both records
// carry the same id, engine, version text, data folder and a single search path, which is the
// configured folder.
TEST_F(DlssBridge, ConfigureFillsTheDiscoveryRecordsAndNullFoldersAreDot) {
    std::uint32_t n = 0;
    const DlssBridgeExtension* list = nullptr;
    ASSERT_EQ(api->InstanceExtensions(&n, &list), 1);
    const std::string dir = KV8_FAKE_NGX_DIR;
    EXPECT_TRUE(
        fake.Has("InstanceExtensions feature=1 sdk=0x15 id=5f0c8e2a-6b1d-4c39-9a7e-"
                 "2d4b8f61c0e3 engine=0 version=vtport-windows data=/tmp/dlss-data paths=1:" +
                 dir));
    EXPECT_TRUE(
        fake.Has("InstanceExtensions feature=11 sdk=0x15 id=5f0c8e2a-6b1d-4c39-9a7e-"
                 "2d4b8f61c0e3 engine=0 version=vtport-windows data=/tmp/dlss-data paths=1:" +
                 dir));
    // Initialize succeeds here without a device query before it, and reports at level 0.
    ASSERT_EQ(api->Initialize(1, 2, 3, nullptr, nullptr), 1);
    EXPECT_TRUE(Logged(0, "NGX: initialised"));
}

// Names from feature 1 come first, and new names from feature 11 are appended in arrival order. A
// duplicate keeps the larger version. Worked through: VK_A 1 against 0 stays 1, VK_B 5 against 7
// becomes 7, and VK_C is new, so it goes third.
TEST_F(DlssBridge, MergeKeepsTheLargerVersionInArrivalOrder) {
    fake.SetExtensions("InstanceExtensions", 1, "VK_A:1,VK_B:5");
    fake.SetExtensions("InstanceExtensions", 11, "VK_B:7,VK_C:2,VK_A:0");
    std::uint32_t n = 0;
    const DlssBridgeExtension* list = nullptr;
    ASSERT_EQ(api->InstanceExtensions(&n, &list), 1);
    ASSERT_EQ(n, 3u);
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"VK_A", 1}, {"VK_B", 7}, {"VK_C", 2}};
    for (std::uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(list[i].name, expected[i].first);
        EXPECT_EQ(list[i].specVersion, expected[i].second);
    }
    // A failed frame-generation query is silent and leaves the super-sampling list.
    fake.Script("InstanceExtensions.11", 0xBAD00001);
    ASSERT_EQ(api->InstanceExtensions(&n, &list), 1);
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(g_log.empty());
    // Device level: only when frame generation is supported.
    fake.SetExtensions("DeviceExtensions", 1, "VK_D:1");
    fake.SetExtensions("DeviceExtensions", 11, "VK_E:1,VK_D:4");
    ASSERT_EQ(api->DeviceExtensions(1, 2, &n, &list), 1);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(list[0].specVersion, 4u);
    EXPECT_STREQ(list[1].name, "VK_E");
}

// The fake fills the record's name with no terminator. The bridge reads only within the record, so
// exactly 255 'X' characters come back.
TEST_F(DlssBridge, NamesAreReadWithinTheirRecord) {
    fake.Unterminated("InstanceExtensions", 1);
    std::uint32_t n = 0;
    const DlssBridgeExtension* list = nullptr;
    ASSERT_EQ(api->InstanceExtensions(&n, &list), 1);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(std::string(list[0].name), std::string(255, 'X'));
}

TEST_F(DlssBridge, FailedNgxCallsLogTheOperationAndResult) {
    struct Case {
        const char* op;
        std::uint32_t result;
        const char* text;
    };
    const Case cases[] = {
        {"InstanceExtensions.1", 0xBAD00003, "Instance extension query failed: 0xbad00003"},
        {"Requirements.1", 0xBADFFFFF, "Feature requirement query failed: 0xbadfffff"},
        {"DeviceExtensions.1", 0xBAD00002, "Device extension query failed: 0xbad00002"},
        {"Init", 0xBAD00001, "NGX initialization failed: 0xbad00001"},
        {"GetCapabilityParameters", 0xBAD0000A, "Capability query failed: 0xbad0000a"},
    };
    // Every case restarts through SetUp and fails one step. The && chain stops at the first 0, so
    // the steps after the failing one are never called. The message must appear at level 1 with
    // the result in lowercase hex.
    for (const Case& c : cases) {
        SetUp();
        fake.Script(c.op, c.result);
        std::uint32_t n = 0;
        const DlssBridgeExtension* list = nullptr;
        const bool ok = api->InstanceExtensions(&n, &list) == 1 &&
                        api->DeviceExtensions(1, 2, &n, &list) == 1 &&
                        api->Initialize(1, 2, 3, nullptr, nullptr) == 1;
        EXPECT_FALSE(ok) << c.op;
        EXPECT_TRUE(Logged(1, c.text)) << c.op;
    }
    // A result without 0xBAD on top is success, whatever else it holds.
    SetUp();
    fake.Script("InstanceExtensions.1", 0xBAC00000);
    std::uint32_t n = 0;
    const DlssBridgeExtension* list = nullptr;
    EXPECT_EQ(api->InstanceExtensions(&n, &list), 1);
}

TEST_F(DlssBridge, UnsupportedGpuAndFrameGenerationAreReported) {
    // A nonzero requirement code for feature 1 makes DeviceExtensions fail and log that code at
    // level 1.
    fake.SetRequirement(1, 0x5);
    std::uint32_t n = 0;
    const DlssBridgeExtension* list = nullptr;
    EXPECT_EQ(api->DeviceExtensions(1, 2, &n, &list), 0);
    EXPECT_TRUE(Logged(1, "DLSS is not supported on this GPU or driver (code 0x5)"));

    SetUp();
    // For feature 11 the same code is only a level-0 note. Negotiation still succeeds, and
    // FrameGenMaxCount stays 0 after Initialize.
    fake.SetRequirement(11, 0x4);
    EXPECT_EQ(api->DeviceExtensions(1, 2, &n, &list), 1);
    EXPECT_TRUE(Logged(0, "Frame Generation is not supported on this GPU or driver (code 0x4)"));
    ASSERT_EQ(api->Initialize(1, 2, 3, nullptr, nullptr), 1);
    EXPECT_EQ(api->FrameGenMaxCount(), 0);

    SetUp();
    // A failed requirement query for feature 11 is reported with code 0x0 rather than the scripted
    // result.
    fake.Script("Requirements.11", 0xBAD00001);
    EXPECT_EQ(api->DeviceExtensions(1, 2, &n, &list), 1);
    EXPECT_TRUE(Logged(0, "Frame Generation is not supported on this GPU or driver (code 0x0)"));
}

TEST_F(DlssBridge, InitializeTwiceFailsWithoutCallingNgx) {
    Ready();
    // A second Initialize must return 0 before reaching NGX, so the fake's log count is unchanged.
    const std::size_t calls = fake.LogCount();
    EXPECT_EQ(api->Initialize(1, 2, 3, nullptr, nullptr), 0);
    EXPECT_EQ(fake.LogCount(), calls);
    // Shutdown twice, and without Initialize, is harmless.
    api->Shutdown();
    api->Shutdown();
    EXPECT_EQ(api->FrameGenMaxCount(), 0);
    EXPECT_TRUE(fake.Has("Shutdown"));
    // The fake's live count is 0 after the repeated Shutdown calls.
    EXPECT_EQ(fake.Live(), 0);
}

TEST_F(DlssBridge, CapabilitiesGateInitialisation) {
    struct Case {
        const char* cap;
        std::int32_t value;
        const char* text;
    };
    const Case cases[] = {
        {"SuperSampling.NeedsUpdatedDriver", 1, "DLSS needs a newer NVIDIA driver"},
        {"SuperSampling.Available", 0, "DLSS Super Resolution is not available on this system"},
    };
    // Each case sets one super-sampling capability before Initialize, and either one makes
    // Initialize return 0 with its own level-1 message.
    for (const Case& c : cases) {
        SetUp();
        fake.SetCapability(c.cap, c.value, kNgxSuccess);
        std::uint32_t n = 0;
        const DlssBridgeExtension* list = nullptr;
        api->DeviceExtensions(1, 2, &n, &list);
        EXPECT_EQ(api->Initialize(1, 2, 3, nullptr, nullptr), 0);
        EXPECT_TRUE(Logged(1, c.text)) << c.cap;
    }
    SetUp();
    // Unavailable frame generation together with an old driver only logs its message. Ready still
    // asserts that Initialize returns 1.
    fake.SetCapability("FrameGeneration.Available", 0, kNgxSuccess);
    fake.SetCapability("FrameGeneration.NeedsUpdatedDriver", 1, kNgxSuccess);
    Ready();
    EXPECT_TRUE(Logged(1, "Frame Generation needs a newer NVIDIA driver"));
}

TEST_F(DlssBridge, FrameGenerationCountIsClampedAndLoggedPlusOne) {
    struct Case {
        std::int32_t value;
        std::uint32_t result;
        std::int32_t count;
        const char* text;
    };
    // MultiFrameCountMax is kept between 1 and 3 in these cases: 4 becomes 3, 2 stays 2, 0 becomes
    // 1, and a failed query gives 1. The message shows the count plus one, so a count of 3 reads
    // "up to 4x".
    const Case cases[] = {
        {4, kNgxSuccess, 3, "Frame Generation available (up to 4x)"},
        {2, kNgxSuccess, 2, "Frame Generation available (up to 3x)"},
        {0, kNgxSuccess, 1, "Frame Generation available (up to 2x)"},
        {3, 0xBAD00001, 1, "Frame Generation available (up to 2x)"},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(api->FrameGenMaxCount(), 0);
        fake.SetCapability("DLSSG.MultiFrameCountMax", c.value, c.result);
        Ready();
        EXPECT_EQ(api->FrameGenMaxCount(), c.count) << c.value;
        EXPECT_TRUE(Logged(0, c.text)) << c.value;
    }
}

TEST_F(DlssBridge, FeatureQualityAndFlagsTable) {
    Ready();
    struct Case {
        std::int32_t quality;
        std::uint32_t hdr;
        std::uint32_t depth_inverted;
        std::int32_t ngx_quality;
        std::int32_t flags;
    };
    // Caller quality maps to NGX PerfQualityValue as follows: 7 and 4 give 3, -1 and 0 give 5, 1
    // gives 2, 2 gives 1, and 3 gives 0. The expected creation flags for each hdr and
    // depth_inverted combination are listed per case.
    const Case cases[] = {
        {7, 0, 0, 3, 0x02}, {-1, 0, 0, 5, 0x02}, {0, 0, 0, 5, 0x02}, {1, 1, 0, 2, 0x43},
        {2, 0, 1, 1, 0x0A}, {3, 1, 1, 0, 0x4B},  {4, 0, 0, 3, 0x02},
    };
    for (const Case& c : cases) {
        g_log.clear();
        // The fields are render width and height, output width and height, quality,
        // depth_inverted, preset 6 and hdr, in the order the status line prints them.
        const DlssFeatureDesc desc{1280, 720, 1920, 1080, c.quality, c.depth_inverted, 6, c.hdr};
        ASSERT_EQ(api->CreateFeature(0, &desc), 1);
        const auto lines = fake.Lines();
        const std::size_t n = lines.size();
        // The last feature's parameters: the tail of the log.
        auto has_tail = [&](const std::string& text) {
            // Searches only the last 20 log lines, so lines from earlier creations in this loop
            // cannot satisfy the check.
            for (std::size_t i = n > 20 ? n - 20 : 0; i < n; ++i) {
                if (lines[i] == text) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(has_tail("SetI PerfQualityValue=" + std::to_string(c.ngx_quality)))
            << c.quality;
        EXPECT_TRUE(has_tail("SetI DLSS.Feature.Create.Flags=" + std::to_string(c.flags)))
            << c.quality;
        EXPECT_TRUE(has_tail("SetUI DLSS.Hint.Render.Preset.UltraQuality=6"));
        EXPECT_TRUE(has_tail("CreateFeature1 device=set feature=1"));
        const std::string text = "DLSS 1280x720 -> 1920x1080, quality " +
                                 std::to_string(c.quality) + ", preset 6" +
                                 (c.hdr != 0 ? ", HDR input" : "");
        EXPECT_TRUE(Logged(0, text)) << text;
    }
    // Each creation released the one before it.
    EXPECT_EQ(fake.Live(), 1001);
    // The second release finds no feature, and the live count still ends at 0.
    api->ReleaseFeature();
    api->ReleaseFeature();
    EXPECT_EQ(fake.Live(), 0);
}

TEST_F(DlssBridge, EvaluateWritesTheFrameAndTheCreationSize) {
    DlssFrame frame{};
    frame.color = {1, 2, 1, 0, 1, 0, 1, 97, 960, 540};
    frame.output = {3, 4, 1, 0, 1, 0, 1, 97, 1920, 1080};
    frame.jitterX = 0.25f;
    frame.reset = 1;
    frame.frameTimeDeltaMs = 16.5f;
    // No feature yet: nothing happens, nothing is logged.
    const std::size_t before = fake.LogCount();
    // With no feature, Evaluate returns 0 before any NGX call and without logging.
    EXPECT_EQ(api->Evaluate(0, &frame), 0);
    EXPECT_EQ(fake.LogCount(), before);
    EXPECT_TRUE(g_log.empty());
    Ready();
    const DlssFeatureDesc first{960, 540, 1920, 1080, 3, 0, 0, 0};
    ASSERT_EQ(api->CreateFeature(0, &first), 1);
    ASSERT_EQ(api->Evaluate(0, &frame), 1);
    EXPECT_TRUE(fake.Has("SetPtr Color=image 1 view 2 format 97 960x540 rw 0"));
    EXPECT_TRUE(fake.Has("SetPtr Output=image 3 view 4 format 97 1920x1080 rw 1"));
    // A frame without a hair mask sends the bias mask as a null pointer.
    EXPECT_TRUE(fake.Has("SetPtr DLSS.Input.Bias.Current.Color.Mask=null"));
    // The subrect width comes from the creation size, 960, and not from the frame's own images.
    // After the second creation it becomes 1280.
    EXPECT_TRUE(fake.Has("SetUI DLSS.Render.Subrect.Dimensions.Width=960"));
    EXPECT_TRUE(fake.Has("SetI Reset=1"));
    EXPECT_TRUE(fake.Has("SetF Jitter.Offset.X=0.25"));
    EXPECT_TRUE(fake.Has("SetF FrameTimeDeltaInMsec=16.5"));
    EXPECT_TRUE(fake.Has("EvaluateFeature feature=1"));
    // A second creation changes the subrect size; a hair mask goes in as the bias mask.
    const DlssFeatureDesc second{1280, 720, 1920, 1080, 1, 0, 0, 0};
    ASSERT_EQ(api->CreateFeature(0, &second), 1);
    frame.hairMask = {5, 6, 1, 0, 1, 0, 1, 9, 1280, 720};
    ASSERT_EQ(api->Evaluate(0, &frame), 1);
    EXPECT_TRUE(fake.Has("SetUI DLSS.Render.Subrect.Dimensions.Width=1280"));
    EXPECT_TRUE(fake.Has(
        "SetPtr DLSS.Input.Bias.Current.Color.Mask=image 5 view 6 format 9 1280x720 rw 0"));
    // A failed evaluation keeps the feature.
    fake.Script("EvaluateFeature.1", 0xBAD00007);
    EXPECT_EQ(api->Evaluate(0, &frame), 0);
    EXPECT_TRUE(Logged(1, "DLSS evaluation failed: 0xbad00007"));
    fake.Script("EvaluateFeature.1", kNgxSuccess);
    EXPECT_EQ(api->Evaluate(0, &frame), 1);
    api->ReleaseFeature();
    EXPECT_EQ(api->Evaluate(0, &frame), 0);
}

TEST_F(DlssBridge, FeatureCreationFailures) {
    const DlssFeatureDesc desc{960, 540, 1920, 1080, 3, 0, 0, 0};
    // Four creation failures follow: before Initialize, with a null description, with a failed
    // parameter allocation, and with a failed NGX creation. None of them leaves a feature behind,
    // as the final Evaluate shows.
    EXPECT_EQ(api->CreateFeature(0, &desc), 0); // not initialised
    Ready();
    EXPECT_EQ(api->CreateFeature(0, nullptr), 0);
    fake.Script("AllocateParameters", 0xBAD00001);
    EXPECT_EQ(api->CreateFeature(0, &desc), 0);
    EXPECT_TRUE(Logged(1, "Parameter allocation failed: 0xbad00001"));
    fake.Script("AllocateParameters", kNgxSuccess);
    fake.Script("CreateFeature.1", 0xBAD00002);
    EXPECT_EQ(api->CreateFeature(0, &desc), 0);
    EXPECT_TRUE(Logged(1, "DLSS feature creation failed: 0xbad00002"));
    DlssFrame frame{};
    EXPECT_EQ(api->Evaluate(0, &frame), 0);
}

TEST_F(DlssBridge, FrameGenerationCreatesEvaluatesAndResetsOnlyTheFirstFrame) {
    const DlssFrameGenDesc desc{1920, 1080, 44, 1600, 900};
    // Before Initialize, frame-generation creation fails.
    EXPECT_EQ(api->CreateFrameGen(0, &desc), 0);
    {
        // The largest count outlives Shutdown: a fresh copy of the library starts at 0.
        const fs::path copy =
            fs::temp_directory_path() / ("dlss_bridge_copy_" + std::to_string(getpid()) + ".so");
        // The copy has a different path, so dlopen loads a separate instance with its own static
        // state. The same path would return the bridge already loaded.
        fs::copy_file(KV8_DLSS_BRIDGE, copy, fs::copy_options::overwrite_existing);
        void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr);
        const DlssBridgeApi* fresh = reinterpret_cast<DlssGetApiFn>(dlsym(lib, "VtDlssGetApi"))();
        ASSERT_EQ(fresh->Configure(Dir().c_str(), nullptr, &Log), 1);
        // A nonzero requirement for feature 11 leaves the maximum at 0. CreateFrameGen then
        // returns 0 without making any NGX call.
        fake.SetRequirement(11, 0x1); // no frame generation on this device
        std::uint32_t n = 0;
        const DlssBridgeExtension* list = nullptr;
        ASSERT_EQ(fresh->DeviceExtensions(1, 2, &n, &list), 1);
        ASSERT_EQ(fresh->Initialize(1, 2, 3, nullptr, nullptr), 1);
        EXPECT_EQ(fresh->FrameGenMaxCount(), 0);
        const std::size_t calls = fake.LogCount();
        EXPECT_EQ(fresh->CreateFrameGen(0, &desc), 0);
        EXPECT_EQ(fake.LogCount(), calls);
        fresh->Shutdown();
        fs::remove(copy);
    }

    SetUp();
    Ready();
    ASSERT_EQ(api->CreateFrameGen(0, &desc), 1);
    EXPECT_TRUE(Logged(0, "Frame Generation 1920x1080 (depth and motion 1600x900)"));
    EXPECT_TRUE(fake.Has("SetUI DLSSG.BackbufferFormat=44"));
    EXPECT_TRUE(fake.Has("CreateFeature feature=11"));
    DlssFrameGenFrame frame = FrameGenFrame();
    frame.reset = 1;
    // Reset is requested, but the index is 2, so DLSSG.Reset goes out as 0. Only the frame with
    // index 1 carries the caller's reset.
    frame.multiFrameIndex = 2;
    ASSERT_EQ(api->EvaluateFrameGen(0, &frame), 1);
    EXPECT_TRUE(fake.Has("SetUI DLSSG.Reset=0"));
    EXPECT_FALSE(fake.Has("SetUI DLSSG.Reset=1"));
    EXPECT_TRUE(fake.Has("SetPtr DLSSG.HUDLess=null"));
    EXPECT_TRUE(fake.Has("SetUI DLSSG.MultiFrameIndex=2"));
    frame.multiFrameIndex = 1;
    frame.hudless = {20, 21, 1, 0, 1, 0, 1, 37, 1920, 1080};
    ASSERT_EQ(api->EvaluateFrameGen(0, &frame), 1);
    EXPECT_TRUE(fake.Has("SetUI DLSSG.Reset=1"));
    EXPECT_TRUE(fake.Has("SetPtr DLSSG.HUDLess=image 20 view 21 format 37 1920x1080 rw 0"));
    EXPECT_TRUE(fake.Has("EvaluateFeature feature=11"));
    fake.Script("EvaluateFeature.11", 0xBAD00005);
    // A failed evaluation returns 0 and logs at level 1. After ReleaseFrameGen evaluation returns
    // 0, and the second release finds nothing to free.
    EXPECT_EQ(api->EvaluateFrameGen(0, &frame), 0);
    EXPECT_TRUE(Logged(1, "Frame Generation evaluation failed: 0xbad00005"));
    api->ReleaseFrameGen();
    EXPECT_EQ(api->EvaluateFrameGen(0, &frame), 0);
    api->ReleaseFrameGen();
}

TEST_F(DlssBridge, FrameGenerationRefusesCamerasAndSizesWithoutMatrices) {
    Ready();
    const DlssFrameGenDesc zero{1920, 1080, 44, 0, 900};
    // A zero depth-and-motion width is refused at creation.
    EXPECT_EQ(api->CreateFrameGen(0, &zero), 0);
    EXPECT_TRUE(Logged(1, "Frame Generation: invalid size 1920x1080 (depth and motion 0x900)"));
    const DlssFrameGenDesc desc{1920, 1080, 44, 1600, 900};
    ASSERT_EQ(api->CreateFrameGen(0, &desc), 1);
    struct Case {
        float near_plane, far_plane, fov;
    };
    // Each case breaks one rule: near must be above 0, far must be above near and finite, and fov
    // must lie strictly between 0 and pi and must not be NaN. A fov of pi itself is refused.
    const Case cases[] = {{0.0f, 100.0f, 1.0f}, {-1.0f, 100.0f, 1.0f}, {10.0f, 10.0f, 1.0f},
                          {10.0f, 5.0f, 1.0f},  {0.1f, 100.0f, 0.0f},  {0.1f, 100.0f, 3.14159265f},
                          {0.1f, 100.0f, NAN},  {0.1f, INFINITY, 1.0f}};
    for (const Case& c : cases) {
        g_log.clear();
        DlssFrameGenFrame frame = FrameGenFrame();
        frame.cameraNear = c.near_plane;
        frame.cameraFar = c.far_plane;
        frame.cameraFov = c.fov;
        EXPECT_EQ(api->EvaluateFrameGen(0, &frame), 0) << c.near_plane << " " << c.far_plane;
        // Exactly one message is logged per refused frame, at level 1, beginning with the
        // invalid-camera prefix.
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0].first, 1);
        EXPECT_EQ(g_log[0].second.rfind("Frame Generation: invalid camera", 0), 0u);
    }
}

TEST_F(DlssBridge, CameraMatricesAreInversesOfEachOther) {
    Ready();
    const DlssFrameGenDesc desc{1920, 1080, 44, 1600, 900};
    ASSERT_EQ(api->CreateFrameGen(0, &desc), 1);
    DlssFrameGenFrame frame = FrameGenFrame();
    frame.cameraNear = 0.5f;
    frame.cameraFar = 2500.0f;
    // The aspect ratio is 1920/1080 = 1.77778 and tan(fov/2) is 1. So v[5] is 1/1 = 1 and v[0] is
    // 1/1.77778 = 0.5625.
    frame.cameraFov = static_cast<float>(M_PI / 2);
    ASSERT_EQ(api->EvaluateFrameGen(0, &frame), 1);
    float v[16];
    float c[16];
    ASSERT_EQ(fake.Matrix("DLSSG.CameraViewToClip", v), 1);
    ASSERT_EQ(fake.Matrix("DLSSG.ClipToCameraView", c), 1);
    EXPECT_NEAR(v[0], 0.5625f, 1e-6f);
    EXPECT_NEAR(v[5], 1.0f, 1e-6f);
    EXPECT_TRUE(fake.Has("SetF DLSSG.CameraAspectRatio=1.77778"));
    float identity[16];
    ASSERT_EQ(fake.Matrix("DLSSG.ClipToPrevClip", identity), 1);
    // Only the diagonal is summed, so this checks four ones on the diagonal and nothing off it.
    EXPECT_EQ(identity[0] + identity[5] + identity[10] + identity[15], 4.0f);
    // numpy checks both products against the identity.
    const fs::path file = fs::temp_directory_path() / ("dlss_matrices_" + std::to_string(getpid()));
    {
        std::ofstream out(file);
        for (float x : v) {
            out << x << ' ';
        }
        out << '\n';
        for (float x : c) {
            out << x << ' ';
        }
        out << '\n';
    }
    const std::string command =
        std::string(KV8_PYTHON) +
        " -c \"import numpy as np,sys; m=np.loadtxt(sys.argv[1]); v=m[0].reshape(4,4); "
        "c=m[1].reshape(4,4); i=np.eye(4); sys.exit(0 if np.allclose(c@v,i,atol=1e-4) and "
        "np.allclose(v@c,i,atol=1e-4) else 1)\" " +
        file.string();
    // The script exits with 0 only when both products are close to the identity.
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove(file);
}

TEST_F(DlssBridge, NgxComesOnlyFromTheDllFolderByAbsolutePath) {
    // A folder without the NGX library: every NGX call fails as such.
    const fs::path empty = fs::temp_directory_path() / ("dlss_empty_" + std::to_string(getpid()));
    fs::create_directories(empty);
    const std::string e = empty.string();
    const std::u16string wide(e.begin(), e.end());
    // Configure itself succeeds for a folder without NGX. The failure shows only at the first NGX
    // call, as result 0xbad00010.
    ASSERT_EQ(api->Configure(wide.c_str(), nullptr, &Log), 1);
    std::uint32_t n = 0;
    const DlssBridgeExtension* list = nullptr;
    EXPECT_EQ(api->InstanceExtensions(&n, &list), 0);
    EXPECT_TRUE(Logged(1, "Instance extension query failed: 0xbad00010"));
    EXPECT_EQ(api->Initialize(1, 2, 3, nullptr, nullptr), 0);
    // "." and null are the bridge's folder, never the working directory (which has the fake).
    const fs::path cwd = fs::current_path();
    fs::current_path(KV8_FAKE_NGX_DIR);
    // The working directory now holds the fake, yet null, "." and the relative "ngx" must all
    // still fail. This shows none of them is resolved against the working directory.
    for (const char16_t* folder : {static_cast<const char16_t*>(nullptr), u".", u"ngx"}) {
        g_log.clear();
        ASSERT_EQ(api->Configure(folder, nullptr, &Log), 1);
        EXPECT_EQ(api->InstanceExtensions(&n, &list), 0);
        EXPECT_TRUE(Logged(1, "Instance extension query failed: 0xbad00010"));
    }
    fs::current_path(cwd);
    fs::remove_all(empty);
}

} // namespace
