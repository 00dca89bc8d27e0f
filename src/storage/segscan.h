// Reads a recorded segment back from its bytes: the whole moof+mdat fragments
// it holds, the media time they span and their keyframe offsets, with the
// video track taken from the segment's init file. This is what a segment's
// index row is rebuilt from when the recorder could not write it (a crash
// while the segment was open, a lost index).
//
// The file is outside input: box sizes are checked against the file before
// anything is read or allocated, the boxes read into memory are capped, and
// so are the fragments and samples parsed. A torn or foreign tail ends the
// scan; everything before it is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/index.h"

namespace ovix::storage {

// The video track of an init segment (ftyp+moov).
struct InitTrack {
  std::string Codec;       // "h264" (avc1/avc3) or "h265" (hvc1/hev1)
  uint32_t TrackID = 0;    // tkhd track_ID
  uint32_t Timescale = 0;  // mdhd
  // trex defaults of the track (0 when the init has none).
  uint32_t DefaultDuration = 0;
  uint32_t DefaultFlags = 0;
};

// Largest init file read (a real one is a few KiB).
inline constexpr int64_t kMaxInitBytes = 1 << 20;

Result<InitTrack> ParseInit(std::string_view init);
// Reads and parses an init file.
Result<InitTrack> ReadInit(const std::string& path);

struct SegmentScan {
  int64_t ValidLength = 0;  // bytes of whole fragments from the start of the file
  int64_t FileSize = 0;
  int64_t DurationMS = 0;  // end of the last video sample - first tfdt
  std::vector<SeekPoint> SeekPoints;
  int64_t Fragments = 0;
  // Why the scan ended before FileSize ("" when it reached the end).
  std::string Stop;
  // The scan stopped at one of its own limits, not at a damaged tail: the
  // bytes after ValidLength were not judged and must not be cut off.
  bool Capped = false;
};

// Limits of one scan. Defaults hold far more than any segment the recorder
// writes (500 MiB, fragments of at least 500 ms and at most 10 s).
struct ScanLimits {
  int64_t MaxFragments = 1 << 18;
  int64_t MaxMoofBytes = 8 << 20;
  int64_t MaxSamplesPerFragment = 1 << 20;
};

// Scans a segment file. Errors only when the file cannot be read; a file of
// garbage is a scan with no fragments and a Stop reason.
Result<SegmentScan> ScanSegmentFile(const InitTrack& init, const std::string& path,
                                    const ScanLimits& limits = {});
// The same over bytes in memory.
SegmentScan ScanSegmentBytes(const InitTrack& init, std::string_view data,
                             const ScanLimits& limits = {});

}  // namespace ovix::storage
