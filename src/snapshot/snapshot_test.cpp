// The snapshot endpoints' input rules and the event stream's life, on a
// loopback server; the pictures themselves are tested through the daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "http/router.h"
#include "http/server.h"
#include "proc/proc.h"
#include "snapshot/decoder.h"
#include "snapshot/handler.h"
#include "snapshot/recent.h"
#include "snapshot/vendor.h"
#include "support/httpclient.h"
#include "support/readuntil.h"
#include "support/tempdir.h"

namespace ovix::snapshot {
namespace {

using namespace std::chrono_literals;
using ovix::testing::Conn;
using ovix::testing::ReadUntil;
using ovix::testing::Request;

// Checks the parsers and the argument builder by value, then the errors Extract gives for missing
// inputs. The files used hold no video, so no picture has to be decoded here.
TEST(SnapshotInputTest, CamsIntervalsChannelsAndArguments) {
  // Spaces around a name are trimmed, the second "a" is dropped and "x/y" is refused, while the
  // order of first appearance stays.
  EXPECT_EQ(SnapshotHandler::ParseCams("a, b,a,x/y"), (std::vector<std::string>{"a", "b"}));
  // Empty and blank parts vanish, and "%2e" is refused as it stands. With nothing left the result
  // is an empty list, not an error.
  EXPECT_EQ(SnapshotHandler::ParseCams(",,  ,../etc,%2e"), std::vector<std::string>{});
  std::string many;
  for (int i = 0; i < 100; i++) many += "c" + std::to_string(i) + ",";
  // The list of 100 distinct names is cut at 64.
  EXPECT_EQ(SnapshotHandler::ParseCams(many).size(), 64u);
  // Numbers are held between 5000 and 30000 ms. Text that is no number, an empty value and one too
  // large for 64 bits all give 5000, so an overflow does not land on the upper bound.
  const std::pair<const char*, int64_t> intervals[] = {{"100", 5000},
                                                       {"600000", 30000},
                                                       {"abc", 5000},
                                                       {"", 5000},
                                                       {"7000", 7000},
                                                       {"-5", 5000},
                                                       {"99999999999999999999", 5000}};
  for (auto [text, ms] : intervals)
    EXPECT_EQ(SnapshotHandler::ParseInterval(text).count(), ms) << text;

  // The last two digits pick the stream and those before them the channel: 102 is channel 1 with
  // 02 for sub, 1101 is channel 11 with 01 for main. A number too short, an unknown stream such as
  // 05, an overflow or a URL without a channel falls back to channel 1, sub.
  const std::tuple<const char*, int, device::StreamKind> channels[] = {
      {"rtsp://h/Streaming/Channels/102", 1, device::StreamKind::kSub},
      {"rtsp://h/ISAPI/streaming/channels/203?x=1", 2, device::StreamKind::kThird},
      {"rtsp://h/Streaming/Channels/1101", 11, device::StreamKind::kMain},
      {"rtsp://h/Streaming/Channels/1", 1, device::StreamKind::kSub},
      {"rtsp://h/Streaming/Channels/105", 1, device::StreamKind::kSub},
      {"rtsp://h/Streaming/Channels/99999999999999999999", 1, device::StreamKind::kSub},
      {"rtsp://h/live", 1, device::StreamKind::kSub},
  };
  for (auto [url, ch, kind] : channels) {
    EXPECT_EQ(ChannelFromURL(url), std::make_pair(ch, kind)) << url;
  }

  // The ffmpeg arguments after the common prefix.
  Extractor scaled({.FFMPEGPath = "ffmpeg", .JPEGQuality = 4, .Width = 640});
  // An offset of 0 adds no "-ss". The -2 makes ffmpeg choose an even height that keeps the aspect
  // ratio.
  EXPECT_EQ(scaled.Args("", "/t/clip.mp4", 0, "/t/out.jpg"),
            (std::vector<std::string>{"-i", "/t/clip.mp4", "-vf", "scale=640:-2", "-frames:v", "1",
                                      "-q:v", "4", "/t/out.jpg"}));
  Extractor plain({.FFMPEGPath = "ffmpeg", .JPEGQuality = 4});
  // An init segment is joined to the media segment through ffmpeg's concat protocol, since a
  // fragment can't be decoded without it. The 1000 ms offset becomes "1.000" seconds and stands
  // before "-i", which makes it a seek in the input. Without a width or height there is no "-vf".
  EXPECT_EQ(plain.Args("/r/init.mp4", "/r/seg.m4s", 1000, "/r/out.jpg"),
            (std::vector<std::string>{"-ss", "1.000", "-i", "concat:/r/init.mp4|/r/seg.m4s",
                                      "-frames:v", "1", "-q:v", "4", "/r/out.jpg"}));
  // Element 1 is the value after "-ss": 61234 ms keep their milliseconds as 61.234.
  EXPECT_EQ(plain.Args("", "m", 61234, "o")[1], "61.234");
  Extractor tall({.FFMPEGPath = "ffmpeg", .JPEGQuality = 2, .Height = 90});
  // Without an offset the list starts "-i", "m", "-vf", so the filter is element 3. With a height
  // alone, the width is the side ffmpeg works out.
  EXPECT_EQ(tall.Args("", "m", 0, "o")[3], "scale=-2:90");

  ovix::testing::TempDir dir;
  auto ctx = Context::Background();
  EXPECT_EQ(plain.Extract(ctx, "", "", 0, "o").message(), "snapshot: Path and OutPath required");
  EXPECT_TRUE(plain.Extract(ctx, "", dir.path() + "/none.mp4", 0, dir.path() + "/o.jpg")
                  .message()
                  .starts_with("media segment: "));
  // The media file has to exist here, or its own error would come before the one about the init
  // segment.
  const std::string media = dir.Write("m.mp4", "x");
  EXPECT_TRUE(plain.Extract(ctx, dir.path() + "/no-init.mp4", media, 0, dir.path() + "/o.jpg")
                  .message()
                  .starts_with("init segment: "));
}

TEST(SlotTest, APictureFromTheFutureCountsAsTheOldest) {
  // The clock stepped back after slot 0 was written: slot 1, made now, is
  // the newest.
  ovix::testing::TempDir dir;
  const std::string s0 = dir.Write("cam.0.jpg", "\xFF\xD8\xFF-future");
  const std::string s1 = dir.Write("cam.1.jpg", "\xFF\xD8\xFF-now");
  const auto future = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  // Slot 0 now has the larger mtime, so a plain comparison of times would choose it.
  std::filesystem::last_write_time(s0, future);
  auto newest = NewestSnapshot(dir.path(), "cam");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->Path, s1);
  // Slots belong to the camera in their name; one without files has no newest image.
  EXPECT_FALSE(NewestSnapshot(dir.path(), "other"));
}

// Follows pictures through capture, listing, lookup, ageing, statistics and a second registry over
// the same directory. The steps build on each other: the later counts include the captures made
// earlier.
TEST(RecentThumbsTest, RecordingCamerasKeepADayOfPictures) {
  ovix::testing::TempDir dir;
  const std::string src = dir.Write("src.jpg", "\xFF\xD8\xFF-picture");
  const std::string root = dir.path() + "/recent";
  auto recording = [](const std::string& cam) { return cam != "idle"; };
  RecentThumbs r(root, log::Logger(), recording);
  // With no pause between sweeps each kept capture starts one, so the old picture further down is
  // removed without waiting ten minutes.
  r.CleanupEvery = std::chrono::minutes(0);
  const auto now = std::chrono::system_clock::now();
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  r.Capture("cam1", src, now);
  r.Capture("idle", src, now);  // not recording: counted, not kept
  auto list = r.List("cam1", "main", now_ms - 2500, now_ms + 10000);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_LT(list[0].ID, 0);
  // The id can be worked out from camera and time alone, which the restart check below depends on.
  EXPECT_EQ(list[0].ID, RecentThumbs::ID("cam1", now_ms));
  EXPECT_EQ(list[0].TimeMS, now_ms);
  auto byid = r.ByID(list[0].ID);
  ASSERT_TRUE(byid);
  EXPECT_EQ(files::ReadAll(byid->Path).value_or(""), "\xFF\xD8\xFF-picture");
  // A picture stands for t +- 2.5 s of a listing range.
  EXPECT_EQ(r.List("cam1", "main", now_ms - 10000, now_ms - 2500).size(), 1u);
  // One millisecond past the edge: the picture's span begins at now_ms - 2500, after the range has
  // ended.
  EXPECT_EQ(r.List("cam1", "main", now_ms - 10000, now_ms - 2501).size(), 0u);
  // The stream name does not choose pictures, but a malformed one still empties the list.
  EXPECT_EQ(r.List("cam1", "../x", 0, INT64_MAX).size(), 0u);
  EXPECT_EQ(r.List("idle", "main", 0, INT64_MAX).size(), 0u);

  // A day and more: the picture and its entry go at the next cleanup.
  const auto old = now - std::chrono::hours(25);
  const int64_t old_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(old.time_since_epoch()).count();
  // Capture stamps the copy with the time it is given, so this new file is 25 hours old at once
  // and the sweep started by the same call may delete it.
  r.Capture("cam1", src, old);
  // The sweep runs on its own thread, so the test polls for up to 100 times 20 ms, about two
  // seconds.
  for (int i = 0;
       i < 100 && std::filesystem::exists(root + "/cam1/" + std::to_string(old_ms) + ".jpg"); i++) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/cam1/" + std::to_string(old_ms) + ".jpg"));
  // This holds even if the sweep has not yet reached the index, because ByID also checks that the
  // file is there.
  EXPECT_FALSE(r.ByID(RecentThumbs::ID("cam1", old_ms)));

  // The statistics, keys in order; after a restart the ids are the same.
  auto stats = r.Stats();
  // One file remains, of 11 bytes: three marker bytes and the eight of "-picture". The capture
  // count is still 2, as it counts calls and not files, and the last capture is old_ms because the
  // latest call sets it, even with an earlier time.
  EXPECT_EQ(stats.dump(),
            "{\"total_files\":1,\"total_bytes\":11,\"captured_by_camera\":{\"cam1\":2},"
            "\"skipped_not_recording_by_camera\":{\"idle\":1},\"files_by_camera\":{\"cam1\":1},"
            "\"bytes_by_camera\":{\"cam1\":11},\"last_capture_ms_by_camera\":{\"cam1\":" +
                std::to_string(old_ms) +
                "},\"currently_served_cams\":[\"cam1\"],\"currently_skipped_cams\":null}");
  // A visible filter that refuses the camera removes it from the document, leaving an empty
  // object.
  EXPECT_EQ(r.Stats([](const std::string&) { return false; })["files_by_camera"].dump(), "{}");
  // A new registry starts with an empty index, so List has to rebuild it from the file names.
  RecentThumbs again(root, log::Logger(), recording);
  auto relisted = again.List("cam1", "main", 0, INT64_MAX);
  ASSERT_EQ(relisted.size(), 1u);
  EXPECT_EQ(relisted[0].ID, list[0].ID);
  // A picture cleaned away under the registry: not found, entry dropped.
  std::filesystem::remove(relisted[0].Path);
  EXPECT_FALSE(again.ByID(relisted[0].ID));
  // An empty directory name turns the registry off. The document keeps its full set of keys, with
  // zeros, empty objects and nulls.
  RecentThumbs off("", log::Logger(), nullptr);
  EXPECT_EQ(off.Stats().dump(),
            "{\"total_files\":0,\"total_bytes\":0,\"captured_by_camera\":{},\"skipped_not_"
            "recording_by_camera\":{},"
            "\"files_by_camera\":{},\"bytes_by_camera\":{},\"last_capture_ms_by_camera\":{},"
            "\"currently_served_cams\":null,\"currently_skipped_cams\":null}");
}

// A keyframe as a camera sends it: an Annex-B access unit with parameter sets.
std::string EncodeKeyframe(const ovix::testing::TempDir& dir, const std::string& codec) {
  const std::string out = dir.path() + "/key." + codec;
  // ffmpeg's test pattern gives one 960x540 frame, and the first frame an encoder puts out is a
  // keyframe. The raw "h264" and "hevc" output formats write Annex B. If the run fails and leaves
  // no file the result is empty, which the caller checks.
  auto r = proc::Run(
      Context::WithTimeout(Context::Background(), 60s),
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=size=960x540:rate=25", "-frames:v", "1", "-c:v",
       codec == "h264" ? "libx264" : "libx265", "-f", codec == "h264" ? "h264" : "hevc", out});
  EXPECT_FALSE(r.err) << r.output;
  return files::ReadAll(out).value_or("");
}

// Returns "width,height" as ffprobe reads it from the file, with the trailing newlines cut off.
// Asking a separate program shows that the bytes are a real picture of the expected size.
std::string ProbeSize(const ovix::testing::TempDir& dir, const std::string& jpeg) {
  const std::string p = dir.Write("probe.jpg", jpeg);
  auto r = proc::Run(
      Context::WithTimeout(Context::Background(), 20s),
      {"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", p});
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs the same steps for both codecs with a decoder each. starts() counts the children launched,
// and so tells reuse from a restart.
TEST(DecoderTest, OneHelperTurnsKeyframesIntoJPEGs) {
  ovix::testing::TempDir dir;
  for (const std::string codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    const std::string key = EncodeKeyframe(dir, codec);
    ASSERT_FALSE(key.empty());
    KeyframeDecoder dec(codec == "h264" ? domain::CodecH264 : domain::CodecH265);
    for (int i = 0; i < 3; i++) {
      auto jpeg = dec.Decode(Context::WithTimeout(Context::Background(), 20s), key);
      ASSERT_TRUE(jpeg) << jpeg.error().message();
      // The end of the first picture is the end of the data, so nothing from another answer trails
      // it.
      EXPECT_EQ(JPEGEnd(*jpeg), jpeg->size());
      // The 960x540 frame is scaled to the default width of 640: 540 * 640 / 960 = 360.
      EXPECT_EQ(ProbeSize(dir, *jpeg), "640,360");
    }
    EXPECT_EQ(dec.starts(), 1);  // the same child every time
    // Garbage is answered with an error by the same child, which decodes
    // the next keyframe.
    auto bad =
        dec.Decode(Context::WithTimeout(Context::Background(), 5s), std::string(4000, '\x55'));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "decoder: no picture in the keyframe");
    auto again = dec.Decode(Context::WithTimeout(Context::Background(), 20s), key);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(dec.starts(), 1);
    // A helper that died is noticed, and the next picture has a fresh one.
    ::kill(dec.pid(), SIGKILL);
    // The call that meets the dead child fails and is not retried within itself; the restart
    // belongs to the call after it.
    EXPECT_FALSE(dec.Decode(Context::WithTimeout(Context::Background(), 5s), key));
    again = dec.Decode(Context::WithTimeout(Context::Background(), 20s), key);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(ProbeSize(dir, *again), "640,360");
    // Two starts: the first child and the one that replaced it after the kill.
    EXPECT_EQ(dec.starts(), 2);
  }
  // No helper: an error, not a wait.
  KeyframeDecoder missing(domain::CodecH264, {.HelperPath = dir.path() + "/no-such-helper"});
  EXPECT_FALSE(missing.Decode(Context::WithTimeout(Context::Background(), 20s), "\0\0\0\1x"));
}

// The helper's own guard rails, spoken to directly: bad arguments, and a
// request longer than any keyframe is refused without reading it.
TEST(DecoderTest, HelperRefusesBadArgumentsAndOversizedRequests) {
  const std::string helper = DefaultHelperPath();
  // In turn: no arguments, an unknown codec, a negative width, a quality of 1, and a width with a
  // letter after the digits. The valid form, used further down, is codec, width and quality.
  for (const auto& args : std::vector<std::vector<std::string>>{{helper},
                                                                {helper, "vp9", "640", "4"},
                                                                {helper, "h264", "-1", "4"},
                                                                {helper, "h264", "640", "1"},
                                                                {helper, "h264", "64x", "4"}}) {
    auto r = proc::Run(Context::WithTimeout(Context::Background(), 10s), args);
    EXPECT_TRUE(r.err) << args.size();
    EXPECT_NE(r.output.find("usage: ovix-snapjpeg"), std::string::npos) << r.output;
  }
  auto child = proc::Child::Start(Context::WithTimeout(Context::Background(), 10s),
                                  {helper, "h264", "640", "4"});
  ASSERT_TRUE(child);
  // The length is read with the high byte first: 0x7F000000 is 127 * 2^24 = 2130706432, the number
  // the answer names. Read the other way round it would be just 127.
  const char huge[] = {0x7F, 0x00, 0x00, 0x00};  // 2 GiB announced
  ASSERT_EQ(::write((*child)->stdin_fd(), huge, sizeof huge), 4);
  std::string answer;
  char buf[256];
  // An answer can arrive in pieces, so it is collected until the child closes its output. The test
  // keeps the child's input open, so the child has to end by itself and not because its input
  // ended.
  for (;;) {
    auto n = (*child)->ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  // The answer starts with the letter "E", then come four bytes that are not compared here, and
  // the text begins at byte 5.
  EXPECT_EQ(answer.substr(0, 1), "E");
  EXPECT_EQ(answer.substr(5), "unit of 2130706432 bytes refused");
  // The refusal ends the child with code 2: it does not carry on to a next request.
  EXPECT_EQ((*child)->Wait().exit_code, 2);
}

// If one side wrote its whole message before the other read any, both could block on full pipes.
// Repeating the exchange three times on one child shows that nothing is left over in either pipe.
TEST(DecoderTest, LargeKeyframesAndPicturesDoNotStallThePipes) {
  // A main stream's keyframe (hundreds of KiB) kept at full size: both the
  // request and the answer are larger than a pipe holds.
  ovix::testing::TempDir dir;
  const std::string out = dir.path() + "/big.h264";
  // The added noise compresses badly, which keeps both the keyframe and the JPEG large.
  auto enc = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                       {"ffmpeg",
                        "-hide_banner",
                        "-loglevel",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc2=size=1920x1080:rate=25,noise=alls=20:allf=t",
                        "-frames:v",
                        "1",
                        "-c:v",
                        "libx264",
                        "-crf",
                        "20",
                        "-pix_fmt",
                        "yuv420p",
                        "-f",
                        "h264",
                        out});
  ASSERT_FALSE(enc.err) << enc.output;
  const std::string key = files::ReadAll(out).value_or("");
  // Guards the test itself: below 200 * 1024 = 204800 bytes the request might not fill a pipe and
  // the run would prove little.
  ASSERT_GT(key.size(), 200u << 10);
  // A width of 0 keeps the picture at its full 1920x1080, so the answer is large too.
  KeyframeDecoder dec(domain::CodecH264, {.Width = 0});
  for (int i = 0; i < 3; i++) {
    auto jpeg = dec.Decode(Context::WithTimeout(Context::Background(), 20s), key);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    EXPECT_GT(jpeg->size(), 64u << 10);  // more than a pipe holds
  }
  EXPECT_EQ(dec.starts(), 1);
}

// JPEGEnd gives the offset just past the first whole picture, or 0 while the data holds none. A
// real JPEG from the decoder serves as the sample.
TEST(DecoderTest, JPEGBoundaries) {
  ovix::testing::TempDir dir;
  const std::string key = EncodeKeyframe(dir, "h264");
  KeyframeDecoder dec(domain::CodecH264, {.Width = 160});
  auto jpeg = dec.Decode(Context::WithTimeout(Context::Background(), 20s), key);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  const std::string& j = *jpeg;
  EXPECT_EQ(JPEGEnd(j), j.size());
  EXPECT_EQ(JPEGEnd(j + j), j.size());  // the first of two
  // The cuts leave nothing, part of the opening markers, part of the headers, half the data, and
  // everything but the last byte. Each must read as not finished yet.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{20}, j.size() / 2, j.size() - 1}) {
    EXPECT_EQ(JPEGEnd(std::string_view(j).substr(0, cut)), 0u) << cut;
  }
  EXPECT_EQ(JPEGEnd("not a jpeg at all"), 0u);
  // A table holding bytes that look like an end marker is walked over.
  std::string tricky = std::string("\xFF\xD8\xFF\xFE\x00\x06\xFF\xD9\x00\x00", 10) + j.substr(2);
  EXPECT_EQ(JPEGEnd(tricky), tricky.size());
}

// A server with the snapshot routes over an empty store; "secret" is a
// camera the caller may not see.
class EndpointTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: store, live snapshotter, handler, routes, then the server that uses
  // them. Listen has to succeed before Addr is asked for the port.
  void SetUp() override {
    config::StorageConfig cfg;
    cfg.path = dir_.path() + "/rec";
    auto s = storage::Store::Open(cfg, logger_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<storage::Store>(std::move(*s));
    live_ = std::make_shared<LiveSnapshotter>(
        [](const std::string&) { return nullptr; },
        [] {
          return std::vector<SnapshotTarget>{{"a", {"a/main"}}, {"b", {"b/main"}}};
        },
        Extractor({.FFMPEGPath = "ffmpeg", .JPEGQuality = 4, .Width = 640}), dir_.path() + "/live",
        logger_);
    // One context serves both the background passes and the handler, so cancelling it stands for
    // the daemon stopping.
    life_ = Context::WithCancel(Context::Background());
    live_->Start(life_);
    handler_ =
        std::make_shared<SnapshotHandler>(store_, Extractor({.FFMPEGPath = "ffmpeg"}), logger_);
    handler_->live = live_;
    handler_->life = life_;
    httpsec::Guards guards;
    guards.camera_visible = [](const http::Request&, const std::string& cam) {
      return cam != "secret";
    };
    RegisterRoutes(router_, guards, handler_);
    // Tells when the event stream's handler has returned.
    http::Handler routes = router_.AsHandler();
    http::ServerOptions o;
    // Port 0 lets the system choose a free port, so test runs side by side don't collide.
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(
        o, [this, routes](http::ResponseWriter& w, http::Request& r) {
          routes(w, r);
          // Counted after the routes return, so the number tells that a handler has finished and
          // not merely that its client has gone. Refused stream requests count as well.
          if (r.path.starts_with("/api/snapshot/stream")) streams_ended_++;
        });
    ASSERT_FALSE(server_->Listen());
    addr_ = server_->Addr();
    // Serve holds its thread while the server runs, so it gets one of its own.
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Cancelling first lets open event streams end. Stop then waits for captures, and Close makes
  // Serve return so that the join can finish; joining before Close would hang.
  void TearDown() override {
    life_->Cancel();
    live_->Stop();
    server_->Close();
    serve_.join();
  }
  // Looks every 20 ms until n handlers have ended or the time is up. n is the total since SetUp,
  // so a second stream is awaited with 2.
  bool WaitStreamsEnded(int n, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end;) {
      if (streams_ended_.load() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Declared first and so destroyed last, after the store and the snapshotter that work inside the
  // directory.
  ovix::testing::TempDir dir_;
  log::Logger logger_{std::make_shared<log::MemorySink>(), log::Level::kDebug};
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<LiveSnapshotter> live_;
  ContextPtr life_;
  std::shared_ptr<SnapshotHandler> handler_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::thread serve_;
  // Atomic because the server's threads add to it while the test reads it.
  std::atomic<int> streams_ended_{0};
};

TEST_F(EndpointTest, BadInputIsRefusedWithoutAnFFmpegRun) {
  // An hour ahead, so that no recording can cover the time.
  const int64_t future =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
          .count();
  struct Case {
    std::string target;
    int status;
    const char* body;
  };
  // The cases part malformed input (400) from well-formed requests that find nothing (404). "%2F"
  // is decoded before the name is checked, so "a/b" is refused. A missing "at" counts as a bad
  // one, and -1 is refused while 0 is a valid time. In the last case an empty name, a malformed
  // one and a hidden camera leave no camera, and the answer is the same as with no list at all.
  const Case cases[] = {
      {"/api/snapshot/a/latest.jpg", 404, "no recordings yet\n"},
      {"/api/snapshot/a%2Fb/latest.jpg", 400, "bad cam\n"},
      {"/api/snapshot/a?at=abc", 400, "bad at\n"},
      {"/api/snapshot/a?at=-1", 400, "bad at\n"},
      {"/api/snapshot/a", 400, "bad at\n"},
      {"/api/snapshot/a?at=1000&stream=..", 400, "bad stream\n"},
      {"/api/snapshot/a?at=" + std::to_string(future), 404, "no recording at that time\n"},
      {"/api/snapshot/a?at=0", 404, "no recording at that time\n"},
      {"/api/snapshot/stream", 400, "missing cams\n"},
      {"/api/snapshot/stream?cams=,../x,secret", 400, "missing cams\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Request(addr_, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // None of the answers above came from an attempted extraction.
  EXPECT_EQ(handler_->extractions(), 0);
}

TEST_F(EndpointTest, EventStreamDropsHiddenCamerasAndEndsWithItsClientOrTheDaemon) {
  // No live picture can be made here (no publishers): every camera the
  // caller may see gets a "snapshot_error", the hidden one nothing.
  Conn c(addr_);
  ASSERT_TRUE(c.Send(
      "GET /api/snapshot/stream?cams=a,secret,b&interval_ms=5000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both events whole, in whichever order their captures finished.
  const std::string got = ReadUntil(c, [](const std::string& g) {
    return g.find("\"cam\":\"a\",\"error\":\"snapshot unavailable\"}\n\n") != std::string::npos &&
           g.find("\"cam\":\"b\",\"error\":\"snapshot unavailable\"}\n\n") != std::string::npos;
  });
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  // In an event stream a line that starts with a colon is a comment, which clients ignore.
  EXPECT_NE(got.find(": connected\n\n"), std::string::npos);
  EXPECT_NE(
      got.find(
          "event: snapshot_error\ndata: {\"cam\":\"a\",\"error\":\"snapshot unavailable\"}\n\n"),
      std::string::npos)
      << got;
  EXPECT_NE(got.find("\"cam\":\"b\""), std::string::npos);
  // The hidden camera's name appears nowhere, not even in an error event.
  EXPECT_EQ(got.find("secret"), std::string::npos);
  // A client that leaves: the server notices and the handler returns.
  c.Close();
  EXPECT_TRUE(WaitStreamsEnded(1, 5s));

  // The daemon stopping ends an idle stream at once.
  Conn c2(addr_);
  ASSERT_TRUE(c2.Send("GET /api/snapshot/stream?cams=a HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = ReadUntil(
      c2, [](const std::string& g) { return g.find("snapshot_error") != std::string::npos; });
  // Waiting for the first event makes sure that the stream is running before the context is
  // cancelled.
  ASSERT_NE(first.find("snapshot_error"), std::string::npos);
  life_->Cancel();
  // Three seconds is less than the shortest interval of five, so a handler that noticed the cancel
  // only at its next round could miss the limit.
  EXPECT_TRUE(WaitStreamsEnded(2, 3s));
}

}  // namespace
}  // namespace ovix::snapshot
