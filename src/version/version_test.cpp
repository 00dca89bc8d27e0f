/*
 * Checks version ordering through a table of pairs, and the build record both as a struct and as
 * serialised JSON.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ovix::version {
namespace {

TEST(Version, Compare) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.1.1-preview", "0.1.1", 0}, {"1.2", "1.2.0", 0},  {"v2.0", "1.9.9", 1},
      {"1.9.9", "v2.0", -1},         {" 1.10 ", "1.9", 1}, {"1.x.3", "1.0.3", 0},
      {"1.2+build7", "1.2", 0},      {"", "0.0.0", 0},     {"V2", "1", -1},
  };
  // Both strings go into the failure message, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Version, InfoRecord) {
  Info info = Get();
  EXPECT_EQ(info.version, "0.1.1-preview");
  EXPECT_GT(info.built_ms, 1600000000000);  // the test binary's own mtime
  auto j = nlohmann::json::parse(InfoJSON(info));
  EXPECT_EQ(j.size(), 4u);
  EXPECT_TRUE(j["modified"].is_boolean());
  EXPECT_TRUE(j["revision"].is_string());
  // Tested on the raw text because parsing into plain json loses the key order.
  EXPECT_EQ(InfoJSON(info).find("{\"version\""), 0u);
}

}  // namespace
}  // namespace ovix::version
