// Downloads from a loopback HTTP and HTTPS server (a certificate made for the
// test), the digest and size checks, the DLSS install worker, and zip
// extraction with archives made by Python's zipfile.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <httplib.h>

#include "launcher/core/dlss.h"
#include "launcher/core/download.h"
#include "launcher/core/zip.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kv8l::Widen;
using kv8test::ReadFile;
using kv8test::TempDir;
using kv8test::WriteFile;

// 300000 bytes of a..z repeated; 300000 is a multiple of 1000, so the /slow route below sends
// exactly 300 chunks of 1000 bytes, 20 ms apart, about 6 s in all.
const std::string kBody = [] {
    std::string s;
    for (int i = 0; i < 300000; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}();

// The expected digest is computed by kv8l::FileSha256 over a scratch file holding the bytes.
std::string Sha(const std::string& bytes, const fs::path& scratch) {
    WriteFile(scratch, bytes);
    return kv8l::FileSha256(scratch);
}

// Runs a command; true when it ended with 0.
bool RunCommand(const kv8l::ArgList& args, std::string* out = nullptr) {
    std::string text;
    // Each output line is kept with a newline appended, so `out` can be printed when a command
    // fails.
    const int code = kv8l::RunCapture(args, {}, kv8l::CurrentEnvironment(),
                                      [&](const std::string& l) { text += l + "\n"; });
    if (out)
        *out = text;
    return code == 0;
}

// Registers the test routes on a caller-owned httplib server (plain or SSL), binds a free loopback
// port and runs the listener on its own thread; the constructor returns only once the server runs,
// and the destructor stops and joins it, so each test declares the httplib server first so that it
// outlives this object.
class Server {
public:
    explicit Server(httplib::Server* server) : server_(server) {
        server_->Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kBody, "application/octet-stream");
        });
        server_->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= kBody.size()) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    sink.write(kBody.data() + offset, 1000);
                    return true;
                });
        });
        // A redirect to another path of this server, and one whose port no
        // connection can use (the client library throws while it parses it).
        server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/file");
        });
        server_->Get("/bad-port", [](const httplib::Request&, httplib::Response& res) {
            // 99999999999 is beyond any TCP port.
            res.set_redirect("http://127.0.0.1:99999999999/x");
        });
        // An OS-chosen port keeps tests that run side by side from clashing.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Without this wait the first request could reach the port before the listener thread
        // accepts.
        while (!server_->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Server() {
        server_->stop();
        thread_.join();
    }
    int port() const {
        return port_;
    }

private:
    httplib::Server* server_;
    int port_ = 0;
    std::thread thread_;
};

class Download : public testing::Test {
protected:
    // Each test starts from a request pinned to the body's true digest and size, with the
    // destination inside a folder that does not exist yet.
    void SetUp() override {
        sha_ = Sha(kBody, dir_ / "scratch");
        req_.destination = dir_ / "dest/nvngx_dlss.dll";
        req_.sha256 = sha_;
        req_.size = kBody.size();
    }
    std::string Url(int port, const char* path, bool https = false) {
        return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
               path;
    }
    bool Get(std::string& error) {
        // The progress callback keeps only the last count reported.
        return kv8l::DownloadFile(
            req_, [&](std::uint64_t n) { progress_ = n; }, nullptr, error);
    }
    // The downloader's temporary file is the destination plus ".part"; its absence shows a run
    // left nothing half-written.
    bool NoPart() {
        fs::path part = req_.destination;
        part += ".part";
        return !fs::exists(part);
    }

    TempDir dir_;
    std::string sha_;
    kv8l::DownloadRequest req_;
    std::uint64_t progress_ = 0;
};

TEST_F(Download, GoodAndBadDigestSizeAndStatus) {
    httplib::Server http;
    Server server(&http);
    std::string error;
    req_.url = Url(server.port(), "/file");
    ASSERT_TRUE(Get(error)) << error;
    EXPECT_EQ(ReadFile(req_.destination), kBody);
    EXPECT_EQ(progress_, kBody.size());
    EXPECT_TRUE(NoPart());

    // A digest mismatch keeps nothing new and leaves the existing file alone.
    WriteFile(req_.destination, "old");
    // A well-formed digest that the body does not have.
    req_.sha256 = std::string(64, '0');
    EXPECT_FALSE(Get(error));
    EXPECT_EQ(error, "SHA-256 mismatch for nvngx_dlss.dll: the file was not kept");
    EXPECT_EQ(ReadFile(req_.destination), "old");
    EXPECT_TRUE(NoPart());
    // With no earlier file, the failed download creates none.
    fs::remove(req_.destination);
    EXPECT_FALSE(Get(error));
    EXPECT_FALSE(fs::exists(req_.destination));
    EXPECT_TRUE(NoPart());

    req_.sha256 = sha_;
    // One byte too few expected: the error names the expected count. Below, one byte too many
    // expected: the short body fails with a "size mismatch: " message and no file is made.
    req_.size = kBody.size() - 1; // the server sends more than expected
    EXPECT_FALSE(Get(error));
    EXPECT_EQ(error, "the server sent more than the expected " + std::to_string(kBody.size() - 1) +
                         " bytes");
    req_.size = kBody.size() + 1;
    EXPECT_FALSE(Get(error));
    EXPECT_EQ(error.rfind("size mismatch: ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(req_.destination));

    req_.size = kBody.size();
    req_.url = Url(server.port(), "/missing");
    EXPECT_FALSE(Get(error));
    EXPECT_EQ(error, "the server answered 404 for " + req_.url);
    EXPECT_TRUE(NoPart());

    // An empty digest, one with non-hex characters and one too short are all refused with the same
    // message.
    for (const char* digest : {"", "xyz", "0123"}) {
        req_.sha256 = digest;
        req_.url = Url(server.port(), "/file");
        EXPECT_FALSE(Get(error));
        EXPECT_EQ(error, "no valid SHA-256 digest is pinned for nvngx_dlss.dll");
    }
    // A scheme other than http or https fails and writes nothing.
    req_.url = "ftp://127.0.0.1/file";
    EXPECT_FALSE(Get(error));
    EXPECT_FALSE(fs::exists(req_.destination));
}

TEST_F(Download, RedirectsAreFollowedAndAnUnusableOneFailsWithoutAPartFile) {
    httplib::Server http;
    Server server(&http);
    std::string error;
    req_.url = Url(server.port(), "/moved");
    ASSERT_TRUE(Get(error)) << error;
    EXPECT_EQ(ReadFile(req_.destination), kBody);

    // The library's failure while it follows the redirect is this call's error: the
    // existing file stays, no .part file is left.
    WriteFile(req_.destination, "old");
    // The redirect's port cannot be parsed, so the failure comes from inside the client library
    // while it follows the redirect.
    req_.url = Url(server.port(), "/bad-port");
    EXPECT_FALSE(Get(error));
    EXPECT_EQ(error.rfind("download failed: ", 0), 0u) << error;
    EXPECT_EQ(ReadFile(req_.destination), "old");
    EXPECT_TRUE(NoPart());
}

TEST_F(Download, HttpsVerifiesTheServerCertificate) {
    const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    std::string out;
    ASSERT_TRUE(
        RunCommand({u"openssl", u"req", u"-x509", u"-newkey", u"rsa:2048", u"-nodes", u"-days",
                    u"1", u"-subj", u"/CN=127.0.0.1", u"-addext", u"subjectAltName=IP:127.0.0.1",
                    u"-keyout", Widen(key.string()), u"-out", Widen(cert.string())},
                   &out))
        << out;
    httplib::SSLServer https(cert.c_str(), key.c_str());
    ASSERT_TRUE(https.is_valid());
    Server server(&https);
    req_.url = Url(server.port(), "/file", true);
    std::string error;
    // The system's trust store does not know the test's certificate.
    EXPECT_FALSE(Get(error));
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(req_.destination));
    EXPECT_TRUE(NoPart());
    // Naming the certificate itself as the CA file makes the same server trusted.
    req_.caFile = cert.string();
    ASSERT_TRUE(Get(error)) << error;
    EXPECT_EQ(ReadFile(req_.destination), kBody);
}

class DlssInstallTest : public Download {
protected:
    // The digest is handed over as a c_str() pointer, so it is copied into a member that lives as
    // long as the fixture and the worker thread; the second file is optional and given a size of
    // 5.
    kv8l::DlssInstall Job(int port, const std::string& sha) {
        sha_copy_ = sha;
        kv8l::DlssInstall job;
        job.folder = dir_ / "host";
        job.dataFolder = dir_ / "data";
        job.files = {{u"nvngx_dlss.dll", sha_copy_.c_str(), kBody.size(), false},
                     {u"nvngx_dlssg.dll", sha_copy_.c_str(), 5, true}};
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        // The lambda reads path_ when it is called, so a test can switch the route between runs.
        job.url = [base, this](const kv8l::DlssFile&) { return Widen(base + path_); };
        // Log lines arrive from the worker thread, hence the mutex around the vector.
        job.log = [this](const std::string& line) {
            std::lock_guard lock(logLock_);
            log_.push_back(line);
        };
        job.done = [this] { done_ = true; };
        return job;
    }
    void Wait() {
        // Polls for at most 1000 × 10 ms = 10 s, enough for the 6 s slow stream.
        for (int i = 0; i < 1000 && state_.downloading.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(state_.downloading.load());
    }

    kv8l::DlssState state_;
    std::string sha_copy_, path_ = "/file";
    std::mutex logLock_;
    std::vector<std::string> log_;
    std::atomic<bool> done_{false};
};

TEST_F(DlssInstallTest, InstallsOnlyTheRequiredFileAndReports) {
    httplib::Server http;
    Server server(&http);
    // A cancel file left before the run starts must not cancel it: the run succeeds and the file
    // is gone afterwards.
    WriteFile(dir_ / "data/dlss-download.cancel", "cancel"); // stale, from an earlier run
    kv8l::InstallDlss(state_, Job(server.port(), sha_));
    // total is set before InstallDlss returns and counts only the required file: the optional file
    // is neither counted nor fetched.
    EXPECT_EQ(state_.total, kBody.size());
    Wait();
    EXPECT_TRUE(done_);
    EXPECT_FALSE(state_.failed);
    EXPECT_EQ(state_.message, "Installed NVIDIA DLSS v310.9.16 from NVIDIA's repository.");
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "DLSS: installed NVIDIA DLSS v310.9.16 (SHA-256 verified)"}));
    EXPECT_EQ(state_.received.load(), kBody.size());
    EXPECT_EQ(ReadFile(dir_ / "host/nvngx_dlss.dll"), kBody);
    EXPECT_FALSE(fs::exists(dir_ / "host/nvngx_dlssg.dll"));
    EXPECT_FALSE(fs::exists(dir_ / "data/dlss-download.cancel"));
}

TEST_F(DlssInstallTest, BadDigestAndCancelLeaveNoFile) {
    httplib::Server http;
    Server server(&http);
    // Sixty-four 'f's form a valid digest that the body does not have.
    kv8l::InstallDlss(state_, Job(server.port(), std::string(64, 'f')));
    Wait();
    EXPECT_TRUE(state_.failed);
    EXPECT_EQ(state_.message,
              "Not installed: SHA-256 mismatch for nvngx_dlss.dll: the file was not kept");
    EXPECT_EQ(log_.back(), "DLSS: SHA-256 mismatch for nvngx_dlss.dll: the file was not kept");
    EXPECT_FALSE(fs::exists(dir_ / "host/nvngx_dlss.dll"));

    path_ = "/slow";
    kv8l::InstallDlss(state_, Job(server.port(), sha_));
    // A second start while one runs is ignored; otherwise two workers would share state_.
    kv8l::InstallDlss(state_, Job(server.port(), sha_)); // ignored while one runs
    // Waiting for the first bytes makes the cancel land in the middle of the transfer.
    for (int i = 0; i < 500 && state_.received.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    WriteFile(dir_ / "data/dlss-download.cancel", "cancel");
    Wait();
    EXPECT_EQ(state_.message, "Not installed: cancelled");
    EXPECT_FALSE(fs::exists(dir_ / "host/nvngx_dlss.dll"));
    EXPECT_FALSE(fs::exists(dir_ / "host/nvngx_dlss.dll.part"));
    EXPECT_FALSE(fs::exists(dir_ / "data/dlss-download.cancel"));
}

TEST_F(DlssInstallTest, AFailureInsideTheClientLibraryIsShownAndEndsTheRun) {
    httplib::Server http;
    Server server(&http);
    path_ = "/bad-port";
    kv8l::InstallDlss(state_, Job(server.port(), sha_));
    Wait();
    EXPECT_TRUE(done_);
    EXPECT_TRUE(state_.failed);
    EXPECT_EQ(state_.message.rfind("Not installed: download failed: ", 0), 0u) << state_.message;
    ASSERT_EQ(log_.size(), 1u);
    // The message and the single log line carry the same text, after their "Not installed: " and
    // "DLSS: " prefixes.
    EXPECT_EQ(log_[0], "DLSS: " + state_.message.substr(std::string("Not installed: ").size()));
    EXPECT_FALSE(fs::exists(dir_ / "host/nvngx_dlss.dll"));
    EXPECT_FALSE(fs::exists(dir_ / "host/nvngx_dlss.dll.part"));

    // A later run still installs.
    path_ = "/file";
    // state_ is reused, so this run also shows that the failed flag is cleared when a new run
    // starts.
    kv8l::InstallDlss(state_, Job(server.port(), sha_));
    Wait();
    EXPECT_FALSE(state_.failed) << state_.message;
    EXPECT_EQ(ReadFile(dir_ / "host/nvngx_dlss.dll"), kBody);
}

TEST(Dlss, PinnedReleaseFilesAndAddresses) {
    const auto& files = kv8l::DlssFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].size, 58956912u);
    EXPECT_FALSE(files[0].optional);
    EXPECT_EQ(files[1].size, 7506544u);
    EXPECT_TRUE(files[1].optional);
    EXPECT_EQ(kv8l::DlssUrl(files[0]), u"https://raw.githubusercontent.com/NVIDIA/DLSS/v310.9.16/"
                                       u"lib/Windows_x86_64/rel/nvngx_dlss.dll");
    // NVIDIA's digests of the release are not at hand: the Game folder page says that the
    // download keeps no file.
    EXPECT_FALSE(kv8l::DlssDigestsPinned());
}

// ---- zip extraction ----

class Zip : public testing::Test {
protected:
    // Builds an archive with Python's zipfile from a script body that uses `z`.
    fs::path Make(const std::string& name, const std::string& body, const std::string& after = "") {
        // The script opens a deflated archive at argv[1]; `body` must be indented four spaces to
        // sit inside the with-block, and `after` runs at top level once the archive is closed, so
        // it can patch the written bytes.
        const fs::path zip = dir_ / name;
        const std::string script = "import zipfile, sys, struct\np = sys.argv[1]\n"
                                   "with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:\n" +
                                   body + "\n" + after;
        WriteFile(dir_ / "make.py", script);
        std::string out;
        EXPECT_TRUE(RunCommand(
            {Widen(kv8test::Python3()), Widen((dir_ / "make.py").string()), Widen(zip.string())},
            &out))
            << out;
        return zip;
    }
    bool Extract(const fs::path& zip, std::string& error, kv8l::ZipLimits limits = {}) {
        // Extracts into dir_/out; the default limits apply unless a row gives its own.
        return kv8l::ExtractZip(zip, dir_ / "out", limits, error);
    }
    TempDir dir_;
};

TEST_F(Zip, ExtractsStoredAndDeflatedEntries) {
    // A ZipInfo name ending in '/' is a directory entry; readme.txt is stored rather than
    // deflated, so both methods are read.
    const fs::path zip = Make(
        "good.zip", "    z.writestr('mod.json', '{\"name\": \"x\"}')\n"
                    "    z.writestr(zipfile.ZipInfo('LINKDATA0/'), '')\n"
                    "    z.writestr('LINKDATA0/12.bin', b'\\x00' * 100000)\n"
                    "    z.writestr('readme.txt', 'plain', compress_type=zipfile.ZIP_STORED)\n");
    std::string error;
    ASSERT_TRUE(Extract(zip, error)) << error;
    EXPECT_EQ(ReadFile(dir_ / "out/mod.json"), "{\"name\": \"x\"}");
    EXPECT_EQ(ReadFile(dir_ / "out/LINKDATA0/12.bin"), std::string(100000, '\0'));
    EXPECT_EQ(ReadFile(dir_ / "out/readme.txt"), "plain");
    // The staging folder used during extraction is gone after success.
    EXPECT_FALSE(fs::exists(dir_ / "out.extracting"));
    EXPECT_FALSE(Extract(zip, error)); // the target exists now
}

TEST_F(Zip, RefusesUnsafeArchivesAndLeavesNothing) {
    struct Row {
        const char* name;
        std::string body;
        std::string after;
        const char* error;
        // The first value is the byte limit, the second the entry count, as the "entries" row ({1
        // << 20, 4}) and the "bomb" row ({1000000, 100}) show by their messages.
        kv8l::ZipLimits limits;
    } rows[] = {
        {"parent",
         "    z.writestr('a/../../evil', 'x')\n",
         "",
         "refused entry name: a/../../evil",
         {}},
        {"absolute", "    z.writestr('/etc/evil', 'x')\n", "", "refused entry name: /etc/evil", {}},
        {"backslash",
         "    z.writestr('a\\\\..\\\\evil', 'x')\n",
         "",
         "refused entry name: a\\..\\evil",
         {}},
        {"drive", "    z.writestr('C:evil', 'x')\n", "", "refused entry name: C:evil", {}},
        {"link",
         "    i = zipfile.ZipInfo('link')\n    i.create_system = 3\n    i.external_attr = 0o120777 "
         "<< 16\n"
         "    z.writestr(i, '/etc/passwd')\n",
         "",
         "refused link or special entry: link",
         {}},
        {"entries",
         "    for n in range(5): z.writestr('f%d' % n, 'x')\n",
         "",
         "the archive holds more than 4 entries",
         {1 << 20, 4}},
        {"bomb",
         "    z.writestr('big', b'\\x00' * 3000000)\n",
         "",
         "the archive expands beyond 1000000 bytes",
         {1000000, 100}},
        // The directory declares fewer bytes than the entry inflates to.
        {"understated",
         "    z.writestr('big', b'\\x00' * 50000)\n",
         "d = bytearray(open(p, 'rb').read())\n"
         "c = d.rfind(b'PK\\x01\\x02')\nstruct.pack_into('<I', d, c + 24, 100)\n"
         "open(p, 'wb').write(d)\n",
         "broken or oversized entry: big",
         {}},
        {"crc",
         "    z.writestr('f', 'hello', compress_type=zipfile.ZIP_STORED)\n",
         "d = bytearray(open(p, 'rb').read())\nd[d.find(b'hello')] = ord('j')\nopen(p, "
         "'wb').write(d)\n",
         "broken or oversized entry: f",
         {}},
    };
    // Each refusal must leave no output folder, no staging folder and no file escaped to
    // dir_/evil.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path zip = Make(std::string(r.name) + ".zip", r.body, r.after);
        std::string error;
        EXPECT_FALSE(Extract(zip, error, r.limits));
        EXPECT_EQ(error, r.error);
        EXPECT_FALSE(fs::exists(dir_ / "out"));
        EXPECT_FALSE(fs::exists(dir_ / "out.extracting"));
        EXPECT_FALSE(fs::exists(dir_ / "evil"));
    }
    // A file without any zip structure gets its own message rather than an entry error.
    WriteFile(dir_ / "junk.zip", "not a zip at all, just some text that is long enough");
    std::string error;
    EXPECT_FALSE(Extract(dir_ / "junk.zip", error));
    EXPECT_EQ(error, "not a zip archive");
}

} // namespace
