/*
 * Exercises thumbnail making from camera packets to finished JPEG sheets, with a real store in a
 * temporary directory and the real ffmpeg and ffprobe. Most tests share one encoded clip: Stage
 * feeds it through a SourceRecorder, which leaves staging files and rows in the job queue, and a
 * Worker held by Running then drains that queue on its own thread. Results are read back through
 * the store, by a second connection to the index, or by probing the files. Since the worker runs
 * beside the test, conditions are awaited with Eventually and the worker is stopped before files
 * are judged.
 */
#include "thumbs/thumbs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "proc/proc.h"
#include "sqlite/sqlite.h"
#include "storage/testmedia.h"
#include "support/tempdir.h"

namespace ovix::thumbs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage::testmedia::Encoded;

log::Logger Logger(std::shared_ptr<log::MemorySink> sink) {
  return log::Logger(std::move(sink), log::Level::kDebug);
}

// Opens a store whose segment length is also the recorder's roll target. A failure is reported
// here but yields null, so callers must assert the pointer before using it. The error text is
// streamed into the expectation, which evaluates it on failure alone; reading it from a successful
// result would be invalid.
std::unique_ptr<storage::Store> OpenStore(const std::string& root, int64_t segment_seconds) {
  config::StorageConfig cfg;
  cfg.path = root;
  cfg.segment_seconds = segment_seconds;
  auto s = storage::Store::Open(cfg, Logger(std::make_shared<log::MemorySink>()));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Encoded once, on first use, and shared by the tests in this process, so callers get a const
// reference and must copy what they want to change. It holds 200 frames, and the helpers index it
// without a bounds check.
const Encoded& Sub() {
  // 8 s at 25 fps, a keyframe every second, as camera "cam1" stream "sub".
  static const Encoded e = [] {
    Encoded x = storage::testmedia::Encode(false, 200, 25);
    x.info.ID = "cam1/sub";
    return x;
  }();
  return e;
}

// Frames [from, to) with arrival times on the media clock from t0, and a
// G.711 packet after each (which must never reach a staging file).
void Feed(SourceRecorder& r, int from, int to, WallTime t0) {
  // PTS runs at 90000 ticks a second, so one frame is 3600 ticks or 40 ms: frame 50 has PTS 180000
  // and arrives at t0 + 2000 ms. Keeping both clocks in step lets the tests predict the rolls
  // exactly. The assertions below leave this helper, not the calling test, when they fail.
  const Encoded& e = Sub();
  for (int i = from; i < to; ++i) {
    int64_t pts = int64_t{i} * 3600;
    domain::Packet p{.Codec = domain::CodecH264,
                     .Data = e.aus[static_cast<size_t>(i)],
                     .PTS = pts,
                     .DTS = pts,
                     .TimeScale = 90000,
                     .Keyframe = e.keys[static_cast<size_t>(i)],
                     .Received = t0 + std::chrono::milliseconds(i * 40)};
    ASSERT_FALSE(r.WritePacket(p)) << i;
    // Marked as audio, so WritePacket returns before it touches the lock or the muxer. Its PTS
    // advances 320 ticks at 8000 Hz, the same 40 ms as a video frame.
    domain::Packet a{.Codec = domain::CodecPCMA,
                     .Data = std::string(160, '\xd5'),
                     .PTS = int64_t{i} * 320,
                     .TimeScale = 8000,
                     .Audio = true,
                     .Received = p.Received};
    ASSERT_FALSE(r.WritePacket(a));
  }
}

// The fields stand in the order in which Jobs fills them: the three numbers first, then the three
// texts. The SELECT there lists its columns in that order too, so a new column has to be added in
// all three places.
struct JobRow {
  int64_t id = 0, attempts = 0, next_ms = 0;
  std::string status, error, source;
};

// Reads the queue over a connection of its own, so a test sees what has reached the database,
// including failed rows. A step that fails ends the loop like the last row does, and the rows read
// so far are returned.
std::vector<JobRow> Jobs(const std::string& index_path) {
  auto c = sqlite::Conn::Open(index_path, true);
  EXPECT_TRUE(c.has_value());
  std::vector<JobRow> out;
  if (!c) return out;
  auto st = (*c)->Prepare(
      "SELECT id, attempts, next_attempt_ms, status, last_error, source_path FROM thumb_jobs "
      "ORDER BY id");
  EXPECT_TRUE(st.has_value());
  if (!st) return out;
  while (true) {
    auto row = st->Step();
    if (!row || !*row) break;
    out.push_back({st->Int(0), st->Int(1), st->Int(2), st->Text(3), st->Text(4), st->Text(5)});
  }
  return out;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives the picture's size as "WxH": the csv options drop the section name and put an x between
// the two values, and the loop strips the line end ffprobe adds.
std::string ProbeSize(const std::string& jpeg) {
  auto r = proc::Run(Context::WithTimeout(Context::Background(), 30s),
                     {"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                      "csv=p=0:s=x", jpeg});
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Records frames [0, frames) of the sub stream for display "main" and
// returns the queued jobs.
std::vector<storage::ThumbJob> Stage(storage::Store& store, int frames, WallTime t0,
                                     const ThumbConfig& cfg = {.CellWidth = 160,
                                                               .CellHeight = 90}) {
  // No worker is passed, so closing a staging file queues its job without waking anyone. The jobs
  // stay untouched until a test starts a Worker itself.
  auto rec = SourceRecorder::New(&store, "main", cfg, nullptr,
                                 Logger(std::make_shared<log::MemorySink>()), Sub().info);
  EXPECT_TRUE(rec.has_value());
  if (!rec) return {};
  EXPECT_FALSE((*rec)->OnStart(Sub().info));
  Feed(**rec, 0, frames, t0);
  (*rec)->OnStop({});
  // The time passed is far beyond that of the queued jobs, so they count as due and come back as
  // structs the tests can compare against.
  auto jobs = store.index().ClaimDueJobs(Context::Background(), INT64_MAX / 2, 0, 100);
  EXPECT_TRUE(jobs.has_value());
  // Claiming counted an attempt; make them fresh again.
  auto c = sqlite::Conn::Open(store.index().path());
  // Claiming also moved the next attempt time. Zeroing both columns lets a worker started later
  // find the jobs due at once, with their full number of attempts left.
  if (c) {
    auto st = (*c)->Prepare("UPDATE thumb_jobs SET attempts = 0, next_attempt_ms = 0");
    if (st) {
      EXPECT_FALSE(st->Run());
    }
  }
  return jobs ? *jobs : std::vector<storage::ThumbJob>{};
}

// Cells round up, then the columns are the rounded-up square root and the rows cover the rest. For
// 9001 ms at 1000 ms a cell that is 10 cells, 4 columns (the root is 3.16) and 3 rows (10 / 4 =
// 2.5). A whole day would need 86400 cells and is held at 400, a grid of 20 by 20. A duration of 0
// still gets one cell.
TEST(Thumbs, SheetGeometryAndFilterText) {
  struct Case {
    int64_t duration, ms_per_cell;
    SheetGeometry want;
    std::string filter;  // with 480x270 cells
  } cases[] = {
      {7500, 1000, {8, 3, 3}, "fps=1,scale=480:270,tile=3x3"},
      {20000, 1000, {20, 5, 4}, "fps=1,scale=480:270,tile=5x4"},
      {20000, 500, {40, 7, 6}, "fps=2,scale=480:270,tile=7x6"},
      {20000, 3000, {7, 3, 3}, "fps=0.3333333333333333,scale=480:270,tile=3x3"},
      {1, 1000, {1, 1, 1}, "fps=1,scale=480:270,tile=1x1"},
      {0, 1000, {1, 1, 1}, "fps=1,scale=480:270,tile=1x1"},
      {9001, 1000, {10, 4, 3}, "fps=1,scale=480:270,tile=4x3"},
      {86400000, 1000, {400, 20, 20}, "fps=1,scale=480:270,tile=20x20"},  // capped
  };
  for (const auto& c : cases) {
    SheetGeometry g = Geometry(c.duration, c.ms_per_cell);
    EXPECT_EQ(g, c.want) << c.duration << "/" << c.ms_per_cell;
    EXPECT_EQ(FilterText(c.ms_per_cell, 480, 270, g), c.filter);
  }
  ThumbConfig d = ThumbConfig{}.Effective();
  EXPECT_EQ(std::make_tuple(d.CellWidth, d.CellHeight, d.MSPerCell, d.JPEGQuality, d.Concurrency,
                            d.FFMPEGPath),
            std::make_tuple(160, 90, 1000, 6, 4, std::string("ffmpeg")));
}

// The roll comes from the arrival times. When frame 50 arrives, the PTS span reaches only to frame
// 49, 1960 ms, but 2000 ms have passed since the file was opened. That keyframe goes into the next
// file, so the first one holds frames 0 to 49, and the last one holds frames 150 to 174 with a
// span of 24 * 40 = 960 ms.
TEST(Thumbs, SourceRecorderStagesDecodableVideoOnlySegmentsAndQueuesJobs) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 2);
  ASSERT_TRUE(store);
  const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto jobs = Stage(*store, 175, t0);  // 7 s: rolls at 2, 4, 6 s, then a 1 s rest
  ASSERT_EQ(jobs.size(), 4u);
  const int64_t t0_ms = 1'800'000'000'000;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& j = jobs[i];
    EXPECT_EQ(j.Camera, "cam1");
    EXPECT_EQ(j.Stream, "main");  // the display stream
    // A job starts at the arrival time of the keyframe that opened its file, not at a PTS, so the
    // starts lie exactly 2000 ms apart here.
    EXPECT_EQ(j.StartMS, t0_ms + 2000 * static_cast<int64_t>(i));
    EXPECT_EQ(j.EndMS - j.StartMS, j.DurationMS);
    // The PTS span: the last frame's time, not its end.
    EXPECT_EQ(j.DurationMS, i < 3 ? 1960 : 960) << i;
    // Stage set the cell size alone; the interval and the quality were zero and took their
    // defaults when the recorder was made.
    EXPECT_EQ(std::make_tuple(j.CellW, j.CellH, j.MSPerCell, j.JPEGQuality),
              std::make_tuple(160, 90, 1000, 6));
    EXPECT_TRUE(j.SourcePath.starts_with(dir.path() + "/.thumbsrc/cam1/sub/")) << j.SourcePath;
    EXPECT_TRUE(j.SourcePath.ends_with("-main.m4s")) << j.SourcePath;
    EXPECT_TRUE(j.InitPath.starts_with(dir.path() + "/.thumbsrc/cam1/sub/init/"));
    // Decoding init and segment together shows that no frame was lost or written twice at a roll:
    // 50 + 50 + 50 + 25 makes the 175 that were fed.
    EXPECT_EQ(storage::testmedia::DecodedFrames(j.InitPath, j.SourcePath), i < 3 ? 50 : 25) << i;
  }
  // No audio track in the staging init.
  auto probe = proc::Run(Context::WithTimeout(Context::Background(), 30s),
                         {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                          "csv=p=0", jobs[0].InitPath});
  EXPECT_EQ(probe.output, "video\n");
}

TEST(Thumbs, SourceRecorderClosesAtAClockJumpAndWhenKeyframesStop) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 2);
  ASSERT_TRUE(store);
  auto rec = SourceRecorder::New(store.get(), "main", {}, nullptr,
                                 Logger(std::make_shared<log::MemorySink>()), Sub().info);
  ASSERT_TRUE(rec);
  ASSERT_FALSE((*rec)->OnStart(Sub().info));
  const Encoded& e = Sub();
  const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  // The product is 7,776,000,000 ticks, too large for a 32-bit int, so the multiplication has to
  // start in 64 bits.
  const int64_t day = int64_t{86400} * 90000;
  // Takes the keyframe flag separately from the picture data. The recorder goes by the flag, so a
  // long stretch without keyframes can be played with the ordinary clip.
  auto feed = [&](int i, int64_t pts, bool key, bool jump, WallTime at) {
    domain::Packet p{.Codec = domain::CodecH264,
                     .Data = e.aus[static_cast<size_t>(i % 200)],
                     .PTS = pts,
                     .DTS = pts,
                     .TimeScale = 90000,
                     .Keyframe = key,
                     .Received = at,
                     .Discontinuity = jump};
    ASSERT_FALSE((*rec)->WritePacket(p)) << i;
  };
  // One second, then the camera's clock jumps a day ahead at a keyframe.
  for (int i = 0; i < 25; ++i)
    feed(i, i * 3600, e.keys[i], false, t0 + std::chrono::milliseconds(i * 40));
  // Just the first packet after the jump carries the discontinuity mark. It makes the recorder
  // flush and close the file with frames 0 to 24 (960 ms); being a keyframe, the same packet then
  // opens the next file, whose PTS base is already on the new clock.
  for (int i = 25; i < 50; ++i) {
    feed(i, day + i * 3600, e.keys[i], i == 25, t0 + std::chrono::milliseconds(i * 40));
  }
  // Then no keyframe for 6 s: the file closes once its span reaches 4 s
  // (twice the target); what follows waits for a keyframe.
  for (int i = 50; i < 200; ++i) {
    // The keyframe at 50 comes 1000 ms after the file was opened at frame 25, too early to roll.
    // Frame 125 arrives 4000 ms after the opening and closes the file without being written, which
    // leaves frames 25 to 124: 100 frames and a span of 99 * 40 = 3960 ms. The later frames carry
    // no keyframe flag and are dropped.
    feed(i, day + i * 3600, i == 50, false, t0 + std::chrono::milliseconds(i * 40));
  }
  (*rec)->OnStop({});
  auto jobs = store->index().ClaimDueJobs(Context::Background(), INT64_MAX / 2, 0, 100);
  ASSERT_TRUE(jobs);
  std::vector<int64_t> durations;
  for (const auto& j : *jobs) durations.push_back(j.DurationMS);
  // Before the jump; after it, until 4 s went by without a keyframe (the
  // wall clock says so first: 100 frames of 40 ms).
  EXPECT_EQ(durations, (std::vector<int64_t>{960, 3960}));
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ(storage::testmedia::DecodedFrames((*jobs)[0].InitPath, (*jobs)[0].SourcePath), 25);
  EXPECT_EQ(storage::testmedia::DecodedFrames((*jobs)[1].InitPath, (*jobs)[1].SourcePath), 100);
}

// Both recorders see the same arrival times, so their files start at the same instants in the same
// directory and differ by the display name alone. Each rolls once, at frame 50, which makes four
// files of 50 frames. They also write the same init file, as its name comes from its content.
TEST(Thumbs, TwoDisplayStreamsOnOneSourceKeepTheirFilesApart) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 2);
  ASSERT_TRUE(store);
  auto logger = Logger(std::make_shared<log::MemorySink>());
  ThumbConfig cfg{.CellWidth = 160, .CellHeight = 90};
  auto a = SourceRecorder::New(store.get(), "main", cfg, nullptr, logger, Sub().info);
  auto b = SourceRecorder::New(store.get(), "hd", cfg, nullptr, logger, Sub().info);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->ID(), "cam1/sub/thumbsrc/main");
  ASSERT_FALSE((*a)->OnStart(Sub().info));
  ASSERT_FALSE((*b)->OnStart(Sub().info));
  const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  for (int i = 0; i < 100; i += 25) {  // interleaved, one second at a time
    Feed(**a, i, i + 25, t0);
    Feed(**b, i, i + 25, t0);
  }
  (*a)->OnStop({});
  (*b)->OnStop({});
  auto jobs = store->index().ClaimDueJobs(Context::Background(), INT64_MAX / 2, 0, 100);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 4u);
  std::set<std::string> paths;
  for (const auto& j : *jobs) {
    paths.insert(j.SourcePath);
    EXPECT_EQ(storage::testmedia::DecodedFrames(j.InitPath, j.SourcePath), 50) << j.SourcePath;
  }
  EXPECT_EQ(paths.size(), 4u);
}

TEST(Thumbs, SourceRecorderRefusals) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 2);
  ASSERT_TRUE(store);
  auto logger = Logger(std::make_shared<log::MemorySink>());
  domain::StreamInfo bad = Sub().info;
  EXPECT_EQ(SourceRecorder::New(nullptr, "main", {}, nullptr, logger, Sub().info).error().message(),
            "thumbsource: store required");
  // One ID without a slash, one without a camera, one without a stream and an empty one: New wants
  // both halves.
  for (std::string id : {"cam1", "/sub", "cam1/", ""}) {
    bad.ID = id;
    EXPECT_EQ(SourceRecorder::New(store.get(), "main", {}, nullptr, logger, bad).error().message(),
              "thumbsource: bad StreamInfo.ID \"" + id + "\" (want cam/stream)");
  }
  EXPECT_EQ(SourceRecorder::New(store.get(), "", {}, nullptr, logger, Sub().info).error().message(),
            "thumbsource: displayStream required");
  auto r = SourceRecorder::New(store.get(), "main", {}, nullptr, logger, Sub().info);
  ASSERT_TRUE(r);
  // The packet needs data, because an empty one is accepted and ignored before the recorder checks
  // whether it was started.
  domain::Packet p{.Codec = domain::CodecH264, .Data = Sub().aus[0], .Keyframe = true};
  EXPECT_EQ((*r)->WritePacket(p).message(), "thumbsource: WritePacket before OnStart");
  ASSERT_FALSE((*r)->OnStart(Sub().info));
  EXPECT_EQ((*r)->OnStart(Sub().info).message(), "thumbsource: OnStart called twice");
  // Frames before the first keyframe are dropped: a stop then queues nothing.
  domain::Packet delta{.Codec = domain::CodecH264, .Data = Sub().aus[1], .Keyframe = false};
  EXPECT_FALSE((*r)->WritePacket(delta));
  (*r)->OnStop({});
  EXPECT_TRUE(Jobs(store->index().path()).empty());
}

// Runs the worker on its own thread until stopped.
struct Running {
  // The thread works through a pointer to this object, so a Running must stay where it was built.
  // The thread is started in the constructor's body, when the members declared after it, such as
  // result, already exist. The result may be read only after Stop, whose join makes the worker
  // thread's write visible.
  std::shared_ptr<Worker> worker;
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::thread thread;
  Error result;
  explicit Running(std::shared_ptr<Worker> w) : worker(std::move(w)) {
    thread = std::thread([this] { result = worker->Run(ctx); });
  }
  // Also stops the worker when a failed assertion leaves the test early; destroying a thread that
  // is still joinable would end the whole process. Tests declare Running after the store, so the
  // worker is gone before the store closes.
  ~Running() { Stop(); }
  void Stop() {
    ctx->Cancel();
    if (thread.joinable()) thread.join();
  }
};

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return pred();
}

TEST(Thumbs, WorkerMakesOneSheetPerJobWithTheComputedGridAndRemovesTheStaging) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 20);
  ASSERT_TRUE(store);
  const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  // 188 frames: a PTS span of 7.48 s, so 8 cells in a 3x3 grid.
  auto jobs = Stage(*store, 188, t0);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].DurationMS, 7480);
  auto sink = std::make_shared<log::MemorySink>();
  auto worker = std::make_shared<Worker>(store.get(), ThumbConfig{}, Logger(sink));
  // A single due job would otherwise wait ten seconds for company, since fewer jobs are due than
  // may run at once.
  worker->BatchWait = Duration::zero();
  Running run(worker);
  std::vector<storage::Thumbnail> sheets;
  ASSERT_TRUE(Eventually([&] {
    auto q = store->index().QueryThumbnails(Context::Background(), "cam1", "main", 0, INT64_MAX);
    if (q) sheets = *q;
    return !sheets.empty();
  }));
  // The sheet can be seen in the index while its task is still tidying up. Run returns after its
  // tasks have ended, so the checks of the files and the queue below do not race with it.
  run.Stop();
  // Cancellation is how Run is meant to end here and is turned into no error; any other outcome
  // fails the expectation.
  EXPECT_FALSE(Error::Is(run.result, ErrCanceled) ? Error{} : run.result);
  const auto& t = sheets[0];
  EXPECT_EQ(std::make_tuple(t.StartMS, t.EndMS, t.DurationMS),
            std::make_tuple(jobs[0].StartMS, jobs[0].EndMS, 7480));
  EXPECT_EQ(std::make_tuple(t.Cells, t.CellsW, t.CellsH, t.CellW, t.CellH, t.MSPerCell),
            std::make_tuple(8, 3, 3, 160, 90, 1000));
  EXPECT_EQ(t.Path, storage::ScrubThumbPath(dir.path(), "cam1", "main", jobs[0].StartMS));
  // Three columns of 160 and three rows of 90. The grid keeps its full size although only 8 of its
  // 9 places are filled.
  EXPECT_EQ(ProbeSize(t.Path), "480x270");
  EXPECT_FALSE(fs::exists(jobs[0].SourcePath));  // the staging segment went
  EXPECT_TRUE(fs::exists(jobs[0].InitPath));     // the stream's init stays
  EXPECT_TRUE(Jobs(store->index().path()).empty());
}

// The worker decodes less than the plain filter chain (no deblocking; only
// keyframes when one comes every cell) and its sheets must still show the
// same pictures: compared with the plain run, picture by picture.
TEST(Thumbs, CheaperDecodingKeepsTheSheetsEquivalent) {
  ovix::testing::TempDir dir;
  for (int gop : {25, 50}) {  // a keyframe every cell, and every other cell
    SCOPED_TRACE(gop);
    auto store = OpenStore(dir.path() + "/" + std::to_string(gop), 20);
    ASSERT_TRUE(store);
    Encoded e = storage::testmedia::Encode(false, 250, gop);
    e.info.ID = "cam1/sub";
    auto rec = SourceRecorder::New(store.get(), "main", {}, nullptr,
                                   Logger(std::make_shared<log::MemorySink>()), e.info);
    ASSERT_TRUE(rec);
    ASSERT_FALSE((*rec)->OnStart(e.info));
    const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
    for (int i = 0; i < 250; ++i) {
      domain::Packet p{.Codec = domain::CodecH264,
                       .Data = e.aus[static_cast<size_t>(i)],
                       .PTS = i * 3600,
                       .DTS = i * 3600,
                       .TimeScale = 90000,
                       .Keyframe = e.keys[static_cast<size_t>(i)],
                       .Received = t0 + std::chrono::milliseconds(i * 40)};
      ASSERT_FALSE((*rec)->WritePacket(p));
    }
    (*rec)->OnStop({});
    auto jobs = store->index().ClaimDueJobs(Context::Background(), INT64_MAX / 2, 0, 10);
    ASSERT_TRUE(jobs && jobs->size() == 1);
    const auto& j = (*jobs)[0];
    // A keyframe every 25 frames of 40 ms gives 1000 ms, one a cell; every 50 frames gives 2000
    // ms.
    EXPECT_EQ(KeyframeIntervalMS(j.InitPath, j.SourcePath), gop * 40);
    // With its duration, the stretch after the last keyframe counts too.
    EXPECT_EQ(KeyframeIntervalMS(j.InitPath, j.SourcePath, j.DurationMS + 5000),
              j.DurationMS + 5000 - (gop == 25 ? 9000 : 8000));
    // The last PTS is 249 * 40 = 9960 ms, which rounds up to 10 cells in 4 columns and 3 rows. A
    // low quality number means light JPEG compression, so the comparison measures the decoding
    // rather than compression loss.
    SheetJob sj{.InitPath = j.InitPath,
                .SourcePath = j.SourcePath,
                .OutputPath = dir.path() + "/cheap.jpg",
                .DurationMS = j.DurationMS,
                .CellW = 160,
                .CellH = 90,
                .MSPerCell = 1000,
                .JPEGQuality = 2};
    auto g = ExtractSpriteSheet(Context::Background(), "ffmpeg", sj);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(*g, (SheetGeometry{10, 4, 3}));
    // The plain run, with the same filter text; with a keyframe every cell,
    // every picture decoded and those at the cells' starts taken (the fps
    // filter would take the last one before the next half second).
    std::string text = FilterText(1000, 160, 90, *g);
    // Swaps the leading fps filter, up to the first comma, for one that takes frames 0, 25, 50 and
    // so on. The backslash keeps the comma inside mod() from ending the filter.
    if (gop == 25) text.replace(0, text.find(','), "select=not(mod(n\\,25))");
    auto plain = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                           {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i",
                            "concat:" + j.InitPath + "|" + j.SourcePath, "-vf", text, "-frames:v",
                            "1", "-q:v", "2", dir.path() + "/plain.jpg"});
    ASSERT_FALSE(plain.err) << plain.output;
    auto psnr = proc::Run(Context::WithTimeout(Context::Background(), 60s),
                          {"ffmpeg", "-hide_banner", "-i", dir.path() + "/cheap.jpg", "-i",
                           dir.path() + "/plain.jpg", "-lavfi", "psnr", "-f", "null", "-"});
    auto at = psnr.output.find("average:");
    ASSERT_NE(at, std::string::npos) << psnr.output;
    // Skips the 8 characters of "average:". For identical pictures ffmpeg prints "inf", which atof
    // reads as infinity, so that case passes too.
    const double db = std::atof(psnr.output.c_str() + at + 8);
    EXPECT_GT(db, 30.0) << psnr.output.substr(at, 60);
  }
  // Not a staging segment: unknown, so everything is decoded.
  std::string junk = dir.Write("junk.m4s", "not boxes at all");
  EXPECT_EQ(KeyframeIntervalMS(junk, junk), -1);
}

// Due jobs gathered into one ffmpeg run make the same sheets as a run each;
// a run that fails for one bad input leaves the others their sheets (each
// then runs alone) and counts only against the bad one.
TEST(Thumbs, GatheredJobsShareOneRunAndABadOneSpoilsOnlyItself) {
  ovix::testing::TempDir dir;
  // A tool that notes each start, then is ffmpeg.
  const std::string runs = dir.path() + "/runs";
  const std::string tool = dir.path() + "/tool";
  { std::ofstream(tool) << "#!/bin/sh\necho run >> " << runs << "\nexec ffmpeg \"$@\"\n"; }
  ::chmod(tool.c_str(), 0755);
  // Counts the lines the tool has written, one for each start. The file is removed at the top of
  // each round, and a missing file counts as 0.
  auto starts = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string l; std::getline(in, l);) n++;
    return n;
  };
  for (bool spoil : {false, true}) {
    SCOPED_TRACE(spoil);
    fs::remove(runs);
    auto store = OpenStore(dir.path() + (spoil ? "/b" : "/a"), 2);
    ASSERT_TRUE(store);
    auto jobs = Stage(*store, 150, std::chrono::system_clock::from_time_t(1'800'000'000));
    ASSERT_EQ(jobs.size(), 3u);
    // What a run of its own makes of each.
    std::vector<std::string> alone;
    // The reference sheets are made before any file is spoiled and with plain ffmpeg, so these
    // runs do not show up in the tool's count.
    for (const auto& j : jobs) {
      SheetJob sj{.InitPath = j.InitPath,
                  .SourcePath = j.SourcePath,
                  .OutputPath = dir.path() + "/alone-" + std::to_string(j.ID) + ".jpg",
                  .DurationMS = j.DurationMS,
                  .CellW = j.CellW,
                  .CellH = j.CellH,
                  .MSPerCell = j.MSPerCell,
                  .JPEGQuality = j.JPEGQuality};
      ASSERT_TRUE(ExtractSpriteSheet(Context::Background(), "ffmpeg", sj));
      alone.push_back(ReadFileBytes(sj.OutputPath));
    }
    if (spoil) {
      std::ofstream(jobs[1].SourcePath, std::ios::trunc) << "not a video";
    }
    auto worker =
        std::make_shared<Worker>(store.get(), ThumbConfig{.Concurrency = 3, .FFMPEGPath = tool},
                                 Logger(std::make_shared<log::MemorySink>()));
    worker->BatchWait = std::chrono::hours(1);  // dispatched because three are due
    Running run(worker);
    // With a spoiled file one row stays behind, waiting for its retry. That retry cannot disturb
    // the count of starts: one due job is fewer than three and would wait an hour for company.
    ASSERT_TRUE(Eventually([&] {
      auto rows = Jobs(store->index().path());
      return rows.size() == (spoil ? 1u : 0u) && worker->InFlight() == 0;
    }));
    run.Stop();
    auto sheets =
        store->index().QueryThumbnails(Context::Background(), "cam1", "main", 0, INT64_MAX);
    ASSERT_TRUE(sheets);
    ASSERT_EQ(sheets->size(), spoil ? 2u : 3u);
    for (const auto& t : *sheets) {
      // Sheets are matched to their jobs by start time; the index equals the size when none
      // matches, which the next assertion catches before alone is read.
      size_t k = static_cast<size_t>(
          std::find_if(jobs.begin(), jobs.end(), [&](auto& j) { return j.StartMS == t.StartMS; }) -
          jobs.begin());
      ASSERT_LT(k, jobs.size());
      // Compared inside EXPECT_TRUE so that a difference does not print two whole JPEG files.
      EXPECT_TRUE(ReadFileBytes(t.Path) == alone[k]) << "sheet " << k << " differs";
    }
    if (spoil) {
      EXPECT_EQ(starts(), 4);  // the shared run, then one each
      auto rows = Jobs(store->index().path());
      EXPECT_EQ(rows[0].id, jobs[1].ID);
      // The shared run and the run alone that followed it cost the bad job one attempt together.
      EXPECT_EQ(rows[0].attempts, 1);
      EXPECT_EQ(rows[0].status, "pending");
    } else {
      EXPECT_EQ(starts(), 1);
    }
  }
}

TEST(Thumbs, AFailingJobIsRetriedAfter5And25SecondsThenMarkedFailed) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 20);
  ASSERT_TRUE(store);
  const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto jobs = Stage(*store, 50, t0);
  ASSERT_EQ(jobs.size(), 1u);
  // A corrupt staging file: ffmpeg fails on it.
  { std::ofstream(jobs[0].SourcePath, std::ios::trunc) << "not a video at all"; }
  // The worker's clock, moved by hand so that the 5 s and 25 s delays need no real waiting. It is
  // atomic because the worker's thread reads it while the test changes it.
  std::atomic<int64_t> now_ms{1'900'000'000'000};
  auto sink = std::make_shared<log::MemorySink>();
  auto worker = std::make_shared<Worker>(store.get(), ThumbConfig{}, Logger(sink));
  worker->Poll = 50ms;
  worker->Now = [&] { return WallTime(std::chrono::milliseconds(now_ms.load())); };
  Running run(worker);
  auto state = [&] {
    auto rows = Jobs(store->index().path());
    return rows.empty() ? JobRow{} : rows[0];
  };
  // A claimed job already shows the new attempt, with its next time at the end of the lease, 240 s
  // ahead. Waiting for a next time below 10 s tells the recorded failure from a run still in
  // progress; the second wait does the same with 60 s for a delay of 25 s.
  ASSERT_TRUE(
      Eventually([&] { return state().attempts == 1 && state().next_ms < now_ms + 10000; }));
  JobRow r = state();
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.next_ms, now_ms + 5000);
  EXPECT_NE(r.error.find("ffmpeg: exit status"), std::string::npos) << r.error;
  // Not due before its time.
  now_ms += 4900;
  worker->Kick();
  // Nothing signals that a job was left alone, so the test gives the worker several 50 ms polls in
  // which it could wrongly start it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state().attempts, 1);
  // Now exactly 5000 ms after the failure: a job is due at its time, not just after it.
  now_ms += 100;
  worker->Kick();
  ASSERT_TRUE(
      Eventually([&] { return state().attempts == 2 && state().next_ms < now_ms + 60000; }));
  EXPECT_EQ(state().next_ms, now_ms + 25000);
  now_ms += 25000;
  worker->Kick();
  ASSERT_TRUE(Eventually([&] { return state().status == "failed"; }));
  EXPECT_EQ(state().attempts, 3);
  EXPECT_TRUE(sink->WaitFor("thumbnail job failed permanently", 5s));
  EXPECT_FALSE(fs::exists(jobs[0].SourcePath));  // a failed job's staging goes
}

TEST(Thumbs, MissingStagingFileNamesTheSourceAndShutdownKeepsTheLease) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 20);
  ASSERT_TRUE(store);
  const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto jobs = Stage(*store, 100, t0);
  ASSERT_EQ(jobs.size(), 1u);

  SheetJob missing{.InitPath = jobs[0].InitPath,
                   .SourcePath = jobs[0].SourcePath + ".gone",
                   .OutputPath = dir.path() + "/x.jpg",
                   .DurationMS = 1000,
                   .CellW = 160,
                   .CellH = 90,
                   .MSPerCell = 1000,
                   .JPEGQuality = 6};
  auto err = ExtractSpriteSheet(Context::Background(), "ffmpeg", missing);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("source segment " + missing.SourcePath + ": "))
      << err.error().message();

  // A "tool" that hangs: the worker is stopped in the middle of the job.
  std::string slow = dir.path() + "/slowtool";
  { std::ofstream(slow) << "#!/bin/sh\nexec sleep 60\n"; }
  ::chmod(slow.c_str(), 0755);
  auto sink = std::make_shared<log::MemorySink>();
  auto hung = std::make_shared<Worker>(store.get(), ThumbConfig{.FFMPEGPath = slow}, Logger(sink));
  hung->BatchWait = Duration::zero();
  {
    Running run(hung);
    ASSERT_TRUE(Eventually([&] { return hung->InFlight() == 1; }));
    // The in-flight count may rise before the child process exists; the pause makes it likely that
    // the stop hits a running tool.
    std::this_thread::sleep_for(200ms);
    const auto stop_at = std::chrono::steady_clock::now();
    run.Stop();
    // The tool would sleep for 60 s, so stopping within 10 s shows that the worker did not wait
    // for it.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s);  // the child was killed
  }
  auto rows = Jobs(store->index().path());
  ASSERT_EQ(rows.size(), 1u);
  // Being stopped is not a failure of the job: it stays pending with the one attempt its claim
  // counted, and its staging file is kept for the next start.
  EXPECT_EQ(rows[0].status, "pending");
  EXPECT_EQ(rows[0].attempts, 1);
  EXPECT_GT(rows[0].next_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());  // still leased
  EXPECT_TRUE(fs::exists(jobs[0].SourcePath));

  // The next start makes it due at once and finishes it.
  auto worker = std::make_shared<Worker>(store.get(), ThumbConfig{}, Logger(sink));
  worker->BatchWait = Duration::zero();
  Running run(worker);
  ASSERT_TRUE(Eventually([&] { return Jobs(store->index().path()).empty(); }));
  EXPECT_TRUE(sink->WaitFor("requeued interrupted thumbnail jobs", 1s));
  auto q = store->index().QueryThumbnails(Context::Background(), "cam1", "main", 0, INT64_MAX);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->size(), 1u);
}

TEST(Thumbs, OrphanedStagingFilesAreSweptAtStartAndPendingOnesKept) {
  ovix::testing::TempDir dir;
  auto store = OpenStore(dir.path(), 20);
  ASSERT_TRUE(store);
  const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto jobs = Stage(*store, 50, t0);
  ASSERT_EQ(jobs.size(), 1u);
  std::string orphan = dir.path() + "/.thumbsrc/cam1/sub/123-main.m4s";
  std::string fresh = dir.path() + "/.thumbsrc/cam1/sub/456-main.m4s";
  { std::ofstream(orphan) << "left by a crash"; }
  { std::ofstream(fresh) << "being written"; }
  auto old = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(orphan, old);
  // The job's own file is made as old as the orphan, so its age cannot be what saves it; the row
  // in the queue must.
  fs::last_write_time(jobs[0].SourcePath, old);
  // A tool that fails at once keeps the job pending (to be retried) while
  // the sweep runs.
  auto worker = std::make_shared<Worker>(store.get(), ThumbConfig{.FFMPEGPath = "false"},
                                         Logger(std::make_shared<log::MemorySink>()));
  Running run(worker);
  ASSERT_TRUE(Eventually([&] { return !fs::exists(orphan); }));
  // Joining the worker first means that no sweep can still remove a file after it has been
  // checked.
  run.Stop();
  EXPECT_TRUE(fs::exists(fresh));               // younger than the sweep's age
  EXPECT_TRUE(fs::exists(jobs[0].SourcePath));  // a job's own
}

}  // namespace
}  // namespace ovix::thumbs
