// HTTP header fields: an ordered list with case-insensitive names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovix::http {

bool EqualFold(std::string_view a, std::string_view b);

class Header {
 public:
  // First value of name, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field called name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Value of the first cookie called name in the Cookie fields (surrounding
// double quotes removed); nullopt when there is none.
std::optional<std::string> CookieValue(const Header& h, std::string_view name);

}  // namespace ovix::http
