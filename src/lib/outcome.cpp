// The words of what the person sees of an export, and the Launcher's outcome line that
// shows them.

#include "lib/outcome.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/js_literal.h"
#include "core/text.h"
#include "core/url.h"
#include "core/utf8.h"
#include "shell/shell.h"

namespace tarvish::app {
namespace {

constexpr std::string_view kLauncherLabel = "main";

// A rejection that says "error sending request" does not say why; the HTTP client's
// plain cause goes first, where a cut line still shows it.
std::string with_cause(const std::string& text, const std::string& cause) {
    if (cause.empty() || text.find("Upload failed: error sending request") == std::string::npos) {
        return text;
    }
    return cause + ". " + text;
}

std::string sentence(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

bool starts_with_markup(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text[start] != '<') {
        return false;
    }
    const std::string head = ascii_lower(text.substr(start, 64));
    return head.starts_with("<!doctype") || head.starts_with("<html") ||
           head.starts_with("<head") || head.starts_with("<body") || head.starts_with("<?xml") ||
           head.starts_with("<title") || head.starts_with("<!--");
}

// Outcomes that name several files are longer than other lines; a site's file name is
// cut well before that.
constexpr size_t kListChars = 600;
constexpr size_t kNameChars = 80;
constexpr std::string_view kUnnamed = "a download";

// "a", "a and b", "a, b and c", "a, b and 3 more files".
std::string listed(const FileNames& files) {
    std::vector<std::string> items = files.names;
    if (files.more > 0) {
        items.push_back(std::to_string(files.more) +
                        (files.more == 1 ? " more file" : " more files"));
    }
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += i + 1 == items.size() ? " and " : ", ";
        }
        out += items[i];
    }
    return out;
}

std::string host_of(const std::string& server_url) {
    auto url = parse_url(server_url);
    if (url && !url->host().empty()) {
        return std::string(url->host());
    }
    return one_line(server_url, 80);
}

}  // namespace

std::string without_markup(const std::string& text) {
    constexpr std::string_view kFailed = "Upload failed (";
    const size_t failed = text.find(kFailed);
    if (failed == std::string::npos) {
        return text;
    }
    const size_t close = text.find("): ", failed + kFailed.size());
    if (close == std::string::npos ||
        !starts_with_markup(std::string_view(text).substr(close + 3))) {
        return text;
    }
    return text.substr(0, close + 1);
}

std::string one_line(std::string_view text, size_t max_chars) {
    const std::string decoded = decode_utf8_lossy(text);
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < decoded.size();) {
        const auto byte = static_cast<unsigned char>(decoded[i]);
        size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        std::string_view piece(decoded.data() + i, std::min(length, decoded.size() - i));
        i += piece.size();
        if (chars == max_chars) {
            out += "\u2026";
            break;
        }
        // Line and paragraph separators and every control would break the one line.
        if (byte < 0x20 || byte == 0x7F || piece == "\u2028" || piece == "\u2029" ||
            piece == "\u0085") {
            out.push_back(' ');
        } else {
            out.append(piece);
        }
        ++chars;
    }
    return out;
}

std::string first_report_error(std::string_view report_json) {
    auto report = nlohmann::json::parse(report_json, nullptr, false);
    if (report.is_discarded() || !report.is_object()) {
        return {};
    }
    auto errors = report.find("errors");
    if (errors == report.end() || !errors->is_array() || errors->empty()) {
        return {};
    }
    const auto& first = (*errors)[0];
    if (first.is_object()) {
        auto message = first.find("error");
        if (message != first.end() && message->is_string()) {
            return message->get<std::string>();
        }
        auto name = first.find("name");
        if (name != first.end() && name->is_string()) {
            return name->get<std::string>();
        }
    }
    return "an error without a message";
}

void show_on_launcher(const std::string& text, bool error) {
    // Our own Launcher page listens for this event and shows the text as plain text.
    std::string body =
        "document.dispatchEvent(new CustomEvent('tarvish:outcome', { detail: { "
        "text: " +
        json_string_literal(text) + ", error: " + (error ? "true" : "false") + " } }));";
    shell::run_script(std::string(kLauncherLabel), std::move(body));
}

std::string uploading_text(const std::string& filename, uint64_t size) {
    return one_line("Uploading " + filename + " (" + shell::format_size(size) + ")\u2026");
}

std::string file_text(const std::string& filename, uint64_t size) {
    return filename + " (" + shell::format_size(size) + ")";
}

FileNames::FileNames(std::initializer_list<std::string> listed_names) {
    for (const std::string& name : listed_names) {
        add(name);
    }
}

void FileNames::add(std::string name) {
    if (names.size() < kNamed) {
        names.push_back(std::move(name));
    } else {
        ++more;
    }
}

std::string uploaded_text(const FileNames& files, const std::string& server_url) {
    return one_line("Uploaded " + listed(files) + " to " + host_of(server_url), kListChars);
}

std::string not_sent_text(const std::string& file_name, const std::string& mime_type) {
    const std::string type = ascii_lower(mime_type);
    const std::string name = ascii_lower(file_name);
    std::string kind;
    if (type == "application/zip" || type == "application/x-zip-compressed" ||
        name.ends_with(".zip")) {
        kind = "a ZIP archive";
    } else if (type == "application/pdf" || name.ends_with(".pdf")) {
        kind = "a PDF document";
    } else if (!type.empty()) {
        kind = "a file of type " + one_line(type, kNameChars);
    } else {
        kind = "a file of unknown type";
    }
    // The name is the site's: kept short, on one line.
    return (file_name.empty() ? std::string(kUnnamed) : one_line(file_name, kNameChars)) + " (" +
           kind + ")";
}

std::string with_not_sent(const std::string& outcome, const FileNames& not_sent) {
    if (not_sent.empty()) {
        return outcome;
    }
    // A sentence of its own; a file's name keeps its case, only our own words take a capital.
    std::string names = listed(not_sent);
    if (names.starts_with(kUnnamed)) {
        names = sentence(std::move(names));
    }
    return one_line(outcome + (outcome.ends_with('.') ? " " : ". ") + names +
                        (not_sent.size() == 1 ? " was not sent" : " were not sent"),
                    kListChars);
}

std::string failed_text(const std::string& error, const std::string& cause) {
    return one_line(sentence(with_cause(without_markup(error), cause)));
}

std::string stopped_text(const std::string& report_error, const std::string& cause) {
    return one_line("Export stopped: " + with_cause(without_markup(report_error), cause));
}

}  // namespace tarvish::app
