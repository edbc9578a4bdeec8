#include "ssh/helper_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/sha256.hpp"
#include "core/utf.hpp"
#include "support/temp_dir.hpp"

namespace korvu::ssh {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

std::vector<std::uint8_t> carried_bytes() {
    std::vector<std::uint8_t> b(200'000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

void put(const fs::path& p, std::span<const std::uint8_t> bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class HelperCache : public ::testing::Test {
protected:
    TempDir dir_{"korvu-cache"};
    fs::path exe_ = dir_ / "korvu-clone";
    std::vector<std::uint8_t> carried_ = carried_bytes();
    fs::path cached() const { return dir_ / "work/helpers" / sha256_hex(carried_) / "korvu-ssh-helper"; }
};

TEST_F(HelperCache, FirstUseWritesThroughATemporaryNameAndSecondUseOnlyVerifies) {
    auto path = bundled_helper_path(exe_, carried_);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, cached());
    EXPECT_TRUE(fs::is_directory(dir_ / "work/transfers"));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(cached().parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"korvu-ssh-helper"});  // no temporary left
    auto before = fs::last_write_time(*path);
    auto again = bundled_helper_path(exe_, carried_);
    ASSERT_TRUE(again);
    EXPECT_EQ(fs::last_write_time(*again), before);
    EXPECT_EQ(resolve_helper_path("/my/helper", exe_, carried_).value(), fs::path("/my/helper"));
    // The configured path is UTF-8 text, never the C locale's.
    const std::string named = "C:\\helpers\\hélper-日本";
    EXPECT_EQ(resolve_helper_path(named, exe_, carried_).value(), path_from_utf8(named));
}

TEST_F(HelperCache, DamagedOrReplacedCacheIsRefused) {
    ASSERT_TRUE(bundled_helper_path(exe_, carried_));
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* message;
    } rows[] = {
        {"one byte changed",
         [&](const fs::path& p) {
             auto b = carried_;
             b[123'456] ^= 1;
             put(p, b);
         },
         "cached helper does not match this build"},
        {"one byte longer",
         [&](const fs::path& p) {
             auto b = carried_;
             b.push_back(0);
             put(p, b);
         },
         "cached helper does not match this build"},
        {"one byte shorter",
         [&](const fs::path& p) { put(p, std::span(carried_).first(carried_.size() - 1)); },
         "cached helper does not match this build"},
        {"a directory",
         [&](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "cached helper does not match this build"},
    };
    for (const auto& row : rows) {
        fs::remove_all(cached());
        put(cached(), carried_);
        row.damage(cached());
        auto r = bundled_helper_path(exe_, carried_);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message(), row.message) << row.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::other) << row.name;
    }
}

TEST_F(HelperCache, LinkedCachedHelperIsRefused) {
    ASSERT_TRUE(bundled_helper_path(exe_, carried_));
    fs::remove(cached());
    put(dir_ / "elsewhere", carried_);
    fs::create_symlink(dir_ / "elsewhere", cached());
    auto r = bundled_helper_path(exe_, carried_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cached helper is a reparse point");
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
}

TEST_F(HelperCache, SymlinkedCachePathsAreRefused) {
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "via");
    auto above = bundled_helper_path(dir_ / "via/korvu-clone", carried_);
    ASSERT_FALSE(above);
    EXPECT_EQ(above.error().message(), "transfer state path contains a symlink");
    EXPECT_FALSE(fs::exists(dir_ / "real/work"));

    fs::create_directory(dir_ / "work");
    fs::create_directory_symlink(dir_ / "real", dir_ / "work/helpers");
    auto at = bundled_helper_path(exe_, carried_);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().message(), "transfer path is not a real directory");
}

TEST_F(HelperCache, LosingThePublicationRaceVerifiesTheWinner) {
    fs::create_directories(cached().parent_path());
    put(cached(), carried_);
    auto temp = cached().parent_path() / "helper.0123456789abcdef0123456789abcdef.tmp";
    auto r = write_cached_helper(temp, cached(), carried_);
    ASSERT_TRUE(r) << r.error().message();
    auto b = carried_;
    b[0] ^= 0xFF;
    fs::remove(temp);
    put(cached(), b);
    auto lost = write_cached_helper(temp, cached(), carried_);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "cached helper does not match this build");
}

}  // namespace
}  // namespace korvu::ssh
