#include <csignal>

#include "console/app.hpp"
#include "console/host.hpp"
#include "platform/file_faults.hpp"

int main(int argc, char** argv) {
    // A closed pipe on standard output must become a write error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    korvu::console::use_process_host();
#if KORVU_TEST_HOOKS
    // Crash tests end the process at a chosen file operation (KORVU_FILE_FAULT); unset, this does nothing.
    korvu::platform::load_file_fault_from_env();
#endif
    korvu::console::Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return korvu::console::run_main(args);
}
