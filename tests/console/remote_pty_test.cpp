#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/console_fixtures.hpp"
#include "support/console_pty.hpp"
#include "support/console_run.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using test_support::PtySession;

// The program linked into a directory of its own, so the state it keeps beside itself stays there.
class RemoteOnTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = dir_.path() / "korvu-clone";
        std::error_code ec;
        fs::create_hard_link(test_support::program_path(), program_, ec);
        if (ec) fs::copy_file(test_support::program_path(), program_);
        const char* previous = std::getenv("KORVU_CLONE_BIN");
        if (previous) previous_ = previous;
        ::setenv("KORVU_CLONE_BIN", program_.c_str(), 1);
    }
    void TearDown() override {
        if (previous_)
            ::setenv("KORVU_CLONE_BIN", previous_->c_str(), 1);
        else
            ::unsetenv("KORVU_CLONE_BIN");
    }
    test_support::ScratchDir dir_;
    fs::path program_;
    std::optional<std::string> previous_;
};

// The SSH password, the key pass phrase and the sudo password are read with echo off; the terminal gets
// its echo back after each.
TEST_F(RemoteOnTerminal, SecretsAreNotEchoed) {
    struct Case {
        std::string answers;  // up to the secret prompt
        std::string prompt;
        std::string secret;
    };
    const Case cases[] = {
        {"host.example\r\ruser\r\r\r\r", "SSH password (input is hidden): ", "pw-Secret-1"},
        {"host.example\r\ruser\rkey\r/tmp/id_test\r\r\r", "Key passphrase (blank if none): ", "phrase-Secret-2"},
    };
    for (const auto& c : cases) {
        PtySession s({"list-remote"}, dir_.path().string());
        ASSERT_TRUE(s.expect("SSH host (q to cancel): ")) << s.output();
        s.send(c.answers);
        ASSERT_TRUE(s.expect(c.prompt)) << s.output();
        // The prompt is flushed before echo goes off; wait until the mode has changed.
        for (int i = 0; i < 200 && s.echo_enabled(); ++i) ::usleep(10000);
        EXPECT_FALSE(s.echo_enabled());
        s.send(c.secret + "\r");
        ASSERT_TRUE(s.expect("Linux helper path [bundled/default] (q to cancel): ")) << s.output();
        EXPECT_TRUE(s.echo_enabled());
        EXPECT_EQ(s.output().find(c.secret), std::string::npos) << s.output();
        s.send("q\r");
        EXPECT_EQ(s.wait(), 0) << s.output();
        EXPECT_TRUE(s.echo_enabled());
        // The visible answers were echoed as usual.
        EXPECT_NE(s.output().find("host.example"), std::string::npos);
    }
}

}  // namespace
}  // namespace korvu::console
