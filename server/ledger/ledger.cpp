// Opening the ledger: its backend, its database and its schema.

#include "ledger/ledger.h"

#include "core/try.h"
#include "store.h"

namespace tarvish::ledger {

void LedgerDeleter::operator()(Ledger* ledger) const {
    delete ledger;
}

Result<LedgerPtr> open_ledger(const std::string& database, const std::filesystem::path& data_dir) {
    LedgerPtr ledger(new Ledger);
    ledger->data_dir = data_dir;
    if (database.empty()) {
        ledger->backend = Backend::sqlite;
        // A leading dot keeps the database and its WAL out of reach of upload names,
        // which never start with one.
        ledger->target = (data_dir / ".ledger.sqlite3").string();
    } else if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
        ledger->backend = Backend::postgresql;
        ledger->target = database;
    } else {
        return fail(
            "the database must be empty (SQLite in the data directory) or a "
            "postgresql:// connection string");
    }
    auto lease = TARVISH_TRY(Lease::take(*ledger));
    TARVISH_TRY(migrate(*lease));
    return ledger;
}

}  // namespace tarvish::ledger
