// Stills made by the cameras themselves, through their vendor adapter, for
// the cameras whose adapter offers them.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "device/device.h"

namespace ovix::snapshot {

// A camera's JPEG from its vendor interface, or an error.
using VendorSnapshotFunc =
    std::function<Result<std::string>(const ContextPtr& ctx, const std::string& cam)>;

// The channel and stream kind of a Hikvision-style RTSP path: the number after
// "/Streaming/Channels/" (any case) is channel*100 + stream (1 main, 2 sub,
// 3 third). Anything else is channel 1, sub.
std::pair<int, device::StreamKind> ChannelFromURL(const std::string& url);

// For every enabled camera whose vendor adapter makes stills and that has an
// enabled "sub" (else "third") stream: the adapter's Snapshot with that
// stream's channel and kind. Null when no camera qualifies; other cameras
// get device::ErrUnsupported.
VendorSnapshotFunc BuildVendorSnapshots(const config::Config& cfg, const log::Logger& logger);

}  // namespace ovix::snapshot
