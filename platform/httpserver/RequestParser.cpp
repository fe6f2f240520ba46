#include "RequestParser.h"

#include <http_parser.h>

#include <climits>
#include <cstring>
#include <vector>

namespace JQHttpServer {

namespace {

// A byte that may stand in a header name (RFC 7230 tchar).
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
    }
}

// Method names shared by every request instead of made for each.
const QByteArray& methodName(unsigned method) {
    static const std::vector<QByteArray> names = [] {
        std::vector<QByteArray> v;
        for (unsigned m = 0; m < 64; ++m) v.emplace_back(http_method_str(static_cast<http_method>(m)));
        return v;
    }();
    return names[method < names.size() ? method : names.size() - 1];
}

bool equalsIgnoringCase(const char* text, int size, const char* word) {
    return size == static_cast<int>(qstrlen(word)) && qstrnicmp(text, word, static_cast<uint>(size)) == 0;
}

// Bytes of a body made room for at once; a larger one grows as it arrives.
constexpr quint64 kBodyReserve = 64 * 1024;

}  // namespace

QList<QPair<QByteArray, QByteArray>> Request::headers() const {
    QList<QPair<QByteArray, QByteArray>> list;
    forEachHeader([&list](const char* name, int nameSize, const char* value, int valueSize) {
        list.append(qMakePair(QByteArray(name, nameSize), QByteArray(value, valueSize)));
    });
    return list;
}

struct RequestParser::State {
    http_parser parser;
    qint64 maxHead;
    qint64 maxBody;
    Request current;
    enum { BetweenHeaders, InName, InValue } headerPart = BetweenHeaders;
    int partAt = 0;            // where the size of the name or value being read stands
    bool open = false;         // bytes of the next request have arrived (blank lines included)
    bool blankOnly = false;    // ... and they are only the blank lines before it
    bool inHead = false;       // its head is being read
    bool headDone = false;     // the parser stopped at the end of the head
    bool messageDone = false;  // the parser stopped at the end of the request
    bool continueRequested = false;
    bool finished = false;
    int error = 0;
    quint64 begun = 0;
    // Raw bytes of the head read so far: blank lines before it, the request
    // line, the header lines with all their spacing and folds. Bytes of the
    // current input before execStart are in headBytes already.
    qint64 headBytes = 0;
    const char* execStart = nullptr;
    qint64 trailerBytes = 0;  // header data in the trailer of a chunked body
    qint64 announced = 0;     // body bytes announced: the length, or the chunks so far
    std::function<bool()> admit;
    std::deque<Request>* out = nullptr;

    // More body announced: false when the admission refuses it.
    bool announce(qint64 bodyBytes) {
        announced = bodyBytes;
        return !admit || admit();
    }

    // A name or value begins; its size is filled in when it ends.
    void beginPart() {
        QByteArray& data = current.headerData;
        if (data.isEmpty()) data.reserve(512);
        partAt = data.size();
        const quint32 none = 0;
        data.append(reinterpret_cast<const char*>(&none), sizeof none);
    }
    void endPart() {
        QByteArray& data = current.headerData;
        const quint32 size = static_cast<quint32>(data.size() - partAt) - sizeof size;
        memcpy(data.data() + partAt, &size, sizeof size);
    }
    // Ends the header being read, if any; a name alone gets an empty value.
    void endHeader() {
        if (headerPart == BetweenHeaders) return;
        endPart();
        if (headerPart == InName) beginPart();
        headerPart = BetweenHeaders;
    }
    int refuse(int status) {
        error = status;
        return 1;
    }
    // Whether the head (or the trailer) has outgrown its bound with the
    // bytes up to end.
    bool overHead(const char* end, size_t dataLen) {
        if (inHead) return headBytes + (end - execStart) > maxHead;
        trailerBytes += static_cast<qint64>(dataLen);
        return headBytes + trailerBytes > maxHead;
    }

    static State* of(http_parser* p) { return static_cast<State*>(p->data); }

    static int onMessageBegin(http_parser* p) {
        State* s = of(p);
        s->blankOnly = false;
        return 0;
    }
    static int onUrl(http_parser* p, const char* at, size_t len) {
        State* s = of(p);
        if (s->overHead(at + len, len)) return s->refuse(431);
        s->current.url.append(at, static_cast<int>(len));
        return 0;
    }
    static int onHeaderField(http_parser* p, const char* at, size_t len) {
        State* s = of(p);
        if (s->overHead(at + len, len)) return s->refuse(431);
        for (size_t i = 0; i < len; ++i) {
            if (!isTokenChar(static_cast<unsigned char>(at[i]))) return s->refuse(400);
        }
        if (s->headerPart == InValue) s->endHeader();
        if (s->headerPart == BetweenHeaders) s->beginPart();
        s->headerPart = InName;
        s->current.headerData.append(at, static_cast<int>(len));
        return 0;
    }
    static int onHeaderValue(http_parser* p, const char* at, size_t len) {
        State* s = of(p);
        if (s->overHead(at + len, len)) return s->refuse(431);
        if (s->headerPart == BetweenHeaders) return 0;
        if (s->headerPart == InName) {
            s->endPart();
            s->beginPart();
        }
        s->headerPart = InValue;
        s->current.headerData.append(at, static_cast<int>(len));
        return 0;
    }
    // The only transfer coding taken is a lone "chunked"; anything else
    // would leave the body's end in doubt.
    bool transferEncodingSound(bool chunked) const {
        int codings = 0;
        bool sound = true;
        current.forEachHeader([&](const char* name, int nameSize, const char* value, int valueSize) {
            if (!equalsIgnoringCase(name, nameSize, "Transfer-Encoding")) return;
            for (const QByteArray& coding : QByteArray(value, valueSize).split(',')) {
                const QByteArray c = coding.trimmed();
                if (++codings > 1 || !equalsIgnoringCase(c.constData(), c.size(), "chunked")) sound = false;
            }
        });
        return sound && (codings == 1) == chunked;
    }
    static int onHeadersComplete(http_parser* p) {
        State* s = of(p);
        s->endHeader();
        // Stop here, so that the head's length is known to the byte.
        s->headDone = true;
        http_parser_pause(p, 1);
        // 1 would mean "no body" to the parser: refusals here return -1.
        if (p->http_major != 1 || p->http_minor > 1) return s->refuse(400), -1;
        if (!s->transferEncodingSound(p->flags & F_CHUNKED)) return s->refuse(400), -1;
        s->current.method = methodName(p->method);
        const bool sized = p->content_length != ULLONG_MAX;
        if (sized && p->content_length > static_cast<quint64>(s->maxBody)) return s->refuse(413), -1;
        if (sized && p->content_length > 0 && !s->announce(static_cast<qint64>(p->content_length)))
            return s->refuse(503), -1;
        if (sized && p->content_length > 0)
            s->current.body.reserve(static_cast<int>(qMin<quint64>(p->content_length, kBodyReserve)));
        const bool bodyFollows = (sized && p->content_length > 0) || (p->flags & F_CHUNKED);
        s->current.forEachHeader([&](const char* name, int nameSize, const char* value, int valueSize) {
            if (!bodyFollows || !equalsIgnoringCase(name, nameSize, "Expect")) return;
            const QByteArray expectation = QByteArray(value, valueSize).trimmed();
            if (equalsIgnoringCase(expectation.constData(), expectation.size(), "100-continue")) {
                s->current.expectContinue = true;
                s->continueRequested = true;
            }
        });
        return 0;
    }
    // A chunk that cannot fit is refused on its size line, before its data.
    static int onChunkHeader(http_parser* p) {
        State* s = of(p);
        if (p->content_length > static_cast<quint64>(s->maxBody - s->current.body.size())) return s->refuse(413);
        if (p->content_length > 0 && !s->announce(s->current.body.size() + static_cast<qint64>(p->content_length)))
            return s->refuse(503);
        return 0;
    }
    static int onBody(http_parser* p, const char* at, size_t len) {
        State* s = of(p);
        if (s->current.body.size() + static_cast<qint64>(len) > s->maxBody) return s->refuse(413);
        s->current.body.append(at, static_cast<int>(len));
        return 0;
    }
    static int onMessageComplete(http_parser* p) {
        State* s = of(p);
        s->endHeader();  // of the trailer
        s->current.keepAlive = http_should_keep_alive(p) != 0 && !p->upgrade;
        if (!s->current.keepAlive) s->finished = true;  // the connection carries nothing after this request
        s->out->push_back(std::move(s->current));
        s->current = Request{};
        s->announced = 0;
        s->messageDone = true;
        s->continueRequested = false;
        http_parser_pause(p, 1);
        return 0;
    }

    static const http_parser_settings& settings() {
        static const http_parser_settings st = [] {
            http_parser_settings x;
            http_parser_settings_init(&x);
            x.on_message_begin = onMessageBegin;
            x.on_url = onUrl;
            x.on_header_field = onHeaderField;
            x.on_header_value = onHeaderValue;
            x.on_headers_complete = onHeadersComplete;
            x.on_chunk_header = onChunkHeader;
            x.on_body = onBody;
            x.on_message_complete = onMessageComplete;
            return x;
        }();
        return st;
    }

    // The first byte after the previous request begins the next one.
    void openRequest() {
        open = true;
        blankOnly = true;
        inHead = true;
        headBytes = 0;
        trailerBytes = 0;
        headerPart = BetweenHeaders;
        ++begun;
    }

    int execute(const char* data, size_t len, bool oneRequest = false, size_t* taken = nullptr) {
        size_t at = 0;
        while (at < len && !error && !finished && !(oneRequest && messageDone)) {
            if (!open) openRequest();
            headDone = messageDone = false;
            execStart = data + at;
            const size_t used = http_parser_execute(&parser, &settings(), execStart, len - at);
            at += used;
            if (error) break;
            if (inHead) {
                // Stopped at the head's last byte, which the parser takes on resuming.
                headBytes += static_cast<qint64>(used) + (headDone ? 1 : 0);
                if (headBytes > maxHead) return refuse(431), error;
                if (headDone) inHead = false;
            }
            const http_errno err = HTTP_PARSER_ERRNO(&parser);
            if (err == HPE_PAUSED) {
                if (messageDone) open = false;
                if (!finished) http_parser_pause(&parser, 0);
                continue;
            }
            if (err == HPE_HEADER_OVERFLOW) return refuse(431), error;
            if (err != HPE_OK || at != len) return refuse(400), error;
        }
        // A refused request is let go at once.
        if (error) {
            current = Request{};
            announced = 0;
        }
        if (taken) *taken = at;
        return error;
    }
};

RequestParser::RequestParser(qint64 maxHeadBytes, qint64 maxBodyBytes) : d(new State) {
    http_parser_init(&d->parser, HTTP_REQUEST);
    d->parser.data = d.get();
    d->maxHead = maxHeadBytes;
    d->maxBody = maxBodyBytes;
}

RequestParser::~RequestParser() = default;

int RequestParser::feed(const char* data, qint64 size, std::deque<Request>& out) {
    if (d->error || d->finished || size <= 0) return d->error;
    d->out = &out;
    const int status = d->execute(data, static_cast<size_t>(size));
    d->out = nullptr;
    return status;
}

int RequestParser::feedOne(const char* data, qint64 size, std::deque<Request>& out, qint64* used) {
    *used = size;
    if (d->error || d->finished || size <= 0) return d->error;
    d->out = &out;
    d->messageDone = false;
    size_t taken = static_cast<size_t>(size);
    const int status = d->execute(data, static_cast<size_t>(size), true, &taken);
    d->out = nullptr;
    *used = static_cast<qint64>(taken);
    return status;
}

void RequestParser::setAdmission(std::function<bool()> admit) { d->admit = std::move(admit); }

bool RequestParser::inMessage() const { return d->open && !d->error && !d->finished; }

bool RequestParser::onlyBlankLines() const { return d->open && d->blankOnly; }

bool RequestParser::takeContinueRequest() {
    const bool r = d->continueRequested;
    d->continueRequested = false;
    return r;
}

quint64 RequestParser::messagesBegun() const { return d->begun; }

qint64 RequestParser::heldBytes() const {
    const Request& r = d->current;
    return r.url.size() + r.headerData.size() + qMax<qint64>(r.body.size(), d->announced);
}

qint64 RequestParser::announcedBodyBytes() const { return qMax<qint64>(d->current.body.size(), d->announced); }

bool RequestParser::finished() const { return d->finished || d->error; }

}  // namespace JQHttpServer
