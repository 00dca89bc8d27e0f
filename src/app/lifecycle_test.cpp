#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace ovix::app {
namespace {

// A list of services that record their starts and stops in one journal; the
// service named by fail_at fails its start.
struct Fixture {
  explicit Fixture(std::vector<std::string> names, const std::string& fail_at = "")
      : sink(std::make_shared<log::MemorySink>()),
        list(std::make_unique<Lifecycle>(log::Logger(sink, log::Level::kDebug))) {
    for (const auto& n : names) {
      list->Add(
          n,
          [this, n, fail_at]() -> Error {
            journal.push_back("start " + n);
            return n == fail_at ? failure : Error();
          },
          [this, n] { journal.push_back("stop " + n); });
    }
  }
  // The list's own log records, "<msg> <service>" (and err when present).
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) {
      auto msg = l.find("msg=");
      out.push_back(l.substr(msg, l.find_last_not_of('\n') + 1 - msg));
    }
    return out;
  }

  std::vector<std::string> journal;
  Error failure = Error::New("store unusable");
  std::shared_ptr<log::MemorySink> sink;
  std::unique_ptr<Lifecycle> list;
};

using Lines = std::vector<std::string>;

TEST(Lifecycle, StartsInOrderAndStopsInReverseOnce) {
  Fixture f({"listener", "store", "cameras"});
  ASSERT_FALSE(f.list->Start());
  EXPECT_EQ(f.journal, (Lines{"start listener", "start store", "start cameras"}));
  f.list->Stop();
  f.list->Stop();  // nothing left to stop
  f.list.reset();  // nor on destruction
  EXPECT_EQ(f.journal, (Lines{"start listener", "start store", "start cameras", "stop cameras",
                              "stop store", "stop listener"}));
  EXPECT_EQ(
      f.Logged(),
      (Lines{"msg=\"service started\" service=listener", "msg=\"service started\" service=store",
             "msg=\"service started\" service=cameras", "msg=\"service stopped\" service=cameras",
             "msg=\"service stopped\" service=store", "msg=\"service stopped\" service=listener"}));
}

// A failing start stops those already started, in reverse; it is not stopped
// itself (it never ran), the ones after it never start, and its error is the
// one returned.
TEST(Lifecycle, FailedStartStopsWhatStarted) {
  struct Case {
    std::string fail_at;
    Lines journal;
  };
  for (const Case& c : std::vector<Case>{
           {"listener", {"start listener"}},
           {"cameras",
            {"start listener", "start store", "start cameras", "stop store", "stop listener"}},
       }) {
    Fixture f({"listener", "store", "cameras", "server"}, c.fail_at);
    Error err = f.list->Start();
    EXPECT_TRUE(Error::Is(err, f.failure)) << c.fail_at;
    EXPECT_EQ(err.message(), "store unusable");
    EXPECT_EQ(f.journal, c.journal) << c.fail_at;
    f.list.reset();
    EXPECT_EQ(f.journal, c.journal) << c.fail_at << ": stopped twice";
    auto logged = f.Logged();
    EXPECT_NE(
        std::find(logged.begin(), logged.end(),
                  "msg=\"service start failed\" service=" + c.fail_at + " err=\"store unusable\""),
        logged.end())
        << c.fail_at;
    for (const auto& l : logged) {
      EXPECT_EQ(l.find("service=server"), std::string::npos) << l;
      EXPECT_NE(l, "msg=\"service stopped\" service=" + c.fail_at);
    }
  }
}

// A service with nothing to start still counts as started (its stop runs);
// one with nothing to stop is passed over on the way down. The destructor
// stops what is still running.
TEST(Lifecycle, OptionalStepsAndStopOnDestruction) {
  std::vector<std::string> journal;
  {
    Lifecycle list(log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
    list.Add("restart", nullptr, [&] { journal.push_back("stop restart"); });
    list.Add(
        "warnings",
        [&] {
          journal.push_back("start warnings");
          return Error();
        },
        nullptr);
    list.Add(
        "server",
        [&] {
          journal.push_back("start server");
          return Error();
        },
        [&] { journal.push_back("stop server"); });
    ASSERT_FALSE(list.Start());
  }
  EXPECT_EQ(journal, (Lines{"start warnings", "start server", "stop server", "stop restart"}));
}

}  // namespace
}  // namespace ovix::app
