#pragma once

// A masked page capture as the replay reads it: an HTML document that names the path of
// the page it was taken from in <meta name="tarvish-capture-path" content="PATH">, as
// the application's masker writes it.

#include <string>
#include <string_view>

#include "core/result.h"
#include "stub_export.h"

namespace tarvish::replay {

struct Capture {
    std::string file;    // where it was read from, as given
    std::string target;  // the recorded path, with a query if it has one: what the window loads
    std::string path;    // the recorded path alone, where the stand-in serves the page
    std::string html;
};

// Larger captures are refused rather than served: a masked page is a few hundred KiB.
inline constexpr size_t kCaptureLimit = 16u << 20;

Result<Capture> parse_capture(std::string file, std::string html);
Result<Capture> read_capture(const std::string& file);

// The document the stand-in serves: the stub export's script first in the head, and the
// signed-in marker at the end of the body when the capture lacks it.
std::string served_page(const Capture& capture, Delivery delivery);

}  // namespace tarvish::replay
