/*
 * Runs blocking web requests one after another on one reused libcurl handle. A request passes
 * through begin, which resets the handle and sets options and method, then perform for the
 * transfer and readStatus for the answer's code; the first failure stops the chain. HttpState and
 * HttpSave call prepare themselves because they treat the answer's body differently. The handle,
 * m_strError and m_nResponseCode are shared by the requests without a lock, so one object must
 * serve one thread at a time.
 */
#include "HttpClient.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Always percent-encoded.
const std::string ILLEGAL = "%<>{}|\\\"^`";

constexpr size_t kReserve = 16384;

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

CHttpClient::CHttpClient(const std::string& caFile) : m_strCaFile(caFile), m_pCurl(curl_easy_init()) {}

CHttpClient::~CHttpClient() = default;

// libcurl calls this for each received piece, so the text is appended. Returning fewer bytes than
// were offered, as the 0 for a null pointer does, makes libcurl end the transfer with an error.
size_t CHttpClient::WriteData(char* data, size_t size, size_t count, std::string* out) {
    if (!data || !out) return 0;
    out->append(data, size * count);
    return size * count;
}

// fwrite counts items while libcurl expects bytes, hence the product. With size 1 and count 4096,
// a full disk that takes 4000 items returns 4000, and the mismatch ends the transfer.
size_t CHttpClient::WriteFile(char* data, size_t size, size_t count, FILE* file) {
    if (!data || !file) return 0;
    return std::fwrite(data, size, count, file) * size;
}

void CHttpClient::prepare(const std::string& url, int timeout, const char* caFile) {
    CURL* c = m_pCurl.get();
    // Options outlive a transfer: without the reset, a DELETE would also change the method of the
    // next GET, and old body pointers would stay set. Open connections and cookies survive it.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Seconds for the whole transfer; 0 sets no limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout));
    // Only web requests: URLs may come from servers.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const char* ca = caFile ? caFile : (m_strCaFile.empty() ? nullptr : m_strCaFile.c_str());
    if (ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);  // the system's CA directory stays trusted too
}

bool CHttpClient::setMethod(const std::string& method, const std::string& body, std::string& resp) {
    CURL* c = m_pCurl.get();
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CHttpClient::WriteData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
    if (method == "get") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "post" || method == "put") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer to the body, so body must live until perform returns. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        // PUT replaces the word POST in the request line, while the body is still sent as for a
        // post.
        if (method == "put") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (method == "delete") {
        // No body option is set here, so a body given for delete isn't sent.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        return false;
    }
    return true;
}

bool CHttpClient::perform() {
    CURLcode rc = curl_easy_perform(m_pCurl.get());
    // An answer such as 404 still counts as CURLE_OK here; readStatus judges it.
    if (rc != CURLE_OK) {
        m_strError = curl_easy_strerror(rc);
        return false;
    }
    return true;
}

bool CHttpClient::readStatus(bool require200) {
    long code = 0;
    CURLcode rc = curl_easy_getinfo(m_pCurl.get(), CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) {
        m_strError = curl_easy_strerror(rc);
        return false;
    }
    // Stored before the check, so after a 404 the caller gets false yet can read 404 here and the
    // error page in resp.
    m_nResponseCode = code;
    if (require200 && code != 200) {
        m_strError = "HTTP status " + std::to_string(code);
        return false;
    }
    return true;
}

bool CHttpClient::begin(const std::string& url, const std::string& body, const std::string& method, std::string& resp,
                        int timeout, const char* caFile, bool header) {
    if (!m_pCurl) return false;
    m_nResponseCode = 0;
    resp.clear();
    resp.reserve(kReserve);
    prepare(url, timeout, caFile);
    // A nonzero m_nHeader puts the response headers in front of the body in resp.
    if (header) curl_easy_setopt(m_pCurl.get(), CURLOPT_HEADER, m_nHeader);
    return setMethod(method, body, resp);
}

bool CHttpClient::HttpRequest(const std::string& url, const std::string& body, const std::string& method,
                              std::string& resp, int timeout) {
    return begin(url, body, method, resp, timeout, nullptr, true) && perform() && readStatus(true);
}

bool CHttpClient::HttpRequestWithCookie(const std::string& url, const std::string& body, const std::string& method,
                                        std::string& resp, int timeout, const std::string& cookie,
                                        std::string& cookieOut) {
    if (!begin(url, body, method, resp, timeout, nullptr, true)) return false;
    CURL* c = m_pCurl.get();
    if (method == "post") {
        if (!cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
        curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // collect the cookies the answer sets
    }
    if (!perform() || !readStatus(true)) return false;
    // libcurl hands the list over to the caller, so Slist takes it and frees it. It also covers
    // cookies the handle kept from earlier requests.
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_COOKIELIST, &raw) == CURLE_OK) {
        Slist cookies(raw);
        if (cookies && cookies->data) cookieOut = cookies->data;
    }
    return true;
}

bool CHttpClient::HttpRequestJson(const std::string& url, const std::string& body, const std::string& method,
                                  std::string& resp, int timeout) {
    if (!begin(url, body, method, resp, timeout, nullptr, true)) return false;
    CURL* c = m_pCurl.get();
    // The handle refers to this list without copying it, so it must outlive perform; the option is
    // cleared before headers frees it.
    Slist headers(curl_slist_append(nullptr, "Content-Type:application/json;charset=UTF-8"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    bool ok = perform() && readStatus(true);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    return ok;
}

bool CHttpClient::HttpsRequest(const std::string& url, const std::string& body, const std::string& method,
                               std::string& resp, int timeout, const char* caFile) {
    // A 500 gives true here, so callers must look at m_nResponseCode themselves.
    return begin(url, body, method, resp, timeout, caFile, false) && perform() && readStatus(false);
}

bool CHttpClient::HttpGet(const std::string& url, std::string& resp, int timeout) {
    return HttpRequest(url, std::string(), "get", resp, timeout);
}

bool CHttpClient::HttpPost(const std::string& url, const std::string& body, std::string& resp, int timeout) {
    return HttpRequest(url, body, "post", resp, timeout);
}

bool CHttpClient::HttpPostWithCookie(const std::string& url, const std::string& body, std::string& resp, int timeout,
                                     std::string cookie, std::string& cookieOut) {
    return HttpRequestWithCookie(url, body, "post", resp, timeout, cookie, cookieOut);
}

bool CHttpClient::HttpPostJson(const std::string& url, const std::string& body, std::string& resp, int timeout) {
    return HttpRequestJson(url, body, "post", resp, timeout);
}

bool CHttpClient::HttpPut(const std::string& url, const std::string& body, std::string& resp, int timeout) {
    return HttpRequest(url, body, "put", resp, timeout);
}

bool CHttpClient::HttpDelete(const std::string& url, std::string& resp, int timeout) {
    return HttpRequest(url, std::string(), "delete", resp, timeout);
}

bool CHttpClient::HttpsGet(const std::string& url, std::string& resp, int timeout, const char* caFile) {
    return HttpsRequest(url, std::string(), "get", resp, timeout, caFile);
}

bool CHttpClient::HttpsPost(const std::string& url, const std::string& body, std::string& resp, int timeout,
                            const char* caFile) {
    return HttpsRequest(url, body, "post", resp, timeout, caFile);
}

bool CHttpClient::HttpState(const std::string& url, int timeout) {
    if (!m_pCurl) return false;
    std::string discard;
    prepare(url, timeout, nullptr);
    // The result needs no check since "get" is a known method. The handle still points to discard
    // after the return, until the next prepare clears it.
    setMethod("get", std::string(), discard);
    return perform();
}

bool CHttpClient::HttpSave(const std::string& url, const char* path, int timeout) {
    m_nResponseCode = 0;
    // The file is created or emptied before the transfer, so a failed one leaves it empty or
    // partial. O_NOFOLLOW refuses a path whose last part is a symbolic link.
    int fd = path ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
    FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!file) {
        // fdopen takes over the descriptor only when it succeeds; otherwise it has to be closed
        // here.
        if (fd >= 0) ::close(fd);
        m_strError = "??????????";
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> guard(file, &std::fclose);
    if (!m_pCurl) return false;
    prepare(url, timeout, nullptr);
    CURL* c = m_pCurl.get();
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CHttpClient::WriteFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    return perform() && readStatus(false);
}

void CHttpClient::HttpUrlEncode(const std::string& src, const std::string& reserved, std::string& out) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char ch : src) {
        const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                                ch == '-' || ch == '_' || ch == '.' || ch == '~';
        const bool printable = ch >= 0x21 && ch <= 0x7E;
        const bool escaped = ILLEGAL.find(static_cast<char>(ch)) != std::string::npos ||
                             reserved.find(static_cast<char>(ch)) != std::string::npos;
        // Letters, digits and - _ . ~ pass even when listed in reserved; other visible characters
        // pass unless listed. With "/" in reserved, "a b/c" becomes "a%20b%2Fc"; without it the
        // slash stays. Text that is already encoded is encoded again: "%20" becomes "%2520".
        if (unreserved || (printable && !escaped)) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 0x0F];
        }
    }
}
