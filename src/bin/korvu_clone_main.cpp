#include <csignal>

#include "console/app.hpp"
#include "console/host.hpp"

int main(int argc, char** argv) {
    // A closed pipe on standard output must become a write error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    korvu::console::use_process_host();
    korvu::console::Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return korvu::console::run_main(args);
}
