// Key material and credential formats: the cookie signing key file, signed
// session cookies, bcrypt password hashes, API token plaintexts and digests,
// and generated passwords. Random bytes come from OpenSSL's CSPRNG.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovix::auth {

// Prefix of every API token plaintext: the product word, "t" and "_".
inline constexpr std::string_view kTokenPrefix = "ovixt_";
inline constexpr int kBcryptCost = 10;
inline constexpr size_t kMinPasswordLength = 8;

// Reads the signing key (any file of 32 bytes or more, used whole); creates a
// 32-byte key with mode 0600 (and its directory) when the file is missing.
Result<std::string> LoadOrCreateSecret(const std::string& path);

// "<sessionID>.<base64url(HMAC-SHA256(key, sessionID))>".
std::string SignCookieValue(std::string_view session_id, std::string_view key);
// The session ID of a cookie value whose signature holds (constant-time).
Result<std::string> VerifyCookieValue(std::string_view value, std::string_view key);

// bcrypt at cost 10 in its standard text form; refuses passwords shorter than
// 8 bytes ("password too short: need ≥8 chars") and longer than 72.
Result<std::string> HashPassword(std::string_view password);
// Nil when password matches hash; ErrInvalidPassword on a mismatch.
Error VerifyPassword(std::string_view hash, std::string_view password);

// base64url of 16 random bytes (22 characters).
Result<std::string> GeneratePassword();
// base64url of 32 random bytes (43 characters).
Result<std::string> GenerateSessionID();
// base64url of 24 random bytes (32 characters), without the prefix.
Result<std::string> GenerateTokenSecret();
// base64url of SHA-256 of the whole plaintext (43 characters).
std::string HashToken(std::string_view plaintext);

// n bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace ovix::auth
