// Blowfish comes from libcrypto's low-level API: EVP offers it only through the legacy
// provider, and the block cipher itself is all the stored format needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "storage/passwords.h"

#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/codepage.h"

namespace kv {
namespace {

std::mutex keyMutex;
std::string keyOverride;

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 as the stored values were read: a length that is not a multiple of 4 gives
// nothing; decoding stops at the first character outside the alphabet and keeps the bytes
// completed before it.
std::string base64Decode(const std::string& text) {
    std::string out;
    if (text.size() % 4 != 0) return out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

void setKey(BF_KEY& key) {
    const std::string k = PasswordEncodingKey();
    BF_set_key(&key, static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(k.data()));
}

}  // namespace

std::string PasswordEncodingKey() {
    {
        std::lock_guard<std::mutex> lock(keyMutex);
        if (!keyOverride.empty()) return keyOverride;
    }
    if (const char* env = std::getenv("KV_PASSWORD_KEY"); env && *env) return env;
    return "{mobr}";
}

void SetPasswordEncodingKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(keyMutex);
    keyOverride = key;
}

std::string EncodePassword(const std::string& password) {
    if (password.empty()) return {};
    std::string bytes = utf8ToWindows1252(password);
    const size_t pad = 8 - bytes.size() % 8;
    bytes.append(pad, static_cast<char>(pad));
    BF_KEY key;
    setKey(key);
    std::vector<unsigned char> enc(bytes.size());
    for (size_t i = 0; i < bytes.size(); i += 8)
        BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(bytes.data()) + i, enc.data() + i, &key, BF_ENCRYPT);
    std::string out(4 * ((enc.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), enc.data(), static_cast<int>(enc.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string DecodePassword(const std::string& stored) {
    if (stored.empty()) return {};
    std::string bytes = base64Decode(stored);
    if (bytes.size() >= 8) {
        BF_KEY key;
        setKey(key);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            unsigned char* block = reinterpret_cast<unsigned char*>(bytes.data()) + i;
            BF_ecb_encrypt(block, block, &key, BF_DECRYPT);
        }
    }
    if (!bytes.empty()) {
        const auto n = static_cast<unsigned char>(bytes.back());
        if (n >= 1 && n <= 8 && n <= bytes.size()) {
            bool padded = true;
            for (size_t i = bytes.size() - n; i < bytes.size(); ++i)
                padded = padded && static_cast<unsigned char>(bytes[i]) == n;
            if (padded) bytes.resize(bytes.size() - n);
        }
    }
    return windows1252ToUtf8(bytes);
}

int MaxStoredPasswordLength(int width) {
    if (width <= 0) return std::numeric_limits<int>::max();
    // n characters pad to the next multiple of 8 bytes; Base64 makes 4 characters of 3 bytes.
    const auto stored = [](int n) { return 4 * (((n / 8 + 1) * 8 + 2) / 3); };
    int n = 0;
    while (stored(n + 1) <= width) ++n;
    return n;
}

bool PasswordRoundTrips(const std::string& password) {
    return DecodePassword(EncodePassword(password)) == password;
}

std::string GetOptionsPassword(const std::string& optsPassword, bool optsPassEncrypted) {
    return optsPassEncrypted ? DecodePassword(optsPassword) : optsPassword;
}

}  // namespace kv
