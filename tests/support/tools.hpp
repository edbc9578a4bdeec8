#pragma once

// Probes of the machine a test runs on, one of each for every test folder.

#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace korvu::test_support {

inline bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

#if !defined(_WIN32)
inline bool running_as_root() { return ::geteuid() == 0; }

// Standard output of `command`, without its trailing newlines and spaces.
inline std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
#endif

}  // namespace korvu::test_support
