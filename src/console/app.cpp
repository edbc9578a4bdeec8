#include "console/app.hpp"

#include <type_traits>

#include "console/file_commands.hpp"
#include "console/streams.hpp"

namespace korvu::console {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Result<void> dispatch(const Args& args) {
    Command cmd = TRY(parse_command(args));
    return std::visit(
        Overloaded{
            [](const command::Version&) -> Result<void> { return standard_output().write(kVersionText); },
            [](const command::Help&) -> Result<void> { return standard_output().write(kUsageText); },
            [](const command::BenchmarkFile& c) { return run_benchmark_file_command(c.input, c.options); },
            [](const command::CreateImage& c) { return run_create_image_command(c.input, c.output, c.options); },
            [](const command::RestoreImage& c) { return run_restore_image_command(c.input, c.output, c.options); },
            [](const auto&) -> Result<void> { return fail(ErrorKind::invalid_input, "Unknown command; use --help"); },
        },
        cmd);
}

}  // namespace

int run_main(const Args& args) {
    Result<void> outcome = dispatch(args);
    // A report that never reached standard output is a failure, not a success.
    Result<void> flushed = standard_output().flush();
    if (outcome && !flushed) outcome = Unexpected(flushed.error());
    if (outcome) return 0;
    (void)standard_error().write(fmt::format("Error: {}\n", outcome.error().message()));
    return 1;
}

}  // namespace korvu::console
