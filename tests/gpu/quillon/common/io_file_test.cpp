/*
 * Tests the IOFile wrapper: how access modes map to stream mode strings, how each mode opens real
 * files in a temporary folder, how a closed object answers, seeks past 4 GiB, moves, typed span
 * reads and writes, unlink, process stops on an impossible origin or a failed read, and directory
 * sizes. Each test makes its own TestDir, so the files on disk are not shared between tests. Slurp
 * reads files back without IOFile so the checks see what actually reached disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/io_file.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using namespace Common::FS;

namespace {

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Modes 1, 2, 3, 4, 5 and 8 map to stream strings, with "b" added for binary files, and 3 maps the
// same as 2. Modes 0, 6, 7 and 9, and a file type of 2, give an empty string.
TEST(IOFile, StreamModeTable) {
    struct Case {
        u32 mode;
        const char* binary;
        const char* text;
    } cases[] = {
        {1, "rb", "r"}, {2, "r+b", "r+"}, {3, "r+b", "r+"}, {4, "ab", "a"}, {5, "a+b", "a+"},
        {8, "wb", "w"}, {0, "", ""},      {6, "", ""},      {7, "", ""},    {9, "", ""},
    };
    for (const auto& c : cases) {
        const auto mode = static_cast<FileAccessMode>(c.mode);
        EXPECT_STREQ(AccessModeToStreamMode(mode, FileType::BinaryFile), c.binary) << c.mode;
        EXPECT_STREQ(AccessModeToStreamMode(mode, FileType::TextFile), c.text) << c.mode;
        EXPECT_STREQ(AccessModeToStreamMode(mode, static_cast<FileType>(2)), "") << c.mode;
    }
}

TEST(IOFile, OpenModesOnDisk) {
    TestDir tmp;
    const fs::path file = tmp.path() / "f.bin";

    testing::internal::CaptureStderr();
    // Opening a missing file with WriteExisting fails, creates nothing, and writes an error naming
    // the path to stderr.
    IOFile missing(file, FileAccessMode::WriteExisting);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(fs::exists(file)); // mode 2 does not create
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open the file at path=" + file.string() + ", error_message="),
              std::string::npos);

    {
        IOFile f(file, FileAccessMode::Write);
        ASSERT_TRUE(f.IsOpen());
        EXPECT_EQ(f.WriteString("hello world"), 11u);
    }
    EXPECT_EQ(Slurp(file), "hello world");
    {
        IOFile f(file, FileAccessMode::WriteExisting);
        ASSERT_TRUE(f.IsOpen());
        // Worked example: "HE" over "hello world" gives "HEllo world". Then in Append mode the
        // write lands at the end despite Seek(0), giving 12 bytes.
        EXPECT_EQ(f.WriteString("HE"), 2u); // overwrites in place, no truncation
    }
    EXPECT_EQ(Slurp(file), "HEllo world");
    {
        IOFile f(file, FileAccessMode::Append);
        f.Seek(0);
        f.WriteString("!");
    }
    EXPECT_EQ(Slurp(file), "HEllo world!");
    {
        // After reading 5 bytes the position is 5, and SetSize shrinks the 12-byte file to 3 while
        // the file is open.
        IOFile f(file, FileAccessMode::ReadWrite);
        EXPECT_EQ(f.ReadString(5), "HEllo");
        EXPECT_EQ(f.Tell(), 5);
        EXPECT_EQ(f.GetSize(), 12u);
        EXPECT_TRUE(f.SetSize(3));
        EXPECT_EQ(f.GetSize(), 3u);
        EXPECT_TRUE(f.Flush());
        EXPECT_TRUE(f.Commit());
    }
    {
        IOFile f(file, FileAccessMode::Write); // truncates
        EXPECT_EQ(f.GetSize(), 0u);
    }
    testing::internal::CaptureStderr();
    // A failed open leaves the object reusable. Open returns EINVAL for an unknown file type,
    // nonzero for a missing folder, and 0 on success.
    IOFile bad_mode(file, static_cast<FileAccessMode>(6));
    EXPECT_FALSE(bad_mode.IsOpen());
    EXPECT_EQ(bad_mode.Open(file, FileAccessMode::Read, static_cast<FileType>(3)), EINVAL);
    EXPECT_NE(bad_mode.Open(tmp.path() / "no" / "such", FileAccessMode::Read), 0);
    EXPECT_EQ(bad_mode.Open(file, FileAccessMode::Read), 0);
    testing::internal::GetCapturedStderr();
}

// A default-constructed object answers every call with zero, false or empty and writes nothing to
// stderr.
TEST(IOFile, ClosedObjectAnswersQuietly) {
    IOFile f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.GetSize(), 0u);
    EXPECT_EQ(f.Tell(), 0);
    EXPECT_FALSE(f.Seek(10));
    EXPECT_FALSE(f.Flush());
    EXPECT_FALSE(f.Commit());
    EXPECT_FALSE(f.SetSize(1));
    EXPECT_EQ(f.ReadString(4), "");
    char c;
    EXPECT_EQ(f.ReadRaw(&c, 1), 0u);
    EXPECT_EQ(f.WriteRaw(&c, 1), 0u);
    f.Unlink();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(IOFile, SeekAndTellBeyondFourGiB) {
    TestDir tmp;
    const fs::path file = tmp.path() / "sparse.bin";
    IOFile f(file, FileAccessMode::Write);
    ASSERT_TRUE(f.IsOpen());
    // far is 6 GiB + 123 = 6442451067, past both 2^31 and 2^32. Writing there makes the file far +
    // 3 bytes long, and relative seeks from the end and from the current position get back to far
    // and to 0.
    const s64 far = (s64{6} << 30) + 123; // past 2^32 and 2^31
    ASSERT_TRUE(f.Seek(far));
    EXPECT_EQ(f.Tell(), far);
    EXPECT_EQ(f.WriteString("end"), 3u);
    EXPECT_EQ(f.Tell(), far + 3);
    EXPECT_EQ(f.GetSize(), static_cast<u64>(far + 3));
    ASSERT_TRUE(f.Seek(-3, SeekOrigin::End));
    EXPECT_EQ(f.Tell(), far);
    ASSERT_TRUE(f.Seek(-far, SeekOrigin::CurrentPosition));
    EXPECT_EQ(f.Tell(), 0);
    f.Close();

    IOFile r(file, FileAccessMode::Read);
    ASSERT_TRUE(r.Seek(far));
    // Asking for 10 bytes returns only the 3 that remain.
    EXPECT_EQ(r.ReadString(10), "end");
    testing::internal::CaptureStderr();
    // A seek before the start fails, logs, and leaves the position at far + 3, where the read
    // ended.
    EXPECT_FALSE(r.Seek(-1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to seek the file at path="),
              std::string::npos);
    EXPECT_EQ(r.Tell(), far + 3);
}

// Move construction and move assignment carry the stream, path, mode and position (3 after "abc"),
// and leave the source closed. Destroying the last owner still leaves the data on disk.
TEST(IOFile, MoveLeavesSourceClosed) {
    TestDir tmp;
    const fs::path file = tmp.path() / "m.bin";
    IOFile a(file, FileAccessMode::Write);
    a.WriteString("abc");
    IOFile b(std::move(a));
    EXPECT_FALSE(a.IsOpen());
    EXPECT_TRUE(b.IsOpen());
    EXPECT_EQ(b.GetPath(), file);
    EXPECT_EQ(b.GetAccessMode(), FileAccessMode::Write);
    IOFile c;
    c = std::move(b);
    EXPECT_FALSE(b.IsOpen());
    EXPECT_TRUE(c.IsOpen());
    EXPECT_EQ(c.Tell(), 3);
    { IOFile gone(std::move(c)); }
    EXPECT_FALSE(c.IsOpen());
    EXPECT_EQ(Slurp(file), "abc");
}

TEST(IOFile, TypedReadsAndWrites) {
    TestDir tmp;
    const fs::path file = tmp.path() / "t.bin";
    const std::vector<u32> words = {1, 2, 0xDEADBEEF};
    {
        IOFile f(file, FileAccessMode::Write);
        // WriteSpan and ReadSpan count elements, not bytes. Reading 4 words from a file holding 3
        // returns 3.
        EXPECT_EQ(f.WriteSpan(std::span<const u32>(words)), 3u);
    }
    IOFile f(file, FileAccessMode::Read);
    std::vector<u32> back(4);
    EXPECT_EQ(f.ReadSpan(std::span<u32>(back)), 3u); // short at the end, not an error
    back.resize(3);
    EXPECT_EQ(back, words);
    EXPECT_GE(f.GetFileMapping(), 0u);
}

TEST(IOFile, UnlinkRemovesTheNameAndKeepsTheOpenFile) {
    TestDir tmp;
    const fs::path file = tmp.path() / "u.bin";
    IOFile f(file, FileAccessMode::Write);
    f.WriteString("data");
    // Unlink removes the name from the folder while the open stream stays usable.
    f.Unlink();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(f.Seek(0));
    EXPECT_EQ(f.Tell(), 0);
}

using IOFileDeathTest = testing::Test;

TEST(IOFileDeathTest, ImpossibleOriginAndReadErrorsStop) {
    TestDir tmp;
    const fs::path file = tmp.path() / "d.bin";
    IOFile f(file, FileAccessMode::Write);
    // An origin outside the enum reaches the unreachable path and exits with 23. A read on a
    // write-only stream fails an assertion the same way.
    EXPECT_EXIT(f.Seek(0, static_cast<SeekOrigin>(7)), testing::ExitedWithCode(23),
                "Unreachable code!\nImpossible SeekOrigin 7");
    char buffer[4];
    // Reading a write-only stream is a stream error.
    EXPECT_EXIT(f.ReadRaw(buffer, 4), testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to read file, error = ");
}

TEST(IOFile, DirectorySize) {
    TestDir tmp;
    const fs::path root = tmp.path() / "tree";
    fs::create_directories(root / "a" / "b");
    // 100 + 23 = 123 bytes. The symlink to x.bin does not add its target's size again, and a
    // missing folder counts as 0.
    std::ofstream(root / "x.bin") << std::string(100, 'x');
    std::ofstream(root / "a" / "b" / "y.bin") << std::string(23, 'y');
    fs::create_symlink(root / "x.bin", root / "a" / "link");
    EXPECT_EQ(GetDirectorySize(root), 123u);
    EXPECT_EQ(GetDirectorySize(tmp.path() / "missing"), 0u);
}

} // namespace
