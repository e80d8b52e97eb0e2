// The export runs of Provider window instances: what each run has sent, holds and
// showed, and the order its files go out in.

#include "lib/export_run.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "core/text_encoding.h"
#include "core/try.h"
#include "core/utf8.h"
#include "lib/failure_capture.h"
#include "lib/outcome.h"

namespace tarvish::app {
namespace {

constexpr std::string_view kReportPrefix = "scrape-diagnostics-";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr double kProgressStep = 0.01;

// The key of a file's comparable text, read in its own encoding. Every upload of a
// script is keyed, so well-formed UTF-8, the usual case, is hashed where it lies instead
// of being copied first. A text holding a NUL gets none: the download check refuses such
// text, so its key could never match a download's, and a binary file is not read any
// further.
std::optional<ExportRuns::Key> key_of(std::string_view bytes,
                                      std::optional<TextEncoding> declared = std::nullopt) {
    const TextEncoding encoding = detect_encoding(bytes, declared);
    if (encoding == TextEncoding::Utf8) {
        if (bytes.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        if (bytes.starts_with(kByteOrderMark)) {
            bytes.remove_prefix(kByteOrderMark.size());
        }
        if (is_valid_utf8(bytes)) {
            return ExportRuns::Key{std::hash<std::string_view>{}(bytes), bytes.size()};
        }
    }
    const std::string text = decode_text(bytes, encoding);
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return ExportRuns::Key{std::hash<std::string_view>{}(text), text.size()};
}

}  // namespace

bool is_report_name(const std::string& filename) {
    return filename.starts_with(kReportPrefix) && filename.ends_with(".json");
}

template <class F>
auto ExportRuns::with_run(uint64_t window_id, F&& change) {
    std::lock_guard lock(m_mutex);
    return change(m_runs[window_id]);
}

// Counts one upload of a window instance from start to settling. A window closed
// meanwhile keeps its run until the last upload settles, so that an upload settling late
// is judged by how the run went and not as the first news of a new window.
class ExportRuns::Uploading {
public:
    Uploading(ExportRuns& runs, uint64_t window_id) : m_runs(runs), m_window_id(window_id) {
        m_runs.with_run(m_window_id, [](Run& run) { ++run.uploading; });
    }
    ~Uploading() {
        std::lock_guard lock(m_runs.m_mutex);
        if (auto it = m_runs.m_runs.find(m_window_id); it != m_runs.m_runs.end()) {
            if (--it->second.uploading == 0 && it->second.closed) {
                m_runs.m_runs.erase(it);
            }
        }
    }
    Uploading(const Uploading&) = delete;
    Uploading& operator=(const Uploading&) = delete;

private:
    ExportRuns& m_runs;
    uint64_t m_window_id;
};

std::string ExportRuns::show_outcome(uint64_t window_id, const std::string& text, bool error) {
    const std::string shown = with_run(window_id, [&](Run& run) {
        run.last_text = text;
        run.last_error = error;
        run.not_sent_shown = run.not_sent.size();
        return with_not_sent(text, run.not_sent);
    });
    m_sinks.bar(window_id, {shown, error, std::nullopt});
    m_sinks.launcher(shown, error);
    return shown;
}

void ExportRuns::not_sent(uint64_t window_id, const std::string& what) {
    // A file that did not go is news however the run ends: an outcome already shown is
    // shown again with it, and a later one names it too.
    const auto reshow = with_run(window_id, [&](Run& run) {
        run.not_sent.add(what);
        return run.last_text.empty() || run.closed
                   ? std::nullopt
                   : std::optional(std::pair(run.last_text, run.last_error));
    });
    if (reshow) {
        show_outcome(window_id, reshow->first, reshow->second);
    }
}

void ExportRuns::download_started(uint64_t window_id, uint64_t download) {
    with_run(window_id, [&](Run& run) { run.under_way.insert(download); });
}

void ExportRuns::download_ended(uint64_t window_id, uint64_t download) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_runs.find(window_id); it != m_runs.end()) {
        it->second.under_way.erase(download);
    }
}

Result<std::string> ExportRuns::page_file(uint64_t window_id, uint64_t document,
                                          const std::function<Result<Upload>()>& bind) {
    const Uploading uploading(*this, window_id);
    Result<Upload> bound = bind();
    if (!bound) {
        refuse(window_id, bound.error());
    }
    const Upload upload = TARVISH_TRY(std::move(bound));
    const bool report = is_report_name(upload.filename);
    if (report) {
        // The run's own files have gone by now: what the window took from downloads
        // follows them, before the report that ends the run.
        send_held(window_id, document);
        stop_on_report_errors(window_id, document, upload);
        // A file not sent since the latest outcome was shown is named in it now.
        const auto reshow = with_run(window_id, [](Run& run) {
            return run.not_sent_shown == run.not_sent.size() || run.last_text.empty()
                       ? std::nullopt
                       : std::optional(std::pair(run.last_text, run.last_error));
        });
        if (reshow) {
            show_outcome(window_id, reshow->first, reshow->second);
        }
    } else if (const auto key = key_of(upload.data, upload.declared)) {
        // Exactly once both ways: a script's file after the same export went out as a
        // download is not posted again, and the call says so.
        const bool again = with_run(window_id, [&](Run& run) {
            run.sent.insert(*key);
            return run.downloads_sent.contains(*key);
        });
        if (again) {
            return std::string(kSentAsDownloadText);
        }
    }
    return send_and_show(window_id, document, upload, report);
}

void ExportRuns::stop_on_report_errors(uint64_t window_id, uint64_t document,
                                       const Upload& report) {
    // The report says how the run went; it is read here, on the worker.
    const std::string error = first_report_error(report.data);
    if (error.empty()) {
        return;
    }
    const std::string cause = with_run(window_id, [](Run& run) {
        run.stopped = true;
        return run.cause;
    });
    const std::string shown = show_outcome(window_id, stopped_text(error, cause), true);
    if (m_sinks.failed) {
        m_sinks.failed(window_id, document, report, shown);
    }
}

Result<std::string> ExportRuns::send_and_show(uint64_t window_id, uint64_t document,
                                              const Upload& upload, bool report) {
    const uint64_t size = upload.data.size();
    if (!report) {
        m_sinks.bar(window_id, {uploading_text(upload.filename, size), false, 0.0});
    }
    double shown = -1.0;
    bool waiting = false;
    UploadObserver observer;
    observer.progress = [&](uint64_t sent, uint64_t total) {
        if (report || waiting || total == 0) {
            return;
        }
        if (sent >= total) {
            waiting = true;
            m_sinks.bar(window_id, {std::string(kWaitingText), false, std::nullopt});
            return;
        }
        const double fraction = static_cast<double>(sent) / static_cast<double>(total);
        if (fraction - shown >= kProgressStep) {
            shown = fraction;
            m_sinks.bar(window_id, {uploading_text(upload.filename, size), false, fraction});
        }
    };
    std::string cause;
    observer.failure_cause = [&](const std::string& text) {
        cause = text;
        with_run(window_id, [&](Run& run) { run.cause = text; });
    };

    Result<std::string> outcome = m_sinks.send(upload, observer);

    bool show = true;
    std::optional<std::pair<std::string, bool>> reshow;
    FileNames uploaded;
    with_run(window_id, [&](Run& run) {
        run.upload_finished = true;
        if (outcome) {
            run.cause.clear();
        }
        if (outcome && !report) {
            if (run.listed_document != document) {
                run.listed_document = document;
                run.uploaded = {};
            }
            run.uploaded.add(file_text(upload.filename, size));
            uploaded = run.uploaded;
        }
        if (report) {
            // A report's own upload is news only when it failed, or when no file went
            // before it; after errors the bar keeps saying why the export stopped.
            show = !run.stopped && (!outcome || !run.file_finished);
        } else {
            run.file_finished = true;
        }
        // The Launcher said "Uploading…" when the window closed; it gets the outcome that
        // the closed window's bar would show now.
        if (run.launcher_waits && !show && !run.last_text.empty()) {
            reshow.emplace(with_not_sent(run.last_text, run.not_sent), run.last_error);
        }
        run.launcher_waits = run.launcher_waits && !show && !reshow;
    });
    if (reshow) {
        m_sinks.launcher(reshow->first, reshow->second);
    }
    if (show) {
        if (outcome) {
            show_outcome(window_id,
                         report
                             ? uploaded_text({file_text(upload.filename, size)}, upload.server_url)
                             : uploaded_text(uploaded, upload.server_url),
                         false);
        } else {
            show_outcome(window_id, failed_text(outcome.error(), cause), true);
        }
    }
    return outcome;
}

void ExportRuns::hand_over(uint64_t window_id, uint64_t document, Result<Upload> file) {
    const bool now = with_run(window_id, [&](Run& run) {
        if (run.closed) {
            return false;  // Its window is gone: nothing is sent for it any more.
        }
        if (run.reported && *run.reported >= document) {
            return true;
        }
        run.held.emplace_back(document, std::move(file));
        return false;
    });
    if (now) {
        send_download(window_id, document, std::move(file));
    }
}

void ExportRuns::send_held(uint64_t window_id, uint64_t document) {
    std::vector<std::pair<uint64_t, Result<Upload>>> due;
    with_run(window_id, [&](Run& run) {
        run.reported = std::max(run.reported.value_or(0), document);
        std::erase_if(run.held, [&](std::pair<uint64_t, Result<Upload>>& held) {
            if (held.first > document) {
                return false;
            }
            due.push_back(std::move(held));
            return true;
        });
    });
    for (auto& [held_document, file] : due) {
        send_download(window_id, held_document, std::move(file));
    }
}

void ExportRuns::send_download(uint64_t window_id, uint64_t document, Result<Upload> file) {
    const Uploading uploading(*this, window_id);
    if (!file) {
        refuse(window_id, file.error());
        return;
    }
    const auto key = key_of(file->data, file->declared);
    const bool fresh = !key || with_run(window_id, [&](Run& run) {
        if (!run.sent.insert(*key).second) {
            return false;
        }
        run.downloads_sent.insert(*key);
        return true;
    });
    if (!fresh) {
        return;  // The run's script sent this export already.
    }
    (void)send_and_show(window_id, document, *file, false);
}

void ExportRuns::refuse(uint64_t window_id, const std::string& error) {
    // Refused before the file was known (arguments, or another server).
    with_run(window_id, [](Run& run) { run.upload_finished = true; });
    show_outcome(window_id, one_line(error), true);
}

void ExportRuns::window_closed(uint64_t window_id) {
    bool finished = false;
    bool uploading = false;
    bool downloading = false;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_runs.find(window_id); it != m_runs.end()) {
            Run& run = it->second;
            finished = run.upload_finished;
            uploading = run.uploading > 0;
            downloading = !run.under_way.empty();
            run.closed = true;
            run.launcher_waits = uploading && !finished;
            run.held.clear();
            if (run.uploading == 0) {
                m_runs.erase(it);
            }
        }
    }
    if (uploading && !finished) {
        // The upload goes on without its window; its outcome follows on the Launcher.
        m_sinks.launcher(std::string(kClosedWhileUploading), false);
    } else if (!finished) {
        // A file the site was still sending goes with the window, unread.
        m_sinks.launcher(std::string(downloading ? kClosedMidDownload : kClosedBeforeFinished),
                         true);
    }
}

ExportRuns& export_runs() {
    static ExportRuns& runs = *new ExportRuns({
        .send = [](const Upload& upload,
                   const UploadObserver& observer) { return send_upload(upload, observer); },
        .bar = [](uint64_t window_id,
                  shell::StatusUpdate update) { shell::show_status(window_id, std::move(update)); },
        .launcher = show_on_launcher,
        // A failed run's page goes to the window's server, masked, for diagnosis.
        .failed =
            [](uint64_t window_id, uint64_t document, const Upload& report,
               const std::string& shown) {
                capture_failed_page(window_id, document, report.server_url,
                                    provider_of_report(report.filename), shown);
            },
    });
    return runs;
}

}  // namespace tarvish::app
