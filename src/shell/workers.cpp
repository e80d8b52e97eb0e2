// The worker pool that runs command tasks in lanes with bounded queues.

#include "shell/workers.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/fatal.h"
#include "shell/shell.h"

namespace tarvish::shell {

WorkerPool::WorkerPool(PoolLimits limits) : m_limits(std::move(limits)) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    for (auto& thread : m_threads) {
        thread.join();
    }
}

bool WorkerPool::submit(uint64_t bytes, std::function<void()> task) {
    size_t number = 0;
    {
        std::lock_guard lock(m_mutex);
        const size_t free_workers = m_limits.workers - m_running;
        if (m_queue.size() >= free_workers) {
            // The task would wait: only so many may, holding so many bytes together.
            const size_t waiting = m_queue.size() - free_workers;
            if (waiting >= m_limits.queued_tasks ||
                bytes > m_limits.queued_bytes - std::min(m_queued_bytes, m_limits.queued_bytes)) {
                return false;
            }
        }
        m_queue.push_back(Queued{bytes, std::move(task)});
        m_queued_bytes += bytes;
        // Every thread runs a task, waits for one or is about to take one.
        if (m_threads.size() < std::min(m_limits.workers, m_running + m_queue.size())) {
            number = m_threads.size() + 1;
            try {
                m_threads.emplace_back(&WorkerPool::work, this, number);
            } catch (const std::system_error& error) {
                // A running worker picks the task up once it is free.
                report_fatal(std::string("unable to start a worker thread: ") + error.what());
            }
        }
    }
    m_ready.notify_one();
    return true;
}

size_t WorkerPool::threads_started() const {
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

void WorkerPool::work(size_t number) {
    set_thread_name("tarvish-" + m_limits.name + "-" + std::to_string(number));
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                return;
            }
            Queued next = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued_bytes -= next.bytes;
            ++m_running;
            task = std::move(next.task);
        }
        run_task(task);
        std::lock_guard lock(m_mutex);
        --m_running;
    }
}

void run_task(std::function<void()>& task) {
    try {
        task();
    } catch (const TaskAborted&) {
        // The task's report is written; its promise stays unsettled.
    } catch (const std::exception& error) {
        report_fatal(std::string("command task failed: ") + error.what());
    } catch (...) {
        report_fatal("command task failed with an unknown exception");
    }
    task = nullptr;
}

namespace {

// Uploads wait on peers that may never answer; the calls of the Launcher and the URL
// opener have a lane of their own so that they never wait behind them.
WorkerPool& lane_pool(Lane lane) {
    // Never destroyed: workers may still run while the process exits.
    static auto* uploads = new WorkerPool(PoolLimits{
        .workers = 8, .queued_tasks = 512, .queued_bytes = 256ull << 20, .name = "upload"});
    static auto* interactive = new WorkerPool(PoolLimits{
        .workers = 4, .queued_tasks = 64, .queued_bytes = 64ull << 20, .name = "worker"});
    return lane == Lane::Uploads ? *uploads : *interactive;
}

}  // namespace

bool spawn(Lane lane, uint64_t bytes, std::function<void()> task) {
    return lane_pool(lane).submit(bytes, std::move(task));
}

}  // namespace tarvish::shell
