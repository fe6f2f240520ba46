// The replies the service writes as bytes are the bytes Qt writes for the same
// JSON object, for every kind of text a reply can carry.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextCodec>

#include <climits>
#include <string>
#include <vector>

#include "replyJson.h"

namespace {

// The reference for every test here. QJsonObject keeps its keys sorted, so the order in the braces
// below does not matter: "RetVal" listed before "ErrMsg" is still written after it.
QByteArray qtBytes(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QByteArray bytes(const char* s) { return QByteArray(s, static_cast<int>(std::char_traits<char>::length(s))); }

// Texts as the library hands them over: UTF-8 or not, every character class.
const std::vector<QByteArray>& awkwardTexts() {
    // Built once, on the first call, so the reference stays valid for every test that loops over
    // it.
    static const std::vector<QByteArray> texts = [] {
        std::vector<QByteArray> t = {
            "",
            "plain",
            "quote \" backslash \\ slash / and del \x7f",
            "\b\f\n\r\t",
            bytes("nul \0 inside") + QByteArray(1, '\0') + "end",
            "\x01\x02\x1e\x1f",
            "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",    // two, three and four bytes
            "\xef\xbf\xbe \xef\xb7\x90 \xef\xbf\xbf",  // noncharacters
            "\xef\xbb\xbf"
            "after a byte order mark",
            "a \xef\xbb\xbf inside",  // a mark is kept only inside
            "\xef\xbb\xbf",
            "\xef\xbb",
            "\xe4\xb8",
            "a\xe4\xb8",
            "\xe4\xb8"
            "a",  // truncated sequences
            "\x80",
            "\xbf\x80 lone continuations",
            "\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",  // overlong
            "\xed\xa0\x80 \xed\xbf\xbf",                        // encoded surrogates
            "\xf4\x90\x80\x80 \xf5\x80\x80\x80 \xff \xfe",      // past U+10FFFF, never UTF-8
            "\xf4\x8f\xbf\xbf",
            "ok \xe4\xb8\xad then \xff bad then \xe4\xb8\xad again \"",
            "\xc3",
            "\xf0\x9f\x98",
            "\xf0\x9f\x98\x80\xf0\x9f",
        };
        // Every byte value once, in ascending order: all control characters, then ASCII, then high
        // bytes that do not form valid UTF-8 in this sequence.
        QByteArray all;
        for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
        t.push_back(all);
        // 70003 bytes, more than a 16-bit length can count, with a three-byte character at the
        // very end.
        t.push_back(QByteArray(70000, 'x') + "\xe4\xb8\xad");
        return t;
    }();
    return texts;
}

}  // namespace

TEST(ReplyBytes, TextsAsUtf8BytesMatchQt) {
    for (const QByteArray& text : awkwardTexts()) {
        // Names the failing text in hex, since many are unprintable, and cuts it so that the
        // 70003-byte one does not flood the output.
        SCOPED_TRACE(text.left(80).toHex().toStdString());
        QByteArray mine;
        replyJson::retValUtf8(mine, text.constData(), text.size());
        // The expected side decodes through QString first, so malformed bytes must come out as the
        // same replacement characters Qt puts in.
        EXPECT_EQ(mine, qtBytes({{"RetVal", QString::fromUtf8(text.constData(), text.size())}}));
    }
}

TEST(ReplyBytes, TextsAsQStringsMatchQt) {
    std::vector<QString> texts;
    for (const QByteArray& text : awkwardTexts()) texts.push_back(QString::fromUtf8(text));
    texts.push_back(QTextCodec::codecForName("GBK")->toUnicode("\xd6\xa4\xca\xe9:\xce\xde\xb4\xed\xce\xf3\x80\xff"));
    // Built from UTF-16 units because decoding UTF-8 replaces encoded surrogates and so never
    // yields a lone one.
    const QChar high(0xD800), low(0xDC00);
    texts.push_back(QString(high));                           // a lone surrogate
    texts.push_back(QString(low) + "a" + high);               // in the wrong order
    texts.push_back(QString(high) + high + low + "x" + low);  // one pair among lone ones
    // The edges where the UTF-8 length changes: 0x7f takes one byte and 0x80 two, 0x7ff takes two
    // and 0x800 three.
    texts.push_back(QString(QChar(0)) + QChar(0x7f) + QChar(0x80) + QChar(0x7ff) + QChar(0x800) + QChar(0xffff));
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toUtf8().left(80).toHex().toStdString());
        QByteArray mine;
        replyJson::retValText(mine, text);
        EXPECT_EQ(mine, qtBytes({{"RetVal", text}}));
    }
}

TEST(ReplyBytes, EveryReplyShapeMatchesQt) {
    // One buffer serves all the shapes, so each call must replace what the previous one left:
    // after 0, the reply for 1 is {"RetVal":1} alone.
    QByteArray mine;
    // INT_MIN is the value whose negation does not fit an int, so digits cannot be had by simply
    // dropping the sign.
    for (int n : {0, 1, -1, 42, 2048, 1000000000, 1893456000, INT_MAX, INT_MIN}) {
        replyJson::retVal(mine, n);
        EXPECT_EQ(mine, qtBytes({{"RetVal", n}})) << n;
    }
    for (bool flag : {true, false}) {
        replyJson::retValFlag(mine, flag);
        EXPECT_EQ(mine, qtBytes({{"RetVal", flag}}));
    }
    for (const char* message : {"Missing Parameter GUID", "Missing Parameter", "Invalid or Out-Of-Date GUID"}) {
        replyJson::argumentError(mine, message);
        EXPECT_EQ(mine, qtBytes({{"RetVal", ""}, {"ErrMsg", message}}));
    }
    replyJson::empty(mine);
    EXPECT_EQ(mine, qtBytes({}));
    for (const QByteArray& body : awkwardTexts()) {
        replyJson::unreadable(mine, body);
        // The cut counts bytes, not characters. Where it splits a character, the reply must carry
        // what Qt makes of the incomplete rest.
        const QByteArray echoed = body.left(replyJson::kEchoedBodyBytes);
        EXPECT_EQ(mine, qtBytes({{"result", 0},
                                 {"inMsg", QString::fromUtf8(echoed.constData(), echoed.size())},
                                 {"ErrorTip", "There is not exist QUVOFunctionID inMsg."}}));
    }
}

TEST(ReplyBytes, AnUnreadableBodyIsEchoedUpToItsBound) {
    QByteArray mine;
    const QByteArray huge(replyJson::kEchoedBodyBytes * 4, '\x01');  // each byte becomes six in the reply
    replyJson::unreadable(mine, huge);
    const QJsonObject reply = QJsonDocument::fromJson(mine).object();
    // Parsed back, the echo must hold exactly kEchoedBodyBytes characters, although the body was
    // four times as long.
    EXPECT_EQ(reply["inMsg"].toString(), QString(replyJson::kEchoedBodyBytes, QChar(1)));
    // Six bytes for each echoed one, plus the frame: keys, punctuation and the fixed "ErrorTip"
    // text take 77 bytes, so 128 leaves some room. An echo of the whole body would be far above
    // this.
    EXPECT_LT(mine.size(), replyJson::kEchoedBodyBytes * 6 + 128);
}
