// What a text-out size query announces belongs to the thread that asked: a
// call on another thread, at the same time or later, gets no more than the
// fixed hint.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib_longtexts_fixture.h"

using namespace certops;
using namespace longtexts;
using namespace motru_test;

namespace {

class TextOutThreads : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DEMO(t.key);
        ASSERT_TRUE(t.obj);
        h = t.obj.h;
        // A signedData whose certificate's Base64 exceeds the readers' hint.
        Pkey soft = makeKey(KeyKind::Rsa1024);
        Cert signerCert = makeCert(soft.get());
        Object signer = softObject(soft.get(), signerCert.get());
        p7 = signer->PKCS7String("signed", 0);
        signerContent = signer->get_Content();
        ASSERT_FALSE(p7.empty());
    }
    // A reader of the signedData on object x.
    Call certOfP7(void* x) const {
        return [x, p = p7](char** b, int* n) { return CertificateX_GetCertFromP7SignedData(x, p.c_str(), b, n); };
    }
    LongTexts t;
    void* h = nullptr;
    std::string p7;
    std::string signerContent;
};

}  // namespace

// One thread asks the size, another then calls with a buffer of the fixed
// hint: refused; the asking thread's own call still gets the whole text.
TEST_F(TextOutThreads, AnotherThreadsCallGetsTheFixedHint) {
    std::vector<TextCase> cases = longTextCases(t);
    cases.push_back({"certificate of a signedData", h, 256, certOfP7(h), signerContent});
    for (const TextCase& k : cases) {
        SCOPED_TRACE(k.name);
        int size = -1;
        ASSERT_EQ(0, k.call(nullptr, &size));
        ASSERT_GT(size, k.fixedHint);
        std::string other;
        int otherLen = -1;
        std::thread([&] { other = callWithBuffer(k.call, k.fixedHint, &otherLen); }).join();
        EXPECT_EQ("", other);
        EXPECT_EQ(1, otherLen);
        int len = -1;
        EXPECT_EQ(k.text, callWithBuffer(k.call, size, &len));
    }
}

// While one thread asks the size over and over, another calls the same
// export on the same object with a buffer of the fixed hint, and a third asks
// and calls on an object of its own. The size queries of this reader touch
// nothing of the object, so the one object may serve two threads here.
TEST_F(TextOutThreads, ConcurrentQueriesAndCalls) {
    CertHandle own(t.newObject());
    ASSERT_TRUE(own);
    constexpr int kRounds = 200;
    const Call shared = certOfP7(h), mine = certOfP7(own.h);
    int badQueries = 0, notRefused = 0, notWhole = 0;
    std::thread asker([&] {
        for (int i = 0; i < kRounds; ++i) {
            int size = -1;
            if (shared(nullptr, &size) != 0 || size <= 256) ++badQueries;
        }
    });
    std::thread caller([&] {
        for (int i = 0; i < kRounds; ++i) {
            int len = -1;
            if (!callWithBuffer(shared, 256, &len).empty()) ++notRefused;
        }
    });
    std::thread owner([&] {
        for (int i = 0; i < kRounds; ++i) {
            int size = -1;
            int len = -1;
            if (mine(nullptr, &size) != 0 || callWithBuffer(mine, size, &len) != signerContent) ++notWhole;
        }
    });
    asker.join();
    caller.join();
    owner.join();
    EXPECT_EQ(0, badQueries);
    EXPECT_EQ(0, notRefused);
    EXPECT_EQ(0, notWhole);
}
