// HTTP Digest authentication (RFC 2617, MD5) as a transport over another.
//
// The challenge of a 401 is cached for the life of the transport, so later
// requests carry their Authorization at once with a growing nonce count. A
// request refused with the cached nonce (stale or not) is probed again without
// its body, and the new challenge is answered once; a second 401 is returned
// as it is. One transport belongs to one task at a time; nothing is locked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "httpclient/client.h"

namespace ovix::httpclient {

struct DigestChallenge {
  std::string realm, nonce, qop, opaque;
  bool stale = false;
};

// Parses a WWW-Authenticate value offering Digest. Errors: "server did not
// offer Digest auth", "missing realm or nonce in challenge". A qop list
// holding "auth" becomes "auth"; any other qop text is kept (and the
// response is then computed without qop).
Result<DigestChallenge> ParseDigestChallenge(std::string_view header);

// The Authorization value for one request (nc and cnonce given, so the
// result can be checked against known answers).
std::string DigestAuthorization(const DigestChallenge& ch, std::string_view user,
                                std::string_view pass, std::string_view method,
                                std::string_view uri, uint64_t nc, std::string_view cnonce);

class DigestTransport : public Transport {
 public:
  DigestTransport(Transport& base, std::string user, std::string pass)
      : base_(base), user_(std::move(user)), pass_(std::move(pass)) {}

  Error Do(const ContextPtr& ctx, const Request& req, ResponseHandler& h) override;
  using Transport::Fetch;

  // The nonce count of the cached challenge (requests answered with it).
  uint64_t nonce_count() const { return nc_; }

 private:
  // The Authorization value for req with the cached challenge; nc grows.
  Result<std::string> Authorize(const Request& req);

  Transport& base_;
  std::string user_, pass_;
  DigestChallenge ch_;
  uint64_t nc_ = 0;
};

}  // namespace ovix::httpclient
