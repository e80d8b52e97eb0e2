/*
 * Defines the ledger's entry points over an empty ledger type. The operations that return a Result
 * or a Status answer with a failure at once and read none of their arguments, so callers have to
 * take their error path. Opening fails as well and hands out no ledger. The backend name is a
 * constant that does not depend on the ledger passed in.
 */
#include "ledger.h"

namespace tarvish::ledger {

// Has no state. The full definition has to stand before the deleter, because delete needs a
// complete type.
class Ledger {};

// Deleting a null pointer does nothing, so an empty pointer is fine here.
void LedgerDeleter::operator()(Ledger* ledger) const { delete ledger; }

Result<LedgerPtr> open_ledger(const std::string&, const std::filesystem::path&) {
    return fail("ledger: not built yet");
}
std::string backend_name(const Ledger&) { return "sqlite"; }
Result<IngestOutcome> ingest_upload(Ledger&, const UploadRecord&) { return fail("not built yet"); }
Status ingest_existing(Ledger&, const std::filesystem::path&) { return fail("not built yet"); }
Result<IngestOutcome> reingest_run(Ledger&, int64_t) { return fail("not built yet"); }
Status remove_run(Ledger&, int64_t) { return fail("not built yet"); }
Result<RunList> list_runs(Ledger&, const Page&) { return fail("not built yet"); }
Result<RunDetail> get_run(Ledger&, int64_t) { return fail("not built yet"); }
Result<TransactionPage> query_transactions(Ledger&, const Filter&, const Page&) {
    return fail("not built yet");
}
Result<std::vector<CurrencyTotal>> totals(Ledger&, const Filter&) { return fail("not built yet"); }
Status export_csv(Ledger&, const Filter&, const Sink&) { return fail("not built yet"); }
Status export_journal(Ledger&, const Filter&, const Sink&) { return fail("not built yet"); }
Status export_ofx(Ledger&, const Filter&, const Sink&) { return fail("not built yet"); }
Result<std::string> export_json(Ledger&, const Filter&, const Page&) {
    return fail("not built yet");
}
Result<std::string> export_csv(Ledger&, const Filter&) { return fail("not built yet"); }
Result<std::string> export_journal(Ledger&, const Filter&) { return fail("not built yet"); }
Result<std::string> export_ofx(Ledger&, const Filter&) { return fail("not built yet"); }

}  // namespace tarvish::ledger
