#pragma once

// The ingest transaction: a stored file's run and rows written at once, and a run
// taken out of the ledger again.

#include <string>

#include "core/result.h"

namespace tarvish::ledger {

class Ledger;
struct UploadRecord;
struct IngestOutcome;

// Writes one stored file's run and rows; `replace` re-reads a run the ledger has.
Result<IngestOutcome> ingest(Ledger& ledger, const UploadRecord& upload, bool replace);

// Records a stored file whose ingest failed as a run without rows, holding the reason.
Result<void> set_aside(Ledger& ledger, const UploadRecord& upload, const std::string& reason);

}  // namespace tarvish::ledger
