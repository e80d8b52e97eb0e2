#pragma once

// The ledger's exports handed over whole or to a sink, for tests and benchmarks: the
// server streams them through ExportStream, so that none is held whole. Private to the
// ledger, so that nothing above it can come to rely on them.

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ledger/types.h"

namespace tarvish::ledger {

class Ledger;

// Exports hand their text to `sink` piece by piece, oldest transaction first; a sink
// returning false stops the export (the Result<void> is then still a success).
using Sink = std::function<bool(std::string_view)>;

// Normalised columns: date, amount, currency, second_amount, second_currency (the
// other leg of a conversion), fee, fee_currency, description, counterparty, status,
// provider, provider_id, key.
Result<void> export_csv(Ledger& ledger, const Filter& filter, const Sink& sink);
// An hledger journal: one transaction per row with its id and key as tags,
// conversions as priced postings.
Result<void> export_journal(Ledger& ledger, const Filter& filter, const Sink& sink);
// OFX 2.1.1: one bank statement per provider and currency (account
// "{provider}-{currency}"); FITID is the transaction's key.
Result<void> export_ofx(Ledger& ledger, const Filter& filter, const Sink& sink);

// The same exports collected into one text.
Result<std::string> export_csv(Ledger& ledger, const Filter& filter);
Result<std::string> export_journal(Ledger& ledger, const Filter& filter);
Result<std::string> export_ofx(Ledger& ledger, const Filter& filter);

}  // namespace tarvish::ledger
