// The server kit's request parser on arbitrary bytes: fed whole and fed in
// pieces (cut where the first input byte says), it must give the same
// requests, refuse the same streams (which bound or fault it notices first
// may differ) and keep within its bounds. The bounds are the listeners' own.
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "HttpServer.h"
#include "RequestParser.h"

namespace {

const qint64 kMaxHead = JQHttpServer::Limits().maxHeadBytes;
const qint64 kMaxBody = JQHttpServer::Limits().maxBodyBytes;

struct Outcome {
    std::deque<JQHttpServer::Request> requests;
    int refusal = 0;
};

Outcome parse(const char* data, size_t size, size_t piece) {
    JQHttpServer::RequestParser parser(kMaxHead, kMaxBody);
    Outcome out;
    for (size_t at = 0; at < size && !out.refusal; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        out.refusal = parser.feed(data + at, static_cast<qint64>(n), out.requests);
    }
    return out;
}

bool same(const JQHttpServer::Request& a, const JQHttpServer::Request& b) {
    return a.method == b.method && a.url == b.url && a.headers() == b.headers() && a.body == b.body &&
           a.keepAlive == b.keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = data[0] % 16 + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const Outcome whole = parse(bytes, size - 1, size);
    const Outcome pieces = parse(bytes, size - 1, piece);
    if ((whole.refusal != 0) != (pieces.refusal != 0) || whole.requests.size() != pieces.requests.size()) std::abort();
    for (size_t i = 0; i < whole.requests.size(); ++i) {
        if (!same(whole.requests[i], pieces.requests[i])) std::abort();
        if (whole.requests[i].body.size() > kMaxBody) std::abort();
    }
    return 0;
}
