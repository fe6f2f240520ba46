// UTCTime / GeneralizedTime to seconds since 1970, and local-time text.
#include "util.h"

#include <cstdint>

// Turns ASN.1 time strings into seconds since 1970 and into local-time text. ASN1_TIME_get walks
// the string with one moving pointer, taking each field through mypint, which advances it digit by
// digit and flags a non-digit or an out-of-range value. That flag is set but never cleared by
// mypint, so a run of fields can be read first and checked once. A zoned time is then summed by
// calendar arithmetic, an unzoned GeneralizedTime goes through mktime, and ASN1_UTCTIME_get
// formats the result.
int mypint(const unsigned char** p, int n, int min, int max, int* err) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
        unsigned char c = **p;
        if (c < '0' || c > '9') {
            *err = 1;
            return 0;
        }
        value = value * 10 + (c - '0');
        ++*p;
    }
    if (value < min || value > max) *err = 1;
    return value;
}

namespace {

bool isLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

time_t fail(int* err, int code) {
    *err = code;
    return 0;
}

}  // namespace

// Code 1 means a malformed or unsupported value, code 2 a time that cannot be expressed. Both
// return 0, which is also the valid result for the start of 1970, so only err tells them apart.
time_t ASN1_TIME_get(ASN1_STRING* t, int* err) {
    int local = 0;
    if (err == nullptr) err = &local;
    if (t == nullptr) return fail(err, 1);
    int type = ASN1_STRING_type(t);
    if (type != V_ASN1_GENERALIZEDTIME && type != V_ASN1_UTCTIME) return fail(err, 1);
    const unsigned char* s = ASN1_STRING_get0_data(t);
    int length = ASN1_STRING_length(t);
    if (s == nullptr || length < 0 || s[length] != '\0') return fail(err, 1);
    const unsigned char* end = s + length;
    *err = 0;

    // Every read stops at the NUL at end, so nothing past the string is read.
    int year;
    if (type == V_ASN1_UTCTIME) {
        year = mypint(&s, 2, 0, 99, err);
        // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
    } else {
        year = mypint(&s, 4, 0, 9999, err);
    }
    int month = mypint(&s, 2, 1, 12, err);
    int day = mypint(&s, 2, 1, 31, err);
    int hour = mypint(&s, 2, 0, 23, err);
    int minute = mypint(&s, 2, 0, 59, err);
    int second = 0;
    // Seconds may be absent, so they are read only when a digit follows the minutes.
    if (*err == 0 && *s >= '0' && *s <= '9') second = mypint(&s, 2, 0, 59, err);
    if (*err) return 0;

    if (type == V_ASN1_GENERALIZEDTIME) {
        while (s < end && (*s == '.' || *s == ',' || (*s >= '0' && *s <= '9'))) ++s;
        if (s == end) {
            // No zone: the fields are local time.
            struct tm tm = {};
            tm.tm_year = year - 1900;
            tm.tm_mon = month - 1;
            tm.tm_mday = day;
            tm.tm_hour = hour;
            tm.tm_min = minute;
            tm.tm_sec = second;
            // A negative value lets mktime decide whether daylight saving time applies.
            tm.tm_isdst = -1;
            time_t value = mktime(&tm);
            if (value == static_cast<time_t>(-1)) return fail(err, 2);
            return value;
        }
    }

    int64_t offset = 0;
    if (s < end && *s == 'Z') {
        ++s;
    } else if (s < end && (*s == '+' || *s == '-')) {
        bool negative = *s == '-';
        ++s;
        int oh = mypint(&s, 2, 0, 12, err);
        int om = mypint(&s, 2, 0, 59, err);
        if (*err) return 0;
        // The offset is in minutes east of UTC and is subtracted below: +0800 gives 480, so 08:00
        // local becomes 00:00 UTC.
        offset = oh * 60 + om;
        if (negative) offset = -offset;
    } else {
        return fail(err, 1);
    }
    if (s != end) return fail(err, 1);

    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t total =
        second + (minute - offset) * 60 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(day - 1) * 86400;
    for (int m = 0; m < month - 1; ++m) {
        int days = kMonthDays[m];
        if (m == 1 && isLeap(year)) days = 29;
        total += static_cast<int64_t>(days) * 86400;
    }
    total += static_cast<int64_t>(year - 1970) * 365 * 86400;

    if (year >= 1970) {
        // Adds one day per leap year already completed since 1970; the current year's 29 February
        // came from the month loop. For 2000-03-01 00:00:00Z: 30 * 365 + 7 + 60 = 11017 days, or
        // 951868800 seconds.
        total += static_cast<int64_t>((year - 1969) / 4) * 86400;
        for (int c = 2100; c < year; c += 100)
            if (c % 400 != 0) total -= 86400;
        if (total < 0) return fail(err, 2);
    } else {
        // Before 1970 the count runs backwards and includes the year itself, because the start of
        // that year lies before its leap day: 1968 gives 1, 1969 gives 0.
        total -= static_cast<int64_t>((1972 - year) / 4) * 86400;
        for (int c = 1900; c >= year; c -= 100)
            if (c % 400 != 0) total += 86400;
        if (total >= 0) return fail(err, 2);
    }
    return static_cast<time_t>(total);
}

// Returns 0 in every case. An unreadable time yields second 0 and the local text for that moment.
int ASN1_UTCTIME_get(ASN1_STRING* t, std::string& text, long& seconds) {
    seconds = static_cast<long>(ASN1_TIME_get(t, nullptr));
    time_t value = static_cast<time_t>(seconds);
    struct tm tm = {};
    char buf[260] = {};
    if (localtime_r(&value, &tm) != nullptr) strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    text = buf;
    return 0;
}
