#pragma once

// Pop-up windows that a Provider window's page opens with window.open, private to the
// shell.

#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace tarvish::shell {

// At most this many pop-ups of one window are open at once; window.open past it gets
// null, as a blocked pop-up does in any browser, and the window's status bar says why.
inline constexpr size_t kMaxPopupsPerWindow = 3;

// Main thread: lets the page of `opener` open pop-ups. Each one is a related view of the
// same web session, labelled "popup#N", closed with its opener; the Bootstrap does not
// run in it, and every page call from it is refused. A link or form aimed at a new
// window gets a hidden one, shown only when its answer is a page.
void allow_popups(Window* opener);

// Main thread: the Provider window that opened the pop-up or hidden view `view`, or null.
// Its downloads are the opener's.
Window* opener_of_popup(WebKitWebView* view);

// Main thread: a download of `view` has started; a hidden view made for it stays until
// the download ends.
void download_began(WebKitWebView* view);

// Main thread: a download of `view` has ended; a hidden view that was made for it goes.
void download_left(WebKitWebView* view);

struct PopupInfo {
    std::string label;
    std::string title;
    std::string uri;
    bool shown = false;
};

// Main thread: the pop-ups of window instance `opener_id` that are still open, oldest
// first.
std::vector<PopupInfo> popups_of(uint64_t opener_id);

}  // namespace tarvish::shell
