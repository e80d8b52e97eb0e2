// Uploads read into the ledger one after another, in order of arrival.

#include "ledger/ingest_queue.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "ledger/ledger.h"

namespace tarvish::ledger {

IngestQueue::IngestQueue(Ledger& ledger, std::filesystem::path data_dir)
    : m_ledger(ledger), m_data_dir(std::move(data_dir)), m_worker([this] { work(); }) {}

IngestQueue::~IngestQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_worker.join();
}

void IngestQueue::add(UploadRecord upload) {
    // While no reading holds the ledger, the run is recorded before the answer, so that
    // the Runs list shows it at once; otherwise the queue records it after that reading.
    bool noted = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting.empty()) {
            auto tried = try_note_upload(m_ledger, upload);
            noted = tried && *tried;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        if (noted && m_noted == m_waiting.size()) {
            ++m_noted;
        }
        m_waiting.push_back(std::move(upload));
    }
    m_changed.notify_one();
}

void IngestQueue::work() {
    for (;;) {
        std::vector<UploadRecord> unnoted;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || !m_waiting.empty(); });
            if (m_stopping) {
                return;
            }
            unnoted.assign(m_waiting.begin() + static_cast<std::ptrdiff_t>(m_noted),
                           m_waiting.end());
            m_noted = m_waiting.size();
        }
        // Every file waiting has a run that says so before the next reading begins.
        for (const UploadRecord& upload : unnoted) {
            if (auto noted = note_upload(m_ledger, upload); !noted) {
                std::fprintf(stderr, "ledger error: %s\n", noted.error().c_str());
            }
        }
        std::string name;
        {
            std::lock_guard lock(m_mutex);
            name = m_waiting.front().stored_name;
            m_waiting.pop_front();
            --m_noted;
        }
        // A file the ledger cannot take is set aside with the reason, as at start-up; no
        // failure of one file stops the queue.
        try {
            const auto read = ingest_stored(m_ledger, m_data_dir, {name}, [&] {
                std::lock_guard lock(m_mutex);
                return m_stopping;
            });
            if (!read) {
                std::fprintf(stderr, "ledger error: %s\n", read.error().c_str());
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ledger error: %s\n", error.what());
        }
    }
}

}  // namespace tarvish::ledger
