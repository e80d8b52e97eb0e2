// Reading a stored transactions file into the ledger in chunks of bounded size, inside
// the caller's transaction, so that memory does not grow with the file's length.

#include "ingest_file.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batches.h"
#include "core/try.h"
#include "layouts.h"
#include "store_rows.h"

namespace tarvish::ledger {
namespace {

namespace fs = std::filesystem;

// A chunk ends at this many rows or once its rows' columns hold this many bytes.
constexpr size_t kChunkRows = 2048;
constexpr size_t kChunkBytes = size_t{4} << 20;

// What a first reading of the whole file tells before any row is stored.
struct Survey {
    int64_t records = 0;  // after the header
    size_t width = 0;     // fields of the widest record after the header
    size_t last_fields = 0;
    int64_t last_line = 0;
    bool ends_with_line_break = true;
    // The first line the CSV reader cannot read, which comes before any fault of a
    // row's meaning: the whole file is read as CSV before its rows mean anything.
    std::optional<CsvError> csv_error;
};

// Fails only when the file is not UTF-8 without NUL, which is its first fault wherever
// it lies.
std::expected<Survey, CsvError> survey(const fs::path& path) {
    auto reader = TARVISH_TRY(CsvReader::open_file(path));
    Survey survey;
    CsvRecord record;
    for (bool header = true;; header = false) {
        auto more = reader.next(record);
        if (!more) {
            survey.csv_error = more.error();
            TARVISH_TRY(reader.check_rest());
            break;
        }
        if (!*more) {
            break;
        }
        if (!header) {
            ++survey.records;
            survey.width = std::max(survey.width, record.fields.size());
            survey.last_fields = record.fields.size();
            survey.last_line = record.line;
        }
    }
    survey.ends_with_line_break = reader.ends_with_line_break();
    return survey;
}

// The tables that hold what the file's earlier chunks showed: each row with a provider
// id, grouped by the transaction it belongs to (`grp`, its rows numbered by `member`),
// and how often each content without an id came.
Result<void> make_scratch(Connection& connection) {
    // SQLite keeps each table in the order of its key alone, as one tree to write.
    const std::string by_key = connection.backend() == Backend::sqlite ? " WITHOUT ROWID" : "";
    return connection.script(
        "CREATE TEMP TABLE IF NOT EXISTS ingest_ids (provider_id TEXT NOT NULL, grp BIGINT NOT "
        "NULL, member BIGINT NOT NULL, tx_key TEXT NOT NULL, values_digest TEXT NOT NULL, "
        "currency TEXT, units BIGINT, scale BIGINT, has_second INTEGER NOT NULL, PRIMARY KEY "
        "(provider_id, grp, member))" +
        by_key +
        "; CREATE TEMP TABLE IF NOT EXISTS ingest_hashes (digest TEXT PRIMARY KEY, seen BIGINT "
        "NOT NULL)" +
        by_key + "; DELETE FROM ingest_ids; DELETE FROM ingest_hashes");
}

Result<void> drop_scratch(Connection& connection) {
    const std::string schema = connection.backend() == Backend::sqlite ? "temp." : "pg_temp.";
    return connection.script("DROP TABLE IF EXISTS " + schema +
                             "ingest_ids; DROP TABLE IF EXISTS " + schema + "ingest_hashes");
}

// A chunk of rows as read, before and after keying.
struct Chunk {
    std::vector<ParsedRow> rows;
    // Per row: the digest of its content (no provider id) or of its values (with one).
    std::vector<std::string> digests;
    size_t bytes = 0;
    void clear() {
        rows.clear();
        digests.clear();
        bytes = 0;
    }
};

void bind_first_row(const ParsedRow& row, const std::string& digest, std::vector<Param>& params) {
    params.push_back(Param::of(row.provider_id));
    params.push_back(Param::of(row.key));
    params.push_back(Param::of(digest));
    if (row.amount) {
        params.push_back(Param::of(row.amount->currency));
        params.push_back(Param::of(row.amount->amount.units));
        params.push_back(Param::of(static_cast<int64_t>(row.amount->amount.scale)));
    } else {
        params.insert(params.end(), 3, Param::null());
    }
    params.push_back(Param::of(static_cast<int64_t>(row.second ? 1 : 0)));
}

// The key of a row whose provider id came before in the file, or nullopt when it
// repeats an earlier row exactly. The rules are those of the whole-file parse.
Result<std::optional<std::string>> repeated_id_key(Connection& connection, const ParsedRow& row,
                                                   const std::string& digest) {
    const Param id = Param::of(row.provider_id);
    const std::array<Param, 2> same_values = {id, Param::of(digest)};
    if (!TARVISH_TRY(connection.query(
                         "SELECT 1 FROM ingest_ids WHERE provider_id = ? AND values_digest = ? "
                         "LIMIT 1",
                         same_values))
             .empty()) {
        return std::optional<std::string>();
    }
    std::vector<Row> group;
    if (row.amount) {
        // The same amount again is the same transaction in a later state (a pending
        // transfer completes or is cancelled): its last row holds that state.
        const std::array<Param, 4> same_amount = {
            id, Param::of(row.amount->currency), Param::of(row.amount->amount.units),
            Param::of(static_cast<int64_t>(row.amount->amount.scale))};
        group = TARVISH_TRY(connection.query(
            "SELECT grp, tx_key FROM ingest_ids WHERE provider_id = ? AND member = 1 AND "
            "currency = ? AND units = ? AND scale = ? ORDER BY grp LIMIT 1",
            same_amount));
        // Balance statements list each currency's side of a conversion on its own line.
        if (group.empty() && !row.second) {
            const std::array<Param, 2> other_leg = {id, Param::of(row.amount->currency)};
            group = TARVISH_TRY(connection.query(
                "SELECT i.grp, i.tx_key FROM ingest_ids i WHERE i.provider_id = ? AND i.member = "
                "1 AND i.currency IS NOT NULL AND i.has_second = 0 AND i.currency <> ? AND NOT "
                "EXISTS (SELECT 1 FROM ingest_ids m WHERE m.provider_id = i.provider_id AND "
                "m.grp = i.grp AND m.member = 2) ORDER BY i.grp LIMIT 1",
                other_leg));
        }
    }
    if (!group.empty()) {
        const std::string key = as_text(group.front()[1]);
        const Param grp = Param::of(as_int(group.front()[0]));
        const std::array<Param, 6> member = {id, grp, Param::of(key), Param::of(digest), id, grp};
        TARVISH_TRY(connection.query(
            "INSERT INTO ingest_ids (provider_id, grp, member, tx_key, values_digest, currency, "
            "units, scale, has_second) SELECT CAST(? AS TEXT), CAST(? AS BIGINT), MAX(member) + "
            "1, CAST(? AS TEXT), CAST(? AS TEXT), NULL, NULL, NULL, 0 FROM ingest_ids WHERE "
            "provider_id = ? AND grp = ?",
            member));
        return std::optional<std::string>(key);
    }
    // Another transaction under the same id.
    const std::array<Param, 1> by_id = {id};
    const auto last = TARVISH_TRY(
        connection.query("SELECT MAX(grp) FROM ingest_ids WHERE provider_id = ?", by_id));
    const int64_t number = as_int(last.front()[0]) + 1;
    ParsedRow first = row;
    first.key = "id:" + row.provider_id + "#" + std::to_string(number);
    std::vector<Param> params;
    bind_first_row(first, digest, params);
    params.insert(params.begin() + 1, Param::of(number));
    TARVISH_TRY(connection.query(
        "INSERT INTO ingest_ids (provider_id, grp, tx_key, values_digest, currency, units, "
        "scale, has_second, member) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)",
        params));
    return std::optional<std::string>(first.key);
}

// Keys the chunk's rows as the whole-file parse would, and takes out the rows that
// repeat an earlier row exactly (counted in `counts`).
Result<void> key_rows(Connection& connection, Chunk& chunk, FileCounts& counts) {
    // Rows without an id: the occurrence of their content within the file.
    std::unordered_map<std::string_view, int64_t> seen;
    for (size_t i = 0; i < chunk.rows.size(); ++i) {
        if (chunk.rows[i].provider_id.empty()) {
            seen.emplace(chunk.digests[i], 0);
        }
    }
    std::vector<std::string_view> digests;
    digests.reserve(seen.size());
    for (const auto& [digest, count] : seen) {
        digests.push_back(digest);
    }
    TARVISH_TRY(batched(
        connection, digests.size(), kBatchSizes.back(),
        "SELECT digest, seen FROM ingest_hashes WHERE digest IN (", "?", ")",
        [&](size_t i, std::vector<Param>& params) { params.push_back(Param::of(digests[i])); },
        [&](const std::vector<Row>& found) -> Result<void> {
            for (const Row& row : found) {
                if (auto at = seen.find(as_text(row[0])); at != seen.end()) {
                    at->second = as_int(row[1]);
                }
            }
            return {};
        }));
    for (size_t i = 0; i < chunk.rows.size(); ++i) {
        if (chunk.rows[i].provider_id.empty()) {
            chunk.rows[i].key = "hash:" + chunk.digests[i] + ":" +
                                std::to_string(++seen.find(chunk.digests[i])->second);
        }
    }
    TARVISH_TRY(batched(
        connection, digests.size(), kBatchSizes.back(),
        "INSERT INTO ingest_hashes (digest, seen) VALUES ", "(?, ?)",
        " ON CONFLICT (digest) DO UPDATE SET seen = excluded.seen",
        [&](size_t i, std::vector<Param>& params) {
            params.push_back(Param::of(digests[i]));
            params.push_back(Param::of(seen.find(digests[i])->second));
        },
        nullptr, Fill::split));

    // Rows with an id: most ids come once, which the chunk asks about all at once; a
    // row whose id came before is keyed against the rows of that id.
    std::unordered_set<std::string_view> asked;
    for (const ParsedRow& row : chunk.rows) {
        if (!row.provider_id.empty()) {
            asked.insert(row.provider_id);
        }
    }
    std::vector<std::string_view> ids(asked.begin(), asked.end());
    std::unordered_set<std::string> known;
    TARVISH_TRY(batched(
        connection, ids.size(), kBatchSizes.back(),
        "SELECT DISTINCT provider_id FROM ingest_ids WHERE provider_id IN (", "?", ")",
        [&](size_t i, std::vector<Param>& params) { params.push_back(Param::of(ids[i])); },
        [&](const std::vector<Row>& found) -> Result<void> {
            for (const Row& row : found) {
                known.insert(as_text(row[0]));
            }
            return {};
        }));
    std::unordered_set<std::string_view> first_here;
    std::vector<size_t> pending;
    const auto record_pending = [&]() -> Result<void> {
        TARVISH_TRY(batched(
            connection, pending.size(), kBatchSizes.back(),
            "INSERT INTO ingest_ids (provider_id, tx_key, values_digest, currency, units, scale, "
            "has_second, grp, member) VALUES ",
            "(?, ?, ?, ?, ?, ?, ?, 1, 1)", "",
            [&](size_t p, std::vector<Param>& params) {
                bind_first_row(chunk.rows[pending[p]], chunk.digests[pending[p]], params);
            },
            nullptr, Fill::split));
        pending.clear();
        return {};
    };
    std::vector<bool> merged(chunk.rows.size());
    for (size_t i = 0; i < chunk.rows.size(); ++i) {
        ParsedRow& row = chunk.rows[i];
        if (row.provider_id.empty()) {
            continue;
        }
        if (!known.contains(row.provider_id) && first_here.insert(row.provider_id).second) {
            row.key = "id:" + row.provider_id;
            pending.push_back(i);
            continue;
        }
        TARVISH_TRY(record_pending());
        const auto key = TARVISH_TRY(repeated_id_key(connection, row, chunk.digests[i]));
        if (!key) {
            merged[i] = true;
            ++counts.merged;
            counts.first_merged_line =
                counts.first_merged_line ? counts.first_merged_line : row.line;
            continue;
        }
        row.key = *key;
    }
    TARVISH_TRY(record_pending());
    if (std::find(merged.begin(), merged.end(), true) != merged.end()) {
        size_t kept = 0;
        for (size_t i = 0; i < chunk.rows.size(); ++i) {
            if (!merged[i]) {
                if (kept != i) {
                    chunk.rows[kept] = std::move(chunk.rows[i]);
                }
                ++kept;
            }
        }
        chunk.rows.resize(kept);
    }
    return {};
}

}  // namespace

std::expected<FileCounts, IngestError> ingest_file(Connection& connection, const fs::path& path,
                                                   const FileRun& run) {
    const Survey surveyed = TARVISH_TRY(survey(path));
    auto reader = TARVISH_TRY(CsvReader::open_file(path));
    CsvRecord record;
    if (!TARVISH_TRY(reader.next(record))) {
        return std::unexpected(CsvError{"the file has no header line", 1});
    }
    const Layout layout = TARVISH_TRY(Layout::of(record.fields));
    FileCounts counts;
    counts.layout = layout.name();
    ColumnKeys keys(layout.names());
    TARVISH_TRY(make_scratch(connection));
    auto state =
        TARVISH_TRY(begin_store(connection, run.run_id, run.run_ms, run.provider, layout.name(),
                                keys.joined(surveyed.width), surveyed.records));
    Chunk chunk;
    chunk.rows.reserve(kChunkRows);
    chunk.digests.reserve(kChunkRows);
    for (bool end = false; !end;) {
        chunk.clear();
        while (chunk.rows.size() < kChunkRows && chunk.bytes < kChunkBytes) {
            if (!TARVISH_TRY(reader.next(record))) {
                end = true;
                break;
            }
            auto row = layout.row(record);
            if (!row) {
                return std::unexpected(surveyed.csv_error.value_or(row.error()));
            }
            TARVISH_TRY(check_currencies(*row));
            chunk.digests.push_back(row->provider_id.empty() ? content_digest(*row, keys, record)
                                                             : short_digest_hex(row->column_values));
            chunk.bytes += row->column_values.size() + row->search_text.size() +
                           row->description.size() + row->counterparty.size();
            chunk.rows.push_back(std::move(*row));
        }
        counts.total += static_cast<int64_t>(chunk.rows.size());
        TARVISH_TRY(key_rows(connection, chunk, counts));
        TARVISH_TRY(store_chunk(connection, state, chunk.rows));
        if (run.rows_read) {
            run.rows_read->store(counts.total, std::memory_order_relaxed);
        }
    }
    TARVISH_TRY(check_last_line(reader.ends_with_line_break(), surveyed.last_line,
                                surveyed.last_fields, layout.names().size()));
    const Counts stored = TARVISH_TRY(finish_store(connection, state));
    TARVISH_TRY(drop_scratch(connection));
    counts.fresh = stored.fresh;
    counts.known = stored.known;
    return counts;
}

}  // namespace tarvish::ledger
