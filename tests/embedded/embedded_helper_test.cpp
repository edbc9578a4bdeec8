/*
 * Checks that the helper carried inside the program equals the helper file from the build, that
 * its recorded digest matches those bytes, and that it is an ELF file.
 */
#include "embedded/embedded_helper.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <cstring>
#include <iterator>

#include "core/sha256.hpp"

namespace korvu::embedded {
namespace {

TEST(EmbeddedHelperTest, BytesAreTheBuiltHelperAndTheDigestIsTheirs) {
#if defined(KORVU_HELPER_FILE)
    std::ifstream built(KORVU_HELPER_FILE, std::ios::binary);  // a Linux build's helper, carried by the Windows one
#else
    std::ifstream built(std::string(KORVU_BINARY_DIR) + "/korvu-ssh-helper", std::ios::binary);
#endif
    ASSERT_TRUE(built) << "the helper was not built";
    const std::vector<char> file((std::istreambuf_iterator<char>(built)), {});
    const auto bytes = helper_bytes();
    // Sizes must agree first, because memcmp reads file.size() bytes from both buffers.
    ASSERT_EQ(bytes.size(), file.size());
    EXPECT_EQ(0, std::memcmp(bytes.data(), file.data(), file.size()));
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_EQ(helper_sha256_hex(), sha256_hex(std::span(raw, bytes.size())));
    ASSERT_GE(bytes.size(), 4u);
    // The literal is split because E is a hex digit and would otherwise join the \x7f escape.
    EXPECT_EQ(0, std::memcmp(raw, "\x7f" "ELF", 4));
}

}  // namespace
}  // namespace korvu::embedded
