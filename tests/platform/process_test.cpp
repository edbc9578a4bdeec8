/*
 * Checks lower-casing of UTF-8 text beyond ASCII, and that aligned allocations honour the
 * alignment asked for.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/process.hpp"

namespace korvu::platform {
namespace {

TEST(LowerCase, FoldsUnicodeWhateverTheLocale) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The Deseret letter U+10400 folds to U+10428. In UTF-16 that is a surrogate pair, so folding
    // one 16-bit unit at a time would miss it.
    const Case cases[] = {
        {"", ""},
        {"C:\\Windows\\PAGEFILE.SYS", "c:\\windows\\pagefile.sys"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                      // ÉTÉ
        {"\xD0\x94\xD0\x98\xD0\xA1\xD0\x9A", "\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA"},  // ДИСК
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                          // Deseret capital long I, outside the BMP
        {"already lower 123", "already lower 123"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

TEST(Process, AlignedMemoryAndProcessors) {
    EXPECT_GE(available_processors(), 1u);
    for (std::size_t align : {std::size_t{64}, std::size_t{4096}, std::size_t{2} << 20}) {
        // The size is kept a multiple of the alignment, as std::aligned_alloc demands; for 2 MiB
        // this asks for 6 MiB.
        void* p = aligned_allocate(align, 3 * align);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << align;
        aligned_free(p);
    }
}

}  // namespace
}  // namespace korvu::platform
