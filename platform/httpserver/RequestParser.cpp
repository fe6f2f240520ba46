#include "RequestParser.h"

#include <http_parser.h>

#include <climits>

namespace JQHttpServer {

struct RequestParser::State {
    http_parser parser;
    qint64 maxHead;
    qint64 maxBody;
    Request current;
    QByteArray field, value;
    bool inValue = false;
    bool inMessage = false;
    bool continueRequested = false;
    bool finished = false;
    int error = 0;
    quint64 begun = 0;
    std::deque<Request>* out = nullptr;

    void flushHeader() {
        if (!field.isEmpty() || inValue) current.headers.append(qMakePair(field, value));
        field.clear();
        value.clear();
        inValue = false;
    }
    int refuse(int status) {
        error = status;
        return 1;
    }
    // Head bytes as sent in the usual form: request line, "Name: value" lines
    // and the blank line (http-parser keeps its own count to itself).
    qint64 headBytes = 0;
    bool addHead(size_t len) {
        headBytes += static_cast<qint64>(len);
        return headBytes > maxHead;
    }

    static State* of(http_parser* p) { return static_cast<State*>(p->data); }

    static int onMessageBegin(http_parser* p) {
        State* s = of(p);
        s->current = Request{};
        s->field.clear();
        s->value.clear();
        s->inValue = false;
        s->inMessage = true;
        s->headBytes = sizeof(" HTTP/1.1\r\n\r\n") - 1;
        ++s->begun;
        return 0;
    }
    static int onUrl(http_parser* p, const char* at, size_t len) {
        State* s = of(p);
        if (s->addHead(len)) return s->refuse(431);
        s->current.url.append(at, static_cast<int>(len));
        return 0;
    }
    static int onHeaderField(http_parser* p, const char* at, size_t len) {
        State* s = of(p);
        const bool newLine = s->inValue || s->field.isEmpty();
        if (s->addHead(len + (newLine ? sizeof(": \r\n") - 1 : 0))) return s->refuse(431);
        if (s->inValue) s->flushHeader();
        s->field.append(at, static_cast<int>(len));
        return 0;
    }
    static int onHeaderValue(http_parser* p, const char* at, size_t len) {
        State* s = of(p);
        if (s->addHead(len)) return s->refuse(431);
        s->inValue = true;
        s->value.append(at, static_cast<int>(len));
        return 0;
    }
    static int onHeadersComplete(http_parser* p) {
        State* s = of(p);
        s->flushHeader();
        s->current.method = http_method_str(static_cast<http_method>(p->method));
        if (s->addHead(static_cast<size_t>(s->current.method.size()))) return s->refuse(431), -1;
        const bool sized = p->content_length != ULLONG_MAX;
        // 1 would mean "no body" to the parser: refusals here return -1.
        if (sized && p->content_length > static_cast<quint64>(s->maxBody)) return s->refuse(413), -1;
        const bool bodyFollows = (sized && p->content_length > 0) || (p->flags & F_CHUNKED);
        for (const auto& h : s->current.headers) {
            if (h.first.compare("Expect", Qt::CaseInsensitive) == 0 &&
                h.second.trimmed().compare("100-continue", Qt::CaseInsensitive) == 0 && bodyFollows) {
                s->current.expectContinue = true;
                s->continueRequested = true;
            }
        }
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
        s->current.keepAlive = http_should_keep_alive(p) != 0 && !p->upgrade;
        const bool last = !s->current.keepAlive;
        s->out->push_back(std::move(s->current));
        s->current = Request{};
        s->inMessage = false;
        s->continueRequested = false;
        if (last) {
            // The connection carries nothing after this request.
            s->finished = true;
            http_parser_pause(p, 1);
        }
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
            x.on_body = onBody;
            x.on_message_complete = onMessageComplete;
            return x;
        }();
        return st;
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
    const size_t len = static_cast<size_t>(size);
    const size_t used = http_parser_execute(&d->parser, &State::settings(), data, len);
    d->out = nullptr;
    if (d->finished) return 0;
    const http_errno err = HTTP_PARSER_ERRNO(&d->parser);
    if (d->error) return d->error;
    if (err == HPE_HEADER_OVERFLOW) {
        d->error = 431;
    } else if (err != HPE_OK || used != len) {
        d->error = 400;
    }
    return d->error;
}

bool RequestParser::inMessage() const { return d->inMessage && !d->error; }

bool RequestParser::takeContinueRequest() {
    const bool r = d->continueRequested;
    d->continueRequested = false;
    return r;
}

quint64 RequestParser::messagesBegun() const { return d->begun; }

bool RequestParser::finished() const { return d->finished || d->error; }

}  // namespace JQHttpServer
