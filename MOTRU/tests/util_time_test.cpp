// ASN.1 time conversion, cross-checked with OpenSSL where it applies.
#include "OpensslPtr.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <time.h>

namespace {

using StrPtr = motru::Asn1StringPtr;

// Takes the length from the std::string, not from a terminating NUL, so a test can put a NUL
// inside the value. The type is not limited to time types either, which the wrong-type test relies
// on.
StrPtr timeString(int type, const std::string& text) {
    StrPtr s(ASN1_STRING_type_new(type));
    ASN1_STRING_set(s.get(), text.data(), static_cast<int>(text.size()));
    return s;
}

// TZ belongs to the whole process, so it is saved before each test and put back afterwards;
// otherwise a zone chosen in one test would leak into the next.
class TimeZone : public ::testing::Test {
protected:
    void use(const char* tz) {
        // Changing the variable is not enough: tzset makes the C library read it again.
        setenv("TZ", tz, 1);
        tzset();
    }
    void SetUp() override {
        const char* old = getenv("TZ");
        hadTz_ = old != nullptr;
        // Copied before use() runs, because setenv may invalidate the pointer that getenv
        // returned.
        if (hadTz_) oldTz_ = old;
        use("UTC0");
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Tells an unset TZ from one set to an empty string, so that TearDown restores the right one
    // of the two.
    bool hadTz_ = false;
    std::string oldTz_;
};

// One row: the ASN.1 type and text, the expected seconds since 1970 in UTC, and the expected error
// code. Rows with a nonzero code expect 0 seconds, while -1 with code 0 is a real time, so callers
// must look at the code and not at the value.
struct Case {
    int type;
    const char* text;
    long long seconds;
    int err;
};

const int U = V_ASN1_UTCTIME;
const int G = V_ASN1_GENERALIZEDTIME;

TEST_F(TimeZone, ConversionsAndErrors) {
    // Two-digit years split at 50: 49 is 2049 and 50 is 1950. An offset is subtracted to reach
    // UTC: 12:00+0800 is 04:00Z, 1709208000 - 28800 = 1709179200. With an offset, code 2 is
    // expected when the time lies before 1970 on either side of the shift: 0 - 3600 is negative,
    // and 19691231235959-0100 starts at -1.
    const Case cases[] = {
        {U, "491231235959Z", 2524607999LL, 0},
        {U, "500101000000Z", -631152000LL, 0},
        {G, "20500101000000Z", 2524608000LL, 0},
        {G, "20390101000000Z", 2177452800LL, 0},
        {G, "20240229120000+0800", 1709179200LL, 0},
        {G, "20240229120000.123Z", 1709208000LL, 0},
        {G, "19700101000000Z", 0, 0},
        {U, "2402291200Z", 1709208000LL, 0},  // seconds left out
        {G, "20240229120000-0130", 1709213400LL, 0},
        {G, "21000301000000Z", 4107542400LL, 0},  // 2100 is not a leap year
        {G, "20000301000000Z", 951868800LL, 0},   // 2000 is
        {G, "19000301000000Z", -2203891200LL, 0},
        {G, "16000301000000Z", -11670912000LL, 0},
        {G, "99991231235959Z", 253402300799LL, 0},
        {G, "19691231235959Z", -1, 0},
        {U, "240229120000", 0, 1},         // UTCTime needs a zone
        {G, "20241301000000Z", 0, 1},      // month 13
        {G, "19700101000000+0100", 0, 2},  // before 1970 after the offset
        {G, "19691231235959-0100", 0, 2},
        {G, "20240229120000+1300", 0, 1},  // offset hours above 12
        {G, "20240229120000+08", 0, 1},
        {G, "20240229120000Zjunk", 0, 1},
        {G, "20240229120000X", 0, 1},
        {G, "2024022912", 0, 1},
        {U, "24022912000aZ", 0, 1},
        {U, "240229126000Z", 0, 1},  // minute 60
        {U, "240229120060Z", 0, 1},  // second 60
        {U, "240200120000Z", 0, 1},  // day 0
        {U, "", 0, 1},
    };
    for (const auto& c : cases) {
        StrPtr s = timeString(c.type, c.text);
        // A value the function is not expected to return, so the check on err also proves that it
        // was written.
        int err = -7;
        long long got = ASN1_TIME_get(s.get(), &err);
        EXPECT_EQ(err, c.err) << c.text;
        EXPECT_EQ(got, c.seconds) << c.text;
        if (c.err != 0) continue;
        // OpenSSL agrees on every zoned time it can represent.
        struct tm tm = {};
        if (ASN1_TIME_to_tm(s.get(), &tm) == 1) {
            EXPECT_EQ(static_cast<long long>(timegm(&tm)), c.seconds) << c.text;
        }
    }
}

TEST_F(TimeZone, ZonelessGeneralizedTimeIsLocal) {
    StrPtr s = timeString(G, "20240229120000");
    int err = -1;
    EXPECT_EQ(ASN1_TIME_get(s.get(), &err), 1709208000);
    EXPECT_EQ(err, 0);
    // POSIX zone strings count westward, so "CST-8" is eight hours east of UTC. Noon there is
    // 04:00 UTC, 28800 seconds less than before.
    use("CST-8");
    EXPECT_EQ(ASN1_TIME_get(s.get(), &err), 1709179200);
    EXPECT_EQ(err, 0);
    // The half second is dropped, not rounded up.
    StrPtr frac = timeString(G, "20240229120000.5");
    EXPECT_EQ(ASN1_TIME_get(frac.get(), &err), 1709179200);
}

TEST_F(TimeZone, WrongTypesAndEmbeddedNul) {
    int err = 0;
    // The text is a valid time, so the rejection can come only from the string's type.
    StrPtr printable = timeString(V_ASN1_PRINTABLESTRING, "20240229120000Z");
    EXPECT_EQ(ASN1_TIME_get(printable.get(), &err), 0);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(ASN1_TIME_get(nullptr, nullptr), 0);
    // The explicit length 20 keeps the NUL and "junk" (15 + 1 + 4). A parser that stopped at the
    // NUL would wrongly accept the first 15 characters.
    StrPtr nul = timeString(G, std::string("20240229120000Z\0junk", 20));
    err = 0;
    EXPECT_EQ(ASN1_TIME_get(nul.get(), &err), 0);
    EXPECT_EQ(err, 1);
}

TEST_F(TimeZone, LocalText) {
    StrPtr s = timeString(U, "240229120000Z");
    std::string text;
    long seconds = 0;
    EXPECT_EQ(ASN1_UTCTIME_get(s.get(), text, seconds), 0);
    EXPECT_EQ(seconds, 1709208000L);
    EXPECT_EQ(text, "2024-02-29 12:00:00");
    // The seconds stay tied to UTC but the text follows the local zone: 12:00 plus 8 hours is
    // 20:00.
    use("CST-8");
    ASN1_UTCTIME_get(s.get(), text, seconds);
    EXPECT_EQ(text, "2024-02-29 20:00:00");

    StrPtr bad = timeString(U, "garbage");
    // Back to UTC first, since the expected text is second 0 in local time and would read 08:00
    // under the previous zone.
    use("UTC0");
    ASN1_UTCTIME_get(bad.get(), text, seconds);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(text, "1970-01-01 00:00:00");
}

TEST(DigitReader, ReadsAdvancesAndAccumulatesErrors) {
    const unsigned char text[] = "12a4";
    const unsigned char* p = text;
    int err = 0;
    EXPECT_EQ(mypint(&p, 2, 0, 99, &err), 12);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(p, text + 2);
    // Two digits are asked for, but the "a" stops the read at once: the result is 0 and the
    // pointer does not move.
    EXPECT_EQ(mypint(&p, 2, 0, 99, &err), 0);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(p, text + 2);  // stays on the non-digit

    const unsigned char range[] = "1399";
    p = range;
    err = 0;
    // 13 lies outside 1 to 12, yet it is returned and both digits are consumed; only err shows the
    // fault. The next read therefore starts at "99", and a caller can read several fields and test
    // err once at the end.
    EXPECT_EQ(mypint(&p, 2, 1, 12, &err), 13);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(mypint(&p, 2, 0, 99, &err), 99);
    EXPECT_EQ(err, 1);  // never cleared
}

}  // namespace
