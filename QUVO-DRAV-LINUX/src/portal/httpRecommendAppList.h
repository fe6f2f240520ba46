// The recommended applications offered by the portal (channel 1).
#pragma once

#include <QThread>

constexpr const char RECOMMENDED_CHANNEL_ID[] = "1";

class CHttpRecommendAppList : public QThread {
public:
    CHttpRecommendAppList() = default;
    ~CHttpRecommendAppList() override;

    // Appends the applications to the context's m_listRecommendApp; 0 when read.
    int getRecommendList();

protected:
    void run() override;
};
