/*
 * Unit tests for the launcher's text and file helpers. They cover UTF-8/UTF-16 conversion with
 * replacement of malformed input, ASCII trimming and lowering, whole-file and tail reads, atomic
 * writes through folders and symbolic links, byte and time formatting, file stamps and tree sizes.
 * Each test that touches disk builds its files inside its own TempDir. Widen is checked against
 * Python's UTF-8 decoder on random bytes. The locale test builds a decimal-comma locale so
 * formatting and number reading are checked under a process locale other than C.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include "launcher/core/process.h"
#include "launcher/core/text.h"
#include "test_util.h"

namespace {

using kv8test::TempDir;
namespace fs = std::filesystem;

TEST(TextConvert, EmptyAndRoundTrip) {
    EXPECT_EQ(kv8l::Widen(""), u"");
    EXPECT_EQ(kv8l::Narrow(u""), "");
    // The explicit length 6 keeps the embedded NUL, which the plain literal constructor would cut
    // off. Every sample is valid UTF-8, so Narrow(Widen(s)) must give back the same bytes.
    const std::string samples[] = {"plain ascii", "Größe \xE2\x9C\x93 \xF0\x9F\x98\x80 end",
                                   std::string("nul\0in", 6), "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"};
    for (const std::string& s : samples)
        EXPECT_EQ(kv8l::Narrow(kv8l::Widen(s)), s);
    // A four-byte sequence lies above the 16-bit range, so it must come out as a high-low
    // surrogate pair, which is two code units.
    EXPECT_EQ(kv8l::Widen("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
}

// A cut-off prefix that could still begin a valid sequence becomes one U+FFFD, and every byte that
// cannot extend such a prefix becomes its own U+FFFD. For example, "\xE2\x82" yields one
// replacement. In "\xE2\x82\x41" the prefix ends at the ASCII byte, which then decodes normally as
// 'A'.
TEST(TextConvert, MalformedUtf8BecomesReplacementPerMaximalSubpart) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\xC3\x28", {0xFFFD, u'('}},
        {"\xE2\x82", {0xFFFD}},
        {"\xE2\x82\x41", {0xFFFD, u'A'}},
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},             // an encoded surrogate
        {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}}, // above U+10FFFF
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},                         // overlong
        {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xF0\x9F\x98", {0xFFFD}},
        {"a\xFF"
         "b",
         {u'a', 0xFFFD, u'b'}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv8l::Widen(c.in), c.out) << testing::PrintToString(c.in);
}

// Python's UTF-8 decoder with errors="replace" follows the same recommended
// practice; compare on random byte strings.
TEST(TextConvert, MatchesPythonOnRandomBytes) {
    TempDir dir;
    // The fixed seed makes the 300 random inputs the same on every run, so a mismatch can be
    // reproduced.
    std::srand(1234);
    std::string blob;
    std::vector<std::string> inputs;
    for (int i = 0; i < 300; ++i) {
        std::string s;
        // Lengths run from 0 to 11, so each one fits in the single length byte written below.
        const int len = std::rand() % 12;
        for (int k = 0; k < len; ++k) {
            // Pick 0 gives an ASCII capital letter and pick 1 a byte 0x80..0xBF. Picks 2 and 3
            // give a byte 0xC0..0xFF, so about half the bytes try to start a multibyte sequence
            // and most strings are malformed in varied ways.
            const int pick = std::rand() % 4;
            const unsigned char b = pick == 0   ? 0x41 + std::rand() % 26
                                    : pick == 1 ? 0x80 + std::rand() % 0x40
                                                : 0xC0 + std::rand() % 0x40;
            s += static_cast<char>(b);
        }
        inputs.push_back(s);
    }
    std::string in;
    for (const auto& s : inputs)
        in += s.size() ? std::string(1, static_cast<char>(s.size())) + s : std::string(1, '\0');
    kv8test::WriteFile(dir / "in.bin", in);
    // The script undoes that framing and decodes each input with errors='replace'. For each input
    // it writes a two-byte little-endian byte count followed by the UTF-16LE text.
    const std::string script = "import sys\n"
                               "data = open(sys.argv[1], 'rb').read()\n"
                               "out = open(sys.argv[2], 'wb')\n"
                               "i = 0\n"
                               "while i < len(data):\n"
                               "    n = data[i]; s = data[i + 1:i + 1 + n]; i += 1 + n\n"
                               "    u = s.decode('utf-8', 'replace').encode('utf-16-le')\n"
                               "    out.write(len(u).to_bytes(2, 'little') + u)\n";
    kv8test::WriteFile(dir / "ref.py", script);
    std::string error;
    // The interpreter runs with the current environment. A nonzero exit stops the test and prints
    // the captured error text.
    const int code = kv8l::RunCapture(
        {kv8l::Widen(kv8test::Python3()), kv8l::Widen((dir / "ref.py").string()),
         kv8l::Widen((dir / "in.bin").string()), kv8l::Widen((dir / "out.bin").string())},
        {}, kv8l::CurrentEnvironment(), nullptr, &error);
    ASSERT_EQ(code, 0) << error;
    const std::string ref = kv8test::ReadFile(dir / "out.bin");
    std::size_t at = 0;
    for (const auto& s : inputs) {
        // Running short of reference bytes means the script wrote fewer records than there are
        // inputs.
        ASSERT_LE(at + 2, ref.size());
        // n is the record's byte count, low byte first. Bytes 0x06 0x00 give 6, which is three
        // UTF-16 code units.
        const std::size_t n =
            static_cast<unsigned char>(ref[at]) | (static_cast<unsigned char>(ref[at + 1]) << 8);
        std::u16string expected;
        // Each step rebuilds one code unit from two little-endian bytes, starting just after the
        // two count bytes.
        for (std::size_t k = 0; k < n; k += 2) {
            expected += static_cast<char16_t>(static_cast<unsigned char>(ref[at + 2 + k]) |
                                              (static_cast<unsigned char>(ref[at + 3 + k]) << 8));
        }
        // Skips the count and the payload to reach the next record.
        at += 2 + n;
        EXPECT_EQ(kv8l::Widen(s), expected) << testing::PrintToString(s);
    }
}

// A surrogate without its partner narrows to the three UTF-8 bytes of U+FFFD, and so does a low
// one placed before a high one. Only a high-then-low pair becomes one four-byte sequence.
TEST(TextConvert, LoneSurrogatesNarrowToReplacement) {
    EXPECT_EQ(kv8l::Narrow(std::u16string({0xD800})), "\xEF\xBF\xBD");
    EXPECT_EQ(kv8l::Narrow(std::u16string({u'a', 0xDC00, u'b'})), "a\xEF\xBF\xBD"
                                                                  "b");
    EXPECT_EQ(kv8l::Narrow(std::u16string({0xDE00, 0xD83D})),
              "\xEF\xBF\xBD\xEF\xBF\xBD"); // reversed pair
    EXPECT_EQ(kv8l::Narrow(std::u16string({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80");
}

// Trim strips only ASCII whitespace: space, tab, CR, LF, vertical tab and form feed. Lower maps
// only A-Z and leaves punctuation and the bytes of multibyte characters as they are.
TEST(TextTrimLower, Cases) {
    EXPECT_EQ(kv8l::Trim("  a b \r\n"), "a b");
    EXPECT_EQ(kv8l::Trim("\t\t"), "");
    EXPECT_EQ(kv8l::Trim("\v\fx\v\f"), "x");
    EXPECT_EQ(kv8l::Trim("\xC2\xA0x\xC2\xA0"),
              "\xC2\xA0x\xC2\xA0"); // no-break space is not ASCII space
    EXPECT_EQ(kv8l::Lower("ABC xyz [@]"), "abc xyz [@]");
    EXPECT_EQ(kv8l::Lower("\xC3\x84PFEL"), "\xC3\x84pfel"); // Ä stays
}

// When the path is missing or is a folder, ReadText returns false and leaves the output string as
// it was. On success the bytes come back unchanged, with CR LF and the embedded NUL kept.
TEST(TextReadText, MissingKeepsOutputAndBytesAreExact) {
    TempDir dir;
    std::string out = "old";
    EXPECT_FALSE(kv8l::ReadText(dir / "missing.txt", out));
    EXPECT_EQ(out, "old");
    EXPECT_FALSE(kv8l::ReadText(dir.path(), out)) << "a folder is not a text file";
    EXPECT_EQ(out, "old");

    kv8test::WriteFile(dir / "crlf.txt", std::string("a\r\nb\r\n\0z", 8));
    EXPECT_TRUE(kv8l::ReadText(dir / "crlf.txt", out));
    EXPECT_EQ(out, std::string("a\r\nb\r\n\0z", 8));

    // An empty file counts as a success and clears the previous content of the output.
    kv8test::WriteFile(dir / "empty.txt", "");
    EXPECT_TRUE(kv8l::ReadText(dir / "empty.txt", out));
    EXPECT_EQ(out, "");
}

// WriteFileAtomic creates missing parent folders and replaces the whole content, even when the new
// text is shorter. It leaves no .tmp behind on success, and an empty text gives a file of size 0.
TEST(TextWriteFileAtomic, CreatesFoldersAndReplacesWhole) {
    TempDir dir;
    const fs::path target = dir / "a/b/c/launcher.ini";
    ASSERT_TRUE(kv8l::WriteFileAtomic(target, "first version, long text\r\n"));
    EXPECT_EQ(kv8test::ReadFile(target), "first version, long text\r\n");
    ASSERT_TRUE(kv8l::WriteFileAtomic(target, "v2"));
    EXPECT_EQ(kv8test::ReadFile(target), "v2");
    EXPECT_FALSE(fs::exists(dir / "a/b/c/launcher.ini.tmp"));
    ASSERT_TRUE(kv8l::WriteFileAtomic(target, ""));
    EXPECT_EQ(fs::file_size(target), 0u);
}

// With the target read-only for everyone, the write reports failure. The old content stays, and
// the new text is left in the .tmp file beside the target.
TEST(TextWriteFileAtomic, WriteProtectedTargetFailsAndLeavesTmp) {
    TempDir dir;
    const fs::path target = dir / "kv8port.ini";
    kv8test::WriteFile(target, "old");
    // perm_options::replace sets exactly these three read bits, which removes every write bit.
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    EXPECT_FALSE(kv8l::WriteFileAtomic(target, "new"));
    EXPECT_EQ(kv8test::ReadFile(target), "old");
    EXPECT_EQ(kv8test::ReadFile(dir / "kv8port.ini.tmp"), "new");

    // A later write after the protection is lifted truncates and replaces the .tmp.
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(kv8l::WriteFileAtomic(target, "n"));
    EXPECT_EQ(kv8test::ReadFile(target), "n");
    EXPECT_FALSE(fs::exists(dir / "kv8port.ini.tmp"));
}

// Text cannot be written where a file stands in place of a parent folder, nor where the target
// path is a folder. The folder must still exist after the failed attempt.
TEST(TextWriteFileAtomic, FailsWhereNothingCanBeWritten) {
    TempDir dir;
    kv8test::WriteFile(dir / "file", "x");
    EXPECT_FALSE(kv8l::WriteFileAtomic(dir / "file/below.txt", "y")) << "parent is a file";
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(kv8l::WriteFileAtomic(dir / "folder", "y")) << "target is a folder";
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// Writing through a symbolic link must put the text into the file at the end of the link chain.
// Each link must stay a link, and no .tmp may appear beside a link or beside that file.
TEST(TextWriteFileAtomic, SymbolicLinksStayAndTheirTargetGetsTheText) {
    TempDir dir;
    const fs::path store = dir / "store";
    struct Link {
        const char* at;     // below the temporary folder
        std::string target; // as stored in the link; "@" stands for the temporary folder
    };
    struct Case {
        const char* name;
        std::vector<Link> links;
        const char* written; // the path handed to WriteFileAtomic
        const char* file;    // where the text must land
        bool fileExists = true;
    } cases[] = {
        {"plain file", {}, "port/kv8port.ini", "port/kv8port.ini"},
        {"absolute link",
         {{"port/input.ini", "@/store/input.ini"}},
         "port/input.ini",
         "store/input.ini"},
        {"relative link",
         {{"port/launcher.ini", "../store/launcher.ini"}},
         "port/launcher.ini",
         "store/launcher.ini"},
        // The second link's relative target counts from its own folder, not the first one's.
        {"chained link",
         {{"port/chain.ini", "../links/deep/mid.ini"},
          {"links/deep/mid.ini", "../../store/chain.ini"}},
         "port/chain.ini",
         "store/chain.ini"},
        {"chain ending in an absolute link",
         {{"port/abs.ini", "../links/abs.ini"}, {"links/abs.ini", "@/store/abs.ini"}},
         "port/abs.ini",
         "store/abs.ini"},
        // A link to a file not made yet: the file is made (with its folder), the link kept.
        {"dangling link",
         {{"port/new.ini", "../store/new/new.ini"}},
         "port/new.ini",
         "store/new/new.ini",
         false},
    };
    fs::create_directories(dir / "port");
    fs::create_directories(dir / "links/deep");
    fs::create_directories(store);
    // Every case uses its own file names, so links and files left by earlier cases in the shared
    // folders do not collide.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Link& link : c.links) {
            std::string target = link.target;
            // '@' is replaced by the absolute temporary folder so that absolute links point inside
            // it.
            if (target[0] == '@')
                target = dir.path().string() + target.substr(1);
            fs::create_symlink(target, dir / link.at);
        }
        // The dangling case starts without the file. The others start with text longer than the
        // new one, so a partial overwrite would show.
        if (c.fileExists)
            kv8test::WriteFile(dir / c.file, "old text, longer than the new one\n");

        // Two writes per case check that the second one still goes through the kept link rather
        // than into a file that replaced it.
        for (const char* text : {"first=1\n", "second=2\n"}) {
            ASSERT_TRUE(kv8l::WriteFileAtomic(dir / c.written, text));
            EXPECT_EQ(kv8test::ReadFile(dir / c.file), text);
            for (const Link& link : c.links) {
                EXPECT_TRUE(fs::is_symlink(dir / link.at)) << link.at << " is no longer a link";
                EXPECT_FALSE(fs::exists(fs::path(dir / link.at) += ".tmp")) << link.at;
            }
            // symlink_status does not follow links, so this proves the final target is a regular
            // file and not another link.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.file))) << c.file;
            EXPECT_FALSE(fs::exists(fs::path(dir / c.file) += ".tmp")) << c.file;
        }
    }

    // A chain that loops leads to no file: the write fails and both links stay.
    fs::create_symlink("loop-b.ini", dir / "port/loop-a.ini");
    fs::create_symlink("loop-a.ini", dir / "port/loop-b.ini");
    EXPECT_FALSE(kv8l::WriteFileAtomic(dir / "port/loop-a.ini", "x"));
    EXPECT_TRUE(fs::is_symlink(dir / "port/loop-a.ini"));
    EXPECT_TRUE(fs::is_symlink(dir / "port/loop-b.ini"));
}

// Below 1024 bytes the count is exact, and below 1 MiB it is whole KB rounded to nearest with ties
// to even. Below 1 GiB it is MB with one decimal, and above that GB with two. For example,
// 59022448 / 1048576 = 56.29 shows as 56.3 MB, and 1048575 / 1024 = 1023.999 rounds to 1024 KB
// rather than moving up to MB.
TEST(TextFormatBytes, Table) {
    struct Case {
        std::uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {512, "512 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1600, "2 KB"},
        {2560, "2 KB"}, // 2.5 rounds to even
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {59022448, "56.3 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {3221225472ull, "3.00 GB"},
        {~0ull, "17179869184.00 GB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv8l::FormatBytes(c.n), c.text) << c.n;
}

// Formatting and number reading must not follow a locale with a decimal comma.
TEST(TextFormatBytes, IndependentOfTheProcessLocale) {
    // The test compiles de_DE into the temporary folder and points LOCPATH there, so glibc can
    // load the locale without it being installed. It skips when localedef or the locale sources
    // are absent.
    TempDir dir;
    if (!fs::exists("/usr/bin/localedef") || !fs::exists("/usr/share/i18n/locales/de_DE")) {
        GTEST_SKIP() << "no locale sources to build a decimal-comma locale";
    }
    const std::string out = (dir / "de_DE.UTF-8").string();
    const std::string cmd = "/usr/bin/localedef -i de_DE -f UTF-8 '" + out + "' >/dev/null 2>&1";
    // Only a missing output counts as failure here, because localedef can return nonzero for
    // warnings while still writing the locale.
    if (std::system(cmd.c_str()) != 0 && !fs::exists(out))
        GTEST_SKIP() << "localedef failed";
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "locale not loadable";
    char check[16];
    // This check proves the decimal comma is in effect, so the expectations below really test that
    // the helpers ignore the locale.
    std::snprintf(check, sizeof(check), "%.1f", 1.5);
    EXPECT_STREQ(check, "1,5") << "the locale is active";
    EXPECT_EQ(kv8l::FormatBytes(59022448), "56.3 MB");
    // CStrtod must read '.' as the decimal point even under this locale.
    EXPECT_EQ(kv8l::CStrtod("2.5", nullptr), 2.5);
    // Restores the C locale so that later tests in the same process see the usual formatting.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
}

// Zero and negative times print as '-'. Other times are shown in local time, so the test sets TZ
// and calls tzset to make the result predictable.
TEST(TextFormatTime, DashAndLocalTime) {
    EXPECT_EQ(kv8l::FormatTime(0), "-");
    EXPECT_EQ(kv8l::FormatTime(-5), "-");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(kv8l::FormatTime(1714568820), "2024-05-01 13:07");
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    // The POSIX TZ string CET-1 means one hour east of UTC, so the same instant reads one hour
    // later.
    EXPECT_EQ(kv8l::FormatTime(1714568820), "2024-05-01 14:07");
    ::unsetenv("TZ");
    ::tzset();
}

// FileTimeOf returns the modification time in seconds and 0 for a missing path. It also follows
// symbolic links.
TEST(TextFileTimeOf, FilesFoldersAndMissing) {
    TempDir dir;
    EXPECT_EQ(kv8l::FileTimeOf(dir / "missing"), 0u);
    kv8test::WriteFile(dir / "f", "x");
    // utimbuf holds the access time first and the modification time second. Only the second,
    // 1700000000, is expected back.
    struct utimbuf times {
        1600000000, 1700000000
    };
    ASSERT_EQ(::utime((dir / "f").c_str(), &times), 0);
    EXPECT_EQ(kv8l::FileTimeOf(dir / "f"), 1700000000u);
    ASSERT_EQ(::utime(dir.path().c_str(), &times), 0);
    EXPECT_EQ(kv8l::FileTimeOf(dir.path()), 1700000000u);
    fs::create_symlink(dir / "f", dir / "link");
    EXPECT_EQ(kv8l::FileTimeOf(dir / "link"), 1700000000u) << "links are followed";
}

// ReadTail gives at most the requested number of bytes from the end, together with the full file
// size. On failure both outputs keep their earlier values.
TEST(TextReadTail, LastBytesAndSize) {
    TempDir dir;
    std::string out = "kept";
    std::uint64_t size = 7;
    EXPECT_FALSE(kv8l::ReadTail(dir / "missing", 4, out, size));
    EXPECT_FALSE(kv8l::ReadTail(dir.path(), 4, out, size)) << "a folder";
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(size, 7u);
    kv8test::WriteFile(dir / "f", "0123456789");
    ASSERT_TRUE(kv8l::ReadTail(dir / "f", 4, out, size));
    EXPECT_EQ(out, "6789");
    EXPECT_EQ(size, 10u);
    // Asking for more bytes than the file holds returns the whole file.
    ASSERT_TRUE(kv8l::ReadTail(dir / "f", 100, out, size));
    EXPECT_EQ(out, "0123456789");
    kv8test::WriteFile(dir / "empty", "");
    ASSERT_TRUE(kv8l::ReadTail(dir / "empty", 4, out, size));
    EXPECT_EQ(out, "");
    EXPECT_EQ(size, 0u);
}

// A rewrite within the same second is told apart by the nanoseconds or the size.
TEST(TextFileStampOf, NanosecondsAndSize) {
    TempDir dir;
    // A missing file gives the default-constructed stamp.
    EXPECT_EQ(kv8l::FileStampOf(dir / "missing"), kv8l::FileStamp());
    kv8test::WriteFile(dir / "f", "abc");
    // utimensat takes the access time and then the modification time, and flag 0 follows links. ns
    // is seconds times 10^9 plus nanoseconds, here 1700000000000000100.
    const struct timespec first[2] = {{1700000000, 100}, {1700000000, 100}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), first, 0), 0);
    const kv8l::FileStamp a = kv8l::FileStampOf(dir / "f");
    EXPECT_EQ(a.ns, 1700000000ll * 1000000000 + 100);
    EXPECT_EQ(a.size, 3u);
    const struct timespec later[2] = {{1700000000, 900}, {1700000000, 900}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), later, 0), 0);
    EXPECT_NE(kv8l::FileStampOf(dir / "f"), a) << "same second, other nanoseconds";
    // The time is set back to the first value, so only the size, 4 instead of 3, can tell the
    // stamps apart.
    kv8test::WriteFile(dir / "f", "abcd");
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), first, 0), 0);
    EXPECT_NE(kv8l::FileStampOf(dir / "f"), a) << "same time, other size";
}

// TreeSize gives 0 for a missing path or an empty tree and a file's own size for a file path. It
// sums the files below a folder, here 1000 + 234 + 0 = 1234.
TEST(TextTreeSize, FilesFoldersAndMissing) {
    TempDir dir;
    EXPECT_EQ(kv8l::TreeSize(dir / "missing"), 0u);
    EXPECT_EQ(kv8l::TreeSize(dir.path()), 0u);
    kv8test::WriteFile(dir / "a.bin", std::string(1000, 'a'));
    EXPECT_EQ(kv8l::TreeSize(dir / "a.bin"), 1000u);
    kv8test::WriteFile(dir / "sub/deeper/b.bin", std::string(234, 'b'));
    kv8test::WriteFile(dir / "sub/c.bin", "");
    fs::create_directory(dir / "sub/empty");
    EXPECT_EQ(kv8l::TreeSize(dir.path()), 1234u);
    // A link to a folder is not walked into; a link to a file counts as a file.
    fs::create_directory_symlink(dir / "sub", dir / "sublink");
    fs::create_symlink(dir / "a.bin", dir / "alink");
    // Only alink adds its 1000 bytes, giving 1234 + 1000 = 2234. The linked folder's 234 bytes are
    // not counted a second time.
    EXPECT_EQ(kv8l::TreeSize(dir.path()), 2234u);
}

} // namespace
