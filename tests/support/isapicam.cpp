/*
 * Runs a simulated ISAPI camera on a loopback port: an acceptor thread gives each connection its
 * own thread, which parses requests, checks Digest credentials and answers with stills, clock
 * documents or a scripted multipart alert stream. A request passes from Serve through ParseHead to
 * Handle, and is recorded before its final answer goes out. The test's setters and getters and the
 * serving threads meet in Impl, where mu guards the shared state and cv wakes both sleepers on
 * stop and waiters on a new alert connection. Shutdown depends on its order: set stop, wake, end
 * the acceptor, then shut down and join the connections.
 */
#include "support/isapicam.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>

#include "base/context.h"
#include "base/encoding.h"
#include "proc/proc.h"
#include "support/httpclient.h"
#include "support/tempdir.h"

namespace ovix::testing {
namespace {

// Serve answers 431 above this; the blank line that ends the head counts towards it.
constexpr size_t kMaxHead = 64 * 1024;
// A body of exactly this size is accepted; a larger Content-Length gets 413.
constexpr size_t kMaxBody = 1024 * 1024;
// Counts the entries in conns that are not yet reaped, so the 65th concurrent client gets 503.
constexpr size_t kMaxConnections = 64;
// The oldest nonce is evicted first. An evicted nonce is unknown to CheckAuth and so is denied,
// not reported as stale.
constexpr size_t kMaxNonces = 1024;
constexpr size_t kMaxRecorded = 16384;
// With stream 3 as the highest, the largest channel number PictureChannel takes is 9903.
constexpr int kMaxChannel = 99;

// CheckAuth compares this with a lower-cased client response, so the hex digits have to be lower
// case.
std::string MD5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and tabs only; line breaks stay in the text.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// False for the empty string, so a numeric conversion after it finds a digit. Callers still have
// to bound the length against overflow.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      // Tests may set arbitrary status numbers through SetPictureAnswer and SetPutStatus, so
      // unlisted ones still need a phrase.
      return "Status";
  }
}

// extra_headers goes in verbatim, so each line in it must end with CRLF. Content-Length is sent
// even for an empty body, because a keep-alive client has no other way to find the end of the
// answer.
std::string ResponseText(int status, const std::string& content_type, const std::string& body,
                         bool keep_alive, const std::string& extra_headers = "") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  r += extra_headers;
  if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// Handle uses code 1 for success, 3 for a PUT failure forced by the test and 4 for a time document
// that does not parse.
std::string ResponseStatusXML(const std::string& url, int code, const std::string& text,
                              const std::string& sub) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<ResponseStatus version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\r\n"
         "<requestURL>" +
         url + "</requestURL>\r\n<statusCode>" + std::to_string(code) +
         "</statusCode>\r\n<statusString>" + text + "</statusString>\r\n<subStatusCode>" + sub +
         "</subStatusCode>\r\n</ResponseStatus>\r\n";
}

// The parameters of a "Digest k=v, k="v"" header; keys lower-cased. nullopt
// when the scheme is not Digest or the list is malformed.
std::optional<std::map<std::string, std::string>> DigestParams(const std::string& header) {
  if (header.size() < 7 || Lower(header.substr(0, 7)) != "digest ") return std::nullopt;
  std::map<std::string, std::string> out;
  size_t i = 7;
  const size_t n = header.size();
  // Each pass takes one key=value pair. For username="a\"b", nc=00000001 the map gets username a"b
  // and nc 00000001.
  for (;;) {
    while (i < n && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    if (i >= n) break;
    size_t eq = header.find('=', i);
    if (eq == std::string::npos) return std::nullopt;
    std::string key = Lower(Trim(header.substr(i, eq - i)));
    if (key.empty()) return std::nullopt;
    i = eq + 1;
    while (i < n && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::string value;
    // A quoted value is read character by character so that a comma inside it does not end it; a
    // backslash takes the next character literally.
    if (i < n && header[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = header[i++];
        if (c == '\\' && i < n) {
          value += header[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // i is left on the comma, which the separator skip of the next pass consumes.
      size_t end = header.find(',', i);
      if (end == std::string::npos) end = n;
      value = Trim(header.substr(i, end - i));
      i = end;
    }
    // When a key is repeated, the last value wins.
    out[key] = value;
  }
  return out;
}

// "CST-1:00:00" -> +3600 (POSIX zones count west of Greenwich as positive).
// Unknown forms count as UTC.
int ZoneOffsetSeconds(const std::string& zone) {
  size_t i = 0;
  while (i < zone.size() && std::isalpha(static_cast<unsigned char>(zone[i]))) ++i;
  // Without a sign the hours count as positive, so west: "EST5" gives -18000.
  int sign = 1;
  if (i < zone.size() && (zone[i] == '+' || zone[i] == '-')) {
    sign = zone[i] == '-' ? -1 : 1;
    ++i;
  }
  int parts[3] = {0, 0, 0};
  // Reads up to three fields of at most two digits, where only the hours are required. "CST-5:30"
  // yields 5, 30, 0 and, with sign -1, +19800. Text after the last field is ignored.
  for (int k = 0; k < 3; ++k) {
    size_t start = i;
    while (i < zone.size() && std::isdigit(static_cast<unsigned char>(zone[i])) && i - start < 2)
      parts[k] = parts[k] * 10 + (zone[i++] - '0');
    if (i == start) {
      if (k == 0) return 0;
      break;
    }
    if (i >= zone.size() || zone[i] != ':') break;
    ++i;
  }
  return -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

std::string FormatLocal(std::chrono::system_clock::time_point instant, int zone_offset_s) {
  // Shifts the instant by the offset and then breaks it down as UTC, so the time zone of the test
  // process has no influence. Instant 0 with offset 19800 prints as 1970-01-01T05:30:00+05:30.
  time_t t = std::chrono::system_clock::to_time_t(instant) + zone_offset_s;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  int off_min = std::abs(zone_offset_s) / 60;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                zone_offset_s < 0 ? '-' : '+', off_min / 60, off_min % 60);
  return buf;
}

// An RFC 3339 time ("2026-12-16T11:00:00+01:00", "...Z", fractions
// allowed); without an offset it is read in the zone given.
std::optional<time_t> ParseRFC3339(const std::string& s, int zone_offset_s) {
  // Gives nullopt unless the whole range exists and is digits, so std::stoi cannot throw; the
  // widest field is four digits.
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    if (at + len > s.size() || !AllDigits(std::string_view(s).substr(at, len))) return std::nullopt;
    return std::stoi(s.substr(at, len));
  };
  // 19 is the length of the fixed part up to the seconds; checking it first makes the indexing
  // below valid.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  size_t i = 19;
  // A fraction needs at least one digit and is then dropped, since the result has whole seconds:
  // 11:00:00.9 equals 11:00:00.
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return std::nullopt;
  }
  int offset = zone_offset_s;
  if (i < s.size()) {
    // Either suffix must end the string exactly; a numeric one such as "+01:00" is six characters
    // with its colon at position three.
    if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
      offset = 0;
    } else if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
      auto oh = num(i + 1, 2), om = num(i + 4, 2);
      if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
      offset = (s[i] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    } else {
      return std::nullopt;
    }
  }
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  // timegm reads the fields as UTC, so taking the offset off gives the instant: 11:00:00+01:00
  // becomes 10:00:00 UTC.
  return ::timegm(&tm) - offset;
}

// The text of the first <tag>...</tag>, nullopt when absent.
std::optional<std::string> Element(const std::string& doc, const std::string& tag) {
  // A plain text search, not an XML parser: an opening tag with attributes or a namespace prefix
  // does not match.
  auto open = doc.find("<" + tag + ">");
  if (open == std::string::npos) return std::nullopt;
  auto start = open + tag.size() + 2;
  auto close = doc.find("</" + tag + ">", start);
  if (close == std::string::npos) return std::nullopt;
  return Trim(doc.substr(start, close - start));
}

// Content-Length covers the body alone. The CRLF after the body belongs to the delimiter that
// comes next.
std::string EncodePart(const std::string& boundary, const AlertStep& step) {
  return "--" + boundary + "\r\nContent-Type: " + step.content_type +
         "\r\nContent-Length: " + std::to_string(step.body.size()) + "\r\n\r\n" + step.body +
         "\r\n";
}

// Keeps headers in arrival order, duplicates included; lookups take the first match and need a
// lower-case name.
struct CamRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  // Tells an absent header from an empty one, which Header cannot, as it returns "" for both.
  bool Has(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return h.first == name; });
  }
};

// Parses the head (without the final CRLF CRLF); false when malformed.
bool ParseHead(const std::string& head, CamRequest* req) {
  // With no CRLF the head is a request line alone: eol is npos and substr takes everything.
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  // The request line must hold exactly two spaces, so a third one is malformed.
  if (sp1 == std::string::npos || sp2 == std::string::npos ||
      line.find(' ', sp2 + 1) != std::string::npos)
    return false;
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req->version = line.substr(sp2 + 1);
  // Only targets that start with a slash pass; "*" and absolute URLs are refused.
  if (req->method.empty() || req->target.empty() || req->target[0] != '/' ||
      (req->version != "HTTP/1.1" && req->version != "HTTP/1.0"))
    return false;
  for (char c : req->method)
    if (!std::isupper(static_cast<unsigned char>(c))) return false;
  size_t at = eol == std::string::npos ? head.size() : eol + 2;
  while (at < head.size()) {
    size_t next = head.find("\r\n", at);
    if (next == std::string::npos) next = head.size();
    std::string h = head.substr(at, next - at);
    at = next + 2;
    size_t colon = h.find(':');
    // Refuses an empty name, a line without a colon, and a leading blank, which would be a folded
    // continuation line.
    if (colon == 0 || colon == std::string::npos || h[0] == ' ' || h[0] == '\t') return false;
    std::string name = h.substr(0, colon);
    // A blank before the colon, as in "Host : x", is malformed too.
    if (name.find_first_of(" \t") != std::string::npos) return false;
    req->headers.emplace_back(Lower(name), Trim(h.substr(colon + 1)));
  }
  return true;
}

}  // namespace

std::string AlertXML(const std::string& event_type, const std::string& state, int channel,
                     const std::string& date_time, int dyn_channel) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<EventNotificationAlert version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\r\n"
      "<ipAddress>127.0.0.1</ipAddress>\r\n"
      "<portNo>80</portNo>\r\n"
      "<protocol>HTTP</protocol>\r\n"
      "<macAddress>44:19:b6:00:00:01</macAddress>\r\n"
      "<channelID>" +
      std::to_string(channel) + "</channelID>\r\n";
  // Zero leaves the element out altogether instead of sending a 0.
  if (dyn_channel != 0) x += "<dynChannelID>" + std::to_string(dyn_channel) + "</dynChannelID>\r\n";
  x += "<dateTime>" + date_time +
       "</dateTime>\r\n"
       "<activePostCount>1</activePostCount>\r\n"
       "<eventType>" +
       event_type + "</eventType>\r\n<eventState>" + state + "</eventState>\r\n<eventDescription>" +
       event_type + " alarm</eventDescription>\r\n</EventNotificationAlert>\r\n";
  return x;
}

// State shared by the acceptor, the serving threads and the public methods. owner and opts are set
// before the acceptor starts and do not change afterwards, so they are read without mu. NewNonce,
// Sleep, Record and TimeXML lock mu themselves and must not be called with it held.
struct IsapiCam::Impl {
  // Lives behind a unique_ptr so the pointer its thread holds stays valid while the list changes.
  struct Conn {
    int fd = -1;  // -1 once the serving thread closed it (under mu)
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // last_nc is the highest request count accepted so far; starting at 0, it makes the first
  // acceptable count 1.
  struct Nonce {
    std::chrono::steady_clock::time_point issued;
    uint64_t generation = 0;
    int64_t last_nc = 0;
  };
  struct PictureAnswer {
    int status = 0;
    std::string content_type, body;
    int delay_ms = 0;
  };
  enum class After { kKeep, kClose };

  IsapiCam* owner;
  IsapiCamOptions opts;
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  ContextPtr ctx = Context::WithCancel(Context::Background());  // bounds ffmpeg runs

  std::mutex mu;  // everything below
  std::condition_variable cv;
  std::list<std::unique_ptr<Conn>> conns;
  std::map<std::string, Nonce> nonces;
  // Holds the same nonces as the map; both must be changed together for eviction to work.
  std::deque<std::string> nonce_order;  // oldest first
  // Raising this makes all issued nonces stale at once yet leaves them in the map, so CheckAuth
  // can still tell stale from unknown.
  uint64_t nonce_generation = 0;
  // Starts as opts.password and is kept apart because SetPassword may change it while threads read
  // opts.
  std::string password;
  std::optional<PictureAnswer> picture_answer;
  // Added to the real time on each read, so the simulated clock keeps running.
  std::chrono::seconds clock_offset{0};
  std::string clock_mode = "manual";
  std::string clock_zone = "CST+0:00:00";
  std::string ntp_doc;
  // Zero or less leaves PUT requests to their normal handling.
  int put_status = 0;
  std::vector<IsapiRequest> requests;

  // Separate from mu so that a slow ffmpeg run does not hold up authentication, recording or the
  // setters.
  std::mutex jpeg_mu;  // held while ffmpeg makes a still
  TempDir jpeg_dir;
  std::map<std::pair<int, int>, std::string> jpegs;

  // Waits ms unless the camera stops first; false when it stopped.
  bool Sleep(int ms) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, true when stopped, hence the negation. The predicate
    // also keeps a notify meant for WaitAlertConnections from ending the sleep early.
    return !cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop.load(); });
  }

  std::string NewNonce() {
    unsigned char raw[16];
    std::string nonce;
    // Should the random source fail, a process-wide counter hashed with the clock still gives a
    // different input for each nonce.
    if (RAND_bytes(raw, sizeof raw) == 1) {
      nonce = encoding::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    } else {
      static std::atomic<uint64_t> counter{0};
      nonce = MD5Hex(std::to_string(++counter) + ":" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
    std::lock_guard lock(mu);
    nonces[nonce] = Nonce{std::chrono::steady_clock::now(), nonce_generation, 0};
    nonce_order.push_back(nonce);
    while (nonce_order.size() > kMaxNonces) {
      nonces.erase(nonce_order.front());
      nonce_order.pop_front();
    }
    return nonce;
  }

  // Every call issues a new nonce. With stale set, the client learns that its password was right
  // and that it need only repeat the request with the new nonce.
  std::string Challenge(bool stale) {
    std::string c = "WWW-Authenticate: Digest realm=\"" + opts.realm + "\"";
    if (opts.qop) c += ", qop=\"auth\"";
    c += ", nonce=\"" + NewNonce() + "\"";
    if (!opts.opaque.empty()) c += ", opaque=\"" + opts.opaque + "\"";
    if (stale) c += ", stale=true";
    return c + "\r\n";
  }

  enum class Auth { kOK, kDenied, kStale };

  // Checks run from cheap to costly: identity fields, known nonce, response hash, then age and
  // count. Staleness is judged only after the hash matches, so a wrong password is always denied
  // and never called stale.
  Auth CheckAuth(const CamRequest& req) {
    auto params = DigestParams(req.Header("authorization"));
    if (!params) return Auth::kDenied;
    auto get = [&](const char* k) {
      auto it = params->find(k);
      return it == params->end() ? std::string() : it->second;
    };
    const std::string nonce = get("nonce"), uri = get("uri"), qop = get("qop"), nc = get("nc"),
                      cnonce = get("cnonce");
    // uri must equal the full target, query included. The hash covers the uri the client names, so
    // without this an answer computed for one target would pass for another.
    if (get("username") != opts.user || get("realm") != opts.realm || uri != req.target ||
        nonce.empty())
      return Auth::kDenied;
    if (!opts.opaque.empty() && get("opaque") != opts.opaque) return Auth::kDenied;
    std::lock_guard lock(mu);
    auto it = nonces.find(nonce);
    if (it == nonces.end()) return Auth::kDenied;
    // Computed per request under mu, because SetPassword may replace the password at any time.
    const std::string ha1 = MD5Hex(opts.user + ":" + opts.realm + ":" + password);
    const std::string ha2 = MD5Hex(req.method + ":" + uri);
    std::string want;
    int64_t nc_value = 0;
    if (opts.qop) {
      // Eight hex digits bound the count to 4294967295, so the conversion below cannot overflow.
      if (qop != "auth" || nc.size() != 8 || cnonce.empty() ||
          !std::all_of(nc.begin(), nc.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return Auth::kDenied;
      nc_value = std::stoll(nc, nullptr, 16);
      want = MD5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    } else {
      // The form without qop carries no count, so the replay check further down does not apply to
      // it.
      if (!qop.empty()) return Auth::kDenied;
      want = MD5Hex(ha1 + ":" + nonce + ":" + ha2);
    }
    if (Lower(get("response")) != want) return Auth::kDenied;
    // A correct answer on an old nonce is stale whatever its count: the
    // client only has to retry with the fresh nonce.
    if (it->second.generation != nonce_generation ||
        std::chrono::steady_clock::now() - it->second.issued > opts.nonce_lifetime)
      return Auth::kStale;
    if (opts.qop) {
      // Counts must rise but may skip: after 00000003, both 00000003 and 00000002 are denied while
      // 00000005 passes. Only a fully accepted answer moves last_nc, so a failed attempt does not
      // use up a count.
      if (nc_value <= it->second.last_nc) return Auth::kDenied;
      it->second.last_nc = nc_value;
    }
    return Auth::kOK;
  }

  void Record(const CamRequest& req, int status, bool authorized) {
    IsapiRequest r;
    r.method = req.method;
    r.target = req.target;
    r.authorization = req.Header("authorization");
    r.content_type = req.Header("content-type");
    r.body = req.body;
    r.status = status;
    r.authorized = authorized;
    std::lock_guard lock(mu);
    // Drops the oldest entry, so the log keeps the latest requests.
    if (requests.size() >= kMaxRecorded) requests.erase(requests.begin());
    requests.push_back(std::move(r));
  }

  // Sends one answer and records the request.
  bool Answer(int fd, const CamRequest& req, bool authorized, int status,
              const std::string& content_type, const std::string& body, bool keep_alive,
              const std::string& extra = "") {
    // Recording comes first so that a test holding the answer already finds the request in
    // Requests().
    Record(req, status, authorized);
    return SendAll(fd, ResponseText(status, content_type, body, keep_alive, extra));
  }

  std::string TimeXML() {
    // One lock over offset, mode and zone keeps a concurrent PUT from mixing old and new values in
    // the document.
    std::lock_guard lock(mu);
    auto now = std::chrono::system_clock::now() + clock_offset;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<Time version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\r\n"
           "<timeMode>" +
           clock_mode + "</timeMode>\r\n<localTime>" +
           FormatLocal(now, ZoneOffsetSeconds(clock_zone)) + "</localTime>\r\n<timeZone>" +
           clock_zone + "</timeZone>\r\n</Time>\r\n";
  }

  // PUT /ISAPI/System/time; false when the document does not parse.
  bool PutTime(const std::string& body) {
    auto mode = Element(body, "timeMode");
    auto local = Element(body, "localTime");
    auto zone = Element(body, "timeZone");
    // timeMode is the only required element; without localTime the offset stays as it was.
    if (!mode || mode->empty()) return false;
    std::lock_guard lock(mu);
    std::optional<time_t> instant;
    if (local) {
      // A time without its own offset is read in the zone sent along with it, or else in the
      // current one. Parsing ends before any field is assigned, so a refused document leaves the
      // clock untouched.
      instant = ParseRFC3339(*local, ZoneOffsetSeconds(zone ? *zone : clock_zone));
      if (!instant) return false;
    }
    clock_mode = *mode;
    if (zone && !zone->empty()) clock_zone = *zone;
    if (instant) {
      auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      auto diff_ms = std::chrono::milliseconds(int64_t{*instant} * 1000) - now_ms;
      // localTime is taken in whole seconds, so the difference is rounded to the nearest one: time
      // 100 arriving at 100.3 gives -300 ms and offset 0, at 100.6 it gives -600 ms and offset -1.
      clock_offset = std::chrono::round<std::chrono::seconds>(diff_ms);
    }
    return true;
  }

  // GET .../channels/{N}/picture: N = channel*100+stream, or nullopt.
  static std::optional<std::pair<int, int>> PictureChannel(const std::string& path) {
    static const std::string prefix = "/ISAPI/Streaming/channels/";
    static const std::string suffix = "/picture";
    // The size test demands at least one character between prefix and suffix, which also keeps the
    // length computed below from wrapping.
    if (path.rfind(prefix, 0) != 0 || path.size() <= prefix.size() + suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
      return std::nullopt;
    std::string n = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Four digits at most, so std::stoi stays in range.
    if (!AllDigits(n) || n.size() > 4) return std::nullopt;
    int v = std::stoi(n);
    // 102 is channel 1, stream 2; 1203 is channel 12, stream 3.
    int channel = v / 100, stream = v % 100;
    if (channel < 1 || channel > kMaxChannel || stream < 1 || stream > 3) return std::nullopt;
    return std::pair{channel, stream};
  }

  std::string MakeJpeg(int channel, int stream) {
    // Held through the ffmpeg run, so simultaneous requests for one still make it once and the
    // later ones find it cached.
    std::lock_guard lock(jpeg_mu);
    auto key = std::pair{channel, stream};
    if (auto it = jpegs.find(key); it != jpegs.end()) return it->second;
    // Colour and height follow from the numbers alone, so stills can be told apart. Channel 1,
    // stream 1 gives 93, 81, 119, that is 0x5D5177, at 160x100.
    unsigned r = static_cast<unsigned>(channel * 53 + 40) % 256;
    unsigned g = static_cast<unsigned>(stream * 70 + channel * 11) % 256;
    unsigned b = static_cast<unsigned>(channel * stream * 29 + 90) % 256;
    char colour[16];
    std::snprintf(colour, sizeof colour, "0x%02X%02X%02X", r, g, b);
    std::string out = jpeg_dir.path() + "/still-" + std::to_string(channel) + "-" +
                      std::to_string(stream) + ".jpg";
    // The run ends after 30 seconds or when the destructor cancels ctx, so shutdown does not wait
    // for a slow ffmpeg.
    auto res =
        proc::Run(Context::WithTimeout(ctx, std::chrono::seconds(30)),
                  {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   std::string("color=c=") + colour + ":s=160x" + std::to_string(90 + stream * 10),
                   "-frames:v", "1", "-f", "image2", out});
    if (res.err) {
      std::fprintf(stderr, "isapicam: ffmpeg: %s: %s\n", res.err.message().c_str(),
                   res.output.c_str());
      return "";
    }
    std::ifstream in(out, std::ios::binary);
    std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty result is not cached, so the next request tries again; Handle turns it into a 500.
    if (!jpeg.empty()) jpegs[key] = jpeg;
    return jpeg;
  }

  // Plays the alertStream script, then heartbeats or silence until the client
  // leaves or the camera stops. The connection always ends afterwards.
  void AlertStream(int fd, const std::vector<AlertStep>& script) {
    // The override changes only the announced type. Parts keep using opts.boundary, so a test can
    // make the two disagree.
    const std::string ct = opts.alert_content_type.empty()
                               ? "multipart/mixed; boundary=" + opts.boundary
                               : opts.alert_content_type;
    // There is no Content-Length; the end of the connection marks the end of the stream.
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + ct + "\r\nConnection: close\r\n\r\n"))
      return;
    for (const auto& step : script) {
      if (stop) return;
      switch (step.kind) {
        case AlertStep::Kind::kPart:
          if (!SendAll(fd, EncodePart(opts.boundary, step))) return;
          break;
        case AlertStep::Kind::kSplitPart: {
          std::string part = EncodePart(opts.boundary, step);
          // Works on a sorted copy without duplicates. Cuts 10, 5, 10 in a 100-byte part send
          // bytes 0-4, 5-9 and 10-99, with a pause after each of the first two pieces.
          std::vector<size_t> cuts = step.split_at;
          std::sort(cuts.begin(), cuts.end());
          cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
          size_t from = 0;
          for (size_t cut : cuts) {
            // Cuts at 0 or at or past the end would make an empty piece, so they are skipped.
            if (cut <= from || cut >= part.size()) continue;
            if (!SendAll(fd, std::string_view(part).substr(from, cut - from))) return;
            from = cut;
            if (!Sleep(step.ms)) return;
          }
          if (!SendAll(fd, std::string_view(part).substr(from))) return;
          break;
        }
        case AlertStep::Kind::kRaw:
          if (!SendAll(fd, step.body)) return;
          break;
        case AlertStep::Kind::kSleep:
          if (!Sleep(step.ms)) return;
          break;
        // Ends without the closing delimiter, unlike kClose, so the client sees a stream broken
        // off.
        case AlertStep::Kind::kHangUp:
          return;
        case AlertStep::Kind::kClose:
          SendAll(fd, "--" + opts.boundary + "--\r\n");
          return;
      }
    }
    const AlertStep heartbeat = AlertStep::Part(AlertXML("videoloss", "inactive"));
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.heartbeat_ms);
    while (!stop) {
      // The wait is at most 200 ms so that stop is noticed soon, even when no heartbeat is due.
      int wait = 200;
      if (opts.heartbeat_ms > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        next - std::chrono::steady_clock::now())
                        .count();
        // With 730 ms left it waits 200; an overdue heartbeat gives a negative value, clamped to
        // 0, because poll would wait forever on a negative timeout.
        wait = static_cast<int>(std::clamp<int64_t>(left, 0, 200));
      }
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, wait);
      if (rc < 0 && errno != EINTR) return;
      if (rc > 0) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
        // Bytes from the client are read and dropped; left unread, they would make every poll
        // return at once.
        char sink[4096];
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return;  // the client left (or the camera stops)
      }
      if (opts.heartbeat_ms > 0 && std::chrono::steady_clock::now() >= next) {
        if (!SendAll(fd, EncodePart(opts.boundary, heartbeat))) return;
        // Counting from the due time, not from now, keeps the rhythm from drifting; after a delay
        // the missed heartbeats follow back to back.
        next += std::chrono::milliseconds(opts.heartbeat_ms);
      }
    }
  }

  // Answers one request; kClose ends the connection.
  After Handle(int fd, const CamRequest& req) {
    // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it unless told to keep
    // it.
    const bool keep = req.version == "HTTP/1.1" ? Lower(req.Header("connection")) != "close"
                                                : Lower(req.Header("connection")) == "keep-alive";
    // Routing ignores the query, while CheckAuth compares the full target.
    const std::string path = req.target.substr(0, req.target.find('?'));
    const After after = keep ? After::kKeep : After::kClose;
    // A failed send closes the connection whatever the client asked for.
    auto answer = [&](bool authorized, int status, const std::string& ct, const std::string& body,
                      const std::string& extra = "") {
      return Answer(fd, req, authorized, status, ct, body, keep, extra) ? after : After::kClose;
    };
    if (path.rfind("/ISAPI/", 0) != 0) return answer(false, 404, "text/plain", "not found\n");

    // A request without credentials gets a 401 with a fresh challenge, which is the normal first
    // step of a Digest exchange.
    Auth auth = req.Has("authorization") ? CheckAuth(req) : Auth::kDenied;
    if (auth != Auth::kOK) {
      static const std::string kPage =
          "<!DOCTYPE html>\r\n<html><head><title>Document Error: Unauthorized</title></head>"
          "<body><h2>Access Error: 401 -- Unauthorized</h2><p>Authentication Error</p></body>"
          "</html>\r\n";
      return answer(false, 401, "text/html", kPage, Challenge(auth == Auth::kStale));
    }

    const bool is_put = req.method == "PUT";
    if (is_put) {
      int status;
      {
        // Copied in its own scope because answer reaches Record, which locks mu again; holding it
        // here would deadlock.
        std::lock_guard lock(mu);
        status = put_status;
      }
      // Comes after authentication but before routing, so a forced status applies to all PUT paths
      // under /ISAPI/ and changes no state.
      if (status > 0)
        return answer(true, status, "application/xml",
                      ResponseStatusXML(path, 3, "Device Error", "deviceError"));
    }

    if (auto pic = PictureChannel(path)) {
      if (req.method != "GET") return answer(true, 405, "text/plain", "method not allowed\n");
      std::optional<PictureAnswer> scripted;
      {
        std::lock_guard lock(mu);
        scripted = picture_answer;
      }
      if (scripted) {
        // If the camera stops during the delay, the connection ends with no answer and no record.
        if (scripted->delay_ms > 0 && !Sleep(scripted->delay_ms)) return After::kClose;
        return answer(true, scripted->status, scripted->content_type, scripted->body);
      }
      std::string jpeg = MakeJpeg(pic->first, pic->second);
      if (jpeg.empty()) return answer(true, 500, "text/plain", "no picture\n");
      return answer(true, 200, "image/jpeg", jpeg);
    }

    if (path == "/ISAPI/System/time") {
      if (req.method == "GET") return answer(true, 200, "application/xml", TimeXML());
      if (is_put) {
        if (!PutTime(req.body))
          return answer(true, 400, "application/xml",
                        ResponseStatusXML(path, 4, "Invalid XML Content", "badXmlContent"));
        return answer(true, 200, "application/xml", ResponseStatusXML(path, 1, "OK", "ok"));
      }
      return answer(true, 405, "text/plain", "method not allowed\n");
    }

    if (path == "/ISAPI/System/time/ntpServers/1") {
      if (is_put) {
        {
          std::lock_guard lock(mu);
          // Stored as received, without parsing; a GET returns the same bytes, or an empty body
          // when nothing was stored.
          ntp_doc = req.body;
        }
        return answer(true, 200, "application/xml", ResponseStatusXML(path, 1, "OK", "ok"));
      }
      if (req.method == "GET") {
        std::string doc;
        {
          std::lock_guard lock(mu);
          doc = ntp_doc;
        }
        return answer(true, 200, "application/xml", doc);
      }
      return answer(true, 405, "text/plain", "method not allowed\n");
    }

    if (path == "/ISAPI/Event/notification/alertStream") {
      if (req.method != "GET") return answer(true, 405, "text/plain", "method not allowed\n");
      // Recorded before streaming, since the stream may last until the camera stops.
      Record(req, 200, true);
      int index;
      {
        std::lock_guard lock(mu);
        // Gives the count before the increment, so the first stream gets index 0. Holding mu keeps
        // a waiter in WaitAlertConnections from missing the notify between its check and its wait.
        index = owner->alert_connections_.fetch_add(1);
      }
      cv.notify_all();
      static const std::vector<AlertStep> kSilent;
      const auto& scripts = opts.alert_scripts;
      // Connections beyond the list repeat the last script: with two scripts, streams 0, 1, 2, 3
      // play 0, 1, 1, 1.
      const auto& script = scripts.empty()
                               ? kSilent
                               : scripts[std::min(static_cast<size_t>(index), scripts.size() - 1)];
      AlertStream(fd, script);
      return After::kClose;
    }

    return answer(true, 404, "text/plain", "not found\n");
  }

  // Serves requests one after another until the client leaves, an error ends the connection or the
  // camera stops. The caller closes fd. Bytes beyond the current request stay in buf, which is
  // what makes pipelining work.
  void Serve(int fd) {
    std::string buf;
    char tmp[16384];
    // False on close or error, and also when the destructor shuts the socket down, which is how a
    // blocked reader gets released.
    auto fill = [&]() {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    };
    auto fail = [&](int status) {
      SendAll(fd, ResponseText(status, "text/plain", Reason(status) + "\n", false));
    };
    while (!stop) {
      // Blank lines before a request line are allowed.
      while (buf.rfind("\r\n", 0) == 0) buf.erase(0, 2);
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Limits a head whose end has not arrived; the check after the loop catches one whose end
        // came in the read that passed the limit.
        if (buf.size() > kMaxHead) return fail(431);
        if (!fill()) return;
        while (buf.rfind("\r\n", 0) == 0) buf.erase(0, 2);
      }
      if (end + 4 > kMaxHead) return fail(431);
      CamRequest req;
      // Not recorded, because there is no parsed request to store.
      if (!ParseHead(buf.substr(0, end), &req)) return fail(400);
      buf.erase(0, end + 4);
      // Requests refused before their body is read are still recorded.
      auto refuse = [&](int status) {
        Record(req, status, false);
        fail(status);
      };
      // Chunked bodies are not decoded, so the start of the next request could not be found; the
      // connection has to end.
      if (req.Has("transfer-encoding")) return refuse(501);
      size_t length = 0;
      if (req.Has("content-length")) {
        std::string cl = req.Header("content-length");
        // Eight digits keep std::stoul in range: 99999999 converts and then gets 413, while nine
        // digits get 400.
        if (!AllDigits(cl) || cl.size() > 8) return refuse(400);
        length = std::stoul(cl);
        if (length > kMaxBody) return refuse(413);
      }
      // The interim answer is sent only while part of the body is missing; a client that already
      // sent it all is not waiting.
      if (buf.size() < length && Lower(req.Header("expect")) == "100-continue" &&
          !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return;
      while (buf.size() < length)
        if (!fill()) return;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      if (Handle(fd, req) == After::kClose) return;
    }
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The destructor sets stop before shutting the listener down, so a failure after that
        // means a regular end.
        if (stop) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory, accept would fail again at once; the pause avoids a busy
          // loop while other connections finish.
          Sleep(10);
          continue;
        }
        return;
      }
      // Turns off Nagle's algorithm, so the small pieces of a split part are not held back to be
      // merged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Counts clients that are then refused with 503 as well.
      ++owner->connections_;
      std::lock_guard lock(mu);
      if (stop) {
        ::close(fd);
        return;
      }
      // Reap finished connections so threads do not pile up.
      for (auto it = conns.begin(); it != conns.end();) {
        // The join runs under mu and cannot deadlock, because a thread sets done only after its
        // last use of mu.
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      if (conns.size() >= kMaxConnections) {
        SendAll(fd, ResponseText(503, "text/plain", "too many connections\n", false));
        ::close(fd);
        continue;
      }
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      Conn* c = conn.get();
      conns.push_back(std::move(conn));
      // c stays valid for the thread's whole life: an entry is erased only after done is set and
      // the thread joined.
      c->thread = std::thread([this, c, fd] {
        Serve(fd);
        {
          // Closing and clearing fd under one lock keeps the destructor from shutting down a
          // descriptor number that the system has already reused.
          std::lock_guard done_lock(mu);
          ::close(fd);
          c->fd = -1;
        }
        c->done = true;
      });
    }
  }
};

IsapiCam::IsapiCam(IsapiCamOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->opts = std::move(opts);
  impl_->password = impl_->opts.password;
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is left at zero, so the kernel picks a free one; getsockname then reads it back for
  // port_.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0) {
    std::perror("isapicam: bind/listen");
  }
  socklen_t len = sizeof sa;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, since Accept uses owner, opts and listen_fd at once.
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

IsapiCam::~IsapiCam() {
  {
    // Set under mu so that a thread between its stop check and its wait in Sleep cannot miss the
    // notify.
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->ctx->Cancel();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // Once the acceptor is gone, conns no longer changes and can be walked safely below.
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    // Shutdown wakes threads blocked on the socket but leaves the close to them. The lock has to
    // be released before the joins, because each thread needs mu to close its socket.
    for (auto& c : impl_->conns)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  // No one adds connections now; threads take mu only to close their socket.
  for (auto& c : impl_->conns) c->thread.join();
  ::close(impl_->listen_fd);
}

// Shares the cache with picture requests, so a test can compare bytes with what was served. May
// block on ffmpeg, and returns an empty string if that fails.
std::string IsapiCam::Jpeg(int channel, int stream) { return impl_->MakeJpeg(channel, stream); }

// Replaces the generated still for every channel and stream until cleared; a request already in
// its delay keeps its own copy.
void IsapiCam::SetPictureAnswer(int status, std::string content_type, std::string body,
                                int delay_ms) {
  std::lock_guard lock(impl_->mu);
  impl_->picture_answer =
      Impl::PictureAnswer{status, std::move(content_type), std::move(body), delay_ms};
}

void IsapiCam::ClearPictureAnswer() {
  std::lock_guard lock(impl_->mu);
  impl_->picture_answer.reset();
}

// Mode and zone are not checked; an unknown zone is reported as given while the local time is
// computed as UTC.
void IsapiCam::SetClock(std::chrono::seconds offset, std::string mode, std::string zone) {
  std::lock_guard lock(impl_->mu);
  impl_->clock_offset = offset;
  impl_->clock_mode = std::move(mode);
  impl_->clock_zone = std::move(zone);
}

// Positive when the camera runs ahead of the real time; reflects an accepted PUT as well as
// SetClock.
std::chrono::seconds IsapiCam::ClockOffset() {
  std::lock_guard lock(impl_->mu);
  return impl_->clock_offset;
}

std::string IsapiCam::ClockMode() {
  std::lock_guard lock(impl_->mu);
  return impl_->clock_mode;
}

std::string IsapiCam::ClockZone() {
  std::lock_guard lock(impl_->mu);
  return impl_->clock_zone;
}

std::string IsapiCam::NTPServerDoc() {
  std::lock_guard lock(impl_->mu);
  return impl_->ntp_doc;
}

void IsapiCam::SetPutStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->put_status = status;
}

// A correct answer on an earlier nonce now gets a 401 with stale=true.
void IsapiCam::ExpireNonces() {
  std::lock_guard lock(impl_->mu);
  ++impl_->nonce_generation;
}

// Applies from the next check on, even for nonces already issued; answers made with the old
// password are denied.
void IsapiCam::SetPassword(std::string password) {
  std::lock_guard lock(impl_->mu);
  impl_->password = std::move(password);
}

// Returns a copy, so the caller can go through it while requests keep arriving.
std::vector<IsapiRequest> IsapiCam::Requests() {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void IsapiCam::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts streams since the start, ended ones included, so it returns at once when n were already
// opened; false means the timeout passed first.
bool IsapiCam::WaitAlertConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return alert_connections_.load() >= n; });
}

}  // namespace ovix::testing
