#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "httpclient/digest.h"

namespace ovix::httpclient {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server with handlers the test fills in.
class ClientTest : public ::testing::Test {
 protected:
  void Start() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, router_.AsHandler());
    ASSERT_FALSE(server_->Listen());
    base_ = "http://" + server_->Addr();
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::thread serve_;
};

// Collects what a transfer hands over, and can stop it.
struct Recorder : ResponseHandler {
  bool OnHead(const ResponseHead& h) override {
    head = h;
    return true;
  }
  bool OnData(std::string_view chunk) override {
    body.append(chunk);
    chunks++;
    if (on_chunk) on_chunk();
    return !stop_after || chunks < stop_after;
  }
  ResponseHead head;
  std::string body;
  int chunks = 0;
  int stop_after = 0;
  std::function<void()> on_chunk;
};

TEST_F(ClientTest, RequestsAndBufferedResponses) {
  router_.Handle("PUT /doc", [](http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadBody(1 << 20);
    w.header().Set("Content-Type", "text/plain");
    w.header().Set("X-Seen-Type", r.header.Get("Content-Type"));
    w.header().Set("X-Seen-Length", r.header.Get("Content-Length"));
    w.header().Set("X-Seen-Expect", r.header.Get("Expect"));
    (void)w.Write(r.method + " " + (body ? *body : "?"));
  });
  router_.Handle("GET /auth", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(r.header.Get("Authorization"));
  });
  router_.Handle("GET /big", [](http::ResponseWriter& w, http::Request&) {
    (void)w.Write(std::string(100000, 'x'));
  });
  Start();
  auto ctx = Context::Background();
  Client c;

  // A body goes with its own content type and no Expect; an empty one is
  // still a Content-Length: 0.
  Request put{"PUT", base_ + "/doc", {{"Content-Type", "application/xml"}}, "<a/>"};
  auto r = c.Fetch(ctx, put, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "PUT <a/>");
  EXPECT_EQ(HeaderValue(r->headers, "x-seen-type"), "application/xml");
  EXPECT_EQ(HeaderValue(r->headers, "X-Seen-Expect"), "");
  r = c.Fetch(ctx, Request{"PUT", base_ + "/doc", {}, ""}, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(HeaderValue(r->headers, "X-Seen-Length"), "0");
  EXPECT_EQ(HeaderValue(r->headers, "X-Seen-Type"), "");

  // Digest towards a server that asks for none: the probe's answer is not
  // taken for a request with a body; the request goes again, body and all.
  DigestTransport digest(c, "admin", "secret");
  r = digest.Fetch(ctx, put, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "PUT <a/>");

  // Any status is a response, not an error.
  r = c.Fetch(ctx, Request{"GET", base_ + "/nothing-here"}, 1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // A body beyond the limit is an error of its own.
  r = c.Fetch(ctx, Request{"GET", base_ + "/big"}, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Error::Is(r.error(), ErrBodyTooLarge)) << r.error().message();
  // ... and the client goes on working after the dropped connection.
  r = c.Fetch(ctx, Request{"GET", base_ + "/big"}, 200000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 100000u);

  // Basic authentication on every request.
  Options o;
  o.basic_user = "admin";
  o.basic_password = "pa:ss";
  Client basic(o);
  r = basic.Fetch(ctx, Request{"GET", base_ + "/auth"}, 1024);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "Basic YWRtaW46cGE6c3M=");

  // Nothing listening: a transport error.
  Client refused;
  r = refused.Fetch(ctx, Request{"GET", "http://127.0.0.1:1/"}, 1024);
  ASSERT_FALSE(r);
}

TEST_F(ClientTest, StreamsNeverEndingBodiesAndStopsOnCancel) {
  std::atomic<bool> handler_ended{false};
  router_.Handle("GET /stream", [&](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Content-Type", "text/plain");
    int n = 0;
    while (!r.ctx->Done()) {
      if (w.Write("chunk" + std::to_string(n++) + ";") || w.Flush()) break;
      r.ctx->WaitFor(20ms);
    }
    handler_ended = true;
  });
  Start();
  auto ctx = Context::WithCancel(Context::Background());
  Client c;
  Recorder rec;
  // Pieces arrive while the response is still going; the context's end
  // aborts the transfer.
  rec.on_chunk = [&] {
    if (rec.body.find("chunk3;") != std::string::npos) ctx->Cancel();
  };
  Error e = c.Do(ctx, Request{"GET", base_ + "/stream"}, rec);
  EXPECT_TRUE(Error::Is(e, ErrCanceled)) << e.message();
  EXPECT_EQ(rec.head.status, 200);
  EXPECT_NE(rec.body.find("chunk0;chunk1;chunk2;chunk3;"), std::string::npos);
  // The server sees the connection go.
  for (int i = 0; i < 200 && !handler_ended; i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(handler_ended);

  // A cancel from another thread while the transfer sits idle in poll.
  auto ctx2 = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx2->Cancel();
  });
  Recorder rec2;
  e = c.Do(ctx2, Request{"GET", base_ + "/stream"}, rec2);
  canceller.join();
  EXPECT_TRUE(Error::Is(e, ErrCanceled)) << e.message();

  // A handler that says stop.
  Recorder rec3;
  rec3.stop_after = 1;
  e = c.Do(Context::Background(), Request{"GET", base_ + "/stream"}, rec3);
  EXPECT_TRUE(Error::Is(e, ErrAborted)) << e.message();
}

TEST_F(ClientTest, TimeOuts) {
  router_.Handle("GET /slow-head", [](http::ResponseWriter& w, http::Request& r) {
    r.ctx->WaitFor(3s);
    (void)w.Write("late");
  });
  router_.Handle("GET /trickle", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("a");
    (void)w.Flush();
    r.ctx->WaitFor(5s);
  });
  Start();
  auto ctx = Context::Background();
  struct Case {
    const char* name;
    Options opts;
    const char* path;
  };
  Options head;
  head.head_timeout = 300ms;
  Options whole;
  whole.timeout = 500ms;
  Options slow;
  slow.low_speed_time = 1s;
  slow.low_speed_bytes = 10;
  for (const Case& tc :
       {Case{"head", head, "/slow-head"}, Case{"whole transfer", whole, "/trickle"},
        Case{"low speed", slow, "/trickle"}}) {
    SCOPED_TRACE(tc.name);
    Client c(tc.opts);
    auto r = c.Fetch(ctx, Request{"GET", base_ + tc.path}, 1024);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Error::Is(r.error(), ErrTimeout)) << r.error().message();
  }
  // A context deadline is the context's error, not a time-out of the client.
  Client c;
  auto r = c.Fetch(Context::WithTimeout(ctx, 300ms), Request{"GET", base_ + "/slow-head"}, 1024);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Error::Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
}

TEST(RequestURITest, PathAndQuery) {
  EXPECT_EQ(RequestURI("http://h:80/a/b?x=1"), "/a/b?x=1");
  EXPECT_EQ(RequestURI("http://h"), "/");
  EXPECT_EQ(RequestURI("http://h?x"), "/?x");
  EXPECT_EQ(RequestURI("http://h/p#frag"), "/p");
}

TEST(DigestTest, ChallengeParsing) {
  struct Case {
    const char* header;
    const char* realm;
    const char* nonce;
    const char* qop;
    const char* opaque;
    const char* err;  // expected error text, or nullptr
  };
  const Case cases[] = {
      {R"(Digest realm="cam", nonce="abc", qop="auth,auth-int")", "cam", "abc", "auth", "",
       nullptr},
      {R"(digest  realm="a, b", qop="auth-int, auth" ,nonce=xyz , opaque="op")", "a, b", "xyz",
       "auth", "op", nullptr},
      {R"(Digest realm="r", nonce="n", qop="auth-int")", "r", "n", "auth-int", "", nullptr},
      {R"(Digest realm="say \"hi\"", nonce="n")", R"(say \"hi\")", "n", "", "", nullptr},
      {R"(DIGEST REALM="r", NONCE="n", stale=true)", "r", "n", "", "", nullptr},
      {R"(Basic realm="cam")", "", "", "", "", "server did not offer Digest auth"},
      {"", "", "", "", "", "server did not offer Digest auth"},
      {R"(Digest realm="r")", "", "", "", "", "missing realm or nonce in challenge"},
      {R"(Digest nonce="n", junk)", "", "", "", "", "missing realm or nonce in challenge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto ch = ParseDigestChallenge(c.header);
    if (c.err) {
      ASSERT_FALSE(ch);
      EXPECT_EQ(ch.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(ch) << ch.error().message();
    EXPECT_EQ(ch->realm, c.realm);
    EXPECT_EQ(ch->nonce, c.nonce);
    EXPECT_EQ(ch->qop, c.qop);
    EXPECT_EQ(ch->opaque, c.opaque);
  }
}

TEST(DigestTest, AuthorizationHeaders) {
  // The worked example of RFC 2617, section 3.5.
  DigestChallenge ch{"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth",
                     "5ccc069c403ebaf9f0171e9517f40e41"};
  EXPECT_EQ(
      DigestAuthorization(ch, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b"),
      R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(uri="/dir/index.html", response="6629fae49393a05397450978507c4ef1", )"
      R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000001, cnonce="0a4f113b")");
  // Without qop (or with one other than auth): the RFC 2069 response, no nc.
  ch.qop = "auth-int";
  ch.opaque.clear();
  EXPECT_EQ(
      DigestAuthorization(ch, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b"),
      R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(uri="/dir/index.html", response="670fd8c2df070c60b045671b8b24ff02")");
}

}  // namespace
}  // namespace ovix::httpclient
