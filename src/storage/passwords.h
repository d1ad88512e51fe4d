// Stored-password encoding: every password the server keeps (settings file, options table)
// is stored as Base64 of Blowfish-ECB over the Windows-1252 bytes with 1-8 padding bytes,
// readable by the stored values of earlier installations.
#pragma once

#include <string>

namespace kv {

// The installation's encoding key: $KV_PASSWORD_KEY when set, else "{mobr}", the key every
// stored value so far was written with. SetPasswordEncodingKey overrides both ("" resets).
std::string PasswordEncodingKey();
void SetPasswordEncodingKey(const std::string& key);

// Plain UTF-8 password to its stored text; "" stays "".
std::string EncodePassword(const std::string& password);
// Stored text to the password (UTF-8). Never throws: text that is not an encoding yields
// an unusable value, often "".
std::string DecodePassword(const std::string& stored);

// The most characters a password may have so that its stored text fits a column `width`
// characters wide (a column cuts what it stores, which would spoil the encoding); a width
// of 0 or less means no limit.
int MaxStoredPasswordLength(int width);
// True when the password reads back unchanged from its stored text: every character has a
// stored form (Windows-1252) and nothing else alters it.
bool PasswordRoundTrips(const std::string& password);

// The administrator password from the options row's two columns.
std::string GetOptionsPassword(const std::string& optsPassword, bool optsPassEncrypted);

}  // namespace kv
