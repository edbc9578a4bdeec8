#pragma once

// Small POSIX helpers shared by the sysfs, /proc and block-device readers: an owned descriptor, file
// status that keeps errno, canonical paths and directory listings as Result, and ASCII trimming.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace korvu::linux_io {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// stat (following links) or lstat; the system's error on failure.
// Reads a file up to one byte beyond `limit`, so the caller can tell "exactly at the bound" from "over it"
// and refuse with its own message; interrupted reads are repeated.
Result<std::string> read_file_past_limit(const std::filesystem::path& path, std::size_t limit);
Result<struct stat> stat_path(const std::filesystem::path& path);
Result<struct stat> fstat_fd(int fd);
// Whether the path exists (any type, links followed).
bool path_exists(const std::filesystem::path& path);
bool is_regular_path(const std::filesystem::path& path);

// Every link resolved; the system's error on failure.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// Entry names of a directory, without "." and "..", in the order the system lists them.
Result<std::vector<std::string>> list_directory(const std::filesystem::path& path);

// The whole file; the system's error on failure.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// "major:minor" in decimal for a device number.
std::string device_number_text(dev_t dev);

// `inner` equals `outer` or lies below it, compared component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

std::string_view trim_ascii(std::string_view text);
bool is_not_found(const Error& error);

// The lines of a text split at "\n" with one trailing "\r" removed; the empty piece after a final
// "\n" is not a line.
std::vector<std::string_view> split_lines(std::string_view text);
// Fields separated by ASCII white space.
std::vector<std::string_view> split_fields(std::string_view text);

}  // namespace korvu::linux_io
