// Outbound HTTP and HTTPS requests over one libcurl easy handle. Server
// certificates and host names are always verified.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>

class CHttpClient {
public:
    // caFile, when given, adds a trusted CA certificate file to the system store.
    explicit CHttpClient(const std::string& caFile = std::string());
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // True only for a completed transfer answered with status 200.
    bool HttpGet(const std::string& url, std::string& resp, int timeout);
    bool HttpPost(const std::string& url, const std::string& body, std::string& resp, int timeout);
    // Sends cookie; after a 200 answer cookieOut receives the first cookie the
    // handle holds (Netscape cookie-file line), or stays as it was.
    bool HttpPostWithCookie(const std::string& url, const std::string& body, std::string& resp, int timeout,
                            std::string cookie, std::string& cookieOut);
    bool HttpPostJson(const std::string& url, const std::string& body, std::string& resp, int timeout);
    bool HttpPut(const std::string& url, const std::string& body, std::string& resp, int timeout);
    bool HttpDelete(const std::string& url, std::string& resp, int timeout);
    // With an explicit trust anchor; true when the status could be read, whatever it is.
    bool HttpsGet(const std::string& url, std::string& resp, int timeout, const char* caFile = nullptr);
    bool HttpsPost(const std::string& url, const std::string& body, std::string& resp, int timeout,
                   const char* caFile = nullptr);
    // Reachability: true for any completed transfer, whatever the status.
    bool HttpState(const std::string& url, int timeout);
    // GET into a file, following redirects; true when the status could be read.
    bool HttpSave(const std::string& url, const char* path, int timeout);

    // Percent-encodes src onto out; bytes in ILLEGAL or reserved are always escaped.
    static void HttpUrlEncode(const std::string& src, const std::string& reserved, std::string& out);

    static size_t WriteData(char* data, size_t size, size_t count, std::string* out);
    static size_t WriteFile(char* data, size_t size, size_t count, FILE* file);

    std::string m_strError;  // text of the last failure
    long m_nResponseCode = 0;
    long m_nHeader = 0;

private:
    struct CurlFree {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };

    bool HttpRequest(const std::string& url, const std::string& body, const std::string& method, std::string& resp,
                     int timeout);
    bool HttpRequestWithCookie(const std::string& url, const std::string& body, const std::string& method,
                               std::string& resp, int timeout, const std::string& cookie, std::string& cookieOut);
    bool HttpRequestJson(const std::string& url, const std::string& body, const std::string& method, std::string& resp,
                         int timeout);
    bool HttpsRequest(const std::string& url, const std::string& body, const std::string& method, std::string& resp,
                      int timeout, const char* caFile);

    // Starts a request: a cleared answer, the shared options, CURLOPT_HEADER
    // from m_nHeader when header is set, the method; false when it cannot run.
    bool begin(const std::string& url, const std::string& body, const std::string& method, std::string& resp,
               int timeout, const char* caFile, bool header);
    // Reset and the options every request shares.
    void prepare(const std::string& url, int timeout, const char* caFile);
    // Body target and method; false for an unknown method text.
    bool setMethod(const std::string& method, const std::string& body, std::string& resp);
    // Runs the transfer; false (with m_strError) on a transport failure.
    bool perform();
    // Reads the status; false (with m_strError) when unreadable or, if required, not 200.
    bool readStatus(bool require200);

    std::string m_strCaFile;
    std::unique_ptr<CURL, CurlFree> m_pCurl;
};
