#include "engine/decode_source.hpp"

#include <cerrno>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "engine/engine_errors.hpp"
#include "engine/lz4_reader.hpp"

namespace korvu::engine {
namespace {

// Reads the stored file at its current position, counting; a broken pipe is the end of input.
class CountingFileReader final : public image::ByteReader {
public:
    CountingFileReader(platform::File& file, SharedCounter counter) : file_(file), counter_(std::move(counter)) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto r = file_.read(out);
        if (!r) {
            if (r.error().os_code() == EPIPE) return 0;
            return fail(std::move(r).error());
        }
        counter_->fetch_add(*r, std::memory_order_relaxed);
        return *r;
    }

private:
    platform::File& file_;
    SharedCounter counter_;
};

class GzipSource final : public image::ByteReader {
public:
    explicit GzipSource(std::unique_ptr<image::ByteReader> in) : in_(std::move(in)), buffer_(32768) {}
    ~GzipSource() override {
        if (ready_) inflateEnd(&z_);
    }

    Result<void> init() {
        if (inflateInit2(&z_, 15 + 16) != Z_OK) return fail(ErrorKind::other, "gzip decoder could not be initialised");
        ready_ = true;
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || finished_) return 0;
        const uInt cap = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
        z_.next_out = out.data();
        z_.avail_out = cap;
        while (z_.avail_out == cap) {
            if (z_.avail_in == 0) {
                auto n = TRY(read_once_retrying(*in_, buffer_));
                if (n == 0) {
                    if (member_done_) {
                        finished_ = true;
                        return 0;
                    }
                    return fail(ErrorKind::unexpected_eof, "gzip stream ended inside a member");
                }
                z_.next_in = buffer_.data();
                z_.avail_in = static_cast<uInt>(n);
            }
            if (member_done_) {
                // Bytes after a complete member must form the next member.
                inflateReset(&z_);
                member_done_ = false;
            }
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                member_done_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return failf(ErrorKind::invalid_data, "corrupt gzip stream: {}", z_.msg ? z_.msg : "inflate failed");
            }
        }
        return cap - z_.avail_out;
    }

private:
    std::unique_ptr<image::ByteReader> in_;
    std::vector<std::uint8_t> buffer_;
    z_stream z_{};
    bool ready_ = false;
    bool member_done_ = false;
    bool finished_ = false;
};

class ZstdSource final : public image::ByteReader {
public:
    explicit ZstdSource(std::unique_ptr<image::ByteReader> in) : in_(std::move(in)), buffer_(ZSTD_DStreamInSize()) {}
    ~ZstdSource() override { ZSTD_freeDStream(ds_); }

    Result<void> init() {
        ds_ = ZSTD_createDStream();
        if (!ds_) return fail(ErrorKind::other, "Zstandard decoder could not be created");
        std::size_t r = ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, kRestoreZstdWindowLog);
        if (ZSTD_isError(r)) return failf(ErrorKind::other, "Zstandard decoder: {}", ZSTD_getErrorName(r));
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        while (ob.pos == 0) {
            if (zin_.pos == zin_.size) {
                auto n = TRY(read_once_retrying(*in_, buffer_));
                if (n == 0) {
                    if (!frame_complete_)
                        return fail(ErrorKind::unexpected_eof, "Zstandard stream ended inside a frame");
                    return 0;
                }
                zin_.src = buffer_.data();
                zin_.size = n;
                zin_.pos = 0;
            }
            std::size_t r = ZSTD_decompressStream(ds_, &ob, &zin_);
            if (ZSTD_isError(r)) return failf(ErrorKind::invalid_data, "corrupt Zstandard stream: {}", ZSTD_getErrorName(r));
            frame_complete_ = r == 0;
        }
        return ob.pos;
    }

private:
    std::unique_ptr<image::ByteReader> in_;
    std::vector<std::uint8_t> buffer_;
    ZSTD_inBuffer zin_{nullptr, 0, 0};
    ZSTD_DStream* ds_ = nullptr;
    bool frame_complete_ = true;
};

}  // namespace

Result<std::unique_ptr<image::ByteReader>> open_decoded_source(platform::File& file, image::ImageFormat format,
                                                               std::function<bool()> cancel,
                                                               SharedCounter stored_counter) {
    if (!stored_counter) stored_counter = make_counter();
    switch (format) {
        case image::ImageFormat::raw: return std::make_unique<CountingFileReader>(file, stored_counter);
        case image::ImageFormat::gzip: {
            auto s = std::make_unique<GzipSource>(std::make_unique<CountingFileReader>(file, stored_counter));
            TRY_V(s->init());
            return s;
        }
        case image::ImageFormat::zstandard: {
            auto s = std::make_unique<ZstdSource>(std::make_unique<CountingFileReader>(file, stored_counter));
            TRY_V(s->init());
            return s;
        }
        case image::ImageFormat::lz4: {
            auto r = TRY(open_lz4_frame_reader(file, std::move(cancel), stored_counter));
            return std::make_unique<Lz4FrameReader>(std::move(r));
        }
    }
    return fail(ErrorKind::invalid_input, "unknown image format");
}

}  // namespace korvu::engine
