// Reading a streaming answer (an event stream, a never-ending body) until
// what arrived is enough.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "support/httpclient.h"

namespace ovix::testing {

// Reads from c until done accepts what arrived, the peer stops sending or
// the time is up; returns what arrived.
inline std::string ReadUntil(Conn& c, const std::function<bool(const std::string&)>& done,
                             std::chrono::seconds limit = std::chrono::seconds(40)) {
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + limit;
       !done(got) && std::chrono::steady_clock::now() < end;) {
    std::string b = c.ReadSome(1);
    if (b.empty()) break;
    got += b;
  }
  return got;
}

}  // namespace ovix::testing
