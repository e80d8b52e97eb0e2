// The application's start: the compiled-in configuration, the access rule, the command
// registry and its dispatch, the start-up thread and the shell's run.

#include "lib/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/embedded.h"
#include "core/fatal.h"
#include "lib/outcome.h"
#include "lib/pattern_records.h"
#include "net/http.h"

namespace tarvish::app {
namespace {

constexpr std::string_view kUploadFile = "upload_file";
constexpr std::string_view kOpenProvider = "open_provider";
constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

std::vector<std::string> strings_at(const nlohmann::json& object, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : object.at(key)) {
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<shell::AppOptions> parse_context(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return fail("the compiled-in configuration is not valid JSON");
    }
    try {
        shell::AppOptions options;
        for (const auto& entry : json.at("windows")) {
            shell::WindowOptions window;
            window.label = entry.at("label").get<std::string>();
            window.url = entry.at("url").get<std::string>();
            window.title = entry.at("title").get<std::string>();
            window.width = entry.at("width").get<int>();
            window.height = entry.at("height").get<int>();
            window.builtin_page = true;
            options.startup_windows.push_back(std::move(window));
        }
        const auto& grant = json.at("grant");
        options.grant.windows = strings_at(grant, "windows");
        options.grant.operations = strings_at(grant, "operations");
        options.grant.open_url_scope = strings_at(grant.at("open_url_scope"), "allow");
        options.command_handler = handle_call;
        options.on_window_destroyed = [](const std::string& label) { drop_patterns(label); };
        options.on_status_window_closed = provider_window_closed;
        return options;
    } catch (const nlohmann::json::exception& error) {
        return fail(std::string("invalid compiled-in configuration: ") + error.what());
    }
}

struct ContextJob {
    Result<shell::AppOptions> result = fail("not run");
};

void* create_context(void* data) {
    set_thread_name("create-app-context");
    auto* job = static_cast<ContextJob*>(data);
    job->result = load_app_context();
    if (!job->result) {
        report_fatal(job->result.error());
    }
    return nullptr;
}

// The context is built on its own thread with an 8 MiB stack; the main thread only
// waits for it.
shell::AppOptions build_context_on_thread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int status = pthread_attr_setstacksize(&attributes, kContextThreadStack);
    ContextJob job;
    pthread_t thread{};
    if (status == 0) {
        status = pthread_create(&thread, &attributes, create_context, &job);
    }
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        fatal_exit(std::string("unable to create thread with 8MiB stack: ") +
                   std::strerror(status));
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fputs("creating the application context failed\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.result);
}

}  // namespace

Result<shell::AppOptions> load_app_context() {
    const auto* file = embedded::find(embedded::config(), "app.json");
    if (file == nullptr) {
        return fail("the compiled-in configuration is missing");
    }
    auto text = embedded::contents(*file);
    if (!text) {
        return fail(text.error());
    }
    return parse_context(*text);
}

bool command_allowed(std::string_view command, std::string_view window_label,
                     std::string_view page_url, bool builtin_page) {
    if (command == kOpenProvider) {
        return window_label == "main" && builtin_page;
    }
    if (command == kUploadFile) {
        return page_may_upload(window_label, page_url);
    }
    return false;
}

Result<std::string> run_command(const std::function<Result<std::string>()>& body) {
    try {
        return body();
    } catch (const TaskAborted&) {
        throw;
    } catch (const std::exception& error) {
        report_fatal(std::string("command task failed: ") + error.what());
        return fail(error.what());
    } catch (...) {
        report_fatal("command task failed with an unknown exception");
        return fail("the command failed with an unknown error");
    }
}

bool handle_call(shell::Call& call) {
    if (call.command != kUploadFile && call.command != kOpenProvider) {
        return false;
    }
    // For upload_file, the Upload server comes from the window's record under the same
    // lock as the pattern test: by the time the task runs, the window may have closed and
    // its record gone.
    std::optional<std::string> server_url;
    bool allowed = false;
    if (call.command == kUploadFile) {
        if (auto record = admit_upload(call.window_label, call.page_url)) {
            server_url = std::move(record->server_url);
            allowed = true;
        }
    } else {
        allowed = command_allowed(call.command, call.window_label, call.page_url, call.builtin_page);
    }
    if (!allowed) {
        call.responder.reject("Command " + call.command + " not allowed by ACL");
        return true;
    }
    // The task owns the whole call; nothing waits for it and it cannot be cancelled.
    auto owned = std::make_shared<shell::Call>(std::move(call));
    const bool upload = server_url.has_value();
    const uint64_t bytes = shell::args_size(*owned);
    bool queued = shell::spawn(
        upload ? shell::Lane::Uploads : shell::Lane::Interactive, bytes,
        [owned, server_url = std::move(server_url)] {
            shell::Call& task_call = *owned;
            Result<std::string> outcome = run_command([&]() -> Result<std::string> {
                if (auto loaded = shell::load_args(task_call); !loaded) {
                    return fail(std::move(loaded.error()));
                }
                return server_url
                           ? upload_with_outcome(task_call.args, *server_url, task_call.window_id)
                           : open_provider(task_call.args);
            });
            if (outcome) {
                task_call.responder.resolve(std::move(*outcome));
            } else {
                task_call.responder.reject(std::move(outcome.error()));
            }
        });
    if (!queued) {
        owned->responder.reject(
            upload ? "Upload failed: too many uploads are waiting; try again later"
                   : "Opening failed: too many calls are waiting; try again later");
    }
    return true;
}

void run() {
    net::global_init();
    shell::AppOptions options = build_context_on_thread();
    auto status = shell::run(std::move(options));
    if (!status) {
        fatal_exit("Failed to run the application: " + status.error());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached command tasks may still be running; they are abandoned, not unwound.
    std::_Exit(0);
}

}  // namespace tarvish::app
