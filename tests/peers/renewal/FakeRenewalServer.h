// A stand-in for the certificate authority's renewal server: HTTPS on
// 127.0.0.1 with a certificate of its own test CA, answering the three
// renewal actions with certificates issued by a test CA (renewalca). Each
// action can be scripted to fail; every request is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeHttpServer.h"
#include "TestPki.h"
#include "renewalca.h"
#include "testca.h"

namespace peers {

enum class RenewalStep { Query, Auth, Renew };

// "ADM_GetInfoByCertSN", "ADM_GetAuthData", "ADM_DelayCertByCertSN".
const char* renewalAction(RenewalStep step);

struct RenewalFault {
    enum Kind {
        None,
        HttpError,      // the status below with a short text body
        Refused,        // "result" "1" with desc as "resultDesc"
        NumericResult,  // "result" as the JSON number 0
        MissingMember,  // the reply lacks member
        EmptyMember,    // member is ""
        NotJson,        // a body that is not JSON
        ForeignKey,     // renew: the certificate member names ("sign" or "enc") is issued for another key
        EnvelopeKey,    // renew: an SM2 enveloped key pair declares as its public key that of
                        // another key ("other") or nothing ("empty")
    };
    Kind kind = None;
    std::string member;
    std::string desc = "renewal refused by the test server";
    int status = 500;
    int onCall = 0;  // 0: every call of the step; n: only its n-th call (from 1)
};

// "http", "refuse[:TEXT]", "number", "missing:MEMBER", "empty:MEMBER",
// "notjson", "foreign:sign|enc", "envkey:other|empty", each optionally followed by "@N".
// False when unreadable.
bool parseRenewalFault(const std::string& text, RenewalFault* out);

struct RenewalRequest {
    std::string action;  // the action query value
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
    bool bodyIsObject = false;
    bool allStrings = false;                     // every member of the object is a JSON string
    std::map<std::string, std::string> members;  // the string members
};

// One certificate issued by a renew answer.
struct RenewalIssue {
    std::string ukeySN, certSN, container, ukeyCSP;  // from the request
    std::string keyAlg;                              // "SM2", "RSA1024" or "RSA2048": the request's key
    std::shared_ptr<renewalca::Issued> issued;
};

class FakeRenewalServer {
public:
    // Issues with ca, which must outlive the server. TLS: tls, or fresh
    // material for 127.0.0.1 and localhost.
    explicit FakeRenewalServer(const testca::Ca& ca);
    FakeRenewalServer(const testca::Ca& ca, const TestPki& tls);
    ~FakeRenewalServer();
    FakeRenewalServer(const FakeRenewalServer&) = delete;
    FakeRenewalServer& operator=(const FakeRenewalServer&) = delete;

    bool start(uint16_t port = 0);
    void stop();
    uint16_t port() const { return m_http->port(); }
    std::string baseUrl() const { return m_http->baseUrl(); }
    const TestPki& tls() const { return m_tls; }
    // Writes the CA certificate a client must trust.
    bool writeTlsCaFile(const std::string& path) const { return m_tls.writeCaFile(path); }

    void setFault(RenewalStep step, const RenewalFault& fault);
    void clearFaults();
    // Serials of the certificates issued next (empty: random).
    void setSerials(const std::vector<uint8_t>& sign, const std::vector<uint8_t>& enc);
    // Prefix of the opaque "certSN" the query answers with ("SRV-" + the certificate's serial).
    static constexpr const char* kServerSerialPrefix = "SRV-";

    std::vector<RenewalRequest> requests() const;
    // Requests of one action, in order.
    std::vector<RenewalRequest> requests(RenewalStep step) const;
    std::vector<RenewalIssue> issues() const;
    // Called for each recorded request (on a server thread).
    void setRequestObserver(std::function<void(const RenewalRequest&)> observer);

private:
    ScriptedReply handle(const RecordedRequest& req);
    std::string answer(RenewalStep step, const RenewalRequest& req, const RenewalFault& fault, int* status);

    const testca::Ca& m_ca;
    TestPki m_tls;
    std::unique_ptr<FakeHttpServer> m_http;

    mutable std::mutex m_mutex;
    std::map<RenewalStep, RenewalFault> m_faults;
    std::map<RenewalStep, int> m_calls;
    std::vector<RenewalRequest> m_requests;
    std::vector<RenewalIssue> m_issues;
    std::map<std::string, std::string> m_queried;  // server serial -> ukeySN
    renewalca::Options m_options;
    std::function<void(const RenewalRequest&)> m_observer;
};

}  // namespace peers
