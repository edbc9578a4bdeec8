#pragma once

#include <string>

#include "support/console_run.hpp"

namespace korvu::test_support {

// One scripted menu session: the piped input and the exit status it must end with.
struct Session {
    std::string name;
    std::string input;
    int status;
};

// Checks a session's run against its golden transcripts (tests/support/console_menu/<name>.out and .err), or
// rewrites them when KORVU_UPDATE_GOLDEN is set (review the diff before committing). `normalize`, when given, is
// applied to standard error first.
void check_session_transcript(const Session& session, const RunResult& run,
                              std::string (*normalize)(const std::string&) = nullptr);

}  // namespace korvu::test_support
