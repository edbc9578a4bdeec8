#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvu::test_support {

// Creates a new directory named `prefix` plus a random suffix under the system temp dir (portable mkdtemp).
std::filesystem::path make_temp_directory(const std::string& prefix);

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "korvu");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Names of the entries, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

}  // namespace korvu::test_support
