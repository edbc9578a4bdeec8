#pragma once

#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console/streams.hpp"
#include "support/console_fd_io.hpp"

namespace korvu::test_support {

// A line reader over a pipe that is fed `input` and then closed, as piped standard input would be.
struct PipeInput {
    explicit PipeInput(const std::string& input, std::size_t capacity = 8192) {
        EXPECT_EQ(::pipe(fds), 0);
        writer = std::thread([this, input] {
            std::string_view rest = input;
            while (!rest.empty()) {
                ssize_t n = ::write(fds[1], rest.data(), rest.size());
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(fds[1]);
        });
        reader.emplace(fd_source(fds[0]), capacity);
    }
    ~PipeInput() {
        writer.join();
        ::close(fds[0]);
    }
    PipeInput(const PipeInput&) = delete;
    PipeInput& operator=(const PipeInput&) = delete;

    int fds[2];
    std::thread writer;
    std::optional<console::LineReader> reader;
};

}  // namespace korvu::test_support
