// Save data library: result codes, layout on disk, and crash safety.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/fs/fs.h"
#include "runtime/savedata/savedata.h"
#include "tests/runtime/fs/test_util.h"

namespace {

using namespace Kv8Save;
using Kv8Test::Exists;
using Kv8Test::ReadFile;
using Kv8Test::TempDir;
using Kv8Test::WriteFile;

// Copies v into the buffer at off with memcpy, so a field can sit at any offset without alignment
// or aliasing trouble. Request and result records are built this way, one field at a time.
template <typename T>
void Put(std::uint8_t* p, std::size_t off, T v) {
    std::memcpy(p + off, &v, sizeof(T));
}
// The counterpart of Put: it reads a T from a byte offset of a record or file the library wrote.
template <typename T>
T Get(const std::uint8_t* p, std::size_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof(T));
    return v;
}

// Fails the chosen stage of atomic writes whose target ends with the suffix.
Kv8Fs::WriteStage g_fail_stage = Kv8Fs::WriteStage::Rename;
// An empty suffix turns FailHook off. SetUp clears it, and each test that injects a fault clears
// it again so that later writes succeed.
std::string g_fail_suffix;
// Returns EIO only when the suffix is set, the stage matches and the target ends with the suffix,
// so "memory.dat" matches memory.dat but not memory.dat.journal. Every other write gets 0 and goes
// ahead.
int FailHook(Kv8Fs::WriteStage stage, const std::string& target) {
    if (!g_fail_suffix.empty() && stage == g_fail_stage && target.size() >= g_fail_suffix.size() &&
        target.compare(target.size() - g_fail_suffix.size(), g_fail_suffix.size(), g_fail_suffix) ==
            0) {
        return EIO;
    }
    return 0;
}

// Each test starts from reset library state, a fresh user folder and the title configured, with
// FailHook installed but inactive. Initialize is left to the tests, so the not-initialized codes
// can be checked.
class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        user = tmp / "user";
        Kv8Fs::MakeDirs(tmp / "game");
        ASSERT_EQ(runtime_file_configure((tmp / "game").c_str(), user.c_str()), 0);
        ResetForTests();
        ::unsetenv("KV8_SAVE_BACKUPS");
        ::unsetenv("VT_CONFIG");
        // Checked at once, because every SaveDir path below is built with this title.
        runtime_savedata_configure("KVXX00001");
        ASSERT_STREQ(TitleId(), "KVXX00001");
        Kv8Fs::SetWriteFaultHook(FailHook);
        g_fail_suffix.clear();
    }
    // Removes the hook so that it cannot touch later tests, resets the library and unmounts each
    // listed guest mount point.
    void TearDown() override {
        Kv8Fs::SetWriteFaultHook(nullptr);
        ResetForTests();
        for (const char* p : {"/app0", "/hostapp", "/temp0", "/download0", "/data"}) {
            runtime_file_unmount(p);
        }
    }

    // The request holds the user id at 0, a title pointer at 8 (null means the configured title),
    // a name pointer at 16 and the mode at 40. The result is prefilled with 0xEE so that the check
    // at 16 proves the call wrote zeros there. On success the mount point string is read from
    // offset 0 and the status from 28.
    std::int32_t DoMount(const char* name, std::uint32_t mode, std::string* mp = nullptr,
                         std::uint32_t* status = nullptr, const char* title = nullptr,
                         std::int32_t user_id = 1) {
        alignas(8) std::uint8_t req[64] = {};
        Put(req, 0, user_id);
        Put(req, 8, title);
        Put(req, 16, name);
        Put(req, 40, mode);
        alignas(8) std::uint8_t res[64];
        std::memset(res, 0xEE, sizeof(res));
        const std::int32_t rc = Mount(req, res);
        if (rc == kOk) {
            EXPECT_EQ(Get<std::uint64_t>(res, 16), 0u);
            if (mp != nullptr) {
                *mp = reinterpret_cast<const char*>(res);
            }
            if (status != nullptr) {
                *status = Get<std::uint32_t>(res, 28);
            }
        }
        return rc;
    }
    // Uses the same first three fields as a mount request, in a 32-byte record, and returns
    // Delete's code unchanged.
    std::int32_t DoDelete(const char* name, const char* title = nullptr, std::int32_t user_id = 1) {
        alignas(8) std::uint8_t req[32] = {};
        Put(req, 0, user_id);
        Put(req, 8, title);
        Put(req, 16, name);
        return Delete(req);
    }
    // The host path of a save, or of its sibling .sce_sys folder, for user 1 under the configured
    // title; the name may carry a further path such as "SAVE0/DATA.BIN".
    std::string SaveDir(const char* name) {
        return user + "/savedata/1/KVXX00001/" + name;
    }
    // The names in a save's folder on the host, without hidden ones, in listing order.
    std::vector<std::string> SaveFolderNames(const char* name) {
        // A missing folder gives an empty list. The names are not sorted, so callers compare only
        // with single-name lists.
        std::vector<std::string> names;
        if (DIR* d = ::opendir(SaveDir(name).c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] != '.') {
                    names.emplace_back(e->d_name);
                }
            }
            ::closedir(d);
        }
        return names;
    }

    // Deleted when the test ends; user is the host folder below which the library keeps savedata.
    TempDir tmp;
    std::string user;
};

// Each of the fourteen names must resolve to a function, and a name not in the table, such as the
// Mount3 variant, resolves to null.
TEST_F(SaveTest, ResolverHasFourteenEntries) {
    const char* names[] = {"sceSaveDataInitialize",
                           "sceSaveDataInitialize2",
                           "sceSaveDataInitialize3",
                           "sceSaveDataTerminate",
                           "sceSaveDataMount",
                           "sceSaveDataMount2",
                           "sceSaveDataUmount",
                           "sceSaveDataSetParam",
                           "sceSaveDataSaveIcon",
                           "sceSaveDataDelete",
                           "sceSaveDataDirNameSearch",
                           "sceSaveDataSetupSaveDataMemory",
                           "sceSaveDataGetSaveDataMemory",
                           "sceSaveDataSetSaveDataMemory"};
    for (const char* n : names) {
        EXPECT_NE(runtime_savedata_resolve(n), nullptr) << n;
    }
    EXPECT_EQ(runtime_savedata_resolve("sceSaveDataMount3"), nullptr);
}

// Each call returns kNotInitialized whatever its arguments. Terminate ends the session, so a
// second Terminate fails just as the first one did before Initialize.
TEST_F(SaveTest, EverythingNeedsInitialize) {
    std::uint8_t buf[2048] = {};
    EXPECT_EQ(Terminate(), kNotInitialized);
    EXPECT_EQ(Mount(buf, buf), kNotInitialized);
    EXPECT_EQ(Mount2(buf, buf), kNotInitialized);
    EXPECT_EQ(Umount("/savedata0"), kNotInitialized);
    EXPECT_EQ(SetParam("/savedata0", 1, "x", 1), kNotInitialized);
    EXPECT_EQ(SaveIcon("/savedata0", buf), kNotInitialized);
    EXPECT_EQ(Delete(buf), kNotInitialized);
    EXPECT_EQ(DirNameSearch(buf, buf), kNotInitialized);
    EXPECT_EQ(SetupSaveDataMemory(1, 16, nullptr), kNotInitialized);
    EXPECT_EQ(GetSaveDataMemory(1, buf, 1, 0), kNotInitialized);
    EXPECT_EQ(SetSaveDataMemory(1, buf, 1, 0), kNotInitialized);
    EXPECT_EQ(Initialize(nullptr), kOk);
    EXPECT_EQ(Terminate(), kOk);
    EXPECT_EQ(Terminate(), kNotInitialized);
}

// A valid name is 1 to 31 bytes long, does not start with '.', and contains no "..", slash or
// backslash. A single dot inside, as in "a.b", is allowed, and the title id passes the same rule.
TEST_F(SaveTest, FolderNameRule) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"SAVE0", true},     {"a.b", true},
        {"a", true},         {std::string(31, 'x'), true},
        {"", false},         {std::string(32, 'x'), false},
        {"..x", false},      {"a..b", false},
        {".a", false},       {"a/b", false},
        {"a\\b", false},     {"/abs", false},
        {"\\abs", false},    {"x..", false},
        {"KVXX00001", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValidFolderName(c.name.c_str()), c.ok) << c.name;
    }
    EXPECT_FALSE(ValidFolderName(nullptr));
}

// Mode 0 only opens an existing save. kModeCreate fails with kExists on an existing save and
// otherwise reports status 1. kModeCreateOrOpen reports 0 for an existing save. Any mount of a
// save that is already mounted gives kAlreadyMounted.
TEST_F(SaveTest, MountCodes) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    std::string mp;
    std::uint32_t status = 99;
    EXPECT_EQ(DoMount("SAVE0", 0), kNotFound);
    EXPECT_EQ(DoMount("SAVE0", kModeCreate, &mp, &status), kOk);
    EXPECT_EQ(mp, "/savedata0");
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(DoMount("SAVE0", kModeCreateOrOpen), kAlreadyMounted);
    EXPECT_EQ(Umount("/savedata0"), kOk);
    EXPECT_EQ(DoMount("SAVE0", kModeCreate), kExists);
    EXPECT_EQ(DoMount("SAVE0", kModeCreateOrOpen, &mp, &status), kOk);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Umount(mp.c_str()), kOk);
    EXPECT_EQ(DoMount("SAVE0", kModeReadOnly, &mp, &status), kOk);
    EXPECT_EQ(Umount(mp.c_str()), kOk);
    // User id -1 is refused.
    EXPECT_EQ(DoMount("SAVE0", 0, nullptr, nullptr, nullptr, -1), kBadUser);
    EXPECT_EQ(DoMount(nullptr, kModeCreate), kBadParameter);
    // The last name is 34 bytes long, over the 31-byte limit.
    for (const char* bad : {"..x", "a..b", ".a", "a/b", "0123456789012345678901234567890123"}) {
        EXPECT_EQ(DoMount(bad, kModeCreate), kBadParameter) << bad;
    }
    // The game's title id becomes a folder name too.
    for (const char* bad : {"..", "../../etc", "A/B", "/abs"}) {
        // Title ids are checked with the folder-name rule too; the final check of this test shows
        // that "../../etc" created nothing.
        EXPECT_EQ(DoMount("SAVE0", kModeCreate, nullptr, nullptr, bad), kBadParameter) << bad;
    }
    alignas(8) std::uint8_t req[64] = {};
    // A null result buffer is refused even for a well-formed zeroed request.
    EXPECT_EQ(Mount(req, nullptr), kBadParameter);
    EXPECT_FALSE(Exists(user + "/savedata/1/etc"));
}

// Two threads creating the same new save at once: exactly one creates and mounts it, the
// other is told it exists (never that it is already mounted). Many rounds, each started
// from one spin barrier, so the two existence checks meet inside the race window.
TEST_F(SaveTest, ConcurrentCreateOfOneSaveHasOneWinner) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    // Rounds stop after three failures, which keeps the output short. Each round uses a new name,
    // so no save exists when both threads start.
    constexpr int kRounds = 20;
    int bad_rounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "RACE" + std::to_string(round);
        std::atomic<int> ready{0};
        std::int32_t rc[2] = {-1, -1};
        std::string mp[2];
        // Each thread counts itself in and then spins until both have, so the two mount calls
        // start as close together as the threads allow.
        auto racer = [&](int i) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            rc[i] = DoMount(name.c_str(), kModeCreate, &mp[i]);
        };
        std::thread a(racer, 0);
        std::thread b(racer, 1);
        a.join();
        b.join();
        // Picks the thread that mounted; it is only used once one_winner holds.
        const int winner = rc[0] == kOk ? 0 : 1;
        // True when exactly one of the two calls succeeded.
        const bool one_winner = (rc[0] == kOk) != (rc[1] == kOk);
        // The losing call must report kExists and no other code, such as kAlreadyMounted.
        if (!one_winner || rc[1 - winner] != kExists) {
            ++bad_rounds;
            ADD_FAILURE() << "round " << round << ": " << std::hex << rc[0] << " and " << rc[1];
        }
        // The winner is unmounted each round; with sixteen mount points, twenty rounds would
        // otherwise run out of them.
        for (int i = 0; i < 2; ++i) {
            if (rc[i] == kOk) {
                EXPECT_EQ(Umount(mp[i].c_str()), kOk);
            }
        }
        if (bad_rounds >= 3) {
            break;
        }
    }
    EXPECT_EQ(bad_rounds, 0);
}

// Mounting with create and read-only together reports both in one line. The new save gets a
// param.bin of kParamSize in its sibling .sce_sys folder, zero in its first 1288 bytes and holding
// at 1288 a 64-bit time within five seconds of now.
TEST_F(SaveTest, MountLayoutAndFileAccess) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    std::string mp;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DoMount("SAVE0", kModeCreate | kModeReadOnly, &mp), kOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data 'SAVE0' mounted at /savedata0 (created, read-only)\n");
    EXPECT_TRUE(Exists(SaveDir("SAVE0")));
    const std::string param = ReadFile(SaveDir("SAVE0.sce_sys/param.bin"));
    ASSERT_EQ(param.size(), kParamSize);
    EXPECT_EQ(param.substr(0, 1288), std::string(1288, '\0'));
    EXPECT_NEAR(static_cast<double>(
                    Get<std::int64_t>(reinterpret_cast<const std::uint8_t*>(param.data()), 1288)),
                static_cast<double>(time(nullptr)), 5);

    // A guest write through /savedata0 lands in the save's host folder once the file is closed.
    const int fd =
        runtime_file_open("/savedata0/DATA.BIN", GuestOpen::kWriteOnly | GuestOpen::kCreate);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "save bytes", 10), 10);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(ReadFile(SaveDir("SAVE0/DATA.BIN")), "save bytes");

    // The second form has no title id: the configured one is used.
    alignas(8) std::uint8_t req[32] = {};
    // The Mount2 record holds the user id at 0, a name pointer at 8 and the mode at 24. SAVE0 is
    // still mounted, so the new save gets /savedata1.
    Put<std::int32_t>(req, 0, 1);
    Put(req, 8, "SAVE1");
    Put<std::uint32_t>(req, 24, kModeCreate);
    alignas(8) std::uint8_t res[64];
    ASSERT_EQ(Mount2(req, res), kOk);
    EXPECT_STREQ(reinterpret_cast<const char*>(res), "/savedata1");
    EXPECT_TRUE(Exists(SaveDir("SAVE1.sce_sys/param.bin")));
}

// Sixteen saves take /savedata0 to /savedata15, and a seventeenth is refused with kNoMountPoint.
// After /savedata3 is freed, the next mount gets /savedata3 again.
TEST_F(SaveTest, SixteenMountPoints) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    for (int i = 0; i < 16; ++i) {
        std::string mp;
        ASSERT_EQ(DoMount(("S" + std::to_string(i)).c_str(), kModeCreate, &mp), kOk);
        EXPECT_EQ(mp, "/savedata" + std::to_string(i));
    }
    EXPECT_EQ(DoMount("S16", kModeCreate), kNoMountPoint);
    EXPECT_EQ(Umount("/savedata3"), kOk);
    EXPECT_EQ(Umount("/savedata3"), kNotFound);
    std::string mp;
    EXPECT_EQ(DoMount("S16", kModeCreate, &mp), kOk);
    EXPECT_EQ(mp, "/savedata3");
    // Out-of-range or missing numbers, trailing characters, a path outside savedata and a negative
    // number all give kNotFound, as does null.
    for (const char* bad :
         {"/savedata16", "/savedata", "/savedatax", "/savedata1x", "/data", "", "/savedata-1"}) {
        EXPECT_EQ(Umount(bad), kNotFound) << bad;
    }
    EXPECT_EQ(Umount(nullptr), kNotFound);
}

// Type 1 writes at 0, type 2 at 128, type 3 at 256, and type 4 writes a 32-bit value at 1280. The
// size caps what is copied: 8 bytes of the subtitle leave "Subtitle", and 2000 bytes of detail
// leave 1023. Type 4 needs exactly 4 bytes; type 0 with 4 bytes, type 5 and null data are refused.
TEST_F(SaveTest, SetParamTypesAndFailures) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(DoMount("SAVE0", kModeCreate), kOk);
    EXPECT_EQ(SetParam("/savedata0", 1, "My Title", 100), kOk);
    EXPECT_EQ(SetParam("/savedata0", 2, "Subtitle that is cut", 8), kOk);
    const std::string long_detail(2000, 'd');
    EXPECT_EQ(SetParam("/savedata0", 3, long_detail.c_str(), long_detail.size()), kOk);
    const std::uint32_t up = 0xA1B2C3D4;
    EXPECT_EQ(SetParam("/savedata0", 4, &up, 4), kOk);
    EXPECT_EQ(SetParam("/savedata0", 4, &up, 3), kBadParameter);
    EXPECT_EQ(SetParam("/savedata0", 0, &up, 4), kBadParameter);
    EXPECT_EQ(SetParam("/savedata0", 5, &up, 4), kBadParameter);
    EXPECT_EQ(SetParam("/savedata0", 1, nullptr, 4), kBadParameter);
    EXPECT_EQ(SetParam("/savedata1", 1, "x", 1), kNotMounted);

    const std::string p = ReadFile(SaveDir("SAVE0.sce_sys/param.bin"));
    ASSERT_EQ(p.size(), kParamSize);
    const auto* r = reinterpret_cast<const std::uint8_t*>(p.data());
    EXPECT_STREQ(p.c_str(), "My Title");
    EXPECT_STREQ(p.c_str() + 128, "Subtitle");
    EXPECT_EQ(std::strlen(p.c_str() + 256), 1023u);
    EXPECT_EQ(Get<std::uint32_t>(r, 1280), up);
    // The 4 bytes after the user value stay zero.
    EXPECT_EQ(Get<std::uint32_t>(r, 1284), 0u);

    // A write that fails is reported and leaves the old record whole.
    g_fail_suffix = "param.bin";
    // A failure at any of the four write stages returns kHostFileError, leaves param.bin byte for
    // byte as before and leaves no param.bin.tmp behind.
    for (auto stage : {Kv8Fs::WriteStage::OpenTemp, Kv8Fs::WriteStage::Write,
                       Kv8Fs::WriteStage::Sync, Kv8Fs::WriteStage::Rename}) {
        g_fail_stage = stage;
        EXPECT_EQ(SetParam("/savedata0", 1, "Other", 5), kHostFileError);
        EXPECT_EQ(ReadFile(SaveDir("SAVE0.sce_sys/param.bin")), p);
        EXPECT_FALSE(Exists(SaveDir("SAVE0.sce_sys/param.bin.tmp")));
    }
    g_fail_suffix.clear();

    // Type 0 replaces the whole record.
    std::vector<std::uint8_t> whole(kParamSize, 'w');
    // Type 0 takes a full kParamSize record and stores its first 1288 bytes as given.
    EXPECT_EQ(SetParam("/savedata0", 0, whole.data(), whole.size()), kOk);
    EXPECT_EQ(ReadFile(SaveDir("SAVE0.sce_sys/param.bin")).substr(0, 1288), std::string(1288, 'w'));
}

// The icon record holds the data pointer at 0, the game's buffer size at 8 and the data size at
// 16; the data is written to icon0.png in the .sce_sys folder.
TEST_F(SaveTest, SaveIcon) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(DoMount("SAVE0", kModeCreate), kOk);
    const std::string png = "\x89PNG\r\n\x1a\n-icon-";
    alignas(8) std::uint8_t icon[24] = {};
    Put<const void*>(icon, 0, png.data());
    Put<std::size_t>(icon, 8, 4096);
    Put<std::size_t>(icon, 16, png.size());
    EXPECT_EQ(SaveIcon("/savedata0", icon), kOk);
    EXPECT_EQ(ReadFile(SaveDir("SAVE0.sce_sys/icon0.png")), png);
    EXPECT_EQ(SaveIcon("/savedata5", icon), kNotMounted);
    EXPECT_EQ(SaveIcon("/savedata0", nullptr), kBadParameter);
    alignas(8) std::uint8_t empty[24] = {};
    // An all-zero record, with no data pointer and no sizes, is refused.
    EXPECT_EQ(SaveIcon("/savedata0", empty), kBadParameter);
    // With the Write stage of icon0.png failing, the call reports kHostFileError and the first
    // icon stays on disk.
    g_fail_suffix = "icon0.png";
    g_fail_stage = Kv8Fs::WriteStage::Write;
    const std::string other = "other";
    Put<const void*>(icon, 0, other.data());
    Put<std::size_t>(icon, 16, other.size());
    EXPECT_EQ(SaveIcon("/savedata0", icon), kHostFileError);
    EXPECT_EQ(ReadFile(SaveDir("SAVE0.sce_sys/icon0.png")), png);
}

// The game's icon record is read as given: a data size beyond the largest icon, or beyond the
// game's buffer, is refused through the export, and the icon on disk stays.
TEST_F(SaveTest, SaveIconRefusesOversizedData) {
    using Export = std::int32_t (*)(const char*, const void*);
    // Cast to the export's signature, so the calls go through the entry the resolver hands out.
    const auto save_icon =
        reinterpret_cast<Export>(runtime_savedata_resolve("sceSaveDataSaveIcon"));
    ASSERT_NE(save_icon, nullptr);
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(DoMount("SAVE0", kModeCreate), kOk);
    // The first case writes this icon, so every later case must leave exactly these bytes on disk.
    const std::string largest(kIconMaxBytes, 'i');
    const struct {
        std::size_t buffer_size;
        std::size_t data_size;
        std::int32_t result;
    } cases[] = {
        {kIconMaxBytes, kIconMaxBytes, kOk},
        {kIconMaxBytes, kIconMaxBytes + 1, kBadParameter},
        {kIconMaxBytes, std::size_t{1} << 40, kBadParameter},
        {kIconMaxBytes, SIZE_MAX, kBadParameter},
        // More data than the game's buffer holds.
        {4096, 4097, kBadParameter},
        {0, 1, kBadParameter},
    };
    // A data size of exactly kIconMaxBytes is accepted. One byte more, 2^40 or SIZE_MAX is
    // refused, and so is a data size larger than the buffer size, down to one byte with an empty
    // buffer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_size);
        alignas(8) std::uint8_t icon[24] = {};
        Put<const void*>(icon, 0, largest.data());
        Put<std::size_t>(icon, 8, c.buffer_size);
        Put<std::size_t>(icon, 16, c.data_size);
        EXPECT_EQ(save_icon("/savedata0", icon), c.result);
        EXPECT_TRUE(ReadFile(SaveDir("SAVE0.sce_sys/icon0.png")) == largest) << "icon changed";
    }
}

// A mounted save cannot be deleted and keeps its files. Once it is unmounted, deleting removes the
// save folder and its .sce_sys sibling, and a second delete gives kNotFound. Names or titles that
// would leave the folder are refused, while savedata itself remains.
TEST_F(SaveTest, DeleteRefusesMountedSaves) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(DoMount("SAVE0", kModeCreate), kOk);
    WriteFile(SaveDir("SAVE0/DATA.BIN"), "x");
    EXPECT_EQ(DoDelete("SAVE0"), kAlreadyMounted);
    EXPECT_TRUE(Exists(SaveDir("SAVE0/DATA.BIN")));
    EXPECT_EQ(Umount("/savedata0"), kOk);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DoDelete("SAVE0"), kOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: save data 'SAVE0' deleted\n");
    EXPECT_FALSE(Exists(SaveDir("SAVE0")));
    EXPECT_FALSE(Exists(SaveDir("SAVE0.sce_sys")));
    EXPECT_EQ(DoDelete("SAVE0"), kNotFound);
    EXPECT_EQ(DoDelete(".."), kBadParameter);
    EXPECT_EQ(DoDelete("SAVE0", "../.."), kBadParameter);
    EXPECT_EQ(Delete(nullptr), kBadParameter);
    EXPECT_EQ(DoDelete(nullptr), kBadParameter);
    EXPECT_TRUE(Exists(user + "/savedata"));
}

// The game unmounts a save with a file still open and deletes it: the save made again under
// the same name starts empty and usable, and the old descriptor never reaches it.
TEST_F(SaveTest, DeletedSaveLetsGoOfItsOpenFiles) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    std::string mp;
    ASSERT_EQ(DoMount("SAVE0", kModeCreate, &mp), kOk);
    const std::string file = mp + "/DATA.BIN";
    // This descriptor stays open through the unmount, the delete and the re-creation below.
    const int old_fd = runtime_file_open(file.c_str(), GuestOpen::kWriteOnly | GuestOpen::kCreate |
                                                           GuestOpen::kTruncate);
    ASSERT_GE(old_fd, 3);
    EXPECT_EQ(runtime_file_write(old_fd, "old", 3), 3);
    ASSERT_EQ(Umount(mp.c_str()), kOk);
    ASSERT_EQ(DoDelete("SAVE0"), kOk);
    std::uint32_t status = 0;
    // Status 1 shows that the save was created anew, not reopened.
    ASSERT_EQ(DoMount("SAVE0", kModeCreate, &mp, &status), kOk);
    EXPECT_EQ(status, 1u); // created
    const std::string again = mp + "/DATA.BIN";
    std::uint8_t record[kGuestStatSize];
    // The bytes written through old_fd never reached the new save.
    EXPECT_EQ(runtime_file_stat(again.c_str(), record), -ENOENT);
    const int dir = runtime_file_open(mp.c_str(), GuestOpen::kDirectory);
    ASSERT_GE(dir, 3);
    std::vector<std::uint8_t> listing(4096);
    std::vector<std::string> names;
    // Each getdents record is read as laid out here: a 16-bit record length at offset 4, a name
    // length byte at 7 and the name from 8. The offset advances by the record length.
    for (std::int64_t n;
         (n = runtime_file_getdents(dir, listing.data(), listing.size(), nullptr)) > 0;) {
        for (std::int64_t off = 0; off < n; off += Get<std::uint16_t>(listing.data() + off, 4)) {
            const std::string name(reinterpret_cast<char*>(listing.data() + off + 8),
                                   listing[off + 7]);
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
    }
    EXPECT_EQ(runtime_file_close(dir), 0);
    // Apart from "." and "..", nothing may be listed.
    EXPECT_TRUE(names.empty()) << names.front();
    const int fd = runtime_file_open(again.c_str(), GuestOpen::kWriteOnly | GuestOpen::kCreate);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "new", 3), 3);
    EXPECT_EQ(runtime_file_close(fd), 0);
    // The stale write succeeds, but its close must not replace the new file: the host file stays
    // "new" and no other file appears.
    EXPECT_EQ(runtime_file_write(old_fd, "stale", 5), 5);
    EXPECT_EQ(runtime_file_close(old_fd), 0);
    EXPECT_EQ(ReadFile(SaveDir("SAVE0/DATA.BIN")), "new");
    EXPECT_EQ(SaveFolderNames("SAVE0"), std::vector<std::string>{"DATA.BIN"});
}

// '%' matches any run of characters, including none, and '_' matches exactly one. Every other
// character matches only itself, case included, and the pattern must cover the whole name.
TEST_F(SaveTest, PatternMatchTable) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"SAVE%", "SAVE", true},
        {"SAVE%", "SAVE12", true},
        {"SAVE%", "save1", false},
        {"SAVE_", "SAVE1", true},
        {"SAVE_", "SAVE", false},
        {"SAVE_", "SAVE12", false},
        {"%", "", true},
        {"%1", "A1B1", true},
        {"%1", "A1B", false},
        {"A%B%C", "AxxBxxC", true},
        {"A%B%C", "AxxCxxB", false},
        {"_%_", "ab", true},
        {"_%_", "a", false},
        {"%%", "x", true},
        {"ABC", "ABC", true},
        {"ABC", "ABCD", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PatternMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
    }
}

// Five saves are made in shuffled order with user values 49 down to 45. OTHER stays mounted with
// no user value set, and a hidden folder sits beside them.
TEST_F(SaveTest, SearchCountsSortsAndFills) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    const char* names[] = {"SAVE3", "SAVE1", "SAVE4", "SAVE0", "SAVE2"};
    std::uint32_t up = 50;
    for (const char* n : names) {
        std::string mp;
        ASSERT_EQ(DoMount(n, kModeCreate, &mp), kOk);
        --up;
        ASSERT_EQ(SetParam(mp.c_str(), 4, &up, 4),
                  kOk); // SAVE3 49, SAVE1 48, SAVE4 47, SAVE0 46, SAVE2 45
        ASSERT_EQ(Umount(mp.c_str()), kOk);
    }
    ASSERT_EQ(DoMount("OTHER", kModeCreate), kOk);
    WriteFile(SaveDir(".hidden/x"), "x");

    // The condition holds the user id at 0, the pattern at 16, the sort key at 24 and the order at
    // 28. The result holds the hit count at 0, names at 8, the capacity at 16, the filled count at
    // 20, params at 24 and infos at 32. Names take 32 bytes each and infos 48; each info must hold
    // 32768 and 16384, and only OTHER has no user value.
    auto search = [&](const char* pattern, std::uint32_t key, std::uint32_t order,
                      std::uint32_t cap, std::vector<std::string>& got, std::uint32_t& hits) {
        alignas(8) std::uint8_t cond[32] = {};
        Put<std::int32_t>(cond, 0, 1);
        Put(cond, 16, pattern);
        Put(cond, 24, key);
        Put(cond, 28, order);
        std::vector<char> names_buf(32 * 8, 'X');
        std::vector<std::uint8_t> params(kParamSize * 8);
        std::vector<std::uint8_t> infos(48 * 8, 0xEE);
        alignas(8) std::uint8_t res[40] = {};
        Put(res, 8, names_buf.data());
        Put(res, 16, cap);
        Put(res, 24, params.data());
        Put(res, 32, infos.data());
        EXPECT_EQ(DirNameSearch(cond, res), kOk);
        hits = Get<std::uint32_t>(res, 0);
        const auto set = Get<std::uint32_t>(res, 20);
        got.clear();
        for (std::uint32_t i = 0; i < set; ++i) {
            got.emplace_back(names_buf.data() + i * 32);
            EXPECT_EQ(Get<std::uint64_t>(infos.data() + i * 48, 0), 32768u);
            EXPECT_EQ(Get<std::uint64_t>(infos.data() + i * 48, 8), 16384u);
            EXPECT_EQ(Get<std::uint32_t>(params.data() + i * kParamSize, 1280) != 0,
                      got.back() != "OTHER");
        }
    };
    std::vector<std::string> got;
    std::uint32_t hits = 0;
    // With capacity 2, all five hits are counted, but only the first two by name are filled in.
    search("SAVE%", 0, 0, 2, got, hits);
    EXPECT_EQ(hits, 5u);
    EXPECT_EQ(got, (std::vector<std::string>{"SAVE0", "SAVE1"}));
    // Order 1 reverses the name order.
    search("SAVE%", 0, 1, 8, got, hits);
    EXPECT_EQ(got, (std::vector<std::string>{"SAVE4", "SAVE3", "SAVE2", "SAVE1", "SAVE0"}));
    // Key 1 sorts by user value: SAVE2 45, SAVE0 46, SAVE4 47, SAVE1 48, SAVE3 49.
    search("SAVE%", 1, 0, 8, got, hits); // by user parameter
    EXPECT_EQ(got, (std::vector<std::string>{"SAVE2", "SAVE0", "SAVE4", "SAVE1", "SAVE3"}));
    // There are six hits: the five SAVE folders and OTHER, which sorts first because 'O' is below
    // 'S'.
    search(nullptr, 0, 0, 8, got, hits); // no pattern: everything but system and hidden folders
    EXPECT_EQ(hits, 6u);
    EXPECT_EQ(got.front(), "OTHER");
    search("NOPE%", 0, 0, 8, got, hits);
    EXPECT_EQ(hits, 0u);

    // A title folder that does not exist yields no hits and success.
    alignas(8) std::uint8_t cond[32] = {};
    // User 7 has no folder under savedata.
    Put<std::int32_t>(cond, 0, 7);
    alignas(8) std::uint8_t res[40] = {};
    EXPECT_EQ(DirNameSearch(cond, res), kOk);
    EXPECT_EQ(Get<std::uint32_t>(res, 0), 0u);
    // A null condition is refused.
    EXPECT_EQ(DirNameSearch(nullptr, res), kBadParameter);
}

// A dropped journal record: no file content, or a cleared magic.
bool JournalDropped(const std::string& journal) {
    // Either form counts as dropped, so the test does not depend on how a record is dropped.
    return journal.size() < 8 || journal.substr(0, 8) == std::string(8, '\0');
}

// Before setup, a read gives kMemoryNotReady and a size of zero is refused. Setup creates a
// .memory folder beside the title folder, holding memory.dat filled with zeros to the given size
// and a param.bin from the given record.
TEST_F(SaveTest, SaveDataMemory) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    char buf[64] = {};
    EXPECT_EQ(GetSaveDataMemory(1, buf, 1, 0), kMemoryNotReady);
    EXPECT_EQ(SetupSaveDataMemory(1, 0, nullptr), kBadParameter);
    std::vector<std::uint8_t> param(kParamSize, 0);
    std::memcpy(param.data(), "Memory title", 12);
    testing::internal::CaptureStdout();
    ASSERT_EQ(SetupSaveDataMemory(1, 32, param.data()), kOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data memory ready (32 bytes)\n");
    const std::string dir = user + "/savedata/1/KVXX00001.memory";
    EXPECT_EQ(ReadFile(dir + "/memory.dat"), std::string(32, '\0'));
    EXPECT_EQ(ReadFile(dir + "/param.bin").substr(0, 12), "Memory title");
    // "hello" lands at bytes 10 to 14, so reading 7 bytes from 9 gives a zero, then hello, then a
    // zero.
    EXPECT_EQ(SetSaveDataMemory(1, "hello", 5, 10), kOk);
    EXPECT_EQ(GetSaveDataMemory(1, buf, 7, 9), kOk);
    EXPECT_EQ(std::string(buf, 7), std::string("\0hello\0", 7));
    // Each access must fit inside the 32 bytes: offset 32 with length 1 would end at 33. Reading
    // 33 bytes from 0, a negative offset and null data are refused, while offset 31 with length 1
    // writes the last byte.
    EXPECT_EQ(SetSaveDataMemory(1, "x", 1, 32), kBadParameter); // offset = size, length 1
    EXPECT_EQ(SetSaveDataMemory(1, "x", 1, -1), kBadParameter);
    EXPECT_EQ(GetSaveDataMemory(1, buf, 33, 0), kBadParameter);
    EXPECT_EQ(SetSaveDataMemory(1, nullptr, 1, 0), kBadParameter);
    EXPECT_EQ(SetSaveDataMemory(1, "y", 1, 31), kOk);
    // A write that fails before its journal is whole leaves the old bytes; one that fails
    // while going into the file is finished from the journal by the next use.
    const std::string before = ReadFile(dir + "/memory.dat");
    g_fail_suffix = "memory.dat.journal";
    // before already includes the "y" at 31. If the journal's Write or Sync stage fails, the call
    // reports kHostFileError, and both memory.dat and the bytes read back stay as before.
    for (auto stage : {Kv8Fs::WriteStage::Write, Kv8Fs::WriteStage::Sync}) {
        g_fail_stage = stage;
        EXPECT_EQ(SetSaveDataMemory(1, "zzzz", 4, 0), kHostFileError);
        EXPECT_EQ(ReadFile(dir + "/memory.dat"), before);
        EXPECT_EQ(GetSaveDataMemory(1, buf, 4, 0), kOk);
        EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    }
    g_fail_suffix = "memory.dat";
    // If the step that applies the journal to memory.dat fails, an error is reported and the file
    // keeps its old bytes. The journal is whole, though, so the next read finishes the write
    // first, returns zzzz, and the journal is then dropped.
    g_fail_stage = Kv8Fs::WriteStage::Apply;
    EXPECT_EQ(SetSaveDataMemory(1, "zzzz", 4, 0), kHostFileError);
    EXPECT_EQ(ReadFile(dir + "/memory.dat"), before);
    g_fail_suffix.clear();
    EXPECT_EQ(GetSaveDataMemory(1, buf, 4, 0), kOk);
    EXPECT_EQ(std::string(buf, 4), "zzzz");
    EXPECT_TRUE(JournalDropped(ReadFile(dir + "/memory.dat.journal")));
    // With the zeros put back, memory.dat equals before again.
    ASSERT_EQ(SetSaveDataMemory(1, std::string(4, '\0').data(), 4, 0), kOk);
    // A longer file keeps its length; a later setup with a larger size extends it.
    ASSERT_EQ(SetupSaveDataMemory(1, 16, nullptr), kOk);
    // A setup smaller than the file does not shorten it; a larger one extends it to 40 bytes and
    // keeps the first 32.
    EXPECT_EQ(ReadFile(dir + "/memory.dat").size(), 32u);
    ASSERT_EQ(SetupSaveDataMemory(1, 40, nullptr), kOk);
    EXPECT_EQ(ReadFile(dir + "/memory.dat").substr(0, 32), before);
    EXPECT_EQ(ReadFile(dir + "/memory.dat").size(), 40u);
    testing::internal::CaptureStdout();
    // Only the shape of the report is checked, since the counts depend on earlier calls.
    runtime_savedata_report();
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::MatchesRegex("Runtime: save data mounts=[0-9]+, memory writes=[0-9]+\n"));
}

// What a crash leaves in the journal: a whole record is finished when the memory is set
// up next; a torn one (cut short, or with bytes that do not match its checksum) is ignored.
TEST_F(SaveTest, SaveDataMemoryJournalAtTheNextSetup) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(SetupSaveDataMemory(1, 64, nullptr), kOk);
    ASSERT_EQ(SetSaveDataMemory(1, "abcdefgh", 8, 20), kOk);
    const std::string dir = user + "/savedata/1/KVXX00001.memory";
    // A write that succeeds drops its journal.
    EXPECT_TRUE(JournalDropped(ReadFile(dir + "/memory.dat.journal"))); // after each write
    // Record the journal of a second write without letting it reach the file.
    g_fail_suffix = "memory.dat";
    g_fail_stage = Kv8Fs::WriteStage::Apply;
    // The apply stage fails, so the journal holds a whole record for "WXYZ" at 22, while
    // memory.dat still has abcdefgh at 20.
    ASSERT_EQ(SetSaveDataMemory(1, "WXYZ", 4, 22), kHostFileError);
    g_fail_suffix.clear();
    // The record is a 32-byte header followed by the 4 data bytes; only those 36 bytes are kept.
    const std::string journal = ReadFile(dir + "/memory.dat.journal").substr(0, 32 + 4);
    ASSERT_EQ(journal.size(), 32u + 4);
    const std::string old_data = ReadFile(dir + "/memory.dat");
    EXPECT_EQ(old_data.substr(20, 8), "abcdefgh");

    struct Case {
        const char* what;
        std::string journal;
        const char* expected;
    } cases[] = {
        {"whole", journal, "abWXYZgh"},
        {"cut short", journal.substr(0, journal.size() - 1), "abcdefgh"},
        {"bytes changed", journal.substr(0, 32) + "WXYz", "abcdefgh"},
        {"header only", journal.substr(0, 32), "abcdefgh"},
        {"empty", "", "abcdefgh"},
    };
    // Each case restores the old file, writes the chosen journal and starts a fresh session. Only
    // the whole record changes bytes 22 to 25, giving abWXYZgh. A record one byte short, one with
    // a data byte changed, a header alone and an empty journal all leave abcdefgh. In every case
    // the file keeps its 64 bytes and the journal ends up dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetForTests();
        runtime_savedata_configure("KVXX00001");
        WriteFile(dir + "/memory.dat", old_data);
        WriteFile(dir + "/memory.dat.journal", c.journal);
        ASSERT_EQ(Initialize(nullptr), kOk);
        ASSERT_EQ(SetupSaveDataMemory(1, 64, nullptr), kOk);
        EXPECT_EQ(ReadFile(dir + "/memory.dat").substr(20, 8), c.expected);
        EXPECT_EQ(ReadFile(dir + "/memory.dat").size(), 64u);
        EXPECT_TRUE(JournalDropped(ReadFile(dir + "/memory.dat.journal")));
    }
}

// Writes of 64 KiB into a 1 MiB memory file, killed at varying moments: after each kill
// the next setup leaves the written range wholly old or wholly new, never a mix, and the
// rest of the file untouched.
TEST_F(SaveTest, KillDuringSaveDataMemoryWriteLeavesOldOrNew) {
    constexpr std::size_t kSize = 1 << 20, kRange = 64 * 1024, kOffset = 300000;
    // The number sits at bytes 1 to 8, so the whole 64 KiB range can be rebuilt from it and
    // compared byte for byte.
    auto version = [&](int v) {
        std::string data(kRange, static_cast<char>('A' + v % 26));
        std::snprintf(data.data(), 16, "v%08d", v);
        data[9] = '.'; // snprintf's terminator replaced: the bytes are all the version's
        return data;
    };
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(SetupSaveDataMemory(1, kSize, nullptr), kOk);
    // Version 0 is written first, so the range is never all zeros.
    ASSERT_EQ(SetSaveDataMemory(1, version(0).data(), kRange, kOffset), kOk);
    const std::string dir = user + "/savedata/1/KVXX00001.memory";
    int newest = 0;
    int start = 1;
    for (int delay_us : {300, 900, 1700, 2600, 4000, 6000, 9000, 13000, 18000, 25000}) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child writes versions without end and reports only the first. A failed write exits
        // with 2, which the parent sees as an early exit.
        if (pid == 0) {
            ::close(progress[0]);
            for (int v = start;; ++v) {
                if (SetSaveDataMemory(1, version(v).data(), kRange, kOffset) != kOk) {
                    ::_exit(2);
                }
                if (v == start) {
                    (void)!::write(progress[1], "1", 1);
                }
            }
        }
        ::close(progress[1]);
        // Waits up to 30 seconds for the first completed write, then kills after a delay that
        // grows each round.
        pollfd pfd{progress[0], POLLIN, 0};
        ::poll(&pfd, 1, 30000);
        ::close(progress[0]);
        ::usleep(static_cast<useconds_t>(delay_us));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
        // The next run: setup finishes or drops what the kill left.
        ResetForTests();
        // Resetting and configuring again starts a fresh session, whose setup must finish or drop
        // whatever the kill left.
        runtime_savedata_configure("KVXX00001");
        ASSERT_EQ(Initialize(nullptr), kOk);
        ASSERT_EQ(SetupSaveDataMemory(1, kSize, nullptr), kOk);
        const std::string data = ReadFile(dir + "/memory.dat");
        ASSERT_EQ(data.size(), kSize);
        const std::string range = data.substr(kOffset, kRange);
        // The number read from the range must rebuild the whole range, so any mix of two versions
        // fails here.
        const int v = std::atoi(range.substr(1, 8).c_str());
        ASSERT_EQ(range, version(v)) << "a mix after " << delay_us << " us";
        // Bytes outside the written range must still be the zeros from the first setup.
        EXPECT_EQ(data.substr(0, kOffset), std::string(kOffset, '\0'));
        EXPECT_EQ(data.substr(kOffset + kRange), std::string(kSize - kOffset - kRange, '\0'));
        EXPECT_GE(v, newest);
        newest = v;
        // The next child starts 1000 above the version found, so a later round can show a smaller
        // number only if data went back.
        start = v + 1000;
    }
    EXPECT_GT(newest, 0) << "no write completed; the test proves nothing";
}

// A title that is not a valid folder name prints a message and falls back to "UNKNOWN". A 17-byte
// title keeps only its first 15 bytes, and an empty title leaves the current one in place.
TEST_F(SaveTest, ConfiguredTitleIsCheckedAsAFolderName) {
    ResetForTests();
    testing::internal::CaptureStdout();
    runtime_savedata_configure("../../etc");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not a valid folder name"),
              std::string::npos);
    EXPECT_STREQ(TitleId(), "UNKNOWN");
    runtime_savedata_configure("CUSA0000112345678"); // kept to 15 bytes
    EXPECT_STREQ(TitleId(), "CUSA00001123456");
    runtime_savedata_configure("");
    EXPECT_STREQ(TitleId(), "CUSA00001123456");
}

// ---- game save files written through the file system ----

TEST_F(SaveTest, SaveFilesAreReplacedOnlyWhenClosed) {
    // A truncating write does not reach the save file until close, so the host reads the old
    // contents until then.
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(DoMount("SAVE0", kModeCreate), kOk);
    WriteFile(SaveDir("SAVE0/DATA.BIN"), "old contents");
    const int fd =
        runtime_file_open("/savedata0/DATA.BIN", GuestOpen::kWriteOnly | GuestOpen::kTruncate);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "new", 3), 3);
    EXPECT_EQ(ReadFile(SaveDir("SAVE0/DATA.BIN")), "old contents"); // not yet
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(ReadFile(SaveDir("SAVE0/DATA.BIN")), "new");

    // Update in place without truncation keeps the rest of the file.
    const int rw = runtime_file_open("/savedata0/DATA.BIN", GuestOpen::kReadWrite);
    // Without truncation the file is updated in place: three bytes are read, then "er" is written
    // at offset 3.
    ASSERT_GE(rw, 3);
    char b[3];
    EXPECT_EQ(runtime_file_read(rw, b, 3), 3);
    EXPECT_EQ(std::string(b, 3), "new");
    EXPECT_EQ(runtime_file_write(rw, "er", 2), 2);
    EXPECT_EQ(runtime_file_close(rw), 0);
    EXPECT_EQ(ReadFile(SaveDir("SAVE0/DATA.BIN")), "newer");

    const int ap =
        runtime_file_open("/savedata0/DATA.BIN", GuestOpen::kWriteOnly | GuestOpen::kAppend);
    EXPECT_EQ(runtime_file_write(ap, "!", 1), 1);
    EXPECT_EQ(runtime_file_close(ap), 0);
    EXPECT_EQ(ReadFile(SaveDir("SAVE0/DATA.BIN")), "newer!");

    // An exclusive create of an existing file gives -EEXIST, and opening a missing file without
    // create gives -ENOENT.
    EXPECT_EQ(runtime_file_open("/savedata0/DATA.BIN",
                                GuestOpen::kWriteOnly | GuestOpen::kCreate | GuestOpen::kExclusive),
              -EEXIST);
    EXPECT_EQ(runtime_file_open("/savedata0/NONE.BIN", GuestOpen::kWriteOnly), -ENOENT);

    // A failed replacement is reported at close and the old file stays.
    g_fail_suffix = "DATA.BIN";
    // With the Sync or Rename stage of DATA.BIN failing, writes still succeed, but close returns
    // -EIO and the file keeps its old contents.
    for (auto stage : {Kv8Fs::WriteStage::Sync, Kv8Fs::WriteStage::Rename}) {
        g_fail_stage = stage;
        const int w =
            runtime_file_open("/savedata0/DATA.BIN", GuestOpen::kWriteOnly | GuestOpen::kTruncate);
        ASSERT_GE(w, 3);
        EXPECT_EQ(runtime_file_write(w, "lost", 4), 4);
        EXPECT_EQ(runtime_file_close(w), -EIO);
        EXPECT_EQ(ReadFile(SaveDir("SAVE0/DATA.BIN")), "newer!");
    }
    g_fail_suffix.clear();
    // The failed attempts left no temporary file behind.
    EXPECT_EQ(SaveFolderNames("SAVE0"), std::vector<std::string>{"DATA.BIN"});
}

TEST_F(SaveTest, StaleTemporaryFilesAreRemovedAtMount) {
    // Files named with ".kv8w", digits and ".tmp", in the save folder or a subfolder, are removed
    // at the next mount, as is param.bin.tmp in .sce_sys. notes.tmp and a name with letters after
    // kv8w are kept.
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(DoMount("SAVE0", kModeCreate), kOk);
    ASSERT_EQ(Umount("/savedata0"), kOk);
    WriteFile(SaveDir("SAVE0/DATA.BIN.kv8w12.tmp"), "half");
    WriteFile(SaveDir("SAVE0/sub/X.kv8w3.tmp"), "half");
    WriteFile(SaveDir("SAVE0/notes.tmp"), "game's own");
    WriteFile(SaveDir("SAVE0/a.kv8wx.tmp"), "not ours");
    WriteFile(SaveDir("SAVE0.sce_sys/param.bin.tmp"), "half");
    ASSERT_EQ(DoMount("SAVE0", kModeCreateOrOpen), kOk);
    EXPECT_FALSE(Exists(SaveDir("SAVE0/DATA.BIN.kv8w12.tmp")));
    EXPECT_FALSE(Exists(SaveDir("SAVE0/sub/X.kv8w3.tmp")));
    EXPECT_FALSE(Exists(SaveDir("SAVE0.sce_sys/param.bin.tmp")));
    EXPECT_TRUE(Exists(SaveDir("SAVE0/notes.tmp")));
    EXPECT_TRUE(Exists(SaveDir("SAVE0/a.kv8wx.tmp")));
}

// A save of 256 KiB whose every byte after the header names its version.
std::string Version(int v) {
    // The header "v%08d" is nine characters, so a version is 9 + 256 KiB bytes long.
    char head[16];
    std::snprintf(head, sizeof(head), "v%08d", v);
    return std::string(head) + std::string(256 * 1024, static_cast<char>('a' + v % 26));
}

// Rejects any length or first byte a version cannot have, then rebuilds the version from its
// number and compares every byte. *v is set only after the length and first byte pass.
bool IsWholeVersion(const std::string& data, int* v) {
    if (data.size() != 9 + 256 * 1024 || data[0] != 'v') {
        return false;
    }
    *v = std::atoi(data.substr(1, 8).c_str());
    return data == Version(*v);
}

// Bytes the game synced survive the host being killed right after: the next mount finds them
// in the file, not only in a temporary copy that it removes.
TEST_F(SaveTest, KillAfterFsyncKeepsTheSyncedSave) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(DoMount("SAVE0", kModeCreate), kOk);
    WriteFile(SaveDir("SAVE0/SAVE.DAT"), "old save");
    // Resolved by name, so the sync goes through the same entry the game resolves.
    const auto fsync_entry =
        reinterpret_cast<std::int64_t (*)(int)>(runtime_file_resolve("sceKernelFsync"));
    ASSERT_NE(fsync_entry, nullptr);
    int synced[2];
    ASSERT_EQ(::pipe(synced), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child writes and syncs through the guest file system, tells the parent, then waits with
    // the descriptor still open until it is killed. Exit code 2 marks a failed open, write or
    // sync.
    if (pid == 0) {
        ::close(synced[0]);
        const int fd =
            runtime_file_open("/savedata0/SAVE.DAT", GuestOpen::kWriteOnly | GuestOpen::kTruncate);
        if (fd < 0 || runtime_file_write(fd, "synced save", 11) != 11 || fsync_entry(fd) != 0) {
            ::_exit(2);
        }
        (void)!::write(synced[1], "1", 1);
        for (;;) {
            ::pause(); // killed here, the descriptor still open
        }
    }
    ::close(synced[1]);
    char c = 0;
    // Blocks until the sync is done, so the kill comes strictly after it.
    ASSERT_EQ(::read(synced[0], &c, 1), 1);
    ::close(synced[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(Umount("/savedata0"), kOk);
    // The synced bytes must be in SAVE.DAT itself, since the remount removes any temporary copy.
    ASSERT_EQ(DoMount("SAVE0", kModeCreateOrOpen), kOk); // removes what the kill left
    EXPECT_EQ(ReadFile(SaveDir("SAVE0/SAVE.DAT")), "synced save");
}

TEST_F(SaveTest, KillDuringSaveLeavesAValidFile) {
    ASSERT_EQ(Initialize(nullptr), kOk);
    ASSERT_EQ(DoMount("SAVE0", kModeCreate), kOk);
    // Version 0 gives a whole file to start from.
    WriteFile(SaveDir("SAVE0/SAVE.DAT"), Version(0));
    int newest_seen = 0;
    const int delays_ms[] = {2, 5, 9, 14, 20, 27, 35, 44, 54, 65, 77, 90};
    int start = 1;
    for (int delay : delays_ms) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child saves versions in 4096-byte writes and closes each file, and every fourth
        // version also sets the user value. Exit codes 2, 3 and 4 mark a failed open, close or
        // param write.
        if (pid == 0) {
            ::close(progress[0]);
            for (int v = start;; ++v) {
                const std::string data = Version(v);
                const int fd = runtime_file_open("/savedata0/SAVE.DAT", GuestOpen::kWriteOnly |
                                                                            GuestOpen::kCreate |
                                                                            GuestOpen::kTruncate);
                if (fd < 0) {
                    ::_exit(2);
                }
                for (std::size_t off = 0; off < data.size(); off += 4096) {
                    runtime_file_write(fd, data.data() + off,
                                       std::min<std::size_t>(4096, data.size() - off));
                }
                if (runtime_file_close(fd) != 0) {
                    ::_exit(3);
                }
                const std::uint32_t up = static_cast<std::uint32_t>(v);
                if (v % 4 == 0 && SetParam("/savedata0", 4, &up, 4) != kOk) {
                    ::_exit(4);
                }
                if (v == start) {
                    (void)!::write(progress[1], "1", 1); // one save completed
                }
            }
        }
        ::close(progress[1]);
        // Wait for the first completed save (however slow the disk), then
        // kill at a varying moment of the following ones.
        pollfd pfd{progress[0], POLLIN, 0};
        ::poll(&pfd, 1, 30000);
        ::close(progress[0]);
        ::usleep(delay * 1000);
        ::kill(pid, SIGKILL);
        // After each kill, SAVE.DAT must hold one whole version no older than the last one seen,
        // and param.bin must keep its full size.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
        int v = -1;
        ASSERT_TRUE(IsWholeVersion(ReadFile(SaveDir("SAVE0/SAVE.DAT")), &v))
            << "after " << delay << " ms";
        EXPECT_GE(v, newest_seen);
        newest_seen = v;
        EXPECT_EQ(ReadFile(SaveDir("SAVE0.sce_sys/param.bin")).size(), kParamSize);
        // The next child starts 1000 higher, so versions keep increasing across rounds.
        start = v + 1000;
    }
    EXPECT_GT(newest_seen, 0) << "no save completed; the test proves nothing";
    ASSERT_EQ(Umount("/savedata0"), kOk);
    // Remounting removes everything the kills left, so only SAVE.DAT remains in the folder.
    ASSERT_EQ(DoMount("SAVE0", kModeCreateOrOpen), kOk); // cleans what the kills left
    EXPECT_EQ(SaveFolderNames("SAVE0"), std::vector<std::string>{"SAVE.DAT"});
}

} // namespace
