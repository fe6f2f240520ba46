// The reply bytes waiting for a connection's socket: the pieces they wait in
// hold about what the queue counts, and come out whole and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "OutputQueue.h"

using JQHttpServer::detail::kRecordBytes;
using JQHttpServer::detail::OutputQueue;

namespace {

// The pieces waiting, as one gathering send would take them.
std::vector<iovec> piecesOf(const OutputQueue& q) {
    std::vector<iovec> parts(4096);
    parts.resize(static_cast<size_t>(q.gather(parts.data(), static_cast<int>(parts.size()))));
    return parts;
}

// Takes all that waits, at most step bytes at a time.
std::string drain(OutputQueue& q, qint64 step) {
    std::string out;
    while (!q.empty()) {
        const qint64 n = std::min(step, q.frontSize());
        out.append(q.frontData(), static_cast<size_t>(n));
        q.consume(n);
    }
    return out;
}

}  // namespace

TEST(OutputQueue, SmallRepliesWaitTogetherInBlocksOfUpToARecord) {
    constexpr int kReplies = 2000;
    constexpr qint64 kLargestReply = 80;
    OutputQueue q;
    std::string expected;
    for (int i = 0; i < kReplies; ++i) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(i % 20) + "\r\n\r\n";
        const QByteArray body(i % 20, static_cast<char>('a' + i % 26));
        q.pushReply(head.data(), static_cast<qint64>(head.size()), body);
        expected += head + body.toStdString();
    }
    EXPECT_EQ(q.bytes(), static_cast<qint64>(expected.size()));
    const std::vector<iovec> pieces = piecesOf(q);
    ASSERT_FALSE(pieces.empty());
    // Each block but the last is full up to less than one more reply.
    size_t underfilled = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        ASSERT_LE(pieces[i].iov_len, static_cast<size_t>(kRecordBytes)) << i;
        if (i + 1 < pieces.size() && pieces[i].iov_len <= static_cast<size_t>(kRecordBytes - kLargestReply))
            ++underfilled;
    }
    EXPECT_EQ(underfilled, 0u) << "of " << pieces.size() << " blocks";
    EXPECT_EQ(drain(q, 777), expected);
    EXPECT_EQ(q.bytes(), 0);
}

// The rest of a body past what goes with its head is shared when large, and
// copied when small: the queue holds no caller's large buffer for a few bytes.
TEST(OutputQueue, ALargeBodyIsSharedAndASmallRestCopied) {
    const std::string head(200, 'h');
    QByteArray large(100000, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i) large[i] = static_cast<char>('0' + i % 10);
    const qint64 withHead = kRecordBytes - static_cast<qint64>(head.size());
    constexpr qint64 kSmallRest = 100;
    OutputQueue q;
    q.pushReply(head.data(), static_cast<qint64>(head.size()), large);
    q.pushBody(large, large.size() - kSmallRest);

    const std::vector<iovec> pieces = piecesOf(q);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].iov_len, static_cast<size_t>(kRecordBytes));  // the head and the body's start
    EXPECT_EQ(pieces[1].iov_base, large.constData() + withHead);
    EXPECT_EQ(pieces[1].iov_len, static_cast<size_t>(large.size() - withHead));
    const char* rest = static_cast<const char*>(pieces[2].iov_base);
    EXPECT_TRUE(rest < large.constData() || rest >= large.constData() + large.size());
    EXPECT_EQ(pieces[2].iov_len, static_cast<size_t>(kSmallRest));

    const std::string body = large.toStdString();
    EXPECT_EQ(drain(q, 4096), head + body + body.substr(body.size() - kSmallRest));
}
