// Writing issued certificates and encryption key pairs: full renewals on the
// virtual key (request in the key, issue by the renewal CA, write back, use
// the new keys), PKCS#12 files in software mode, and the failure paths.
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include "CertificateX.h"
#include "EnrolKeys.h"
#include "SkfGuards.h"
#include "lib_enrol_support.h"

using namespace enrol_test;

namespace {

// A request and the reply issued for it, kept together because a write takes the container name
// from one and the certificates from the other. The mismatch tests hold two of these and swap
// single fields between them.
struct Renewal {
    RequestOut request;
    Reply reply;
};

// A request made by c (device mode unless flag 1) and the CA's reply to it.
bool renew(const TestTree& tree, CertificateCollectionX& c, const std::string& alg, Renewal& r, int flag = 0,
           const std::string& caOptions = "") {
    // The output is cut at its first '!', which cannot occur in Base64 text, so the part before it
    // is the request and the part after the three-character separator is the container name.
    // Output without a separator yields an empty container, and the next line then stops before
    // the CA tool is run.
    r.request = splitOutput(c.CreatePKCS10Req("auth", "Virtual Key CSP", kApp, alg, flag));
    if (c.get_LastError() != 0 || r.request.container.empty()) return false;
    return issue(tree, r.request.request, r.reply, caOptions);
}

// The certificate of the loaded collection in container name with kind (1 encryption, 2 signature).
X509* loaded(CertificateCollectionX& c, const std::string& name, uint32_t kind, int* index = nullptr) {
    // A record refers to its container by position, so conindex is checked against the container
    // list before it is used. The certificate returned is borrowed from the record: callers must
    // not free it, and they get null when no record has both the name and the kind.
    for (const _st_cert_property& rec : c.certificates()) {
        if (rec.conindex < c.containers().size() && name == c.containers()[rec.conindex].conname && rec.kind == kind) {
            // This is the record's own index, the number the round-trip test passes to GetAt, not
            // the position reached by this loop.
            if (index) *index = static_cast<int>(rec.index);
            return rec.cert.get();
        }
    }
    return nullptr;
}

// Checks a signature with OpenSSL alone, so a fault shared by the library's signing and verifying
// code could not hide here. The key type of the certificate decides the path: SM2 uses SM3 with a
// user id, anything else is tried as RSA with two digests.
bool verifySignature(X509* cert, const std::string& text, const std::string& sigB64) {
    std::string sig = unb64(sigB64);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    auto msg = reinterpret_cast<const unsigned char*>(text.data());
    auto s = reinterpret_cast<const unsigned char*>(sig.data());
    if (EVP_PKEY_is_a(key, "SM2")) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
        // SM2 hashes the user id and the public key ahead of the message, so the verifier must use
        // the same 16-byte id as the signer. The id has to be in the key context before
        // EVP_DigestVerifyInit, which starts that hash.
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, s, sig.size(), msg, text.size()) == 1;
        // The digest context goes first because it still refers to pctx. EVP_MD_CTX_set_pkey_ctx
        // leaves ownership with the caller, which is why pctx needs its own free.
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        return ok;
    }
    // RSA: the device signs a DigestInfo of SHA-1 or SHA-256.
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
        // Each digest gets a new context, so a failed attempt leaves nothing behind for the next.
        // A SHA-256 signature, for example, fails in the first round and is accepted in the
        // second.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, s, sig.size(), msg, text.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (ok) return true;
    }
    return false;
}

// Encrypts with the certificate's public key outside the device, so that a successful decryption
// by the key proves the private half was imported. The text must fit one RSA block: with a
// 1024-bit key and PKCS#1 padding that is 128 - 11 = 117 bytes. If the setup fails, out stays
// empty.
std::string encryptTo(X509* cert, const std::string& text) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
    size_t n = 0;
    std::string out;
    if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
        (EVP_PKEY_is_a(X509_get0_pubkey(cert), "SM2") || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
        EVP_PKEY_encrypt(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
        // The sizing call returned an upper bound. The real call stores the actual length in n,
        // and an SM2 ciphertext can be shorter than the bound, so out is trimmed again afterwards.
        out.resize(n);
        EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size());
        out.resize(n);
    }
    EVP_PKEY_CTX_free(ctx);
    return b64(out);
}

// A Base64 PKCS#7 of type data.
std::string dataBundle() {
    // Builds a bundle that is valid Base64 and valid DER but carries no certificates. It therefore
    // gets past the decoding checks and is refused only where a certificate is looked for, with 46
    // or 47 in the failure table instead of 8.
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_data);
    ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char*>("abc"), 3);
    int n = i2d_PKCS7(p7, nullptr);
    std::string der(static_cast<size_t>(n), '\0');
    // i2d_PKCS7 moves the pointer it is given past the bytes it writes, so it gets a separate
    // variable. The earlier call with a null buffer only measured the length.
    unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
    i2d_PKCS7(p7, &p);
    PKCS7_free(p7);
    return b64(der);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The exponent field of the container's encryption key as the key exports it.
std::vector<unsigned char> exportedExponent(const CertificateCollectionX& c, const std::string& name) {
    // Reads the key directly through the driver's function table, bypassing the library's own
    // comparison. The guards are declared device, application, container, so they are destroyed in
    // the opposite order, on the early return too. FALSE selects the encryption key pair. A failed
    // step returns an empty vector, which equals neither byte order the caller expects.
    const gm_func_t& f = c.providers().at(0).gm_func;
    motru::SkfDevice dev(f);
    motru::SkfApplication app(f);
    motru::SkfContainer con(f);
    RSAPUBLICKEYBLOB blob = {};
    ULONG len = sizeof blob;
    if (!dev.connect(c.devices().at(0).devname) || !app.open(dev.get(), kApp) || !con.open(app.get(), name.c_str()) ||
        f.GM_SKF_ExportPublicKey(con.get(), FALSE, reinterpret_cast<BYTE*>(&blob), &len) != 0)
        return {};
    // The whole field is copied untouched, leading zeros included, because the order of its bytes
    // is what the caller wants to see.
    return std::vector<unsigned char>(blob.PublicExponent, blob.PublicExponent + sizeof blob.PublicExponent);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own tree and demo
// key. Loops inside one test share that key, and containers from earlier rounds stay on it. A
// failed assertion here keeps the test body from running.
class EnrolWriteTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(motru_test::makeDemoKey(tree, "--alg sm2")); }
    TestTree tree;
};

}  // namespace

// Request in the key, issue, write back: Load lists the new certificates, the
// new signature key signs and the imported encryption key decrypts.
TEST_F(EnrolWriteTest, DeviceRenewalRoundTrips) {
    for (const char* alg : {"SM2", "RSA1024", "RSA2048"}) {
        SCOPED_TRACE(alg);
        CertificateCollectionX c;
        Renewal r;
        // The same collection must make the request and write the reply, since WriteToDev relies
        // on what the collection remembered from its request. The next test shows the refusal when
        // another collection tries.
        ASSERT_TRUE(renew(tree, c, alg, r));
        ASSERT_EQ(c.WriteToDev("auth", r.request.container, r.reply.signText(), r.reply.encText(), r.reply.encKey, 0),
                  0)
            << c.get_LastError();
        EXPECT_TRUE(callsClosed(tree));

        // The result is first read with the softkey tool, independently of the library, and then
        // again through Load. Lookups go by container name because earlier rounds left their
        // containers on the same key.
        Json::Value con = container(tree, r.request.container);
        EXPECT_EQ(con["sign"]["serial"].asString(), r.reply.certSn);
        EXPECT_EQ(con["enc"]["serial"].asString(), r.reply.doubleSn);
        EXPECT_TRUE(con["sign"]["key_matches"].asBool());
        EXPECT_TRUE(con["enc"]["key_matches"].asBool());

        ASSERT_EQ(c.Load(), 0);
        int signIndex = -1, encIndex = -1;
        X509* sign = loaded(c, r.request.container, 2, &signIndex);
        X509* enc = loaded(c, r.request.container, 1, &encIndex);
        ASSERT_TRUE(sign && enc);
        EXPECT_EQ(motru::certificateSerialText(sign), r.reply.certSn);
        EXPECT_EQ(motru::certificateSerialText(enc), r.reply.doubleSn);

        // GetAt hands over an object that the caller deletes, hence the unique_ptr, while sign and
        // enc above stay with the collection.
        std::unique_ptr<CertificateX> signer(c.GetAt(signIndex));
        ASSERT_TRUE(signer);
        signer->put_UserPIN("60753924");
        std::string sig = signer->PKCS1String("renewed");
        ASSERT_FALSE(sig.empty()) << signer->get_LastError();
        EXPECT_TRUE(verifySignature(sign, "renewed", sig));

        std::unique_ptr<CertificateX> decrypter(c.GetAt(encIndex));
        ASSERT_TRUE(decrypter);
        decrypter->put_UserPIN("60753924");
        // OpenSSL encrypts to the public key in the new certificate and the device decrypts, so
        // this passes only if the imported private key belongs to that certificate.
        EXPECT_EQ(decrypter->PrivateDecrypt(encryptTo(enc, "for the new key")), "for the new key")
            << decrypter->get_LastError();
        EXPECT_TRUE(callsClosed(tree));
    }
}

TEST_F(EnrolWriteTest, SingleCertificateModeWritesOnlyTheSignatureCertificate) {
    CertificateCollectionX c;
    Renewal r;
    ASSERT_TRUE(renew(tree, c, "SM2", r));
    // A collection that made no request remembers no application.
    CertificateCollectionX fresh;
    // Both encryption arguments are empty, which selects single-certificate mode; a bundle without
    // its key is an error, code 10 in the failure table. The same arguments succeed on the next
    // line with the requesting collection, so 31 comes from the missing application name alone.
    EXPECT_EQ(fresh.WriteToDev("", r.request.container, r.reply.signText(), "", "", 0), 31);
    EXPECT_EQ(c.WriteToDev("", r.request.container, r.reply.signText(), "", "", 0), 0);
    Json::Value con = container(tree, r.request.container);
    EXPECT_EQ(con["sign"]["serial"].asString(), r.reply.certSn);
    EXPECT_FALSE(con.isMember("enc") && con["enc"].isMember("serial")) << con.toStyledString();
}

// Serial texts are the upper-case hex of the serial's magnitude bytes.
TEST_F(EnrolWriteTest, SerialWithTopBitSetHasNoSignOctet) {
    CertificateCollectionX c;
    Renewal r;
    // The signature serial begins with 80, so its DER integer needs a leading 00 octet to stay
    // positive. The serial text leaves that octet out.
    ASSERT_TRUE(renew(tree, c, "SM2", r, 0, "--sign-serial 80A1B2C3D4E5F60718 --enc-serial 0102"));
    EXPECT_EQ(r.reply.certSn, "80A1B2C3D4E5F60718");
    // The text with the extra 00 names the same number but is refused with 46, so the serials are
    // compared as text and not as values. The refused write leaves the container usable, as the
    // next call shows.
    EXPECT_EQ(c.WriteToDev("", r.request.container, r.reply.signP7b + "!!!0080A1B2C3D4E5F60718", r.reply.encText(),
                           r.reply.encKey, 0),
              46);
    EXPECT_EQ(c.WriteToDev("", r.request.container, r.reply.signText(), r.reply.encText(), r.reply.encKey, 0), 0);
}

// An encryption certificate that is not the imported key's is not written:
// the key would hold a certificate whose key cannot open what is sent to it.
// The imported encryption key is checked against the encryption certificate:
// the RSA modulus or the SM2 point decides, whatever byte order the driver
// gives the RSA exponent.
TEST_F(EnrolWriteTest, EncryptionCertificateOfAnotherKeyIsRefused) {
    const struct {
        const char* alg;
        const char* exponentOrder;
    } cases[] = {{"SM2", "big"}, {"RSA1024", "big"}, {"RSA1024", "little"}, {"RSA2048", "little"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.alg) + ", exponent " + k.exponentOrder);
        // The file is rewritten before this round's collections exist, so the requests, the import
        // and the export below all run under the chosen byte order.
        std::ofstream(storeOf(tree) + "/settings", std::ios::trunc) << "rsa_exponent_order=" << k.exponentOrder << "\n";
        CertificateCollectionX c, other;
        Renewal r, o;
        ASSERT_TRUE(renew(tree, c, k.alg, r));
        ASSERT_TRUE(renew(tree, other, k.alg, o));
        // Only the encryption bundle comes from the other renewal; the signature certificate is
        // the right one. That it is missing from the container afterwards shows that the key
        // comparison runs before either certificate is written.
        EXPECT_EQ(c.WriteToDev("", r.request.container, r.reply.signText(), o.reply.encText(), r.reply.encKey, 0),
                  ERR_CERTIFICATECOLLECTIONX_IMPORTKEYPAIR);
        Json::Value con = container(tree, r.request.container);
        EXPECT_FALSE(con["sign"].isMember("serial")) << con.toStyledString();
        EXPECT_FALSE(con.isMember("enc") && con["enc"].isMember("serial")) << con.toStyledString();
        EXPECT_TRUE(callsClosed(tree));
        // The certificates issued for the key pair still go in.
        EXPECT_EQ(c.WriteToDev("", r.request.container, r.reply.signText(), r.reply.encText(), r.reply.encKey, 0), 0)
            << c.get_LastError();
        con = container(tree, r.request.container);
        EXPECT_EQ(con["enc"]["serial"].asString(), r.reply.doubleSn);
        EXPECT_TRUE(con["enc"]["key_matches"].asBool());
        if (std::string(k.alg) != "SM2") {
            // The exponent 65537 is 0x00010001, so its four bytes are 0,1,0,1 in big-endian order
            // and 1,0,1,0 reversed. Comparing the exported field proves the setting took effect;
            // otherwise the "little" rounds could pass without testing anything.
            const std::vector<unsigned char> f4 = {0, 1, 0, 1}, reversed = {1, 0, 1, 0};
            EXPECT_EQ(exportedExponent(c, r.request.container), k.exponentOrder == std::string("big") ? f4 : reversed);
        }
    }
}

struct WriteFailure {
    const char* name;
    const char* fault;
    int code;
};

// Each failing step reports its code and leaves the key as it was.
TEST_F(EnrolWriteTest, FailuresLeaveTheKeyUnchanged) {
    CertificateCollectionX c;
    Renewal sm2, rsa;
    // The RSA renewal only supplies an envelope of the wrong kind for one row of the table. It has
    // to come before the SM2 one, because the collection keeps the algorithm of its latest
    // request.
    ASSERT_TRUE(renew(tree, c, "RSA1024", rsa));
    ASSERT_TRUE(renew(tree, c, "SM2", sm2));  // the collection now remembers SM2
    const Reply& s = sm2.reply;
    const std::string& con = sm2.request.container;
    // Taken after both requests, because each of them adds a container to the store and would
    // otherwise count as a change.
    std::map<std::string, std::string> before = snapshot(tree);

    struct Case {
        const char* name;
        const char* fault;
        std::string container, signText, encText, encKey;
        int flag;
        int code;
    };
    // Valid Base64 around bytes that are not DER, so the row passes decoding and ends with 34
    // rather than 8.
    std::string corruptEnvelope = b64("not an enveloped key");
    // Each row spoils one argument or one driver call and leaves the rest valid, so the expected
    // code identifies the step that refused. A new row should keep to that, or an earlier check
    // may answer in place of the one meant.
    const Case cases[] = {
        {"empty container name", "", "", s.signText(), s.encText(), s.encKey, 0, 10},
        {"no signature bundle", "", con, "!!!" + s.certSn, s.encText(), s.encKey, 0, 10},
        {"encryption bundle without key", "", con, s.signText(), s.encText(), "", 0, 10},
        {"signature not Base64", "", con, "@@@@!!!" + s.certSn, s.encText(), s.encKey, 0, 8},
        {"encryption not Base64", "", con, s.signText(), "@@@@!!!" + s.doubleSn, s.encKey, 0, 8},
        {"flag", "", con, s.signText(), s.encText(), s.encKey, 2, 58},
        {"unknown container", "", "00000000-0000-0000-0000-000000000000", s.signText(), s.encText(), s.encKey, 0, 40},
        {"lower-case serial", "", con, s.signP7b + "!!!" + lower(s.certSn), s.encText(), s.encKey, 0, 46},
        {"no serial", "", con, s.signP7b, s.encText(), s.encKey, 0, 46},
        {"signature bundle of type data", "", con, dataBundle() + "!!!" + s.certSn, s.encText(), s.encKey, 0, 46},
        {"encryption bundle of type data", "", con, s.signText(), dataBundle() + "!!!" + s.doubleSn, s.encKey, 0, 47},
        {"encryption serial of the other bundle", "", con, s.signText(), s.doubleP7b + "!!!" + s.certSn, s.encKey, 0,
         47},
        {"envelope not Base64", "", con, s.signText(), s.encText(), "@@@@", 0, 8},
        {"envelope not DER", "", con, s.signText(), s.encText(), corruptEnvelope, 0, 34},
        {"envelope for another key", "", con, s.signText(), s.encText(), rsa.reply.encKey, 0, 8},
        {"connect", "SKF_ConnectDev=0x0A000023", con, s.signText(), s.encText(), s.encKey, 0, 23},
        {"application", "SKF_OpenApplication=0x0A00002E", con, s.signText(), s.encText(), s.encKey, 0, 31},
        {"open container", "SKF_OpenContainer=0x0A000001", con, s.signText(), s.encText(), s.encKey, 0, 40},
        {"key import", "SKF_ImportECCKeyPair=0x0A000001", con, s.signText(), s.encText(), s.encKey, 0, 45},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // An empty fault text means the driver behaves normally. setFault replaces the whole file,
        // so at most one fault is active, and it is cleared after the call so that it cannot reach
        // the next row.
        if (*k.fault) setFault(tree, k.fault);
        EXPECT_EQ(c.WriteToDev("", k.container, k.signText, k.encText, k.encKey, k.flag), k.code);
        EXPECT_EQ(c.get_LastError(), k.code);
        clearFaults(tree);
        // The snapshot is never renewed, so a row that wrote something would fail here and in the
        // rows after it.
        EXPECT_TRUE(snapshot(tree) == before);
    }
    EXPECT_TRUE(callsClosed(tree));

    // A wrong PIN: 32, and the key is not asked again until a new PIN is set.
    setFault(tree, "SKF_VerifyPIN=0x0A000024@1");
    EXPECT_EQ(c.WriteToDev("", con, s.signText(), s.encText(), s.encKey, 0), 32);
    EXPECT_EQ(c.WriteToDev("", con, s.signText(), s.encText(), s.encKey, 0), 32);
    clearFaults(tree);
    c.setPin("60753924");

    // A failing certificate import keeps the key pair imported before it.
    setFault(tree, "SKF_ImportCertificate=0x0A000001");
    EXPECT_EQ(c.WriteToDev("", con, s.signText(), s.encText(), s.encKey, 0), 48);
    clearFaults(tree);
    Json::Value after = container(tree, con);
    EXPECT_FALSE(after["sign"].isMember("serial"));
    // The same arguments again: importing a key pair that is already in the container must
    // succeed, so a caller can simply repeat the write after a 48.
    EXPECT_EQ(c.WriteToDev("", con, s.signText(), s.encText(), s.encKey, 0), 0);
    EXPECT_TRUE(callsClosed(tree));
}

TEST_F(EnrolWriteTest, RsaKeyImportFailures) {
    CertificateCollectionX c;
    Renewal r;
    ASSERT_TRUE(renew(tree, c, "RSA1024", r));
    const Reply& s = r.reply;
    const std::string& con = r.request.container;
    // An RSA envelope is two Base64 texts joined by "!!!", the same shape as a request output, so
    // splitOutput is reused: its request field holds the wrapped session key and its container
    // field the encrypted private key.
    std::string session = splitOutput(s.encKey).request;
    std::string privatePart = splitOutput(s.encKey).container;
    // The private key part decrypted under another session key fails to unpad.
    std::string otherSession;
    {
        Renewal other;
        CertificateCollectionX c2;
        ASSERT_TRUE(renew(tree, c2, "RSA1024", other));
        otherSession = splitOutput(other.reply.encKey).request;
    }
    // The second renewal above also changes the key's store, so the reference state can only be
    // taken now.
    std::map<std::string, std::string> before = snapshot(tree);
    struct Case {
        const char* name;
        const char* fault;
        std::string encKey;
        int code;
    };
    // A missing half gives 10 and a half that is not Base64 gives 8. A session key wrapped for
    // another key and a failing device decryption both give 41, so that code does not tell the two
    // apart.
    const Case cases[] = {
        {"session part only", "", session, 10},
        {"private part only", "", "!!!" + privatePart, 10},
        {"private part not Base64", "", session + "!!!@@@@", 8},
        {"session part not Base64", "", "@@@@!!!" + privatePart, 8},
        {"session key of another key", "", otherSession + "!!!" + privatePart, 41},
        {"device decryption", "SKF_RSADecrypt_S=0x0A000001", s.encKey, 41},
        {"key import", "SKF_ImportRSAKeyPair=0x0A000001", s.encKey, 45},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (*k.fault) setFault(tree, k.fault);
        EXPECT_EQ(c.WriteToDev("", con, s.signText(), s.encText(), k.encKey, 0), k.code);
        clearFaults(tree);
        EXPECT_TRUE(snapshot(tree) == before);
    }
    EXPECT_TRUE(callsClosed(tree));
}

// Which vendor entry unwraps the session key, and how the private key is
// re-encrypted for the provider.
TEST(EnrolWriteProviders, SessionKeyEntriesAndReencryption) {
    // Null fields carry meaning: no driver keeps the demo driver, no provider uses the default
    // name, and no importAlg marks a row that must stop before the key import.
    struct Case {
        const char* name;
        const char* driver;  // staged variant copied over the demo driver
        const char* provider;
        int code;
        const char* importAlg;
    };
    const Case cases[] = {
        {"slot 81, software SM4", nullptr, nullptr, 0, "1025"},
        {"slot 80 only", "libsoftkey_only80.so", nullptr, 0, "1025"},
        {"no RSA decryption entry", "libsoftkey_novendor.so", nullptr, 42, nullptr},
        {"re-encryption in the device", nullptr, "HaiTai Cryptographic Service Provider 20485", 0, "257"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each row has a tree of its own because it may replace the driver or rename the provider,
        // which is why this is a plain TEST and not part of the fixture.
        TestTree tree;
        std::string extra = "--alg sm2";
        if (k.provider) extra += std::string(" --name ") + shellQuote(k.provider) + " --file libsoftkey.so";
        ASSERT_TRUE(motru_test::makeDemoKey(tree, extra));
        if (k.driver) {
            // The variant goes over the demo driver after the key has been made and before the
            // collection exists, so the collection works with the variant from its first call.
            ASSERT_EQ(run("cp " + shellQuote(motru_test::stageLib(k.driver)) + " " +
                          shellQuote(motru_test::demoDriver(tree))),
                      0);
        }
        CertificateCollectionX c;
        Renewal r;
        // renew() is not used here because it fixes the provider name, and the name requested must
        // be the one the key was created with.
        r.request = splitOutput(c.CreatePKCS10Req("", k.provider ? k.provider : "Virtual Key CSP", kApp, "RSA1024", 0));
        ASSERT_FALSE(r.request.container.empty()) << c.get_LastError();
        ASSERT_TRUE(issue(tree, r.request.request, r.reply));
        // Clears the log after the request, so the entries examined below come from the write
        // alone.
        motru_test::softkey(tree, "calls --clear");
        EXPECT_EQ(c.WriteToDev("", r.request.container, r.reply.signText(), r.reply.encText(), r.reply.encKey, 0),
                  k.code);
        if (!k.importAlg) continue;
        std::string calls;
        motru_test::softkey(tree, "calls", &calls);
        // Without this flag a log that has no import entry would pass, since the loop would then
        // check nothing.
        bool imported = false;
        for (const Json::Value& call : parseJson(calls))
            if (call["entry"].asString() == "SKF_ImportRSAKeyPair") {
                imported = true;
                EXPECT_EQ(call["alg"].asString(), k.importAlg);
                EXPECT_EQ(call["status"].asString(), "0x0");
            }
        EXPECT_TRUE(imported);
        // A status of 0x0 only says the driver accepted the blob. The match with the certificate
        // shows that the private key survived the re-encryption.
        EXPECT_TRUE(container(tree, r.request.container)["enc"]["key_matches"].asBool());
        EXPECT_TRUE(callsClosed(tree));
    }
}

namespace {

struct P12 {
    motru::PKeyPtr key;
    motru::X509Ptr cert;
};

bool readP12(const std::string& path, P12& out) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string der = ss.str();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12) return false;
    // Must run before the parse: the files use 40-bit RC2, which OpenSSL 3 offers only through its
    // legacy provider.
    ensureLegacyProviders();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    bool ok = PKCS12_parse(p12, "60753924", &key, &cert, nullptr) == 1;
    PKCS12_free(p12);
    // Both results move into their owners before success is judged, so they are released on the
    // failing path as well.
    out.key.reset(key);
    out.cert.reset(cert);
    return ok && key && cert;
}

}  // namespace

// Software mode: the key pairs and certificates land in PKCS#12 files that
// open with the default user PIN.
TEST_F(EnrolWriteTest, SoftwareRenewalWritesKeyFiles) {
    for (const char* alg : {"SM2", "RSA1024", "RSA2048"}) {
        SCOPED_TRACE(alg);
        CertificateCollectionX c;
        Renewal r;
        ASSERT_TRUE(renew(tree, c, alg, r, 1));
        ASSERT_EQ(c.WriteToDev("", r.request.container, r.reply.signText(), r.reply.encText(), r.reply.encKey, 1), 0)
            << c.get_LastError();
        std::string base = tree.drivers() + "/" + r.request.container;
        for (const char* suffix : {"_sign.p12", "_exch.p12"}) {
            SCOPED_TRACE(suffix);
            std::string info;
            // The tool prints the -info text on the error stream, so it is merged into the
            // captured output. The searches below depend on the tool's exact wording.
            ASSERT_EQ(run("openssl pkcs12 -legacy -info -noout -passin pass:60753924 -in " + shellQuote(base + suffix) +
                              " 2>&1",
                          &info),
                      0)
                << info;
            EXPECT_NE(info.find("MAC: sha1, Iteration 1"), std::string::npos) << info;
            EXPECT_NE(info.find("pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos) << info;
            EXPECT_NE(info.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos) << info;
            bool sign = std::strcmp(suffix, "_sign.p12") == 0;
            std::string keyBag;
            ASSERT_EQ(run("openssl pkcs12 -legacy -nocerts -nodes -passin pass:60753924 -in " +
                              shellQuote(base + suffix) + " 2>&1",
                          &keyBag),
                      0);
            // The usage is an attribute stored with the key, apart from the certificate: bit 80 is
            // digitalSignature and bit 10 is dataEncipherment. The failure message is cut to 200
            // characters because the full output includes the unencrypted private key.
            EXPECT_NE(keyBag.find(sign ? "X509v3 Key Usage: 80" : "X509v3 Key Usage: 10"), std::string::npos)
                << keyBag.substr(0, 200);
            P12 p12;
            ASSERT_TRUE(readP12(base + suffix, p12));
            EXPECT_EQ(X509_check_private_key(p12.cert.get(), p12.key.get()), 1);
            EXPECT_EQ(motru::certificateSerialText(p12.cert.get()), sign ? r.reply.certSn : r.reply.doubleSn);
        }
    }
    // Software mode still uses the device for part of the work, so its handles are checked here
    // too.
    EXPECT_TRUE(callsClosed(tree));
}

TEST_F(EnrolWriteTest, SoftwareModeRulesAndFailures) {
    CertificateCollectionX fresh;
    Renewal r;
    CertificateCollectionX c;
    ASSERT_TRUE(renew(tree, c, "RSA2048", r, 1));
    // No request made by this collection: no remembered algorithm.
    EXPECT_EQ(fresh.WriteToDev("", r.request.container, r.reply.signText(), "", "", 1), 15);
    // Only names of the library's own form become file names.
    for (const char* name : {"../evil", "a5e0c1d2-0000-4000-8000-000000000000", "X"}) {
        // The name becomes part of a path, such as the drivers directory plus name plus
        // "_sign.p12", so "../evil" would lead out of that directory.
        EXPECT_EQ(c.WriteToDev("", name, r.reply.signText(), "", "", 1), 10) << name;
    }
    // Single-certificate mode writes only the signature file.
    ASSERT_EQ(c.WriteToDev("", r.request.container, r.reply.signText(), "", "", 1), 0);
    std::string base = tree.drivers() + "/" + r.request.container;
    EXPECT_EQ(run("test -f " + shellQuote(base + "_sign.p12")), 0);
    // Tests with -e, not -f, so that an entry of any type under this name counts as a failure.
    EXPECT_NE(run("test -e " + shellQuote(base + "_exch.p12")), 0);
    // A signature certificate for another key: no key file can hold the pair.
    Renewal other;
    CertificateCollectionX c2;
    ASSERT_TRUE(renew(tree, c2, "RSA2048", other, 1));
    EXPECT_EQ(c.WriteToDev("", r.request.container, other.reply.signText(), "", "", 1), 34);
    // The session key under another key does not decrypt.
    EXPECT_EQ(c.WriteToDev("", r.request.container, r.reply.signText(), r.reply.encText(), other.reply.encKey, 1), 41);

    // A later request replaces the remembered algorithm and key.
    Renewal sm2;
    ASSERT_TRUE(renew(tree, c, "SM2", sm2, 1));
    // These are the arguments that succeeded before the SM2 request. They now give 34, because the
    // collection holds only the key of its latest request.
    EXPECT_EQ(c.WriteToDev("", r.request.container, r.reply.signText(), "", "", 1), 34);
    EXPECT_EQ(c.WriteToDev("", sm2.request.container, sm2.reply.signText(), sm2.reply.encText(), sm2.reply.encKey, 1),
              0);

    // The SM1 step of an SM2 key pair is done by the key.
    setFault(tree, "SKF_SetSymmKey=0x0A000001");
    // The identical call has just succeeded, so 61 here and 63 below come from the injected faults
    // alone: setting the symmetric key and decrypting with it report different codes.
    EXPECT_EQ(c.WriteToDev("", sm2.request.container, sm2.reply.signText(), sm2.reply.encText(), sm2.reply.encKey, 1),
              61);
    clearFaults(tree);
    setFault(tree, "SKF_Decrypt=0x0A000001");
    EXPECT_EQ(c.WriteToDev("", sm2.request.container, sm2.reply.signText(), sm2.reply.encText(), sm2.reply.encKey, 1),
              63);
    clearFaults(tree);
    EXPECT_TRUE(callsClosed(tree));
}
