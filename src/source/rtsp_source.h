// RTSPSource: the PacketSource of one camera stream. One Start is one RTSP
// session: connect, DESCRIBE (repeated through the sanitizing proxy when the
// camera's SDP has comma-joined parameter sets), choose one video track
// (H.265 preferred) and at most one audio track (G.711, else AAC), SETUP,
// PLAY, and hand access units to the subscriber. Parameter sets missing from
// the SDP are awaited in-band for 15 s before the stream is announced. It
// never retries by itself. Process-wide network counters per stream are kept
// for the statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "domain/media.h"

namespace ovix::source {

struct NetworkSample {
  std::string StreamID;
  std::string Host;
  int64_t PacketsLost = 0;
  int64_t DecodeErrors = 0;
  int64_t TransportSwitches = 0;
};

// A copy of every stream's counters (entries survive reconnects).
std::vector<NetworkSample> NetworkSamples();

class RTSPSource : public domain::PacketSource {
 public:
  std::string StreamID;  // "{cam}/{stream}"; required
  std::string URL;       // rtsp:// or rtsps://, credentials allowed; required
  log::Logger Log;
  std::chrono::milliseconds ReadTimeout{0};   // <= 0: 10 s
  std::chrono::milliseconds WriteTimeout{0};  // <= 0: 10 s
  int WriteQueueSize = 0;
  int MaxPacketSize = 0;
  int UDPReadBufferSize = 0;
  // How long in-band parameter sets are awaited.
  std::chrono::milliseconds InBandTimeout{15000};

  domain::StreamInfo Info() const override;
  Error Start(const ContextPtr& ctx, domain::Subscriber& sub) override;

 private:
  friend class RTSPSession;  // the steps of Start (rtsp_source.cpp)
  void SetInfo(const domain::StreamInfo& info);
  mutable std::mutex mu_;
  domain::StreamInfo info_;
};

}  // namespace ovix::source
