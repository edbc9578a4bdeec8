#include "support/browser_support.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace korvu::browser::testing {

std::unique_ptr<FileImageStream> FileImageStream::open(const std::filesystem::path& path) {
    auto file = platform::File::open_existing_regular(path);
    if (!file) return nullptr;
    return std::make_unique<FileImageStream>(std::move(*file));
}

Result<std::size_t> FileImageStream::read(std::span<std::uint8_t> out) {
    std::size_t n = TRY(file_.read_at(position_, out));
    position_ += n;
    return n;
}

Result<void> FileImageStream::seek(std::uint64_t position) {
    position_ = position;
    return {};
}

Result<std::uint64_t> FileImageStream::seek_end() {
    position_ = TRY(file_.size());
    return position_;
}

Result<PartitionDevice> open_file_device(const std::filesystem::path& path) {
    auto stream = FileImageStream::open(path);
    if (!stream) return fail(ErrorKind::not_found, "fixture image is missing");
    auto shared = make_shared_image(std::move(stream));
    std::uint64_t size = 0;
    {
        std::lock_guard lock(shared->mutex);
        size = TRY(shared->stream->seek_end());
    }
    return PartitionDevice::open(shared, 0, size);
}

std::string run_command(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

bool have_tool(const std::string& name) {
    int status = 0;
    run_command("command -v " + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

namespace {

struct FixtureDir {
    BrowserFixtures fixtures;
    ~FixtureDir() {
        if (!fixtures.dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(fixtures.dir, ec);
        }
    }
};

}  // namespace

const BrowserFixtures& browser_fixtures() {
    static FixtureDir holder = [] {
        FixtureDir h;
        for (const char* tool : {"mkfs.fat", "mcopy", "mdir", "mkfs.ext4", "debugfs", "mkntfs", "ntfscp", "ntfsls",
                                 "ntfs-3g", "sfdisk", "sgdisk"}) {
            if (!have_tool(tool)) {
                h.fixtures.why = std::string("tool missing: ") + tool;
                return h;
            }
        }
        char pattern[] = "/tmp/korvu-browser-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            h.fixtures.why = "cannot create a temporary directory";
            return h;
        }
        h.fixtures.dir = pattern;
        int status = 0;
        std::string script = std::string(KORVU_SOURCE_DIR) + "/tests/support/browser_make_fixtures.sh";
        run_command("bash " + script + " " + h.fixtures.dir.string() + " 2>&1", &status);
        if (status != 0) {
            h.fixtures.why = "fixture script failed";
            return h;
        }
        h.fixtures.ntfs_has_directories = !std::filesystem::exists(h.fixtures.dir / "ntfs-flat");
        return h;
    }();
    return holder.fixtures;
}

}  // namespace korvu::browser::testing
