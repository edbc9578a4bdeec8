/*
 * Builds and parses the framed messages, and the path and file-read payloads inside them, and
 * reassembles frames from input that arrives in pieces. Both decoders run the same header check,
 * so a frame is judged alike whether its payload came with the header or apart from it. The
 * incremental reader loops over its accumulator: take a whole frame if there is one, else ask how
 * many bytes are wanted, read at most that many and append them. Limits are checked on the
 * announced length, before the payload has been collected.
 */
#include "protocol/helper_frame.hpp"

#include <algorithm>

#include "core/utf.hpp"

namespace korvu::protocol {

namespace {

// Needs four bytes from `at` on and does not check for them, so callers test the size first. Each
// byte is widened before its shift because it would otherwise be promoted to a signed int, which
// 0x80 << 24 overflows.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
           std::uint32_t(b[at + 3]);
}

void put_u32(std::uint32_t v, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

Unexpected short_buffer() { return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer"); }

}  // namespace

Result<FrameKind> frame_kind_from_u8(std::uint8_t code) {
    // The ranges must follow the enumeration: a new kind is refused here until its code is let
    // through. Codes 10 to 128 and 140 to 254 fail.
    if ((code >= 1 && code <= 9) || (code >= 129 && code <= 139) || code == 255) return static_cast<FrameKind>(code);
    return fail(ErrorKind::invalid_data, "unknown SSH helper frame kind");
}

std::array<std::uint8_t, kFrameHeaderBytes> frame_header(FrameKind kind, std::uint32_t request_id,
                                                         std::uint32_t payload_length) {
    std::array<std::uint8_t, kFrameHeaderBytes> h{};
    // The first two bytes spell version 1 big-endian; check_header compares them with
    // kProtocolVersion, so both places must change together.
    h[0] = 0;
    h[1] = 1;
    h[2] = static_cast<std::uint8_t>(kind);
    h[3] = 0;
    put_u32(request_id, h.data() + 4);
    put_u32(payload_length, h.data() + 8);
    return h;
}

Result<void> encode_helper_frame(FrameKind kind, std::uint32_t request_id, std::span<const std::uint8_t> payload,
                                 std::vector<std::uint8_t>& out) {
    // The limit test comes before the size is narrowed to 32 bits, so the cast below cannot lose
    // anything.
    if (payload.size() > kFramePayloadLimit) return fail(ErrorKind::invalid_input, "SSH helper frame exceeds limit");
    const auto header = frame_header(kind, request_id, static_cast<std::uint32_t>(payload.size()));
    out.reserve(out.size() + header.size() + payload.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

namespace {

struct HeaderFacts {
    FrameKind kind = FrameKind::Error;
    std::uint32_t request_id = 0;
    std::uint32_t length = 0;
};

// Version, flags, length limit and kind of a whole header, in that order.
Result<HeaderFacts> check_header(std::span<const std::uint8_t> bytes) {
    if ((std::uint16_t(bytes[0]) << 8 | bytes[1]) != kProtocolVersion)
        return fail(ErrorKind::invalid_data, "unsupported SSH helper protocol version");
    if (bytes[3] != 0) return fail(ErrorKind::invalid_data, "nonzero reserved frame flags");
    const std::uint32_t length = u32_at(bytes, 8);
    if (length > kFramePayloadLimit) return fail(ErrorKind::invalid_data, "SSH helper frame exceeds limit");
    const FrameKind kind = TRY(frame_kind_from_u8(bytes[2]));
    return HeaderFacts{kind, u32_at(bytes, 4), length};
}

}  // namespace

Result<HelperFrame> decode_helper_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kFrameHeaderBytes) return short_buffer();
    const HeaderFacts h = TRY(check_header(bytes));
    // The size is known to be at least 12 by now, so the subtraction cannot wrap.
    if (bytes.size() - kFrameHeaderBytes < h.length) return short_buffer();
    HelperFrame frame;
    frame.kind = h.kind;
    frame.request_id = h.request_id;
    const auto payload = bytes.subspan(kFrameHeaderBytes, h.length);
    frame.payload.assign(payload.begin(), payload.end());
    return frame;
}

Result<HelperFrame> decode_helper_frame_parts(std::span<const std::uint8_t, kFrameHeaderBytes> header,
                                              std::vector<std::uint8_t>&& payload) {
    const HeaderFacts h = TRY(check_header(header));
    if (payload.size() < h.length) return short_buffer();
    // Surplus bytes are cut off, which matches decode_helper_frame ignoring whatever follows the
    // frame.
    payload.resize(h.length);
    return HelperFrame{h.kind, h.request_id, std::move(payload)};
}

Result<void> write_helper_frame(FrameSink& out, FrameKind kind, std::uint32_t request_id,
                                std::span<const std::uint8_t> payload) {
    if (payload.size() > kFramePayloadLimit) return fail(ErrorKind::invalid_input, "SSH helper frame exceeds limit");
    const auto header = frame_header(kind, request_id, static_cast<std::uint32_t>(payload.size()));
    TRY_V(out.write_all(header));
    if (!payload.empty()) TRY_V(out.write_all(payload));
    return {};
}

Result<std::vector<std::uint8_t>> encode_helper_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxHelperPath || path.find('\0') != std::string_view::npos)
        return fail(ErrorKind::invalid_input, "invalid helper path");
    std::vector<std::uint8_t> out;
    out.reserve(2 + path.size());
    // The 4096-byte limit keeps the length within two bytes; a 300-byte path starts with 1, 44.
    out.push_back(static_cast<std::uint8_t>(path.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(path.size()));
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

// `length` counts the two length bytes as well: for the path "/a" it is 4 and n is 2.
Result<std::string> decode_path(std::span<const std::uint8_t> bytes, std::size_t length) {
    if (bytes.size() < 2 || length < 2) return fail(ErrorKind::invalid_data, "truncated path");
    const std::size_t n = std::size_t(bytes[0]) << 8 | bytes[1];
    if (n == 0 || n > kMaxHelperPath || length != n + 2 || bytes.size() < length)
        return fail(ErrorKind::invalid_data, "invalid path length");
    std::string path(reinterpret_cast<const char*>(bytes.data() + 2), n);
    if (!is_valid_utf8(path)) return fail(ErrorKind::invalid_data, "path is not UTF-8");
    if (path.find('\0') != std::string::npos) return fail(ErrorKind::invalid_data, "NUL in path");
    return path;
}

Result<void> check_codec_level(std::uint8_t codec, std::int32_t level) {
    bool ok = false;
    switch (codec) {
        case 0:
        case 3: ok = level == 0; break;
        case 1: ok = level >= 0 && level <= 9; break;
        case 2: ok = level >= -7 && level <= 22; break;
        default: return fail(ErrorKind::invalid_data, "unknown transport codec");
    }
    if (!ok) return fail(ErrorKind::invalid_input, "compression level is out of range");
    return {};
}

void append_u64_be(std::uint64_t value, std::vector<std::uint8_t>& out) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads the first eight bytes without a size check; a shorter span must not be passed.
std::uint64_t read_u64_be(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
    return v;
}

Result<std::vector<std::uint8_t>> encode_file_read_request(const FileReadRequest& r) {
    auto out = TRY(encode_helper_path(r.path));
    append_u64_be(r.offset, out);
    std::uint8_t word[4];
    put_u32(r.length, word);
    out.insert(out.end(), word, word + 4);
    out.push_back(r.codec);
    // A negative level travels as its two's complement bits: -7 becomes 0xFFFFFFF9, and the
    // decoder casts it back.
    put_u32(static_cast<std::uint32_t>(r.level), word);
    out.insert(out.end(), word, word + 4);
    out.push_back(r.checksum ? 1 : 0);
    return out;
}

Result<FileReadRequest> decode_file_read_request(std::span<const std::uint8_t> p) {
    // The 20 bytes are the path's 2-byte length plus 18 fixed ones: offset 8, length 4, codec 1,
    // level 4, flag 1. With the exact size test below, the fixed offsets into `rest` stay in
    // range.
    if (p.size() < 20) return fail(ErrorKind::invalid_data, "truncated read request");
    const std::size_t n = std::size_t(p[0]) << 8 | p[1];
    if (n == 0 || n > kMaxHelperPath || p.size() != n + 20)
        return fail(ErrorKind::invalid_data, "invalid read request length");
    FileReadRequest r;
    r.path = TRY(decode_path(p, n + 2));
    const auto rest = p.subspan(n + 2);
    r.offset = read_u64_be(rest);
    r.length = u32_at(rest, 8);
    r.codec = rest[12];
    r.level = static_cast<std::int32_t>(u32_at(rest, 13));
    const std::uint8_t flag = rest[17];
    if (flag > 1) return fail(ErrorKind::invalid_data, "invalid checksum flag");
    r.checksum = flag == 1;
    TRY_V(check_codec_level(r.codec, r.level));
    if (r.length > kMaxReadLength) return fail(ErrorKind::invalid_data, "read request exceeds data bound");
    return r;
}

FrameAccumulator::FrameAccumulator(std::uint32_t payload_cap) : cap_(payload_cap) {
    // Room for a header and 65,536 payload bytes; larger frames make the buffer grow.
    buffer_.reserve(65548);
}

std::optional<std::uint32_t> FrameAccumulator::announced() const {
    if (buffer_.size() < kFrameHeaderBytes) return std::nullopt;
    return u32_at(buffer_, 8);
}

Result<void> FrameAccumulator::check_announced() const {
    if (auto n = announced(); n && *n > cap_)
        return fail(ErrorKind::invalid_data, "incremental frame payload exceeds size limit");
    return {};
}

Result<std::optional<HelperFrame>> FrameAccumulator::take() {
    TRY_V(check_announced());
    const auto n = announced();
    if (!n || buffer_.size() < kFrameHeaderBytes + *n) return std::optional<HelperFrame>();
    auto frame = decode_helper_frame(buffer_);
    // The frame's bytes are removed before the decode result is looked at, so a bad frame is
    // dropped too and cannot be decoded again. The decoded frame owns a copy of its payload, so
    // erasing does not affect it.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderBytes + *n));
    if (!frame) return Unexpected(std::move(frame).error());
    return std::optional<HelperFrame>(std::move(*frame));
}

// Call take first: with a whole frame buffered this would give 0, and the reader treats a
// zero-byte read as end of input. After a header announcing 20,000 bytes it gives 16,384, then
// 3,616.
Result<std::size_t> FrameAccumulator::wanted() const {
    if (buffer_.size() < kFrameHeaderBytes) return kFrameHeaderBytes - buffer_.size();
    TRY_V(check_announced());
    const std::size_t rest = kFrameHeaderBytes + *announced() - buffer_.size();
    return std::min(rest, kReadScratchBytes);
}

Result<void> FrameAccumulator::append(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > std::size_t{cap_} + kFrameHeaderBytes)
        return fail(ErrorKind::invalid_data, "incremental frame exceeds size limit");
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // The length can be judged only once the header is complete; on failure the new bytes are
    // already in the buffer.
    return check_announced();
}

IncrementalFrameReader::IncrementalFrameReader(FrameInput& input, std::uint32_t payload_cap)
    : input_(input), buffer_(payload_cap) {}

Result<IncrementalRead> IncrementalFrameReader::read(const std::atomic<bool>* stop) {
    std::array<std::uint8_t, kReadScratchBytes> scratch;
    for (;;) {
        // The flag is tested before the buffer, so a raised flag wins even over a frame that is
        // ready. Bytes of an unfinished frame stay buffered, and a later call carries on from
        // them.
        if (stop && stop->load()) return fail(ErrorKind::interrupted, "stream preparation stopped");
        if (auto frame = TRY(buffer_.take())) {
            partial_ = false;
            return IncrementalRead(std::move(*frame));
        }
        // Once the input has ended, later calls answer from here without touching it again.
        if (input_ended_) return IncrementalRead(EndOfFrames{});
        const auto timeout = stop ? std::optional(std::chrono::milliseconds(20)) : std::nullopt;
        // A time-out is no error: the loop goes round to look at the stop flag again.
        if (!TRY(input_.wait_readable(timeout))) continue;
        const std::size_t want = TRY(buffer_.wanted());
        const std::size_t got = TRY(input_.read_some(std::span(scratch.data(), want)));
        if (got == 0) {
            input_ended_ = true;
            // partial_ is set by each append and cleared when a frame is taken, so here it means
            // that the input ended inside a frame. Otherwise the next round returns EndOfFrames.
            if (partial_) return fail(ErrorKind::unexpected_eof, "truncated helper command");
            continue;
        }
        TRY_V(buffer_.append(std::span(scratch.data(), got)));
        partial_ = true;
    }
}

}  // namespace korvu::protocol
