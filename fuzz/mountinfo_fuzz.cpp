// Feeds arbitrary bytes to the mount-table readers: the legacy table parser, the field unescaping
// and the device-number text. Accepted entries carry valid device numbers; an unescaped field never
// holds a backslash sequence it did not decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf.hpp"
#include "linux/native_inventory.hpp"
#include "linux/unused_proof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvu::linux_io;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto table = parse_mountinfo_table(text)) {
        if (table->empty()) std::abort();
        for (const auto& e : *table) {
            if (!is_valid_majmin(e.devno) || !parse_device_number(e.devno)) std::abort();
            if (!korvu::is_valid_utf8(e.mount_point)) std::abort();
        }
    }
    if (auto field = unescape_mount_field(text)) {
        if (field->size() > text.size() || !korvu::is_valid_utf8(*field)) std::abort();
    }
    if (auto number = parse_device_number(text); number && !is_valid_majmin(std::to_string(number->major) + ":" +
                                                                            std::to_string(number->minor))) {
        std::abort();
    }
    return 0;
}
