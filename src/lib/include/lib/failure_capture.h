#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvish::app {

// When a Provider window's run ends in an error, a masked copy of the window's page goes
// to the window's Upload server as "{provider}-capture-{milliseconds}.html", so that the
// script can be fixed on the page that broke. The masking happens inside the page, in a
// script world the page cannot reach; nothing unmasked leaves it. A run that ends well
// sends nothing.

// Any thread: the run of document `document` in window instance `window_id` ended with
// the error the bar shows as `shown`. At most one copy per document, and a few per window.
void capture_failed_page(uint64_t window_id, uint64_t document, std::string server_url,
                         std::string provider, std::string shown);

// The provider id a Diagnostics report's file name carries, or empty when it is not one.
std::string provider_of_report(std::string_view filename);

// Main thread, when the window instance is gone.
void forget_captures(uint64_t window_id);

}  // namespace tarvish::app
