#pragma once

#include <filesystem>
#include <string>

#include <stdlib.h>

// A fresh folder below the system's temporary folder, removed at the end.
class TestDir {
public:
    TestDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "kv8-common-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TestDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};
