// Portal lists against the fake portal: business services, recommended
// applications and channels, the replies that fail, and tmp.xml.
#include <QMutexLocker>

#include <filesystem>
#include <optional>

#include "PortalFixture.h"
#include "httpGetChannelList.h"
#include "httpGetServiceList.h"
#include "httpRecommendAppList.h"

using peers::FakePortal;
using peers::PortalChannel;
using peers::PortalService;
using peers::ScriptedReply;

namespace {

// Feeds scripted replies to the service, recommended-application and channel clients and checks
// what they leave in g_AppContext and tmp.xml. A test scripts the portal, runs a client on its own
// thread or by a direct call, then reads the lists through the accessors here, which copy them
// under their mutexes. The two service clients post to the same path and differ in the channelID
// they send; the channel client has its own path and writes no tmp.xml. Fetched records are
// appended, so a test that runs several cases must reset the context between them.
class PortalListsTest : public PortalFixture {
protected:
    // The copy is made before the lock is released, so callers can walk the result without holding
    // the mutex.
    static QList<CServiceApp> services() {
        QMutexLocker lock(&mutexServiceList);
        return g_AppContext.m_listService;
    }
    static QList<CServiceApp> apps() {
        QMutexLocker lock(&mutexRecommendList);
        return g_AppContext.m_listRecommendApp;
    }
    static QList<CChannel> channels() {
        QMutexLocker lock(&mutexChannelList);
        return g_AppContext.m_listChannel;
    }
    // Keeps two outcomes apart: nullopt means that no file was written, an empty string that an
    // empty one was.
    std::optional<std::string> tmpXml() const {
        if (!std::filesystem::exists(privateFile("tmp.xml"))) return std::nullopt;
        return readFile(privateFile("tmp.xml"));
    }
};

// Keeps order and duplicates, so comparing with an expected vector also checks the order of the
// records.
std::vector<std::string> names(const QList<CServiceApp>& list) {
    std::vector<std::string> out;
    for (const CServiceApp& s : list) out.push_back(s.m_strServiceName);
    return out;
}

// The first record has all four elements. The second has its code before its name and no URLs, and
// its name is CDATA, so "<b>" must come through as plain text and not as an element.
const std::string kTwoServices =
    "<SERVICELIST><SERVICE><SERVICEURL>http://h/a</SERVICEURL><SERVICEPICURL>http://h/a.png</SERVICEPICURL>"
    "<SERVICENAME>甲</SERVICENAME><SERVICECODE>A</SERVICECODE></SERVICE>"
    "<SERVICE><SERVICECODE>B</SERVICECODE><SERVICENAME><![CDATA[乙 <b>]]></SERVICENAME></SERVICE></SERVICELIST>";

}  // namespace

TEST_F(PortalListsTest, BothServiceListsAppendInOrderFromTheirChannel) {
    portal.setServices({{"S1", "证书更新", "{base}/s1.html", "{base}/s1.png"}, {"S2", "网上办税", "u2", "p2"}});
    portal.setRecommendedApps({{"A1", "电子发票", "ua", "pa"}});
    {
        // This entry shows that a fetch appends and does not replace. The block releases the mutex
        // before the threads start, so that they and services() can take it.
        QMutexLocker lock(&mutexServiceList);
        CServiceApp earlier;
        earlier.m_strServiceName = "earlier";
        g_AppContext.m_listService.append(earlier);
    }
    // At the same time, as at start-up: both write tmp.xml.
    CHttpGetServiceList business;
    CHttpRecommendAppList recommended;
    business.start();
    recommended.start();
    ASSERT_TRUE(business.wait(60000));
    ASSERT_TRUE(recommended.wait(60000));

    const QList<CServiceApp> list = services();
    ASSERT_EQ(names(list), (std::vector<std::string>{"earlier", "证书更新", "网上办税"}));
    EXPECT_EQ(list[1].m_strServiceCode, "S1");
    EXPECT_EQ(list[1].m_strServiceUrl, portal.baseUrl() + "/s1.html");
    EXPECT_EQ(list[1].m_strServicePicUrl, portal.baseUrl() + "/s1.png");
    EXPECT_EQ(names(apps()), (std::vector<std::string>{"电子发票"}));

    const auto reqs = portal.requestsTo(FakePortal::kServiceListPath);
    ASSERT_EQ(reqs.size(), 2u);
    // The two threads may reach the portal in either order, so the bodies are compared as a set;
    // together with the count of 2 this proves one request from each client.
    std::set<std::string> bodies;
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_FALSE(r.hasHeader("Cookie"));
        bodies.insert(r.body);
    }
    EXPECT_EQ(bodies, (std::set<std::string>{"channelID=3000&projectid=42", "channelID=1&projectid=42"}));

    // Whole, one of the two, and no temporary file left.
    const std::string xml = tmpXml().value_or("");
    EXPECT_TRUE(xml.find("证书更新") != std::string::npos || xml.find("电子发票") != std::string::npos) << xml;
    // The closing tag is 14 characters long, so the file must end exactly with it and carry no
    // remains of the other client's reply.
    EXPECT_EQ(xml.substr(xml.size() - 14), "</SERVICELIST>");
    // The single entry is tmp.xml itself; a leftover temporary file would raise the count.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(privateDir()), {}), 1);
}

TEST_F(PortalListsTest, ServiceListReplies) {
    struct Case {
        const char* what;
        int status;
        std::string reply;  // UTF-8, sent as GBK
        std::vector<std::string> names;
        std::optional<std::string> tmpXml;
    };
    // A missing or non-numeric resultCode counts as success. A resultCode of 1 or an HTTP status
    // of 500 stops the fetch before tmp.xml is written. XML that yields no records is still
    // written as received, and a reply without serviceList leaves an empty file.
    const Case cases[] = {
        {"two records", 200, "resultCode=0&serviceList=" + kTwoServices, {"甲", "乙 <b>"}, kTwoServices},
        {"no resultCode", 200, "serviceList=" + kTwoServices, {"甲", "乙 <b>"}, kTwoServices},
        {"resultCode not a number", 200, "resultCode=x&serviceList=" + kTwoServices, {"甲", "乙 <b>"}, kTwoServices},
        {"resultCode 1", 200, "resultCode=1&serviceList=" + kTwoServices, {}, std::nullopt},
        {"status 500", 500, "resultCode=0&serviceList=" + kTwoServices, {}, std::nullopt},
        {"malformed XML", 200, "resultCode=0&serviceList=<SERVICELIST><SERVICE>", {}, "<SERVICELIST><SERVICE>"},
        {"other document", 200, "resultCode=0&serviceList=<CHANNELLIST/>", {}, "<CHANNELLIST/>"},
        {"no serviceList", 200, "resultCode=0", {}, ""},
        {"empty body", 200, "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Records and tmp.xml outlive a case. Without this reset and the removal below,
        // "resultCode 1" would still find the two records and the file of the case before it.
        resetContext();
        std::filesystem::remove(privateFile("tmp.xml"));
        ScriptedReply reply = FakePortal::gbkReply(c.reply);
        reply.status = c.status;
        portal.http().setReply(FakePortal::kServiceListPath, reply);
        CHttpGetServiceList business;
        // The return value is left out on purpose of the comparison; a case is judged by the list
        // and the file alone.
        business.getOneServiceList();
        EXPECT_EQ(names(services()), c.names);
        EXPECT_EQ(tmpXml(), c.tmpXml);
    }
}

TEST_F(PortalListsTest, MissingElementsGiveEmptyFields) {
    portal.http().setReply(FakePortal::kServiceListPath,
                           FakePortal::gbkReply("resultCode=0&serviceList=<SERVICELIST><SERVICE>"
                                                "<SERVICENAME>n</SERVICENAME><SERVICEURL>http://h/x?a=b</SERVICEURL>"
                                                "<SERVICEPICURL><i>nested</i></SERVICEPICURL></SERVICE>"
                                                "<SERVICE/></SERVICELIST>"));
    CHttpGetServiceList business;
    EXPECT_EQ(business.getOneServiceList(), 0);
    const QList<CServiceApp> list = services();
    // The empty <SERVICE/> still counts as a record, with blank fields, hence 2 and not 1.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].m_strServiceName, "n");
    // The '=' inside the URL also separates keys from values in the reply, so this shows that the
    // value is not cut at a later '='.
    EXPECT_EQ(list[0].m_strServiceUrl, "http://h/x?a=b");
    EXPECT_EQ(list[0].m_strServicePicUrl, "");  // first child is an element, not text
    EXPECT_EQ(list[0].m_strServiceCode, "");
    EXPECT_EQ(list[1].m_strServiceName, "");
}

// Bytes that are not GBK decode to replacement characters; the rest of the reply still counts.
TEST_F(PortalListsTest, BytesThatAreNotGbkDoNotLoseTheRecord) {
    // The literal is split after \x80 because B is a hex digit and would otherwise be read as part
    // of the escape.
    const std::string xml =
        "<SERVICELIST><SERVICE><SERVICENAME>A\x80"
        "B</SERVICENAME><SERVICECODE>C</SERVICECODE>"
        "</SERVICE></SERVICELIST>";
    // Built directly, since gbkReply() takes UTF-8 text and converts it, while this stray byte has
    // to reach the client unchanged.
    portal.http().setReply(FakePortal::kServiceListPath, ScriptedReply{200, "resultCode=0&serviceList=" + xml, {}, 0});
    CHttpGetServiceList business;
    EXPECT_EQ(business.getOneServiceList(), 0);
    const QList<CServiceApp> list = services();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].m_strServiceCode, "C");
    const QString name = QString::fromStdString(list[0].m_strServiceName);
    // Only the ends are fixed, and the next check requires something between them; how many
    // replacement characters appear is left open.
    EXPECT_TRUE(name.startsWith('A') && name.endsWith('B')) << list[0].m_strServiceName;
    EXPECT_NE(list[0].m_strServiceName, "AB");
}

TEST_F(PortalListsTest, ChannelListAppendsChannelsAndWritesNoFile) {
    portal.setChannels(
        {{"1000", "证书管理", "1", "{base}/ukey.html", "1"}, {"5000", "用户服务", "4", "{base}/user.html", "0"}});
    CHttpGetChannelList channelList;
    channelList.start();
    ASSERT_TRUE(channelList.wait(60000));

    const QList<CChannel> list = channels();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[1].m_strId, "5000");
    EXPECT_EQ(list[1].m_strChannelName, "用户服务");
    EXPECT_EQ(list[1].m_strChannelSeq, "4");
    EXPECT_EQ(list[1].m_strChannelUrl, portal.baseUrl() + "/user.html");
    EXPECT_EQ(list[1].m_strDisplay, "0");
    EXPECT_TRUE(list[1].m_listServiceApp.empty());
    const auto reqs = portal.requestsTo(FakePortal::kChannelListPath);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "projectid=42");
    EXPECT_FALSE(tmpXml().has_value());

    // Failures leave what the list holds.
    for (const char* reply : {"resultCode=1&channelList=<CHANNELLIST><CHANNEL/></CHANNELLIST>",
                              "resultCode=0&channelList=<CHANNELLIST><CHANNEL>"}) {
        // The first reply has sound XML but a refusing resultCode, the second a good resultCode
        // but unclosed XML. Both must return non-zero, and the <CHANNEL/> in the refused reply
        // must not become a third entry.
        portal.http().setReply(FakePortal::kChannelListPath, FakePortal::gbkReply(reply));
        EXPECT_NE(channelList.getChannelList(), 0) << reply;
        EXPECT_EQ(channels().size(), 2) << reply;
    }
}
