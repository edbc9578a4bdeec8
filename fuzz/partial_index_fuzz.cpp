// Feeds arbitrary bytes to the partial-index reader: byte 0 chooses hashed records and the codec, the next
// 24 bytes are the journal's counters (total, committed source, committed output), the rest is the file.
// Accepted records must be contiguous, cover the committed source, and encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/le_bytes.hpp"
#include "image/partial_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvu::image;
    if (size < 25) return 0;
    const std::span<const std::uint8_t> in(data, size);
    const PartialRecords records = partial_records_from(data[0] & 0x80);
    const std::uint8_t codec = data[0] & 0x03;
    const CommittedCounters counters{korvu::le64(in, 1), korvu::le64(in, 9), korvu::le64(in, 17)};
    const auto content = in.subspan(25);
    auto read = parse_partial_index(content, codec, counters, records);
    if (!read) return 0;
    if (read->chunks.size() != read->stored_hashes.size()) std::abort();

    const auto header = partial_index_header(records, codec, counters.total_source_bytes);
    std::vector<std::uint8_t> encoded(header.begin(), header.end());
    std::uint64_t source_end = 0, stored_end = 0;
    for (std::size_t i = 0; i < read->chunks.size(); ++i) {
        const SeekChunk& c = read->chunks[i];
        if (c.decoded_offset != source_end || c.stored_offset != stored_end || c.stored_length == 0) std::abort();
        source_end += c.decoded_length;
        stored_end += c.stored_length;
        korvu::append_le(encoded, c.stored_offset, 8);
        korvu::append_le(encoded, c.stored_length, 8);
        korvu::append_le(encoded, c.decoded_offset, 8);
        korvu::append_le(encoded, c.decoded_length, 4);
        if (records == PartialRecords::hashed) {
            if (!c.sha256 || !read->stored_hashes[i]) std::abort();
            encoded.insert(encoded.end(), c.sha256->begin(), c.sha256->end());
            encoded.insert(encoded.end(), read->stored_hashes[i]->begin(), read->stored_hashes[i]->end());
        }
    }
    if (source_end > counters.total_source_bytes) std::abort();
    if (encoded.size() > content.size() || std::memcmp(encoded.data(), content.data(), encoded.size()) != 0) std::abort();
    (void)count_committed_chunks(read->chunks, counters);
    return 0;
}
