// Makes the three PKCS#10 request templates of the library (RSA1024, RSA2048,
// SM2) and writes them as one-line Base64 texts into a C++ include file.
// Each template is a real request signed by a throwaway key; the library
// writes the new public key over the template's key at fixed offsets, so
// every size and offset is checked here before anything is written.
//
//   gen_p10_templates OUT.inc
//   gen_p10_templates --check COMMITTED.inc OUT.inc
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "OpensslPtr.h"

namespace {

using PKey = motru::PKeyPtr;
using Req = motru::X509ReqPtr;
using MdCtx = motru::MdCtxPtr;
using PKeyCtx = motru::PKeyCtxPtr;

using Bytes = std::vector<unsigned char>;

// Prints the reason and ends the process with status 1, so the functions that make the templates
// need no error returns.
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
        if (c < 0x80) {
            cp = c;
            i += 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
            i += 2;
        } else {
            // The Chinese subject texts take this branch: E5 8C 97 gives 0x5000 | 0x300 | 0x17 =
            // 0x5317, stored as the bytes 53 17. Following bytes are read unchecked, so the input
            // must be whole, well-formed UTF-8 without four-byte characters.
            cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
            i += 3;
        }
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
    {"C", "CN"}, {"ST", "北京市"}, {"L", "海淀区"}, {"O", "测试证书认证中心"}, {"OU", "证书服务部"}, {"CN", "更新申请"},
};
// The SM2 template's unit name is one character shorter: its strings are UTF-8.
const char* kSm2Unit = "证书服务";

void addEntry(X509_NAME* name, const char* field, int type, const std::string& bytes) {
    // OpenSSL stores the bytes as they are under the given type, so the caller must have encoded
    // them to match it. Position -1 appends and set 0 starts a new RDN, which makes the order of
    // kSubject the order in the request.
    if (!X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()), -1, 0))
        die(std::string("subject entry ") + field);
}

// Edits the name inside the request, which keeps ownership. Each entry costs 11 bytes of DER
// around its text, and the layout checks rest on the sum: 13 + 17 + 17 + 27 + 21 + 19 = 114 (0x72)
// with BMP strings, 13 + 20 + 20 + 35 + 23 + 23 = 134 (0x86) with UTF-8. A text of another length
// shifts the offsets after it.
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
    // The first call only measures. The second writes and moves p past the last byte, hence a
    // pointer apart from the vector's own.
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
        // The bound is tested first, so a request that is too short ends as a layout error and not
        // as a read past the buffer.
        if (i >= d.size() || d[i] != b) die(std::string("layout: ") + what);
        ++i;
    }
}

// Signs a request with a new RSA key and returns its DER once the layout holds. A different total
// size leads to another key, up to eight in all, while a wrong byte at a checked offset ends the
// run at once.
Bytes makeRsa(int bits) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
        if (!key) die("RSA key");
        Req req(X509_REQ_new());
        // The value 0 means PKCS#10 version 1 and gives the 02 01 00 checked at offset 8.
        X509_REQ_set_version(req.get(), 0);
        setSubject(req.get(), true);
        X509_REQ_set_pubkey(req.get(), key.get());
        // Signing comes last because the signature covers the subject and key set above. It also
        // fills in the signature algorithm that is checked below.
        if (X509_REQ_sign(req.get(), key.get(), EVP_sha1()) <= 0) die("RSA signature");
        Bytes d = der(req.get());
        if (bits == 1024) {
            // 4 bytes of outer header + 287 of request info + 15 of algorithm + 132 of signature
            // with its header = 438.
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
            // DER puts a zero before a positive integer whose top bit is set. The length 0x81 =
            // 129 is therefore that zero plus a full 128-byte modulus at 156 to 283.
            if (!(d[156] & 0x80)) die("modulus length");
            expect(d, 284, {0x02, 0x03, 0x01, 0x00, 0x01, 0xA0, 0x00}, "exponent and attributes");
            expect(d, 291, {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05, 0x05, 0x00},
                   "signature algorithm");
            expect(d, 306, {0x03, 0x81, 0x81, 0x00}, "signature");
        } else {
            // The same sum with longer headers: 4 + 419 + 15 + 261 = 699. The modulus fills the
            // 256 bytes from 160 to 415, and the exponent follows at 416.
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

// The challenge must be eight bytes long, because the attribute lengths and the offsets after it
// are fixed. Attempts repeat until the signature has the wanted length, which happens about every
// second time.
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
        // SM2 mixes this user ID into the digest it signs, so it must be set before signing is
        // initialised, and selfSigned must verify with the same one. The length 16 leaves out the
        // array's closing NUL.
        if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), id, 16) <= 0) die("SM2 context");
        // The digest context only borrows pctx, which stays owned by its smart pointer and must
        // live until the request is signed.
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) <= 0) die("SM2 sign init");
        if (X509_REQ_sign_ctx(req.get(), md.get()) <= 0) die("SM2 signature");
        Bytes d = der(req.get());
        // The integers r and s take 32 bytes, or 33 when the top bit is set and a zero goes in
        // front. A size of 352 needs one of each: (2 + 33) + (2 + 32) = 69 = 0x45, the length
        // checked last below.
        if (d.size() != 352) continue;  // signature values of other lengths
        expect(d, 0, {0x30, 0x82, 0x01, 0x5C}, "request");
        expect(d, 4, {0x30, 0x82, 0x01, 0x02}, "request info");
        expect(d, 8, {0x02, 0x01, 0x00}, "version");
        expect(d, 11, {0x30, 0x81, 0x86}, "subject");
        expect(d, 148, {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02,
                        0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D},
               "key info");
        // 0x42 = 66 bytes: the count of unused bits, the mark 04 of an uncompressed point, then X
        // and Y with 32 bytes each at 175 to 238.
        expect(d, 171, {0x03, 0x42, 0x00, 0x04}, "public key");
        expect(d, 239,
               {0xA0, 0x19, 0x30, 0x17, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07, 0x31, 0x0A,
                0x0C, 0x08},
               "attributes");
        if (std::memcmp(d.data() + 258, challenge.data(), 8) != 0) die("challengePassword value");
        expect(d, 266, {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75}, "signature algorithm");
        expect(d, 278, {0x03, 0x48, 0x00, 0x30, 0x45}, "signature");
        return d;
    }
    die("SM2 template size");
}

std::string b64(const Bytes& d) {
    // EVP_EncodeBlock also writes a closing NUL, so the buffer has one byte more than the text;
    // the resize below drops it.
    std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), d.data(), static_cast<int>(d.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes unb64(const std::string& text) {
    if (text.size() % 4 != 0) return Bytes();
    Bytes out(text.size() / 4 * 3);
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return Bytes();
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: the 472
    // characters of the SM2 template decode to 354 bytes, and "==" brings them to 352. Malformed
    // text gives an empty result, which sameButKey then rejects by size.
    size_t pad = text.size() >= 2 && text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The three templates in the library's order.
const char* const kNames[] = {"kTemplateRsa1024", "kTemplateRsa2048", "kTemplateSm2"};

// The declaration text must stay identical to the head that check searches for, or --check no
// longer finds the templates.
std::string render(const std::string (&templates)[3]) {
    std::string out =
        "// Request templates (DER PKCS#10 as Base64), made by scripts/gen_p10_templates.\n"
        "// Re-make them with that script; the library's tests check their layout.\n";
    for (int i = 0; i < 3; ++i)
        out += std::string("static const char ") + kNames[i] + "[] =\n    \"" + templates[i] + "\";\n";
    return out;
}

void makeAll(std::string (&templates)[3]) {
    // The template carries the shipped default user PIN as its challengePassword.
    const std::string challenge = "60753924";
    templates[0] = b64(makeRsa(1024));
    templates[1] = b64(makeRsa(2048));
    templates[2] = b64(makeSm2(challenge));
    // Base64 turns each started group of three bytes into four characters: 438 / 3 * 4 = 584, 699
    // / 3 * 4 = 932, and 352 bytes make 118 groups, so 472.
    if (templates[0].size() != 584 || templates[1].size() != 932 || templates[2].size() != 472) die("Base64 sizes");
}

std::string readFile(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) die(std::string("cannot read ") + path);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

void writeFile(const char* path, const std::string& text) {
    FILE* f = std::fopen(path, "w");
    if (!f) die(std::string("cannot write ") + path);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Byte ranges [from, to) that a fresh key fills anew: the public key and the signature value.
struct Range {
    size_t from, to;
};
// Rows follow the order of kNames. The SM2 signature range starts after 30 45 and includes the
// headers of r and s, because which of the two has the extra zero changes from one signature to
// the next.
const std::vector<Range> kKeyRanges[] = {
    {{156, 284}, {310, 438}},
    {{160, 416}, {443, 699}},
    {{175, 239}, {283, 352}},
};

// True when a and b are one template but for their key and signature.
bool sameButKey(Bytes a, Bytes b, int which) {
    // Both arguments are copies, so blanking them leaves the caller's bytes intact for the
    // signature check. All bytes outside the ranges must match, including subject, algorithms and
    // challenge.
    if (a.size() != b.size()) return false;
    for (const Range& r : kKeyRanges[which]) {
        if (r.to > a.size()) return false;
        std::fill(a.begin() + r.from, a.begin() + r.to, 0);
        std::fill(b.begin() + r.from, b.begin() + r.to, 0);
    }
    return a == b;
}

// The request's own signature over its key (SM2 with the standard user ID).
bool selfSigned(const Bytes& der, int which) {
    const unsigned char* p = der.data();
    Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    // d2i moves p past what it parsed, so bytes left over after the request also count as a
    // failure.
    if (!req || p != der.data() + der.size()) return false;
    if (which == 2) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        if (!id || !ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16))
            return false;
        // The request takes ownership of id here, so it is not freed in this function.
        X509_REQ_set0_distinguishing_id(req.get(), id);
    }
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    // Only 1 means a valid signature; a negative result reports an error and must not pass as
    // true. The key is borrowed from the request.
    return key && X509_REQ_verify(req.get(), key) == 1;
}

// Compares a committed file with a fresh one: the same text but for the
// three Base64 strings, and each committed template the fresh one with its
// own key and a valid signature.
int check(const char* committedPath, const std::string& fresh, const std::string (&templates)[3]) {
    std::string committed = readFile(committedPath);
    std::string found[3];
    // Becomes the committed text with the fresh templates put in place of its own, so one
    // comparison with the fresh file covers all the surrounding text.
    std::string masked = committed;
    for (int i = 0; i < 3; ++i) {
        const std::string head = std::string("static const char ") + kNames[i] + "[] =\n    \"";
        size_t at = masked.find(head);
        // A missing head carries npos over into end, so the test below catches both that and a
        // missing closing quote. Base64 has no quote character, so the first one found ends the
        // string.
        size_t end = at == std::string::npos ? at : masked.find('"', at + head.size());
        if (end == std::string::npos) {
            std::fprintf(stderr, "gen_p10_templates: %s: no %s\n", committedPath, kNames[i]);
            return 1;
        }
        found[i] = masked.substr(at + head.size(), end - at - head.size());
        masked.replace(at + head.size(), found[i].size(), templates[i]);
    }
    if (masked != fresh) {
        std::fprintf(stderr, "gen_p10_templates: %s: the text around the templates differs\n", committedPath);
        return 1;
    }
    for (int i = 0; i < 3; ++i) {
        Bytes der = unb64(found[i]);
        // The comparison goes first, so selfSigned sees only bytes that already have the right
        // size and layout.
        if (!sameButKey(der, unb64(templates[i]), i) || !selfSigned(der, i)) {
            std::fprintf(stderr, "gen_p10_templates: %s: %s is not what the generator makes\n", committedPath,
                         kNames[i]);
            return 1;
        }
    }
    return 0;
}

}  // namespace

// gen_p10_templates OUT.inc                  writes fresh templates
// gen_p10_templates --check COMMITTED OUT    writes fresh templates to OUT and
//     fails unless COMMITTED equals them but for each template's key and signature
int main(int argc, char** argv) {
    const bool checking = argc == 4 && std::strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !checking) die("usage: gen_p10_templates [--check COMMITTED] OUT.inc");
    std::string templates[3];
    // New keys are made on each run, so two outputs never match byte for byte; that is why check
    // compares around the keys.
    makeAll(templates);
    const std::string fresh = render(templates);
    // OUT is the last argument in both modes. It is written before the check, so the fresh file is
    // there even when the comparison fails.
    writeFile(argv[argc - 1], fresh);
    return checking ? check(argv[2], fresh, templates) : 0;
}
