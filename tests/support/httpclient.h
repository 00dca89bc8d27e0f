// A small blocking HTTP/1.1 client over raw sockets, for tests: it sends
// exactly the bytes a test writes (malformed requests included) and parses
// one response at a time, so keep-alive and pipelining can be observed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ovix::testing {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class Conn {
 public:
  // addr "127.0.0.1:port"
  explicit Conn(const std::string& addr, int timeout_ms = 10000);
  ~Conn();
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response; status 0 when none could be read. head: no body.
  Response Read(bool head = false);
  // Reads whatever arrives until the peer closes or timeout.
  std::string ReadUntilClose();
  // Reads up to n bytes of a streaming body (after headers were read).
  std::string ReadSome(size_t n);
  // True when the server closed the connection (read returns 0) within timeout.
  bool WaitClosed(int timeout_ms);
  void Close();
  int fd() const { return fd_; }

 private:
  bool Fill();
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
Response Request(const std::string& addr, const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::string& body = "");

// Writes all of data to a socket (no SIGPIPE); false when the peer is gone.
bool SendAll(int fd, std::string_view data);

// A free loopback TCP port.
int FreePort();

}  // namespace ovix::testing
