#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/text_encoding.h"
#include "shell/shell.h"

namespace tarvish::app {

// Files a Provider window's page handed over as downloads, brought into the export:
// a CSV file goes to the window's export run, which sends it in its turn. The page
// hears of each file for its report, but nothing it says can make a file go out.

// Main thread: whether downloads of this page are taken at all.
bool page_may_hand_over(const std::string& label, const std::string& page_url);

// Main thread: a download has started; the page's report and its run hear of it, so that
// the run waits for the file instead of judging that none came.
void download_started(const shell::HandedOver& file);

// Worker thread: a download read into memory, or why it failed.
void take_download(shell::HandedOver file);

// The Download script's CSV test on a file's bytes: UTF-8 text (a leading byte-order
// mark allowed, no NUL) that holds a comma and a line feed.
bool is_csv_text(std::string_view bytes);

// The text that two captures of one export share: read in the file's own encoding (its
// byte-order mark, else the charset its site named, else UTF-8 when it is well-formed,
// else Windows-1252), without the byte-order mark.
std::string comparable_text(std::string_view bytes,
                            std::optional<TextEncoding> declared = std::nullopt);

// Whether a download is labelled or named as CSV: then it is taken in any encoding.
bool is_labelled_csv(const std::string& mime_type, const std::string& file_name);

}  // namespace tarvish::app
