// Digest sessions over Base64 data, random values, and the operations that
// are declared but not implemented.
#include <memory>
#include <mutex>
#include <unordered_map>

#include <openssl/objects.h>
#include <openssl/rand.h>

#include "CertificateX.h"
#include "OpensslPtr.h"
#include "util.h"

namespace {

using motru::MdCtxPtr;

// One live digest session. Handles are numbers from a counter (never the
// failure value kDigestInitFailed, and never reused), looked up in the registry before use, so a
// stale or forged handle is refused instead of being dereferenced.
struct DigestSession {
    // Serializes use of the context, so that two calls on one handle do not enter OpenSSL with it
    // at the same time.
    std::mutex lock;
    // Becomes empty once DigestFinal has run, which is how a late DigestUpdate notices the end.
    MdCtxPtr ctx{};
};

class DigestRegistry {
public:
    // Takes ownership of the context. The first handle given out is 0x10000 (65536), the next
    // 65537.
    unsigned long add(MdCtxPtr ctx) {
        auto s = std::make_shared<DigestSession>();
        s->ctx = std::move(ctx);
        std::lock_guard<std::mutex> g(m_lock);
        if (m_next < kFirstHandle) m_next = kFirstHandle;  // after a wrap: never 0 or kDigestInitFailed
        unsigned long handle = m_next++;
        m_live[handle] = std::move(s);
        return handle;
    }
    // Returns shared ownership, so a session in use stays alive even if another thread removes it
    // from the map meanwhile.
    std::shared_ptr<DigestSession> find(unsigned long handle) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_live.find(handle);
        return it == m_live.end() ? nullptr : it->second;
    }
    // Removes the session; the caller finishes it.
    std::shared_ptr<DigestSession> take(unsigned long handle) {
        // Lookup and removal happen under one lock, so of two DigestFinal calls racing on a handle
        // only one gets the session.
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_live.find(handle);
        if (it == m_live.end()) return nullptr;
        auto s = std::move(it->second);
        m_live.erase(it);
        return s;
    }

private:
    std::mutex m_lock;
    static constexpr unsigned long kFirstHandle = 0x10000;
    unsigned long m_next = kFirstHandle;
    std::unordered_map<unsigned long, std::shared_ptr<DigestSession>> m_live;
};

DigestRegistry& registry() {
    static DigestRegistry* r = new DigestRegistry();  // lives as long as the process
    return *r;
}

constexpr unsigned long kDigestInitFailed = ERR_CERTIFICATEX_DIGESTINIT;
constexpr int kRandomBytes = 32;

}  // namespace

std::string CertificateX::GenRandom() {
    unsigned char buf[kRandomBytes];
    if (RAND_bytes(buf, sizeof buf) != 1) return "";
    return hexUpper(buf, sizeof buf);
}

// Each lookup step yields null or NID_undef when the one before it failed, so an unknown algorithm
// name ends in the single test on ctx below.
unsigned long CertificateX::DigestInit(const std::string& alg) {
    const char* oid = get_hashoid_by_algstr(alg.c_str());
    int nid = oid ? OBJ_txt2nid(oid) : NID_undef;
    const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    const EVP_MD* md = sn ? EVP_get_digestbyname(sn) : nullptr;
    MdCtxPtr ctx(md ? EVP_MD_CTX_new() : nullptr);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) <= 0) {
        fail(ERR_CERTIFICATEX_DIGESTINIT);
        return kDigestInitFailed;
    }
    return registry().add(std::move(ctx));
}

int CertificateX::DigestUpdate(unsigned long handle, const std::string& dataB64) {
    std::string data;
    // An empty chunk is refused before the handle is even looked up.
    if (!b64Decode(dataB64, data) || data.empty()) return fail(ERR_CERTIFICATEX_BASE64DECODE);
    std::shared_ptr<DigestSession> s = registry().find(handle);
    if (!s) return fail(ERR_CERTIFICATEX_DIGEST);
    // Declared after s, so it unlocks before s can release the last reference and destroy the
    // mutex.
    std::lock_guard<std::mutex> g(s->lock);
    // The context can be gone although find succeeded: DigestFinal may have finished between the
    // lookup and the lock.
    if (!s->ctx || EVP_DigestUpdate(s->ctx.get(), data.data(), data.size()) <= 0) return fail(ERR_CERTIFICATEX_DIGEST);
    return fail(ERR_CERTIFICATEX_NOERROR);
}

// The handle is spent by this call whether it succeeds or fails; a second call with it gets the
// digest error.
std::string CertificateX::DigestFinal(unsigned long handle) {
    std::shared_ptr<DigestSession> s = registry().take(handle);
    if (!s) {
        fail(ERR_CERTIFICATEX_DIGEST);
        return "";
    }
    // Waits for an update that found the session before it was taken out of the registry.
    std::lock_guard<std::mutex> g(s->lock);
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int len = 0;
    bool ok = s->ctx && EVP_DigestFinal_ex(s->ctx.get(), digest, &len) > 0 && len > 0;
    // Emptied while still locked, so an update waiting on this session fails instead of feeding a
    // finished context.
    s->ctx.reset();
    if (!ok) {
        fail(ERR_CERTIFICATEX_DIGEST);
        return "";
    }
    std::string text = b64Encode(digest, len);
    if (text.empty()) fail(ERR_CERTIFICATEX_BASE64ENCODE);
    return text;
}

std::string CertificateX::PDFPKCS7Digest(const std::string&) { return ""; }
int CertificateX::PDFPKCS7VerifyDigest(const std::string&, const std::string&) { return 0; }
std::string CertificateX::PDFAddTimeStamp(const std::string&, const std::string&) { return ""; }
int CertificateX::PKCS1VerifyDigestByCert(const std::string&, const std::string&, const std::string&) { return 0; }
int CertificateX::OFDSign(const std::string&, unsigned char*, int, unsigned char*, int, unsigned char*, int) {
    return 0;
}
int CertificateX::OFDVerify(const std::string&, unsigned char*, int, unsigned char*, int, unsigned char*, int,
                            unsigned char*, int) {
    return 0;
}
