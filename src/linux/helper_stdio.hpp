#pragma once

// The helper's process-level facilities: its protocol input and output on the standard descriptors,
// signals, processor facts and standard error.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "protocol/helper_frame.hpp"

namespace korvu::linux_io {

// A descriptor read with poll and plain reads, never through a buffered reader; owns the descriptor.
class DescriptorInput final : public protocol::FrameInput {
public:
    explicit DescriptorInput(int fd) : fd_(fd) {}
    ~DescriptorInput() override;
    DescriptorInput(const DescriptorInput&) = delete;
    DescriptorInput& operator=(const DescriptorInput&) = delete;

    Result<bool> wait_readable(std::optional<std::chrono::milliseconds> timeout) override;
    Result<std::size_t> read_some(std::span<std::uint8_t> out) override;
    // Fills `out` or fails with unexpected end of data "failed to fill whole buffer".
    Result<void> read_exact(std::span<std::uint8_t> out);

private:
    int fd_;
};

// A close-on-exec duplicate of standard input numbered 3 or above, so children never inherit it.
Result<std::unique_ptr<DescriptorInput>> duplicate_standard_input();
// Standard input itself, not owned (the USB preparation mode reads it directly).
std::unique_ptr<DescriptorInput> borrow_standard_input();

// Standard output: frames are gathered in a buffer and written on flush, so a chunk and its end frame
// leave in one write where they fit.
class StandardOutput final : public protocol::FrameSink {
public:
    StandardOutput();
    Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    Result<void> flush() override;

private:
    Result<void> write_out(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> pending_;
};

// Widens standard output to 1 MiB when it is a pipe, so that a large chunk frame leaves in a few writes
// instead of a reader wake-up every 64 KiB. Failure leaves the pipe as it was.
void enlarge_output_pipe();
// A closed standard output must come back as a write error, not end the process.
void ignore_broken_pipe();
// Whole text to standard error, ignoring failures (there is nowhere left to report them).
void write_standard_error(std::string_view text);
// Processors this process may run on; 1 when the query fails.
unsigned available_processors();
// Whether the processor has the AES instructions.
bool processor_has_aes();

}  // namespace korvu::linux_io
