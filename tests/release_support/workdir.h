// The test process works in one temporary installation folder for its whole run (the
// loggers keep their files open there); it is removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace release_test {

class Workdir : public ::testing::Environment {
public:
    explicit Workdir(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ASSERT_EQ(::chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(::chdir("/"), 0);
        std::filesystem::remove_all(dir);
    }
    std::string dir;

private:
    std::string prefix_;
};

// Registers the folder for this test program; call once, at namespace scope.
inline Workdir* useWorkdir(const std::string& prefix) {
    return static_cast<Workdir*>(::testing::AddGlobalTestEnvironment(new Workdir(prefix)));
}

}  // namespace release_test
