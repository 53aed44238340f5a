// A test fixture for the launcher interface's state: the launcher's folders
// point at a temporary port and data folder, and the interface has a clock of
// the test's own.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "launcher/app/ui_state.h"
#include "tests/launcher/test_util.h"

namespace kv8test {

class UiFolders : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("KV8_PORT_DIR", (dir_ / "port").c_str(), 1);
        ::setenv("KV8_DATA_DIR", (dir_ / "data").c_str(), 1);
        fs::create_directories(dir_ / "port");
        fs::create_directories(dir_ / "data");
        kv8ui::g.clock = [this] { return now_; };
        kv8ui::g.screenshotMode = false;
        kv8ui::g.checksTime = -100.0;
    }
    void TearDown() override {
        ::unsetenv("KV8_PORT_DIR");
        ::unsetenv("KV8_DATA_DIR");
        kv8ui::g.clock = nullptr;
        kv8ui::g.screenshotMode = false;
    }
    fs::path Data(const std::string& name) const {
        return dir_ / "data" / name;
    }

    TempDir dir_;
    double now_ = 1000.0;
};

} // namespace kv8test
