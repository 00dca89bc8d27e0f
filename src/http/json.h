// JSON bodies for the API handlers: reading a request's object under a size
// limit, and writing an answer with its content type.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "http/server.h"

namespace ovix::http {

// Writes body (JSON text) and a newline as "application/json" with status.
void WriteJSON(ResponseWriter& w, std::string_view body, int status = 200);

// A JSON object, or null (read as no members); nullopt for anything else:
// malformed text, an array, a string, a number.
std::optional<nlohmann::json> ParseJSONObject(std::string_view body);

// The request body read under limit and parsed by ParseJSONObject; nullopt
// when it is too large, cannot be read, or is not such an object. The caller
// answers 400 with its own text.
std::optional<nlohmann::json> ReadJSONObject(Request& r, size_t limit);

}  // namespace ovix::http
