#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvu::test_support {

// Creates a new directory named `prefix` plus a random suffix under `parent`, by default the system temp dir
// (portable mkdtemp).
std::filesystem::path make_temp_directory(const std::string& prefix, const std::filesystem::path& parent = {});

// A fresh directory under the system temp dir (or `parent`), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "korvu", const std::filesystem::path& parent = {});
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
