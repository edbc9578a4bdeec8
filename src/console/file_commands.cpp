/*
 * Runs the benchmark, image creation and image restore commands on paths given as UTF-8 text. Each
 * parses its options first, so a bad option stops it before the engine runs, and ends by writing a
 * summary to standard output. Creation and restore also share a pattern: Ctrl+C flag, progress
 * sink and sleep inhibitor are set up before the engine call, and the sink's error is examined
 * before the engine's result. Restore may call the engine twice, the second time without
 * verification.
 */
#include "console/file_commands.hpp"

#include "console/confirm.hpp"
#include "console/ctrl_c.hpp"
#include "console/progress_printer.hpp"
#include "console/sleep_inhibitor.hpp"
#include "console/streams.hpp"
#include "core/utf.hpp"
#include "engine/benchmark.hpp"
#include "engine/engine_errors.hpp"
#include "engine/image_creation.hpp"
#include "engine/restore.hpp"

namespace korvu::console {
namespace {

std::string digest_or_unavailable(const std::optional<std::string>& digest) {
    return digest ? *digest : "unavailable";
}

}  // namespace

Result<void> run_benchmark_file_command(const std::string& input, const Args& options) {
    auto parsed = TRY(parse_benchmark_options(options));
    // Widening before the multiplication keeps the product in 64 bits: 4096 MiB is 4294967296
    // bytes, one more than 32 bits can hold.
    auto report = TRY(engine::run_benchmark_file(path_from_utf8(input), std::uint64_t{parsed.block_mib} * engine::kMiB, parsed.passes));
    // The throughput is in bytes per second, so 209715200 prints as 200.00 MiB/s.
    return standard_output().write(fmt::format("Read {} bytes in {} pass(es) at {:.2f} MiB/s. {}\n", report.bytes_read,
                                               report.passes, report.throughput / 1048576.0, report.note));
}

Result<void> run_create_image_command(const std::string& input, const std::string& output, const Args& options) {
    auto parsed = TRY(parse_create_image_options(options));
    auto flag = TRY(install_ctrl_c_handler());
    ProgressPrinter printer;
    auto sink = make_progress_sink(printer);
    // A starting value that lets the result outlive the block below. It is not reported: a failing
    // TRY returns from the function, and otherwise the engine's result replaces it.
    Result<engine::CaptureSummary> summary = fail(ErrorKind::other, "not run");
    {
        auto inhibitor = TRY(acquire_sleep_inhibitor());
        auto block = TRY(engine::validate_block_size_mib(parsed.block_mib));
        summary =
            engine::create_image(path_from_utf8(input), path_from_utf8(output), parsed.format, block, flag, sink);
    }
    // A failure to show progress wins over the engine's result, even over a success.
    if (sink.error()) return Unexpected(*sink.error());
    if (!summary) return Unexpected(summary.error());
    return standard_output().write(fmt::format("Created {} image: {} source bytes, {} image bytes\nSHA-256: {}\n",
                                               image::image_format_display_name(summary->format),
                                               summary->source_bytes_read, summary->stored_bytes,
                                               digest_or_unavailable(summary->image_sha256)));
}

Result<void> run_restore_image_command(const std::string& input, const std::string& output, const Args& options) {
    auto parsed = TRY(parse_restore_image_options(options));
    auto flag = TRY(install_ctrl_c_handler());
    auto mode = parsed.verification;
    // Whether the user agreed to go without the check; metadata without digests skips it unasked.
    bool skip_confirmed = false;
    if (mode == image::VerificationMode::skip) {
        bool yes = TRY(read_confirmation_line("--skip-verification was requested"));
        if (!yes) return fail(ErrorKind::invalid_input, "verification skip was not confirmed; restore cancelled");
        skip_confirmed = true;
        // A Ctrl+C that arrived before or during the prompt must not cancel the restore the user
        // has just agreed to.
        flag.clear();
    }
    ProgressPrinter printer;
    auto sink = make_progress_sink(printer);
    auto block = TRY(engine::validate_block_size_mib(parsed.block_mib));
    auto inhibitor = TRY(acquire_sleep_inhibitor());
    auto summary = engine::restore_image(path_from_utf8(input), path_from_utf8(output), block, mode, flag, sink);
    if (sink.error()) return Unexpected(*sink.error());
    // Only a cancelled verification leads to the restart offer; other failures fall through to the
    // plain error return below.
    if (!summary && engine::is_verification_cancelled(summary.error())) {
        // With verification already skipped there is nothing left to give up, so a restart would only repeat the
        // cancelled run: report the cancellation and ask nothing.
        if (mode == image::VerificationMode::skip) return Unexpected(summary.error());
        bool yes = TRY(read_confirmation_line(
            "Ctrl+C stopped SHA-256 verification. Restart the restore from the beginning without verification?"));
        if (!yes) return fail(ErrorKind::interrupted, "verification cancellation declined; restore cancelled");
        skip_confirmed = true;
        // The flag is still set from the Ctrl+C that stopped the first run and would stop the
        // second one too.
        flag.clear();
        summary = engine::restore_image(path_from_utf8(input), path_from_utf8(output), block,
                                        image::VerificationMode::skip, flag, sink);
        // The sink is checked again because the second run reports progress through it as well.
        if (sink.error()) return Unexpected(*sink.error());
    }
    if (!summary) return Unexpected(summary.error());
    std::string check;
    // The order matters: a restore that the user agreed to leave unverified is reported as
    // confirmed, even if its metadata also declares no digests.
    if (summary->verified)
        check = fmt::format("SHA-256 verified: {}\n", digest_or_unavailable(summary->stored_sha256));
    else if (summary->verification_skipped && skip_confirmed)
        check = "SHA-256 verification skipped after confirmation.\n";
    else if (summary->verification_skipped)
        check = "SHA-256 not verified: the image metadata declares no digests.\n";
    else
        check = fmt::format("SHA-256 computed, but unverified (no manifest): {}\n",
                            digest_or_unavailable(summary->stored_sha256));
    return standard_output().write(fmt::format("Restored {} image: {} image bytes, {} output bytes\n{}",
                                               image::image_format_display_name(summary->format),
                                               summary->image_bytes, summary->output_bytes, check));
}

}  // namespace korvu::console
