/*
 * Runs Retention against a real store and index in temporary directories, with a fixed clock and
 * claimed sizes, and checks which recordings go and what is reported. A test builds a Fixture,
 * adds segments, sets a free-space budget where it matters, takes a Retention from Make and calls
 * Enforce, Floors or Summary directly, without the Run loop. Deleted then compares the rows and
 * files left with the segments the fixture remembers. Replacement callbacks must be set before the
 * first of those calls, because the floors are decided once and a summary is reused for a few
 * seconds.
 */
#include "storage/retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/tempdir.h"

namespace ovix::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sizes are 64-bit so that products such as 100 * kGiB do not overflow; the times below are in
// milliseconds, like StartMS and EndMS.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 24 * kHour;
// A fixed "now" for the age rules.
constexpr int64_t kNow = 1765791296000;

WallTime AtMS(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// A recording store over real files and a real index. Segment files hold a
// few bytes while their rows claim the sizes a case needs (usage figures
// are the index's); free space is the root's budget minus the claimed sizes
// of the segment files still present, so deleting a file frees its size.
class Fixture {
 public:
  // Takes the configuration by value because each root is a fresh directory appended to its paths.
  // The callback given to the store captures this, so the fixture must outlive any use of the
  // store's free-space figure.
  explicit Fixture(config::StorageConfig cfg, int roots = 1) {
    for (int i = 0; i < roots; ++i) cfg.paths.push_back(dir_.path() + "/r" + std::to_string(i));
    auto s = Store::Open(cfg, logger_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
    store_->SetFreeFn([this](const std::string& root) -> Result<int64_t> {
      int64_t used = 0;
      for (const auto& [label, seg] : segs_) {
        // The slash after the root keeps a root ending in /r1 from also counting files under /r10.
        // A file that no longer exists stops counting, which is how an eviction raises the free
        // space that the next check sees.
        if (seg.Path.starts_with(root + "/") && fs::exists(seg.Path)) used += seg.SizeBytes;
      }
      // A root without a budget starts from 0, so its free space is zero or negative. Cases that
      // set no budget therefore depend on there being no floor.
      return budget_[root] - used;
    });
  }

  // A segment of cam/stream on root i starting at start_ms; returns its label.
  std::string Add(const std::string& cam, int64_t start_ms, int64_t size, int root = 0,
                  int64_t dur_ms = 20000, const std::string& stream = "main",
                  bool sidecar = false) {
    const std::string& r = store_->Roots()[static_cast<size_t>(root)];
    Segment s{.Camera = cam,
              .Stream = stream,
              .StartMS = start_ms,
              .EndMS = start_ms + dur_ms,
              .Path = SegmentPath(r, cam, stream, AtMS(start_ms)),
              .SizeBytes = size,
              .Codec = "h264",
              .InitHash = "0123456789abcdef"};
    fs::create_directories(fs::path(s.Path).parent_path());
    // Seven real bytes stand for whatever size the row claims, so even a 100 GiB segment costs
    // nothing on disk.
    std::ofstream(s.Path) << "segment";
    if (sidecar) {
      s.AudioPath = SidecarPath(s.Path, "pcma");
      s.AudioCodec = "pcma";
      std::ofstream(s.AudioPath) << std::string(800, 'a');
    }
    // The insert works on s itself. The ID it leaves there is needed for the cache paths below
    // and, through the copy kept in segs_, for later lookups by SegmentByID.
    Error e = store_->index().InsertSegment(ctx_, &s);
    EXPECT_FALSE(e) << e.message();
    if (sidecar) {
      // What playback made from the sidecar.
      fs::create_directories(AVCacheDir(store_->Root()));
      // Both cache files live under the store's main root, whichever root holds the segment, and
      // Deleted looks for them in the same place.
      std::ofstream(MergedAVPath(store_->Root(), s.ID, s.Path)) << "merged";
      std::ofstream(AudioOnlyPath(store_->Root(), s.ID, s.Path)) << "audio";
    }
    // The label is the camera and the start in seconds relative to kNow: a cam1 segment starting
    // one hour earlier is "cam1@-3600".
    std::string label = cam + "@" + std::to_string((start_ms - kNow) / 1000);
    segs_[label] = s;
    return label;
  }

  // The budget is what the root could hold in total, not what is free: 12 GiB with 4 GiB of
  // segments present means 8 GiB free.
  void SetBudget(int root, int64_t bytes) { budget_[store_->Roots()[static_cast<size_t>(root)]] = bytes; }

  // Labels whose row or file is gone; a row without its file (or the other
  // way round) fails the test.
  std::set<std::string> Deleted() {
    std::set<std::string> out;
    for (const auto& [label, seg] : segs_) {
      // The outer result tells whether the lookup worked and the inner optional whether the row
      // exists, so a failed query is reported as a failure of its own.
      auto row = store_->index().SegmentByID(ctx_, seg.ID);
      EXPECT_TRUE(row.has_value());
      bool has_row = row && row->has_value();
      bool has_file = fs::exists(seg.Path);
      // Row and file must go together. Labels deleted by hand are exempt, since their file is gone
      // before retention has touched the row.
      if (has_row != has_file && !hand_deleted_.count(label)) {
        ADD_FAILURE() << label << ": row " << has_row << " but file " << has_file;
      }
      if (!has_row) {
        out.insert(label);
        // Evicting a segment must also take its audio sidecar and both files made from it, or they
        // would stay on disk with no row leading to them.
        if (!seg.AudioPath.empty()) {
          EXPECT_FALSE(fs::exists(seg.AudioPath)) << label;
          EXPECT_FALSE(fs::exists(MergedAVPath(store_->Root(), seg.ID, seg.Path))) << label;
          EXPECT_FALSE(fs::exists(AudioOnlyPath(store_->Root(), seg.ID, seg.Path))) << label;
        }
      }
    }
    return out;
  }

  // Removes the file but leaves the row, the state retention meets when someone deletes footage
  // outside the program.
  void DeleteByHand(const std::string& label) {
    fs::remove(segs_[label].Path);
    hand_deleted_.insert(label);
  }

  // Reports a file system size of 0, for which the emergency floor is 0, meaning none. Without
  // this the floor would follow the test machine's disk and could evict segments in cases about
  // other limits.
  std::unique_ptr<Retention> Make() {
    auto r = std::make_unique<Retention>(store_, logger_);
    r->Now = [] { return AtMS(kNow); };
    r->FileSystemSize = [](const std::string&) -> Result<int64_t> { return int64_t{0}; };
    return r;
  }

  Store& store() { return *store_; }
  const Segment& seg(const std::string& label) { return segs_[label]; }
  const ContextPtr& ctx() const { return ctx_; }
  std::shared_ptr<log::MemorySink> sink() { return sink_; }

 private:
  testing::TempDir dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_, log::Level::kDebug};
  ContextPtr ctx_ = Context::Background();
  std::shared_ptr<Store> store_;
  std::map<std::string, Segment> segs_;
  std::map<std::string, int64_t> budget_;
  std::set<std::string> hand_deleted_;
};

TEST(Retention, LimitsEvictTheOldestAndOnlyWhatTheyMust) {
  // setup runs after Make and before Enforce, so it can also set callbacks on the Retention, as
  // the retention_days case does.
  struct Case {
    const char* name;
    config::StorageConfig cfg;
    int roots;
    // Adds the segments, returns the labels expected to go.
    std::function<std::set<std::string>(Fixture&, Retention&)> setup;
  };
  auto age_cfg = config::StorageConfig{};
  age_cfg.max_age_hours = 48;
  Case cases[] = {
      {"per-camera cap: 1200 MiB against 1 GiB loses the oldest three (180 MiB)",
       [] {
         config::StorageConfig c;
         c.per_camera_gb = 1;
         return c;
       }(),
       1,
       [](Fixture& f, Retention&) {
         std::set<std::string> gone;
         for (int i = 0; i < 20; ++i) {
           // The excess is 1200 - 1024 = 176 MiB. Two segments would leave 1080 MiB, still over
           // the cap; the third leaves 1020 MiB.
           auto l = f.Add("cam1", kNow - kDay + i * 20000, 60 * kMiB);
           if (i < 3) gone.insert(l);
         }
         // cam2's footage is older than cam1's but totals 300 MiB, under its own cap. It would go
         // first if the cap were applied across cameras.
         for (int i = 0; i < 5; ++i) f.Add("cam2", kNow - 2 * kDay + i * 20000, 60 * kMiB);
         return gone;
       }},
      {"total cap takes the oldest across cameras",
       [] {
         config::StorageConfig c;
         c.total_gb = 1;
         return c;
       }(),
       1,
       [](Fixture& f, Retention&) {
         std::set<std::string> gone;
         for (int i = 0; i < 10; ++i) {
           // The two cameras alternate every 20 s, so the oldest three of the 1200 MiB are cam1,
           // cam2, cam1. Removing 180 MiB covers the 176 MiB excess.
           auto a = f.Add("cam1", kNow - kDay + i * 40000, 60 * kMiB);
           auto b = f.Add("cam2", kNow - kDay + i * 40000 + 20000, 60 * kMiB);
           if (i == 0) gone = {a, b};
           if (i == 1) gone.insert(a);
         }
         return gone;
       }},
      {"free-space floor of 10 GiB on a root with 8 GiB free; the other root is untouched",
       [] {
         config::StorageConfig c;
         c.min_free_gb = 10;
         return c;
       }(),
       2,
       [](Fixture& f, Retention&) {
         std::set<std::string> gone;
         for (int i = 0; i < 8; ++i) {
           // The root is 2 GiB short of its floor, and four segments of 512 MiB make up exactly
           // that, so the floor counts as kept once free space equals it.
           auto l = f.Add("cam1", kNow - kDay + i * 20000, 512 * kMiB, 0);
           if (i < 4) gone.insert(l);
           f.Add("cam2", kNow - 2 * kDay + i * 20000, 512 * kMiB, 1);  // older, other root
         }
         f.SetBudget(0, 8 * kGiB + 8 * 512 * kMiB);  // 8 GiB free
         f.SetBudget(1, 11 * kGiB + 8 * 512 * kMiB);  // 11 GiB free
         return gone;
       }},
      {"a camera's retention_days outlives the global age limit",
       age_cfg,
       1,
       [](Fixture& f, Retention& r) {
         // cam1's seven days replace the 48 hours for that camera: its 5-day-old segment stays and
         // the 8-day-old one goes. The latter has a sidecar, so this case also covers removal of
         // the derived files.
         r.CameraRetention = [](const std::string& cam) {
           return std::chrono::milliseconds(cam == "cam1" ? 7 * kDay : 48 * kHour);
         };
         std::set<std::string> gone;
         gone.insert(f.Add("cam1", kNow - 8 * kDay, 1000, 0, 20000, "main", true));
         f.Add("cam1", kNow - 5 * kDay, 1000);
         gone.insert(f.Add("cam2", kNow - 3 * kDay, 1000));
         gone.insert(f.Add("cam2", kNow - 3 * kDay, 1000, 0, 20000, "sub"));
         f.Add("cam2", kNow - kDay, 1000);
         return gone;
       }},
      {"global age limit alone; a segment ending after the cutoff stays",
       age_cfg,
       1,
       [](Fixture& f, Retention&) {
         std::set<std::string> gone;
         // The end time decides, and the cutoff itself is included: starting 20 s before the
         // cutoff and lasting 20 s, this segment ends exactly on it. The next one ends 10 s later
         // and stays.
         gone.insert(f.Add("cam1", kNow - 48 * kHour - 20000, 1000));  // ends at the cutoff
         f.Add("cam1", kNow - 48 * kHour - 10000, 1000);               // ends after it
         return gone;
       }},
      {"a file deleted by hand is evicted like any other",
       age_cfg,
       1,
       [](Fixture& f, Retention&) {
         auto l = f.Add("cam1", kNow - 3 * kDay, 1000);
         // A missing file must not block the eviction, or the row would remain in the index for
         // good.
         f.DeleteByHand(l);
         f.Add("cam1", kNow - kHour, 1000);
         return std::set<std::string>{l};
       }},
      {"no limits: nothing goes",
       config::StorageConfig{},
       1,
       [](Fixture& f, Retention&) {
         // Old and huge on purpose: with no age limit, cap or floor, neither property may cost the
         // segment its place.
         f.Add("cam1", kNow - 300 * kDay, 100 * kGiB);
         return std::set<std::string>{};
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store and Retention, so no segments, budgets or decided floors carry
    // over to the next one.
    Fixture f(c.cfg, c.roots);
    auto r = f.Make();
    std::set<std::string> want = c.setup(f, *r);
    Error e = r->Enforce(f.ctx());
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(f.Deleted(), want);
    // A second run finds the limits kept.
    e = r->Enforce(f.ctx());
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(f.Deleted(), want);
  }
}

// Covers both sides of the exclusion between readers and retention: a held segment survives a run,
// and a segment being evicted cannot be acquired.
TEST(Retention, HeldSegmentIsSkippedThenDeletedOnceReleased) {
  config::StorageConfig cfg;
  cfg.max_age_hours = 1;
  Fixture f(cfg);
  auto held = f.Add("cam1", kNow - 3 * kDay, 1000);
  auto next = f.Add("cam1", kNow - 3 * kDay + 20000, 1000);
  auto fresh = f.Add("cam1", kNow - 60000, 1000);
  // The hold must be released by ReleaseSegment with the same ID; until then the oldest segment is
  // passed over and the run moves on to the next one.
  ASSERT_TRUE(f.store().AcquireSegment(f.seg(held).ID));
  auto r = f.Make();
  // An Error tests true when something failed, so ASSERT_FALSE here means that skipping a held
  // segment does not make the run fail.
  ASSERT_FALSE(r->Enforce(f.ctx()));
  EXPECT_EQ(f.Deleted(), std::set<std::string>{next});
  EXPECT_TRUE(f.sink()->Text().find("retention: segment held by reader, skipping") !=
              std::string::npos);
  f.store().ReleaseSegment(f.seg(held).ID);
  ASSERT_FALSE(r->Enforce(f.ctx()));
  EXPECT_EQ(f.Deleted(), (std::set<std::string>{held, next}));
  (void)fresh;
  // While retention evicts a segment, a reader is refused it.
  ASSERT_TRUE(f.store().BeginEvict(f.seg(fresh).ID));
  EXPECT_FALSE(f.store().AcquireSegment(f.seg(fresh).ID));
  // BeginEvict is paired with EndEvict so that the segment does not stay marked as being evicted.
  f.store().EndEvict(f.seg(fresh).ID);
}

// Sixteen cameras' worth of backlog is far more than one batch: one run
// still ends within the limit, in bounded batches.
TEST(Retention, OneRunBringsUsageUnderTheLimitWhateverTheBacklog) {
  for (bool floor : {false, true}) {
    SCOPED_TRACE(floor ? "free-space floor" : "total cap");
    config::StorageConfig cfg;
    if (floor) {
      cfg.min_free_gb = 2;
    } else {
      cfg.total_gb = 2;
    }
    Fixture f(cfg);
    for (int i = 0; i < 400; ++i) {
      // Starts are one second apart over sixteen cameras, so the oldest 196 segments are spread
      // across all of them and i gives the age order.
      f.Add("cam" + std::to_string(i % 16), kNow - kDay + i * 1000, 10 * kMiB);
    }
    f.SetBudget(0, 4096 * kMiB);  // 96 MiB free: 1952 MiB short of either limit
    auto r = f.Make();
    r->BatchSize = 50;
    ASSERT_FALSE(r->Enforce(f.ctx()));
    auto gone = f.Deleted();
    // The 400 segments claim 4000 MiB, and both limits ask for 1952 MiB back. 195 segments free
    // 1950 MiB, which is too little; 196 free 1960 MiB and leave the 2040 MiB checked below.
    EXPECT_EQ(gone.size(), 196u);  // ceil(1952 MiB / 10 MiB)
    for (int i = 0; i < 196; ++i) {
      EXPECT_TRUE(gone.count("cam" + std::to_string(i % 16) + "@" +
                             std::to_string((-kDay + i * 1000) / 1000)))
          << "oldest first: " << i;
    }
    auto usage = f.store().index().TotalUsage(f.ctx());
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(*usage, 2040 * kMiB);
    // With 50 to a batch, 196 evictions take batches of 50, 50, 50 and 46.
    EXPECT_NE(f.sink()->Text().find("batches=4"), std::string::npos) << f.sink()->Text();
  }
}

// While the index is rebuilt from the files only the newest footage has
// rows: the floor must not take it.
TEST(Retention, FloorWaitsWhileTheIndexIsRebuilt) {
  config::StorageConfig cfg;
  cfg.min_free_gb = 10;
  Fixture f(cfg);
  auto seg = f.Add("cam1", kNow - kHour, 512 * kMiB);
  // Free space is 1 GiB less the 512 MiB segment, so the floor of 10 GiB would take the segment at
  // once if the rebuild did not hold it back.
  f.SetBudget(0, kGiB);  // far below the floor
  f.store().SetRebuilding(true);
  auto r = f.Make();
  ASSERT_FALSE(r->Enforce(f.ctx()));
  EXPECT_TRUE(f.Deleted().empty());
  EXPECT_NE(f.sink()->Text().find("retention: free-space floor waits for the index rebuild"),
            std::string::npos);
  f.store().SetRebuilding(false);
  // Once the rebuild is over the segment goes, although that leaves just 1 GiB free. A floor that
  // cannot be reached is not an error: the run ends when nothing is left to evict.
  ASSERT_FALSE(r->Enforce(f.ctx()));
  EXPECT_EQ(f.Deleted(), std::set<std::string>{seg});
}

// Checks the formula by itself first, then its effect on a root with no configured floor.
TEST(Retention, EmergencyFloorAppliesWhereNoneIsConfigured) {
  struct {
    int64_t fs;
    int64_t want;
  } floors[] = {
      {0, 0},
      {64 * kMiB, 64 * kMiB / 10},  // a tiny file system keeps 90 % usable
      {8 * kGiB, 8 * kGiB / 10},    // 1 GiB would exceed a tenth
      {32 * kGiB, kGiB},
      {4000 * kGiB, 80 * kGiB},     // 2 %
  };
  // The larger of 1 GiB and 2 % is taken first and the tenth is applied last. For 8 GiB that gives
  // 1 GiB, cut to 0.8 GiB; for 32 GiB, 2 % is 0.64 GiB, so 1 GiB stands.
  for (auto c : floors) EXPECT_EQ(EmergencyFloor(c.fs), c.want) << c.fs;

  Fixture f(config::StorageConfig{});
  auto oldest = f.Add("cam1", kNow - kDay, 30 * kMiB);
  f.Add("cam1", kNow - kDay + 20000, 30 * kMiB);
  f.SetBudget(0, 60 * kMiB + 5 * kMiB);  // 5 MiB free of a 100 MiB file system
  auto r = f.Make();
  // Must be replaced before the first call to Floors, which fixes the floors for this object. A
  // tenth of 100 MiB gives the 10 MiB expected below.
  r->FileSystemSize = [](const std::string&) -> Result<int64_t> { return 100 * kMiB; };
  ASSERT_EQ(r->Floors().size(), 1u);
  EXPECT_EQ(r->Floors()[0].FloorBytes, 10 * kMiB);
  EXPECT_FALSE(r->Floors()[0].Configured);
  ASSERT_FALSE(r->Enforce(f.ctx()));
  // With 5 MiB free and a floor of 10 MiB, one 30 MiB segment is enough: free space rises to 35
  // MiB and the newer segment stays.
  EXPECT_EQ(f.Deleted(), std::set<std::string>{oldest});
}

TEST(Retention, ThumbnailsGoOnceNoRecordingIsUnderThem) {
  config::StorageConfig cfg;
  cfg.per_camera_gb = 1;
  Fixture f(cfg);
  // The two segments claim 1200 MiB against 1024 MiB, so the first goes and 600 MiB remain.
  f.Add("cam1", kNow - kDay, 600 * kMiB);
  auto keep = f.Add("cam1", kNow - kDay + 20000, 600 * kMiB);
  auto& idx = f.store().index();
  std::vector<std::string> sheets;
  // Each sheet covers the same 20 s as one of the segments, so the eviction leaves the first sheet
  // with no recording under it and the second still covered.
  for (int64_t start : {kNow - kDay, kNow - kDay + 20000}) {
    std::string path = f.store().Root() + "/sheet" + std::to_string(start) + ".jpg";
    std::ofstream(path) << "jpeg";
    Thumbnail t{.Camera = "cam1", .Stream = "main", .StartMS = start, .EndMS = start + 20000,
                .DurationMS = 20000, .Path = path, .Cells = 9, .CellsW = 3, .CellsH = 3,
                .CellW = 160, .CellH = 90, .MSPerCell = 1000};
    ThumbJob job{.Camera = "cam1", .Stream = "main", .SourcePath = "/x", .InitPath = "/y",
                 .StartMS = start, .EndMS = start + 20000, .DurationMS = 20000};
    // A thumbnail row is stored by completing a job, so the job goes in first and supplies the ID
    // for the completion.
    ASSERT_FALSE(idx.InsertThumbJob(f.ctx(), &job, kNow));
    ASSERT_FALSE(idx.CompleteThumbJobWithThumbnail(f.ctx(), job.ID, &t));
    sheets.push_back(path);
  }
  auto r = f.Make();
  ASSERT_FALSE(r->Enforce(f.ctx()));
  EXPECT_FALSE(fs::exists(sheets[0]));  // its recording went
  EXPECT_TRUE(fs::exists(sheets[1]));
  // The row must go along with the file, so the index is queried as well as the disk.
  auto left = idx.QueryThumbnails(f.ctx(), "cam1", "main", 0, kNow);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Path, sheets[1]);
  EXPECT_NE(f.sink()->Text().find("retention: pruned thumbnails"), std::string::npos);
  (void)keep;
}

// "How many days do I keep?": the figures per camera and root, and the
// limit that binds first at the current rate.
TEST(Retention, SummaryAnswersHowManyDaysAreKept) {
  struct Case {
    const char* name;
    config::StorageConfig cfg;
    int64_t camera_days;  // CameraRetention for cam1 (0: none set)
    double want_days;     // cam1's projection (-1: none)
    const char* want_limit;
  };
  auto with = [](auto set) {
    config::StorageConfig c;
    set(c);
    return c;
  };
  // cam1 records 2 GiB a day (one 1 GiB segment 36 h ago, one 12 h ago, one
  // 1 h ago: 2 GiB in the last day); cam2 1 GiB a day (half a GiB 30 h ago,
  // 1 GiB 10 h ago). The root's file system has 100 GiB, 30 GiB free, so the
  // emergency floor is 2 GiB.
  Case cases[] = {
      {"only the emergency floor: (4.5+30-2) GiB / 3 GiB a day", config::StorageConfig{}, 0,
       32.5 / 3, "free_space"},
      {"per-camera cap of 10 GiB at 2 GiB a day",
       with([](auto& c) { c.per_camera_gb = 10; }), 0, 5.0, "per_camera_gb"},
      {"total cap of 6 GiB for 3 GiB a day", with([](auto& c) { c.total_gb = 6; }), 0, 2.0,
       "total_gb"},
      {"a 3-day age limit binds first", config::StorageConfig{}, 3, 3.0, "age"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.cfg);
    f.Add("cam1", kNow - 36 * kHour, kGiB);
    f.Add("cam1", kNow - 12 * kHour, kGiB);
    f.Add("cam1", kNow - kHour, kGiB);
    f.Add("cam2", kNow - 30 * kHour, kGiB / 2);
    f.Add("cam2", kNow - 10 * kHour, kGiB);
    // The five segments claim 4.5 GiB, so this budget leaves 30 GiB free.
    f.SetBudget(0, 30 * kGiB + 4 * kGiB + kGiB / 2);
    auto r = f.Make();
    r->FileSystemSize = [](const std::string&) -> Result<int64_t> { return 100 * kGiB; };
    if (c.camera_days > 0) {
      // The day count is copied into the callback, which sets the same age window for both
      // cameras.
      r->CameraRetention = [d = c.camera_days](const std::string&) {
        return std::chrono::milliseconds(d * kDay);
      };
    }
    // The filter hides cam2 from the camera list, but its recordings still count in the root's
    // used bytes and in the combined rate behind the total cap and free-space projections.
    auto sum = r->Summary(f.ctx(), [](const std::string& cam) { return cam == "cam1"; });
    ASSERT_TRUE(sum.has_value()) << sum.error().message();
    ASSERT_EQ(sum->Cameras.size(), 1u);  // cam2 is not visible
    const CameraStorage& cam = sum->Cameras[0];
    EXPECT_EQ(cam.Camera, "cam1");
    EXPECT_EQ(cam.Bytes, 3 * kGiB);
    EXPECT_EQ(cam.Segments, 3);
    EXPECT_EQ(cam.OldestMS, kNow - 36 * kHour);
    // The newest time is the end of the last segment, 20 s after its start, while the oldest time
    // is a start.
    EXPECT_EQ(cam.NewestMS, kNow - kHour + 20000);
    EXPECT_DOUBLE_EQ(cam.RetainedDays, 1.5);
    // Two of the three segments lie within the last 24 h. The one from 36 h ago counts towards the
    // bytes held but not the rate.
    EXPECT_EQ(cam.BytesPerDay, 2 * kGiB);
    ASSERT_TRUE(cam.ProjectedDays.has_value());
    // The smallest projection wins. With a 10 GiB camera cap, 10 / 2 gives 5 days against about
    // 10.8 for free space; with a 6 GiB total cap, 6 / 3 gives 2 days.
    EXPECT_NEAR(*cam.ProjectedDays, c.want_days, 1e-9);
    EXPECT_EQ(cam.LimitedBy, c.want_limit);
    ASSERT_EQ(sum->Roots.size(), 1u);
    EXPECT_EQ(sum->Roots[0].FreeBytes, 30 * kGiB);
    EXPECT_EQ(sum->Roots[0].UsedBytes, 4 * kGiB + kGiB / 2);
    EXPECT_EQ(sum->Roots[0].Floor.FloorBytes, 2 * kGiB);
  }
}

}  // namespace
}  // namespace ovix::storage
