/*
 * Talks to a camera's ISAPI interface over HTTP with digest authentication: still images, clock
 * reading and setting, and a lasting alarm stream. The short operations build a client per call,
 * bound what they read and check the status before the content. For alarms, Events starts a task
 * that runs one session after another; in a session the response handler checks the head, cuts the
 * multipart body into parts, parses each as an alarm document and puts the event in a bounded
 * queue. Session errors go to the log and lead to a retry, not to the reader, who sees the queue
 * close when the context ends.
 */
#include "device/hikvision.h"

#include <arpa/inet.h>

#include <map>
#include <pugixml.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "device/multipart.h"
#include "httpclient/client.h"
#include "httpclient/digest.h"

namespace ovix::device::hikvision {
namespace {

constexpr std::string_view kAlertStreamPath = "/ISAPI/Event/notification/alertStream";
constexpr std::string_view kTimePath = "/ISAPI/System/time";
constexpr std::string_view kNTPPath = "/ISAPI/System/time/ntpServers/1";
constexpr size_t kMaxDocument = 64 << 10;  // a clock document, an error page
constexpr size_t kMaxDrain = 64 << 10;     // read away from a refused answer
// A part that states a greater length is skipped by the multipart reader; one without a stated
// length that grows past this fails the session.
constexpr size_t kMaxAlertPart = 64 << 10;

// The host is inserted as it is, so it may carry a port; the path has to begin with a slash.
std::string URL(const std::string& host, std::string_view path) {
  return "http://" + host + std::string(path);
}

// Works byte by byte, which keeps UTF-8 intact: the five characters replaced are ASCII and cannot
// occur inside a multi-byte sequence. Text that is already escaped gets escaped again, so pass it
// raw.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The buffer fits the larger, 16-byte IPv6 form. Brackets or a port make the text no address, so
// such a value is treated as a host name.
bool IsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// "type/subtype; key=value; key="quoted"": the lower-cased media type and
// its parameters (lower-cased keys).
Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(
    std::string_view v) {
  // Without a semicolon the position is npos, and the substring below then takes the whole value.
  auto semi = v.find(';');
  std::string type = strings::ToLower(strings::Trim(v.substr(0, semi)));
  if (type.empty()) return Fail("mime: no media type");
  auto slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) {
    return Fail("mime: expected slash after first token");
  }
  std::map<std::string, std::string> params;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
  while (!rest.empty()) {
    // Trimming first lets a trailing semicolon, with or without white space after it, end the list
    // without an error.
    rest = strings::TrimView(rest);
    if (rest.empty()) break;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return Fail("mime: invalid media parameter");
    std::string key = strings::ToLower(strings::Trim(rest.substr(0, eq)));
    if (key.empty()) return Fail("mime: invalid media parameter");
    rest = strings::TrimView(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      // A backslash makes the next character literal, so a quote after one neither ends the value
      // nor loses its place in it. Running off the end means that the closing quote is absent,
      // which is an error; text between the closing quote and the next semicolon is ignored.
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; i++) {
        if (rest[i] == '\\' && i + 1 < rest.size()) i++;
        value.push_back(rest[i]);
      }
      if (i >= rest.size()) return Fail("mime: invalid media parameter");
      rest = rest.substr(i + 1);
      auto next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      auto next = rest.find(';');
      value = strings::Trim(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    // Applies to quoted values too, so a boundary of "" is refused here and does not reach the
    // multipart reader.
    if (value.empty()) return Fail("mime: invalid media parameter");
    // Two values for one key would leave it open which of them counts, for instance which boundary
    // splits the body.
    if (params.count(key)) return Fail("mime: duplicate parameter name");
    params[key] = value;
  }
  return std::make_pair(type, params);
}

// Connecting gets at most 10 s of the operation's time: a timeout of 30 s gives 10 s to connect,
// one of 5 s gives the full 5 s.
httpclient::Options OpOptions(std::chrono::milliseconds timeout) {
  httpclient::Options o;
  o.connect_timeout =
      std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(10000));
  o.timeout = timeout;
  return o;
}

// Keeps the head; the body up to `max` bytes when the status is 200, else
// reads up to kMaxDrain away.
class LimitedBody : public httpclient::ResponseHandler {
 public:
  explicit LimitedBody(size_t max) : max_(max) {}
  bool OnHead(const httpclient::ResponseHead& h) override {
    status = h.status;
    content_type = httpclient::HeaderValue(h.headers, "Content-Type");
    return true;
  }
  bool OnData(std::string_view chunk) override {
    if (status != 200) {
      // The body of a refused answer is counted but not stored. Going over the bound aborts the
      // transfer, which Outcome then forgives.
      drained += chunk.size();
      return drained <= kMaxDrain;
    }
    // Tested before appending, so the body never holds more than max_ bytes; exactly max_ is still
    // accepted. The flag tells this abort apart from others, since the caller words its message by
    // it.
    if (body.size() + chunk.size() > max_) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  }
  // The transfer's error, except a refused answer cut short while draining.
  Error Outcome(const Error& e) const {
    // Returning no error here lets the caller go on to its status check and report, say, status
    // 404 instead of an aborted transfer. A status of 0 means that no head arrived, so the error
    // is kept.
    if (status != 0 && status != 200 && !too_large && Error::Is(e, httpclient::ErrAborted))
      return {};
    return e;
  }

  int status = 0;
  std::string content_type, body;
  bool too_large = false;
  size_t drained = 0;

 private:
  size_t max_;
};

// PUT of an ISAPI document; 2xx is success, else "status %d".
Error PutISAPI(const ContextPtr& ctx, httpclient::Transport& t, const std::string& host,
               std::string_view path, std::string body) {
  httpclient::Request req;
  req.method = "PUT";
  req.url = URL(host, path);
  req.headers = {{"Content-Type", "application/xml"}};
  req.body = std::move(body);
  // Any answer's body is read away (bounded): the status is all that counts.
  class Drain : public httpclient::ResponseHandler {
   public:
    bool OnHead(const httpclient::ResponseHead& head) override {
      status = head.status;
      return true;
    }
    // Adds first and compares after, so the chunk that passes the bound is the one that stops the
    // transfer.
    bool OnData(std::string_view chunk) override { return (drained += chunk.size()) <= kMaxDrain; }
    int status = 0;
    size_t drained = 0;
  } drain;
  Error e = t.Do(ctx, req, drain);
  // An abort after the head came from the drain bound and leaves a valid status, so it is not an
  // error. Without a head there is nothing to judge by, and the error is returned.
  if (e && !(drain.status != 0 && Error::Is(e, httpclient::ErrAborted))) return e;
  if (drain.status < 200 || drain.status > 299)
    return Error::New("status " + std::to_string(drain.status));
  return {};
}

}  // namespace

// The table's keys have to be lower case, because the input is trimmed and lower-cased before the
// search. A type not listed is passed on in that form: PIR becomes pir.
std::string CanonicalType(std::string_view event_type) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"vmd", "motion"},
      {"motion", "motion"},
      {"videomotion", "motion"},
      {"motiondetection", "motion"},
      {"intrusion", "intrusion"},
      {"fielddetection", "intrusion"},
      {"regionentrance", "intrusion"},
      {"linecrossing", "linecrossing"},
      {"linedetection", "linecrossing"},
      {"videoloss", "videoloss"},
      {"shelteralarm", "tampering"},
      {"tamperdetection", "tampering"},
  };
  std::string t = strings::ToLower(strings::Trim(event_type));
  auto it = kTypes.find(t);
  return it == kTypes.end() ? t : it->second;
}

// Gives nullopt for anything that is not a usable alarm: broken XML, another root element, a
// channel that is no number or a blank type. The caller skips such a part and keeps the session.
std::optional<Event> ParseAlertXML(std::string_view body, timefmt::SysTime received) {
  pugi::xml_document doc;
  // load_buffer parses a copy of its own, so body stays unchanged and can still be kept as Raw
  // below.
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return std::nullopt;
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "EventNotificationAlert") return std::nullopt;
  // A missing or blank element counts as 0 and is accepted. Text such as two makes stol throw, 2x
  // leaves a character unused, and a value outside 32 bits fails the range test; these three
  // return false.
  auto number = [&](const char* name, int* out) {
    std::string text = strings::Trim(root.child_value(name));
    *out = 0;
    if (text.empty()) return true;
    try {
      size_t used = 0;
      long v = std::stol(text, &used);
      if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return false;
      *out = static_cast<int>(v);
      return true;
    } catch (...) {
      return false;
    }
  };
  int channel = 0, dyn = 0;
  if (!number("channelID", &channel) || !number("dynChannelID", &dyn)) return std::nullopt;
  std::string type = root.child_value("eventType");
  if (strings::Trim(type).empty()) return std::nullopt;
  Event e;
  // 0 stands for not given in both fields. With channelID 0 and dynChannelID 3 the result is 3;
  // with both 0 it is 1.
  e.Channel = channel != 0 ? channel : dyn != 0 ? dyn : 1;
  auto t = timefmt::ParseRFC3339(strings::Trim(root.child_value("dateTime")));
  // A camera clock at (or before) the epoch, as after a power loss, gives
  // no usable time either.
  e.Time = t && t->utc > timefmt::SysTime{} ? t->utc : received;
  e.Type = CanonicalType(type);
  // Any other state counts as inactive, and so does a missing element, which reads as empty text.
  e.Active = strings::ToLower(root.child_value("eventState")) == "active";
  // A copy, because body is a view of the caller's part and the event lives on in the queue.
  e.Raw = std::string(body);
  return e;
}

// The sign is the reverse of an ISO offset, as in POSIX zone strings. For 19800 s, 19800 / 3600 is
// 5 and the remaining 1800 / 60 is 30, which gives CST-5:30:00.
std::string ZoneText(std::chrono::seconds offset) {
  const int64_t off = offset.count();
  // Dividing a negative value would put a minus sign in each field, so the fields come from the
  // magnitude and the sign is written once.
  const int64_t a = off < 0 ? -off : off;
  char buf[48];
  std::snprintf(buf, sizeof buf, "CST%s%lld:%02lld:%02lld", off > 0 ? "-" : "+",
                static_cast<long long>(a / 3600), static_cast<long long>(a % 3600 / 60),
                static_cast<long long>(a % 60));
  return buf;
}

// The mode goes in unescaped, so callers must pass plain text without markup; here these are the
// literals manual and NTP. The local time carries its offset in either case, and set_zone merely
// adds the separate zone element.
std::string TimeDocument(std::string_view mode, const timefmt::ZonedTime& now, bool set_zone) {
  std::string doc = "<Time><timeMode>" + std::string(mode) + "</timeMode><localTime>" +
                    timefmt::FormatRFC3339(now) + "</localTime>";
  if (set_zone) doc += "<timeZone>" + ZoneText(now.offset) + "</timeZone>";
  return doc + "</Time>";
}

// The kind of address selects both the format type and the element that holds it, and the two must
// agree. An interval of 0 or less becomes 60 minutes.
std::string NTPServerDocument(std::string_view server, int sync_minutes) {
  const std::string s(server);
  std::string address = IsIPAddress(s)
                            ? "<addressingFormatType>ipaddress</addressingFormatType><ipAddress>" +
                                  XMLEscape(s) + "</ipAddress>"
                            : "<addressingFormatType>hostname</addressingFormatType><hostName>" +
                                  XMLEscape(s) + "</hostName>";
  return "<NTPServer><id>1</id>" + address + "<portNo>123</portNo><synchronizeInterval>" +
         std::to_string(sync_minutes > 0 ? sync_minutes : 60) +
         "</synchronizeInterval></NTPServer>";
}

// The stream takes two digits after the channel, so channel 1 with the sub stream is 102. An
// unknown kind falls back to the main stream.
std::string PicturePath(int channel, StreamKind kind) {
  const char* nn = kind == StreamKind::kSub ? "02" : kind == StreamKind::kThird ? "03" : "01";
  return "/ISAPI/Streaming/channels/" + std::to_string(channel) + nn +
         "/picture?snapShotImageType=JPEG";
}

Result<std::string> Adapter::Snapshot(const ContextPtr& ctx, const std::string& host,
                                      const Credentials& creds, int channel, StreamKind kind) {
  httpclient::Client client(OpOptions(op_timeout));
  httpclient::DigestTransport t(client, creds.Username, creds.Password);
  httpclient::Request req;
  req.url = URL(host, PicturePath(channel, kind));
  LimitedBody h(kMaxSnapshot);
  Error e = h.Outcome(t.Do(ctx, req, h));
  // Checked before the transfer error, because stopping an oversized body also ends the transfer,
  // and its error would hide the real reason.
  if (h.too_large) {
    return Fail(Error::New("snapshot: read body: response exceeds " + std::to_string(kMaxSnapshot) +
                           " bytes"));
  }
  if (e) {
    // A status of 200 shows that the head had arrived, so the failure lies in reading the body;
    // otherwise it came earlier.
    if (h.status == 200) return Fail(Error::Wrap("snapshot: read body", e));
    return Fail(Error::Wrap("snapshot", e));
  }
  if (h.status != 200) return Fail("snapshot: status " + std::to_string(h.status));
  // A 200 answer may still carry something else, such as an HTML page. Its size and content type
  // go into the message because the body itself is not returned.
  if (!IsJPEG(h.body)) {
    return Fail("snapshot: response is not a JPEG (" + std::to_string(h.body.size()) +
                " bytes, content-type " + log::Quote(h.content_type) + ")");
  }
  // The move is explicit because a member of a local object is not moved by a plain return;
  // without it the whole image would be copied.
  return std::move(h.body);
}

// Follows the same order of checks as Snapshot, then insists on a Time root and a local time with
// a zone: without the offset the instant would be unknown. The mode is lower-cased, so NTP and ntp
// compare equal for callers.
Result<CameraTime> Adapter::GetTime(const ContextPtr& ctx, const std::string& host,
                                    const Credentials& creds) {
  httpclient::Client client(OpOptions(op_timeout));
  httpclient::DigestTransport t(client, creds.Username, creds.Password);
  httpclient::Request req;
  req.url = URL(host, kTimePath);
  LimitedBody h(kMaxDocument);
  Error e = h.Outcome(t.Do(ctx, req, h));
  if (h.too_large) {
    return Fail(Error::New("get time: read body: response exceeds " + std::to_string(kMaxDocument) +
                           " bytes"));
  }
  if (e) {
    if (h.status == 200) return Fail(Error::Wrap("get time: read body", e));
    return Fail(Error::Wrap("get time", e));
  }
  if (h.status != 200) return Fail("get time: status " + std::to_string(h.status));
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(h.body.data(), h.body.size());
  if (!parsed) return Fail(std::string("get time: parse xml: ") + parsed.description());
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "Time") {
    return Fail("get time: parse xml: expected element <Time>, got " + log::Quote(root.name()));
  }
  std::string local = strings::Trim(root.child_value("localTime"));
  auto parsed_time = timefmt::ParseRFC3339(local);
  if (!parsed_time) {
    return Fail("get time: parse localTime " + log::Quote(local) +
                ": not an RFC 3339 time with a zone");
  }
  return CameraTime{*parsed_time, strings::ToLower(strings::Trim(root.child_value("timeMode")))};
}

// Sends one PUT without an NTP server and three with one. The first failure returns at once, and
// what earlier PUTs changed on the camera stays changed; the wrapped text says which step failed.
Error Adapter::SetTime(const ContextPtr& ctx, const std::string& host, const Credentials& creds,
                       const TimeUpdate& u) {
  // Each time document carries the time of its own request: the PUTs before
  // it took their round trips.
  const auto began = std::chrono::steady_clock::now();
  // Adds the time elapsed on the steady clock, which wall-clock changes do not disturb. If storing
  // the NTP server took 2 s, the manual document carries u.Now plus 2 s; the offset stays as
  // given.
  auto now = [&] {
    timefmt::ZonedTime t = u.Now;
    t.utc += std::chrono::duration_cast<timefmt::SysTime::duration>(
        std::chrono::steady_clock::now() - began);
    return t;
  };
  httpclient::Client client(OpOptions(op_timeout));
  httpclient::DigestTransport t(client, creds.Username, creds.Password);
  // The server goes first, so a camera that refuses it is not switched to NTP mode without it.
  if (!u.NTPServer.empty()) {
    if (Error e = PutISAPI(ctx, t, host, kNTPPath, NTPServerDocument(u.NTPServer, u.SyncMinutes))) {
      return Error::Wrap("set ntp server", e);
    }
  }
  if (Error e = PutISAPI(ctx, t, host, kTimePath, TimeDocument("manual", now(), u.SetZone))) {
    return Error::Wrap("set manual time", e);
  }
  // Last, after the clock has been set by hand, so the camera already has the right time before
  // its first synchronisation.
  if (!u.NTPServer.empty()) {
    if (Error e = PutISAPI(ctx, t, host, kTimePath, TimeDocument("NTP", now(), u.SetZone))) {
      return Error::Wrap("enable ntp mode", e);
    }
  }
  return {};
}

namespace {

// Reads the alertStream body: the head is checked, the parts parsed as they
// complete and handed to the queue.
class AlertReader : public httpclient::ResponseHandler {
 public:
  // The queue is held by reference and has to outlive the reader; in a session it belongs to the
  // calling task.
  AlertReader(const ContextPtr& ctx, EventQueue& q) : ctx_(ctx), q_(q) {}

  // Each refusal stores its reason in err before stopping the transfer. Outcome looks there first,
  // so the caller learns the cause and not just that the transfer was aborted.
  bool OnHead(const httpclient::ResponseHead& h) override {
    head_seen = true;
    if (h.status != 200) {
      err = Error::New("alertStream status " + std::to_string(h.status));
      return false;
    }
    auto media = ParseMediaType(httpclient::HeaderValue(h.headers, "Content-Type"));
    if (!media) {
      err = Error::Wrap("parse content-type", media.error());
      return false;
    }
    // The media type was lower-cased while parsing, so the camera's spelling does not matter; the
    // boundary's value keeps its case, as delimiters must match exactly.
    if (!media->first.starts_with("multipart/")) {
      err = Error::New("unexpected content-type " + log::Quote(media->first));
      return false;
    }
    auto b = media->second.find("boundary");
    if (b == media->second.end()) {
      err = Error::New("missing multipart boundary");
      return false;
    }
    // Alarm documents are a few KiB; a longer part is no alarm.
    reader_.emplace(b->second, kMaxAlertPart);
    return true;
  }

  // Relies on OnHead having accepted the answer, since reader_ is empty until then. One chunk may
  // complete several parts or none, and the callback runs once per completed part.
  bool OnData(std::string_view chunk) override {
    if (reader_->Finished()) return false;  // closed by the camera: the session ends
    Error e = reader_->Feed(chunk, [this](MultipartPart&& part) -> Error {
      auto ev = ParseAlertXML(part.body, std::chrono::system_clock::now());
      // Skipped without an error, so one odd document does not cost the connection.
      if (!ev) return {};
      // Blocks while the queue is full, which holds back further reading from the camera instead
      // of dropping alarms. It ends when the reader takes an event or the context is done.
      return q_.Send(ctx_, std::move(*ev));
    });
    if (e) {
      // A send broken off by the context comes back through Feed like a parse error; the context's
      // own error is reported instead, so a stop does not look like bad input.
      err = ctx_->Done() ? ctx_->Err() : Error::Wrap("read part", e);
      return false;
    }
    return !reader_->Finished();
  }

  // After the transfer: nil for a clean end (closing delimiter).
  Error Outcome(const Error& transfer) const {
    if (err) return err;
    // The closing delimiter ends the session cleanly even when the camera
    // keeps the connection open after it.
    if (reader_ && reader_->Finished() && Error::Is(transfer, httpclient::ErrAborted)) return {};
    if (transfer) {
      // Passed on without a prefix, since these report that the caller's time is over and say
      // nothing about the camera.
      if (Error::Is(transfer, ErrCanceled) || Error::Is(transfer, ErrDeadlineExceeded))
        return transfer;
      if (!head_seen) return Error::Wrap("alertStream connect", transfer);
      return Error::Wrap("read part", transfer);
    }
    if (!reader_) return Error::New("alertStream: no response");
    // The transfer ended without an error, but a stream cut off before its closing delimiter is
    // still a failure, and End is what notices it.
    if (Error e = reader_->End()) return Error::Wrap("read part", e);
    return {};
  }

  bool head_seen = false;
  Error err;

 private:
  ContextPtr ctx_;
  EventQueue& q_;
  // Empty until the head is accepted, because the boundary is known only then; Outcome also takes
  // emptiness as a sign that there was no usable answer.
  std::optional<MultipartReader> reader_;
};

}  // namespace

// Runs one connection from start to end on the calling thread and does not retry. An empty error
// means that the camera closed the multipart stream properly, which the loop in Events treats
// differently from a failure.
Error RunAlertSession(const ContextPtr& ctx, const std::string& host, const Credentials& creds,
                      EventQueue& q) {
  // No time-out on the never-ending response; the head must come within
  // 30 s, and TCP keep-alive notices a camera that vanished.
  httpclient::Options o;
  o.connect_timeout = std::chrono::seconds(10);
  o.head_timeout = std::chrono::seconds(30);
  httpclient::Client client(o);
  httpclient::DigestTransport t(client, creds.Username, creds.Password);
  httpclient::Request req;
  req.url = URL(host, kAlertStreamPath);
  AlertReader reader(ctx, q);
  Error e = t.Do(ctx, req, reader);
  return reader.Outcome(e);
}

// Returns at once, before anything is connected: an unreachable camera or a wrong password shows
// up in the log, not in this result.
Result<std::unique_ptr<EventStream>> Adapter::Events(const ContextPtr& ctx, const std::string& host,
                                                     const Credentials& creds) {
  auto q = std::make_shared<EventQueue>(16);
  // Everything is captured by value, this not at all, because the task runs on after the call
  // returns and must not depend on the adapter or the caller's strings.
  std::jthread task([ctx, host, creds, q, start = backoff_start, max = backoff_max] {
    const log::Logger logger = log::Default().With({{"component", "events"}, {"host", host}});
    auto delay = start;
    std::string last_failure;  // the failure last reported; cleared by a clean session
    while (true) {
      const auto began = std::chrono::steady_clock::now();
      Error e = RunAlertSession(ctx, host, creds, *q);
      // Tested before the error, so a session ended by the context is neither logged as a failure
      // nor retried.
      if (ctx->Done()) break;
      if (!e) {
        // The camera ended the stream cleanly: reopened at once, but not
        // more than once a second.
        delay = start;
        last_failure.clear();
        const auto ran = std::chrono::steady_clock::now() - began;
        // A camera that closes after 200 ms is reopened 800 ms later. WaitFor returning true means
        // that the context ended during the wait.
        if (ran < std::chrono::seconds(1) &&
            ctx->WaitFor(std::chrono::duration_cast<Duration>(std::chrono::seconds(1) - ran))) {
          break;
        }
        continue;
      }
      // A session that ran a minute was no failure in a row: the back-off
      // and the reporting start over.
      if (std::chrono::steady_clock::now() - began >= std::chrono::minutes(1)) {
        delay = start;
        last_failure.clear();
      }
      // One line per kind of failure, not one per attempt: a wrong password
      // retried forever says so once.
      if (e.message() != last_failure) {
        last_failure = e.message();
        logger.Warn("events stream failed; retrying", {{"err", e}, {"retry_in", delay}});
      }
      if (ctx->WaitFor(delay)) break;
      // Doubles up to the limit: a start of 1 s with a maximum of 10 s waits 1, 2, 4, 8 and then
      // 10 s each time.
      delay = std::min(delay * 2, max);
    }
    // Lets the reader take what is still queued and then get nullopt. Receive does not watch the
    // context, so without this a waiting reader would stay blocked.
    q->Close();
  });
  // The task takes no stop token, so the stop request from the jthread's destructor has no effect
  // on it. The context must end before the stream is destroyed, or the join goes on waiting.
  return std::make_unique<EventStream>(q, std::move(task));
}

}  // namespace ovix::device::hikvision
