// Files that Provider windows' pages handed over as downloads: which are taken into
// the window's export run, and what the page and the person hear of them.

#include "lib/download_capture.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.h"
#include "core/text_encoding.h"
#include "core/utf8.h"
#include "lib/export_run.h"
#include "lib/outcome.h"
#include "lib/pattern_records.h"
#include "lib/upload.h"

namespace tarvish::app {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLabelPrefix = "provider-";
constexpr size_t kUrlChars = 200;
constexpr size_t kFirstLineUnits = 100;

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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

// The name a download goes to the server under: the provider's and the time it was taken.
std::string download_name(std::string label) {
    if (label.starts_with(kLabelPrefix)) {
        label.erase(0, kLabelPrefix.size());
    }
    return label + "-transactions-" + std::to_string(now_ms()) + ".csv";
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

std::string comparable_text(std::string_view bytes, std::optional<TextEncoding> declared) {
    return decode_text(bytes, detect_encoding(bytes, declared));
}

bool is_labelled_csv(const std::string& mime_type, const std::string& file_name) {
    const std::string type = ascii_lower(mime_type);
    const std::string name = ascii_lower(file_name);
    return type == "text/csv" || type == "application/csv" ||
           type == "text/comma-separated-values" || name.ends_with(".csv");
}

void download_started(const shell::HandedOver& file) {
    export_runs().download_started(file.window_id, file.download);
    tell_page(file.window_id, "download_started", {{"url", one_line(file.source_url, kUrlChars)}});
}

bool page_may_hand_over(const std::string& label, const std::string& page_url) {
    return page_may_upload(label, page_url);
}

void take_download(shell::HandedOver file) {
    export_runs().download_ended(file.window_id, file.download);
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
    // A file labelled or named as CSV is read in whatever encoding it comes; any other
    // only when it is UTF-8 text that reads as CSV, as the page's scripts would read it.
    const std::optional<TextEncoding> declared = encoding_of_label(file.charset);
    const TextEncoding encoding = detect_encoding(bytes, declared);
    const std::string text = decode_text(bytes, encoding);
    const bool csv = is_labelled_csv(file.mime_type, file.file_name)
                         ? looks_like_csv(text)
                         : encoding == TextEncoding::Utf8 && is_csv_text(bytes);
    if (!csv) {
        const std::string type = file.mime_type.empty() ? "of unknown type" : file.mime_type;
        tell_page(file.window_id, "download_dropped",
                  {{"url", url}, {"type", file.mime_type}, {"size", file.bytes.size()}});
        shell::show_status(file.window_id,
                           {one_line("Not sent: a download (" + type + ", " +
                                     shell::format_size(file.bytes.size()) + ") is not a CSV file"),
                            false, std::nullopt});
        export_runs().not_sent(file.window_id, not_sent_text(file.file_name, file.mime_type));
        return;
    }
    nlohmann::json detail = {
        {"url", url}, {"bytes", utf16_units(text)}, {"firstLine", first_line(text)}};
    if (encoding != TextEncoding::Utf8) {
        detail["encoding"] = encoding_name(encoding);
    }
    tell_page(file.window_id, "csv_captured_download", std::move(detail));

    // Sent as the site sent it, as a browser saves it; compared in its own encoding.
    Result<Upload> upload = upload_of_bytes(
        std::move(record->server_url), download_name(file.window_label), std::move(file.bytes));
    if (upload) {
        upload->declared = declared;
    }
    export_runs().hand_over(file.window_id, file.document, std::move(upload));
}

}  // namespace tarvish::app
