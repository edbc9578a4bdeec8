/*
 * Lists an ext4 directory through libext2fs, which reads the partition by way of a custom I/O
 * manager. ext4_for_each_entry first checks the superblock itself, then opens the filesystem,
 * resolves the path and iterates over the directory, turning each raw entry into an Ext4Entry for
 * the visitor. The channel functions translate the library's block reads into exact reads on the
 * device and refuse writes. Device errors are remembered in Channel, because the library can only
 * pass back a number.
 */
#include "browser/ext4_reader.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <ext2fs/ext2fs.h>

#include "core/le_bytes.hpp"
#include "core/utf.hpp"

namespace korvu::browser {
namespace {

Unexpected bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

// What an open channel reads from, and the first device error it met, whose message is more telling
// than the library's code for it.
struct Channel {
    // Borrowed; the device must stay alive until the filesystem is closed.
    disk::ByteSource* device = nullptr;
    std::uint64_t length = 0;  // the device's, taken once before the library reads
    std::optional<Error> device_error;
};

// The library's open hook receives only a name and flags, so the Channel reaches it through this
// pointer. Being per thread, it keeps simultaneous opens on different threads apart.
thread_local Channel* opening_channel = nullptr;

errcode_t channel_open(const char* name, int flags, io_channel* out);
errcode_t channel_close(io_channel channel);
errcode_t channel_set_blksize(io_channel channel, int blksize);
errcode_t channel_read_blk64(io_channel channel, unsigned long long block, int count, void* data);
errcode_t channel_read_blk(io_channel channel, unsigned long block, int count, void* data);
// All write hooks fail with the read-only code, so a write attempted by the library cannot reach
// the image.
errcode_t channel_write_blk64(io_channel, unsigned long long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t channel_write_blk(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t channel_write_byte(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t channel_flush(io_channel) { return 0; }

// Clears the whole structure first, so the hooks not set here are null and not stray pointers.
struct_io_manager make_manager() {
    struct_io_manager m;
    std::memset(&m, 0, sizeof m);
    m.magic = EXT2_ET_MAGIC_IO_MANAGER;
    m.name = "korvu browse device";
    m.open = channel_open;
    m.close = channel_close;
    m.set_blksize = channel_set_blksize;
    m.read_blk = channel_read_blk;
    m.write_blk = channel_write_blk;
    m.flush = channel_flush;
    m.write_byte = channel_write_byte;
    m.read_blk64 = channel_read_blk64;
    m.write_blk64 = channel_write_blk64;
    return m;
}

struct_io_manager browse_manager = make_manager();

errcode_t channel_open(const char* name, int flags, io_channel* out) {
    // The pointer is set only while ext2fs_open2 runs, so an open at another time fails, as does
    // one that asks for write access.
    if (opening_channel == nullptr || (flags & IO_FLAG_RW)) return EXT2_ET_RO_FILSYS;
    // Allocated with the C functions because channel_close releases both blocks with free.
    auto* channel = static_cast<io_channel>(std::calloc(1, sizeof(struct_io_channel)));
    if (channel == nullptr) return EXT2_ET_NO_MEMORY;
    channel->name = static_cast<char*>(std::malloc(std::strlen(name) + 1));
    if (channel->name == nullptr) {
        std::free(channel);
        return EXT2_ET_NO_MEMORY;
    }
    std::strcpy(channel->name, name);
    channel->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    channel->manager = &browse_manager;
    // A starting value; the library sets the size it needs through channel_set_blksize.
    channel->block_size = 1024;
    channel->refcount = 1;
    channel->private_data = opening_channel;
    *out = channel;
    return 0;
}

errcode_t channel_close(io_channel channel) {
    // The library may hold several references to one channel; only the last close frees it. The
    // Channel behind private_data belongs to ext4_for_each_entry and is left alone.
    if (--channel->refcount > 0) return 0;
    std::free(channel->name);
    std::free(channel);
    return 0;
}

errcode_t channel_set_blksize(io_channel channel, int blksize) {
    // Keeps the size above zero, which channel_read_blk64 needs as it divides by it.
    if (blksize <= 0 || blksize > 65536) return EXT2_ET_INVALID_ARGUMENT;
    channel->block_size = blksize;
    return 0;
}

errcode_t channel_read_blk64(io_channel channel, unsigned long long block, int count, void* data) {
    auto* state = static_cast<Channel*>(channel->private_data);
    // A negative count is a byte count.
    std::uint64_t bytes = count < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(count))
                                    : static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(channel->block_size);
    std::uint64_t bs = static_cast<std::uint64_t>(channel->block_size);
    // Comparing by division first means block * bs cannot overflow. For 10240 bytes in blocks of
    // 1024, block 10 passes with at = 10240, and the next test then refuses any read longer than 0
    // bytes.
    if (block > state->length / bs) return EXT2_ET_SHORT_READ;
    std::uint64_t at = block * bs;
    if (bytes > state->length - at) return EXT2_ET_SHORT_READ;
    auto r = state->device->read_exact_at(at, std::span(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(bytes)));
    if (!r) {
        // Keeps the first failure, as later ones may merely follow from it.
        if (!state->device_error) state->device_error = r.error();
        return EXT2_ET_SHORT_READ;
    }
    return 0;
}

errcode_t channel_read_blk(io_channel channel, unsigned long block, int count, void* data) {
    return channel_read_blk64(channel, block, count, data);
}

// Registering the message table changes state shared by the process, so it happens once, even with
// several threads.
const char* library_message(errcode_t code) {
    static std::once_flag once;
    std::call_once(once, [] { initialize_ext2_error_table(); });
    return error_message(code);
}

// The library would report a failed device read as a short read, so the device's own message takes
// precedence.
Unexpected reader_error(const Channel& channel, errcode_t code) {
    if (channel.device_error) return bad(channel.device_error->message());
    return bad(fmt::format("ext4: {}", library_message(code)));
}

// The library sizes its group descriptor table from the superblock before it reads it; refuse geometry
// that the partition or the read budget cannot hold before the library allocates for it.
Result<void> check_geometry(disk::ByteSource& device) {
    std::array<std::uint8_t, 1024> sb{};
    const std::uint64_t length = TRY(device.size());
    // The superblock takes up bytes 1024 to 2047.
    if (length < 2048) return bad("ext4: superblock is truncated");
    TRY_V(device.read_exact_at(1024, sb));
    if (le16(sb, 56) != 0xEF53) return bad("ext4: superblock magic is missing");
    std::uint32_t log_block = le32(sb, 24);
    // 1024 << 6 is 65536, the largest size channel_set_blksize accepts.
    if (log_block > 6) return bad("ext4: block size is invalid");
    std::uint64_t block_size = std::uint64_t{1024} << log_block;
    std::uint32_t incompat = le32(sb, 96);
    bool is64 = (incompat & 0x80) != 0;
    // The upper half of the block count is only meaningful with the 64-bit feature; otherwise it
    // is taken as zero.
    std::uint64_t blocks = le32(sb, 4) | (is64 ? static_cast<std::uint64_t>(le32(sb, 0x150)) << 32 : 0);
    // Dividing the length avoids the overflow that multiplying an untested block count could
    // cause.
    if (blocks == 0 || blocks > length / block_size) return bad("ext4: filesystem is larger than its partition");
    std::uint64_t per_group = le32(sb, 32);
    if (per_group < 8) return bad("ext4: blocks per group is invalid");
    // An upper estimate: 100000 blocks at 32768 per group give 3 + 1 = 4 groups, while an exact
    // 65536 gives 3 where 2 would do.
    std::uint64_t groups = blocks / per_group + 1;
    // The lower bound of 32 also keeps a recorded size of 0 from becoming the divisor below.
    std::uint64_t desc_size = is64 ? std::max<std::uint64_t>(le16(sb, 0xFE), 32) : 32;
    if (groups > browse_read_budget / desc_size) return bad("ext4: group descriptor table exceeds the read budget");
    return {};
}

}  // namespace

Result<void> ext4_for_each_entry(disk::ByteSource& device, std::string_view path, AsIsConsent consent,
                                 const std::function<Result<bool>(const Ext4Entry&)>& visit) {
    const bool ignore_journal = consent == AsIsConsent::given;
    TRY_V(check_geometry(device));
    // Declared before the closer, so it is destroyed after it; the library may still use the
    // channel while closing.
    Channel channel{&device, TRY(device.size()), std::nullopt};
    ext2_filsys fs = nullptr;
    // Without the read-write flag the library opens the channel read-only, which channel_open
    // insists on.
    int flags = EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP;
    // With the journal left unreplayed, metadata and its checksums may disagree, and enforcing
    // them could block the listing the user agreed to.
    if (ignore_journal) flags |= EXT2_FLAG_IGNORE_CSUM_ERRORS;
    opening_channel = &channel;
    errcode_t code = ext2fs_open2("partition", nullptr, flags, 0, 0, &browse_manager, &fs);
    opening_channel = nullptr;
    if (code != 0) return reader_error(channel, code);
    // Created only once the open has succeeded; from here on each return closes the filesystem.
    struct Closer {
        ext2_filsys& fs;
        ~Closer() { ext2fs_close_free(&fs); }
    } closer{fs};

    if (!ignore_journal && ext2fs_has_feature_journal_needs_recovery(fs->super))
        return bad("ext4: the journal needs recovery before the filesystem can be read");

    // The library needs a terminated string, which a string_view does not promise. Root is also
    // given as the working directory, so "a/b" and "/a/b" lead to the same place.
    std::string lookup(path.empty() ? "/" : path);
    ext2_ino_t ino = 0;
    // This call does not follow a symbolic link in the last component, so a path ending in one
    // fails the directory check below.
    code = ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, lookup.c_str(), &ino);
    if (code != 0) return reader_error(channel, code);
    code = ext2fs_check_directory(fs, ino);
    if (code != 0) return reader_error(channel, code);

    // State shared with the callback through its void pointer. A visitor's Error and a library
    // code are kept apart, since only the code needs translating.
    struct Walk {
        ext2_filsys fs;
        const std::function<Result<bool>(const Ext4Entry&)>* visit;
        std::optional<Error> error;
        errcode_t code = 0;
    } walk{fs, &visit, std::nullopt, 0};
    // Captures nothing, so that it converts to the plain function pointer the library expects.
    auto callback = [](ext2_ino_t, int, ext2_dir_entry* dirent, int, int, char*, void* priv) -> int {
        auto* w = static_cast<Walk*>(priv);
        Ext4Entry entry;
        // Directory names are stored with a length and no terminator.
        entry.name = sanitize_utf8(std::string_view(dirent->name, static_cast<std::size_t>(ext2fs_dirent_name_len(dirent))));
        if (entry.name != "." && entry.name != "..") {
            ext2_inode inode;
            // An inode that cannot be read ends the listing with an error; the entry is not
            // skipped.
            if (errcode_t c = ext2fs_read_inode(w->fs, dirent->inode, &inode); c != 0) {
                w->code = c;
                return DIRENT_ABORT;
            }
            if (LINUX_S_ISDIR(inode.i_mode)) {
                entry.type = Ext4Entry::Type::directory;
            } else if (LINUX_S_ISLNK(inode.i_mode)) {
                entry.type = Ext4Entry::Type::symlink;
            } else {
                entry.type = Ext4Entry::Type::other;
            }
            entry.size = EXT2_I_SIZE(&inode);
        } else {
            // The dot entries are directories by definition, so they cost no inode read and report
            // size 0.
            entry.type = Ext4Entry::Type::directory;
        }
        auto more = (*w->visit)(entry);
        if (!more) {
            w->error = more.error();
            return DIRENT_ABORT;
        }
        return *more ? 0 : DIRENT_ABORT;
    };
    code = ext2fs_dir_iterate2(fs, ino, 0, nullptr, callback, &walk);
    // DIRENT_ABORT ends the iteration without an error code, so the reasons saved in walk must be
    // examined before code. A visitor that simply returned false leaves both unset, and the result
    // is success.
    if (walk.error) return fail(*walk.error);
    if (walk.code != 0) return reader_error(channel, walk.code);
    if (code != 0) return reader_error(channel, code);
    return {};
}

}  // namespace korvu::browser
