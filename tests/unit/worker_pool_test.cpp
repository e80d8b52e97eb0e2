#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/workers.h"

namespace {

using tarvish::shell::PoolLimits;
using tarvish::shell::WorkerPool;

// Holds every task that enters it until opened.
class Gate {
public:
    void pass() {
        std::unique_lock lock(m_mutex);
        ++m_inside;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_inside;
    }
    void wait_inside(int count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_inside == count; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside = 0;
    bool m_open = false;
};

void wait_for(const std::atomic<int>& counter, int value) {
    while (counter.load() != value) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(WorkerPool, SubmittersRacingGetExactlyTheWorkersAndTheQueue) {
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<int> accepted{0};
    {
        WorkerPool pool(PoolLimits{.workers = 3, .queued_tasks = 5, .queued_bytes = 1000});
        // The first three hold every worker, so the count of what waits is exact.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(pool.submit(1, [&] {
                gate.pass();
                ++ran;
            }));
        }
        gate.wait_inside(3);
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&] {
                for (int i = 0; i < 25; ++i) {
                    if (pool.submit(1, [&] { ++ran; })) {
                        ++accepted;
                    }
                }
            });
        }
        for (auto& submitter : submitters) {
            submitter.join();
        }
        EXPECT_EQ(accepted.load(), 5);
        EXPECT_EQ(pool.threads_started(), 3u);
        gate.open();
        wait_for(ran, 8);
        // Once the queue has drained, new tasks are taken again.
        EXPECT_TRUE(pool.submit(1, [&] { ++ran; }));
        wait_for(ran, 9);
        EXPECT_EQ(pool.threads_started(), 3u);
    }
    EXPECT_EQ(ran.load(), 9);
}

TEST(WorkerPool, WaitingTasksShareAByteBudget) {
    Gate gate;
    std::atomic<int> ran{0};
    WorkerPool pool(PoolLimits{.workers = 1, .queued_tasks = 100, .queued_bytes = 100});
    // A running task holds no queue bytes, however large its argument.
    ASSERT_TRUE(pool.submit(1 << 30, [&] {
        gate.pass();
        ++ran;
    }));
    gate.wait_inside(1);
    const struct {
        uint64_t bytes;
        bool accepted;
    } steps[] = {{60, true}, {41, false}, {40, true}, {1, false}, {0, true}};
    for (const auto& step : steps) {
        EXPECT_EQ(pool.submit(step.bytes, [&] { ++ran; }), step.accepted) << step.bytes;
    }
    gate.open();
    wait_for(ran, 4);
    EXPECT_TRUE(pool.submit(100, [&] { ++ran; }));
    wait_for(ran, 5);
}

TEST(WorkerPool, AFailingTaskLeavesItsWorkerServing) {
    std::atomic<int> ran{0};
    WorkerPool pool(PoolLimits{.workers = 1, .queued_tasks = 10, .queued_bytes = 10});
    ASSERT_TRUE(pool.submit(0, [] { throw std::runtime_error("task defect"); }));
    ASSERT_TRUE(pool.submit(0, [&] { ++ran; }));
    wait_for(ran, 1);
}

}  // namespace
