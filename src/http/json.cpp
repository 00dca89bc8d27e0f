/*
 * Moves JSON in and out of request handlers, ending answers with a newline and returning nullopt
 * instead of throwing on malformed text.
 */
#include "http/json.h"

#include <string>

namespace ovix::http {

void WriteJSON(ResponseWriter& w, std::string_view body, int status) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string out;
  out.reserve(body.size() + 1);
  out.append(body);
  out += '\n';
  (void)w.Write(out);
}

std::optional<nlohmann::json> ParseJSONObject(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // nullopt.
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> ReadJSONObject(Request& r, size_t limit) {
  auto body = r.ReadBody(limit);
  if (!body) return std::nullopt;
  return ParseJSONObject(*body);
}

}  // namespace ovix::http
