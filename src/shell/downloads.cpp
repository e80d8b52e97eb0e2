// Downloads that pages start. Left to itself the engine saves every download into the
// person's download folder (their home folder when there is none), which would leave a
// copy of a statement behind. Here each download is either cancelled before it writes
// anything, or written into a private folder, read into memory and deleted at once, then
// handed to the application. A data: link is decoded in memory and never written.
//
// The private folder is made with mkdtemp (mode 0700) under $XDG_RUNTIME_DIR, a memory
// file system on a desktop session. Where that is unset or not ours (CI, a plain ssh
// session), /dev/shm serves, itself a memory file system on Linux, and only failing that
// the temporary directory. It is never the home folder or a download folder.

#include "downloads.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "g_owned.h"
#include "popups.h"
#include "shell/shell.h"
#include "windows.h"

namespace tarvish::shell {
namespace {

constexpr std::string_view kFolderPrefix = "tarvish-downloads-";
constexpr std::string_view kStagingPrefix = "tarvish-staging-";
// A data: URL's text is at most a third longer than the bytes it holds, plus its head.
constexpr uint64_t kDataUrlTextLimit = kDownloadBytesPerWindow / 3 * 4 + 4096;
constexpr size_t kSourceUrlChars = 2048;
// The view's own URI turns to a link's target as soon as the link is followed, before
// the answer shows it to be a download; what started a download is the page on show,
// kept on the view as each page commits.
constexpr const char* kShownPageKey = "tarvish-shown-page";

struct Active {
    GOwned<WebKitDownload, g_object_unref> download;
    uint64_t id = 0;
    uint64_t window_id = 0;
    std::string label;
    uint64_t document = 0;
    std::string page_url;
    std::string source_url;
    std::string suggested;  // the name the engine suggests: the site's, or a link's download
    std::string dir;        // this download's own folder inside the private folder
    std::string failure;    // set when it was stopped for a reason the person should hear
    bool silent = false;    // stopped by us with nothing to report (not ours, or decoded here)
    uint64_t counted = 0;   // bytes counted against the window's budget
    int64_t shown_at = 0;   // when the bar last said how far it is, in monotonic µs
};

struct Budget {
    size_t count = 0;
    uint64_t bytes = 0;
};

std::string g_folder;    // this run's private folder; empty when none could be made
int g_folder_lock = -1;  // held open while the run lasts: the folder is in use
uint64_t g_next_download = 0;
uint64_t g_next_id = 0;
std::map<WebKitDownload*, std::unique_ptr<Active>> g_active;
std::map<uint64_t, Budget> g_budgets;
// The data of every signal handler connected here, so that they can be told apart.
int g_marker = 0;

bool is_own_directory(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

std::string private_base() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && g_path_is_absolute(runtime) && is_own_directory(runtime)) {
        return runtime;
    }
    struct stat info {};
    if (::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) &&
        ::access("/dev/shm", W_OK | X_OK) == 0) {
        return "/dev/shm";
    }
    return g_get_tmp_dir();
}

void remove_tree(const std::string& path) {
    if (path.empty()) {
        return;
    }
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

// A folder of ours that no live instance holds: a run that ended before it could clear
// up. Each instance holds a lock on its own folder for as long as it runs; a process id
// would not do, as instances in other PID namespaces may share this folder.
void clear_stale_folders(const std::string& base) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
        const std::string path = entry.path().string();
        if (!entry.path().filename().string().starts_with(kFolderPrefix) ||
            !is_own_directory(path)) {
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd == -1) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            remove_tree(path);
        }
        ::close(fd);
    }
}

// Makes this run's folder and takes its lock before any other instance can see it: it
// is made under another name and only then given the name that others look for.
std::string make_private_folder(const std::string& base) {
    const std::string pid = std::to_string(::getpid());
    std::string staging = base + "/" + std::string(kStagingPrefix) + pid + "-XXXXXX";
    if (::mkdtemp(staging.data()) == nullptr) {
        return {};
    }
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd != -1) {
            ::close(fd);
        }
        ::rmdir(staging.c_str());
        return {};
    }
    const std::string folder =
        base + "/" + std::string(kFolderPrefix) + pid + "-" + staging.substr(staging.size() - 6);
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
        ::close(fd);
        ::rmdir(staging.c_str());
        return {};
    }
    g_folder_lock = fd;
    return folder;
}

Window* window_of_view(WebKitWebView* view) {
    if (view == nullptr || g_shell == nullptr) {
        return nullptr;
    }
    for (auto& [label, window] : g_shell->windows) {
        if (window->view == view) {
            return window;
        }
    }
    return nullptr;
}

HandedOver handed_over_of(const Active& active) {
    HandedOver file;
    file.download = active.id;
    file.window_id = active.window_id;
    file.window_label = active.label;
    file.document = active.document;
    file.page_url = active.page_url;
    file.source_url = active.source_url;
    return file;
}

// Any thread: hands the file to the application, which may upload it.
void deliver(HandedOver file) {
    if (g_shell != nullptr && g_shell->options.on_download) {
        g_shell->options.on_download(std::move(file));
    }
}

// Main thread: a failure is handed over on a worker like a file. Should the workers'
// queue be full, it is handed over here: a failure carries no bytes to work on.
void deliver_failure(HandedOver file, std::string failure) {
    file.failure = std::move(failure);
    auto shared = std::make_shared<HandedOver>(std::move(file));
    if (!spawn(Lane::Uploads, 0, [shared] { deliver(std::move(*shared)); })) {
        deliver(std::move(*shared));
    }
}

void stop(Active& active, std::string failure) {
    if (active.failure.empty() && !active.silent) {
        active.failure = std::move(failure);
    }
    webkit_download_cancel(active.download.get());
}

Active* active_of(WebKitDownload* download) {
    auto it = g_active.find(download);
    return it == g_active.end() ? nullptr : it->second.get();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    Active* active = active_of(download);
    if (active != nullptr && suggested != nullptr) {
        active->suggested = suggested;
    }
    if (active == nullptr || active->silent || !active->failure.empty()) {
        // Answered, so that the engine never picks a folder of its own.
        webkit_download_cancel(download);
        return TRUE;
    }
    active->dir = g_folder + "/" + std::to_string(++g_next_download);
    if (::mkdir(active->dir.c_str(), 0700) != 0) {
        active->dir.clear();
        stop(*active, "the download could not be received: no private folder");
        return TRUE;
    }
    g_autofree char* uri = g_filename_to_uri((active->dir + "/file").c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        stop(*active, "the download could not be received: no private folder");
        return TRUE;
    }
    webkit_download_set_destination(download, uri);
    return TRUE;
}

void on_received_data(WebKitDownload* download, guint64, gpointer) {
    Active* active = active_of(download);
    if (active == nullptr || !active->failure.empty() || active->silent) {
        return;
    }
    const uint64_t received = webkit_download_get_received_data_length(download);
    Budget& budget = g_budgets[active->window_id];
    budget.bytes += received - std::min(received, active->counted);
    active->counted = std::max(active->counted, received);
    if (budget.bytes > kDownloadBytesPerWindow) {
        stop(*active, "the downloads of this window are larger than " +
                          format_size(kDownloadBytesPerWindow));
        return;
    }
    // A site that sends a long statement slowly: the bar says how far it is, at most
    // once a second.
    const int64_t now = g_get_monotonic_time();
    if (now - active->shown_at >= G_USEC_PER_SEC) {
        active->shown_at = now;
        show_status(active->window_id,
                    {"The site is preparing the file (" + format_size(received) + " so far)\u2026",
                     false, std::nullopt});
    }
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    Active* active = active_of(download);
    if (active != nullptr && active->failure.empty() && !active->silent) {
        active->failure = std::string("the download failed: ") +
                          (error != nullptr ? error->message : "unknown error");
    }
}

// Worker thread: the file's bytes, then the file and its folder are gone.
void read_and_remove(HandedOver file, const std::string& dir) {
    const std::string path = dir + "/file";
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        file.failure = "the download could not be read: " + error.message();
    } else if (size > kDownloadBytesPerWindow) {
        file.failure = "the download is larger than " + format_size(kDownloadBytesPerWindow);
    } else {
        std::ifstream in(path, std::ios::binary);
        file.bytes.resize(size);
        if (!in.read(reinterpret_cast<char*>(file.bytes.data()),
                     static_cast<std::streamsize>(size))) {
            file.bytes.clear();
            file.failure = "the download could not be read";
        }
    }
    remove_tree(dir);
    deliver(std::move(file));
}

void on_finished(WebKitDownload* download, gpointer) {
    auto it = g_active.find(download);
    if (it == g_active.end()) {
        return;
    }
    std::unique_ptr<Active> active = std::move(it->second);
    g_active.erase(it);
    g_signal_handlers_disconnect_by_data(download, &g_marker);
    // A new window made only for this download has done its work. Not before now: the
    // engine stops a download whose view goes before its answer has been written.
    if (WebKitWebView* view = webkit_download_get_web_view(download)) {
        download_left(view);
    }
    HandedOver file = handed_over_of(*active);
    if (WebKitURIResponse* response = webkit_download_get_response(download)) {
        const char* mime = webkit_uri_response_get_mime_type(response);
        file.mime_type = mime != nullptr ? mime : "";
        const char* name = webkit_uri_response_get_suggested_filename(response);
        file.file_name = name != nullptr && *name != '\0' ? name : active->suggested;
        if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
            g_autoptr(GHashTable) parameters = nullptr;
            if (soup_message_headers_get_content_type(headers, &parameters) != nullptr &&
                parameters != nullptr) {
                const auto* charset =
                    static_cast<const char*>(g_hash_table_lookup(parameters, "charset"));
                file.charset = charset != nullptr ? charset : "";
            }
        }
    }
    if (active->silent || !active->failure.empty()) {
        remove_tree(active->dir);
        if (!active->silent) {
            deliver_failure(std::move(file), std::move(active->failure));
        }
        return;
    }
    const uint64_t size = webkit_download_get_received_data_length(download);
    std::string dir = active->dir;
    if (!spawn(Lane::Uploads, size,
               [file, dir]() mutable { read_and_remove(std::move(file), dir); })) {
        remove_tree(dir);
        deliver_failure(std::move(file), "too many uploads are waiting; the download was dropped");
    }
}

// Worker thread: a data: link's bytes, decoded without touching a disk.
void decode_data_url(HandedOver file, const std::string& uri) {
    g_autofree char* content_type = nullptr;
    g_autoptr(GBytes) bytes = soup_uri_decode_data_uri(uri.c_str(), &content_type);
    if (bytes == nullptr) {
        file.failure = "the data: link could not be decoded";
    } else {
        gsize size = 0;
        const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
        file.bytes.assign(data, data + size);
        std::string type = content_type != nullptr ? content_type : "";
        file.mime_type = type.substr(0, type.find(';'));
        if (const size_t at = type.find("charset="); at != std::string::npos) {
            file.charset = type.substr(at + 8, type.find(';', at) - at - 8);
        }
    }
    deliver(std::move(file));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    auto owned = std::make_unique<Active>();
    Active& active = *owned;
    active.id = ++g_next_id;
    active.download.reset(WEBKIT_DOWNLOAD(g_object_ref(download)));
    g_active.insert_or_assign(download, std::move(owned));
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), &g_marker);
    g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), &g_marker);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), &g_marker);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), &g_marker);

    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string source = uri != nullptr ? uri : "";
    active.source_url = source.substr(0, kSourceUrlChars);

    // A download from a pop-up or a new window belongs to the Provider window that opened
    // it, and is judged by the page that window shows.
    WebKitWebView* view = webkit_download_get_web_view(download);
    Window* window = window_of_view(view);
    if (window == nullptr && view != nullptr) {
        window = opener_of_popup(view);
        download_began(view);
    }
    const std::string page = window != nullptr ? shown_page(window->view) : std::string();
    if (window == nullptr || page.empty() || !may_hand_over(window->label, page)) {
        // Not a page that may hand over files: nothing is kept, and nothing is said.
        active.silent = true;
        webkit_download_cancel(download);
        return;
    }
    active.window_id = window->id;
    active.label = window->label;
    active.document = window->documents_committed;
    active.page_url = page;

    Budget& budget = g_budgets[window->id];
    if (++budget.count > kDownloadsPerWindow) {
        stop(active, "this window has handed over more than " +
                         std::to_string(kDownloadsPerWindow) + " downloads");
        return;
    }
    if (source.starts_with("data:")) {
        HandedOver file = handed_over_of(active);
        active.silent = true;
        webkit_download_cancel(download);
        if (source.size() > kDataUrlTextLimit) {
            deliver_failure(std::move(file), "the data: link is larger than " +
                                                 format_size(kDownloadBytesPerWindow));
        } else if (!spawn(Lane::Uploads, source.size(),
                          [file, source]() mutable { decode_data_url(std::move(file), source); })) {
            deliver_failure(std::move(file),
                            "too many uploads are waiting; the download was dropped");
        }
        return;
    }
    if (g_folder.empty()) {
        stop(active, "the download could not be received: no private folder");
        return;
    }
    active.shown_at = g_get_monotonic_time();
    if (g_shell->options.on_download_started) {
        g_shell->options.on_download_started(handed_over_of(active));
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        g_object_set_data_full(G_OBJECT(view), kShownPageKey, g_strdup(uri != nullptr ? uri : ""),
                               g_free);
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE ||
        webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        return FALSE;  // The engine's own decision.
    }
    // Whether it is kept at all is decided once it starts, like every other download.
    webkit_policy_decision_download(decision);
    return TRUE;
}

}  // namespace

std::string shown_page(WebKitWebView* view) {
    const char* page =
        view != nullptr ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kShownPageKey))
                        : nullptr;
    return page != nullptr ? page : "";
}

bool may_hand_over(const std::string& label, const std::string& page_url) {
    return g_shell != nullptr && g_shell->options.download_allowed &&
           g_shell->options.download_allowed(label, page_url);
}

void watch_responses(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

void start_downloads(WebKitWebContext* context) {
    const std::string base = private_base();
    clear_stale_folders(base);
    g_folder = make_private_folder(base);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

// Cancelling may finish a download at once, which removes it from the table: the
// downloads are picked first and cancelled after.
void cancel_where(const std::function<bool(const Active&)>& which) {
    std::vector<GOwned<WebKitDownload, g_object_unref>> picked;
    for (auto& [download, active] : g_active) {
        if (which(*active)) {
            active->silent = true;
            picked.emplace_back(WEBKIT_DOWNLOAD(g_object_ref(download)));
        }
    }
    for (auto& download : picked) {
        webkit_download_cancel(download.get());
    }
}

void stop_downloads() {
    cancel_where([](const Active&) { return true; });
    remove_tree(g_folder);
    if (g_folder_lock != -1) {
        ::close(g_folder_lock);
        g_folder_lock = -1;
    }
}

// The person closed the window and hears so on the Launcher; the download itself goes
// without a word.
void cancel_window_downloads(uint64_t window_id) {
    cancel_where([window_id](const Active& active) { return active.window_id == window_id; });
    g_budgets.erase(window_id);
}

void run_script_in(uint64_t window_id, std::string body) {
    dispatch([window_id, body = std::move(body)] {
        if (Window* window = find_window_instance(window_id)) {
            webkit_web_view_call_async_javascript_function(window->view, body.c_str(), -1, nullptr,
                                                           nullptr, nullptr, nullptr, nullptr,
                                                           nullptr);
        }
    });
}

}  // namespace tarvish::shell
