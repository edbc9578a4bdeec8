#include <gtest/gtest.h>

#include "browser/ntfs_reader.hpp"

namespace korvu::browser {
namespace {

TEST(NtfsNames, StrictUtf16Decoding) {
    struct Case { std::u16string in; const char* want; };
    const Case cases[] = {
        {u"Program Files", "Program Files"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
        {std::u16string{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},
        {std::u16string{u'a', 0xD83D}, nullptr},
        {std::u16string{0xDE00, u'a'}, nullptr},
        {std::u16string{0xD83D, u'a'}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = decode_ntfs_name(c.in);
        if (c.want == nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "NTFS file name is not valid UTF-16");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.want);
        }
    }
}

}  // namespace
}  // namespace korvu::browser
