// Files that Provider windows' pages handed over as downloads: which are sent, when,
// and what the page and the person hear of them.

#include "lib/download_capture.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/js_literal.h"
#include "core/utf8.h"
#include "lib/outcome.h"
#include "lib/pattern_records.h"

namespace tarvish::app {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLabelPrefix = "provider-";
constexpr size_t kUrlChars = 200;
constexpr size_t kFirstLineUnits = 100;

struct Held {
    uint64_t document = 0;
    std::string label;
    std::string server_url;
    std::vector<uint8_t> bytes;
};

// Two captures are the same export when their texts are; the text's hash and length
// stand for it, so that nothing of a sent file is kept.
using Key = std::pair<size_t, size_t>;

struct WindowCaptures {
    std::set<Key> sent;
    std::vector<Held> held;
    std::optional<uint64_t> reported;  // the latest document whose report went out
};

std::mutex& g_mutex = *new std::mutex;
std::map<uint64_t, WindowCaptures>& g_windows = *new std::map<uint64_t, WindowCaptures>;

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every upload of a script is keyed, so well-formed text, the usual case, is hashed where
// it lies instead of being copied first; the key is that of its comparable text.
Key key_of(std::string_view bytes) {
    if (bytes.starts_with(kByteOrderMark)) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    if (is_valid_utf8(bytes)) {
        return {std::hash<std::string_view>{}(bytes), bytes.size()};
    }
    const std::string text = decode_utf8_lossy(bytes);
    return {std::hash<std::string_view>{}(text), text.size()};
}

// Lengths as the page's scripts count them: UTF-16 units.
size_t utf16_units(std::string_view text) {
    size_t units = 0;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

std::string first_line(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    size_t units = 0;
    size_t end = 0;
    while (end < text.size()) {
        const auto byte = static_cast<unsigned char>(text[end]);
        const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        const size_t width = byte >= 0xF0 ? 2 : 1;
        if (units + width > kFirstLineUnits) {
            break;
        }
        units += width;
        end += length;
    }
    return std::string(text.substr(0, end));
}

// The page's harness records the news as a step of its report. A page can send the
// same event itself; it only ever reaches the report, never an upload.
void tell_page(uint64_t window_id, const std::string& name, nlohmann::json detail) {
    detail["name"] = name;
    const std::string json = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    shell::run_script_in(window_id,
                         "document.dispatchEvent(new CustomEvent('tarvish:download', "
                         "{ detail: " +
                             json + " }));");
}

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Worker thread: one held file through the same upload as the page's own files.
void send(uint64_t window_id, Held file) {
    const Key key = key_of(as_text(file.bytes));
    {
        std::lock_guard lock(g_mutex);
        if (!g_windows[window_id].sent.insert(key).second) {
            return;  // The run's script sent this export already.
        }
    }
    std::string provider = file.label;
    if (provider.starts_with(kLabelPrefix)) {
        provider.erase(0, kLabelPrefix.size());
    }
    const std::string filename = provider + "-transactions-" + std::to_string(now_ms()) + ".csv";
    std::string payload = "{\"serverUrl\":" + json_string_literal(file.server_url) +
                          ",\"filename\":" + json_string_literal(filename) + ",\"data\":0}";
    const size_t json_length = payload.size();
    payload.append(as_text(file.bytes));
    file.bytes = {};
    CallArgs args;
    args.kind = CallArgs::Kind::JsonWithBytes;
    args.json_length = json_length;
    args.payload = Payload(std::move(payload));
    (void)upload_with_outcome(args, file.server_url, window_id, file.document);
}

}  // namespace

bool is_csv_text(std::string_view bytes) {
    if (bytes.starts_with(kByteOrderMark)) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    return bytes.find('\0') == std::string_view::npos &&
           bytes.find(',') != std::string_view::npos &&
           bytes.find('\n') != std::string_view::npos && is_valid_utf8(bytes);
}

std::string comparable_text(std::string_view bytes) {
    if (bytes.starts_with(kByteOrderMark)) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    return decode_utf8_lossy(bytes);
}

bool page_may_hand_over(const std::string& label, const std::string& page_url) {
    return page_may_upload(label, page_url);
}

void take_download(shell::HandedOver file) {
    const std::string url = one_line(file.source_url, kUrlChars);
    if (!file.failure.empty()) {
        tell_page(file.window_id, "download_failed", {{"url", url}, {"error", file.failure}});
        shell::show_status(file.window_id,
                           {one_line("Download not taken: " + file.failure), true, std::nullopt});
        return;
    }
    // The window's record as it stands now: gone with the window, or no longer
    // admitting the page that started the download, nothing is sent.
    auto record = admit_upload(file.window_label, file.page_url);
    if (!record) {
        return;
    }
    const std::string_view bytes = as_text(file.bytes);
    if (!is_csv_text(bytes)) {
        const std::string type = file.mime_type.empty() ? "of unknown type" : file.mime_type;
        tell_page(file.window_id, "download_dropped",
                  {{"url", url}, {"type", file.mime_type}, {"size", file.bytes.size()}});
        shell::show_status(file.window_id,
                           {one_line("Not sent: a download (" + type + ", " +
                                     shell::format_size(file.bytes.size()) + ") is not a CSV file"),
                            false, std::nullopt});
        return;
    }
    const std::string text = comparable_text(bytes);
    tell_page(file.window_id, "csv_captured_download",
              {{"url", url}, {"bytes", utf16_units(text)}, {"firstLine", first_line(text)}});

    Held held{file.document, file.window_label, record->server_url, std::move(file.bytes)};
    bool now = false;
    {
        std::lock_guard lock(g_mutex);
        WindowCaptures& captures = g_windows[file.window_id];
        now = captures.reported && *captures.reported >= held.document;
        if (!now) {
            captures.held.push_back(std::move(held));
        }
    }
    if (now) {
        send(file.window_id, std::move(held));
    }
}

void note_script_upload(uint64_t window_id, std::span<const uint8_t> data) {
    const Key key = key_of(as_text(data));
    std::lock_guard lock(g_mutex);
    g_windows[window_id].sent.insert(key);
}

void send_handed_over(uint64_t window_id, uint64_t document) {
    std::vector<Held> due;
    {
        std::lock_guard lock(g_mutex);
        WindowCaptures& captures = g_windows[window_id];
        captures.reported = std::max(captures.reported.value_or(0), document);
        std::erase_if(captures.held, [&](Held& held) {
            if (held.document > document) {
                return false;
            }
            due.push_back(std::move(held));
            return true;
        });
    }
    for (auto& held : due) {
        send(window_id, std::move(held));
    }
}

void forget_handed_over(uint64_t window_id) {
    std::lock_guard lock(g_mutex);
    g_windows.erase(window_id);
}

}  // namespace tarvish::app
