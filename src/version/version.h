// The running build's version record, and version comparison.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovix::version {

// The release version of this build.
inline constexpr std::string_view kVersion = "0.1.1-preview";

struct Info {
  std::string version;
  std::string revision;   // source revision recorded at build time; "" when none
  bool modified = false;  // the build had uncommitted source changes
  int64_t built_ms = 0;   // modification time of the running executable; 0 when unknown
};

Info Get();
// The record as the JSON object served by GET /api/version.
std::string InfoJSON(const Info& info);

// -1, 0 or 1. Versions compare as lists of integers: white space trimmed, one
// leading 'v' dropped, everything from the first '-' or '+' cut, pieces split
// on '.', a non-numeric piece counting 0, missing pieces 0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace ovix::version
