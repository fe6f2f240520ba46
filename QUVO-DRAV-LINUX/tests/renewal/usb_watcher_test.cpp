// The USB key watcher: the classification of kernel uevent messages, the watch
// loop over a socket it is given or its own kernel socket, and stopping it.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RenewalBed.h"
#include "WaitUntil.h"
#include "usbThread.h"

using renewal_test::u;
using Notice = usbThread::Notice;

void PrintTo(const usbThread::Notice& n, std::ostream* os) {
    *os << "(" << n.title.toStdString() << ", " << n.content.toStdString() << ")";
}

namespace {

// A uevent message: header, then NUL-separated key=value pairs.
QByteArray uevent(const std::string& header, const std::vector<std::string>& pairs) {
    QByteArray m = QByteArray::fromStdString(header);
    m.append('\0');
    for (const std::string& p : pairs) {
        m.append(QByteArray::fromStdString(p));
        m.append('\0');
    }
    return m;
}

const std::string kHidPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:5448:0003.0004/hidraw/hidraw1";
const std::string kLmHidPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/0003:055C:E618.0005/hidraw/hidraw2";

QByteArray hidrawAdd(const std::string& action, const std::string& path) {
    return uevent(action + "@" + path, {"ACTION=" + action, "DEVPATH=" + path, "SUBSYSTEM=hidraw", "MAJOR=247",
                                        "MINOR=1", "DEVNAME=hidraw1", "SEQNUM=4321"});
}

QByteArray usbRemove(const std::string& product, const std::string& major = "MAJOR=189") {
    const std::string path = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    return uevent("remove@" + path, {"ACTION=remove", "DEVPATH=" + path, "SUBSYSTEM=usb", major, "MINOR=5",
                                     "DEVNAME=bus/usb/001/006", "DEVTYPE=usb_device", "PRODUCT=" + product,
                                     "TYPE=0/0/0", "BUSNUM=001", "DEVNUM=006", "SEQNUM=4330"});
}

const Notice kHtIn{u("证书设备插入"), u("检测到海泰UKey")};
const Notice kHtOut{u("证书设备拔出"), u("检测到海泰UKey拔出")};
const Notice kLmIn{u("证书设备插入"), u("检测到龙脉UKey")};
const Notice kLmOut{u("证书设备拔出"), u("检测到龙脉UKey拔出")};

}  // namespace

TEST(UsbWatcher, ClassifiesUeventMessages) {
    // A libudev message: its own header, then a binary record.
    QByteArray udev("libudev\0\xfe\xed\xca\xfe", 12);
    udev.append(hidrawAdd("add", kHidPath));
    // Padding that pushes MAJOR=189 past the first 512 bytes.
    QByteArray late = usbRemove("5448/3/310", "X=" + std::string(520, 'x'));
    late.append("MAJOR=189");
    late.append('\0');

    struct Case {
        const char* name;
        QByteArray message;
        QVector<Notice> expected;
    };
    const Case cases[] = {
        {"maker A inserted", hidrawAdd("add", kHidPath), {kHtIn}},
        {"action in capitals", hidrawAdd("ADD", kHidPath), {kHtIn}},
        {"hidraw is case-exact", hidrawAdd("add", kHidPath).replace("hidraw", "HIDRAW"), {}},
        {"maker A removed", usbRemove("5448/3/310"), {kHtOut}},
        {"maker A removal in capitals", usbRemove("5448/3/310").replace("remove@", "REMOVE@"), {kHtOut}},
        {"maker B inserted, ids in capitals", hidrawAdd("add", kLmHidPath), {kLmIn}},
        {"maker B removed, any case", usbRemove("55C/E618/100", "major=189"), {kLmOut}},
        {"MAJOR=189 beyond byte 512", late, {}},
        {"other maker's hidraw", hidrawAdd("add", "/devices/usb1/1-4:1.0/0003:046D:C52B.0006/hidraw/hidraw3"), {}},
        {"other maker's removal", usbRemove("46d/c52b/1211"), {}},
        {"maker A's hidraw removed", hidrawAdd("remove", kHidPath), {}},
        {"bind of the interface", uevent("bind@" + kHidPath, {"ACTION=bind", "SUBSYSTEM=hid"}), {}},
        {"libudev message", udev, {}},
        {"empty", QByteArray(), {}},
        {"both makers' ids", hidrawAdd("add", kHidPath + "/0003:055c:e618"), {kHtIn, kLmIn}},
    };
    for (const Case& c : cases) EXPECT_EQ(usbThread::classifyUevent(c.message), c.expected) << c.name;
}

namespace {

struct Received {
    std::mutex m;
    std::vector<Notice> notices;

    void connect(usbThread& w) {
        QObject::connect(&w, &usbThread::singalUpdateUSB, [this](QString title, QString content) {
            std::lock_guard<std::mutex> lock(m);
            notices.push_back({title, content});
        });
    }
    std::vector<Notice> seen() {
        std::lock_guard<std::mutex> lock(m);
        return notices;
    }
    bool waitFor(size_t n) {
        return testwait::waitUntil([&] { return seen().size() >= n; });
    }
};

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void send(const QByteArray& m) {
        ASSERT_EQ(::send(fd[1], m.constData(), static_cast<size_t>(m.size()), 0), m.size());
    }
};

}  // namespace

TEST(UsbWatcher, LoopSignalsEachRecognisedMessageUntilStopped) {
    SocketPair sp;
    Received got;
    usbThread watcher(sp.fd[0]);
    got.connect(watcher);
    watcher.start();
    sp.send(hidrawAdd("add", kHidPath));
    sp.send(hidrawAdd("add", "/devices/usb1/1-4:1.0/0003:046D:C52B.0006/hidraw/hidraw3"));
    // A message longer than the receive buffer is cut, not split into two.
    QByteArray big = usbRemove("55c/e618/100");
    big.append(QByteArray(8000, 'z'));
    sp.send(big);
    sp.send(usbRemove("5448/3/310"));
    ASSERT_TRUE(got.waitFor(3));
    watcher.stop();
    EXPECT_TRUE(watcher.isFinished());
    EXPECT_EQ(got.notices, (std::vector<Notice>{kHtIn, kLmOut, kHtOut}));

    // Stopped for good: a later start ends at once and reads nothing.
    sp.send(hidrawAdd("add", kHidPath));
    watcher.start();
    EXPECT_TRUE(watcher.wait(60000));
    EXPECT_EQ(got.notices.size(), 3u);
}

TEST(UsbWatcher, DestroyingARunningWatcherStopsIt) {
    SocketPair sp;
    // Whether a message waits in the watchers' socket, unread.
    const auto unread = [&] {
        char byte;
        return ::recv(sp.fd[0], &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    };
    std::atomic<bool> finished{false};
    {
        Received got;
        usbThread watcher(sp.fd[0]);
        got.connect(watcher);
        QObject::connect(&watcher, &QThread::finished, [&] { finished = true; });
        watcher.start();
        sp.send(hidrawAdd("add", kHidPath));
        ASSERT_TRUE(got.waitFor(1));  // it watches
        EXPECT_FALSE(finished);
    }
    EXPECT_TRUE(finished);  // its thread ended before it was gone
    sp.send(hidrawAdd("add", kHidPath));
    EXPECT_TRUE(unread());

    // Never started: stop returns, and the watch is over before it began.
    Received got;
    usbThread never(sp.fd[0]);
    got.connect(never);
    never.stop();
    EXPECT_FALSE(never.isRunning());
    never.start();
    EXPECT_TRUE(never.wait(60000));
    EXPECT_TRUE(unread());
    EXPECT_TRUE(got.seen().empty());
}

namespace {

// A kernel uevent socket bound to the process id, as another listener of the
// process may hold it; -1 when this machine gives none.
int socketAtProcessId() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<__u32>(::getpid());
    addr.nl_groups = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Kernel uevent sockets of this process bound to the uevent group.
int boundUeventSockets() {
    std::set<std::string> inodes;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/self/net/netlink");
    std::string line;
    std::getline(table, line);  // the header
    int n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sk, inode;
        int protocol = -1;
        unsigned long portId = 0, groups = 0;
        fields >> sk >> protocol >> portId >> std::hex >> groups >> std::dec;
        for (int skip = 0; skip < 6; ++skip) fields >> inode;  // Rmem Wmem Dump Locks Drops Inode
        if (protocol == NETLINK_KOBJECT_UEVENT && (groups & 1) && inodes.count(inode)) ++n;
    }
    return n;
}

// Two watchers of the kernel's uevents beside a socket at the process id: both
// bind; once they are bound, send (where the process may) gives them an
// event each must report. False, with why, when they do not bind and run.
bool twoWatchersRun(const std::function<void()>& send, std::string* why) {
    const int holder = socketAtProcessId();
    if (holder < 0) {
        *why = "skip: no kernel uevent socket here";
        return false;
    }
    const int before = boundUeventSockets();
    Received gotA, gotB;
    usbThread a, b;
    gotA.connect(a);
    gotB.connect(b);
    a.start();
    b.start();
    // Each has bound its socket, or ended.
    testwait::waitUntil([&] { return a.isFinished() || b.isFinished() || boundUeventSockets() >= before + 2; });
    const bool bound = boundUeventSockets() == before + 2 && a.isRunning() && b.isRunning();
    if (!bound) *why = "a watcher could not bind beside another socket of the process";
    if (bound && send) {
        send();
        if (!gotA.waitFor(1) || !gotB.waitFor(1))
            *why = "an event did not reach both watchers";
        else if (gotA.seen() != std::vector<Notice>{kHtIn} || gotB.seen() != std::vector<Notice>{kHtIn})
            *why = "the watchers reported other notices";
    }
    a.stop();
    b.stop();
    ::close(holder);
    if (!a.isFinished() || !b.isFinished()) *why = "a watcher did not stop";
    return why->empty();
}

// Sends one uevent message to the uevent group (as the kernel does), which
// only a process with the network's administration right may.
void sendUevent(const QByteArray& message) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(fd, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1;
    const ssize_t sent = ::sendto(fd, message.constData(), static_cast<size_t>(message.size()), 0,
                                  reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    ASSERT_EQ(sent, message.size()) << std::strerror(errno);
}

const char* const kInNamespace = "QUVO_USB_WATCHER_IN_NAMESPACE";

}  // namespace

// Other uevent sockets of the process (another watcher, one at the process
// id) do not keep a watcher from binding; each runs until stopped.
TEST(UsbWatcher, KernelSocketWatchersBindBesideOtherSocketsOfTheProcess) {
    std::string why;
    if (!twoWatchersRun(nullptr, &why) && why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    EXPECT_TRUE(why.empty()) << why;
}

// Both watchers receive what is sent to the uevent group. Sending there takes
// a network of one's own: the test runs again in a private user and network
// namespace where the machine allows one.
TEST(UsbWatcher, KernelSocketWatchersBothReceiveAnEvent) {
    if (std::getenv(kInNamespace)) {
        std::printf("in the namespace\n");
        std::string why;
        twoWatchersRun([] { sendUevent(hidrawAdd("add", kHidPath)); }, &why);
        EXPECT_TRUE(why.empty()) << why;
        return;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string out;
    const int status = motru_test::run(std::string(kInNamespace) + "=1 unshare --user --map-root-user --net " +
                                           motru_test::shellQuote(self) +
                                           " --gtest_filter=UsbWatcher.KernelSocketWatchersBothReceiveAnEvent 2>&1",
                                       &out);
    if (out.find("in the namespace") == std::string::npos) GTEST_SKIP() << "no private namespace here: " << out;
    EXPECT_EQ(status, 0) << out;
}
