#pragma once

// The worker pool that runs command tasks. No GTK here: tests drive it directly.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvish::shell {

struct PoolLimits {
    size_t workers = 1;         // tasks that run at once, each on a thread of its own
    size_t queued_tasks = 0;    // tasks that may wait for a free worker
    uint64_t queued_bytes = 0;  // argument bytes that the waiting tasks may hold together
    std::string name = "worker";
};

// A fixed number of threads, started as tasks arrive, and a bounded queue in front of
// them. A page can send calls faster than their peers answer, so neither the threads
// nor the memory that waiting calls hold may grow with what the page sends.
class WorkerPool {
public:
    explicit WorkerPool(PoolLimits limits);
    ~WorkerPool();  // Waits for running tasks; drops the waiting ones.
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread. Queues `task`, which holds `bytes` of argument until it starts.
    // Returns false, and drops nothing but the refusal, when the queue is full.
    bool submit(uint64_t bytes, std::function<void()> task);

    size_t threads_started() const;

private:
    struct Queued {
        uint64_t bytes = 0;
        std::function<void()> task;
    };
    void work(size_t number);

    const PoolLimits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Queued> m_queue;
    uint64_t m_queued_bytes = 0;
    size_t m_running = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// Runs one task and keeps every exception inside it; a TaskAborted drops the task.
void run_task(std::function<void()>& task);

}  // namespace tarvish::shell
