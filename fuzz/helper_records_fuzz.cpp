// Feeds arbitrary bytes to every reader of the helper's JSON records (the first byte picks the record)
// and to the client's error-frame reader. An accepted record must be written and read back to an equal
// record whose text is the same; a refusal must carry the reader's position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "protocol/helper_records.hpp"

namespace {

using namespace korvu;
using namespace korvu::protocol;

// Takes its reference text from the first encoding and not from the payload, since JSON lets one
// record be spelled with different whitespace. Decode, encode, decode and encode again must then
// settle on one record and one text.
template <class T>
void round_trip(std::span<const std::uint8_t> payload) {
    auto record = decode_json_payload<T>(payload);
    if (!record) {
        if (record.error().message().find(" at line ") == std::string::npos) std::abort();
        return;
    }
    auto text = encode_json_payload(*record);
    if (!text) std::abort();
    auto again = decode_json_payload<T>(*text);
    if (!again || !(*again == *record)) std::abort();
    if (*encode_json_payload(*again) != *text) std::abort();
}

// Unlike round_trip, a refused list ends the check without a look at its message.
void inventory(std::span<const std::uint8_t> payload) {
    auto disks = decode_remote_disk_inventory(payload);
    if (!disks) return;
    if (disks->size() > kMaxInventoryDisks) std::abort();
    // Validation runs only for its own behaviour. Either verdict is accepted, so the self-match
    // below must hold even for a disk that it refuses.
    for (const RemoteDisk& d : *disks) {
        (void)validate_remote_disk(d);
        if (!remote_disk_matches(d, d)) std::abort();
    }
    auto text = encode_remote_inventory(*disks);
    if (!text) std::abort();
    auto again = decode_remote_disk_inventory(*text);
    if (!again || *again != *disks) std::abort();
}

// The decoder returns a plain Error, not a Result, so the kind is the only way to branch:
// invalid_data skips the prefix and control-byte checks.
void error_frame(std::span<const std::uint8_t> payload) {
    const Error e = decode_helper_error(payload);
    if (e.kind() == ErrorKind::invalid_data) return;
    if (e.message().rfind("remote helper error: ", 0) != 0) std::abort();
    for (char c : e.message()) {
        // Where char is signed, byte 0xC3 would be -61 and count as a control byte; the cast keeps
        // it at 195.
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    // The message still carries its prefix here, so the rebuilt payload need only decode, not
    // equal the input.
    auto rebuilt = build_error_payload(Error(e.kind(), e.message()));
    if (!decode_json_payload<HelperErrorPayload>(rebuilt)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    // Byte 20 gives 9 and runs inventory; 21 gives 10 and runs error_frame. A new case needs a
    // larger modulus, which changes the record that existing inputs select.
    switch (data[0] % 11) {
        case 0: round_trip<RemoteDisk>(payload); break;
        case 1: round_trip<OpenDeviceRequest>(payload); break;
        case 2: round_trip<PrepareUsbTransportRequest>(payload); break;
        case 3: round_trip<DeviceOpened>(payload); break;
        case 4: round_trip<ReadDeviceRequest>(payload); break;
        case 5: round_trip<StreamDeviceRequest>(payload); break;
        case 6: round_trip<SpeedTestRequest>(payload); break;
        case 7: round_trip<HelperCapabilities>(payload); break;
        case 8: round_trip<HelperErrorPayload>(payload); break;
        case 9: inventory(payload); break;
        default: error_frame(payload); break;
    }
    return 0;
}
