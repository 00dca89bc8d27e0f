/*
 * Checks the SDP parser and the joining of control URLs on text built in the tests. Descriptions
 * go through ParseSDP as a whole, so line splitting, attribute handling and codec decoding are
 * tested together through the resulting fields and error messages. ResolveControl is tested apart,
 * with a table of base, control and expected URL.
 */
#include "rtsp/sdp.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace ovix::rtsp {
namespace {

// One description with three media: H.264 with its sets in fmtp, a static audio type with no
// rtpmap, and AAC with mixed-case names.
TEST(SDP, CameraDescriptions) {
  // The low five bits of the first bytes, 0x67 and 0x68, are 7 and 8, the NAL types of SPS and PPS
  // by which the parser sorts them. Keep zero bytes out of these values: the comparisons below
  // read the literals as C strings, which end at the first zero.
  std::string sps = encoding::Base64Encode("\x67\x42\xc0\x1e"),
              pps = encoding::Base64Encode("\x68\xce\x3c\x80");
  std::string text =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=Session\r\nt=0 0\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; profile-level-id=42C01E; sprop-parameter-sets=" +
      sps + "," + pps +
      "\r\n"
      "a=control:trackID=1\r\n"
      "m=audio 0 RTP/AVP 8\r\na=control:trackID=2\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
      "a=fmtp:97 "
      "streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;SizeLength=13;IndexLength=3;"
      "IndexDeltaLength=3\r\n"
      "a=control:rtsp://10.0.0.2/stream/trackID=3\r\n";
  auto sd = ParseSDP(text);
  ASSERT_TRUE(sd.has_value()) << sd.error().message();
  ASSERT_EQ(sd->media.size(), 3u);
  EXPECT_EQ(sd->control, "*");
  const Format* h264 = sd->media[0].Find(FormatKind::kH264);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->clock_rate, 90000);
  EXPECT_EQ(h264->packetization_mode, 1);
  EXPECT_EQ(h264->sps, "\x67\x42\xc0\x1e");
  EXPECT_EQ(h264->pps, "\x68\xce\x3c\x80");
  // Payload type 8 is found as G.711 although no rtpmap names it.
  const Format* pcma = sd->media[1].Find(FormatKind::kG711);
  ASSERT_NE(pcma, nullptr);
  EXPECT_FALSE(pcma->mulaw);
  EXPECT_EQ(pcma->clock_rate, 8000);
  const Format* aac = sd->media[2].Find(FormatKind::kMPEG4Audio);
  ASSERT_NE(aac, nullptr);
  // The hex text 1408 is decoded to two bytes.
  EXPECT_EQ(aac->audio_config, "\x14\x08");
  // The parameter is spelled SizeLength in the text, so this also covers the lowering of fmtp
  // keys.
  EXPECT_EQ(aac->size_length, 13);
  EXPECT_EQ(aac->index_length, 3);
  EXPECT_EQ(aac->index_delta_length, 3);
  EXPECT_EQ(aac->channels, 1);
  EXPECT_EQ(sd->media[2].control, "rtsp://10.0.0.2/stream/trackID=3");
}

TEST(SDP, H265ParameterSetsAndTheirFaults) {
  auto sdp = [](const std::string& fmtp) {
    return "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 " + fmtp + "\r\n";
  };
  // QAE= decodes to the bytes 0x40 0x01. The spaces after the semicolons must be trimmed for the
  // second and third key to be found.
  auto ok = ParseSDP(sdp("sprop-vps=QAE=; sprop-sps=QgE=; sprop-pps=RAE="));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->media[0].formats[0].vps, "\x40\x01");
  EXPECT_EQ(ok->media[0].formats[0].kind, FormatKind::kH265);
  // No parameter sets at all is fine: they come in-band.
  EXPECT_TRUE(ParseSDP(sdp("profile-id=1")).has_value());
  // Two rows join values with a comma and one has a character outside the base64 alphabet.
  // Decoding stops at the first bad set, so the sets ahead of the one under test must be good for
  // the expected message to appear.
  struct {
    std::string fmtp, err;
  } bad[] = {
      {"sprop-vps=QAE=,QAE=;sprop-sps=QgE=;sprop-pps=RAE=", "invalid sprop-vps"},
      {"sprop-vps=QAE=;sprop-sps=QgE=,QgI=;sprop-pps=RAE=", "invalid sprop-sps"},
      {"sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=R*E=", "invalid sprop-pps"},
  };
  for (const auto& b : bad) {
    auto r = ParseSDP(sdp(b.fmtp));
    ASSERT_FALSE(r.has_value()) << b.fmtp;
    EXPECT_EQ(r.error().message(), b.err);
  }
}

TEST(SDP, StaticTypesMulawAndOddInput) {
  auto sd = ParseSDP("v=0\nm=audio 0 RTP/AVP 0\nm=video 0 RTP/AVP 26\n");  // LF only
  ASSERT_TRUE(sd.has_value());
  EXPECT_TRUE(sd->media[0].Find(FormatKind::kG711)->mulaw);
  // Type 26 has no rtpmap and no built-in encoding, yet its medium is kept, so index 1 exists and
  // the lookup gives null.
  EXPECT_EQ(sd->media[1].Find(FormatKind::kH264), nullptr);
  EXPECT_FALSE(ParseSDP("").has_value());
  // The media line has one part where at least three are needed.
  EXPECT_FALSE(ParseSDP("v=0\r\nm=video\r\n").has_value());
  // Attributes for payload types that do not exist are ignored.
  EXPECT_TRUE(ParseSDP("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:97 H264/90000\r\na=fmtp:x\r\n")
                  .has_value());
}

TEST(SDP, ResolveControl) {
  // The rows cover a base with and without a trailing slash, a base with a query, a full URL, an
  // absolute path that keeps host and port, and the two controls that stand for the base itself.
  struct {
    std::string base, control, want;
  } cases[] = {
      {"rtsp://cam/stream/", "trackID=1", "rtsp://cam/stream/trackID=1"},
      {"rtsp://cam/stream", "trackID=1", "rtsp://cam/stream/trackID=1"},
      {"rtsp://cam/live?channel=1", "trackID=0", "rtsp://cam/live?channel=1/trackID=0"},
      {"rtsp://cam/stream", "rtsp://other/x", "rtsp://other/x"},
      {"rtsp://cam:554/stream", "/abs/track", "rtsp://cam:554/abs/track"},
      {"rtsp://cam/stream", "*", "rtsp://cam/stream"},
      {"rtsp://cam/stream", "", "rtsp://cam/stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveControl(c.base, c.control), c.want) << c.base << " + " << c.control;
}

}  // namespace
}  // namespace ovix::rtsp
