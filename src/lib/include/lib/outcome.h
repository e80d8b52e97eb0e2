#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvish::app {

// The words of an export's course as the person reads them on the Provider window's
// status bar and the Launcher's outcome line, so that a person who never looks at the
// Provider window still knows whether the export arrived.

// Any thread: shows `text` on the Launcher's outcome line.
void show_on_launcher(const std::string& text, bool error);

// The Launcher's line when a Provider window closes before its run ended: with an upload
// still under way, or with none.
inline constexpr std::string_view kClosedWhileUploading = "Uploading\u2026";
inline constexpr std::string_view kClosedBeforeFinished =
    "Export stopped: the window was closed before the export finished";
inline constexpr std::string_view kWaitingText = "Waiting for the server\u2026";

// A file under way, and a file the server took, with its size as people read it.
std::string uploading_text(const std::string& filename, uint64_t size);
std::string uploaded_text(const std::string& filename, uint64_t size,
                          const std::string& server_url);

// An upload's rejection as a sentence, the HTTP client's plain `cause` (may be empty)
// first when the rejection alone does not say why.
std::string failed_text(const std::string& error, const std::string& cause);

// A run whose report holds errors: the first one, with the latest upload's cause.
std::string stopped_text(const std::string& report_error, const std::string& cause);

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
