#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "lib/outcome.h"
#include "lib/upload.h"
#include "shell/shell.h"

namespace tarvish::app {

// What an export run does outside itself: sending an upload, and showing a line on the
// window's status bar or on the Launcher's outcome line. The application's are the
// HTTP upload and the shell's windows; a test gives its own.
struct RunSinks {
    std::function<Result<std::string>(const Upload&, const UploadObserver&)> send;
    std::function<void(uint64_t window_id, shell::StatusUpdate update)> bar;
    std::function<void(const std::string& text, bool error)> launcher;
    // The run of document `document` ended in an error, which the bar shows as `shown`;
    // `report` is the report that says so. Empty in a test that has no use for it.
    std::function<void(uint64_t window_id, uint64_t document, const Upload& report,
                       const std::string& shown)>
        failed;
};

// The export runs of all Provider window instances, each from its first upload to the
// window's close, and the order their files go out in: the script's own files as the
// script sends them; then the files the window took from downloads, held until the
// report of their document (or a later one) starts, and sent once unless the script
// sent the same export itself; then the report that ends the run. Any thread.
class ExportRuns {
public:
    explicit ExportRuns(RunSinks sinks) : m_sinks(std::move(sinks)) {}
    ExportRuns(const ExportRuns&) = delete;
    ExportRuns& operator=(const ExportRuns&) = delete;

    // Worker thread: a page's upload_file call of document `document`, bound by `bind`
    // (which may take long for a large file) or refused, then sent and shown; its outcome
    // is what the page hears.
    Result<std::string> page_file(uint64_t window_id, uint64_t document,
                                  const std::function<Result<Upload>()>& bind);

    // Worker thread: a CSV download of document `document` that the window took, or why
    // it cannot go out as an upload, which is shown when its turn comes.
    void hand_over(uint64_t window_id, uint64_t document, Result<Upload> file);

    // Any thread: download `download` of the window has started, and has ended (taken,
    // refused or failed), so that a window closed in between says so.
    void download_started(uint64_t window_id, uint64_t download);
    void download_ended(uint64_t window_id, uint64_t download);

    // Worker thread: a download of the window that is not sent, as the person reads it
    // ("statement.zip (a ZIP archive)"). The run's outcome names it, however it ends.
    void not_sent(uint64_t window_id, const std::string& what);

    // Main thread, when the window instance is gone: held files are dropped, and the
    // Launcher hears how the run stands.
    void window_closed(uint64_t window_id);

    // Two captures are the same export when their texts are; the text's hash and length
    // stand for it, so that nothing of a sent file is kept.
    using Key = std::pair<size_t, size_t>;

    // The state of one window instance's run.
    struct Run {
        int uploading = 0;             // uploads not settled yet
        bool upload_finished = false;  // any upload settled
        bool file_finished = false;    // an upload other than the report settled
        bool stopped = false;          // a report with errors was shown
        bool closed = false;           // the window is gone; kept until its uploads settle
        bool launcher_waits = false;   // the Launcher says "Uploading…" for this closed window
        std::string cause;             // why the latest upload got no answer, in plain words
        std::string last_text;         // the latest outcome shown, without the files not sent
        bool last_error = false;
        FileNames not_sent;         // downloads not sent, as the person reads them
        size_t not_sent_shown = 0;  // how many of them the latest outcome named
        // The files of one document that reached the server, as the person reads them: one
        // click may bring several, and the outcome names them all.
        uint64_t listed_document = 0;
        FileNames uploaded;
        std::set<uint64_t> under_way;  // downloads started and not ended
        std::set<Key> sent;            // the exports already sent
        std::set<Key> downloads_sent;  // those of them that went out as taken downloads
        std::vector<std::pair<uint64_t, Result<Upload>>> held;  // downloads not sent yet
        std::optional<uint64_t> reported;  // the latest document whose report went out
    };

private:
    class Uploading;

    Result<std::string> send_and_show(uint64_t window_id, uint64_t document, const Upload& upload,
                                      bool report);
    void send_held(uint64_t window_id, uint64_t document);
    void send_download(uint64_t window_id, uint64_t document, Result<Upload> file);
    void refuse(uint64_t window_id, const std::string& error);
    void stop_on_report_errors(uint64_t window_id, uint64_t document, const Upload& report);
    // Shows `text` with the files not sent, and returns what it showed.
    std::string show_outcome(uint64_t window_id, const std::string& text, bool error);
    template <class F>
    auto with_run(uint64_t window_id, F&& change);

    RunSinks m_sinks;
    std::mutex m_mutex;
    std::map<uint64_t, Run> m_runs;
};

// The application's runs: uploads over HTTP, lines on the shell's windows. Lives as long
// as the process, since upload workers are never joined.
ExportRuns& export_runs();

// Whether a file name is that of a run's report, the file that ends a run.
bool is_report_name(const std::string& filename);

}  // namespace tarvish::app
