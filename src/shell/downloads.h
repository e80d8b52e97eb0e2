#pragma once

// Downloads that pages start, private to the shell: none is ever saved where the person
// keeps files.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

namespace tarvish::shell {

// Main thread, at start-up: clears folders that earlier runs of ours left behind, makes
// this run's private folder and takes every download of the context.
void start_downloads(WebKitWebContext* context);

// Main thread, for each new view: a response the view cannot show (a CSV labelled as
// Excel, say) becomes a download, as in a browser, instead of being dropped unseen.
void watch_responses(WebKitWebView* view);

// Main thread: the page that `view` shows, as it last committed; empty when none.
std::string shown_page(WebKitWebView* view);

// Main thread: whether the window's shown page may hand over downloads.
bool may_hand_over(const std::string& label, const std::string& page_url);

// Main thread, when the main loop has ended: removes this run's private folder.
void stop_downloads();

// Main thread, when a window instance goes: its downloads are cancelled and removed.
void cancel_window_downloads(uint64_t window_id);

}  // namespace tarvish::shell
