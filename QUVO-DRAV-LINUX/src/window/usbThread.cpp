/*
 * Waits on its own thread for kernel uevent messages and turns those of two kinds of USB key into
 * insertion and removal notices, sent out as a signal. run() opens a netlink socket, or takes the
 * descriptor given to the constructor, and hands it to watch(), which polls it together with an
 * eventfd. stop() writes to that eventfd to wake the poll, then joins the thread; the destructor
 * calls it before closing the eventfd.
 */
#include "usbThread.h"

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Closes an fd the watch opened itself.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

bool startsWith(const QString& text, const char* word) {
    return text.startsWith(QLatin1String(word), Qt::CaseInsensitive);
}

bool has(const QString& text, const char* what, Qt::CaseSensitivity cs) {
    return text.contains(QLatin1String(what), cs);
}

}  // namespace

usbThread::usbThread() : usbThread(-1) {}

usbThread::usbThread(int fd) : m_injectedFd(fd), m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

usbThread::~usbThread() {
    stop();
    if (m_stopFd >= 0) ::close(m_stopFd);
}

void usbThread::stop() {
    if (m_stopFd >= 0) {
        const uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(m_stopFd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
    wait();
}

QVector<usbThread::Notice> usbThread::classifyUevent(const QByteArray& message) {
    // The first 512 bytes, one Latin-1 character per byte, NULs included.
    QByteArray head = message.left(kTextBytes);
    // Padding to exactly 512 bytes lets the conversion below read a fixed length. The explicit
    // length also keeps the NULs between a uevent's fields from ending the text, so the searches
    // reach the later fields.
    head.append(QByteArray(kTextBytes - head.size(), '\0'));
    const QString text = QString::fromLatin1(head.constData(), kTextBytes);

    const QString inserted = QString::fromUtf8(kInsertedTitle);
    const QString removed = QString::fromUtf8(kRemovedTitle);
    QVector<Notice> out;
    const bool add = startsWith(text, "add");
    const bool remove = startsWith(text, "remove");
    // An insertion counts when the message also names hidraw, a removal when it carries MAJOR=189;
    // other messages about the same device give no notice. The tests are independent of one
    // another.
    if (add && has(text, "0003:5448", Qt::CaseSensitive) && has(text, "hidraw", Qt::CaseSensitive))
        out.push_back({inserted, QString::fromUtf8("检测到海泰UKey")});
    if (remove && has(text, "PRODUCT=5448/3/310", Qt::CaseSensitive) && has(text, "MAJOR=189", Qt::CaseSensitive))
        out.push_back({removed, QString::fromUtf8("检测到海泰UKey拔出")});
    if (add && has(text, "055c:e618", Qt::CaseInsensitive) && has(text, "hidraw", Qt::CaseSensitive))
        out.push_back({inserted, QString::fromUtf8("检测到龙脉UKey")});
    if (remove && has(text, "PRODUCT=55c/e618/", Qt::CaseInsensitive) && has(text, "MAJOR=189", Qt::CaseInsensitive))
        out.push_back({removed, QString::fromUtf8("检测到龙脉UKey拔出")});
    return out;
}

void usbThread::updateUSB(QString title, QString content) { emit singalUpdateUSB(title, content); }

int usbThread::openUeventSocket() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        std::printf("error getting socket: %s\n", std::strerror(errno));
        std::fflush(stdout);
        return -1;
    }
    // Forcing the size needs the network administration capability. The result is ignored: without
    // it the socket works with its default buffer.
    int size = 16 * 1024 * 1024;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl addr;
    std::memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;     // the kernel picks a free port id: other sockets of the process may hold the pid
    addr.nl_groups = 1;  // the kernel's uevent group
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        std::printf("bind failed: %s\n", std::strerror(errno));
        std::fflush(stdout);
        ::close(fd);
        return -1;
    }
    return fd;
}

void usbThread::run() {
    // Without the eventfd stop() could not wake the poll and would wait forever, so the watch does
    // not begin.
    if (m_stopFd < 0) return;
    if (m_injectedFd >= 0) {
        watch(m_injectedFd);
        return;
    }
    // The guard closes the socket on leaving run(); the injected descriptor above gets no guard
    // because the caller owns it.
    FdGuard sock{openUeventSocket()};
    if (sock.fd >= 0) watch(sock.fd);
}

void usbThread::watch(int fd) {
    char buf[kReceiveBytes];
    for (;;) {
        pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop is tested before the data. The eventfd is never read, so it stays readable and
        // a later start ends here too.
        if (fds[0].revents) return;
        if (fds[1].revents & POLLNVAL) return;
        if (!(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;

        std::memset(buf, 0, sizeof buf);
        // The read must not block, because a stop request is noticed only in poll.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            // A lost message (ENOBUFS) or a spurious wake-up: the loop goes on;
            // a socket that cannot be read at all ends it.
            if (errno == EBADF || errno == ENOTSOCK || errno == EINVAL || errno == EFAULT) return;
            continue;
        }
        // An empty message alone does not end the watch; the hang-up flag must come with it.
        if (n == 0 && (fds[1].revents & POLLHUP)) return;  // the sending side is gone
        for (const Notice& notice : classifyUevent(QByteArray(buf, kTextBytes)))
            updateUSB(notice.title, notice.content);
    }
}
