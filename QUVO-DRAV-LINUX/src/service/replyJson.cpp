/*
 * Writes the service's JSON replies straight into a caller's byte array, without building a JSON
 * document. Each reply function empties the array with start, adds fixed text and has a value
 * appended between; appendString and appendUtf8 only append. UTF-8 input is copied in runs where
 * it is well formed and goes through QString from the first malformed byte on. Input must not
 * point into the output array, since start empties that first.
 */
#include "replyJson.h"

#include <charconv>
#include <cstdint>

namespace replyJson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A character below U+0080 as Qt writes it inside a string.
void appendAscii(QByteArray& out, unsigned c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (c < 0x20) {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escaped, sizeof escaped);
        return;
    }
    out += static_cast<char>(c);
}

// Bytes that can be copied as they are. Quote, backslash and control characters need escaping, and
// bytes from 0x80 up need their sequence checked.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The length of the well-formed UTF-8 sequence of one character from U+0080
// up at p (no overlong form, no surrogate, nothing past U+10FFFF), else 0.
int sequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = *p;
    int length;
    uint32_t c, least;
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms of
    // ASCII.
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) {
        length = 2, least = 0x80, c = lead & 0x1Fu;
    } else if (lead < 0xF0) {
        length = 3, least = 0x800, c = lead & 0x0Fu;
    } else if (lead < 0xF5) {
        length = 4, least = 0x10000, c = lead & 0x07u;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // counts as malformed.
    if (end - p < length) return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3Fu);
    }
    // least catches overlong forms: E0 80 80 has a valid shape but decodes to 0, below 0x800. The
    // upper bound still matters for the lead F4, which can reach past U+10FFFF.
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
    return length;
}

// The characters of s, escaped, without the quotes. A surrogate without its
// partner is written as \uXXXX, as Qt does.
void appendStringBody(QByteArray& out, const QString& s) {
    const ushort* u = s.utf16();
    const int n = s.size();
    for (int i = 0; i < n; ++i) {
        const uint c = u[i];
        if (c < 0x80) {
            appendAscii(out, c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (!QChar::isSurrogate(c)) {
            // Three bytes carry 4, 6 and 6 bits: U+4E2D becomes E4 B8 AD.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(u[i + 1])) {
            // Takes the low surrogate too, by advancing i: D83D DE00 is U+1F600, written as F0 9F
            // 98 80.
            const uint cp = QChar::surrogateToUcs4(static_cast<ushort>(c), u[++i]);
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            const char escaped[] = {'\\',         'u', kHex[c >> 12], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf],
                                    kHex[c & 0xf]};
            out.append(escaped, sizeof escaped);
        }
    }
}

// The longest int, -2147483648, takes 11 characters, so to_chars cannot run out of room. It writes
// no terminating zero, hence the explicit length.
void appendNumber(QByteArray& out, int n) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, static_cast<int>(r.ptr - digits));
}

// Empties out keeping its buffer.
void start(QByteArray& out) {
    // A buffer shared with another QByteArray is let go rather than written to, so the other
    // holder keeps its text.
    if (!out.isDetached() || out.capacity() == 0) {
        out = QByteArray();
        out.reserve(1024);
    }
    out.resize(0);
}

}  // namespace

void appendString(QByteArray& out, const QString& s) {
    out += '"';
    appendStringBody(out, s);
    out += '"';
}

void appendUtf8(QByteArray& out, const char* data, int size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    // A negative size counts as empty text, giving just the two quotes.
    const auto* end = p + (size > 0 ? size : 0);
    // Qt drops a byte order mark that opens the text.
    if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        appendString(out, QString::fromUtf8(data, size));
        return;
    }
    out += '"';
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && plain(*p)) ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<int>(p - run));
        if (p == end) break;
        if (*p < 0x80) {
            // plain stopped at a quote, a backslash or a control character; escape it and begin a
            // new run.
            appendAscii(out, *p++);
            continue;
        }
        const int length = sequenceLength(p, end);
        if (length == 0) {
            // Decoding goes character by character: the rest decodes alike on its own.
            appendStringBody(out, QString::fromUtf8(reinterpret_cast<const char*>(p), static_cast<int>(end - p)));
            break;
        }
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
    }
    out += '"';
}

void retVal(QByteArray& out, int number) {
    start(out);
    out += "{\"RetVal\":";
    appendNumber(out, number);
    out += '}';
}

void retValFlag(QByteArray& out, bool flag) {
    start(out);
    out += flag ? "{\"RetVal\":true}" : "{\"RetVal\":false}";
}

void retValUtf8(QByteArray& out, const char* data, int size) {
    start(out);
    out += "{\"RetVal\":";
    appendUtf8(out, data, size);
    out += '}';
}

void retValText(QByteArray& out, const QString& text) {
    start(out);
    out += "{\"RetVal\":";
    appendString(out, text);
    out += '}';
}

// message goes in unescaped, so it must hold no quote, backslash or control character. The keys
// are in sorted order, as QJsonObject would write them.
void argumentError(QByteArray& out, const char* message) {
    start(out);
    out += "{\"ErrMsg\":\"";
    out += message;  // one of the service's own texts: nothing to escape
    out += "\",\"RetVal\":\"\"}";
}

void unreadable(QByteArray& out, const QByteArray& body) {
    start(out);
    out += "{\"ErrorTip\":\"There is not exist QUVOFunctionID inMsg.\",\"inMsg\":";
    // The cut counts bytes and may split a character; appendUtf8 then finds the tail malformed and
    // has QString decode it, so the echo is still a well-formed string.
    appendUtf8(out, body.constData(), body.size() < kEchoedBodyBytes ? body.size() : kEchoedBodyBytes);
    out += ",\"result\":0}";
}

void empty(QByteArray& out) {
    start(out);
    out += "{}";
}

}  // namespace replyJson
