#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text_encoding.h"
#include "shell/shell.h"

namespace tarvish::app {

// Files a Provider window's page handed over as downloads, brought into the export.
// A CSV file is held until the run's script has sent what it captured itself, so that
// an export caught both ways goes to the Upload server once; what the run's report
// already lies behind goes at once. The page hears of each file for its report, but
// nothing it says can make a file go out.

// Main thread: whether downloads of this page are taken at all.
bool page_may_hand_over(const std::string& label, const std::string& page_url);

// Main thread: a download has started; the page's report and its run hear of it, so that
// the run waits for the file instead of judging that none came.
void download_started(const shell::HandedOver& file);

// Worker thread: a download read into memory, or why it failed.
void take_download(shell::HandedOver file);

// Worker thread, from each upload of window instance `window_id`: a file the run's
// script sent, so that the same content is not sent again.
void note_script_upload(uint64_t window_id, std::span<const uint8_t> data);

// Worker thread, as a report of document `document` starts to upload: sends the held
// files of that document and the ones before it.
void send_handed_over(uint64_t window_id, uint64_t document);

// Main thread, when the window instance is gone: its held files are dropped.
void forget_handed_over(uint64_t window_id);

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
