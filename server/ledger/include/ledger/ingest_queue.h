#pragma once

// Uploads read into the ledger one after another, in order of arrival, by a thread of
// their own: an upload is answered once its bytes are stored, not once they are read.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "ledger/types.h"

namespace tarvish::ledger {

class Ledger;

class IngestQueue {
public:
    IngestQueue(Ledger& ledger, std::filesystem::path data_dir);
    // Stops after the file being read; the files still waiting keep runs that say so,
    // and the next start reads them.
    ~IngestQueue();
    IngestQueue(const IngestQueue&) = delete;
    IngestQueue& operator=(const IngestQueue&) = delete;

    // Queues the reading of a stored file. Its run is recorded as waiting by the queue's
    // own thread, between two readings, so that an upload is never held up by one.
    void add(UploadRecord upload);

private:
    void work();

    Ledger& m_ledger;
    std::filesystem::path m_data_dir;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<UploadRecord> m_waiting;
    size_t m_noted = 0;  // the waiting files whose runs are recorded
    bool m_stopping = false;
    std::thread m_worker;
};

}  // namespace tarvish::ledger
