// The registry, the multipart reader, the alarm and clock documents.
#include "device/device.h"

#include <gtest/gtest.h>

#include "device/dahua.h"
#include "device/hikvision.h"
#include "device/multipart.h"

namespace ovix::device {
namespace {

using namespace std::chrono_literals;

// An adapter with none of the optional interfaces and a name of the test's choosing, to register
// both a new name and one already taken.
class Named : public Adapter {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string Name() const override { return n_; }

 private:
  std::string n_;
};

TEST(RegistryTest, LookupCapabilitiesAndDuplicates) {
  RegisterBuiltins();
  RegisterBuiltins();  // once per process, however often called
  auto hik = Lookup("hikvision");
  auto dahua = Lookup("dahua");
  ASSERT_TRUE(hik && dahua);
  EXPECT_EQ(Lookup("Hikvision"), nullptr);  // names compare exactly
  EXPECT_EQ(Lookup(""), nullptr);
  Capability h = CapabilitiesOf(*hik), d = CapabilitiesOf(*dahua);
  EXPECT_TRUE(h.Events && h.TimeSync && h.Snapshot);
  EXPECT_FALSE(d.Events || d.TimeSync || d.Snapshot);

  // The registry lasts as long as the process and has no removal, so this name must stay unused by
  // other tests in the same binary: registering it twice aborts.
  Register(std::make_shared<Named>("acme"));
  EXPECT_NE(Lookup("acme"), nullptr);
  // The statement runs in a child process, so the abort does not end the test run. The child
  // inherits the registry with the built-ins in it, and the pattern is matched against what it
  // wrote to stderr; the quotes around the name come from log::Quote.
  EXPECT_DEATH(Register(std::make_shared<Named>("hikvision")),
               "vendor: adapter \"hikvision\" already registered");
}

// Besides the names, checks how a picture path is numbered: the channel followed by two digits for
// the stream, so channel 12 with the third stream gives 1203. The unknown kind 7 prints its number
// as text but falls back to the main stream's 01 in a path.
TEST(RegistryTest, KindText) {
  EXPECT_EQ(KindString(StreamKind::kMain), "main");
  EXPECT_EQ(KindString(StreamKind::kSub), "sub");
  EXPECT_EQ(KindString(StreamKind::kThird), "third");
  EXPECT_EQ(KindString(static_cast<StreamKind>(7)), "stream(7)");
  EXPECT_EQ(hikvision::PicturePath(1, StreamKind::kSub),
            "/ISAPI/Streaming/channels/102/picture?snapShotImageType=JPEG");
  EXPECT_EQ(hikvision::PicturePath(12, StreamKind::kThird),
            "/ISAPI/Streaming/channels/1203/picture?snapShotImageType=JPEG");
  EXPECT_EQ(hikvision::PicturePath(2, static_cast<StreamKind>(7)),
            "/ISAPI/Streaming/channels/201/picture?snapShotImageType=JPEG");
}

// Feeds the input cut at every given offset and collects the part bodies.
struct Parsed {
  // Bodies and Content-Type values are collected separately: a part without that header adds a
  // body but no type, so the two lists need not have the same length.
  std::vector<std::string> bodies;
  std::vector<std::string> types;
  Error err;
  bool finished = false;
};
// The offsets must ascend and lie within the input. The input's end is added as the last cut, so
// an empty list feeds one piece and {5} feeds bytes 0 to 4, then the rest. Feeding stops at the
// first error, and the parts completed before it stay in the result.
Parsed ParseAll(const std::string& boundary, const std::string& input, std::vector<size_t> cuts,
                size_t max_part = MultipartReader::kMaxPart) {
  MultipartReader r(boundary, max_part);
  Parsed p;
  size_t prev = 0;
  cuts.push_back(input.size());
  for (size_t cut : cuts) {
    p.err = r.Feed(std::string_view(input).substr(prev, cut - prev), [&](MultipartPart&& part) {
      p.bodies.push_back(part.body);
      for (const auto& [k, v] : part.headers) {
        if (k == "Content-Type") p.types.push_back(v);
      }
      return Error{};
    });
    if (p.err) break;
    prev = cut;
  }
  p.finished = r.Finished();
  return p;
}

// One stream holds the awkward forms together, and its result must not depend on where the writes
// are cut, since a network read may end in the middle of a delimiter, a header or a line end.
TEST(MultipartTest, PartsWhateverTheWritesLookLike) {
  const std::string stream =
      "preamble line\r\n"
      "--b\r\nContent-Type: application/xml\r\nContent-Length: 5\r\n\r\n<a/>1\r\n"
      // a delimiter-like text inside a body is body: not at a line start, or
      // followed by something else than a line end
      "--b\r\nContent-Type: text/plain\r\n\r\nx --b y\r\n--bz\r\n--b-\r\nend\r\n"
      "--b \t\r\n\r\n\r\n"  // white space after a delimiter; an empty body
      "--b\r\n\r\nlast\r\n--b--\r\ntrailing";
  // The second body keeps its inner line ends and the lookalikes --bz and --b-, but not the line
  // end just before the real delimiter, which belongs to the delimiter. Preamble and trailing text
  // give no parts.
  const std::vector<std::string> want = {"<a/>1", "x --b y\r\n--bz\r\n--b-\r\nend", "", "last"};
  // In one piece, and cut at every single offset (a part split across writes).
  auto whole = ParseAll("b", stream, {});
  ASSERT_FALSE(whole.err) << whole.err.message();
  EXPECT_EQ(whole.bodies, want);
  EXPECT_EQ(whole.types, (std::vector<std::string>{"application/xml", "text/plain"}));
  EXPECT_TRUE(whole.finished);
  // Two pieces per run, with the seam moved through each position, so a failure names the one
  // offset that breaks the reader's carried-over state.
  for (size_t cut = 1; cut < stream.size(); cut++) {
    auto p = ParseAll("b", stream, {cut});
    ASSERT_FALSE(p.err) << cut;
    ASSERT_EQ(p.bodies, want) << "cut at " << cut;
  }
  // With a cut after each byte, every call to Feed gets exactly one byte, so nothing can be
  // recognised from a single piece.
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); i++) every.push_back(i);
  auto bytewise = ParseAll("b", stream, every);
  EXPECT_EQ(bytewise.bodies, want);
  EXPECT_TRUE(bytewise.finished);

  // A part that states its length is complete before the next delimiter
  // arrives, and the delimiter text inside that length is body.
  auto counted = ParseAll("b", "--b\r\nContent-Length: 12\r\n\r\nab\r\n--b\r\nxyz", {});
  ASSERT_FALSE(counted.err);
  // The stated 12 bytes are ab, a line end, --b, a line end and xyz: 2 + 2 + 3 + 2 + 3. The
  // delimiter text falls inside the count, and with no closing delimiter after it the reader is
  // not finished.
  EXPECT_EQ(counted.bodies, (std::vector<std::string>{"ab\r\n--b\r\nxyz"}));
  EXPECT_FALSE(counted.finished);

  // A part that states a length over the limit is dropped, whatever the
  // pieces; the next part comes through.
  const std::string big = "--b\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'x') +
                          "\r\n--b\r\nContent-Length: 2\r\n\r\nok\r\n";
  // The first header takes 29 bytes, so the oversized body covers offsets 29 to 3028. The cuts at
  // 100, 1500 and 2900 fall inside it, which makes the skipping span several calls, and 3040
  // splits the next part's header name after its first four letters.
  for (std::vector<size_t> cuts : {std::vector<size_t>{}, {100, 1500, 2900, 3040}}) {
    auto p = ParseAll("b", big, cuts, 1000);
    ASSERT_FALSE(p.err) << p.err.message();
    EXPECT_EQ(p.bodies, (std::vector<std::string>{"ok"}));
  }

  // Bare line feeds, as some cameras send them.
  auto lf = ParseAll("b", "--b\nA: 1\n\none\n--b\n\ntwo\n--b--\n", {});
  ASSERT_FALSE(lf.err);
  EXPECT_EQ(lf.bodies, (std::vector<std::string>{"one", "two"}));
}

// Input that never completes anything must end in an error once a limit is passed. Each case
// overruns a different stage of the reader, and the part limit is lowered to 1000 bytes to keep
// the inputs short.
TEST(MultipartTest, HostileInputIsBounded) {
  // A part that never ends, a header block that never ends, a preamble that
  // never ends, a malformed header line: errors, not growing buffers.
  struct Case {
    const char* name;
    std::string input;
    // A null pointer means that the message continues with further text, so just its beginning is
    // compared.
    const char* err;
  };
  const Case cases[] = {
      {"endless part", "--b\r\n\r\n" + std::string(5000, 'x'),
       "multipart: part exceeds 1000 bytes"},
      {"endless header", "--b\r\nX: " + std::string(20000, 'h'), "multipart: part header too long"},
      {"many headers",
       "--b\r\n" +
           [] {
             // Each line is a valid 15-byte header, 30000 bytes together, so the limit has to hold
             // for the whole header block and not merely for a single line.
             std::string s;
             for (int i = 0; i < 2000; i++) s += "X-H: vvvvvvvv\r\n";
             return s;
           }(),
       "multipart: part header too long"},
      {"endless preamble", std::string(70000, 'p'), "multipart: preamble too long"},
      {"spaces after a delimiter", "--b\r\n\r\n--b" + std::string(5000, ' '),
       "multipart: part exceeds 1000 bytes"},
      {"malformed header", "--b\r\nno colon here\r\n\r\nbody\r\n--b--", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseAll("b", c.input, {}, 1000);
    ASSERT_TRUE(p.err);
    if (c.err) {
      EXPECT_EQ(p.err.message(), c.err);
    } else {
      EXPECT_TRUE(p.err.message().starts_with("multipart: malformed MIME header line"))
          << p.err.message();
    }
  }
  // Input that ends before the closing delimiter is an unexpected end.
  MultipartReader r("b");
  // Feed accepts the partial body because more could still follow; End is what turns the missing
  // rest into an error.
  ASSERT_FALSE(r.Feed("--b\r\n\r\nhalf a bo", [](MultipartPart&&) { return Error{}; }));
  EXPECT_EQ(r.End().message(), "unexpected EOF");
}

// The stand-by time for alarms without a usable clock. It differs from the times in the documents,
// so a test can tell which of the two was taken.
const auto kReceived = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Wraps the elements in a root with a default namespace, which pugixml leaves out of the element
// name, so the parser's comparison with the plain name still matches.
std::string Alert(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<EventNotificationAlert version=\"2.0\" "
         "xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\r\n" +
         inner + "</EventNotificationAlert>\r\n";
}

// Covers which documents become events and what fills in for absent or unusable fields.
TEST(AlertTest, AlarmDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    bool parses;
    int channel;
    const char* type;
    bool active;
    int64_t unix_seconds;  // 0: the reception time
  };
  // The channel falls from channelID to dynChannelID to 1: 2 stays 2, 0 with 3 gives 3, and 0 with
  // 0 gives 1. A time without a zone and one exactly at the epoch both give way to the reception
  // time. A missing eventState means inactive, while a blank type or a channel that is no number
  // rejects the document.
  const Case cases[] = {
      {"motion",
       Alert("<channelID>2</channelID><dateTime>2026-12-16T10:00:00+01:00</dateTime>"
             "<eventType>VMD</eventType><eventState>active</eventState>"),
       true, 2, "motion", true, 1797411600},
      {"dyn channel",
       Alert("<channelID>0</channelID><dynChannelID>3</dynChannelID><eventType>"
             "linedetection</eventType><eventState>inactive</eventState>"),
       true, 3, "linecrossing", false, 0},
      {"no channel",
       Alert("<channelID>0</channelID><dynChannelID>0</dynChannelID>"
             "<eventType> VMD </eventType><eventState>Active</eventState>"),
       true, 1, "motion", true, 0},
      {"unlisted type",
       Alert("<eventType>PIR</eventType><eventState>ACTIVE</eventState>"
             "<dateTime>2026-12-16T09:00:00Z</dateTime>"),
       true, 1, "pir", true, 1797411600},
      {"no zone",
       Alert("<eventType>videoloss</eventType><eventState>inactive</eventState>"
             "<dateTime>2026-12-16T09:00:00</dateTime>"),
       true, 1, "videoloss", false, 0},
      {"epoch clock", Alert("<eventType>VMD</eventType><dateTime>1970-01-01T00:00:00Z</dateTime>"),
       true, 1, "motion", false, 0},
      {"tamper", Alert("<eventType>shelteralarm</eventType><eventState>active</eventState>"), true,
       1, "tampering", true, 0},
      {"field", Alert("<eventType>fielddetection</eventType>"), true, 1, "intrusion", false, 0},
      {"empty type", Alert("<eventType>  </eventType><eventState>active</eventState>"), false, 0,
       "", false, 0},
      {"malformed", "<EventNotificationAlert><eventType>VMD</eventType>", false, 0, "", false, 0},
      {"other document", "<ResponseStatus><eventType>VMD</eventType></ResponseStatus>", false, 0,
       "", false, 0},
      {"bad channel", Alert("<channelID>two</channelID><eventType>VMD</eventType>"), false, 0, "",
       false, 0},
      {"empty", "", false, 0, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = hikvision::ParseAlertXML(c.doc, kReceived);
    // Stops this test on a mismatch, because the comparisons below need an event; a document
    // rejected as expected has nothing more to compare.
    ASSERT_EQ(ev.has_value(), c.parses);
    if (!ev) continue;
    EXPECT_EQ(ev->Channel, c.channel);
    EXPECT_EQ(ev->Type, c.type);
    EXPECT_EQ(ev->Active, c.active);
    EXPECT_EQ(ev->Raw, c.doc);
    EXPECT_EQ(ev->Time, c.unix_seconds ? std::chrono::system_clock::time_point(
                                             std::chrono::seconds(c.unix_seconds))
                                       : kReceived);
  }
}

TEST(ClockDocumentsTest, ZonesTimesAndNTPServers) {
  // The sign is turned round, as in POSIX zone strings: an offset of two hours east of UTC reads
  // CST-2, and five hours west reads CST+5. Zero takes the plus sign.
  const std::pair<int, const char*> zones[] = {
      {2 * 3600, "CST-2:00:00"},        {-5 * 3600, "CST+5:00:00"},
      {5 * 3600 + 1800, "CST-5:30:00"}, {0, "CST+0:00:00"},
      {9 * 3600 + 1800, "CST-9:30:00"}, {-(3 * 3600 + 1800), "CST+3:30:00"},
  };
  for (auto [offset, text] : zones)
    EXPECT_EQ(hikvision::ZoneText(std::chrono::seconds(offset)), text);

  const auto instant =
      std::chrono::system_clock::time_point(std::chrono::seconds(1797411600));  // 09:00Z
  // One instant is written in three offsets. At one hour east 09:00Z becomes 10:00, and the zone
  // element appears here because the last argument asks for it.
  EXPECT_EQ(hikvision::TimeDocument("manual", {instant, 3600s}, true),
            "<Time><timeMode>manual</timeMode><localTime>2026-12-16T10:00:00+01:00</localTime>"
            "<timeZone>CST-1:00:00</timeZone></Time>");
  EXPECT_EQ(hikvision::TimeDocument("NTP", {instant, 0s}, false),
            "<Time><timeMode>NTP</timeMode><localTime>2026-12-16T09:00:00Z</localTime></Time>");
  // Nine and a half hours west of 09:00Z is 23:30 on the day before, so the offset has to move the
  // date as well as the time.
  EXPECT_EQ(
      hikvision::TimeDocument("manual", {instant, -(9 * 3600 + 1800) * 1s}, false),
      "<Time><timeMode>manual</timeMode><localTime>2026-12-15T23:30:00-09:30</localTime></Time>");

  // An interval of 0 turns into 60 minutes; the IPv6 case below keeps its 30, and a negative one
  // is replaced like 0.
  EXPECT_EQ(hikvision::NTPServerDocument("192.0.2.10", 0),
            "<NTPServer><id>1</id><addressingFormatType>ipaddress</addressingFormatType>"
            "<ipAddress>192.0.2.10</ipAddress><portNo>123</portNo><synchronizeInterval>60"
            "</synchronizeInterval></NTPServer>");
  EXPECT_EQ(hikvision::NTPServerDocument("2001:db8::1", 30),
            "<NTPServer><id>1</id><addressingFormatType>ipaddress</addressingFormatType>"
            "<ipAddress>2001:db8::1</ipAddress><portNo>123</portNo><synchronizeInterval>30"
            "</synchronizeInterval></NTPServer>");
  // A host name; markup in it stays text.
  EXPECT_EQ(hikvision::NTPServerDocument("pool.ntp.org<x>", -1),
            "<NTPServer><id>1</id><addressingFormatType>hostname</addressingFormatType>"
            "<hostName>pool.ntp.org&lt;x&gt;</hostName><portNo>123</portNo><synchronizeInterval>60"
            "</synchronizeInterval></NTPServer>");
}

// Parsing must refuse whatever is not a complete, real time with a zone, since callers fall back
// to another time or report an error on refusal.
TEST(RFC3339Test, FormatAndParse) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_seconds;
    int offset;
  };
  // 29 February passes in 2024 but not in 2026. The case at -09:30 lands on 09:29:59Z of the next
  // day, which shows that the offset is subtracted to reach UTC.
  const Case cases[] = {
      {"2026-12-16T10:00:00+01:00", true, 1797411600, 3600},
      {"2026-12-16T09:00:00Z", true, 1797411600, 0},
      {"2026-12-16T09:00:00.250z", true, 1797411600, 0},
      {"2024-02-29T23:59:59-09:30", true, 1709285399, -34200},
      {"2026-12-16T09:00:00", false, 0, 0},
      {"2026-12-16 09:00:00Z", false, 0, 0},
      {"2026-02-29T09:00:00Z", false, 0, 0},
      {"2026-12-16T24:00:00Z", false, 0, 0},
      {"2026-12-16T09:00:00+0100", false, 0, 0},
      {"2026-12-16T09:00:00Zjunk", false, 0, 0},
      {"1013-12-16T10:00:00+01:00", false, 0, 0},  // beyond the clock's range
      {"9999-12-31T23:59:59Z", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = timefmt::ParseRFC3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    // Rounded down to whole seconds, so the case with .250 compares equal to its second.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(t->utc).time_since_epoch().count(),
              c.unix_seconds);
    EXPECT_EQ(t->offset.count(), c.offset);
  }
  // Round trip in the time's own offset.
  auto t = timefmt::ParseRFC3339("2026-06-01T00:15:07+05:30");
  // This local time is 18:45:07Z on 31 May, so formatting gets the text back only by applying the
  // kept offset across midnight.
  ASSERT_TRUE(t);
  EXPECT_EQ(timefmt::FormatRFC3339(*t), "2026-06-01T00:15:07+05:30");
}

}  // namespace
}  // namespace ovix::device
