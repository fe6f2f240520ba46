// Tells the portal which page the user opened (only while online).
#pragma once

#include <QThread>

#include <string>

constexpr const char NET_CALL_CHANNEL_PATH[] = "/quvoPLV/callChannel";

class CHttpCallChannel : public QThread {
    Q_OBJECT
public:
    CHttpCallChannel() = default;
    ~CHttpCallChannel() override;

    void doClickChannel();

protected:
    void run() override;

private:
    std::string m_strBody;  // "channelID=<id>"
};
