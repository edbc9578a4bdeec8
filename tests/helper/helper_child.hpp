/*
 * Gives the helper tests a real process to talk to. HelperChild forks and starts the binary with a
 * pipe on each standard stream; a test then writes frames, reads the replies it expects, closes
 * the input so that the helper can end, and collects the status with wait. converse does all of
 * this in one call and splits the output into frames.
 */
#pragma once

// Runs the built korvu-ssh-helper as a child on pipes: whole conversations (all input at once) or
// frame by frame.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/helper_frame.hpp"

namespace korvu::test_support {

using Bytes = std::vector<std::uint8_t>;

inline std::string helper_binary() { return std::string(KORVU_BINARY_DIR) + "/korvu-ssh-helper"; }

inline Bytes frame(protocol::FrameKind kind, std::uint32_t id, const Bytes& payload = {}) {
    Bytes out;
    (void)protocol::encode_helper_frame(kind, id, payload, out);
    return out;
}
inline Bytes text_bytes(std::string_view t) { return Bytes(t.begin(), t.end()); }

class HelperChild {
public:
    struct Options {
        std::vector<std::string> args;
        std::vector<std::string> env;  // "NAME=value" added to the environment
        bool close_stdout = false;     // the reading end is closed before anything is written
    };

    explicit HelperChild(const Options& options) {
        // A helper that ends before it has read all its input must not take the test down with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        // O_CLOEXEC closes these descriptors in the helper at execve, while the copies made by
        // dup2 stay open. Without it the helper would hold the writing end of its own input and
        // never see that input end.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
        std::vector<std::string> argv_text{helper_binary()};
        argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of argv_text, which must not change from here to the
        // fork; env_text below is under the same rule. Both lists are built before the fork, so
        // that the child has only dup2, execve and _exit to call.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        // Added after the inherited variables, without replacing one of the same name.
        env_text.insert(env_text.end(), options.env.begin(), options.env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        // If execve fails, _exit ends the child without running the test program's own cleanup,
        // and wait() reports 127.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends were closed above, which leaves the helper with the writing ends of its
        // output pipes; that is why reads here see the end once it exits.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        // With the reading end gone the helper's next write to standard output fails. The -1 makes
        // read_out return at once with nothing.
        if (options.close_stdout) {
            ::close(out_);
            out_ = -1;
        }
    }
    // Kills and reaps the helper only if wait() has not collected it, because after that the pid
    // may belong to another process.
    ~HelperChild() {
        close_input();
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // A pipe may take only part of the data, hence the loop. It blocks while the pipe is full.
    void write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;  // the helper has gone
            done += static_cast<std::size_t>(n);
        }
    }
    // Setting -1 makes a second call harmless, which the destructor needs after a test has closed
    // the input itself.
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // Exactly n bytes of standard output, or fewer when it ends or the time runs out.
    Bytes read_out(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        Bytes got;
        // The limit covers the whole call: the time left is worked out again before each poll, so
        // a slow trickle of bytes cannot extend it.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (got.size() < n && out_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[65536];
            // Never asks for more than is still missing, so the bytes of the following frame stay
            // in the pipe for the next call.
            const ssize_t r = ::read(out_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    // The next frame, or nothing when standard output ends first.
    std::optional<protocol::HelperFrame> read_frame() {
        // The header has 12 bytes, with the payload length in bytes 8 to 11, highest byte first:
        // 00 00 10 00 means that 4096 more bytes follow.
        Bytes header = read_out(12);
        if (header.size() < 12) return std::nullopt;
        const std::uint32_t length = std::uint32_t(header[8]) << 24 | std::uint32_t(header[9]) << 16 |
                                     std::uint32_t(header[10]) << 8 | header[11];
        Bytes payload = read_out(length);
        header.insert(header.end(), payload.begin(), payload.end());
        auto f = protocol::decode_helper_frame(header);
        if (!f) return std::nullopt;
        return std::move(*f);
    }

    // Everything left on standard output.
    Bytes read_rest() { return read_out(SIZE_MAX); }

    // Reads until the helper closes its standard error, with no time limit, so the helper must be
    // about to end, usually because its input is closed.
    std::string read_err() {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

    int wait() {
        // waitpid can collect a child only once, so the status is kept for later calls and for the
        // destructor. A death by signal is given as 128 plus its number, so SIGKILL (9) reads as
        // 137.
        if (!status_) {
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return *status_;
    }

    // Threads of the running helper (from /proc).
    int thread_count() const {
        std::string path = "/proc/" + std::to_string(pid_) + "/status";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return -1;
        char line[256];
        // Stays -1 if the file cannot be opened or has no such line, which no real thread count
        // equals.
        int n = -1;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "Threads: %d", &n) == 1) break;
        }
        std::fclose(f);
        return n;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<int> status_;
};

struct Conversation {
    int status = -1;
    std::vector<protocol::HelperFrame> frames;
    Bytes stray;  // output bytes that do not form a whole frame
    std::string err;
};

// Writes all input, closes it, reads everything, waits.
inline Conversation converse(const Bytes& input, const HelperChild::Options& options = {}) {
    HelperChild child(options);
    // Writing on a second thread keeps both sides moving: with a long input, the helper could
    // block on a full output pipe while the test blocks on a full input pipe.
    std::thread writer([&] {
        child.write(input);
        child.close_input();
    });
    Conversation c;
    Bytes out = child.read_rest();
    writer.join();
    // Read after standard output has ended, which suits a helper that writes little to standard
    // error; more than a pipeful would stall both sides.
    c.err = child.read_err();
    c.status = child.wait();
    std::size_t at = 0;
    // Each step moves past the 12-byte header and the payload, so a frame with 8 payload bytes
    // advances by 20. The first bytes that do not decode end the loop, and everything from there
    // on becomes stray.
    while (at < out.size()) {
        auto f = protocol::decode_helper_frame(std::span(out).subspan(at));
        if (!f) break;
        at += 12 + f->payload.size();
        c.frames.push_back(std::move(*f));
    }
    c.stray.assign(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
    return c;
}

}  // namespace korvu::test_support
