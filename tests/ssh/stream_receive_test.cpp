/*
 * Exercises the receiving side of framed helper streams: frame checks, the bounded queue,
 * background and direct readers, stall handling and the helper-channel lock. The first two tests
 * work on values in memory. The others log in to a local SSH server through the fixture, where a
 * shell printf plays the helper: frame_bytes wraps a payload, channel_printing sends the bytes
 * over a real channel, and a reader under test consumes them, usually through on_runtime. Failures
 * are matched by exact message text, so rewording an error in the library breaks these tests.
 */
#include "ssh/stream_receive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "ssh/session.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"

namespace korvu::ssh {
namespace {
namespace fs = std::filesystem;
using test_support::SshdRig;
using test_support::SshTestUser;
using test_support::TempDir;

std::vector<std::uint8_t> frame_bytes(FrameKind kind, std::uint32_t id, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(protocol::encode_helper_frame(kind, id, payload, out));
    return out;
}

// Builds a chunk payload: an 8-byte big-endian offset, 10 filler bytes, then the data. The data
// argument counts data bytes alone, so chunk(4096, 100) is 118 bytes long, and 18 bytes is the
// size of a chunk with no data.
std::vector<std::uint8_t> chunk(std::uint64_t offset, std::size_t data) {
    std::vector<std::uint8_t> p;
    protocol::append_u64_be(offset, p);
    p.resize(p.size() + 10 + data, 0x5A);
    return p;
}

std::vector<std::uint8_t> u64(std::uint64_t v) {
    std::vector<std::uint8_t> p;
    protocol::append_u64_be(v, p);
    return p;
}

TEST(StreamFrames, ChunkAndEndMarkerChecks) {
    // The stream stands at 4096 with 100 bytes to go, so the matching chunk starts at 4096 and the
    // end marker must carry 4196.
    StreamPosition at{.position = 4096, .end = 4096 + 100, .chunk_size = 1 << 20, .request_id = 7};
    EXPECT_TRUE(check_stream_chunk_frame({FrameKind::StreamChunk, 7, chunk(4096, 100)}, at));
    // A wrong offset and a wrong size share one message, while id and kind have their own. The
    // "too long" payload is 65,718 bytes, well under the chunk_size of 1,048,576, so chunk_size
    // alone does not explain its refusal; 100 bytes remain in the range.
    struct Row {
        const char* name;
        HelperFrame frame;
        std::string message;
    } rows[] = {
        {"offset differs", {FrameKind::StreamChunk, 7, chunk(0, 100)}, "invalid device stream offset or frame bound"},
        {"too short", {FrameKind::StreamChunk, 7, std::vector<std::uint8_t>(17, 0)}, "invalid device stream offset or frame bound"},
        {"too long", {FrameKind::StreamChunk, 7, chunk(4096, 100 + 65'600)}, "invalid device stream offset or frame bound"},
        {"other id", {FrameKind::StreamChunk, 8, chunk(4096, 100)}, "invalid remote helper response id"},
        {"other kind", {FrameKind::DataReply, 7, chunk(4096, 100)}, "invalid remote helper response kind"},
    };
    for (auto& row : rows) {
        auto r = check_stream_chunk_frame(row.frame, at);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message(), row.message) << row.name;
    }
    // The marker payload is exactly one 8-byte end offset. The right value padded to 16 bytes is
    // refused, and so is 4195, one short of the end.
    EXPECT_TRUE(check_stream_end_marker({FrameKind::StreamEnd, 7, u64(4196)}, at));
    auto sixteen = u64(4196);
    sixteen.resize(16);
    EXPECT_EQ(check_stream_end_marker({FrameKind::StreamEnd, 7, sixteen}, at).error().message(),
              "invalid device stream end marker");
    EXPECT_EQ(check_stream_end_marker({FrameKind::StreamEnd, 7, u64(4195)}, at).error().message(),
              "invalid device stream end marker");
    // An Error frame is accepted in place of the expected kind and turned into a failure: the JSON
    // code selects the error kind, and the message gets a prefix.
    std::string e = R"({"code":"permission_denied","message":"not root"})";
    auto refused = decode_helper_response({FrameKind::Error, 7, {e.begin(), e.end()}}, FrameKind::StreamEnd, 7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(refused.error().message(), "remote helper error: not root");
}

TEST(FrameQueueTest, OrderBoundAndAGoneReceiver) {
    FrameQueue q(2);
    EXPECT_TRUE(q.push(std::vector<std::uint8_t>{1}));
    EXPECT_TRUE(q.push(std::vector<std::uint8_t>{2}));
    // Two items fill the queue, so the third push has to wait until close_receiver releases it
    // with false. The thread is declared after q and is therefore joined before q is destroyed.
    std::jthread blocked([&] { EXPECT_FALSE(q.push(std::vector<std::uint8_t>{3})); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.close_receiver();
}

class StreamOverSsh : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SshdRig::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        rig_ = std::make_unique<SshdRig>();
        user_ = rig_->add_user();
        helper_ = dir_ / "helper";
        fs::copy_file(KORVU_FAKE_HELPER, helper_);
        req_.host = "127.0.0.1";
        req_.port = rig_->port();
        req_.username = user_.name;
        req_.known_hosts_path = (dir_ / "kh.json").string();
        req_.auth = PasswordSecret{SecretText(user_.password)};
        req_.ignore_host_key_verification = true;
        OpenTransportArgs args;
        // The request is passed by pointer, so it lives in the fixture rather than in a local of
        // SetUp.
        args.request = &req_;
        args.helper_path = helper_;
        auto t = open_ssh_transport(args);
        ASSERT_TRUE(t) << t.error().message();
        transport_ = std::make_unique<SshTransport>(std::move(*t));
    }

    // A channel whose output is exactly `bytes` (then `tail` runs, for instance a sleep).
    std::unique_ptr<SshChannel> channel_printing(const std::vector<std::uint8_t>& bytes, const std::string& tail = "") {
        std::string command = "printf '";
        // Each byte becomes a three-digit octal escape, for example 0x5A becomes \132 and zero
        // becomes \000. The fixed width keeps a following digit from being read as part of the
        // escape, and quotes or percent signs do not reach the shell raw.
        for (auto b : bytes) command += fmt::format("\\{:03o}", b);
        command += "'";
        // Without a tail the command exits after printing and the reader meets the end of the
        // channel; a sleep keeps it open and silent, which the timeout cases depend on.
        if (!tail.empty()) command += "; " + tail;
        std::unique_ptr<SshChannel> out;
        auto r = transport_->session->with_connection([&](SshConnection& c) -> Result<void> {
            out = TRY(c.open_session_channel(StepWatch::limit(kStepLimit)));
            return c.exec(*out, command, StepWatch::limit(kStepLimit));
        });
        EXPECT_TRUE(r) << r.error().message();
        return out;
    }

    // Runs f on the session's runtime and hands back its result, so callers can capture locals by
    // reference: they outlive the call.
    template <class T>
    Result<T> on_runtime(std::function<Result<T>()> f) {
        return transport_->session->runtime()->run<T>(std::move(f));
    }

    void drop(std::unique_ptr<SshChannel> c) {
        // std::function needs a copyable callable, which a lambda holding a unique_ptr is not.
        auto shared = std::shared_ptr<SshChannel>(std::move(c));
        (void)on_runtime<int>([shared]() mutable -> Result<int> {
            shared.reset();
            return 0;
        });
    }

    // Members are destroyed in reverse order, so the transport goes before the server it is
    // connected to, and the temporary directory goes last.
    TempDir dir_{"korvu-stream"};
    std::unique_ptr<SshdRig> rig_;
    SshTestUser user_;
    fs::path helper_;
    SshConnectRequest req_;
    std::unique_ptr<SshTransport> transport_;
};

TEST_F(StreamOverSsh, WireConsumerDeliversInOrderAndChecksTheEnd) {
    // The 100-byte range splits at chunk_size into 64 and 36 bytes, so the second chunk has to
    // start at offset 64.
    StreamPosition at{.position = 0, .end = 100, .chunk_size = 64, .request_id = 9};
    std::vector<std::uint8_t> bytes = frame_bytes(FrameKind::StreamChunk, 9, chunk(0, 64));
    auto second = frame_bytes(FrameKind::StreamChunk, 9, chunk(64, 36));
    auto end = frame_bytes(FrameKind::StreamEnd, 9, u64(100));
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.insert(bytes.end(), end.begin(), end.end());
    auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
    WireConsumer consumer(transport_->session->runtime(), channel_printing(bytes), at, {}, received, 4);
    auto a = consumer.frames().pop();
    auto b = consumer.frames().pop();
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ(protocol::read_u64_be(**a), 0u);
    EXPECT_EQ(protocol::read_u64_be(**b), 64u);
    // The end marker is checked by the consumer and not delivered; the reader sees an empty pop
    // instead.
    EXPECT_FALSE(consumer.frames().pop());
    auto channel = consumer.join();
    ASSERT_TRUE(channel) << channel.error().message();
    // The counter covers whole payloads including their 18 leading bytes: 82 + 54 = 136, not the
    // 100 data bytes.
    EXPECT_EQ(received->load(), (**a).size() + (**b).size());
    drop(std::move(*channel));
}

TEST_F(StreamOverSsh, WireConsumerFailuresAndAGoneReader) {
    {
        // The chunk claims offset 8 where 0 is due. The precise cause reaches the reader as a
        // queue item, while join reports just the stage that failed.
        StreamPosition at{.position = 0, .end = 10, .chunk_size = 64, .request_id = 9};
        WireConsumer bad(transport_->session->runtime(),
                         channel_printing(frame_bytes(FrameKind::StreamChunk, 9, chunk(8, 10))), at, {},
                         std::make_shared<std::atomic<std::uint64_t>>(0), 4);
        auto item = bad.frames().pop();
        ASSERT_TRUE(item);
        ASSERT_FALSE(*item);
        EXPECT_EQ(item->error().message(), "invalid device stream offset or frame bound");
        auto r = bad.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "wire receive failed");
    }
    {
        StreamPosition at{.position = 0, .end = 10, .chunk_size = 64, .request_id = 9};
        auto bytes = frame_bytes(FrameKind::StreamChunk, 9, chunk(0, 10));
        auto end = frame_bytes(FrameKind::StreamEnd, 9, std::vector<std::uint8_t>(16, 0));
        bytes.insert(bytes.end(), end.begin(), end.end());
        WireConsumer bad_end(transport_->session->runtime(), channel_printing(bytes), at, {},
                             std::make_shared<std::atomic<std::uint64_t>>(0), 4);
        auto item = bad_end.frames().pop();
        ASSERT_TRUE(item && !*item);
        EXPECT_EQ(item->error().message(), "invalid device stream end marker");
        EXPECT_EQ(bad_end.join().error().message(), "wire end marker failed");
    }
    {
        StreamPosition at{.position = 0, .end = 192, .chunk_size = 64, .request_id = 9};
        std::vector<std::uint8_t> bytes;
        for (std::uint64_t off : {0, 64, 128}) {
            auto f = frame_bytes(FrameKind::StreamChunk, 9, chunk(off, 64));
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        auto end = frame_bytes(FrameKind::StreamEnd, 9, u64(192));
        bytes.insert(bytes.end(), end.begin(), end.end());
        // The last argument is the queue capacity. With 1 and no pop, the first frame fills the
        // queue; a capacity of 4 would hold all three chunks and the consumer would finish without
        // waiting.
        WireConsumer gone(transport_->session->runtime(), channel_printing(bytes), at, {},
                          std::make_shared<std::atomic<std::uint64_t>>(0), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it waits to hand over the second frame
        gone.frames().close_receiver();
        EXPECT_EQ(gone.join().error().message(), "wire consumer stopped");
    }
}

TEST_F(StreamOverSsh, DrainAtTheEndReadsOnlyTheMarkerAndTimesOut) {
    // Position equals end, so no chunk is due: the marker is the next frame expected and the
    // drained count is 0.
    StreamPosition at{.position = 50, .end = 50, .chunk_size = 64, .request_id = 3};
    auto channel = channel_printing(frame_bytes(FrameKind::StreamEnd, 3, u64(50)));
    auto drained = on_runtime<std::uint64_t>([&] { return drain_stream_frames(*channel, at, kStepLimit, {}); });
    ASSERT_TRUE(drained) << drained.error().message();
    EXPECT_EQ(*drained, 0u);
    drop(std::move(channel));

    StreamPosition open{.position = 0, .end = 64, .chunk_size = 64, .request_id = 3};
    auto silent = channel_printing({}, "sleep 5");
    auto late = on_runtime<std::uint64_t>(
        [&] { return drain_stream_frames(*silent, open, std::chrono::milliseconds(300), {}); });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "SSH operation timed out");
    drop(std::move(silent));
}

TEST_F(StreamOverSsh, SpeedTestReaderIdleLimitAndMidFrameEnd) {
    // The sleep must outlast the reader's idle limit, or the channel would close first and produce
    // a different error. Idleness is reported as would_block.
    auto idle = channel_printing({}, "sleep 2");
    SpeedTestReader reader(16);
    auto r = on_runtime<HelperFrame>([&] { return read_speed_test_frame(*idle, reader, {}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(r.error().message(), "speed-test stream idle");
    drop(std::move(idle));

    // The limit is inclusive: 16 payload bytes pass and 17 fail. Both frames share one channel, so
    // the same reader object serves both calls.
    auto bytes = frame_bytes(FrameKind::SpeedTestData, 1, std::vector<std::uint8_t>(16, 1));
    auto over = frame_bytes(FrameKind::SpeedTestData, 1, std::vector<std::uint8_t>(17, 1));
    bytes.insert(bytes.end(), over.begin(), over.end());
    auto two = channel_printing(bytes, "sleep 1");
    SpeedTestReader exact(16);
    auto first = on_runtime<HelperFrame>([&] { return read_speed_test_frame(*two, exact, {}); });
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->payload.size(), 16u);
    auto second = on_runtime<HelperFrame>([&] { return read_speed_test_frame(*two, exact, {}); });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "incremental frame payload exceeds size limit");
    drop(std::move(two));

    auto cut = frame_bytes(FrameKind::SpeedTestData, 1, std::vector<std::uint8_t>(16, 1));
    // The cut leaves the 12-byte header and 8 of the 16 payload bytes, so the channel closes
    // inside the payload.
    cut.resize(20);
    auto closed = channel_printing(cut);
    SpeedTestReader mid(16);
    auto m = on_runtime<HelperFrame>([&] { return read_speed_test_frame(*closed, mid, {}); });
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "speed-test stream closed mid-frame");
    drop(std::move(closed));
}

TEST_F(StreamOverSsh, ReceiveLimitsAndTheFrameCap) {
    // A header that announces one byte above the cap is refused before any payload byte is read.
    auto header = protocol::frame_header(FrameKind::DataReply, 1, 129);
    // The sleep keeps the channel open with no payload, so the refusal cannot come from a closed
    // channel.
    auto channel = channel_printing(std::vector<std::uint8_t>(header.begin(), header.end()), "sleep 3");
    ReceiveWatch w;
    auto big = on_runtime<HelperFrame>([&] { return receive_frame(*channel, w, {}, 128); });
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "helper response exceeds frame limit");
    drop(std::move(channel));

    auto seven = channel_printing(std::vector<std::uint8_t>(header.begin(), header.begin() + 7));
    auto short_read = on_runtime<HelperFrame>([&] { return receive_frame(*seven, w, {}); });
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(short_read.error().message(), "SSH frame closed after 7 of 12 bytes");
    drop(std::move(seven));

    auto silent = channel_printing({}, "sleep 3");
    auto timed = on_runtime<HelperFrame>([&] { return receive_with_timeout(*silent, std::chrono::milliseconds(200), {}); });
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().message(), "SSH operation timed out");
    // The flag is set before the call, and the channel is the one that has just timed out: a
    // timeout leaves it usable for another receive.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto cancelled = on_runtime<HelperFrame>([&] { return receive_with_cancel(*silent, cancel, {}); });
    EXPECT_EQ(cancelled.error().message(), "SSH receive cancelled");
    drop(std::move(silent));
}

TEST_F(StreamOverSsh, StalledReadsBackOffNoticeAndResumeOrGiveUp) {
    std::vector<SshSessionEvent::Kind> events;
    std::mutex m;
    // The helper speaks once the second back-off has begun (the stall notice follows each back-off): two
    // stalls however slowly the machine runs.
    const fs::path go = rig_->dir() / "speak";
    auto status = std::make_shared<std::function<void(const SshSessionEvent&)>>([&](const SshSessionEvent& e) {
        std::lock_guard lock(m);
        events.push_back(e.kind);
        if (std::count(events.begin(), events.end(), SshSessionEvent::Kind::retry_scheduled) == 2) {
            std::ofstream touch(go);
        }
    });
    auto header = protocol::frame_header(FrameKind::DataReply, 1, 0);
    std::string printf_header;
    for (auto b : header) printf_header += fmt::format("\\{:03o}", b);
    auto late = channel_printing({}, "until [ -e '" + go.string() + "' ]; do sleep 0.05; done; printf '" + printf_header + "'");
    std::vector<std::uint8_t> out;
    // Two retries cover exactly the two stalls staged here. The header announces an empty payload,
    // so its 12 bytes are the whole frame and meet the target of 12.
    const StallPolicy policy{.per_read = std::chrono::milliseconds(300), .retries = 2};
    auto r = on_runtime<void>([&] { return pump_helper_responses(*late, out, 12, policy, status, {}); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, std::vector<std::uint8_t>(header.begin(), header.end()));
    using K = SshSessionEvent::Kind;
    EXPECT_EQ(events, (std::vector<K>{K::retry_scheduled, K::receive_stalled, K::retry_scheduled, K::receive_stalled,
                                      K::receive_resumed}));
    drop(std::move(late));

    auto silent = channel_printing({}, "sleep 5");
    std::vector<std::uint8_t> none;
    // With one retry, the first silent 100 ms read uses it up and the next one ends the pump. The
    // empty status argument means no listener is told.
    const StallPolicy one{.per_read = std::chrono::milliseconds(100), .retries = 1};
    auto gave_up = on_runtime<void>([&] { return pump_helper_responses(*silent, none, 12, one, {}, {}); });
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(gave_up.error().message(), "SSH read stalled for 100ms; exhausted 1 retries after 0 of 12 frame bytes");
    drop(std::move(silent));
}

TEST_F(StreamOverSsh, HelperChannelLockRacesTheClosedSignal) {
    auto guard = transport_->session->lock_helper_channel();
    ASSERT_TRUE(guard) << guard.error().message();
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(transport_->session->lock_helper_channel(cancel).error().message(), "SSH operation cancelled");
    // The placeholder has a different kind and message from the expected failure, so a waiter that
    // stored nothing would be noticed.
    Result<HelperChannelGuard> waiting = fail(ErrorKind::other, "not yet");
    auto start = Clock::now();
    {
        // The guard is still held, so closing the session is what ends this wait. Leaving the
        // block joins the thread, which makes reading its result afterwards free of a race.
        std::jthread waiter([&] { waiting = transport_->session->lock_helper_channel(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)transport_->session->close("test");
    }
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().kind(), ErrorKind::not_connected);
    EXPECT_EQ(waiting.error().message(), "SSH session is disconnected");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace korvu::ssh
