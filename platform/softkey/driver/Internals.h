// Shared pieces of the virtual key driver: handles, the call record, crypto helpers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "OpensslPtr.h"
#include "Store.h"
#include "skf.h"

namespace softkey {

using Bytes = std::vector<uint8_t>;

enum class Kind { Dev, App, Con, Key, Hash };

struct Obj {
    Kind kind;
    uint64_t id = 0;
    uint64_t parent = 0;  // device id for App, Key and Hash; app id for Con
    explicit Obj(Kind k) : kind(k) {}
    virtual ~Obj() = default;
};

struct DevObj : Obj {
    DevObj() : Obj(Kind::Dev) {}
    std::string dev;
    Bytes random;
    bool authed = false;
};

struct AppObj : Obj {
    AppObj() : Obj(Kind::App) {}
    std::string dev, app;
    bool user = false, admin = false;
};

struct ConObj : Obj {
    ConObj() : Obj(Kind::Con) {}
    std::string dev, app, con;
};

struct KeyObj : Obj {
    KeyObj() : Obj(Kind::Key) {}
    uint32_t alg = 0;
    uint8_t key[16] = {};
    int op = 0;  // 0 none, 1 encrypt, 2 decrypt
    BLOCKCIPHERPARAM param{};
};

struct HashObj : Obj {
    HashObj() : Obj(Kind::Hash) {}
    uint32_t alg = 0;
    motru::MdCtxPtr ctx;
    bool active = false;
};

// One call's log record: tab-separated key=value fields.
class Call {
public:
    explicit Call(const char* entry) : m_entry(entry) {}
    const char* entry() const { return m_entry; }
    template <class T>
    void add(const char* key, T value) {
        m_fields << '\t' << key << '=' << value;
    }
    void name(const char* key, const char* value);
    std::string fields() const { return m_fields.str(); }

private:
    const char* m_entry;
    std::ostringstream m_fields;
};

// Crypto helpers over OpenSSL.
bool isRsa(EVP_PKEY* k);
bool isSm2Key(EVP_PKEY* k);
std::optional<Bytes> rsaRaw(EVP_PKEY* k, const uint8_t* in, size_t len);  // RSA_NO_PADDING private op
bool isType2Block(const Bytes& block);
std::optional<Bytes> stripType2(const Bytes& block);
std::optional<Bytes> rsaSignPkcs1(EVP_PKEY* k, const uint8_t* in, size_t len);
std::optional<Bytes> sm2SignDigest(EVP_PKEY* k, const uint8_t* e, size_t len);  // DER
std::optional<Bytes> sm2Decrypt(EVP_PKEY* k, const Bytes& der);
Bytes sm2CipherDer(const uint8_t x[32], const uint8_t y[32], const uint8_t hash[32], const uint8_t* c2, size_t c2Len);
bool rsaPublicBlob(EVP_PKEY* k, RSAPUBLICKEYBLOB* blob);
bool eccPublicBlob(EVP_PKEY* k, ECCPUBLICKEYBLOB* blob);
PKey rsaFromPrivateBlob(const uint8_t* blob, size_t len);
PKey sm2FromPrivate(const uint8_t d[32], const uint8_t x[32], const uint8_t y[32]);
const EVP_CIPHER* symmCipher(uint32_t alg);  // SM4 and the SM1 stand-in, null when unknown
bool symmIsCbc(uint32_t alg);
std::optional<Bytes> symmCrypt(uint32_t alg, const uint8_t key[16], const uint8_t* iv, bool encrypt, const uint8_t* in,
                               size_t len);  // whole blocks, no padding
Bytes pkcs5Pad(const uint8_t* in, size_t len);
std::optional<Bytes> pkcs5Strip(const Bytes& in);
std::optional<Bytes> sm2Z(const ECCPUBLICKEYBLOB* pub, const uint8_t* id, size_t idLen);

}  // namespace softkey
