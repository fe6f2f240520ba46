// Verification and the single-field readers of signedData: the signer is the
// certificate the SignerInfo names, tampering is caught, bad input refused.
#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include "Errors.h"
#include "OpensslPtr.h"
#include "lib_pkcs7_fixture.h"

using namespace p7test;

namespace {

// Prints a name with OpenSSL alone, as the expected value for the issuer reader. BIO_get_mem_data
// points into the BIO's own memory, which has no terminating zero, so the text is copied by length
// before the BIO is freed.
std::string printedName(X509_NAME* name) {
    motru::BioPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, 0x1031B);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// The object is declared last and so is destroyed before the certificate and key it was built
// from.
struct Signer {
    Pkey key;
    Cert cert;
    Object obj;
};

// cn goes into both subject and issuer, so two signers with different cn and serial differ in both
// parts by which a SignerInfo names its certificate.
Signer makeSigner(KeyKind kind, const std::string& serialHex, const std::string& cn) {
    Signer s;
    s.key = certops::makeKey(kind);
    certops::CertSpec spec;
    spec.serialHex = serialHex;
    spec.subject = {{"C", "CN"}, {"O", "Example, Inc"}, {"CN", cn}};
    spec.issuer = {{"C", "CN"}, {"CN", "Test CA " + cn}};
    s.cert = certops::makeCert(s.key.get(), spec);
    s.obj = certops::softObject(s.key.get(), s.cert.get());
    return s;
}

// The parameter sets the signer's key kind. other is always RSA and serves only as the wrong
// certificate.
class Pkcs7Read : public ::testing::TestWithParam<KeyKind> {
protected:
    void SetUp() override {
        // 0x8A has its top bit set, so DER stores it with a zero byte in front. The readers must
        // still give "8A".
        signer = makeSigner(GetParam(), "8A", "Signer");
        other = makeSigner(KeyKind::Rsa2048, "1234", "Other");
        // The 0 embeds the content in the message. The plain text reader and the verify calls
        // below, which pass no text, depend on it.
        msg = signer.obj->PKCS7String(text, 0);
        ASSERT_FALSE(msg.empty()) << signer.obj->get_LastError();
    }
    const std::string text = "the signed content";
    Signer signer, other;
    std::string msg;
};

TEST_P(Pkcs7Read, ReadersGiveTheSignersFields) {
    // An empty object: whatever the readers return must come from the message.
    CertificateX r;
    EXPECT_EQ(r.GetCertFromP7SignedData(msg), b64(certDer(signer.cert.get())));
    EXPECT_EQ(r.GetPlainTextFromP7SignedData(msg), text);
    EXPECT_EQ(r.GetIssuerFromP7SignedData(msg), printedName(X509_get_issuer_name(signer.cert.get())));
    EXPECT_EQ(r.GetSeriNoFromP7SignedData(msg), "8A");
    EXPECT_EQ(r.GetSeriNoFromP7SignedData(msg), signer.obj->get_SerialNumber());
    const std::string p1 = r.GetP1FromP7SignedData(msg);
    // The extracted value verifies as a raw signature over the text, so the message signs its
    // content directly.
    EXPECT_EQ(signer.obj->PKCS1Verify(p1, text), 0);
    if (GetParam() != KeyKind::Sm2) {
        EXPECT_EQ(p1, signer.obj->PKCS1String(text));
    }
    EXPECT_EQ(r.get_LastError(), 0);
}

TEST_P(Pkcs7Read, SignerFoundByIssuerAndSerialNotPosition) {
    // Another certificate first: the named signer still verifies and is found.
    const std::string twoCerts = editSignedData(msg, [&](PKCS7_SIGNED* sd) {
        // The message's stack will release this certificate when it is freed, so it needs a
        // reference of its own. Without it, other would be left with a freed certificate.
        X509_up_ref(other.cert.get());
        sk_X509_insert(sd->cert, other.cert.get(), 0);
    });
    ASSERT_FALSE(twoCerts.empty());
    CertificateX r;
    EXPECT_EQ(r.PKCS7Verify("", twoCerts), 0);
    EXPECT_EQ(r.GetCertFromP7SignedData(twoCerts), b64(certDer(signer.cert.get())));

    // The signer's certificate replaced by another: nothing to verify with.
    const std::string wrongCert = editSignedData(msg, [&](PKCS7_SIGNED* sd) {
        // sk_X509_delete hands back the removed certificate without freeing it, so it is freed
        // here. It was the only one, at index 0.
        X509_free(sk_X509_delete(sd->cert, 0));
        X509_up_ref(other.cert.get());
        sk_X509_push(sd->cert, other.cert.get());
    });
    EXPECT_EQ(r.PKCS7Verify("", wrongCert), 97);
    EXPECT_EQ(r.GetCertFromP7SignedData(wrongCert), "");
    EXPECT_EQ(r.get_LastError(), ERR_CERTIFICATEX_INVALIDPKCS7);
}

TEST_P(Pkcs7Read, TamperingIsCaught) {
    // Flips one bit of the first byte, so "the" becomes "uhe". The length stays the same and the
    // message still parses, so the result is 94 for a bad signature and not 97 for a bad message.
    const std::string content = editSignedData(msg, [](PKCS7_SIGNED* sd) { contentOctets(sd)->data[0] ^= 1; });
    const std::string signature = editSignedData(msg, [](PKCS7_SIGNED* sd) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
        // Changes one bit in the middle of the signature: byte 128 of the 256 in an RSA-2048 one.
        si->enc_digest->data[si->enc_digest->length / 2] ^= 0x40;
    });
    CertificateX r;
    EXPECT_EQ(r.PKCS7Verify("", content), 94);
    EXPECT_EQ(r.PKCS7Verify("", signature), 94);
    // The same object accepts the untouched message after two failures, so no state carries over.
    EXPECT_EQ(r.PKCS7Verify("", msg), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, Pkcs7Read, ::testing::Values(KeyKind::Rsa2048, KeyKind::Sm2), certops::KindName());

TEST(Pkcs7ReadInput, BadMessagesAreRefused) {
    Signer s = makeSigner(KeyKind::Rsa2048, "01", "Signer");
    const std::string msg = s.obj->PKCS7String("x", 0);
    motru::BioPtr in(BIO_new_mem_buf("x", 1));
    STACK_OF(X509)* recips = sk_X509_new_null();
    // Pushed without a new reference, so sk_X509_free below must free only the stack.
    // sk_X509_pop_free would release the certificate that s still owns.
    sk_X509_push(recips, s.cert.get());
    // A well-formed PKCS#7 message of another type: it decodes and parses, but is not signedData.
    P7 env(PKCS7_encrypt(recips, in.get(), EVP_aes_256_cbc(), PKCS7_BINARY));
    sk_X509_free(recips);
    // Takes out the only SignerInfo and frees it, as the pop passes ownership to the caller.
    // Certificate and content remain.
    const std::string noSigner = editSignedData(
        msg, [](PKCS7_SIGNED* sd) { PKCS7_SIGNER_INFO_free(sk_PKCS7_SIGNER_INFO_pop(sd->signer_info)); });

    // Input that can't be decoded has two codes, 8 from verification and 73 from the readers.
    // Decoded input that is not signedData gives 97 from both. The last row rounds half the length
    // down to a multiple of 4, for example 1004 to 500, so it is still valid Base64 and fails as a
    // message.
    struct Row {
        std::string input;
        int verifyCode, readerCode;
    } rows[] = {
        {"", 8, 73},
        {"!!!!", 8, 73},
        {b64("not a message"), 97, 97},
        {b64(derOf(env.get())), 97, 97},
        {msg.substr(0, msg.size() / 2 / 4 * 4), 97, 97},  // cut short
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input.substr(0, 16));
        // A new object per row, so no error from an earlier row can satisfy a check.
        CertificateX x;
        EXPECT_EQ(x.PKCS7Verify("x", r.input), r.verifyCode);
        if (r.verifyCode == 8) {
            EXPECT_EQ(x.get_ErrorString(), motru::errorText(motru::ErrFamily::Collection, 8));
        }
        using Reader = std::string (CertificateX::*)(const std::string&);
        for (Reader f : {&CertificateX::GetCertFromP7SignedData, &CertificateX::GetPlainTextFromP7SignedData,
                         &CertificateX::GetIssuerFromP7SignedData, &CertificateX::GetSeriNoFromP7SignedData,
                         &CertificateX::GetP1FromP7SignedData}) {
            // The readers return text, so failure shows as an empty string and the reason has to
            // be read from get_LastError().
            EXPECT_EQ((x.*f)(r.input), "");
            EXPECT_EQ(x.get_LastError(), r.readerCode);
        }
    }

    CertificateX x;
    EXPECT_EQ(x.PKCS7Verify("x", noSigner), 97);
    EXPECT_EQ(x.GetIssuerFromP7SignedData(noSigner), "");
    EXPECT_EQ(x.get_LastError(), ERR_CERTIFICATEX_INVALIDPKCS7);
    EXPECT_EQ(x.GetP1FromP7SignedData(noSigner), "");
    EXPECT_EQ(x.get_LastError(), ERR_CERTIFICATEX_INVALIDPKCS7);
    EXPECT_EQ(x.GetPlainTextFromP7SignedData(noSigner), "x");  // the content is still there
}

TEST(Pkcs7ReadInput, PlainTextEndsAtFirstZeroByte) {
    Signer s = makeSigner(KeyKind::Rsa2048, "01", "Signer");
    const std::string msg = s.obj->PKCS7String("abcdef", 0);
    // Overwrites the "d", so the reader returns just the three characters before it. The edit also
    // breaks the signature, which this reader does not check.
    const std::string withZero = editSignedData(msg, [](PKCS7_SIGNED* sd) { contentOctets(sd)->data[3] = 0; });
    EXPECT_EQ(CertificateX().GetPlainTextFromP7SignedData(withZero), "abc");
}

}  // namespace
