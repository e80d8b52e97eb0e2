#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/args.h"
#include "core/result.h"

namespace tarvish::app {

// What the person sees of an export: the calling Provider window's status bar follows
// each upload, and the Launcher's status line gets each outcome, so that a person who
// never looks at the Provider window still knows whether the export arrived.

// Worker thread: runs one admitted upload_file call and shows its course. `server_url`,
// `window_id` and the window's `document` count were taken when the call was admitted.
Result<std::string> upload_with_outcome(const CallArgs& args, const std::string& server_url,
                                        uint64_t window_id, uint64_t document = 0);

// Main thread, when a Provider window instance is gone.
void provider_window_closed(uint64_t window_id);

// Text from a page as one line for the person: controls become blanks, invalid UTF-8
// becomes U+FFFD, and past `max_chars` characters it is cut with an ellipsis.
std::string one_line(std::string_view text, size_t max_chars = 200);

// An upload rejection as the person reads it: when the server's error answer is an
// HTML page, the text ends at the status, "Upload failed (413 Payload Too Large)".
std::string without_markup(const std::string& text);

// The "errors" of a Diagnostics report: the first one's message, or empty when there is
// none or the report cannot be read.
std::string first_report_error(std::string_view report_json);

}  // namespace tarvish::app
