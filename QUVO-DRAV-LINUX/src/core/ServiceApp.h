// Records of the portal lists: a business service or application, and a channel.
#pragma once

#include <list>
#include <string>

class CServiceApp {
public:
    CServiceApp();
    CServiceApp(const CServiceApp& other);
    CServiceApp& operator=(const CServiceApp& other);
    ~CServiceApp();

    std::string m_strServiceCode;    // SERVICECODE
    std::string m_strServiceName;    // SERVICENAME
    std::string m_strServiceType;    // not filled
    std::string m_strServiceDesc;    // not filled
    std::string m_strServiceStatus;  // not filled
    std::string m_strServiceSeq;     // not filled
    std::string m_strServiceUrl;     // SERVICEURL
    std::string m_strServiceIcon;    // not filled
    std::string m_strServicePicUrl;  // SERVICEPICURL
};

class CChannel {
public:
    std::string m_strId;           // CHANNELID
    std::string m_strChannelName;  // CHANNELNAME
    std::string m_strChannelSeq;   // CHANNELSEQ
    std::string m_strChannelUrl;   // CHANNELURL
    std::string m_strDisplay;      // DISPLAY
    std::list<CServiceApp> m_listServiceApp;
};
