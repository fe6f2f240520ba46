// Watches the kernel's hot-plug events (uevents) and reports the insertion and
// removal of the supported USB keys.
#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>
#include <QVector>

class usbThread : public QThread {
    Q_OBJECT
public:
    // One notice: the balloon's title and text.
    struct Notice {
        QString title;
        QString content;
        bool operator==(const Notice& o) const { return title == o.title && content == o.content; }
    };

    // Listens on a kernel uevent netlink socket opened by run().
    usbThread();
    // Reads uevent messages from fd instead (not owned; it must outlive the run).
    explicit usbThread(int fd);
    // Stops the watch first when it runs.
    ~usbThread() override;

    // Ends the watch and waits for the thread. Final: a later start() ends at once.
    void stop();

    // The notices one uevent message gives, in the order of the four tests.
    static QVector<Notice> classifyUevent(const QByteArray& message);

    // Titles of the notices of an inserted and of a removed key.
    static constexpr const char* kInsertedTitle = "证书设备插入";
    static constexpr const char* kRemovedTitle = "证书设备拔出";

    static constexpr int kReceiveBytes = 4096;
    static constexpr int kTextBytes = 512;

signals:
    void singalUpdateUSB(QString title, QString content);

protected:
    void run() override;
    void updateUSB(QString title, QString content);

private:
    // Opens and binds the netlink socket; -1 (after the message) when it cannot.
    static int openUeventSocket();
    void watch(int fd);

    int m_injectedFd = -1;
    int m_stopFd = -1;  // eventfd written by stop()
};
