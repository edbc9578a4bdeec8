#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/seek.hpp"
#include "core/sha256.hpp"
#include "platform/file.hpp"

namespace korvu::image {

// The readable byte stream the image formats read from: `read` returns 0 at the end.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
    // Fills `out` completely, retrying short reads; the end of data first is unexpected_eof.
    Result<void> read_exact(std::span<std::uint8_t> out);
};

using korvu::SeekFrom;
using korvu::SeekOrigin;

class SeekableByteReader : public ByteReader {
public:
    // Returns the new position.
    virtual Result<std::uint64_t> seek(SeekFrom target) = 0;
    Result<std::uint64_t> position() { return seek(SeekFrom::current(0)); }
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// Reads a File from its current position; a broken pipe counts as the end.
class FileByteReader final : public ByteReader {
public:
    explicit FileByteReader(platform::File& file) : file_(file) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;

private:
    platform::File& file_;
};

// Reads `span` in memory.
class SpanByteReader final : public ByteReader {
public:
    explicit SpanByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Appends to a growing byte buffer.
class VectorByteWriter final : public ByteWriter {
public:
    explicit VectorByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    Result<void> write_all(std::span<const std::uint8_t> bytes) override;

private:
    std::vector<std::uint8_t>& out_;
};

// Writes a File at its current position.
class FileByteWriter final : public ByteWriter {
public:
    explicit FileByteWriter(platform::File& file) : file_(file) {}
    Result<void> write_all(std::span<const std::uint8_t> bytes) override;

private:
    platform::File& file_;
};

// Writes a File at its current position and hashes every byte written; finish with finish_hashed_output.
class HashingFileWriter final : public ByteWriter {
public:
    explicit HashingFileWriter(platform::File& file) : file_(file) {}
    Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    platform::File& file() { return file_; }
    Sha256& digest() { return digest_; }
    std::uint64_t bytes_written() const { return written_; }

private:
    platform::File& file_;
    Sha256 digest_;
    std::uint64_t written_ = 0;
};

}  // namespace korvu::image
