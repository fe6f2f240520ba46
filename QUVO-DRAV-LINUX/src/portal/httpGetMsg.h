// The portal's event poll: renews an expired session and reports each urgent
// message once.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>

constexpr const char NET_GET_EVENT_PATH[] = "/quvoPLV/getEventMsg";
extern const QString SESSION_TIMEOUT;  // "1004"
extern const QString URGENT_MSG_TYPE;  // "1"

class CHttpGetMsg : public QThread {
    Q_OBJECT
public:
    CHttpGetMsg() = default;
    ~CHttpGetMsg() override;

    // Starts one poll that runs only when online was set; nothing while a poll runs.
    void startPoll(bool online);

    // One poll: 1 when the request failed, else 0.
    int doGetMsgEvent();
    void doReLogin();
    void updateNoticeInf(const QString& title, const QString& content, const QString& url);

    // Pause before the re-login after "1004" (200 ms; tests shorten it).
    static void setReLoginDelayMs(int ms);
    static int reLoginDelayMs();

signals:
    void signalUpdateNoticeInf(QString title, QString content, QString url);

protected:
    void run() override;

private:
    // -1: read the context's online flag when the poll runs; else the flag given to startPoll.
    std::atomic<int> m_onlineAtStart{-1};
};
