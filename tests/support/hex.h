// Test bytes written as hexadecimal, spaces allowed for readability.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/encoding.h"

namespace ovix::testing {

inline std::string Hex(std::string_view h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean += c;
  }
  auto b = encoding::HexDecode(clean);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or("");
}

}  // namespace ovix::testing
