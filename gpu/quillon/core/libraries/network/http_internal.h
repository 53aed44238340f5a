#pragma once

// Helpers shared by the HTTP library's source files.

#include <string>
#include <string_view>

namespace Libraries::Http {

/// A header value for a log line: the text itself only when debug lines are shown,
/// otherwise its length (bearer tokens and cookies stay out of ordinary logs).
std::string SecretText(std::string_view value);

} // namespace Libraries::Http
