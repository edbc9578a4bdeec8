#include "console/app.hpp"
#include "console/host.hpp"
#include "platform/file_faults.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    // A closed pipe on standard output must become a write error, not a silent death.
    korvu::platform::prepare_process();
    korvu::console::use_process_host();
#if KORVU_TEST_HOOKS
    // Crash tests end the process at a chosen file operation (KORVU_FILE_FAULT); unset, this does nothing.
    korvu::platform::load_file_fault_from_env();
#endif
    korvu::console::Args args;
    for (auto& arg : korvu::platform::command_line_arguments(argc, argv)) args.emplace_back(std::move(arg));
    return korvu::console::run_main(args);
}
