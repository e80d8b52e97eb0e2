#pragma once

#include <source_location>
#include <string_view>

namespace tarvish {

// Names the calling thread for fatal-error reports (also sets the OS thread name).
void set_thread_name(std::string_view name);

// Writes a fatal-error report to standard error: the thread, the source location,
// then the message.
void report_fatal(std::string_view message,
                  std::source_location location = std::source_location::current());

// Start-up failure: reports and ends the process with exit status 101.
[[noreturn]] void fatal_exit(std::string_view message,
                             std::source_location location = std::source_location::current());

// Thrown by abort_task and caught only at a worker task's boundary, which drops the
// task (its page promise never settles) while the process and other calls go on.
struct TaskAborted {};

// A defect inside a command body: reports, then ends the current task alone.
[[noreturn]] void abort_task(std::string_view message,
                             std::source_location location = std::source_location::current());

}  // namespace tarvish
