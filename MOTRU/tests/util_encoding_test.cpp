// Base64, hex and whole-file reads.
#include "util.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs both calls of B64Dec; returns false when either fails.
bool decode(const std::string& text, std::string& bytes) {
    int cap = 0;
    if (!B64Dec(text.data(), static_cast<int>(text.size()), nullptr, &cap)) return false;
    EXPECT_EQ(cap, static_cast<int>(text.size()));
    std::vector<unsigned char> buf(static_cast<size_t>(cap) + 1, 0xEE);
    unsigned char* p = buf.data();
    int n = 0;
    if (!B64Dec(text.data(), static_cast<int>(text.size()), &p, &n)) return false;
    EXPECT_LE(n, cap);
    EXPECT_EQ(buf[static_cast<size_t>(cap)], 0xEE) << "wrote past the capacity";
    bytes.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    return true;
}

TEST(Base64, EncodeSizesAndText) {
    struct Case {
        std::string in;
        int olen;
        const char* text;
    } cases[] = {
        {"", 1, ""},       {std::string(3, '\0'), 5, "AAAA"}, {"f", 5, "Zg=="},
        {"fo", 5, "Zm8="}, {"foobar", 9, "Zm9vYmFy"},         {"\xfb\xff", 5, "+/8="},
    };
    for (const auto& c : cases) {
        const unsigned char* in = reinterpret_cast<const unsigned char*>(c.in.data());
        int n = static_cast<int>(c.in.size());
        int olen = 0;
        ASSERT_TRUE(B64Enc(in, n, nullptr, &olen));
        EXPECT_EQ(olen, c.olen) << c.text;
        std::vector<char> buf(static_cast<size_t>(olen), 'x');
        char* p = buf.data();
        ASSERT_TRUE(B64Enc(in, n, &p, &olen));
        EXPECT_STREQ(p, c.text);
        EXPECT_EQ(b64Encode(c.in), c.text);
    }
    // A long input stays on one line.
    std::string big(1000, 'a');
    std::string text = b64Encode(big);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::string back;
    ASSERT_TRUE(b64Decode(text, back));
    EXPECT_EQ(back, big);
}

TEST(Base64, DecodeAccepts) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"AAAA", std::string(3, '\0')},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"+/8=", "\xfb\xff"},
        {"AAAA\nAAAA", std::string(6, '\0')},  // wrapped text from servers
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {" Zm9v YmFy\t", "foobar"},
        {"Zm9vYg==\n", "foob"},
    };
    for (const auto& c : cases) {
        std::string got;
        ASSERT_TRUE(decode(c.text, got)) << c.text;
        EXPECT_EQ(got, c.bytes) << c.text;
        std::string conv;
        ASSERT_TRUE(b64Decode(c.text, conv)) << c.text;
        EXPECT_EQ(conv, c.bytes) << c.text;
    }
}

TEST(Base64, DecodeRejects) {
    const char* cases[] = {
        "",          // nothing
        "AAA",       // shorter than a group
        "!!!!",      // outside the alphabet
        "AAAAAA",    // trailing partial group
        "AAAAA===",  // three padding characters
        "AA==AAAA",  // padding in the middle
        "A===",      // padding too early in the group
        "=AAA",
        "AA=A",      // data after padding
        "Zg==Zg==",  // a second padded group
        "Zg==\nZm8=",
        "Zm9v-_8A",  // URL-safe alphabet
        "    ",      // only white space
        "====",
    };
    for (const char* text : cases) {
        std::string got;
        EXPECT_FALSE(decode(text, got)) << '"' << text << '"';
        EXPECT_FALSE(b64Decode(text, got)) << '"' << text << '"';
    }
    // An embedded NUL is a character like any other outside the alphabet.
    std::string nul("Zm9v\0YmFy", 9);
    std::string got;
    EXPECT_FALSE(b64Decode(nul, got));
}

TEST(Base64, SizeQueryAndArguments) {
    int olen = 0;
    ASSERT_TRUE(B64Dec("AAAAAAAA", 8, nullptr, &olen));
    EXPECT_EQ(olen, 8);
    unsigned char* none = nullptr;
    EXPECT_FALSE(B64Dec("AAAA", 4, &none, &olen));
    EXPECT_FALSE(B64Enc(nullptr, 3, nullptr, &olen));
    EXPECT_FALSE(B64Enc(reinterpret_cast<const unsigned char*>("a"), -1, nullptr, &olen));
}

TEST(Hex, UpperCaseWithoutSeparators) {
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
    char* text = openssl_buf2hexstr(bytes, 2);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "0AFF");
    OPENSSL_free(text);
    text = openssl_buf2hexstr(bytes, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    OPENSSL_free(text);

    EXPECT_EQ(hexUpper(bytes, 4), "0AFF005C");
    EXPECT_EQ(hexUpper(bytes, 0), "");

    unsigned int olen = 0;
    ASSERT_TRUE(HexToStr(const_cast<unsigned char*>(bytes), 4, nullptr, &olen));
    EXPECT_EQ(olen, 9u);
    std::vector<char> buf(olen, 'x');
    char* p = buf.data();
    ASSERT_TRUE(HexToStr(const_cast<unsigned char*>(bytes), 4, &p, &olen));
    EXPECT_STREQ(p, "0AFF005C");
}

TEST(Hex, ReverseBytes) {
    unsigned char odd[] = {1, 2, 3, 4, 5};
    abc2cba(odd, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(odd), 5), std::string("\5\4\3\2\1", 5));
    unsigned char even[] = {1, 2};
    abc2cba(even, 2);
    EXPECT_EQ(even[0], 2);
    EXPECT_EQ(even[1], 1);
}

class FileRead : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/motru-util-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const auto& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(FileRead, SizeThenContents) {
    std::string content(
        "ab\0\xff"
        "cd",
        6);
    std::string path = write("cert.der", content);
    int len = 0;
    ASSERT_TRUE(read_bytes_from_file(path.c_str(), nullptr, &len));
    ASSERT_EQ(len, 6);
    std::vector<unsigned char> buf(static_cast<size_t>(len) + 1, 0);
    ASSERT_TRUE(read_bytes_from_file(path.c_str(), buf.data(), &len));
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 6), content);
}

TEST_F(FileRead, NeverReadsPastTheGivenCapacity) {
    // The file grew after the size query: only the capacity is filled.
    std::string path = write("grows", "1234");
    int len = 0;
    ASSERT_TRUE(read_bytes_from_file(path.c_str(), nullptr, &len));
    write("grows", "1234567890");
    std::vector<unsigned char> buf(5, 0xEE);
    ASSERT_TRUE(read_bytes_from_file(path.c_str(), buf.data(), &len));
    EXPECT_EQ(len, 4);
    EXPECT_EQ(buf[4], 0xEE);
}

TEST_F(FileRead, Failures) {
    std::string empty = write("empty", "");
    int len = 7;
    unsigned char buf[4] = {9, 9, 9, 9};
    EXPECT_FALSE(read_bytes_from_file(empty.c_str(), nullptr, &len));
    EXPECT_FALSE(read_bytes_from_file(empty.c_str(), buf, &len));
    EXPECT_FALSE(read_bytes_from_file((dir_ + "/missing").c_str(), buf, &len));
    EXPECT_FALSE(read_bytes_from_file("", buf, &len));
    EXPECT_FALSE(read_bytes_from_file(nullptr, buf, &len));
    EXPECT_FALSE(read_bytes_from_file(dir_.c_str(), nullptr, &len));  // a directory
    EXPECT_EQ(buf[0], 9);
}

}  // namespace
