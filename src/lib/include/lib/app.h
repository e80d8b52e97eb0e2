#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/args.h"
#include "core/result.h"
#include "lib/upload.h"
#include "shell/shell.h"

namespace tarvish::app {

// The application's entry; ends the process.
[[noreturn]] void run();

// The application context: the shell's options from the compiled-in configuration,
// with the command registry as the handler. Any thread.
Result<shell::AppOptions> load_app_context();

// The access rule for the program's own commands, given what the engine reports about
// the caller. False also for a name that is not one of them.
bool command_allowed(std::string_view command, std::string_view window_label,
                     std::string_view page_url, bool builtin_page);

// The command registry's entry point (main thread): applies the access rule and
// moves admitted calls into worker tasks.
bool handle_call(shell::Call& call);

// Runs a command body on a worker and turns anything it throws into the rejection text,
// so that every call settles. A TaskAborted, a defect of the build that is already
// reported, passes through.
Result<std::string> run_command(const std::function<Result<std::string>()>& body);

// Command bodies, run on a worker thread; each binds its own arguments. `server_url` is
// the Upload server the calling window was opened with, taken when the call was
// admitted; a call naming another server is refused before its data are bound.
Result<std::string> upload_file(const CallArgs& args, const std::string& server_url,
                                const UploadObserver& observer = {});
Result<std::string> open_provider(const CallArgs& args);

}  // namespace tarvish::app
