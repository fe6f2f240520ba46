// Non-blocking socket calls shared by the plain and the encrypted stream.
#pragma once

#include <QtGlobal>

#include <sys/uio.h>

namespace JQHttpServer {
namespace detail {

// Results of receiveFrom and sendTo besides a count of bytes.
constexpr qint64 kWouldBlock = -1;  // nothing can go now
constexpr qint64 kEnded = -2;       // the client closed its side
constexpr qint64 kFailed = -3;      // the connection failed

bool makeNonBlocking(qintptr fd);
// So that closing the socket resets the connection and drops what the kernel holds.
void resetOnClose(int fd);
// Up to maxSize bytes (more than 0), or one of the results above.
qint64 receiveFrom(int fd, char* data, qint64 maxSize);
// The bytes of the parts that the kernel took, or kWouldBlock or kFailed.
qint64 sendTo(int fd, iovec* parts, int count);

}  // namespace detail
}  // namespace JQHttpServer
