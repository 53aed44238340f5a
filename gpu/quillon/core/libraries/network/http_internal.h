#pragma once

// Helpers shared by the HTTP library's source files.

#include <string>
#include <string_view>

namespace Libraries::Http {

/// A header value for a log line: the text itself only when debug lines are shown,
/// otherwise its length (bearer tokens and cookies stay out of ordinary logs).
/// A header value for a log line: shown from Debug on, else only its size; the values of
/// credential and token headers (by their name) are never shown.
std::string SecretText(std::string_view value, std::string_view name = {});

} // namespace Libraries::Http
