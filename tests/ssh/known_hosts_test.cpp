#include "ssh/known_hosts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace korvu::ssh {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

constexpr const char* kFp = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

TEST(KnownHosts, MissingFileIsEmptyAndFirstStoreCreatesParents) {
    TempDir dir("korvu-kh");
    fs::path path = dir / "work/sub/known_hosts.json";
    EXPECT_EQ(find_known_host(path, "h", 22, "ssh-ed25519", kFp).value(), KnownHostMatch::unknown);
    EXPECT_EQ(known_hosts_digest(path).value(), digest_hex(sha256(std::string_view("[]"))));
    ASSERT_TRUE(store_known_host(path, "h", 22, "ssh-ed25519", kFp));
    EXPECT_EQ(slurp(path), std::string(R"([{"host":"h","port":22,"algorithm":"ssh-ed25519","fingerprint":")") +
                               kFp + "\"}]");
    EXPECT_EQ(find_known_host(path, "h", 22, "ssh-ed25519", kFp).value(), KnownHostMatch::known);
    EXPECT_EQ(find_known_host(path, "h", 22, "ssh-rsa", kFp).value(), KnownHostMatch::changed);
    EXPECT_EQ(find_known_host(path, "h", 22, "ssh-ed25519", "SHA256:x").value(), KnownHostMatch::changed);
    // Ports and case make different hosts.
    EXPECT_EQ(find_known_host(path, "h", 2222, "ssh-ed25519", kFp).value(), KnownHostMatch::unknown);
    EXPECT_EQ(find_known_host(path, "H", 22, "ssh-ed25519", kFp).value(), KnownHostMatch::unknown);
    // No temporary file is left behind; the lock file stays.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"known_hosts.json", "known_hosts.json.lock"}));
}

TEST(KnownHosts, FirstEntryDecidesAndStoreReplacesAllOfHostAndPort) {
    TempDir dir("korvu-kh");
    fs::path path = dir / "kh.json";
    put(path, R"([{"host":"h","port":22,"algorithm":"a","fingerprint":"f1"},)"
              R"(["h",22,"a","f2"],{"host":"h","port":2222,"algorithm":"a","fingerprint":"f3","extra":1}])");
    EXPECT_EQ(find_known_host(path, "h", 22, "a", "f1").value(), KnownHostMatch::known);
    EXPECT_EQ(find_known_host(path, "h", 22, "a", "f2").value(), KnownHostMatch::changed);
    EXPECT_EQ(find_known_host(path, "h", 2222, "a", "f3").value(), KnownHostMatch::known);
    ASSERT_TRUE(store_known_host(path, "h", 22, "b", "f4"));
    EXPECT_EQ(slurp(path), R"([{"host":"h","port":2222,"algorithm":"a","fingerprint":"f3"},)"
                           R"({"host":"h","port":22,"algorithm":"b","fingerprint":"f4"}])");
}

TEST(KnownHosts, DigestCoversValuesAndOrderNotFormatting) {
    TempDir dir("korvu-kh");
    fs::path path = dir / "kh.json";
    put(path, R"([{"host":"a","port":1,"algorithm":"x","fingerprint":"y"},{"host":"b","port":2,"algorithm":"x","fingerprint":"y"}])");
    std::string d1 = known_hosts_digest(path).value();
    put(path, "[\n  {\"port\":1, \"host\":\"a\", \"algorithm\":\"x\", \"fingerprint\":\"y\", \"note\":true},\n"
              "  [\"b\",2,\"x\",\"y\"]\n]\n");
    EXPECT_EQ(known_hosts_digest(path).value(), d1);
    put(path, R"([{"host":"b","port":2,"algorithm":"x","fingerprint":"y"},{"host":"a","port":1,"algorithm":"x","fingerprint":"y"}])");
    EXPECT_NE(known_hosts_digest(path).value(), d1);
}

TEST(KnownHosts, StoreBounds) {
    TempDir dir("korvu-kh");
    fs::path path = dir / "kh.json";
    struct Row {
        std::string host, algorithm, fingerprint;
        bool ok;
    } rows[] = {
        {std::string(255, 'h'), "a", "f", true},
        {std::string(256, 'h'), "a", "f", false},
        {"", "a", "f", false},
        {"h", "", "", true},
        {"h", std::string(128, 'a'), std::string(128, 'f'), true},
        {"h", std::string(129, 'a'), "f", false},
        {"h", "a", std::string(129, 'f'), false},
    };
    for (const auto& row : rows) {
        auto r = store_known_host(path, row.host, 22, row.algorithm, row.fingerprint);
        EXPECT_EQ(r.has_value(), row.ok) << row.host.size() << " " << row.algorithm.size();
        if (!row.ok) {
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
            EXPECT_EQ(r.error().message(), "host key identity exceeds limit");
        }
    }
}

TEST(KnownHosts, UnsafeFilesAreRefused) {
    TempDir dir("korvu-kh");
    fs::path exact = dir / "exact.json";
    // Exactly 1 MiB of valid JSON (an empty array padded with white space) loads; one byte more does not.
    put(exact, "[]" + std::string(kKnownHostsMaxBytes - 2, ' '));
    EXPECT_TRUE(load_known_hosts(exact).has_value());
    put(exact, "[]" + std::string(kKnownHostsMaxBytes - 1, ' '));
    auto big = load_known_hosts(exact);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "unsafe or oversized known-hosts file");

    fs::create_directory(dir / "d.json");
    EXPECT_EQ(load_known_hosts(dir / "d.json").error().message(), "unsafe or oversized known-hosts file");

    put(dir / "bad.json", R"({"host":"h"})");
    auto bad = find_known_host(dir / "bad.json", "h", 22, "a", "f");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::other);
    put(dir / "missing.json", R"([{"host":"h","port":22,"algorithm":"a"}])");
    EXPECT_EQ(known_hosts_digest(dir / "missing.json").error().kind(), ErrorKind::other);
    // A malformed file is never silently replaced.
    EXPECT_FALSE(store_known_host(dir / "bad.json", "h", 22, "a", "f"));
    EXPECT_EQ(slurp(dir / "bad.json"), R"({"host":"h"})");
}

TEST(KnownHosts, LinkedFileIsRefused) {
    TempDir dir("korvu-kh");
    put(dir / "real.json", "[]");
    fs::create_symlink(dir / "real.json", dir / "link.json");
    EXPECT_EQ(load_known_hosts(dir / "link.json").error().message(), "unsafe or oversized known-hosts file");
    EXPECT_EQ(load_known_hosts(dir / "link.json").error().kind(), ErrorKind::invalid_data);
}

TEST(KnownHosts, ParentChainIsCheckedBeforeAnythingIsCreated) {
    TempDir dir("korvu-kh");
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    auto linked = store_known_host(dir / "link/new/kh.json", "h", 22, "a", "f");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(linked.error().message(), "known-hosts parent contains a symlink");
    EXPECT_FALSE(fs::exists(dir / "real/new"));  // nothing was created through the link

    put(dir / "file", "x");
    auto file = store_known_host(dir / "file/kh.json", "h", 22, "a", "f");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(file.error().message(), "known-hosts parent is not a directory");

    auto root = store_known_host("/", "h", 22, "a", "f");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "known-hosts path must have a parent");
}

TEST(KnownHosts, ConcurrentStoresKeepEveryEntry) {
    TempDir dir("korvu-kh");
    fs::path path = dir / "kh.json";
    constexpr int kThreads = 8, kEach = 12;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(store_known_host(path, fmt::format("host-{}-{}", t, i), 22, "a", "f"));
            }
        });
    }
    threads.clear();
    EXPECT_EQ(load_known_hosts(path).value().size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace korvu::ssh
