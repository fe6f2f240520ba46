/*
 * Turns the portal's XML lists into records and makes the request that fetches a service list. A
 * fetch posts the channel id, checks the result code, takes the XML out of the reply and parses it
 * into a local list. The caller's list is touched last, so a failed fetch leaves it as it was.
 */
#include "portalLists.h"

#include <QMutexLocker>

#include <pugixml.hpp>

#include "HttpClient.h"
#include "httpGetServiceList.h"
#include "portalProtocol.h"

namespace portal {

namespace {

// The text of the element's first child (text or CDATA); "" when missing.
std::string field(const pugi::xml_node& record, const char* name) { return record.child(name).first_child().value(); }

bool load(pugi::xml_document& doc, const QByteArray& xml) {
    return static_cast<bool>(doc.load_buffer(xml.constData(), static_cast<size_t>(xml.size())));
}

}  // namespace

bool parseServiceList(const QByteArray& xml, QList<CServiceApp>& out) {
    pugi::xml_document doc;
    if (!load(doc, xml)) return false;
    // A document with another root yields no iterations: the call succeeds and appends nothing.
    for (const pugi::xml_node& node : doc.child("SERVICELIST").children("SERVICE")) {
        CServiceApp app;
        app.m_strServiceUrl = field(node, "SERVICEURL");
        app.m_strServicePicUrl = field(node, "SERVICEPICURL");
        app.m_strServiceName = field(node, "SERVICENAME");
        app.m_strServiceCode = field(node, "SERVICECODE");
        out.append(app);
    }
    return true;
}

bool parseChannelList(const QByteArray& xml, QList<CChannel>& out) {
    pugi::xml_document doc;
    if (!load(doc, xml)) return false;
    for (const pugi::xml_node& node : doc.child("CHANNELLIST").children("CHANNEL")) {
        CChannel channel;
        channel.m_strId = field(node, "CHANNELID");
        channel.m_strChannelName = field(node, "CHANNELNAME");
        channel.m_strChannelSeq = field(node, "CHANNELSEQ");
        channel.m_strChannelUrl = field(node, "CHANNELURL");
        channel.m_strDisplay = field(node, "DISPLAY");
        out.append(channel);
    }
    return true;
}

int fetchServiceList(const char* channelId, QList<CServiceApp>& list, QMutex& mutex) {
    CHttpClient client;
    std::string resp;
    if (!client.HttpPost(serverUrl(NET_GET_SERVICE_PATH), formBody(std::string("channelID=") + channelId), resp,
                         kRequestTimeout))
        return -1;
    const Reply reply = parseReply(resp);
    // A reply without a resultCode passes this check as 0; whether its XML parses then decides.
    if (listResultCode(reply) != 0) return -1;
    const QByteArray xml = replyValue(reply, "serviceList").toUtf8();
    saveTmpFile("tmp.xml", xml);  // a copy for inspection; the list goes on without it
    QList<CServiceApp> records;
    if (!parseServiceList(xml, records)) return -1;
    // The mutex is held for one append at a time, so another thread may see part of the new
    // records. Earlier entries stay, so fetching twice appends the records twice.
    for (const CServiceApp& app : records) {
        QMutexLocker lock(&mutex);
        list.append(app);
    }
    return 0;
}

}  // namespace portal
