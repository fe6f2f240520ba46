/*
 * Answers three renewal actions over HTTPS on one path, telling them apart by the "action" query
 * value. Each request is parsed, recorded, counted and matched to a scripted fault under one
 * mutex, then shown to the observer, and finally turned into a JSON reply. A renew depends on an
 * earlier query: the query hands out a prefixed serial and remembers its ukeySN, and the renew
 * must present both. Issuing itself is left to renewalca; some faults replace the whole reply
 * before any check, others alter a finished one. The DER helpers exist to rebuild an SM2 envelope
 * with a different declared public key.
 */
#include "FakeRenewalServer.h"

#include <json/json.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include "OpensslPtr.h"

namespace peers {

namespace {

constexpr const char* kPath = "/rbq/wzn";

// Two upper-case digits per byte, high half first: 0x3F gives "3F".
std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0x0F]);
    }
    return out;
}

std::string randomHex(size_t bytes) {
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(bytes));
    return hex(b.data(), b.size());
}

// Takes the first pair whose name equals key and leaves percent escapes undecoded. A missing key,
// a bare "key" and "key=" all give "", so callers can't tell them apart.
std::string queryValue(const std::string& target, const std::string& key) {
    size_t q = target.find('?');
    if (q == std::string::npos) return std::string();
    std::istringstream in(target.substr(q + 1));
    for (std::string pair; std::getline(in, pair, '&');) {
        size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    }
    return std::string();
}

std::string write(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "    ";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// Accepts hex groups of 8-4-4-4-12 joined by dashes, 36 characters in all; lower-case digits are
// refused.
bool isContainerName(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// "SM2", "RSA1024" or "RSA2048" of the Base64 request's key; "" when unreadable.
std::string requestKeyAlg(const std::string& p10) {
    // Decoding yields 3 bytes per 4 characters; the extra 3 keep the buffer non-empty for very
    // short input.
    std::vector<unsigned char> der(p10.size() / 4 * 3 + 3);
    int n =
        EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(p10.data()), static_cast<int>(p10.size()));
    // EVP_DecodeBlock gives -1 on malformed text and counts '=' padding as zero bytes, so n can be
    // up to 2 too large. That does no harm here, as d2i reads one element by its own length.
    if (n <= 0) return std::string();
    const unsigned char* p = der.data();
    motru::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, n));
    // get0 lends the key: it belongs to req and must not be freed or used after req is gone.
    EVP_PKEY* key = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
    if (!key) return std::string();
    if (testca::isSm2(key)) return "SM2";
    // Only the size is looked at: 1024 bits or fewer give "RSA1024", anything larger "RSA2048".
    return EVP_PKEY_get_bits(key) > 1024 ? "RSA2048" : "RSA1024";
}

using Bytes = std::vector<unsigned char>;

// Malformed text gives an empty vector. Padding stays as trailing zero bytes, so readers must go
// by the DER lengths and not by size().
Bytes unbase64(const std::string& text) {
    Bytes out(text.size() / 4 * 3 + 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string base64(const Bytes& der) {
    // Four characters for each started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
    // appends: 65 bytes need 88 + 1. The resize then drops the NUL.
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), der.data(), static_cast<int>(der.size()))));
    return out;
}

// DER length octets of n.
Bytes derLength(size_t n) {
    // Up to 127 the length is its own single octet; above that, a first octet of 0x80 plus the
    // octet count precedes the big-endian value. 200 becomes 81 C8 and 300 becomes 82 01 2C.
    if (n < 0x80) return {static_cast<unsigned char>(n)};
    Bytes out;
    for (; n; n >>= 8) out.insert(out.begin(), static_cast<unsigned char>(n & 0xFF));
    out.insert(out.begin(), static_cast<unsigned char>(0x80 | out.size()));
    return out;
}

// Reads the tag and length of the DER element at der[pos]: pos moves to its
// content; false when it does not fit.
bool readHeader(const Bytes& der, size_t& pos, size_t& length) {
    if (pos + 2 > der.size()) return false;
    ++pos;  // tag
    const unsigned char first = der[pos++];
    if (first < 0x80) {
        length = first;
    } else {
        const size_t octets = first & 0x7F;
        // Zero octets would be the indefinite form, which DER forbids; the limit of 4 keeps the
        // value within 32 bits.
        if (octets == 0 || octets > 4 || pos + octets > der.size()) return false;
        length = 0;
        for (size_t i = 0; i < octets; ++i) length = (length << 8) | der[pos++];
    }
    // pos is at most der.size() here, so the subtraction can't wrap, whereas pos + length might on
    // a narrow size_t.
    return length <= der.size() - pos;
}

// The Base64 DER SM2 enveloped key with its third member, the declared public
// key, replaced by a BIT STRING of point. Throws when the envelope is unreadable.
std::string withEnvelopeKey(const std::string& envelope, const Bytes& point) {
    const Bytes der = unbase64(envelope);
    size_t pos = 0, length = 0;
    if (!readHeader(der, pos, length)) throw std::runtime_error("envelope unreadable");
    // End of the outer element's content; padding zeros that unbase64 left lie beyond it and are
    // not copied.
    const size_t end = pos + length;
    Bytes content;
    for (int member = 0; member < 4; ++member) {
        const size_t start = pos;
        if (pos >= end || !readHeader(der, pos, length) || pos + length > end)
            throw std::runtime_error("envelope unreadable");
        pos += length;
        // The other three members are copied byte for byte, tag and length included.
        if (member != 2) {
            content.insert(content.end(), der.begin() + static_cast<long>(start), der.begin() + static_cast<long>(pos));
            continue;
        }
        // The extra 1 is the unused-bits octet. A 65-byte point gives 03 42 00 and the point; an
        // empty one gives 03 01 00.
        const Bytes bitsLength = derLength(point.size() + 1);
        content.push_back(0x03);
        content.insert(content.end(), bitsLength.begin(), bitsLength.end());
        content.push_back(0x00);  // no unused bits
        content.insert(content.end(), point.begin(), point.end());
    }
    // The new member may differ in size from the old one, so the SEQUENCE header is rebuilt from
    // the new content and not reused.
    Bytes out = {0x30};
    const Bytes outerLength = derLength(content.size());
    out.insert(out.end(), outerLength.begin(), outerLength.end());
    out.insert(out.end(), content.begin(), content.end());
    return base64(out);
}

// 04 X Y of a fresh SM2 key.
Bytes otherSm2Point() {
    testca::PKey key = testca::generateKey(testca::KeyAlg::Sm2);
    // One format octet and two 32-byte coordinates; n then holds the length actually written.
    Bytes point(65);
    size_t n = 0;
    if (!key || EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                                point.size(), &n) != 1)
        throw std::runtime_error("SM2 key");
    point.resize(n);
    return point;
}

}  // namespace

// Both the dispatch in handle() and the filter in requests(step) compare against these strings, so
// a new step needs its name here and a place in handle()'s loop.
const char* renewalAction(RenewalStep step) {
    switch (step) {
    case RenewalStep::Query: return "ADM_GetInfoByCertSN";
    case RenewalStep::Auth: return "ADM_GetAuthData";
    case RenewalStep::Renew: return "ADM_DelayCertByCertSN";
    }
    return "";
}

// Builds the fault in a local, so *out keeps its old value whenever the text is refused.
bool parseRenewalFault(const std::string& text, RenewalFault* out) {
    RenewalFault f;
    std::string spec = text;
    // The last '@' starts the call number, so a refusal text containing '@' needs an explicit one:
    // "refuse:a@b@2" gives the text "a@b" on call 2, while "refuse:a@b" is refused.
    size_t at = spec.rfind('@');
    if (at != std::string::npos) {
        try {
            size_t used = 0;
            f.onCall = std::stoi(spec.substr(at + 1), &used);
            // stoi stops at the first non-digit, so used is compared with the full length to
            // reject "2x".
            if (used != spec.size() - at - 1 || f.onCall < 1) return false;
        } catch (const std::exception&) {
            // stoi throws when there is no number or it doesn't fit an int.
            return false;
        }
        spec.resize(at);
    }
    // Splits at the first colon only, so a refusal text may hold further colons.
    size_t colon = spec.find(':');
    std::string kind = spec.substr(0, colon);
    std::string arg = colon == std::string::npos ? std::string() : spec.substr(colon + 1);
    if (kind == "http") {
        f.kind = RenewalFault::HttpError;
        if (!arg.empty()) f.status = std::atoi(arg.c_str());
        // atoi turns non-numeric text into 0, which this range check rejects. Plain "http" keeps
        // the default 500, and 200 is excluded because it would not be an error.
        if (f.status < 100 || f.status > 599 || f.status == 200) return false;
    } else if (kind == "refuse") {
        f.kind = RenewalFault::Refused;
        if (!arg.empty()) f.desc = arg;
    } else if (kind == "number") {
        f.kind = RenewalFault::NumericResult;
    } else if (kind == "missing" || kind == "empty") {
        if (arg.empty()) return false;
        f.kind = kind == "missing" ? RenewalFault::MissingMember : RenewalFault::EmptyMember;
        f.member = arg;
    } else if (kind == "notjson") {
        f.kind = RenewalFault::NotJson;
    } else if (kind == "foreign") {
        if (arg != "sign" && arg != "enc") return false;
        f.kind = RenewalFault::ForeignKey;
        f.member = arg;
    } else if (kind == "envkey") {
        if (arg != "other" && arg != "empty") return false;
        f.kind = RenewalFault::EnvelopeKey;
        f.member = arg;
    } else {
        return false;
    }
    *out = f;
    return true;
}

FakeRenewalServer::FakeRenewalServer(const testca::Ca& ca)
    : FakeRenewalServer(ca, TestPki::make({"127.0.0.1"}, {"localhost"})) {}

FakeRenewalServer::FakeRenewalServer(const testca::Ca& ca, const TestPki& tls)
    : m_ca(ca), m_tls(tls), m_http(std::make_unique<FakeHttpServer>(tls.serverChainPem(), tls.serverKeyPem)) {
    // The handler holds this, so the object must stay at one address while the server runs.
    m_http->setHandler(kPath, [this](const RecordedRequest& req) { return handle(req); });
}

// m_http is declared before the mutex and the records, so it would be destroyed after them.
// Stopping here comes before any member the handler uses is gone.
FakeRenewalServer::~FakeRenewalServer() { stop(); }

bool FakeRenewalServer::start(uint16_t port) { return m_http->start(port); }

void FakeRenewalServer::stop() { m_http->stop(); }

// Replaces the step's earlier fault. onCall counts from the server's construction, not from this
// call: after two renews, onCall 3 hits the next one and onCall 1 no longer matches.
void FakeRenewalServer::setFault(RenewalStep step, const RenewalFault& fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[step] = fault;
}

// The call counters keep running, so later "@N" faults still count the earlier calls.
void FakeRenewalServer::clearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// Each renew copies the options when it runs, so the serials stay in force for all later renews
// until set again.
void FakeRenewalServer::setSerials(const std::vector<uint8_t>& sign, const std::vector<uint8_t>& enc) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.signSerial = sign;
    m_options.encSerial = enc;
}

// Returns a copy, so the caller can walk it while server threads add more.
std::vector<RenewalRequest> FakeRenewalServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Takes no lock itself: requests() locks the mutex, which is not recursive.
std::vector<RenewalRequest> FakeRenewalServer::requests(RenewalStep step) const {
    std::vector<RenewalRequest> out;
    for (const RenewalRequest& r : requests())
        if (r.action == renewalAction(step)) out.push_back(r);
    return out;
}

std::vector<RenewalIssue> FakeRenewalServer::issues() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_issues;
}

void FakeRenewalServer::setRequestObserver(std::function<void(const RenewalRequest&)> observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

// Runs for each request on the path and records it before judging it, so unknown actions and wrong
// methods show up in requests() too.
ScriptedReply FakeRenewalServer::handle(const RecordedRequest& http) {
    RenewalRequest req;
    req.action = queryValue(http.target, "action");
    req.method = http.method;
    req.target = http.target;
    req.contentType = http.header("Content-Type");
    req.body = http.body;
    Json::Value body;
    Json::CharReaderBuilder rb;
    std::string errs;
    std::istringstream in(http.body);
    // An empty, unparsable or non-object body leaves both flags false and members empty; answer()
    // then decides what that means for the step.
    if (!http.body.empty() && Json::parseFromStream(rb, in, &body, &errs) && body.isObject()) {
        req.bodyIsObject = true;
        // Starts true and is cleared by the first non-string member, so an empty object counts as
        // all strings.
        req.allStrings = true;
        for (const std::string& name : body.getMemberNames()) {
            if (body[name].isString())
                req.members[name] = body[name].asString();
            else
                req.allStrings = false;
        }
    }

    // Only a starting value; it is not used unless known becomes true.
    RenewalStep step = RenewalStep::Query;
    bool known = false;
    for (RenewalStep st : {RenewalStep::Query, RenewalStep::Auth, RenewalStep::Renew}) {
        if (req.action == renewalAction(st)) {
            step = st;
            known = true;
        }
    }

    RenewalFault fault;
    std::function<void(const RenewalRequest&)> observer;
    {
        // Recording, counting and choosing the fault share one lock, so simultaneous requests get
        // distinct call numbers in the order they are recorded.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(req);
        observer = m_observer;
        if (known) {
            // Counted before the method check, so a GET uses up a call number as well.
            int call = ++m_calls[step];
            auto it = m_faults.find(step);
            if (it != m_faults.end() && (it->second.onCall == 0 || it->second.onCall == call)) fault = it->second;
        }
    }
    // Called on a copy with the mutex released, so the observer may itself call requests() or
    // setFault() without a deadlock.
    if (observer) observer(req);

    ScriptedReply reply;
    reply.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    if (!known) {
        reply.status = 404;
        reply.body = "unknown action";
        return reply;
    }
    if (http.method != "POST") {
        reply.status = 405;
        reply.body = "POST only";
        return reply;
    }
    // answer() writes the status only for an HttpError fault; refusals keep the reply's default
    // and are told apart by "result" in the body.
    reply.body = answer(step, req, fault, &reply.status);
    return reply;
}

std::string FakeRenewalServer::answer(RenewalStep step, const RenewalRequest& req, const RenewalFault& fault,
                                      int* status) {
    // HttpError, NotJson and Refused return before the request is checked, so they hit malformed
    // requests too, remember no query and issue nothing.
    if (fault.kind == RenewalFault::HttpError) {
        *status = fault.status;
        return "test server failure";
    }
    if (fault.kind == RenewalFault::NotJson) return "<html><body>maintenance</body></html>";

    Json::Value out(Json::objectValue);
    auto refuse = [&](const std::string& why) {
        Json::Value r(Json::objectValue);
        r["result"] = "1";
        r["resultDesc"] = why;
        return write(r);
    };
    if (fault.kind == RenewalFault::Refused) return refuse(fault.desc);

    const auto& m = req.members;
    // An absent member reads as "", so the emptiness checks below cover both cases.
    auto member = [&](const char* name) {
        auto it = m.find(name);
        return it == m.end() ? std::string() : it->second;
    };
    if (step == RenewalStep::Query) {
        if (!req.bodyIsObject || !req.allStrings || member("certSN").empty() || member("ukeySN").empty())
            return refuse("bad query: certSN and ukeySN must be non-empty strings");
        // Certificate serial "01AB" is answered as "SRV-01AB", so a client that sends its own
        // serial in the renew instead of the one given here is refused.
        const std::string serverSerial = kServerSerialPrefix + member("certSN");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A repeated query for the same serial overwrites the ukeySN, so the latest one
            // counts.
            m_queried[serverSerial] = member("ukeySN");
        }
        out["certSN"] = serverSerial;
    } else if (step == RenewalStep::Auth) {
        if (!req.body.empty()) return refuse("bad auth request: the body must be empty");
        out["authCode"] = randomHex(16);
    } else {
        if (!req.bodyIsObject || !req.allStrings) return refuse("bad renew request: not an object of strings");
        std::string known;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_queried.find(member("certSN"));
            // Returning with the mutex held is fine because refuse() only builds JSON. The entry
            // is kept after use, so one query can serve several renews.
            if (it == m_queried.end()) return refuse("bad renew request: certSN was not given by a query");
            known = it->second;
        }
        if (member("ukeySN") != known) return refuse("bad renew request: ukeySN differs from the query's");
        if (!isContainerName(member("container"))) return refuse("bad renew request: container name");
        if (member("ukeyCSP").empty()) return refuse("bad renew request: empty ukeyCSP");
        const std::string alg = requestKeyAlg(member("P10"));
        if (alg.empty()) return refuse("bad renew request: P10 unreadable");
        renewalca::Options options;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Works on a copy, so the key choice of a ForeignKey fault stays within this call.
            options = m_options;
        }
        if (fault.kind == RenewalFault::ForeignKey) {
            options.foreignSignKey = fault.member == "sign";
            options.foreignEncKey = fault.member == "enc";
        }
        // Shared, so the record in m_issues and the copies issues() returns all point to one
        // result.
        auto issued = std::make_shared<renewalca::Issued>();
        try {
            *issued = renewalca::RenewalCa(m_ca).issue(member("P10"), options);
            // Only an SM2 request gets its envelope rewritten; for an RSA request this fault
            // changes nothing.
            if (fault.kind == RenewalFault::EnvelopeKey && alg == "SM2")
                issued->doubleEncryptedPrivateKey = withEnvelopeKey(
                    issued->doubleEncryptedPrivateKey, fault.member == "other" ? otherSm2Point() : Bytes());
        } catch (const std::exception& e) {
            // A failure in the CA or in rebuilding the envelope becomes an ordinary refusal, and
            // nothing is added to m_issues.
            return refuse(std::string("bad renew request: ") + e.what());
        }
        out["signP7b"] = issued->signP7b;
        out["certSn"] = issued->certSn;
        out["doubleP7b"] = issued->doubleP7b;
        out["doubleSn"] = issued->doubleSn;
        out["doubleEncryptedSessionKey"] = issued->doubleEncryptedSessionKey;
        out["doubleEncryptedPrivateKey"] = issued->doubleEncryptedPrivateKey;
        // Recorded before the member faults below are applied, so issues() shows the full result
        // even when the client's reply lacks part of it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_issues.push_back({member("ukeySN"), member("certSN"), member("container"), member("ukeyCSP"), alg, issued});
    }
    out["result"] = "0";
    out["resultDesc"] = "";
    // These faults come last so that they can also hit "result" and "resultDesc". EmptyMember adds
    // the member when the reply has none by that name; removing an absent one does nothing.
    if (fault.kind == RenewalFault::NumericResult) out["result"] = 0;
    if (fault.kind == RenewalFault::MissingMember) out.removeMember(fault.member);
    if (fault.kind == RenewalFault::EmptyMember) out[fault.member] = "";
    return write(out);
}

}  // namespace peers
