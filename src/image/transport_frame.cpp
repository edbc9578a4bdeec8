#include "image/transport_frame.hpp"

namespace korvu::image {

Result<TransportCodec> transport_codec_from_u8(std::uint8_t value) {
    if (value > 3) return fail(ErrorKind::invalid_data, "unknown transport codec");
    return static_cast<TransportCodec>(value);
}

Result<DecodedTransportFrame> decode_transport_frame(std::span<const std::uint8_t>) {
    return fail(ErrorKind::unsupported, "not built yet");
}

Result<void> check_lz4_transport_frame(std::span<const std::uint8_t>, std::uint32_t) {
    return fail(ErrorKind::unsupported, "not built yet");
}

}  // namespace korvu::image
