/*
 * Gives file-layer tests a temporary directory, helpers that write and read whole files through
 * the File class under test, and control of the fault plan. Faults are cleared around each test,
 * so one left armed can't reach the next.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "platform/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace korvu::platform {

// A view, not a copy: the text must outlive the span.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The fault plan comes from the environment, which the two C runtimes set through different calls.
inline void set_fault_env(const char* plan) {
#if defined(_WIN32)
    ::_putenv_s("KORVU_FILE_FAULT", plan);
#else
    ::setenv("KORVU_FILE_FAULT", plan, 1);
#endif
}
// On Windows an empty value removes the variable, which matches unsetenv.
inline void clear_fault_env() {
#if defined(_WIN32)
    ::_putenv_s("KORVU_FILE_FAULT", "");
#else
    ::unsetenv("KORVU_FILE_FAULT");
#endif
}

class FileLayer : public ::testing::Test {
protected:
    void SetUp() override { clear_file_faults(); }
    void TearDown() override { clear_file_faults(); }
    fs::path write(const std::string& name, std::string_view content) {
        auto p = dir / name;
        auto f = File::create_new(p);
        EXPECT_TRUE(f) << f.error().message();
        EXPECT_TRUE(f->write_all(as_bytes(content)));
        return p;
    }
    std::string read_all(const fs::path& p) {
        auto f = File::open_existing_regular(p);
        EXPECT_TRUE(f) << f.error().message();
        auto size = f->size().value();
        std::string s(size, '\0');
        EXPECT_TRUE(f->read_exact_at(0, std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size())));
        return s;
    }
    // Must stay ahead of dir, whose initializer reads it.
    test_support::TempDir temp{"korvu-file"};
    const fs::path dir = temp.path();
};

}  // namespace korvu::platform
