#pragma once

// Our web-view shell over GTK 3 and WebKitGTK 4.1. The only header of this layer
// that the application library includes; no GTK type appears here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/result.h"

namespace tarvish::shell {

// Runs `fn` once on the GTK main loop (g_idle_add_full with a destroy-notify).
// Safe from any thread.
void dispatch(std::function<void()> fn);

// Command tasks run in lanes, each a fixed number of workers with a bounded queue.
enum class Lane {
    Uploads,      // calls that wait on peers outside the program
    Interactive,  // the Launcher's calls and the URL opener: never behind uploads
};

// Runs `task` on a worker of the lane. Safe from any thread. `bytes` is the size of the
// argument that the task holds while it waits. Returns false, dropping the task
// unrun, when too many tasks or bytes wait already. A TaskAborted thrown by the task
// drops it; nothing else may escape a task.
[[nodiscard]] bool spawn(Lane lane, uint64_t bytes, std::function<void()> task);

// Settles one page promise. Move-only; settling is safe from any thread and happens
// at most once. Destroyed unsettled, the page's promise never settles.
class Responder {
public:
    struct State;
    Responder() = default;
    explicit Responder(std::shared_ptr<State> state);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(std::string text);
    void reject(std::string text);

private:
    std::shared_ptr<State> m_state;
};

// Where a call's argument bytes wait until a worker takes them: a small buffer that
// came inside the message, or a sealed memory file. Defined by the shell.
struct ArgsSource;

// One page call that the shell did not answer itself. The window and page come from
// the engine, never from the page.
struct Call {
    std::string command;
    CallArgs args;  // filled by load_args() on a worker
    std::string window_label;
    uint64_t window_id = 0;     // the calling window instance; never reused
    std::string page_url;       // full URL of the calling top-level document
    uint64_t document = 0;      // how many documents the window had committed by then
    bool builtin_page = false;  // the page is one of the compiled-in pages
    Responder responder;
    std::shared_ptr<ArgsSource> source;
};

// Any thread: the size of the argument bytes the call holds until load_args().
uint64_t args_size(const Call& call);

// Worker thread: moves the page's argument into `call.args` (a copy of a small buffer,
// or a read-only mapping of a sealed memory file after checking its seals and size).
// Does nothing when the arguments are already there.
Result<void> load_args(Call& call);

// Main thread. Returns true when it took the call (moved out of it); false makes the
// shell reject the promise with "Command {name} not found".
using CommandHandler = std::function<bool(Call&)>;

struct WindowOptions {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
    std::string url;  // an absolute URL, or a built-in page path such as "index.html"
    bool builtin_page = false;
    std::optional<std::string> init_script;  // top frame only, at document start
    // When set, a native status bar above the page shows this text first. The page
    // cannot reach or restyle it; the view gives up the bar's height.
    std::optional<std::string> status_text;
    // When set, the page's window.open gets a pop-up window of the same web session,
    // which can reach no command (a sign-in through an identity provider needs one).
    bool allow_popups = false;
};

// What a window's status bar shows. The text is shown as it is, never as markup, on one
// line that ends in an ellipsis where it does not fit.
struct StatusUpdate {
    std::string text;
    bool error = false;
    std::optional<double> progress;  // 0 to 1 shows a progress bar under way
};

// Any thread. Shows `update` in the status bar of window instance `window_id`; does
// nothing when that instance is gone or has no status bar.
void show_status(uint64_t window_id, StatusUpdate update);

// A byte count in the units people read ("1.5 MB"), as GLib formats it.
std::string format_size(uint64_t bytes);

// Any thread. Checks the label, reserves it and posts the creation to the main loop.
// `on_reserved` runs after the label is reserved and before the creation is posted.
Result<void> create_window(WindowOptions options, std::function<void()> on_reserved = {});

// Any thread.
bool window_exists(std::string_view label);

// Any thread. Posts the same request the window's close button makes.
void request_close(std::string_view label);

// Any thread. Runs `body` as an async function in the top frame of the window labelled
// `label`, without waiting for its answer; does nothing when there is no such window.
void run_script(std::string label, std::string body);

// A file that a window's page handed over as a download. The engine wrote it only into
// the program's private folder, and it was read and deleted there before this is made.
struct HandedOver {
    uint64_t download = 0;  // tells the downloads of one run apart
    uint64_t window_id = 0;
    std::string window_label;
    uint64_t document = 0;   // the window's committed documents when the download started
    std::string page_url;    // the top-level page that started it
    std::string source_url;  // what was downloaded; a data: URL as the page gave it
    std::string mime_type;   // as the response or the data: URL named it; may be empty
    std::string charset;     // the charset the response or the data: URL named; may be empty
    std::string file_name;   // the name the site or the page's link suggested; may be empty
    std::string failure;     // why nothing was read, or empty
    std::vector<uint8_t> bytes;
};

// Downloads one window may hand over: together at most this many bytes (the amount of
// upload arguments that may wait for a worker) and this many files.
inline constexpr uint64_t kDownloadBytesPerWindow = 256ull << 20;
inline constexpr size_t kDownloadsPerWindow = 16;

// Any thread. Runs `body` like run_script, in window instance `window_id` only.
void run_script_in(uint64_t window_id, std::string body);

// Any thread. Evaluates `script`, an expression whose value is a text, in the script world
// named `world` of window instance `window_id`: it sees the page's document but none of
// the page's own scripts or globals. `done` runs on the main thread with the text, or
// with an error when the window is gone, holds another document than number `document`
// (the count of documents it had committed), or replaces it before the answer.
void evaluate_isolated(uint64_t window_id, std::string world, std::string script, uint64_t document,
                       std::function<void(Result<std::string>)> done);

// Which windows and pages may use the shell's own operations, and where the URL
// opener may go.
struct Grant {
    std::vector<std::string> windows;         // window labels
    std::vector<std::string> operations;      // full operation names as pages send them
    std::vector<std::string> open_url_scope;  // patterns, '*' for any run of characters
};

// The shell's own operation: open a URL with the desktop's default application.
inline constexpr std::string_view kOpenUrlOperation = "plugin:opener|open_url";

struct AppOptions {
    std::vector<WindowOptions> startup_windows;
    CommandHandler command_handler;
    // Main thread, when a window is destroyed, before its label becomes free.
    std::function<void(const std::string& label)> on_window_destroyed;
    // Main thread, when a window instance that had a status bar is destroyed.
    std::function<void(uint64_t window_id)> on_status_window_closed;
    // Main thread: whether the window's page may hand over downloads. Every other
    // download is cancelled before it writes anything.
    std::function<bool(const std::string& label, const std::string& page_url)> download_allowed;
    // Worker thread (a failure may come on the main thread): each download a page
    // handed over, read or failed. It must not block on a failure.
    std::function<void(HandedOver file)> on_download;
    // Main thread: a download that a window's page may hand over has started; `file`
    // names it and holds no bytes. The page hears of it while the site still sends.
    std::function<void(const HandedOver& file)> on_download_started;
    Grant grant;
    // Keeps the main loop running with no window open, until quit() (test programs).
    bool keep_running_without_windows = false;
    // Page data (cookies, storage, cache) kept in memory only and gone with the program.
    bool ephemeral = false;
    // When set, pages reach loopback addresses directly and every other host only through
    // this proxy (an http:// URL), which is free to refuse it.
    std::optional<std::string> outside_proxy;
};

// Main thread: initialises GTK (fatal report and exit 101 without a display), creates
// the start-up windows, runs the main loop until the last window has closed.
// Returns the error when the application cannot be built.
Result<void> run(AppOptions options);

// Any thread: ends the main loop, so run() returns.
void quit();

}  // namespace tarvish::shell
