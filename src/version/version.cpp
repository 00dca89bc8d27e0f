/*
 * Assembles the build's version record, serialises it as JSON and orders version strings. Get
 * combines build constants with the executable's file time, and InfoJSON only formats what it is
 * given. CompareVersions relies on Parts to reduce both strings to integer lists.
 */
#include "version/version.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "version/build_info.h"

namespace ovix::version {

Info Get() {
  Info info;
  info.version = std::string(kVersion);
  info.revision = kBuildRevision;
  info.modified = kBuildModified;
  struct stat st;
  // Linux resolves this link to the running binary; if stat fails, built_ms keeps its default of
  // 0.
  if (::stat("/proc/self/exe", &st) == 0) {
    info.built_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  return info;
}

std::string InfoJSON(const Info& info) {
  // Keeps keys in insertion order, where the plain json type would sort them.
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["revision"] = info.revision;
  j["modified"] = info.modified;
  j["built_ms"] = info.built_ms;
  return j.dump();
}

namespace {

// Turns " v1.2-rc.1 " into {1, 2}; blank input gives an empty list.
std::vector<int64_t> Parts(std::string_view v) {
  auto b = v.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  v = v.substr(b, v.find_last_not_of(" \t\r\n\v\f") - b + 1);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<int64_t> out;
  size_t i = 0;
  for (;;) {
    size_t j = v.find('.', i);
    std::string_view piece =
        v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    int64_t n = 0;
    bool ok = !piece.empty() && piece.size() < 19;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    out.push_back(ok ? n : 0);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = Parts(a), pb = Parts(b);
  size_t n = std::max(pa.size(), pb.size());
  // Numeric comparison puts 1.10 above 1.9.
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace ovix::version
