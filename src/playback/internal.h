// Helpers shared by the playback handler's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.h"
#include "storage/index.h"

namespace ovix::playback {

// A decimal signed 64-bit integer (an optional sign); nullopt otherwise.
std::optional<int64_t> ParseInt64(std::string_view s);
// Reads the query parameter key into out when present and non-empty;
// answers 400 "invalid <key>" and returns false when it is not a number.
bool ParseTimeParam(http::ResponseWriter& w, const http::Request& r, std::string_view key,
                    int64_t& out);
// A segment row as the listing's JSON object (SegmentResponse).
std::string SegmentJSON(const storage::Segment& s);
// s as a JSON string literal.
std::string JSONQuote(std::string_view s);
// Removes the temporary files a build left when the daemon died mid-run.
void RemoveStaleTemporaries(const std::string& cache_dir);

}  // namespace ovix::playback
