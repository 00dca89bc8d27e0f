// The recording index: the SQLite database index.db listing recorded
// segments, thumbnail sprite sheets, the thumbnail job queue and camera
// events. One writer connection (writes are serialised), up to two readers,
// WAL. A damaged file is moved aside under a ".corrupt-<time>" name and a
// fresh index is created, so recording never stops on index corruption.
//
// Thread-safe: any number of callers may share one Index.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sqlite/sqlite.h"

namespace ovix::storage {

struct SeekPoint {
  int64_t RelativeMS = 0;  // from the segment's first video PTS
  int64_t Offset = 0;      // byte offset of the fragment starting with the keyframe
  bool operator==(const SeekPoint&) const = default;
};

std::string EncodeSeekPoints(const std::vector<SeekPoint>& points);
Result<std::vector<SeekPoint>> DecodeSeekPoints(std::string_view blob);

struct Segment {
  int64_t ID = 0;
  std::string Camera, Stream;
  int64_t StartMS = 0, EndMS = 0, DurationMS = 0;
  std::string Path;
  int64_t SizeBytes = 0;
  std::string Codec, InitHash, AudioPath, AudioCodec;
  std::vector<SeekPoint> SeekPoints;
};

struct Thumbnail {
  int64_t ID = 0;
  std::string Camera, Stream;
  int64_t StartMS = 0, EndMS = 0, DurationMS = 0;
  std::string Path;
  int64_t Cells = 0, CellsW = 0, CellsH = 0, CellW = 0, CellH = 0, MSPerCell = 0;
};

struct ThumbJob {
  int64_t ID = 0;
  std::string Camera, Stream, SourcePath, InitPath;
  int64_t StartMS = 0, EndMS = 0, DurationMS = 0;
  int64_t CellW = 0, CellH = 0, MSPerCell = 0, JPEGQuality = 0;
  std::string Status;
  int64_t Attempts = 0, NextAttemptMS = 0;
  std::string LastError;
  int64_t CreatedMS = 0;
};

struct Event {
  int64_t ID = 0;
  std::string Camera;
  int64_t Channel = 0, TimeMS = 0;
  std::string EventType;
  bool Active = false;
  std::string Raw;
};

struct IndexMetrics {
  std::string Path;
  int64_t ReadOps = 0, WriteOps = 0, ReadErrors = 0, WriteErrors = 0;
  int64_t ReadLatencyNS = 0, WriteLatencyNS = 0, ReadSlowOps = 0, WriteSlowOps = 0;
  int64_t ReadMaxNS = 0, WriteMaxNS = 0, ReadsInFlight = 0, WritesInFlight = 0;
  int64_t ReaderOpenConnections = 0, ReaderInUse = 0, ReaderWaitCount = 0, ReaderWaitDurationNS = 0;
  int64_t WriterOpenConnections = 0, WriterInUse = 0, WriterWaitCount = 0, WriterWaitDurationNS = 0;
  int64_t WALBytes = 0, SHMBytes = 0;
};

struct StorageUsage {
  std::map<std::string, int64_t> ByCamera;
  int64_t Total = 0;
};

class Index {
 public:
  // Opens (creating or migrating) the index; a damaged file is quarantined
  // and replaced. A file that cannot be opened, read or written for another
  // reason (permissions, read-only file system) is left untouched and the
  // open fails.
  static Result<std::unique_ptr<Index>> Open(const std::string& path, log::Logger logger);
  ~Index();
  Error Close();
  const std::string& path() const { return path_; }
  // Whether the last open found no index and made a new one (first start,
  // a deleted file, or a damaged one moved aside): the recordings on disk
  // then have no rows.
  bool Created() const { return created_; }

  // Segments.
  Error InsertSegment(const ContextPtr& ctx, Segment* s);
  Result<std::vector<Segment>> QuerySegments(const ContextPtr& ctx, const std::string& camera,
                                             const std::string& stream, int64_t from_ms,
                                             int64_t to_ms);
  Result<std::optional<Segment>> SegmentByID(const ContextPtr& ctx, int64_t id);
  // Of the camera in any stream when stream is empty.
  Result<std::optional<Segment>> NewestSegment(const ContextPtr& ctx, const std::string& camera,
                                               const std::string& stream);
  Result<std::vector<Segment>> OldestSegments(const ContextPtr& ctx, const std::string& camera,
                                              const std::string& stream, int limit);
  Result<std::vector<Segment>> OldestGlobal(const ContextPtr& ctx, int limit);
  Result<std::vector<Segment>> OldestUnderRoot(const ContextPtr& ctx, std::string root, int limit);
  Result<int64_t> DeleteSegmentsByIDs(const ContextPtr& ctx, const std::vector<int64_t>& ids);
  Result<int64_t> CameraUsage(const ContextPtr& ctx, const std::string& camera);
  Result<int64_t> TotalUsage(const ContextPtr& ctx);
  Result<StorageUsage> StorageGroupedUsage(const ContextPtr& ctx);
  Result<std::vector<std::string>> CameraIDs(const ContextPtr& ctx);
  // Every (camera, stream) that has segments, with its recorded bytes and
  // segment count; from a table the index keeps current, so no scan.
  struct StreamUsage {
    std::string Camera, Stream;
    int64_t Bytes = 0, Count = 0;
  };
  Result<std::vector<StreamUsage>> StreamUsages(const ContextPtr& ctx);
  // Bytes of the segments of (camera, stream) that start at or after from_ms.
  Result<int64_t> BytesSince(const ContextPtr& ctx, const std::string& camera,
                             const std::string& stream, int64_t from_ms);
  // (start, end) of the segments of (camera, stream) starting in
  // [from_ms, to_ms), ascending start; only the two columns, for coverage.
  Result<std::vector<std::pair<int64_t, int64_t>>> SegmentSpans(const ContextPtr& ctx,
                                                                const std::string& camera,
                                                                const std::string& stream,
                                                                int64_t from_ms, int64_t to_ms);
  // How many segments of (camera, stream) overlap [from_ms, to_ms], counting
  // no further than limit (so the work stays bounded).
  Result<int64_t> CountSegmentsUpTo(const ContextPtr& ctx, const std::string& camera,
                                    const std::string& stream, int64_t from_ms, int64_t to_ms,
                                    int64_t limit);
  // The start of the first segment of (camera, stream) starting after
  // after_ms; none when there is none.
  Result<std::optional<int64_t>> NextSegmentStart(const ContextPtr& ctx, const std::string& camera,
                                                  const std::string& stream, int64_t after_ms);
  // The longest segment of (camera, stream) in ms; 0 when unknown.
  Result<int64_t> MaxSegmentSpan(const ContextPtr& ctx, const std::string& camera,
                                 const std::string& stream);
  Result<std::set<std::string>> AllSegmentPaths(const ContextPtr& ctx);

  // Thumbnails.
  // At most limit rows when limit > 0 (the first by start).
  Result<std::vector<Thumbnail>> QueryThumbnails(const ContextPtr& ctx, const std::string& camera,
                                                 const std::string& stream, int64_t from_ms,
                                                 int64_t to_ms, int64_t limit = 0);
  Result<std::optional<Thumbnail>> ThumbnailByID(const ContextPtr& ctx, int64_t id);
  // The pruned rows; on a failed delete, the rows and the error.
  std::pair<std::vector<Thumbnail>, Error> PruneThumbnails(const ContextPtr& ctx,
                                                           const std::string& camera,
                                                           const std::string& stream,
                                                           int64_t cutoff_ms);
  Result<std::vector<std::pair<std::string, std::string>>> ThumbnailStreams(const ContextPtr& ctx);

  // Thumbnail jobs.
  Error InsertThumbJob(const ContextPtr& ctx, ThumbJob* job, int64_t now_ms);
  Result<std::vector<ThumbJob>> ClaimDueJobs(const ContextPtr& ctx, int64_t now_ms,
                                             int64_t lease_ms, int limit);
  Error CompleteThumbJobWithThumbnail(const ContextPtr& ctx, int64_t job_id, Thumbnail* t);
  Error RetryThumbJob(const ContextPtr& ctx, int64_t job_id, int64_t next_attempt_ms,
                      std::string_view message);
  Error FailThumbJob(const ContextPtr& ctx, int64_t job_id, std::string_view message);
  Result<int64_t> RequeueLeasedJobs(const ContextPtr& ctx, int64_t now_ms);
  // How many jobs are due at now_ms, and the creation time of the oldest.
  struct DueJobs {
    int64_t Count = 0, OldestCreatedMS = 0;
  };
  Result<DueJobs> DueJobStats(const ContextPtr& ctx, int64_t now_ms);
  // The staging files of the jobs still to be done.
  Result<std::set<std::string>> PendingJobSources(const ContextPtr& ctx);

  // Events.
  Error InsertEvent(const ContextPtr& ctx, Event* e);
  // Removes the camera's events before before_ms (in batches); how many went.
  Result<int64_t> DeleteEventsBefore(const ContextPtr& ctx, const std::string& camera,
                                     int64_t before_ms);
  // At most limit rows when limit > 0 (the first by time).
  Result<std::vector<Event>> QueryEvents(const ContextPtr& ctx, const std::string& camera,
                                         int64_t from_ms, int64_t to_ms,
                                         const std::string& event_type, int64_t limit = 0);

  IndexMetrics Metrics() const;

  // Whether the file at path() is no longer the one this index has open (an
  // operator deleted or replaced it). False when that cannot be told.
  bool FileReplaced() const;
  // Closes the connections to the replaced file and opens path() afresh (an
  // empty index when nothing is there, a restored file as it is). Calls made
  // meanwhile fail with "database is closed".
  Error Reopen();

  // The index a range query names: "start" or "end" (exposed for tests).
  Result<std::string> SegmentOverlapIndex(const std::string& camera, const std::string& stream,
                                          int64_t from_ms, int64_t to_ms);

 private:
  struct Counters {
    std::atomic<int64_t> ops{0}, errors{0}, latency{0}, slow{0}, max{0}, in_flight{0};
  };
  class Op;
  // One kind of connection pool. Reopen puts a new pool in; a replaced pool
  // is closed but kept until the index goes, so a caller that read the slot
  // just before holds a valid pool whose Get fails "database is closed".
  class PoolSlot {
   public:
    sqlite::Pool* operator->() const { return cur_.load(); }
    sqlite::Pool& operator*() const { return *cur_.load(); }
    explicit operator bool() const { return cur_.load() != nullptr; }
    sqlite::Pool* get() const { return cur_.load(); }
    void Set(std::unique_ptr<sqlite::Pool> p);
    // The current pool, taken out (for an index that hands its pools over).
    std::unique_ptr<sqlite::Pool> Take();

   private:
    std::atomic<sqlite::Pool*> cur_{nullptr};
    std::mutex mu_;
    std::vector<std::unique_ptr<sqlite::Pool>> all_;
  };
  Index(std::string path, log::Logger logger);
  void RememberFile();
  // The oldest rows of each listed stream, merged by start: per-stream
  // queries walk (camera, stream, start_ms) instead of sorting a camera.
  Result<std::vector<Segment>> OldestOfStreams(
      const std::vector<std::pair<std::string, std::string>>& streams, const std::string& root,
      int limit);
  Error OpenPools();
  Result<std::string> OverlapIndex(sqlite::Conn& c, const char* table, const char* start_index,
                                   const char* end_index, const std::string& camera,
                                   const std::string& stream, int64_t from_ms, int64_t to_ms);

  // The longest sheet of (camera, stream) in ms, -1 when it has none,
  // INT64_MAX until the first reading is done (it starts then); catches up
  // with the rows added since the last call.
  Result<int64_t> ThumbSpanLocked(sqlite::Conn& c, const std::string& camera,
                                  const std::string& stream);

  std::string path_;
  log::Logger logger_;
  PoolSlot writer_, reader_;
  // Reads every sheet's span once, on its own thread; publishes only while
  // gen is current.
  void LearnThumbSpans(std::stop_token stop, uint64_t gen);
  // Ends a reading under way and drops what is known (close, reopen).
  void ForgetThumbSpans();
  std::mutex thumb_span_mu_;
  bool thumb_span_ready_ = false;     // a reading is done
  bool thumb_span_scanning_ = false;  // a reading runs
  uint64_t thumb_span_gen_ = 0;       // bumped when what is known is dropped
  int64_t thumb_span_covered_ = 0;    // highest thumbnail id folded in
  std::map<std::pair<std::string, std::string>, int64_t> thumb_span_;
  std::jthread thumb_span_scan_;  // moved out and joined by ForgetThumbSpans
  Counters reads_, writes_;
  std::mutex reopen_mu_;
  std::atomic<uint64_t> file_dev_{0}, file_ino_{0};
  std::atomic<bool> created_{false};
};

// The recovery name of a corrupt index: path + ".corrupt-YYYYMMDDTHHMMSSZ".
std::string QuarantineName(const std::string& path, std::chrono::system_clock::time_point now);

}  // namespace ovix::storage
