#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tarvish::app {

// Files a Provider window's page handed over as downloads, brought into the export:
// a CSV file goes to the window's export run, which sends it in its turn. The page
// hears of each file for its report, but nothing it says can make a file go out.

// Main thread: whether downloads of this page are taken at all.
bool page_may_hand_over(const std::string& label, const std::string& page_url);

// Worker thread: a download read into memory, or why it failed.
void take_download(shell::HandedOver file);

// The Download script's CSV test on a file's bytes: UTF-8 text (a leading byte-order
// mark allowed, no NUL) that holds a comma and a line feed.
bool is_csv_text(std::string_view bytes);

// The text that two captures of one export share: decoded as UTF-8, without a leading
// byte-order mark, as the page's own reading of a file gives it.
std::string comparable_text(std::string_view bytes);

}  // namespace tarvish::app
