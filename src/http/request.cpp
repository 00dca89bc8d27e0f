/*
 * Implements the parts of requests and responses that don't depend on the connection: copying a
 * file through Write, looking up path and query values, and sending plain-text errors. The router
 * fills path values with SetPathValue before it runs a handler, which reads them back with
 * PathValue. WriteError sets its headers before WriteHeader and writes the body last, and NotFound
 * goes through it.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/server.h"
#include "http/url.h"

namespace ovix::http {

const Error ErrBodyTooLarge = Error::New("http: request body too large");
const Error ErrNotSupported = Error::New("feature not supported");
const Error ErrServerClosed = Error::New("http: Server closed");
const Error ErrHijacked = Error::New("http: connection has been hijacked");

// pread takes an explicit offset, so the descriptor's own position never moves. With full reads,
// 300 KiB goes out as 128, 128 and 44 KiB; short reads only add rounds.
Error ResponseWriter::WriteFile(int fd, int64_t offset, int64_t n) {
  std::string buf(std::min<int64_t>(n, 128 * 1024), '\0');
  while (n > 0) {
    ssize_t got =
        ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(n, buf.size())), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("read: ") + std::strerror(errno));
    }
    // The file ended before n bytes were sent, so the caller learns that the requested length was
    // not met.
    if (got == 0) return Error::New("read: unexpected end of file");
    if (Error e = Write(std::string_view(buf.data(), static_cast<size_t>(got)))) return e;
    offset += got;
    n -= got;
  }
  return {};
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  path_values_[std::move(name)] = std::move(value);
}

// Parses the query string anew on each call. A missing key and an empty value both give "", and
// HasQuery tells them apart.
std::string Request::Query(std::string_view key) const {
  auto values = ParseQuery(raw_query);
  auto it = values.find(std::string(key));
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

bool Request::HasQuery(std::string_view key) const {
  return ParseQuery(raw_query).count(std::string(key)) > 0;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Codes outside the table still get a non-empty phrase.
    default:
      return "Status";
  }
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  Header& h = w.header();
  // A length set earlier described another body and would not fit this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // nosniff stops a browser from treating the message as HTML.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }

}  // namespace ovix::http
