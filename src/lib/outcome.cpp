// What the person sees of each upload: the Provider window's status bar and the
// Launcher's outcome line.

#include "lib/outcome.h"

#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/js_literal.h"
#include "core/url.h"
#include "core/utf8.h"
#include "lib/app.h"
#include "lib/download_capture.h"
#include "lib/failure_capture.h"
#include "shell/shell.h"

namespace tarvish::app {
namespace {

constexpr std::string_view kReportPrefix = "scrape-diagnostics-";
constexpr std::string_view kLauncherLabel = "main";
constexpr double kProgressStep = 0.01;

struct Instance {
    bool upload_finished = false;  // any upload of this window settled
    bool file_finished = false;    // an upload other than the report settled
    bool stopped = false;          // a report with errors was shown
    int uploading = 0;             // calls not settled yet
    bool closed = false;           // the window is gone; kept until its calls settle
    bool launcher_waits = false;   // the Launcher says "Uploading…" for this closed window
    std::string cause;             // why the latest upload got no answer, in plain words
    std::string last_text;         // the latest outcome shown, and its style
    bool last_error = false;
};

// Upload workers are never joined, so a call can settle while the process exits: the
// table lives as long as the process instead of being destroyed under them at exit.
std::mutex& g_mutex = *new std::mutex;
std::map<uint64_t, Instance>& g_instances = *new std::map<uint64_t, Instance>;

template <class F>
void with_instance(uint64_t window_id, F&& change) {
    std::lock_guard lock(g_mutex);
    change(g_instances[window_id]);
}

// Counts one call of a window instance from start to settling. A window closed meanwhile
// keeps its state until the last call settles, so that an upload settling late is judged
// by how the run went and not as the first news of a new window.
class Uploading {
public:
    explicit Uploading(uint64_t window_id) : m_window_id(window_id) {
        with_instance(m_window_id, [](Instance& instance) { ++instance.uploading; });
    }
    ~Uploading() {
        std::lock_guard lock(g_mutex);
        if (auto it = g_instances.find(m_window_id); it != g_instances.end()) {
            if (--it->second.uploading == 0 && it->second.closed) {
                g_instances.erase(it);
            }
        }
    }
    Uploading(const Uploading&) = delete;
    Uploading& operator=(const Uploading&) = delete;

private:
    uint64_t m_window_id;
};

void show_on_launcher(const std::string& text, bool error) {
    // Our own Launcher page listens for this event and shows the text as plain text.
    std::string body = "document.dispatchEvent(new CustomEvent('tarvish:outcome', { detail: { "
                       "text: " +
                       json_string_literal(text) + ", error: " + (error ? "true" : "false") +
                       " } }));";
    shell::run_script(std::string(kLauncherLabel), std::move(body));
}

void show_outcome(uint64_t window_id, const std::string& text, bool error) {
    with_instance(window_id, [&](Instance& instance) {
        instance.last_text = text;
        instance.last_error = error;
    });
    shell::show_status(window_id, {text, error, std::nullopt});
    show_on_launcher(text, error);
}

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
    std::string head(text.substr(start, 64));
    for (char& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return head.starts_with("<!doctype") || head.starts_with("<html") ||
           head.starts_with("<head") || head.starts_with("<body") || head.starts_with("<?xml") ||
           head.starts_with("<title") || head.starts_with("<!--");
}

std::string host_of(const std::string& server_url) {
    auto url = parse_url(server_url);
    if (url && !url->host().empty()) {
        return std::string(url->host());
    }
    return one_line(server_url, 80);
}

bool is_report_name(const std::string& filename) {
    return filename.starts_with(kReportPrefix) && filename.ends_with(".json");
}

}  // namespace

std::string without_markup(const std::string& text) {
    constexpr std::string_view kFailed = "Upload failed (";
    const size_t failed = text.find(kFailed);
    if (failed == std::string::npos) {
        return text;
    }
    const size_t close = text.find("): ", failed + kFailed.size());
    if (close == std::string::npos || !starts_with_markup(std::string_view(text).substr(close + 3))) {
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

Result<std::string> upload_with_outcome(const CallArgs& args, const std::string& server_url,
                                        uint64_t window_id, uint64_t document) {
    std::string filename;
    uint64_t size = 0;
    bool report = false;
    double shown = -1.0;
    bool waiting = false;
    const Uploading uploading(window_id);

    UploadObserver observer;
    observer.bound = [&](const std::string& name, std::span<const uint8_t> data) {
        filename = name;
        size = data.size();
        report = is_report_name(name);
        if (report) {
            // The run's own files have gone by now: what the window took from downloads
            // follows them, before the report that ends the run.
            send_handed_over(window_id, document);
            // The report says how the run went; it is read here, on the worker.
            std::string error = first_report_error(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            if (!error.empty()) {
                std::string cause;
                with_instance(window_id, [&](Instance& instance) {
                    instance.stopped = true;
                    cause = instance.cause;
                });
                const std::string stopped =
                    one_line("Export stopped: " + with_cause(without_markup(error), cause));
                show_outcome(window_id, stopped, true);
                capture_failed_page(window_id, document, server_url, provider_of_report(name),
                                    stopped);
            }
            return;
        }
        note_script_upload(window_id, data);
        shell::show_status(window_id, {one_line("Uploading " + name + " (" +
                                                shell::format_size(size) + ")\u2026"),
                                       false, 0.0});
    };
    observer.progress = [&](uint64_t sent, uint64_t total) {
        if (report || waiting || total == 0) {
            return;
        }
        if (sent >= total) {
            waiting = true;
            shell::show_status(window_id, {"Waiting for the server\u2026", false, std::nullopt});
            return;
        }
        const double fraction = static_cast<double>(sent) / static_cast<double>(total);
        if (fraction - shown >= kProgressStep) {
            shown = fraction;
            shell::show_status(window_id, {one_line("Uploading " + filename + " (" +
                                                    shell::format_size(size) + ")\u2026"),
                                           false, fraction});
        }
    };

    std::string cause;
    observer.failure_cause = [&](const std::string& text) {
        cause = text;
        with_instance(window_id, [&](Instance& instance) { instance.cause = text; });
    };

    Result<std::string> outcome = upload_file(args, server_url, observer);
    if (filename.empty()) {
        // Refused before the file was known (arguments, or another server).
        if (!outcome) {
            with_instance(window_id, [](Instance& instance) { instance.upload_finished = true; });
            show_outcome(window_id, one_line(outcome.error()), true);
        }
        return outcome;
    }

    bool show = true;
    std::optional<std::pair<std::string, bool>> reshow;
    with_instance(window_id, [&](Instance& instance) {
        instance.upload_finished = true;
        if (outcome) {
            instance.cause.clear();
        }
        if (report) {
            // A report's own upload is news only when it failed, or when no file went
            // before it; after errors the bar keeps saying why the export stopped.
            show = !instance.stopped && (!outcome || !instance.file_finished);
        } else {
            instance.file_finished = true;
        }
        // The Launcher said "Uploading…" when the window closed; it gets the outcome that
        // the closed window's bar would show now.
        if (instance.launcher_waits && !show && !instance.last_text.empty()) {
            reshow.emplace(instance.last_text, instance.last_error);
        }
        instance.launcher_waits = instance.launcher_waits && !show && !reshow;
    });
    if (reshow) {
        show_on_launcher(reshow->first, reshow->second);
    }
    if (show) {
        if (outcome) {
            show_outcome(window_id,
                         one_line("Uploaded " + filename + " (" + shell::format_size(size) +
                                  ") to " + host_of(server_url)),
                         false);
        } else {
            show_outcome(window_id, one_line(sentence(with_cause(without_markup(outcome.error()),
                                                                 cause))),
                         true);
        }
    }
    return outcome;
}

void provider_window_closed(uint64_t window_id) {
    bool finished = false;
    bool uploading = false;
    {
        std::lock_guard lock(g_mutex);
        if (auto it = g_instances.find(window_id); it != g_instances.end()) {
            finished = it->second.upload_finished;
            uploading = it->second.uploading > 0;
            it->second.closed = true;
            it->second.launcher_waits = uploading && !finished;
            if (it->second.uploading == 0) {
                g_instances.erase(it);
            }
        }
    }
    if (uploading && !finished) {
        // The upload goes on without its window; its outcome follows on the Launcher.
        show_on_launcher("Uploading\u2026", false);
    } else if (!finished) {
        show_on_launcher("Export stopped: the window was closed before the export finished",
                         true);
    }
}

}  // namespace tarvish::app
