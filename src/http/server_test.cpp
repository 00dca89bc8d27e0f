/*
 * Drives the HTTP server end to end over real loopback sockets, with server and clients living in
 * one process. The ServerTest fixture owns the router, the server and the thread that runs Serve.
 * A test adjusts the options, registers its routes, calls Start and then talks to the bound
 * address, through raw connections where exact bytes or closing times matter. Handlers run on
 * server threads, so what they share with the test body is atomic or held under a mutex. The tests
 * at the end build their own servers, one of them in a child process whose descriptor limit is
 * lowered.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "http/fileserve.h"
#include "http/router.h"
#include "http/websocket.h"
#include "support/httpclient.h"
#include "support/tempdir.h"

namespace ovix::http {
namespace {

using namespace std::chrono_literals;
using ovix::testing::Conn;

// A real server on a loopback port, serving a router the test fills in.
class ServerTest : public ::testing::Test {
 protected:
  // Binding port 0 lets the kernel pick a free port, and Addr() then tells the clients which one.
  // The two time-outs come from the arguments, so values put into opts_ for them are overwritten
  // here; the other options pass through unchanged.
  void Start(std::chrono::milliseconds header_timeout = 5000ms,
             std::chrono::milliseconds idle = 120000ms) {
    ServerOptions o = opts_;
    o.addr = "127.0.0.1:0";
    o.read_header_timeout = header_timeout;
    o.idle_timeout = idle;
    server_ = std::make_unique<Server>(o, router_.AsHandler());
    // Listen runs on the test's thread before Serve starts, so clients can connect as soon as
    // Start returns: the kernel queues them until the server accepts.
    ASSERT_FALSE(server_->Listen());
    addr_ = server_->Addr();
    serve_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }
  // Close comes before join because Serve returns only once the server is shut down or closed;
  // joining first would block forever. The joinable check covers tests that never started the
  // server or have already joined the thread.
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }

  // Tests adjust these before Start.
  ServerOptions opts_ = [] {
    ServerOptions o;
    // Small enough that a 10,000-byte header line goes over it; the test of large headers raises
    // it again.
    o.max_header_bytes = 8192;
    return o;
  }();
  Router router_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread serve_;
  // Written by the serve_ thread when Serve returns, so it may be read only after that thread is
  // joined.
  Error serve_err_;
};

TEST_F(ServerTest, KeepAlivePipeliningHeadAndImplicitLength) {
  router_.Handle("GET /hello", [](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("hello " + r.Query("name"));
  });
  router_.Handle("GET /empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  Start();
  Conn c(addr_);
  ASSERT_TRUE(c.ok());
  // Two requests in one write: both answered, in order, on one connection.
  c.Send(
      "GET /hello?name=a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello?name=bb HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  // The handler sets no length: the server derives 7 from the body "hello a".
  auto r1 = c.Read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello a");
  EXPECT_EQ(r1.Header("Content-Length"), "7");
  // The client has to be told that this answers a HEAD: Content-Length is 8, the size of "hello
  // bb", but no body bytes follow, and waiting for them would stall the connection.
  auto r2 = c.Read(/*head=*/true);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.Header("Content-Length"), "8");
  c.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r3 = c.Read();
  EXPECT_EQ(r3.status, 204);
  // A 204 answer has no body, and HTTP forbids a Content-Length on it, so the implicit length must
  // not be added here.
  EXPECT_FALSE(r3.HasHeader("Content-Length"));
  // HTTP/1.0 without keep-alive: the server closes after the answer.
  c.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_TRUE(c.WaitClosed(2000));
}

TEST_F(ServerTest, MalformedAndOversizedRequests) {
  // The limit of 16 bytes is exceeded in two ways below: by a declared length of 40, and by a
  // chunk whose size, hex 20, is 32 bytes with no length announced up front.
  router_.Handle("POST /small", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(16);
    if (!body) {
      EXPECT_TRUE(Error::Is(body.error(), ErrBodyTooLarge));
      return WriteError(w, 413, "too large");
    }
    (void)w.Write("got " + *body);
  });
  Start();
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /small HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'b'), 413},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
           std::string(32, 'c') + "\r\n0\r\n\r\n",
       413},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200},
  };
  for (const auto& c : cases) {
    // A fresh connection per case, because the server may close one after a malformed request and
    // that must not affect the next case.
    Conn conn(addr_);
    conn.Send(c.raw);
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 40);
  }
  // The server still answers after all that.
  EXPECT_EQ(testing::Request(addr_, "POST", "/small", {}, "hi").body, "got hi");
}

TEST_F(ServerTest, ExpectContinueAndUnreadBodyKeepConnectionUsable) {
  router_.Handle("POST /echo",
                 [](ResponseWriter& w, Request& r) { (void)w.Write(*r.ReadBody(1024)); });
  router_.Handle("POST /ignore", [](ResponseWriter& w, Request&) { (void)w.Write("ignored"); });
  Start();
  Conn c(addr_);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The client holds its body back until the interim answer arrives; 25 is the exact length of
  // that answer, blank line included.
  std::string interim = c.ReadSome(25);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("12345");
  EXPECT_EQ(c.Read().body, "12345");
  // The four body bytes the handler ignores sit directly before the next request. Unless the
  // server skips them, the next request line would start with "abcdGET" instead of reaching the
  // router as a GET for an unknown path.
  c.Send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcdGET /nothing "
      "HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body, "ignored");
  EXPECT_EQ(c.Read().status, 404);
}

TEST_F(ServerTest, HeaderAndIdleTimeoutsCloseConnections) {
  router_.Handle("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Start(/*header_timeout=*/300ms, /*idle=*/300ms);
  Conn slow(addr_);
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes the header
  EXPECT_TRUE(slow.WaitClosed(3000));
  // This connection completes a request first, so it is the idle time-out that ends it, not the
  // one for reading a header.
  Conn idle(addr_);
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_TRUE(idle.WaitClosed(3000));
}

TEST_F(ServerTest, StreamingResponseEndsWhenClientLeaves) {
  std::atomic<bool> cancelled{false};
  router_.Handle("GET /stream", [&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "application/octet-stream");
    (void)w.Write("first");
    (void)w.Flush();
    // Nothing more to send for now: wait for the client or the server.
    r.ctx->WaitFor(10s);
    // Done is true only if the context was cancelled; had the 10 s wait merely run out, the flag
    // would stay false and the test would fail.
    cancelled = r.ctx->Done();
  });
  Start();
  {
    // The inner block ends the client's life while the handler is still waiting, which is the
    // disconnect the server has to notice.
    Conn c(addr_);
    c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    // Twelve bytes are just "HTTP/1.1 200". Receiving them while the handler is still running
    // shows that Flush really sent the headers.
    std::string got = c.ReadSome(12);
    EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << "[" << got << "]";
  }
  // Polls for up to 5 s (250 times 20 ms), which is less than the handler's own 10 s wait, so
  // success here comes from the cancellation.
  for (int i = 0; i < 250 && !cancelled; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cancelled);
}

// Three connections in three states: one kept alive after a finished request, one inside a 200 ms
// handler, and one whose handler ends only on cancellation. Shutdown gets 600 ms, enough for the
// second but not for the third, so it must return the deadline error.
TEST_F(ServerTest, ShutdownWaitsForActiveThenCloseCutsThem) {
  std::atomic<int> finished{0};
  router_.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(200ms);
    (void)w.Write("done");
    ++finished;
  });
  router_.Handle("GET /forever", [&](ResponseWriter& w, Request& r) {
    (void)w.Flush();
    r.ctx->Wait();
  });
  Start();
  Conn slow(addr_), forever(addr_), idle(addr_);
  idle.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.Read().body, "done");
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  forever.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the server time to enter both handlers. Without it Shutdown could find the connections
  // still idle and close them; it stays well below 200 ms so that the slow request is still in
  // flight.
  std::this_thread::sleep_for(50ms);
  auto deadline = Context::WithTimeout(Context::Background(), 600ms);
  Error err = server_->Shutdown(deadline);
  EXPECT_TRUE(Error::Is(err, ErrDeadlineExceeded));
  auto r = slow.Read();
  EXPECT_EQ(r.body, "done");  // the in-flight request completed
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(idle.WaitClosed(1000));
  // New connections are refused.
  Conn late(addr_);
  // Either outcome counts: the connect is refused, or it gets through and the connection is closed
  // without service.
  EXPECT_TRUE(!late.ok() || late.WaitClosed(1000));
  // Close cancels the request contexts, which releases the handler blocked in Wait.
  server_->Close();
  EXPECT_TRUE(forever.WaitClosed(2000));
  // Joining makes serve_err_ readable here; TearDown then finds the thread no longer joinable and
  // skips it.
  serve_.join();
  EXPECT_TRUE(Error::Is(serve_err_, ErrServerClosed));
  // Two runs of the slow handler: the warm-up request on the idle connection and the one that
  // Shutdown waited for.
  EXPECT_EQ(finished, 2);
}

TEST_F(ServerTest, ShutdownClosesSilentAndIdleConnectionsAtOnce) {
  router_.Handle("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Start();
  // One connection never sends a byte and the other has finished a request; neither has a handler
  // running, so Shutdown has nothing to wait for.
  Conn silent(addr_), kept(addr_);
  kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(kept.Read().status, 200);
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  EXPECT_FALSE(server_->Shutdown(Context::WithTimeout(Context::Background(), 3s)));
  // One second is below both the 3 s given to Shutdown and the 5 s header time-out, so neither of
  // those can be what closed the connections.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(silent.WaitClosed(1000));
  EXPECT_TRUE(kept.WaitClosed(1000));
}

TEST_F(ServerTest, PanickingHandlerAnswers500AndServerSurvives) {
  // The exception has to be caught on the connection's thread: one that escaped a thread's
  // function would terminate the whole process.
  router_.Handle("GET /boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  router_.Handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Start();
  EXPECT_EQ(testing::Request(addr_, "GET", "/boom").status, 500);
  EXPECT_EQ(testing::Request(addr_, "GET", "/ok").body, "ok");
}

TEST_F(ServerTest, FileServingRangesConditionsAndHead) {
  ovix::testing::TempDir dir;
  std::string content;
  // A repeating alphabet makes a range that starts a few bytes off compare unequal, where a
  // constant fill would hide the shift.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  std::string path = dir.Write("clip.mp4", content);
  // Pins the modification time, so that Last-Modified and the conditional requests below can be
  // compared with fixed dates.
  utimbuf times{1700000000, 1700000000};
  ::utime(path.c_str(), &times);
  router_.Handle("GET /file", [&](ResponseWriter& w, Request& r) { ServeFile(w, r, path); });
  router_.Handle("GET /missing",
                 [&](ResponseWriter& w, Request& r) { ServeFile(w, r, dir.path() + "/nope"); });
  Start();

  auto full = testing::Request(addr_, "GET", "/file");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, content);
  EXPECT_EQ(full.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(full.Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(full.Header("Accept-Ranges"), "bytes");

  // An end past the file is clipped: 50-200000 becomes 50-99999. A start equal to the size, a
  // reversed range and a unit other than bytes give 416 with the size in Content-Range. Two ranges
  // at once are answered with the whole file, status 200 and no Content-Range.
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100000", content.substr(0, 10)},
      {"bytes=99990-", 206, "bytes 99990-99999/100000", content.substr(99990)},
      {"bytes=-5", 206, "bytes 99995-99999/100000", content.substr(99995)},
      {"bytes=50-200000", 206, "bytes 50-99999/100000", content.substr(50)},
      {"bytes=100000-", 416, "bytes */100000", "invalid range\n"},
      {"bytes=9-1", 416, "bytes */100000", "invalid range\n"},
      {"lines=1-2", 416, "bytes */100000", "invalid range\n"},
      {"bytes=0-1,5-6", 200, "", content},
  };
  for (const auto& c : cases) {
    auto r = testing::Request(addr_, "GET", "/file", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
  // A date equal to the modification time counts as not modified; the earlier date further down
  // gets the full file.
  auto cached = testing::Request(addr_, "GET", "/file",
                                 {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  auto stale = testing::Request(addr_, "GET", "/file",
                                {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  // HEAD honours the range as GET does: bytes 10 to 19 inclusive make a length of 10.
  auto head = testing::Request(addr_, "HEAD", "/file", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(testing::Request(addr_, "GET", "/missing").status, 404);
}

TEST_F(ServerTest, EmbeddedFileTree) {
  EmbeddedFS fs({{"index.html", "<root>"}, {"lib/app.js", "js()"}, {"sub/index.html", "<sub>"}});
  router_.Handle("GET /", FileServer(&fs));
  Start();
  struct Case {
    const char* path;
    int status;
    // Read according to status: the body for 200, the Location for 301. It stays null for 404,
    // where the fixed error text is compared instead. Locations are relative to the requested
    // path, so "../app.js" from /lib/app.js/ leads to /lib/app.js, and /lib/ is a 404 because it
    // holds no index.html.
    const char* body_or_location;
  } cases[] = {
      {"/", 200, "<root>"},
      {"/lib/app.js", 200, "js()"},
      {"/sub/", 200, "<sub>"},
      {"/sub", 301, "sub/"},
      {"/sub/index.html", 301, "./"},
      {"/index.html", 301, "./"},
      {"/lib/app.js/", 301, "../app.js"},
      {"/lib/", 404, nullptr},
      {"/nope.css", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto r = testing::Request(addr_, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body_or_location) << c.path;
    }
    if (c.status == 301) {
      EXPECT_EQ(r.Header("Location"), c.body_or_location) << c.path;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.path;
    }
  }
  EXPECT_EQ(testing::Request(addr_, "GET", "/lib/app.js").Header("Content-Type"),
            "text/javascript; charset=utf-8");
}

TEST_F(ServerTest, WebSocketEcho) {
  router_.Handle("GET /ws", [](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(w, r);
    // Nothing is written here on failure: Accept has already answered, which is where the 400 for
    // the plain GET at the end comes from.
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->Read();
      // Read fails once the client closes, and that ends the loop and frees the connection's
      // thread.
      if (!m) return;
      Error e = m->binary ? (*ws)->WriteBinary(m->data) : (*ws)->WriteText("echo:" + m->data);
      if (e) return;
    }
  });
  Start();
  auto ctx = Context::WithTimeout(Context::Background(), 5s);
  auto ws = WebSocket::Dial(ctx, "ws://" + addr_ + "/ws");
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_FALSE((*ws)->WriteText("hi"));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "echo:hi");
  EXPECT_FALSE(m->binary);
  std::string blob(100000, '\x01');
  ASSERT_FALSE((*ws)->WriteBinary(blob));
  m = (*ws)->Read();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data.size(), blob.size());
  EXPECT_FALSE((*ws)->Close());
  // A plain GET to the WebSocket route is refused.
  EXPECT_EQ(testing::Request(addr_, "GET", "/ws").status, 400);
}

// Waits up to bound for cond, checking every 10 ms.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds bound = 10s) {
  auto until = Clock::now() + bound;
  // The condition is tested before the clock, so it runs at least once, and once more after the
  // sleep that crosses the bound.
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The count includes the descriptor that the directory iterator itself holds, so a result is
// meaningful against another result of this function. Client and server sockets both count, as
// they share the process.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ServerTest, HostileHeaderSizes) {
  // The production limit: 1 MiB of header in all, while Beast keeps one
  // field's name and value under 64 KiB each and throws beyond that.
  opts_.max_header_bytes = 1 << 20;
  router_.Handle("GET /", [](ResponseWriter& w, Request& r) {
    (void)w.Write(std::to_string(r.header.fields().size()));
  });
  router_.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
    // Far above the three body bytes of the trailer case, so the 400 there comes from the trailer
    // and not from the body limit.
    auto body = r.ReadBody(1 << 20);
    if (!body) return WriteError(w, 400, body.error().message());
    (void)w.Write(*body);
  });
  Start();
  // Sizes follow from this: 16 fields of 65,000 bytes make about 1,040,000, under the limit of
  // 1,048,576, while 17 make over 1,105,000. The 20,000 one-byte fields come to about 249,000
  // bytes, so they test the number of fields rather than the total size.
  auto fields = [](int n, size_t value_size) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += "X-F" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string extra;  // header lines after Host
    int status;
  } cases[] = {
      {"value just under 64 KiB", "X-Big: " + std::string(65533, 'a') + "\r\n", 200},
      {"value at the field limit", "X-Big: " + std::string(65534, 'a') + "\r\n", 431},
      {"value of 64 KiB", "X-Big: " + std::string(65536, 'a') + "\r\n", 431},
      {"value of 200 KiB", "X-Big: " + std::string(200000, 'a') + "\r\n", 431},
      {"name just under 64 KiB", std::string(65533, 'n') + ": v\r\n", 200},
      {"name at the field limit", std::string(65534, 'n') + ": v\r\n", 431},
      {"name of 64 KiB", std::string(65536, 'n') + ": v\r\n", 431},
      {"many small fields", fields(20000, 1), 200},
      {"header just under 1 MiB", fields(16, 65000), 200},
      {"header just over 1 MiB", fields(17, 65000), 431},
  };
  for (const auto& c : cases) {
    Conn conn(addr_);
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n" + c.extra + "\r\n")) << c.name;
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 431) {
      EXPECT_TRUE(conn.WaitClosed(2000)) << c.name;
    }
  }
  // The same field sizes in a chunked body's trailer end the body read, not
  // the process.
  Conn trailer(addr_);
  trailer.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
      "X-Trailer: " +
      std::string(65536, 't') + "\r\n\r\n");
  EXPECT_EQ(trailer.Read().status, 400);
  EXPECT_EQ(testing::Request(addr_, "GET", "/").status, 200);
}

TEST_F(ServerTest, DribbledBodyEndsAtTheBodyDeadline) {
  // The bound covers the whole body, not the gap between reads: a byte every 50 ms would keep
  // resetting a time-out on inactivity and never trip it.
  opts_.read_body_timeout = 500ms;
  std::mutex mu;
  std::vector<std::string> errors;
  router_.Handle("POST /read", [&](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(4096);
    if (!body) {
      std::lock_guard lock(mu);
      errors.push_back(body.error().message());
      return WriteError(w, 400, "bad body");
    }
    (void)w.Write("got " + std::to_string(body->size()));
  });
  // Never reads the body: the server drains it after the answer.
  router_.Handle("POST /ignore", [](ResponseWriter& w, Request&) { (void)w.Write("ignored"); });
  Start();
  for (const char* path : {"/read", "/ignore"}) {
    Conn c(addr_);
    c.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n");
    // One byte every 50 ms would take 10 s; the connection must end long
    // before the body does.
    int sent = 0;
    bool closed = false;
    for (; sent < 200 && !closed; ++sent) {
      if (!c.Send("b")) break;
      // WaitClosed doubles as the 50 ms pause between bytes.
      closed = c.WaitClosed(50);
    }
    EXPECT_TRUE(closed) << path << " held for " << sent << " bytes";
    EXPECT_LT(sent, 200) << path;
  }
  {
    std::lock_guard lock(mu);
    // Only the /read handler records an error; for /ignore the deadline strikes while the server
    // drains the body, after the handler has returned.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "read body: timed out");
  }
  // A body that arrives in time is read as before.
  EXPECT_EQ(testing::Request(addr_, "POST", "/read", {}, std::string(300, 'x')).body, "got 300");
  // Lets the connections finish before mu and errors, which a handler captures by reference, go
  // out of scope.
  Eventually([&] { return server_->ActiveConnections() == 0; });
}

TEST_F(ServerTest, ConnectionFloodBeyondTheCap) {
  opts_.max_connections = 8;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  router_.Handle("GET /block", [&](ResponseWriter& w, Request&) {
    ++blocked;
    std::unique_lock lock(mu);
    // The 20 s bound keeps a failing test from leaving eight handler threads blocked for good.
    cv.wait_for(lock, 20s, [&] { return release; });
    (void)w.Write("released");
  });
  router_.Handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  // Silent connections stay until the header deadline (long here) unless
  // the cap closes them.
  Start(/*header_timeout=*/60s);

  // Idle flood: every newcomer takes the place of the oldest idle one, so
  // the server keeps answering and never holds more than the cap.
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<Conn>(addr_));
    ASSERT_TRUE(idle.back()->ok());
  }
  EXPECT_EQ(testing::Request(addr_, "GET", "/ok").body, "ok");
  EXPECT_TRUE(Eventually([&] { return server_->ActiveConnections() <= 8; }))
      << server_->ActiveConnections();
  EXPECT_TRUE(idle.front()->WaitClosed(5000));  // the oldest was closed to make room
  idle.clear();
  // Starts the busy phase from an empty server, so that the eight new connections exactly fill the
  // cap.
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));

  // Busy flood: with every slot in a handler there is nothing to close, and a
  // newcomer is told so at once.
  std::vector<std::unique_ptr<Conn>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<Conn>(addr_));
    busy.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // All eight must be inside a handler first. One still waiting for its request would count as
  // idle and be closed for a newcomer, which would then not get the 503.
  ASSERT_TRUE(Eventually([&] { return blocked == 8; }));
  for (int i = 0; i < 3; ++i) {
    Conn late(addr_);
    // No request is sent: the refusal comes on connecting, before the server reads anything.
    auto r = late.Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "service unavailable\n");
  }
  {
    // Setting the flag under the mutex means no handler can miss the wake-up between checking it
    // and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& b : busy) EXPECT_EQ(b->Read().body, "released");
  busy.clear();
  EXPECT_EQ(testing::Request(addr_, "GET", "/ok").body, "ok");
}

TEST_F(ServerTest, FailedThreadStartAnswers503AndServingGoesOn) {
  auto sink = std::make_shared<log::MemorySink>();
  opts_.logger = log::Logger(sink, log::Level::kInfo);
  std::atomic<bool> fail{true};
  opts_.start_thread = [&](std::function<void()> fn) {
    // The same exception type that std::jthread throws when the system cannot create a thread.
    if (fail) throw std::system_error(EAGAIN, std::generic_category(), "thread creation");
    return std::jthread(std::move(fn));
  };
  router_.Handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Start();
  for (int i = 0; i < 3; ++i) {
    Conn c(addr_);
    EXPECT_EQ(c.Read().status, 503);
    EXPECT_TRUE(c.WaitClosed(2000));
  }
  EXPECT_TRUE(sink->WaitFor("msg=\"http: cannot start connection thread\"", 2s)) << sink->Text();
  fail = false;
  EXPECT_EQ(testing::Request(addr_, "GET", "/ok").body, "ok");
  // The refused connections must not stay in the count; the one just answered may not have been
  // removed yet.
  EXPECT_LE(server_->ActiveConnections(), 1u);
}

TEST_F(ServerTest, TakenOverSocketClosesWhenItsHandlerEnds) {
  router_.Handle("GET /ws", [](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(w, r);
    if (!ws) return;
    (void)(*ws)->Read();  // one message, then the handler is done
  });
  router_.Handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Start();
  ASSERT_EQ(testing::Request(addr_, "GET", "/ok").status, 200);
  // The first request lets anything opened on first use happen before the baseline, and waiting
  // for zero keeps that request's own socket out of it.
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));
  const size_t baseline = OpenDescriptors();
  {
    auto ctx = Context::WithTimeout(Context::Background(), 5s);
    auto ws = WebSocket::Dial(ctx, "ws://" + addr_ + "/ws");
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ASSERT_FALSE((*ws)->WriteText("bye"));
    // The handler returns after one message, so this read fails without the client having closed.
    EXPECT_FALSE((*ws)->Read().has_value());  // the server ended the session
  }
  // No further connection arrives to trigger any clean-up: the server's
  // descriptor must be gone all the same.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == baseline; }))
      << OpenDescriptors() << " open, " << baseline << " before";
}

// Runs in a child process (a death test, re-executed): the descriptor limit
// is lowered for that process alone.
void FloodUnderDescriptorLimit() {
  // Leaves at once with a non-zero status, skipping destructors and running threads; the parent
  // process sees just the exit code and stderr.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  };
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Leaves room for about 64 more descriptors. Lowering the soft limit needs no privilege.
  rl.rlim_cur = OpenDescriptors() + 64;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) fail("setrlimit");

  Router router;
  router.Handle("GET /api/version", [](ResponseWriter& w, Request&) { (void)w.Write("v"); });
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.max_connections = 100000;  // only the descriptors limit here
  o.logger = log::Logger(log::FdSink(2), log::Level::kInfo);
  // Connection threads of a type of this file's own, which goes without
  // UBSan's dynamic type check (see the build file): a thread that starts or
  // ends while every descriptor is taken would otherwise be checked, on a
  // cache miss, by reading its state through a pipe that cannot be had.
  struct Body {
    std::function<void()> fn;
    void operator()() const { fn(); }
  };
  o.start_thread = [](std::function<void()> fn) { return std::jthread(Body{std::move(fn)}); };
  Server server(o, router.AsHandler());
  if (server.Listen()) fail("listen");
  std::string addr = server.Addr();
  std::thread serve([&] { (void)server.Serve(); });
  if (testing::Request(addr, "GET", "/api/version").body != "v") fail("no answer at start");
  // The first connection must be gone before descriptors are used up, or its late close would hand
  // one back to the server.
  if (!Eventually([&] { return server.ActiveConnections() == 0; })) fail("connection stays");

  // Take every descriptor left, then give a few back to clients whose
  // connections wait in the backlog with none left for the server.
  std::vector<int> hogs;
  for (;;) {
    int fd = ::dup(2);
    if (fd < 0) break;
    hogs.push_back(fd);
  }
  // Any other error would mean the loop stopped for a different reason and the process still has
  // descriptors to spare.
  if (errno != EMFILE) fail("dup did not end with EMFILE");
  constexpr int kClients = 5;
  for (int i = 0; i < kClients; ++i) {
    ::close(hogs.back());
    hogs.pop_back();
  }
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    // The sockets are created now but connected later, after the freed descriptors are used up
    // again, so the server has none when the connections arrive.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("client socket");
    clients.push_back(fd);
  }
  // Anything freed meanwhile (library internals) is taken too.
  for (int fd; (fd = ::dup(2)) >= 0;) hogs.push_back(fd);
  for (int fd : clients) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds although the server cannot accept: the kernel completes the handshake and queues
    // the connection.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("connect");
  }
  // Each one is told at once instead of hanging in the backlog. (They are
  // closed only after all have answered: a descriptor given back would let
  // the server accept the rest normally.) Should a stray descriptor have let
  // one in after all, it is served: it must not hang either way.
  int refused = 0;
  for (int fd : clients) {
    std::string got;
    char buf[512];
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A time-out after 3 s means no refusal was sent, so the connection was probably accepted and
    // is waiting for a request. "Connection: close" in that request makes the loop below reach the
    // end of the stream.
    if (n < 0 && errno == EAGAIN) {
      std::string req = "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      n = ::recv(fd, buf, sizeof buf, 0);
    }
    while (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      n = ::recv(fd, buf, sizeof buf, 0);
    }
    if (got.starts_with("HTTP/1.1 503 ")) {
      ++refused;
    } else if (!got.starts_with("HTTP/1.1 200 ")) {
      fail("client got [" + got + "]");
    }
  }
  // If all five were served, the shortage never happened and the run proves nothing.
  if (refused == 0) fail("no connection was refused");
  for (int fd : clients) ::close(fd);
  // Descriptors back: served again.
  for (int fd : hogs) ::close(fd);
  if (testing::Request(addr, "GET", "/api/version").body != "v") fail("no answer after the flood");
  server.Close();
  serve.join();
  std::_Exit(0);
}

TEST(ServerFlood, AcceptFailsForWantOfDescriptorsLogsAndRecovers) {
  // Re-executes the test binary for the child instead of continuing from a plain fork, which would
  // be unreliable in a process that has had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both must hold: exit status 0 and this log line in the child's stderr, where its logger
  // writes.
  EXPECT_EXIT(FloodUnderDescriptorLimit(), ::testing::ExitedWithCode(0),
              "level=WARN msg=\"http: accept failed; retrying\" err=\"accept: too many open "
              "files\" suppressed=0");
}

TEST(ServerListen, AddressInUse) {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  Server a(o, [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(a.Listen());
  // Takes over the port the kernel chose for the first server, which stays bound while the second
  // one tries it.
  o.addr = a.Addr();
  Server b(o, [](ResponseWriter&, Request&) {});
  Error err = b.Listen();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp " + o.addr + ": bind: address already in use");
}

}  // namespace
}  // namespace ovix::http
