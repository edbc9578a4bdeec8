/*
 * Gives engine tests whole-file reads and writes, repeatable byte buffers, and shell execution.
 * The two generators depend only on size and seed, so a rerun works on identical data. File errors
 * are thrown as exceptions, while a command's failure comes back as a number the caller has to
 * check.
 */
#include "support/engine_fixtures.hpp"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korvu::test_support {

// An unopenable file throws, so it can't be mistaken for an empty one, which gives an empty
// vector.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<std::uint8_t> bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> noise_bytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    // The xorshift steps below map zero to zero, so the constant keeps seed 0 from giving a buffer
    // of zeros.
    std::uint64_t s = 0x9e3779b97f4a7c15ULL ^ seed;
    for (auto& b : out) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        b = static_cast<std::uint8_t>(s >> 24);
    }
    return out;
}

std::vector<std::uint8_t> mixed_bytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t state = 0x9e3779b97f4a7c15ULL * (seed + 1);
    static constexpr char kText[] = "the quick brown fox jumps over the lazy dog; korvu image engine test data. ";
    for (std::size_t i = 0; i < size;) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Runs are 1024 to 66559 bytes long, cut to what remains so the last one ends exactly at
        // size.
        std::size_t run = std::min<std::size_t>(size - i, 1024 + state % 65536);
        // The top two bits pick the content: 0 zeros, 1 noise, 2 and 3 both text, so text is about
        // twice as likely as either other kind.
        switch (state >> 62) {
            case 0:
                for (std::size_t k = 0; k < run; ++k) out[i + k] = 0;
                break;
            case 1:
                for (std::size_t k = 0; k < run; ++k) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    out[i + k] = static_cast<std::uint8_t>(state);
                }
                break;
            default:
                // Indexing by absolute position keeps the sentence in phase across runs; the minus
                // one leaves out the terminating NUL.
                for (std::size_t k = 0; k < run; ++k) out[i + k] = static_cast<std::uint8_t>(kText[(i + k) % (sizeof kText - 1)]);
        }
        i += run;
    }
    return out;
}

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
#if defined(_WIN32)
    return status;  // the command's exit code itself
#else
    // The wait status must be unpacked: "exit 3" returns 3, while a command killed by a signal
    // returns 128 whatever the signal was.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
#endif
}

std::string quoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: a'b becomes 'a'\''b'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace korvu::test_support
