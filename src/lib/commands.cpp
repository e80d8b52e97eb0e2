// The command registry: which page calls are admitted, and the worker tasks that run them.

#include <exception>
#include <memory>
#include <optional>

#include "core/fatal.h"
#include "core/try.h"
#include "lib/app.h"
#include "lib/export_run.h"
#include "lib/pattern_records.h"
#include "shell/workers.h"

namespace tarvish::app {
namespace {

constexpr std::string_view kUploadFile = "upload_file";
constexpr std::string_view kOpenProvider = "open_provider";

}  // namespace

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
        allowed =
            command_allowed(call.command, call.window_label, call.page_url, call.builtin_page);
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
                TARVISH_TRY(shell::load_args(task_call));
                if (!server_url) {
                    return open_provider(task_call.args);
                }
                return export_runs().page_file(task_call.window_id, task_call.document, [&] {
                    return bind_upload(task_call.args, *server_url);
                });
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

}  // namespace tarvish::app
