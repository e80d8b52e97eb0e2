// Fatal-error reports that name the thread, and how each one ends: the process or the task.

#include "core/fatal.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvish {
namespace {

thread_local std::string t_thread_name;

std::string current_thread_name() {
    if (!t_thread_name.empty()) {
        return t_thread_name;
    }
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
        return name;
    }
    return "<unnamed>";
}

// The file as named from the source tree's top. The build names it that way already; a
// compiler cache may instead hand the compiler a path relative to the build folder, whose
// leading "../" steps are dropped here.
std::string_view source_tree_path(std::string_view file) {
    while (file.starts_with("../") || file.starts_with("./")) {
        file.remove_prefix(file.find('/') + 1);
    }
    return file;
}

}  // namespace

void set_thread_name(std::string_view name) {
    t_thread_name = std::string(name);
    // The kernel keeps at most 15 characters.
    std::string short_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), short_name.c_str());
}

void report_fatal(std::string_view message, std::source_location location) {
    std::string report = "thread '" + current_thread_name() + "' failed at " +
                         std::string(source_tree_path(location.file_name())) + ":" +
                         std::to_string(location.line()) + ":" + std::to_string(location.column()) +
                         ":\n" + std::string(message) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

void fatal_exit(std::string_view message, std::source_location location) {
    report_fatal(message, location);
    std::_Exit(101);
}

void abort_task(std::string_view message, std::source_location location) {
    report_fatal(message, location);
    throw TaskAborted{};
}

}  // namespace tarvish
