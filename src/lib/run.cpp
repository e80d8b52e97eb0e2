// The application's start: the context built on a thread of its own, then the shell's run.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "lib/app.h"
#include "net/http.h"

namespace tarvish::app {
namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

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
