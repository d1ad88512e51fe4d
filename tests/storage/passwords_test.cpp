#include "storage/passwords.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

using namespace kv;

namespace {

std::string base64Decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(Passwords, BlowfishAgreesWithPublishedVectorInBigEndianWords) {
    // Eric Young's vectors: key 0000000000000000, plain 0000000000000000 -> 4EF997456198DD78;
    // key FFFFFFFFFFFFFFFF, plain FFFFFFFFFFFFFFFF -> 51866FD5B85ECB8A.
    struct Case {
        char byte;
        const char* cipher;
    } cases[] = {{'\x00', "\x4E\xF9\x97\x45\x61\x98\xDD\x78"}, {'\xFF', "\x51\x86\x6F\xD5\xB8\x5E\xCB\x8A"}};
    for (const auto& c : cases) {
        SetPasswordEncodingKey(std::string(8, c.byte));
        // The UTF-8 form of 8 bytes of 0xFF would not be 8 bytes: give the code page's ÿ.
        std::string plain;
        for (int i = 0; i < 8; ++i) plain += c.byte == '\0' ? std::string(1, '\0') : std::string("\xC3\xBF");
        const std::string raw = base64Decode(EncodePassword(plain));  // may carry the "=" as zeros
        ASSERT_GE(raw.size(), 16u);
        EXPECT_EQ(raw.substr(0, 8), std::string(c.cipher, 8));
    }
    SetPasswordEncodingKey("");
}

TEST(Passwords, RoundTripsEveryLengthWithBytesAbove127) {
    const std::string alphabet[] = {"a", "Z", "9", "\xC3\xA9", "\xE2\x82\xAC", "\xC3\xBF", " ", "\xC2\xA0"};
    for (size_t len = 1; len <= 64; ++len) {
        std::string pw;
        for (size_t i = 0; i < len; ++i) pw += alphabet[(i * 7 + len) % 8];
        const std::string stored = EncodePassword(pw);
        EXPECT_EQ(DecodePassword(stored), pw) << len;
        // The stored text's length follows the padded length of the 8-bit form.
        const size_t padded = 8 * (len / 8 + 1);
        EXPECT_EQ(stored.size(), 4 * ((padded + 2) / 3)) << len;
    }
}

TEST(Passwords, StoredLengthsAndEmptyValue) {
    EXPECT_EQ(EncodePassword(""), "");
    EXPECT_EQ(DecodePassword(""), "");
    for (const char* pw : {"a", "secret", "1234567"}) {
        const std::string s = EncodePassword(pw);
        EXPECT_EQ(s.size(), 12u) << pw;
        EXPECT_EQ(s.back(), '=') << pw;
    }
    EXPECT_EQ(EncodePassword("12345678").size(), 24u);
    EXPECT_EQ(EncodePassword("123456789012345").size(), 24u);
}

TEST(Passwords, MalformedStoredTextNeverThrows) {
    const std::string cases[] = {"abcde", "!!!!", "====", "AAAA", "A=AAAAAA", "plain-password",
                                 std::string("\x00\xFF\x80\x01", 4), std::string(1000, 'Q')};
    for (const auto& c : cases) EXPECT_NO_THROW(DecodePassword(c));
    EXPECT_EQ(DecodePassword("abcde"), "");
    EXPECT_EQ(DecodePassword("!!!!"), "");
}

TEST(Passwords, KeyIsASettingWithTheOldDefault) {
    EXPECT_EQ(PasswordEncodingKey(), "{mobr}");
    const std::string withDefault = EncodePassword("letmein");
    SetPasswordEncodingKey("{abcd}");
    EXPECT_NE(EncodePassword("letmein"), withDefault);
    EXPECT_NE(DecodePassword(withDefault), "letmein");
    SetPasswordEncodingKey("");
    EXPECT_EQ(DecodePassword(withDefault), "letmein");
}

TEST(Passwords, OptionsPasswordIsDecodedOnlyWhenFlagged) {
    const std::string stored = EncodePassword("admin");
    EXPECT_EQ(GetOptionsPassword(stored, true), "admin");
    EXPECT_EQ(GetOptionsPassword(stored, false), stored);  // looks like Base64, taken as is
    EXPECT_EQ(GetOptionsPassword("", true), "");
}

}  // namespace

namespace {

// The limit is the longest password whose stored text still fits the column: one
// character more would be cut when stored and no longer decode.
TEST(Passwords, MaxStoredLengthIsTheLongestPasswordWhoseStoredTextFits) {
    for (int width : {12, 20, 24, 40, 250}) {
        SCOPED_TRACE(width);
        const int n = MaxStoredPasswordLength(width);
        ASSERT_GT(n, 0);
        const std::string fits(static_cast<size_t>(n), 'x');
        EXPECT_LE(EncodePassword(fits).size(), static_cast<size_t>(width));
        EXPECT_GT(EncodePassword(fits + "x").size(), static_cast<size_t>(width));
    }
    EXPECT_EQ(MaxStoredPasswordLength(40), 23);
    EXPECT_EQ(MaxStoredPasswordLength(11), 0);
    EXPECT_GT(MaxStoredPasswordLength(0), 1000);
}

TEST(Passwords, RoundTripFailsOnlyForCharactersWithoutStoredForm) {
    EXPECT_TRUE(PasswordRoundTrips("Se7ret \xE2\x82\xAC\xC3\xA9"));  // euro sign and e acute are stored
    EXPECT_TRUE(PasswordRoundTrips(""));
    EXPECT_FALSE(PasswordRoundTrips("\xE4\xB8\xAD"));  // a CJK character has no stored form
}

}  // namespace
