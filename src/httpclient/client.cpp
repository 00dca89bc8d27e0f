/*
 * Sends HTTP requests through libcurl and hands each response to a caller's handler as it arrives.
 * Do sets up one reused easy handle, adds it to a multi handle and loops between performing work
 * and sleeping in poll. libcurl calls OnHeader and OnWrite from inside that loop; they share a
 * Transfer, which assembles the head, calls the handler and records why a transfer was stopped. Do
 * reads those flags afterwards to choose the error. Fetch is built on Do with a handler that
 * collects the body up to a limit.
 */
#include "httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/strings.h"

namespace ovix::httpclient {

const Error ErrAborted = Error::New("transfer aborted");
const Error ErrTimeout = Error::New("timeout");
const Error ErrBodyTooLarge = Error::New("response body too large");

namespace {

// curl_global_init has to run before any handle is made; call_once lets clients be constructed on
// several threads while it runs a single time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Owns the list of request headers handed to libcurl.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    // Kept apart from list because a failed append returns null and leaves the old list intact,
    // which the destructor must still free. libcurl copies the string, so callers may pass a
    // temporary.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// The state of one transfer, reached from libcurl's callbacks.
struct Transfer {
  ResponseHandler* handler = nullptr;
  ResponseHead head;
  bool head_done = false;
  bool aborted = false;  // a handler said stop
  // Set for a bad status line and for body data that comes before a final head.
  bool header_error = false;

  // A header line as libcurl passes it: the status line, fields, the blank
  // line that ends a head. An interim (1xx) head starts over.
  void HeaderLine(std::string_view line) {
    line = strings::TrimView(line, "\r\n");
    if (line.starts_with("HTTP/")) {
      // Drops the fields of an earlier interim head, so a 100 followed by a 200 reports the fields
      // of the 200 alone.
      head = ResponseHead{};
      auto sp = line.find(' ');
      // Three characters must follow the space: "HTTP/1.1 200" has sp = 8 and size 12, which just
      // fits, while "HTTP/1.1 20" is refused.
      if (sp == std::string_view::npos || sp + 4 > line.size()) {
        header_error = true;
        return;
      }
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; i++) {
        if (line[i] < '0' || line[i] > '9') {
          header_error = true;
          return;
        }
        code = code * 10 + (line[i] - '0');
      }
      head.status = code;
      return;
    }
    if (line.empty()) {
      // A status below 200 leaves head_done false and waits for the next head. Once it is set, a
      // later blank line, such as one after chunked trailers, cannot call OnHead again.
      if (head.status >= 200 && !head_done) {
        head_done = true;
        if (!handler->OnHead(head)) aborted = true;
      }
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;  // a continuation or junk: ignored
    head.headers.emplace_back(std::string(strings::TrimView(line.substr(0, colon))),
                              std::string(strings::TrimView(line.substr(colon + 1))));
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->HeaderLine(std::string_view(data, size * n));
  // Returning a count other than the one passed in makes libcurl fail the transfer; the flags tell
  // Do the real reason.
  if (t->aborted || t->header_error) return 0;
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->head_done) {
    // A body without a final head (HTTP/0.9 or a broken peer): refused.
    t->header_error = true;
    return 0;
  }
  if (!t->handler->OnData(std::string_view(data, size * n))) {
    t->aborted = true;
    return 0;
  }
  return size * n;
}

class BufferHandler : public ResponseHandler {
 public:
  explicit BufferHandler(size_t max) : max_(max) {}
  bool OnHead(const ResponseHead& head) override {
    resp.status = head.status;
    resp.headers = head.headers;
    return true;
  }
  bool OnData(std::string_view chunk) override {
    // The check comes before the append, so the body never grows past max_: with a limit of 1000
    // and 900 bytes held, a chunk of 100 fits and one of 101 is refused whole.
    if (resp.body.size() + chunk.size() > max_) {
      too_large = true;
      return false;
    }
    resp.body.append(chunk);
    return true;
  }
  Response resp;
  bool too_large = false;

 private:
  size_t max_;
};

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string RequestURI(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return "/";
  std::string_view uri = rest.substr(slash);
  // Without a '#', find gives npos and substr keeps everything. The fragment is cut because it is
  // not sent to a server.
  uri = uri.substr(0, uri.find('#'));
  if (uri.starts_with("?")) return "/" + std::string(uri);
  return std::string(uri);
}

Result<Response> Transport::Fetch(const ContextPtr& ctx, const Request& req, size_t max_body) {
  BufferHandler h(max_body);
  Error e = Do(ctx, req, h);
  // Tested before e, since the handler's refusal comes back from Do as a plain ErrAborted.
  if (h.too_large) {
    return Fail(Error::Wrapped("response body exceeds " + std::to_string(max_body) + " bytes",
                               ErrBodyTooLarge));
  }
  if (e) return Fail(e);
  return std::move(h.resp);
}

struct Client::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Impl() {
    // The easy handle goes first; the multi handle holds the cached connections and closes them
    // when it is cleaned up.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

Client::Client(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
}

Client::~Client() = default;

Error Client::Do(const ContextPtr& ctx, const Request& req, ResponseHandler& h) {
  using namespace std::chrono;
  if (!impl_->multi || !impl_->easy)
    return Error::New("http client: libcurl initialisation failed");
  if (Error e = ctx->Err()) return e;
  CURL* easy = impl_->easy;
  // Clears the options of the previous request; the connections in the multi handle's cache are
  // kept.
  curl_easy_reset(easy);

  // libcurl gets pointers to t, errbuf and the header list, not copies, so all three must outlive
  // the transfer.
  Transfer t;
  t.handler = &h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, "Content-Type")) has_content_type = true;
    if (!headers.Append(k + ": " + v)) return Error::New("http client: out of memory");
  }
  const bool with_body = req.method != "GET" && req.method != "HEAD";
  // libcurl adds a form content type to bodies and "Expect: 100-continue" to
  // large ones; neither is wanted.
  if (with_body && !has_content_type && !headers.Append("Content-Type:")) {
    return Error::New("http client: out of memory");
  }
  // A name with nothing after the colon tells libcurl to leave that header out.
  if (!headers.Append("Expect:")) return Error::New("http client: out of memory");

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals, which do not mix with a program of several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A transfer given up during a name lookup does not wait for it.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // Cameras are reached directly, never through a proxy from the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // A redirect reaches the handler as an ordinary 3xx response.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Bodies are passed on as they come; no decoding asked for.
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // The explicit size lets a body contain zero bytes. POSTFIELDS does not copy, so req.body must
    // stay unchanged until the transfer is taken out.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    // POSTFIELDS makes the request a POST; this replaces just the method name, for PUT and the
    // like.
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (opts_.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(opts_.connect_timeout.count()));
  }
  if (opts_.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  }
  if (opts_.low_speed_time.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(opts_.low_speed_bytes));
    // libcurl counts whole seconds here, so 1500 ms becomes 1. 500 ms would become 0, which
    // switches the check off, hence the minimum of 1.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<int64_t>(1, opts_.low_speed_time.count() / 1000)));
  }
  if (opts_.tcp_keepalive) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE,
                     static_cast<long>(std::max<int64_t>(1, opts_.keepalive_idle.count() / 1000)));
    curl_easy_setopt(
        easy, CURLOPT_TCP_KEEPINTVL,
        static_cast<long>(std::max<int64_t>(1, opts_.keepalive_interval.count() / 1000)));
  }
  if (!opts_.basic_user.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, opts_.basic_user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, opts_.basic_password.c_str());
  }

  CURLM* multi = impl_->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    return Error::New("http client: add transfer");
  // The context's end wakes the poll below; the hook is released (and so
  // finished) before the handle is taken out of the multi handle.
  Context::Hook hook = ctx->OnDone([multi] { curl_multi_wakeup(multi); });

  const auto start = steady_clock::now();
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool head_timed_out = false;
  Error ctx_err;
  while (true) {
    int running = 0;
    // Does what can be done without blocking; the handler's OnHead and OnData run inside this
    // call, on this thread.
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      hook.Release();
      curl_multi_remove_handle(multi, easy);
      curl_easy_reset(easy);
      return Error::New(std::string("http client: ") + curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Checked before the context, so a transfer that completed just as the context ended still
    // counts as completed.
    if (finished) break;
    if ((ctx_err = ctx->Err())) break;
    long wait_ms = -1;
    curl_multi_timeout(multi, &wait_ms);
    // A negative value means libcurl has no timer set. The cap merely makes the loop go round once
    // a minute.
    if (wait_ms < 0 || wait_ms > 60000) wait_ms = 60000;
    if (opts_.head_timeout.count() > 0 && !t.head_done) {
      // With a head_timeout of 300 ms and 120 ms gone, 180 ms are left and the poll sleeps no
      // longer than that. A remainder under 1 ms is cut to 0 and counts as run out.
      auto left_ms =
          duration_cast<milliseconds>(opts_.head_timeout - (steady_clock::now() - start)).count();
      if (left_ms <= 0) {
        head_timed_out = true;
        break;
      }
      wait_ms = std::min<long>(wait_ms, static_cast<long>(left_ms));
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (mc != CURLM_OK) {
      hook.Release();
      curl_multi_remove_handle(multi, easy);
      curl_easy_reset(easy);
      return Error::New(std::string("http client: ") + curl_multi_strerror(mc));
    }
  }
  hook.Release();
  // Taking an unfinished transfer out closes its connection; a finished one
  // leaves it in the multi handle's cache for the next request. The reset
  // drops every pointer into this frame.
  curl_multi_remove_handle(multi, easy);
  curl_easy_reset(easy);
  if (!finished) {
    if (head_timed_out) {
      return Error::Wrapped(
          "no response within " + std::to_string(opts_.head_timeout.count()) + "ms", ErrTimeout);
    }
    return ctx_err;
  }
  // Comes before result, because libcurl reports a handler's stop only as a general write failure.
  if (t.aborted) return ErrAborted;
  if (result == CURLE_OK) return {};
  // errbuf belongs to this frame, so its text is still there after the reset; when libcurl left it
  // empty, the generic text for the code is used.
  std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
  if (t.header_error) return Error::New("malformed response: " + detail);
  if (result == CURLE_OPERATION_TIMEDOUT) return Error::Wrapped(detail, ErrTimeout);
  return Error::New(detail);
}

}  // namespace ovix::httpclient
