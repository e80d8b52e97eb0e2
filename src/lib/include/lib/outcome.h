#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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
// The same when the site was still sending a file: nothing of it was kept.
inline constexpr std::string_view kClosedMidDownload =
    "Export stopped: the window was closed while the site was still sending a file; "
    "nothing of it was kept or sent";
inline constexpr std::string_view kWaitingText = "Waiting for the server\u2026";
// What a page's upload_file call resolves with, without posting, when the window's run
// has sent the same text already as a download the site handed over.
inline constexpr std::string_view kSentAsDownloadText =
    "Not sent again: the same file went to the Upload server as the site's download";

// A file under way, with its size as people read it.
std::string uploading_text(const std::string& filename, uint64_t size);

// A file as an outcome names it: "statement.csv (68 bytes)".
std::string file_text(const std::string& filename, uint64_t size);

// The files an outcome names. A page decides how many files one click brings, so past
// the first few the rest are only counted: the list, and the line, stay short.
struct FileNames {
    static constexpr size_t kNamed = 4;

    FileNames() = default;
    FileNames(std::initializer_list<std::string> listed_names);

    void add(std::string name);
    size_t size() const { return names.size() + more; }
    bool empty() const { return size() == 0; }

    std::vector<std::string> names;
    size_t more = 0;  // files past the named ones
};

// The files the server took, each as file_text() names it: "Uploaded a.csv (68 bytes)
// and b.csv (45 bytes) to example.org".
std::string uploaded_text(const FileNames& files, const std::string& server_url);

// A download that is not sent, as the person reads it: its name, or "a download" when
// the site gave none, and what it is: "statement.zip (a ZIP archive)".
std::string not_sent_text(const std::string& file_name, const std::string& mime_type);

// An outcome with the downloads that were not sent after it: "…. statement.zip (a ZIP
// archive) was not sent".
std::string with_not_sent(const std::string& outcome, const FileNames& not_sent);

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
