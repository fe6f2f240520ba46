// The USB key watcher: the classification of kernel uevent messages, the watch
// loop over a socket it is given, and stopping it.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "RenewalBed.h"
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
    std::condition_variable cv;
    std::vector<Notice> notices;

    void connect(usbThread& w) {
        QObject::connect(&w, &usbThread::singalUpdateUSB, [this](QString title, QString content) {
            std::lock_guard<std::mutex> lock(m);
            notices.push_back({title, content});
            cv.notify_all();
        });
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return notices.size() >= n; });
    }
};

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void send(const QByteArray& m) { ASSERT_EQ(::send(fd[1], m.constData(), static_cast<size_t>(m.size()), 0), m.size()); }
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
    {
        usbThread watcher(sp.fd[0]);
        watcher.start();
    }
    usbThread never(sp.fd[0]);
    never.stop();  // never started: returns at once
    SUCCEED();
}

TEST(UsbWatcher, KernelSocketWatcherEndsWhenItCannotBindAndStopsWhenItRuns) {
    // The kernel socket is bound to the process id: while this test holds that
    // address, a watcher cannot bind and ends by itself, as one without the
    // right to a netlink socket does.
    int holder = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (holder < 0) GTEST_SKIP() << "no kernel uevent socket here";
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<__u32>(::getpid());
    addr.nl_groups = 1;
    if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(holder);
        GTEST_SKIP() << "cannot bind a kernel uevent socket here";
    }
    usbThread refused;
    refused.start();
    EXPECT_TRUE(refused.wait(60000));
    ::close(holder);

    // With the address free it binds and watches until stopped.
    usbThread watcher;
    watcher.start();
    watcher.stop();
    EXPECT_TRUE(watcher.isFinished());
}
