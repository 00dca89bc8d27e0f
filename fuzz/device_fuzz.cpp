// The parsers of what a camera's vendor interface sends: the multipart alert
// stream (fed in pieces cut where the input says), the alarm documents, Digest
// challenges and RFC 3339 times. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "device/hikvision.h"
#include "device/multipart.h"
#include "httpclient/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto now = std::chrono::system_clock::now();
  switch (mode % 4) {
    case 0: {
      // Multipart: small limits so the bounds are reached; the second byte
      // sets the piece size.
      ovix::device::MultipartReader r("boundary", 512);
      size_t piece = in.empty() ? 1 : static_cast<uint8_t>(in[0]) % 64 + 1;
      for (size_t at = 0; at < in.size(); at += piece) {
        ovix::Error e = r.Feed(in.substr(at, piece), [&](ovix::device::MultipartPart&& p) {
          if (p.body.size() > 512) __builtin_trap();
          (void)ovix::device::hikvision::ParseAlertXML(p.body, now);
          return ovix::Error{};
        });
        if (e) break;
      }
      (void)r.End();
      break;
    }
    case 1:
      (void)ovix::device::hikvision::ParseAlertXML(in, now);
      break;
    case 2: {
      auto ch = ovix::httpclient::ParseDigestChallenge(in);
      if (ch) (void)ovix::httpclient::DigestAuthorization(*ch, "u", "p", "GET", "/", 1, "00");
      break;
    }
    case 3: {
      auto t = ovix::timefmt::ParseRFC3339(in);
      if (t) (void)ovix::timefmt::FormatRFC3339(*t);
      break;
    }
  }
  return 0;
}
