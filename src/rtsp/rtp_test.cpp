#include "rtsp/rtp.h"

#include <gtest/gtest.h>

namespace ovix::rtsp {
namespace {

RTPPacket Pkt(std::string_view payload, uint32_t ts, bool marker, uint16_t seq = 0) {
  RTPPacket p;
  p.payload = payload;
  p.timestamp = ts;
  p.marker = marker;
  p.sequence = seq;
  p.payload_type = 96;
  return p;
}

std::string U16(size_t n) {
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
}

// Splits one H.264 NAL unit into FU-A payloads of at most `chunk` bytes.
std::vector<std::string> FUA(const std::string& nal, size_t chunk) {
  std::vector<std::string> out;
  auto hdr = static_cast<uint8_t>(nal[0]);
  std::string body = nal.substr(1);
  for (size_t off = 0; off < body.size(); off += chunk) {
    bool start = off == 0, end = off + chunk >= body.size();
    std::string p;
    p += static_cast<char>((hdr & 0xE0) | 28);
    p += static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (hdr & 0x1F));
    p += body.substr(off, chunk);
    out.push_back(p);
  }
  return out;
}

TEST(ParseRTP, HeaderFieldsAndMalformedPackets) {
  RTPPacket in = Pkt("payload", 0xDEADBEEF, true, 65535);
  in.ssrc = 0x01020304;
  std::string wire = MarshalRTP(in);
  auto p = ParseRTP(wire);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->sequence, 65535);
  EXPECT_EQ(p->timestamp, 0xDEADBEEFu);
  EXPECT_EQ(p->ssrc, 0x01020304u);
  EXPECT_EQ(p->payload, "payload");
  // CSRC, extension and padding are skipped.
  std::string fancy = wire;
  fancy[0] = static_cast<char>(0x80 | 0x20 | 0x10 | 1);
  fancy.insert(12, std::string("CSRC") + "\xbe\xde" + U16(1) + "EXT!");
  fancy += std::string("\0\0\3", 3);
  auto q = ParseRTP(fancy);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(q->payload, "payload");
  std::string many_csrc = wire.substr(0, 12), no_ext = wire.substr(0, 12);
  many_csrc[0] = static_cast<char>(0x8F);
  no_ext[0] = static_cast<char>(0x90);
  for (const std::string& bad : {std::string("short"), std::string(12, '\0'), many_csrc, no_ext}) {
    EXPECT_FALSE(ParseRTP(bad).has_value()) << bad.size();
  }
  std::string badpad = wire;
  badpad[0] = static_cast<char>(0xA0);
  badpad.back() = static_cast<char>(100);
  EXPECT_FALSE(ParseRTP(badpad).has_value());
}

TEST(H264Depacketizer, AssemblesAccessUnits) {
  VideoDepacketizer d(false);
  const std::string sps = "\x67\x42\xc0\x1e", pps = "\x68\xce\x3c\x80";
  std::string idr = "\x65";
  for (int i = 0; i < 3000; ++i) idr += static_cast<char>(i * 7);
  // STAP-A with SPS and PPS, then the IDR in FU-A fragments, marker on the last.
  std::string stap = std::string("\x18") + U16(sps.size()) + sps + U16(pps.size()) + pps;
  auto r = d.Feed(Pkt(stap, 1000, false));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  auto frags = FUA(idr, 1000);
  ASSERT_EQ(frags.size(), 3u);
  for (size_t i = 0; i < frags.size(); ++i) {
    auto out = d.Feed(Pkt(frags[i], 1000, i + 1 == frags.size()));
    if (i + 1 < frags.size()) {
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(Error::Is(out.error(), ErrMorePacketsNeeded));
    } else {
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->size(), 1u);
      EXPECT_EQ((*out)[0].timestamp, 1000u);
      EXPECT_EQ((*out)[0].nalus, (std::vector<std::string>{sps, pps, idr}));
    }
  }
  // No marker: the next timestamp closes the unit.
  ASSERT_TRUE(d.Feed(Pkt("\x41\x01", 4600, false)).has_value());
  auto closed = d.Feed(Pkt("\x41\x02", 8200, true));
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ(closed->size(), 2u);
  EXPECT_EQ((*closed)[0].timestamp, 4600u);
  EXPECT_EQ((*closed)[1].nalus, std::vector<std::string>{"\x41\x02"});
}

TEST(H264Depacketizer, JoinsMidFragmentAndSurvivesGarbage) {
  VideoDepacketizer d(false);
  std::string idr = "\x65" + std::string(2500, 'x');
  auto frags = FUA(idr, 1000);
  auto mid = d.Feed(Pkt(frags[1], 10, false));
  ASSERT_FALSE(mid.has_value());
  EXPECT_TRUE(Error::Is(mid.error(), ErrNonStartingFragment));
  struct {
    std::string payload;
    const char* err;
  } bad[] = {
      {"", "payload too short"},
      {std::string("\x18") + U16(50) + "ab", "aggregation unit: invalid size"},
      {"\x1f\x00", "unsupported NAL unit type 31"},
      {"\x1c", "fragmentation unit: payload too short"},
  };
  for (const auto& b : bad) {
    auto r = d.Feed(Pkt(b.payload, 20, true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.err);
  }
  // Then a clean unit comes through whole.
  for (size_t i = 0; i < frags.size(); ++i) {
    auto out = d.Feed(Pkt(frags[i], 30, i + 1 == frags.size()));
    if (i + 1 == frags.size()) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ((*out)[0].nalus, std::vector<std::string>{idr});
    }
  }
}

TEST(H265Depacketizer, AggregationAndFragmentation) {
  VideoDepacketizer d(true);
  const std::string vps("\x40\x01\x0c", 3), sps("\x42\x01\x01", 3), pps("\x44\x01\xc1", 3);
  std::string ap = std::string("\x60\x01", 2) + U16(3) + vps + U16(3) + sps + U16(3) + pps;
  ASSERT_TRUE(d.Feed(Pkt(ap, 5, false)).has_value());
  // An IDR_W_RADL (type 19) slice in two fragments.
  std::string nal = std::string("\x26\x01", 2) + std::string(1500, 'y');
  std::string fu1 = std::string("\x62\x01", 2) + static_cast<char>(0x80 | 19) + nal.substr(2, 1000);
  std::string fu2 = std::string("\x62\x01", 2) + static_cast<char>(0x40 | 19) + nal.substr(1002);
  EXPECT_FALSE(d.Feed(Pkt(fu1, 5, false)).has_value());
  auto out = d.Feed(Pkt(fu2, 5, true));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].nalus, (std::vector<std::string>{vps, sps, pps, nal}));
  EXPECT_FALSE(d.Feed(Pkt(std::string("\x64\x01", 2), 6, true)).has_value());  // PACI: unsupported
}

// Access units packed and parsed again come out as they went in: small units
// alone, large ones in fragments no bigger than the limit, the marker on the
// access unit's last packet, sequence numbers running on through the wrap.
TEST(VideoPacketizer, RoundTripsThroughTheDepacketizer) {
  struct Case {
    bool h265;
    std::vector<std::string> nalus;
  };
  const std::vector<Case> cases = {
      {false,
       {std::string("\x67\x4d\x40\x1e", 4), std::string("\x68\xef\x3c\x80", 4),
        std::string("\x65", 1) + std::string(5000, 'i')}},
      {false, {std::string("\x41", 1) + std::string(1399, 'p')}},  // exactly the limit
      {false, {std::string("\x41", 1) + std::string(1400, 'p')}},  // one byte over
      {true,
       {std::string("\x40\x01\x0c", 3), std::string("\x42\x01\x01", 3),
        std::string("\x44\x01\xc1", 3), std::string("\x26\x01", 2) + std::string(4000, 'y')}},
  };
  for (const auto& c : cases) {
    VideoPacketizer pk(c.h265, 96, 0x1234, 65534);
    std::vector<std::string> packets;
    std::vector<std::string_view> views(c.nalus.begin(), c.nalus.end());
    pk.Pack(views, 90000, [&](std::string p) { packets.push_back(std::move(p)); });
    VideoDepacketizer d(c.h265);
    std::vector<AccessUnit> got;
    for (size_t i = 0; i < packets.size(); ++i) {
      auto p = ParseRTP(packets[i]);
      ASSERT_TRUE(p.has_value());
      EXPECT_LE(p->payload.size(), VideoPacketizer::kDefaultMaxPayload);
      EXPECT_EQ(p->sequence, static_cast<uint16_t>(65534 + i));
      EXPECT_EQ(p->ssrc, 0x1234u);
      EXPECT_EQ(p->timestamp, 90000u);
      EXPECT_EQ(p->marker, i + 1 == packets.size());
      auto out = d.Feed(*p);
      if (out) got.insert(got.end(), out->begin(), out->end());
    }
    EXPECT_EQ(pk.NextSequence(), static_cast<uint16_t>(65534 + packets.size()));
    ASSERT_EQ(got.size(), 1u) << packets.size();
    EXPECT_EQ(got[0].nalus, c.nalus);
  }
}

TEST(AACDepacketizer, SeveralUnitsOneTimestampAndFragments) {
  // AU headers of 13-bit size + 3-bit index: 16 bits each.
  auto headers = [](std::vector<size_t> sizes) {
    std::string h = U16(sizes.size() * 16);
    for (size_t s : sizes) h += U16(s << 3);
    return h;
  };
  AACDepacketizer d(13, 3, 3);
  std::string three = headers({3, 2, 4}) + "AAABBCCCC";
  auto aus = d.Feed(Pkt(three, 1024, true));
  ASSERT_TRUE(aus.has_value()) << aus.error().message();
  EXPECT_EQ(*aus, (std::vector<std::string>{"AAA", "BB", "CCCC"}));
  // One unit of 10 bytes in two packets.
  auto part = d.Feed(Pkt(headers({10}) + "01234", 2048, false));
  ASSERT_FALSE(part.has_value());
  EXPECT_TRUE(Error::Is(part.error(), ErrMorePacketsNeeded));
  auto whole = d.Feed(Pkt(headers({10}) + "56789", 2048, true));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, std::vector<std::string>{"0123456789"});
  EXPECT_FALSE(d.Feed(Pkt(headers({3, 9}) + "AAAB", 3072, true)).has_value());
  EXPECT_FALSE(d.Feed(Pkt(U16(64) + "x", 3072, true)).has_value());
  EXPECT_FALSE(d.Feed(Pkt("x", 3072, true)).has_value());
}

TEST(TimeDecoder, WrapAndSharedOrigin) {
  TimeDecoder td;
  int video = td.AddTrack(90000), audio = td.AddTrack(8000);
  auto t0 = TimeDecoder::Clock::now();
  EXPECT_EQ(td.Decode(video, 0xFFFFF000u, t0), 0);
  EXPECT_EQ(td.Decode(video, 0x00000F00u, t0), 0x1F00);  // across the wrap
  EXPECT_EQ(td.Decode(video, 0x00000E00u, t0), 0x1E00);  // slight reordering
  // Audio joins 0.5 s later: it starts at 4000 ticks of its own clock.
  EXPECT_EQ(td.Decode(audio, 123456, t0 + std::chrono::milliseconds(500)), 4000);
  EXPECT_EQ(td.Decode(audio, 123456 + 160, t0), 4160);
}

// A clock that rewinds or leaps is a discontinuity: the timeline keeps going
// one frame on, follows the camera's clock afterwards, and the jump is told.
TEST(TimeDecoder, RewindsAndLeapsKeepTheTimelineMonotonic) {
  constexpr int64_t kBase = 1000000;  // camera timestamp of the first frame
  constexpr int64_t kLast = 36000;    // the 11th frame, on the timeline
  struct Case {
    const char* name;
    int64_t to;         // next timestamp, relative to kBase (taken modulo 2^32)
    int64_t want_jump;  // 0: no discontinuity
    int64_t want_pts;   // decoded value of `to`
  } cases[] = {
      {"regular frame", kLast + 3600, 0, kLast + 3600},
      {"B-frame reorder (small rewind)", kLast - 3 * 3600, 0, kLast - 3 * 3600},
      {"rewind of exactly 1 s", kLast - 90000, 0, kLast - 90000},
      {"rewind beyond 1 s", kLast - 90001, -90001, kLast + 3600},
      {"rewind to zero (encoder restart)", -kBase, -kBase - kLast, kLast + 3600},
      {"rewind across the wrap", 0xFFFF0000LL - kBase, 0xFFFF0000LL - 0x100000000LL - kBase - kLast,
       kLast + 3600},
      {"leap of exactly 10 s", kLast + 900000, 0, kLast + 900000},
      {"leap beyond 10 s", kLast + 900001, 900001, kLast + 3600},
      {"leap by hours", kLast + 2000000000LL, 2000000000, kLast + 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeDecoder td;
    int v = td.AddTrack(90000);
    auto t0 = TimeDecoder::Clock::now();
    int64_t jump = -1;
    for (int64_t i = 0; i <= 10; ++i) {
      EXPECT_EQ(td.Decode(v, static_cast<uint32_t>(kBase + i * 3600), t0, &jump), i * 3600);
      EXPECT_EQ(jump, 0);
    }
    auto ts = static_cast<uint32_t>(kBase + c.to);
    EXPECT_EQ(td.Decode(v, ts, t0, &jump), c.want_pts);
    EXPECT_EQ(jump, c.want_jump);
    // Afterwards the camera's clock is followed from the new place.
    EXPECT_EQ(td.Decode(v, ts + 3600, t0, &jump), c.want_pts + 3600);
    EXPECT_EQ(jump, 0);
  }
}

// A track that falls silent (audio through a quiet minute) leaps by the time
// that really passed: a pause, kept on the timeline, not a discontinuity.
TEST(TimeDecoder, LeapThatTheWallClockAgreesWithIsAPause) {
  TimeDecoder td;
  int a = td.AddTrack(16000);
  auto t0 = TimeDecoder::Clock::now();
  int64_t jump = -1;
  for (int64_t i = 0; i <= 10; ++i) {
    EXPECT_EQ(td.Decode(a, static_cast<uint32_t>(i * 1024), t0 + std::chrono::milliseconds(i * 64),
                        &jump),
              i * 1024);
  }
  auto later = t0 + std::chrono::milliseconds(640) + std::chrono::seconds(30);
  EXPECT_EQ(td.Decode(a, 10 * 1024 + 30 * 16000, later, &jump), 10 * 1024 + 30 * 16000);
  EXPECT_EQ(jump, 0);
  // The same leap arriving at once is a discontinuity.
  EXPECT_EQ(td.Decode(a, 10 * 1024 + 90 * 16000, later + std::chrono::milliseconds(64), &jump),
            10 * 1024 + 30 * 16000 + 1024);
  EXPECT_EQ(jump, 60 * 16000);
}

TEST(TimeDecoder, FirstStepAfterStartUsesArrivalTime) {
  TimeDecoder td;
  int a = td.AddTrack(8000);
  auto t0 = TimeDecoder::Clock::now();
  int64_t jump = 0;
  EXPECT_EQ(td.Decode(a, 5000000, t0, &jump), 0);
  // No regular step known yet: the time elapsed since the last packet.
  EXPECT_EQ(td.Decode(a, 100, t0 + std::chrono::milliseconds(20), &jump), 160);
  EXPECT_EQ(jump, static_cast<int32_t>(100u - 5000000u));
  EXPECT_EQ(td.Decode(a, 260, t0 + std::chrono::milliseconds(40), &jump), 320);
}

TEST(SequenceTracker, CountsGaps) {
  SequenceTracker s;
  EXPECT_EQ(s.Lost(65534), 0);
  EXPECT_EQ(s.Lost(65535), 0);
  EXPECT_EQ(s.Lost(2), 2);  // 0 and 1 missing, across the wrap
  EXPECT_EQ(s.Lost(1), 0);  // late
  EXPECT_EQ(s.Lost(3), 0);
}

}  // namespace
}  // namespace ovix::rtsp
