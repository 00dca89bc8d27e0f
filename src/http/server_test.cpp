#include "http/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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
  void Start(std::chrono::milliseconds header_timeout = 5000ms,
             std::chrono::milliseconds idle = 120000ms) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.read_header_timeout = header_timeout;
    o.idle_timeout = idle;
    o.max_header_bytes = 8192;
    server_ = std::make_unique<Server>(o, router_.AsHandler());
    ASSERT_FALSE(server_->Listen());
    addr_ = server_->Addr();
    serve_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread serve_;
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
  auto r1 = c.Read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello a");
  EXPECT_EQ(r1.Header("Content-Length"), "7");
  auto r2 = c.Read(/*head=*/true);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.Header("Content-Length"), "8");
  c.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r3 = c.Read();
  EXPECT_EQ(r3.status, 204);
  EXPECT_FALSE(r3.HasHeader("Content-Length"));
  // HTTP/1.0 without keep-alive: the server closes after the answer.
  c.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_TRUE(c.WaitClosed(2000));
}

TEST_F(ServerTest, MalformedAndOversizedRequests) {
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
  std::string interim = c.ReadSome(25);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("12345");
  EXPECT_EQ(c.Read().body, "12345");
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
    cancelled = r.ctx->Done();
  });
  Start();
  {
    Conn c(addr_);
    c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.ReadSome(12);
    EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << "[" << got << "]";
  }
  for (int i = 0; i < 250 && !cancelled; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cancelled);
}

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
  EXPECT_TRUE(!late.ok() || late.WaitClosed(1000));
  server_->Close();
  EXPECT_TRUE(forever.WaitClosed(2000));
  serve_.join();
  EXPECT_TRUE(Error::Is(serve_err_, ErrServerClosed));
  EXPECT_EQ(finished, 2);
}

TEST_F(ServerTest, ShutdownClosesSilentAndIdleConnectionsAtOnce) {
  router_.Handle("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Start();
  Conn silent(addr_), kept(addr_);
  kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(kept.Read().status, 200);
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  EXPECT_FALSE(server_->Shutdown(Context::WithTimeout(Context::Background(), 3s)));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(silent.WaitClosed(1000));
  EXPECT_TRUE(kept.WaitClosed(1000));
}

TEST_F(ServerTest, PanickingHandlerAnswers500AndServerSurvives) {
  router_.Handle("GET /boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  router_.Handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Start();
  EXPECT_EQ(testing::Request(addr_, "GET", "/boom").status, 500);
  EXPECT_EQ(testing::Request(addr_, "GET", "/ok").body, "ok");
}

TEST_F(ServerTest, FileServingRangesConditionsAndHead) {
  ovix::testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  std::string path = dir.Write("clip.mp4", content);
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
  auto cached = testing::Request(addr_, "GET", "/file",
                                 {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  auto stale = testing::Request(addr_, "GET", "/file",
                                {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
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
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->Read();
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

TEST(ServerListen, AddressInUse) {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  Server a(o, [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(a.Listen());
  o.addr = a.Addr();
  Server b(o, [](ResponseWriter&, Request&) {});
  Error err = b.Listen();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp " + o.addr + ": bind: address already in use");
}

}  // namespace
}  // namespace ovix::http
