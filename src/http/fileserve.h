// Serving files: byte ranges (206/416), Last-Modified and If-Modified-Since
// (304), HEAD, content types by extension, and a file-tree handler over an
// embedded file system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace ovix::http {

// "Mon, 02 Jan 2006 15:04:05 GMT" for a Unix time in seconds.
std::string FormatHTTPTime(int64_t unix_secs);

// Content type for a file name's extension; "" when unknown.
std::string_view ContentTypeByExtension(std::string_view name);

// Serves size bytes produced by send(offset, length). modtime_ms 0 means
// unknown (no Last-Modified). Sets Content-Type from name unless the handler
// set one. GET and HEAD only honour ranges and conditions.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modtime_ms,
                  int64_t size, const std::function<Error(int64_t offset, int64_t n)>& send);
void ServeBytes(ResponseWriter& w, Request& r, std::string_view name, int64_t modtime_ms,
                std::string_view data);
// Serves a file from disk (sendfile where possible); 404 when missing.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);

// A read-only tree of files held in memory.
struct EmbeddedFile {
  std::string_view path;  // relative, "index.html", "lib/app.js"
  std::string_view data;
};

class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  explicit EmbeddedFS(std::vector<EmbeddedFile> files) : files_(std::move(files)) {}
  // name is relative without a leading slash ("" is the root).
  std::optional<std::string_view> Read(std::string_view name) const;
  bool IsDir(std::string_view name) const;
  bool empty() const { return files_.empty(); }

 private:
  std::vector<EmbeddedFile> files_;
};

// Serves fs as a file tree: directories answer their index.html, ".../index.html"
// redirects to the directory, unknown paths 404.
Handler FileServer(const EmbeddedFS* fs);

}  // namespace ovix::http
