// Portal records.
#include <gtest/gtest.h>

#include "ChannelList.h"
#include "ServiceApp.h"
#include <iterator>

// Checks two record types: a service record starts with its texts empty and copies independently,
// and a channel list looks channels up by whole id, returning references into itself or one shared
// empty channel.
TEST(Records, ServiceAppIsAValueOfNineTexts) {
    CServiceApp empty;
    for (const std::string* f : {&empty.m_strServiceCode, &empty.m_strServiceName, &empty.m_strServiceType,
                                 &empty.m_strServiceDesc, &empty.m_strServiceStatus, &empty.m_strServiceSeq,
                                 &empty.m_strServiceUrl, &empty.m_strServiceIcon, &empty.m_strServicePicUrl})
        EXPECT_TRUE(f->empty());

    CServiceApp app;
    app.m_strServiceCode = "S1";
    app.m_strServiceName = "name";
    app.m_strServiceUrl = "https://svc/";
    app.m_strServicePicUrl = "http://pic/1.png";
    app.m_strServiceDesc = "d";
    // Copied before the name changes below, so the copy must still read "name".
    CServiceApp copy(app);
    app.m_strServiceName = "changed";
    EXPECT_EQ(copy.m_strServiceCode, "S1");
    EXPECT_EQ(copy.m_strServiceName, "name");
    EXPECT_EQ(copy.m_strServiceUrl, "https://svc/");
    EXPECT_EQ(copy.m_strServicePicUrl, "http://pic/1.png");
    EXPECT_EQ(copy.m_strServiceDesc, "d");
}

TEST(Records, ChannelLookupByIdAndTheSharedEmptyChannel) {
    CChannelList list;
    CChannel a, b, dup;
    a.m_strId = "1000";
    a.m_strChannelName = "first";
    b.m_strId = "2000";
    dup.m_strId = "1000";
    dup.m_strChannelName = "second";
    list.m_listChannels = {a, b, dup};

    // Two entries have id "1000"; the earlier one in list order wins.
    EXPECT_EQ(list.GetChannelById("1000").m_strChannelName, "first");
    // Comparing addresses proves the result is the stored element, so writing through it changes
    // the list.
    EXPECT_EQ(&list.GetChannelById("2000"), &*std::next(list.m_listChannels.begin()));
    CChannel& miss = list.GetChannelById("9999");
    EXPECT_TRUE(miss.m_strId.empty());
    EXPECT_EQ(&list.GetChannelById(""), &miss);
    EXPECT_EQ(&list.GetChannelById("100"), &miss);  // no prefix match
    // Five characters including the trailing NUL, so it differs from the four-character "1000"; a
    // C-string comparison would stop at the NUL and match.
    EXPECT_EQ(&list.GetChannelById(std::string("1000\0", 5)), &miss);
}
