// The stored files the ledger has not read yet, read at start-up.

#include <algorithm>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_set>

#include "core/try.h"
#include "ingest_run.h"
#include "ledger/ledger.h"
#include "report_reading.h"
#include "run_names.h"
#include "store.h"

namespace tarvish::ledger {

Result<std::vector<std::string>> unread_files(Ledger& ledger,
                                              const std::filesystem::path& data_dir) {
    std::vector<std::pair<NameInfo, std::string>> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir, error)) {
        const std::string name = entry.path().filename().string();
        std::error_code type_error;
        if (name.starts_with(".") || name.ends_with(".meta.json") ||
            !entry.is_regular_file(type_error)) {
            continue;
        }
        names.emplace_back(classify(name), name);
    }
    if (error) {
        return fail("cannot list " + data_dir.string() + ": " + error.message());
    }
    std::unordered_set<std::string> known;
    {
        auto lease = TARVISH_TRY(Lease::take(ledger));
        // A run still waiting to be read, as a crash may have left it, is read again.
        auto rows = TARVISH_TRY(lease->query("SELECT stored_name FROM runs WHERE reading = 0", {}));
        for (const Row& row : rows) {
            known.insert(as_text(row[0]));
        }
    }
    // Oldest first, so that each report finds the runs it follows.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.time_ms, a.second) < std::tie(b.first.time_ms, b.second);
    });
    std::vector<std::string> unread;
    for (auto& [info, name] : names) {
        if (!known.contains(name)) {
            unread.push_back(std::move(name));
        }
    }
    return unread;
}

Result<void> ingest_stored(Ledger& ledger, const std::filesystem::path& data_dir,
                           const std::vector<std::string>& names,
                           const std::function<bool()>& stop) {
    for (const std::string& name : names) {
        if (stop && stop()) {
            return {};
        }
        UploadRecord upload;
        upload.stored_name = name;
        upload.original_name = name;
        upload.path = data_dir / name;
        std::error_code size_error;
        upload.bytes = std::filesystem::file_size(upload.path, size_error);
        if (auto sidecar = read_file(data_dir / (name + ".meta.json"))) {
            const auto meta = nlohmann::json::parse(*sidecar, nullptr, false);
            if (meta.is_object()) {
                upload.original_name = meta.value("original", name);
                upload.received_at = meta.value("received_at", "");
            }
        }
        if (upload.received_at.empty()) {
            upload.received_at = iso_time(classify(name).time_ms).substr(0, 19) + "Z";
        }
        // A file the ledger cannot take is set aside with the reason, so that the next
        // start does not fail on it again; Re-ingest on its run's page tries it again.
        std::string reason;
        try {
            if (auto done = ingest(ledger, upload, false); !done) {
                reason = done.error();
            }
        } catch (const std::bad_alloc&) {
            reason = "out of memory";
        } catch (const std::exception& error) {
            reason = error.what();
        }
        if (!reason.empty()) {
            if (auto kept =
                    set_aside(ledger, upload, "the ledger could not read this file: " + reason);
                !kept) {
                return fail(name + ": " + reason + "; " + kept.error());
            }
        }
    }
    return {};
}

Result<void> ingest_existing(Ledger& ledger, const std::filesystem::path& data_dir) {
    auto names = TARVISH_TRY(unread_files(ledger, data_dir));
    return ingest_stored(ledger, data_dir, names, {});
}

}  // namespace tarvish::ledger
