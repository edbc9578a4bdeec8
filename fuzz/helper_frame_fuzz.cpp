// Feeds arbitrary bytes, in reads of varying sizes, to the helper's incremental frame reader and to the
// payload decoders of kinds 1 and 2. Every frame taken must re-encode to exactly the bytes it came from,
// the reader must never take a byte beyond the frame it returns, and accepted requests round-trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/helper_frame.hpp"

namespace {

using namespace korvu;
using namespace korvu::protocol;

class MemoryInput final : public FrameInput {
public:
    MemoryInput(std::span<const std::uint8_t> bytes, std::size_t slice) : bytes_(bytes), slice_(slice) {}
    Result<bool> wait_readable(std::optional<std::chrono::milliseconds>) override { return true; }
    Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min({out.size(), slice_, bytes_.size() - at_});
        std::copy_n(bytes_.data() + at_, n, out.data());
        at_ += n;
        return n;
    }
    std::size_t consumed() const { return at_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t slice_;
    std::size_t at_ = 0;
};

void check_payload_decoders(const HelperFrame& frame) {
    if (frame.kind == FrameKind::RemoteFileSize) {
        if (auto path = decode_path(frame.payload, frame.payload.size())) {
            auto again = encode_helper_path(*path);
            if (!again || *again != frame.payload) std::abort();
        }
    }
    if (frame.kind == FrameKind::RemoteFileRead) {
        if (auto request = decode_file_read_request(frame.payload)) {
            auto again = encode_file_read_request(*request);
            if (!again || *again != frame.payload) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t slice = 1 + data[0] % 64 * 300;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    MemoryInput source(input, slice);
    // A small cap keeps the oversize paths reachable with short inputs.
    const std::uint32_t cap = (data[0] & 0x80) ? 256 : kFramePayloadLimit;
    IncrementalFrameReader reader(source, cap);
    std::size_t taken = 0;
    for (;;) {
        auto r = reader.read();
        if (!r || std::holds_alternative<EndOfFrames>(*r)) break;
        const HelperFrame& frame = std::get<HelperFrame>(*r);
        std::vector<std::uint8_t> again;
        if (!encode_helper_frame(frame.kind, frame.request_id, frame.payload, again)) std::abort();
        if (source.consumed() != taken + again.size()) std::abort();
        if (!std::equal(again.begin(), again.end(), input.begin() + static_cast<std::ptrdiff_t>(taken))) std::abort();
        taken += again.size();
        check_payload_decoders(frame);
    }
    if (auto whole = decode_helper_frame(input)) check_payload_decoders(*whole);
    check_payload_decoders(HelperFrame{FrameKind::RemoteFileRead, 0, {input.begin(), input.end()}});
    check_payload_decoders(HelperFrame{FrameKind::RemoteFileSize, 0, {input.begin(), input.end()}});
    return 0;
}
