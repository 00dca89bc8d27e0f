#include "delivery/transcode.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "codec/params.h"
#include "proc/proc.h"

namespace ovix::delivery {

const Error ErrTranscodeLimit = Error::New("live transcode limit reached");
const Error ErrTranscodeOff = Error::New("live transcoding is off");

namespace {

constexpr size_t kMaxQueuedBytes = 8u << 20;  // frames waiting for the child
constexpr size_t kMaxQueuedFrames = 90;
constexpr size_t kMaxPending = 16u << 20;  // child output without a unit boundary

// Offsets of the 4-byte start codes of access unit delimiters in b, from
// `from` on.
size_t NextAUD(std::string_view b, size_t from) {
  static constexpr std::string_view kAUD("\x00\x00\x00\x01\x09", 5);
  return b.find(kAUD, from);
}

}  // namespace

struct VideoTranscoder::Shared {
  log::Logger log;
  int max = 0;
  std::string ffmpeg;
  int max_height = 720;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Job>> jobs;  // running, by stream key
  int max_viewers = 0;
  std::atomic<int> started{0};
  uint64_t seq = 0;  // under mu
};

struct VideoTranscoder::Job : domain::Subscriber, std::enable_shared_from_this<Job> {
  std::shared_ptr<Shared> shared;
  std::string key, sub_id;
  std::shared_ptr<stream::Publisher> src;
  domain::StreamInfo src_info;
  int leases = 0;  // under shared->mu

  stream::Subscription sub;
  std::unique_ptr<proc::Child> child;
  std::thread writer, reader;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t queued_bytes = 0;
  struct Stamp {
    int64_t pts;
    uint32_t timescale;
    std::chrono::system_clock::time_point received;
  };
  std::deque<Stamp> stamps;
  bool waiting_key = true;  // since the start or a dropped frame
  bool stopping = false;
  bool dead = false;                       // the child or the camera's stream ended
  std::shared_ptr<stream::Publisher> out;  // once the first keyframe is out
  Stamp last{0, 90000, {}};

  std::string ID() const override { return sub_id; }
  Error OnStart(const domain::StreamInfo&) override { return {}; }
  void OnStop(const Error&) override { Die(); }

  // The camera's frames, on its delivery thread: queued for the child, or
  // dropped (up to the next keyframe) when the child falls behind.
  Error WritePacket(const domain::Packet& p) override {
    if (p.Audio || p.Data.empty()) return {};
    std::lock_guard lock(mu);
    if (stopping || dead) return {};
    if (waiting_key && !p.Keyframe) return {};
    if (queue.size() >= kMaxQueuedFrames || queued_bytes + p.Data.size() > kMaxQueuedBytes) {
      waiting_key = true;
      return {};
    }
    waiting_key = false;
    std::string au;
    if (p.Keyframe) {
      // Parameter sets in front, so the child can start at any keyframe.
      bool has_sps = false;
      domain::ForEachNAL(p.Data, [&](std::string_view nal) {
        if (domain::NALType(src_info.Codec, nal) == domain::kH265SPS) has_sps = true;
      });
      if (!has_sps) {
        for (const std::string* ps : {&src_info.VPS, &src_info.SPS, &src_info.PPS}) {
          if (!ps->empty()) domain::AppendAnnexB(&au, *ps);
        }
      }
    }
    au.append(p.Data);
    queued_bytes += au.size();
    queue.push_back(std::move(au));
    stamps.push_back({p.PTS, p.TimeScale ? p.TimeScale : src_info.TimeScale, p.Received});
    // A frame the child dropped leaves its stamp unclaimed: keep only as
    // many as can be inside the child.
    while (stamps.size() > 2 * kMaxQueuedFrames) stamps.pop_front();
    cv.notify_all();
    return {};
  }

  void Die() {
    std::shared_ptr<stream::Publisher> o;
    {
      std::lock_guard lock(mu);
      if (dead) return;
      dead = true;
      o = out;
      cv.notify_all();
    }
    if (child) child->Kill();
    if (o) o->Close();  // viewers end and reconnect to a fresh transcode
  }

  std::vector<std::string> Argv() const {
    return {shared->ffmpeg.empty() ? "ffmpeg" : shared->ffmpeg, "-hide_banner", "-loglevel",
            "error", "-nostdin",
            // Start at once: the first unit carries the parameter sets.
            "-probesize", "32", "-analyzeduration", "0", "-fflags", "nobuffer", "-flags",
            "low_delay", "-f", "hevc", "-i", "pipe:0", "-an", "-sn", "-vf",
            "scale=-2:'min(" + std::to_string(shared->max_height) + ",ih)'", "-fps_mode",
            "passthrough", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
            "-x264-params", "aud=1:repeat-headers=1:sliced-threads=0", "-bf", "0", "-g", "50",
            "-force_key_frames", "source", "-f", "h264", "pipe:1"};
  }

  Error Start() {
    auto c = proc::Child::Start(Context::Background(), Argv());
    if (!c) return Error::Wrap("start ffmpeg", c.error());
    child = std::move(*c);
    shared->started++;
    writer = std::thread([this] { WriteLoop(); });
    reader = std::thread([this] { ReadLoop(); });
    auto s = src->Subscribe(shared_from_this());
    if (!s) {
      Stop();
      return Error::Wrap("subscribe", s.error());
    }
    sub = std::move(*s);
    return {};
  }

  void WriteLoop() {
    for (;;) {
      std::string au;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || dead || !queue.empty(); });
        if (stopping || dead) return;
        au = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= au.size();
      }
      if (child->WriteStdin(au)) {
        Die();
        return;
      }
    }
  }

  // One access unit of the child's output, its delimiter and parameter sets
  // left out (the publisher's description carries them).
  void Emit(std::string_view au) {
    std::string data;
    bool idr = false;
    std::string sps, pps;
    domain::ForEachNAL(au, [&](std::string_view nal) {
      const int t = domain::NALType(domain::CodecH264, nal);
      if (t == domain::kH264SPS) {
        sps = nal;
      } else if (t == domain::kH264PPS) {
        pps = nal;
      } else if (t != 9) {
        if (t == domain::kH264IDR) idr = true;
        domain::AppendAnnexB(&data, nal);
      }
    });
    if (data.empty()) return;
    Stamp st;
    std::shared_ptr<stream::Publisher> pub;
    {
      std::lock_guard lock(mu);
      if (dead || stopping) return;  // a publisher made now would never close
      if (!stamps.empty()) {
        st = stamps.front();
        stamps.pop_front();
      } else {
        st = last;
        st.pts += st.timescale / 25;
      }
      last = st;
      if (!out) {
        if (!idr || sps.empty() || pps.empty()) return;  // wait for the first keyframe
        auto params = codec::ParseH264SPS(sps);
        if (!params) return;
        domain::StreamInfo info{.ID = key,
                                .Codec = domain::CodecH264,
                                .Width = params->width,
                                .Height = params->height,
                                .TimeScale = st.timescale,
                                .SPS = sps,
                                .PPS = pps};
        out = std::make_shared<stream::Publisher>(info, shared->log);
        out->SetMaxSubscribers(shared->max_viewers);
        cv.notify_all();
      }
      pub = out;
    }
    domain::Packet p{.StreamID = pub->Info().ID,
                     .Codec = domain::CodecH264,
                     .Data = data,
                     .PTS = st.pts,
                     .DTS = st.pts,
                     .TimeScale = st.timescale,
                     .Keyframe = idr,
                     .Received = st.received};
    pub->Publish(p);
  }

  void ReadLoop() {
    std::string buf;
    char chunk[64 << 10];
    for (;;) {
      auto n = child->ReadStdout(chunk, sizeof chunk);
      if (!n || *n == 0) break;
      buf.append(chunk, *n);
      size_t start = NextAUD(buf, 0);
      if (start == std::string::npos) {
        if (buf.size() > kMaxPending) break;  // not what x264 writes
        continue;
      }
      for (;;) {
        const size_t next = NextAUD(buf, start + 5);
        if (next == std::string::npos) break;
        Emit(std::string_view(buf).substr(start, next - start));
        start = next;
      }
      buf.erase(0, start);
      if (buf.size() > kMaxPending) break;
    }
    Die();
  }

  // Ends the subscription, the child and the threads; the transcoded
  // publisher closes (its viewers' views end).
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      cv.notify_all();
    }
    sub = stream::Subscription();  // waits for OnStop (which calls Die)
    Die();
    if (writer.joinable()) writer.join();
    if (child) child->CloseStdin();
    if (reader.joinable()) reader.join();
    if (child) (void)child->Wait();
  }
};

VideoTranscoder::Lease::~Lease() {
  std::shared_ptr<Job> stop;
  {
    std::lock_guard lock(job_->shared->mu);
    if (--job_->leases == 0) {
      auto it = job_->shared->jobs.find(job_->key);
      if (it != job_->shared->jobs.end() && it->second == job_) job_->shared->jobs.erase(it);
      stop = job_;
    }
  }
  if (stop) stop->Stop();
}

std::shared_ptr<stream::Publisher> VideoTranscoder::Lease::Publisher() const {
  std::lock_guard lock(job_->mu);
  return job_->out;
}

VideoTranscoder::VideoTranscoder(log::Logger logger, Options opts)
    : shared_(std::make_shared<Shared>()) {
  shared_->log = std::move(logger);
  shared_->max = opts.Max;
  shared_->ffmpeg = std::move(opts.FFMPEGPath);
  shared_->max_height = opts.MaxHeight;
  shared_->max_viewers = opts.MaxViewers;
}

VideoTranscoder::~VideoTranscoder() {
  std::map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(shared_->mu);
    jobs.swap(shared_->jobs);
  }
  for (auto& [key, job] : jobs) job->Die();  // leases stop them fully
}

size_t VideoTranscoder::Running() {
  std::lock_guard lock(shared_->mu);
  return shared_->jobs.size();
}

int VideoTranscoder::Started() const { return shared_->started.load(); }

Result<std::unique_ptr<VideoTranscoder::Lease>> VideoTranscoder::Join(
    const ContextPtr& ctx, const std::string& key, const std::shared_ptr<stream::Publisher>& src) {
  if (shared_->max <= 0) return Fail(ErrTranscodeOff);
  if (src->Info().Codec != domain::CodecH265) {
    return Fail("live transcode: only H.265 streams are transcoded");
  }
  std::shared_ptr<Job> job;
  std::unique_ptr<Lease> lease;
  {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->jobs.find(key);
    if (it != shared_->jobs.end()) {
      std::lock_guard jl(it->second->mu);
      // A transcode whose child or camera stream ended is replaced (its
      // leases stop it when they go).
      if (it->second->dead || it->second->src != src) shared_->jobs.erase(it);
    }
    it = shared_->jobs.find(key);
    if (it != shared_->jobs.end()) {
      job = it->second;
      job->leases++;
      lease = std::make_unique<Lease>(job);
    } else {
      if (static_cast<int>(shared_->jobs.size()) >= shared_->max) return Fail(ErrTranscodeLimit);
      job = std::make_shared<Job>();
      job->shared = shared_;
      job->key = key;
      job->sub_id = "transcode-" + key + "-" + std::to_string(++shared_->seq);
      job->src = src;
      job->src_info = src->Info();
      job->leases = 1;
      if (Error e = job->Start()) return Fail(Error::Wrap("live transcode", e));
      shared_->jobs[key] = job;
      lease = std::make_unique<Lease>(job);
    }
  }
  // The first transcoded keyframe: until then there is nothing to view.
  std::unique_lock lock(job->mu);
  const auto until = std::chrono::steady_clock::now() + StartWait;
  while (!job->out && !job->dead && !ctx->Done() && std::chrono::steady_clock::now() < until) {
    job->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (!job->out || job->dead) {
    lock.unlock();
    if (Error e = ctx->Err()) return Fail(e);
    return Fail("live transcode: no picture from ffmpeg");
  }
  return lease;
}

}  // namespace ovix::delivery
