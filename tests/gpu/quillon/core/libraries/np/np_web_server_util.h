#pragma once

// The scripted HTTP server of the web-API tests (tests/data/net/http_server.py, which records
// every request as received) with its request log.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"
#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"

namespace nptest {

/// The HTTP server with its request log (`options` follow the log's on its command line);
/// VT_QUILLNET_WEBAPI points at it while it runs.
class WebApiServer {
public:
    explicit WebApiServer(const std::vector<std::string>& options = {})
        : log(std::filesystem::temp_directory_path() /
              ("kv8-webapi-" + std::to_string(getpid()) + "-" + std::to_string(counter++))),
          peer("import runpy, sys; sys.argv = sys.argv[1:]; "
               "runpy.run_path(sys.argv[0], run_name='__main__')",
               Arguments(log, options)) {
        base = "http://127.0.0.1:" + peer.Line();
        setenv("VT_QUILLNET_WEBAPI", base.c_str(), 1);
    }
    ~WebApiServer() {
        std::filesystem::remove(log);
    }
    std::vector<quillnettest::Json> Requests() const {
        std::vector<quillnettest::Json> out;
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(quillnettest::Json::parse(line));
        }
        return out;
    }
    /// The values of a header in one logged request, in order.
    static std::vector<std::string> Header(const quillnettest::Json& request,
                                           const std::string& name) {
        std::vector<std::string> out;
        for (const auto& line : request["headers"]) {
            const std::string text = line.get<std::string>();
            const auto colon = text.find(':');
            std::string key = text.substr(0, colon);
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            std::string want = name;
            std::transform(want.begin(), want.end(), want.begin(), ::tolower);
            if (key == want) {
                const auto start = text.find_first_not_of(' ', colon + 1);
                out.push_back(start == std::string::npos ? "" : text.substr(start));
            }
        }
        return out;
    }
    std::string base;

private:
    static std::vector<std::string> Arguments(const std::filesystem::path& log,
                                              const std::vector<std::string>& options) {
        std::vector<std::string> args = {std::string(KV8_TEST_DATA_DIR) + "/net/http_server.py",
                                         "--log", log.string()};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    static inline int counter = 0;
    std::filesystem::path log;
    nettest::PythonPeer peer;
};

/// A logged body (hex) as text.
inline std::string BodyText(const std::string& hex) {
    const auto bytes = quillnettest::Unhex(hex);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace nptest
