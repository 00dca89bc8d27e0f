/*
 * Makes and checks the values that prove who a caller is: signed cookies, bcrypt hashes, API token
 * digests and the random text behind sessions, tokens and generated passwords. Signing and
 * verifying a cookie share one HMAC helper, and hashing and verifying a password share one crypt
 * wrapper, so the two sides of each pair stay in step. The signing key is loaded or created here
 * but kept by the caller, who passes it to each call. The only state held between calls is the
 * HMAC algorithm handle and each thread's keyed context.
 */
#include "auth/credentials.h"

#include <crypt.h>
#include <errno.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "auth/store.h"
#include "base/encoding.h"
#include "base/files.h"

namespace ovix::auth {
namespace {

constexpr size_t kSecretBytes = 32;
constexpr size_t kBcryptMaxLength = 72;

// HMAC-SHA256 with a per-thread context that keeps the last key set up: a
// cookie check then costs the hashing alone, not the algorithm lookup and
// key schedule of a one-shot HMAC() (which were most of it).
std::string HMACSHA256(std::string_view key, std::string_view data) {
  struct Keyed {
    EVP_MAC_CTX* ctx = nullptr;
    std::string key;
    // Runs at thread exit; freeing a null context does nothing.
    ~Keyed() { EVP_MAC_CTX_free(ctx); }
  };
  // Fetched once, on the first call from any thread. If that fails, the null handle stays and each
  // later call returns an empty MAC.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local Keyed k;
  bool ok = mac != nullptr;
  if (ok && !k.ctx) ok = (k.ctx = EVP_MAC_CTX_new(mac)) != nullptr;
  if (ok && k.key != key) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    // Forgotten before the setup and stored again only after it succeeds, so a failed setup cannot
    // pass for a keyed context on the next call.
    k.key.clear();
    ok = EVP_MAC_init(k.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                      params) == 1;
    if (ok) k.key = key;
  } else if (ok) {
    // A null key tells OpenSSL to start a new message under the key the context already holds.
    ok = EVP_MAC_init(k.ctx, nullptr, 0, nullptr) == 1;  // same key again
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  ok = ok &&
       EVP_MAC_update(k.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
           1 &&
       EVP_MAC_final(k.ctx, out, &len, sizeof out) == 1;
  // The context's state is unknown after a failure; clearing the key forces a full setup next
  // time.
  if (!ok) k.key.clear();
  // A failure yields an empty MAC, which never matches a signature.
  return ok ? std::string(reinterpret_cast<const char*>(out), len) : std::string();
}

Result<std::string> RandomBase64URL(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return encoding::Base64URLEncode(*bytes);
}

// crypt_rn with its 32 KiB scratch area on the heap. nullopt on failure.
std::optional<std::string> Crypt(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  // A string_view need not end in a NUL, which crypt_rn relies on, hence the copy.
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // A failed call returns NULL or a string starting with '*'.
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

}  // namespace

// The result is raw binary and may contain NUL bytes. RAND_bytes takes an int count, so n must fit
// in one; the callers in this file ask for 16 to 32.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Error::New("crypto/rand: random source failed"));
  }
  return out;
}

Result<std::string> LoadOrCreateSecret(const std::string& path) {
  auto data = files::ReadAll(path);
  if (data) {
    // A short file is refused, not replaced: an existing key is never overwritten here.
    if (data->size() < kSecretBytes) {
      return Fail(
          Error::New(fmt::format("auth: secret at {} too short ({} bytes)", path, data->size())));
    }
    return *data;
  }
  std::error_code ec;
  // A new key is made only when the path is known to be absent. An unreadable file, or an
  // existence check that itself fails, ends in the read error below, because a fresh key would
  // invalidate the cookies signed with the old one.
  if (!std::filesystem::exists(path, ec) && !ec) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent path, so there is no directory to make.
    if (!dir.empty()) {
      if (Error e = files::MakeDirs(dir, 0755))
        return Fail(Error::Wrap("auth: mkdir secret dir", e));
    }
    auto key = RandomBytes(kSecretBytes);
    if (!key) return Fail(Error::Wrap("auth: rand", key.error()));
    // Written whole or not at all: a torn key file would lock every session out.
    if (Error e = files::WriteAtomic(path, *key, 0600)) {
      return Fail(Error::Wrap("auth: write secret", e));
    }
    return *key;
  }
  return Fail(Error::Wrap("auth: read secret", data.error()));
}

// A session ID from GenerateSessionID is base64url and so has no dot, which lets VerifyCookieValue
// split at the first one. The 32-byte MAC adds 43 characters, so a 43-character ID gives a cookie
// value of 87.
std::string SignCookieValue(std::string_view session_id, std::string_view key) {
  std::string out(session_id);
  out += '.';
  out += encoding::Base64URLEncode(HMACSHA256(key, session_id));
  return out;
}

Result<std::string> VerifyCookieValue(std::string_view value, std::string_view key) {
  size_t dot = value.find('.');
  // Both halves must be non-empty: "abc", ".sig" and "abc." are all malformed.
  if (dot == std::string_view::npos || dot == 0 || dot == value.size() - 1) {
    return Fail(Error::New("auth: malformed cookie"));
  }
  std::string_view id = value.substr(0, dot);
  auto sig = encoding::Base64URLDecode(value.substr(dot + 1));
  if (!sig) return Fail(Error::New("auth: malformed cookie signature"));
  std::string want = HMACSHA256(key, id);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return Fail(Error::New("auth: cookie signature mismatch"));
  }
  return std::string(id);
}

Result<std::string> HashPassword(std::string_view password) {
  // Lengths are in bytes: four two-byte UTF-8 characters reach the minimum of 8.
  if (password.size() < kMinPasswordLength) {
    return Fail(Error::New(fmt::format("password too short: need ≥{} chars", kMinPasswordLength)));
  }
  // bcrypt uses only the first 72 bytes, so a longer password would match anything sharing that
  // prefix.
  if (password.size() > kBcryptMaxLength) {
    return Fail(Error::New("bcrypt: password length exceeds 72 bytes"));
  }
  // The C interface ends a password at its first NUL; hashing only that
  // prefix would let a shorter password in.
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error::New("bcrypt: password contains a NUL byte"));
  }
  // bcrypt's salt is 16 bytes; a new one per call gives equal passwords different hashes.
  auto salt_bytes = RandomBytes(16);
  if (!salt_bytes) return Fail(Error::Wrap("bcrypt", salt_bytes.error()));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, salt_bytes->data(),
                       static_cast<int>(salt_bytes->size()), setting, sizeof setting) == nullptr) {
    return Fail(Error::New(fmt::format("bcrypt: gensalt: {}", std::strerror(errno))));
  }
  auto hash = Crypt(password, setting);
  if (!hash) return Fail(Error::New("bcrypt: hashing failed"));
  return *hash;
}

Error VerifyPassword(std::string_view hash, std::string_view password) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') {
    return Error::New("bcrypt: not a bcrypt hash");  // never another crypt scheme
  }
  if (password.find('\0') != std::string_view::npos) return ErrInvalidPassword;
  // The stored hash doubles as the setting, since it carries its own cost and salt. Hashes made at
  // another cost therefore still verify after kBcryptCost changes.
  std::string setting(hash);
  auto got = Crypt(password, setting.c_str());
  if (!got) return Error::New("bcrypt: invalid hash");
  if (got->size() != hash.size() || CRYPTO_memcmp(got->data(), hash.data(), hash.size()) != 0) {
    return ErrInvalidPassword;
  }
  return {};
}

Result<std::string> GeneratePassword() { return RandomBase64URL(16); }
Result<std::string> GenerateSessionID() { return RandomBase64URL(32); }
Result<std::string> GenerateTokenSecret() { return RandomBase64URL(24); }

// Unsalted on purpose of lookup: the same token must give the same digest each time, as the
// service finds tokens by it.
std::string HashToken(std::string_view plaintext) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), digest);
  return encoding::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace ovix::auth
