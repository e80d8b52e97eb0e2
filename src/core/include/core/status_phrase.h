#pragma once

#include <string>
#include <string_view>

namespace tarvish {

// The standard reason phrase for an HTTP status code in its HTTP/1.1 wording,
// or "<unknown status code>".
std::string_view reason_phrase(int status);

// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace tarvish
