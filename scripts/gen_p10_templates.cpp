// Makes the three PKCS#10 request templates of the library (RSA1024, RSA2048,
// SM2) and writes them as one-line Base64 texts into a C++ include file.
// Each template is a real request signed by a throwaway key; the library
// writes the new public key over the template's key at fixed offsets, so
// every size and offset is checked here before anything is written.
//
//   gen_p10_templates OUT.inc
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

using Bytes = std::vector<unsigned char>;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "gen_p10_templates: %s\n", why.c_str());
    std::exit(1);
}

// UTF-8 (BMP only) to UCS-2 big-endian.
std::string ucs2be(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned c = static_cast<unsigned char>(utf8[i]);
        unsigned cp = 0;
        if (c < 0x80) { cp = c; i += 1; }
        else if ((c & 0xE0) == 0xC0) { cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F); i += 2; }
        else { cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F); i += 3; }
        out.push_back(static_cast<char>(cp >> 8));
        out.push_back(static_cast<char>(cp & 0xFF));
    }
    return out;
}

struct Rdn {
    const char* field;
    const char* value;  // UTF-8
};

// Subject of the templates: the issuing organisation.
const Rdn kSubject[] = {
    {"C", "CN"},
    {"ST", "北京市"},
    {"L", "海淀区"},
    {"O", "测试证书认证中心"},
    {"OU", "证书服务部"},
    {"CN", "更新申请"},
};
// The SM2 template's unit name is one character shorter: its strings are UTF-8.
const char* kSm2Unit = "证书服务";

void addEntry(X509_NAME* name, const char* field, int type, const std::string& bytes) {
    if (!X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()), -1, 0))
        die(std::string("subject entry ") + field);
}

void setSubject(X509_REQ* req, bool bmp) {
    X509_NAME* name = X509_REQ_get_subject_name(req);
    for (const Rdn& r : kSubject) {
        if (std::strcmp(r.field, "C") == 0) {
            addEntry(name, r.field, V_ASN1_PRINTABLESTRING, r.value);
        } else if (bmp) {
            addEntry(name, r.field, V_ASN1_BMPSTRING, ucs2be(r.value));
        } else {
            const char* v = std::strcmp(r.field, "OU") == 0 ? kSm2Unit : r.value;
            addEntry(name, r.field, V_ASN1_UTF8STRING, v);
        }
    }
}

Bytes der(X509_REQ* req) {
    int n = i2d_X509_REQ(req, nullptr);
    if (n <= 0) die("encoding");
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509_REQ(req, &p);
    return out;
}

void expect(const Bytes& d, size_t off, std::initializer_list<unsigned> want, const char* what) {
    size_t i = off;
    for (unsigned b : want) {
        if (i >= d.size() || d[i] != b) die(std::string("layout: ") + what);
        ++i;
    }
}

Bytes makeRsa(int bits) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
        if (!key) die("RSA key");
        Req req(X509_REQ_new());
        X509_REQ_set_version(req.get(), 0);
        setSubject(req.get(), true);
        X509_REQ_set_pubkey(req.get(), key.get());
        if (X509_REQ_sign(req.get(), key.get(), EVP_sha1()) <= 0) die("RSA signature");
        Bytes d = der(req.get());
        if (bits == 1024) {
            if (d.size() != 438) continue;
            expect(d, 0, {0x30, 0x82, 0x01, 0xB2}, "request");
            expect(d, 4, {0x30, 0x82, 0x01, 0x1B}, "request info");
            expect(d, 8, {0x02, 0x01, 0x00}, "version");
            expect(d, 11, {0x30, 0x72}, "subject");
            expect(d, 127, {0x30, 0x81, 0x9F}, "key info");
            expect(d, 130, {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00},
                   "key algorithm");
            expect(d, 145, {0x03, 0x81, 0x8D, 0x00, 0x30, 0x81, 0x89}, "public key");
            expect(d, 152, {0x02, 0x81, 0x81, 0x00}, "modulus");
            if (!(d[156] & 0x80)) die("modulus length");
            expect(d, 284, {0x02, 0x03, 0x01, 0x00, 0x01, 0xA0, 0x00}, "exponent and attributes");
            expect(d, 291, {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05, 0x05, 0x00},
                   "signature algorithm");
            expect(d, 306, {0x03, 0x81, 0x81, 0x00}, "signature");
        } else {
            if (d.size() != 699) continue;
            expect(d, 0, {0x30, 0x82, 0x02, 0xB7}, "request");
            expect(d, 4, {0x30, 0x82, 0x01, 0x9F}, "request info");
            expect(d, 8, {0x02, 0x01, 0x00}, "version");
            expect(d, 11, {0x30, 0x72}, "subject");
            expect(d, 127, {0x30, 0x82, 0x01, 0x22}, "key info");
            expect(d, 131, {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00},
                   "key algorithm");
            expect(d, 146, {0x03, 0x82, 0x01, 0x0F, 0x00, 0x30, 0x82, 0x01, 0x0A}, "public key");
            expect(d, 155, {0x02, 0x82, 0x01, 0x01, 0x00}, "modulus");
            if (!(d[160] & 0x80)) die("modulus length");
            expect(d, 416, {0x02, 0x03, 0x01, 0x00, 0x01, 0xA0, 0x00}, "exponent and attributes");
            expect(d, 423, {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05, 0x05, 0x00},
                   "signature algorithm");
            expect(d, 438, {0x03, 0x82, 0x01, 0x01, 0x00}, "signature");
        }
        return d;
    }
    die("RSA template size");
}

Bytes makeSm2(const std::string& challenge) {
    static const unsigned char id[] = "1234567812345678";
    for (int attempt = 0; attempt < 64; ++attempt) {
        PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        if (!key) die("SM2 key");
        Req req(X509_REQ_new());
        X509_REQ_set_version(req.get(), 0);
        setSubject(req.get(), false);
        X509_REQ_set_pubkey(req.get(), key.get());
        if (!X509_REQ_add1_attr_by_txt(req.get(), "challengePassword", V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(challenge.data()),
                                       static_cast<int>(challenge.size())))
            die("challengePassword");
        MdCtx md(EVP_MD_CTX_new());
        PKeyCtx pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), id, 16) <= 0) die("SM2 context");
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) <= 0) die("SM2 sign init");
        if (X509_REQ_sign_ctx(req.get(), md.get()) <= 0) die("SM2 signature");
        Bytes d = der(req.get());
        if (d.size() != 352) continue;  // signature values of other lengths
        expect(d, 0, {0x30, 0x82, 0x01, 0x5C}, "request");
        expect(d, 4, {0x30, 0x82, 0x01, 0x02}, "request info");
        expect(d, 8, {0x02, 0x01, 0x00}, "version");
        expect(d, 11, {0x30, 0x81, 0x86}, "subject");
        expect(d, 148, {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A,
                        0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D},
               "key info");
        expect(d, 171, {0x03, 0x42, 0x00, 0x04}, "public key");
        expect(d, 239, {0xA0, 0x19, 0x30, 0x17, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07, 0x31,
                        0x0A, 0x0C, 0x08},
               "attributes");
        if (std::memcmp(d.data() + 258, challenge.data(), 8) != 0) die("challengePassword value");
        expect(d, 266, {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75}, "signature algorithm");
        expect(d, 278, {0x03, 0x48, 0x00, 0x30, 0x45}, "signature");
        return d;
    }
    die("SM2 template size");
}

std::string b64(const Bytes& d) {
    std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), d.data(), static_cast<int>(d.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: gen_p10_templates OUT.inc");
    // The template carries the shipped default user PIN as its challengePassword.
    const std::string challenge = "60753924";
    std::string rsa1024 = b64(makeRsa(1024));
    std::string rsa2048 = b64(makeRsa(2048));
    std::string sm2 = b64(makeSm2(challenge));
    if (rsa1024.size() != 584 || rsa2048.size() != 932 || sm2.size() != 472) die("Base64 sizes");
    FILE* f = std::fopen(argv[1], "w");
    if (!f) die("cannot write output");
    std::fprintf(f,
                 "// Request templates (DER PKCS#10 as Base64), made by scripts/gen_p10_templates.\n"
                 "// Re-make them with that script; the library's tests check their layout.\n"
                 "static const char kTemplateRsa1024[] =\n    \"%s\";\n"
                 "static const char kTemplateRsa2048[] =\n    \"%s\";\n"
                 "static const char kTemplateSm2[] =\n    \"%s\";\n",
                 rsa1024.c_str(), rsa2048.c_str(), sm2.c_str());
    std::fclose(f);
    return 0;
}
