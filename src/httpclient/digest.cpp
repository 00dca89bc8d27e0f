/*
 * Answers HTTP Digest challenges around another transport: free functions turn a challenge and a
 * request into an Authorization value, and Do decides what to send and when. A cached challenge is
 * tried first; without one, or after a 401, a bodiless probe fetches a challenge, which is parsed,
 * stored and answered. Small response handlers stand between the base transport and the caller to
 * keep intermediate answers hidden. The challenge and its nonce count outlive a call and change
 * together: a new challenge sets the count back to zero.
 */
#include "httpclient/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "base/strings.h"

namespace ovix::httpclient {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

std::string MD5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return Hex(md, len);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out.push_back(':');
    out.append(p);
  }
  return out;
}

// A 401 is kept from the caller: its challenge is taken and its body read
// away (up to 64 KiB, so the connection can be reused). Anything else goes
// to the caller's handler.
class ChallengeCatcher : public ResponseHandler {
 public:
  explicit ChallengeCatcher(ResponseHandler& next) : next_(next) {}
  bool OnHead(const ResponseHead& head) override {
    if (head.status != 401) return next_.OnHead(head);
    unauthorized = true;
    for (const auto& [k, v] : head.headers) {
      if (strings::ToLower(k) != "www-authenticate") continue;
      // The first challenge is a fallback, replaced at most once by a Digest one: Basic then
      // Digest ends with Digest, and so does Digest then Basic.
      if (challenge.empty() || (!strings::ToLower(challenge).starts_with("digest ") &&
                                strings::ToLower(v).starts_with("digest "))) {
        challenge = v;
      }
    }
    return true;
  }
  bool OnData(std::string_view chunk) override {
    if (!unauthorized) return next_.OnData(chunk);
    drained += chunk.size();
    // Exactly 65536 bytes still pass; one more stops the transfer, and overflow lets Outcome tell
    // this abort from others.
    if (drained > 64 * 1024) {
      overflow = true;
      return false;
    }
    return true;
  }
  // The transfer's outcome seen through the catcher: a 401 whose body was
  // too long to drain still carried its challenge.
  Error Outcome(const Error& e) const {
    if (unauthorized && overflow && Error::Is(e, ErrAborted)) return {};
    return e;
  }

  bool unauthorized = false;
  bool overflow = false;
  size_t drained = 0;
  std::string challenge;

 private:
  ResponseHandler& next_;
};

// Reads an answer away (up to 64 KiB).
class SwallowAll : public ResponseHandler {
 public:
  bool OnHead(const ResponseHead&) override { return true; }
  bool OnData(std::string_view chunk) override { return (drained_ += chunk.size()) <= 64 * 1024; }

 private:
  size_t drained_ = 0;
};

// Works on a copy, so req stays without the header and Do can use it again for the probe.
Request WithHeader(const Request& req, std::string value) {
  Request r = req;
  r.headers.emplace_back("Authorization", std::move(value));
  return r;
}

}  // namespace

Result<DigestChallenge> ParseDigestChallenge(std::string_view header) {
  if (header.size() < 7 || strings::ToLower(std::string(header.substr(0, 7))) != "digest ") {
    return Fail("server did not offer Digest auth");
  }
  std::string_view s = header.substr(7);
  DigestChallenge ch;
  std::string qop;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) i++;
    auto eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = strings::ToLower(strings::Trim(s.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    // A quoted value may hold commas, as in qop="auth,auth-int", so it ends at the closing quote;
    // without one it runs to the end of the header.
    if (i < s.size() && s[i] == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') {
        if (s[j] == '\\' && j + 1 < s.size()) j++;  // the escape stays in the value
        j++;
      }
      value = std::string(s.substr(i + 1, j - i - 1));
      i = j < s.size() ? j + 1 : j;
    } else {
      auto comma = s.find(',', i);
      size_t end = comma == std::string_view::npos ? s.size() : comma;
      value = strings::Trim(s.substr(i, end - i));
      i = end;
    }
    if (key == "realm")
      ch.realm = value;
    else if (key == "nonce")
      ch.nonce = value;
    else if (key == "qop")
      qop = value;
    else if (key == "opaque")
      ch.opaque = value;
    else if (key == "stale")
      ch.stale = strings::ToLower(value) == "true";
  }
  // Authorize and Do take an empty realm or nonce to mean that nothing is cached, so a challenge
  // lacking either must not get through.
  if (ch.realm.empty() || ch.nonce.empty()) return Fail("missing realm or nonce in challenge");
  ch.qop = qop;
  if (qop.find(',') != std::string::npos) {
    size_t start = 0;
    // Items are compared whole: in "auth-int, auth" the first ends at 8 and fails, then start is 9
    // and " auth" trims to a match. The last item sets start to size + 1, which ends the loop.
    while (start <= qop.size()) {
      auto comma = qop.find(',', start);
      size_t end = comma == std::string::npos ? qop.size() : comma;
      if (strings::Trim(std::string_view(qop).substr(start, end - start)) == "auth") {
        ch.qop = "auth";
        break;
      }
      start = end + 1;
    }
  }
  return ch;
}

std::string DigestAuthorization(const DigestChallenge& ch, std::string_view user,
                                std::string_view pass, std::string_view method,
                                std::string_view uri, uint64_t nc, std::string_view cnonce) {
  // At least eight hex digits are printed: 10 becomes "0000000a". The buffer holds the 16 digits
  // of the largest count and the terminator.
  char nc_text[17];
  std::snprintf(nc_text, sizeof nc_text, "%08llx", static_cast<unsigned long long>(nc));
  const std::string ha1 = MD5Hex(Join({user, ch.realm, pass}));
  const std::string ha2 = MD5Hex(Join({method, uri}));
  const bool qop = ch.qop == "auth";
  // The count and cnonce hashed here must be the very texts sent below, or the server computes a
  // different response.
  const std::string response = qop ? MD5Hex(Join({ha1, ch.nonce, nc_text, cnonce, "auth", ha2}))
                                   : MD5Hex(Join({ha1, ch.nonce, ha2}));
  std::string out = "Digest username=\"" + std::string(user) + "\", realm=\"" + ch.realm +
                    "\", nonce=\"" + ch.nonce + "\", uri=\"" + std::string(uri) +
                    "\", response=\"" + response + "\"";
  if (!ch.opaque.empty()) out += ", opaque=\"" + ch.opaque + "\"";
  if (qop)
    out += ", qop=auth, nc=" + std::string(nc_text) + ", cnonce=\"" + std::string(cnonce) + "\"";
  return out;
}

Result<std::string> DigestTransport::Authorize(const Request& req) {
  if (ch_.realm.empty()) return Fail("no cached challenge");
  unsigned char raw[8];
  // Drawn before the count moves, so a failure here uses up no nonce count; the first answer to a
  // challenge carries 1.
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("digest: no random bytes for the cnonce");
  nc_++;
  return DigestAuthorization(ch_, user_, pass_, req.method, RequestURI(req.url), nc_,
                             Hex(raw, sizeof raw));
}

Error DigestTransport::Do(const ContextPtr& ctx, const Request& req, ResponseHandler& h) {
  // The body is held in memory, so a request can be sent again as it is.
  if (!ch_.nonce.empty()) {
    auto auth = Authorize(req);
    if (!auth) return auth.error();
    ChallengeCatcher c(h);
    // After a 401 control falls through to the probe with nothing shown to h; any other answer has
    // already reached h through the catcher.
    if (Error e = c.Outcome(base_.Do(ctx, WithHeader(req, *auth), c))) return e;
    if (!c.unauthorized) return {};
  }
  // Probe without the body for a (fresh) challenge. A request with a body
  // never takes the probe's answer as its own: a server that asks for no
  // authentication gets the request again, body and all (else a PUT would
  // be reported done without its document ever sent).
  Request probe = req;
  probe.body.clear();
  const bool has_body = !req.body.empty();
  SwallowAll swallow;
  // Without a body the probe is the real request, so its answer may go straight to h; with one, h
  // must not see it.
  ChallengeCatcher c(has_body ? static_cast<ResponseHandler&>(swallow) : h);
  if (Error e = c.Outcome(base_.Do(ctx, probe, c))) {
    // The abort let through here is SwallowAll reaching its limit on an answer that was not a 401,
    // which is enough to know that no challenge was made.
    if (!(has_body && !c.unauthorized && Error::Is(e, ErrAborted))) return e;
  }
  if (!c.unauthorized) return has_body ? base_.Do(ctx, req, h) : Error{};
  auto ch = ParseDigestChallenge(c.challenge);
  if (!ch) return Error::Wrap("digest", ch.error());
  ch_ = *ch;
  nc_ = 0;
  auto auth = Authorize(req);
  if (!auth) return auth.error();
  return base_.Do(ctx, WithHeader(req, *auth), h);
}

}  // namespace ovix::httpclient
