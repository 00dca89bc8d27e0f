/*
 * Answers file requests over HTTP, from disk or from files held in memory. ServeBytes and
 * ServeFile both end in ServeContent, which chooses between 200, 206, 304 and 416 and then calls
 * back through send for the bytes of the chosen span. FileServer turns a URL path into a name in
 * an EmbeddedFS, settles the trailing slash by redirect and hands the data to ServeBytes. Since
 * send runs inside ServeContent, a descriptor or view it captures need only live until that call
 * returns.
 */
#include "http/fileserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/strings.h"
#include "http/url.h"

namespace ovix::http {
std::string FormatHTTPTime(int64_t unix_secs) {
  time_t t = static_cast<time_t>(unix_secs);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

namespace {

// Accepts just the form FormatHTTPTime writes. An empty header, another date form or trailing text
// gives nullopt, which ServeContent treats as no condition. timegm reads the fields as UTC,
// whatever the local time zone.
std::optional<int64_t> ParseHTTPTime(const std::string& s) {
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

struct Range {
  int64_t start, length;
};

// Parses "bytes=a-b,c-d" against size. nullopt: unsatisfiable or malformed.
std::optional<std::vector<Range>> ParseRange(std::string_view s, int64_t size) {
  // With size 1000, "bytes=0-499" gives {0, 500}, "bytes=900-2000" gives {900, 100} and
  // "bytes=-300" gives {700, 300}. One malformed part rejects the whole header, while a part
  // starting beyond the end is skipped, so "bytes=2000-,0-9" still yields {0, 10}.
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  std::vector<Range> out;
  bool any_overlap = false;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view part = strings::TrimView(s.substr(0, comma), " \t");
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string a(part.substr(0, dash)), b(part.substr(dash + 1));
    // At most 18 digits pass, which fits an int64_t, so stoll below cannot throw.
    auto digits = [](const std::string& x) {
      return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos && x.size() < 19;
    };
    Range r{};
    if (a.empty()) {
      if (!digits(b)) return std::nullopt;
      int64_t n = std::stoll(b);
      if (n == 0) continue;  // "-0" selects nothing
      if (n > size) n = size;
      r = {size - n, n};
    } else {
      if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
      int64_t start = std::stoll(a);
      if (start >= size) continue;  // this range doesn't overlap
      int64_t end = b.empty() ? size - 1 : std::stoll(b);
      if (end < start) return std::nullopt;
      if (end >= size) end = size - 1;
      r = {start, end - start + 1};
    }
    any_overlap = true;
    out.push_back(r);
  }
  if (!any_overlap) return std::nullopt;
  return out;
}

}  // namespace

// The result views a string literal, so it stays valid for the whole run. Case is folded first, so
// "PHOTO.JPG" finds ".jpg"; a dot in a directory name leaves a slash in ext, which matches no
// entry.
std::string_view ContentTypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".m4s", "video/iso.segment"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".ts", "video/mp2t"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".jsonl", "application/jsonl"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modtime_ms,
                  int64_t size, const std::function<Error(int64_t, int64_t)>& send) {
  Header& h = w.header();
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  // HTTP dates carry whole seconds: 1700000000900 ms becomes 1700000000 s, so a client sending
  // back our Last-Modified value compares equal and gets 304.
  int64_t mod_secs = modtime_ms / 1000;
  if (modtime_ms > 0) {
    if (get_or_head) {
      if (auto ims = ParseHTTPTime(r.header.Get("If-Modified-Since")); ims && mod_secs <= *ims) {
        // A 304 has no body, so headers describing one are dropped.
        h.Del("Content-Type");
        h.Del("Content-Length");
        h.Set("Last-Modified", FormatHTTPTime(mod_secs));
        w.WriteHeader(304);
        return;
      }
    }
    h.Set("Last-Modified", FormatHTTPTime(mod_secs));
  }
  if (!h.Has("Content-Type")) {
    std::string_view ct = ContentTypeByExtension(name);
    h.Set("Content-Type", ct.empty() ? "application/octet-stream" : ct);
  }
  h.Set("Accept-Ranges", "bytes");
  int64_t start = 0, length = size;
  int status = 200;
  std::string range = r.header.Get("Range");
  if (!range.empty() && get_or_head) {
    auto ranges = ParseRange(range, size);
    if (!ranges) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      WriteError(w, 416, "invalid range");
      return;
    }
    if (ranges->size() == 1) {
      start = (*ranges)[0].start;
      length = (*ranges)[0].length;
      status = 206;
      // The last byte is named inclusively: start 900 and length 100 of 1000 give "bytes
      // 900-999/1000".
      h.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                 std::to_string(start + length - 1) + "/" + std::to_string(size));
    }
    // Several ranges: the whole representation is an allowed answer.
  }
  // HEAD reports the length a GET would send, then returns before send.
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD" || length == 0) return;
  (void)send(start, length);
}

void ServeBytes(ResponseWriter& w, Request& r, std::string_view name, int64_t modtime_ms,
                std::string_view data) {
  ServeContent(w, r, name, modtime_ms, static_cast<int64_t>(data.size()),
               [&](int64_t off, int64_t n) {
                 return w.Write(data.substr(static_cast<size_t>(off), static_cast<size_t>(n)));
               });
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return NotFound(w);
    if (errno == EACCES) return WriteError(w, 403, "403 Forbidden");
    return WriteError(w, 500, "500 Internal Server Error");
  }
  struct stat st;
  // fstat on the open descriptor ties size and time to the very file being sent, even if the path
  // is replaced meanwhile. Directories and devices answer 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotFound(w);
  }
  int64_t mod_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  ServeContent(w, r, path, mod_ms, st.st_size,
               [&](int64_t off, int64_t n) { return w.WriteFile(fd, off, n); });
  ::close(fd);
}

std::optional<std::string_view> EmbeddedFS::Read(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.path == name) return f.data;
  }
  return std::nullopt;
}

// Directories exist only through the paths under them. The slash test keeps "library.js" from
// making "lib" a directory, while "lib/app.js" does.
bool EmbeddedFS::IsDir(std::string_view name) const {
  if (name.empty()) return true;
  for (const auto& f : files_) {
    if (f.path.size() > name.size() && f.path.starts_with(name) && f.path[name.size()] == '/') {
      return true;
    }
  }
  return false;
}

namespace {

void LocalRedirect(ResponseWriter& w, Request& r, const std::string& target) {
  std::string loc = target;
  // Location replaces the whole URL, so the query has to be carried over.
  if (!r.raw_query.empty()) loc += "?" + r.raw_query;
  w.header().Set("Location", loc);
  w.WriteHeader(301);
}

}  // namespace

// The handler keeps the bare pointer, so fs must outlive it. Redirect targets are relative, and
// the client resolves them against the URL it requested.
Handler FileServer(const EmbeddedFS* fs) {
  return [fs](ResponseWriter& w, Request& r) {
    std::string upath = r.path.empty() || r.path[0] != '/' ? "/" + r.path : r.path;
    if (upath.ends_with("/index.html")) return LocalRedirect(w, r, "./");
    std::string clean = CleanPath(upath);
    std::string name = clean.substr(1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (fs->IsDir(name)) {
      // Without the final slash, relative links in the index page would resolve one level too
      // high; "/docs" is sent to "docs/".
      if (!upath.ends_with('/')) {
        auto slash = upath.rfind('/');
        return LocalRedirect(w, r, upath.substr(slash + 1) + "/");
      }
      auto index = fs->Read(name.empty() ? "index.html" : name + "/index.html");
      if (!index) return NotFound(w);
      return ServeBytes(w, r, "index.html", 0, *index);
    }
    auto data = fs->Read(name);
    if (!data) return NotFound(w);
    // A file has no subtree: "/lib/app.js/" is sent to "../app.js", which resolves to
    // "/lib/app.js".
    if (upath.ends_with('/')) {
      auto slash = name.rfind('/');
      return LocalRedirect(w, r, "../" + name.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    // Time 0 means no Last-Modified and no 304 for embedded files.
    ServeBytes(w, r, name, 0, *data);
  };
}

}  // namespace ovix::http
