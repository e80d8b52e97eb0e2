#pragma once

// A ledger export read piece by piece, so that its reader can send each piece before the
// next is read: memory stays that of one batch of transactions whatever the ledger's size.

#include <memory>
#include <string>

#include "core/result.h"
#include "ledger/types.h"

namespace tarvish::ledger {

class Ledger;

enum class ExportFormat {
    // Normalised columns: date, amount, currency, second_amount, second_currency (the
    // other leg of a conversion), fee, fee_currency, description, counterparty, status,
    // provider, provider_id, key.
    csv,
    // An hledger journal: one transaction per row with its id and key as tags,
    // conversions as priced postings.
    journal,
    // OFX 2.1.1: one bank statement per provider and currency (account
    // "{provider}-{currency}"); FITID is the transaction's key.
    ofx,
};

struct ExportCursor;

class ExportStream {
public:
    // Checks the filter; reads nothing yet.
    static Result<ExportStream> open(Ledger& ledger, ExportFormat format, const Filter& filter);

    ExportStream(ExportStream&& other) noexcept;
    ExportStream& operator=(ExportStream&& other) noexcept;
    ~ExportStream();

    // The next piece of the export, or an empty text once it has ended. The first piece
    // holds the first batch read from the database, so that a ledger that cannot be read
    // fails here before anything has been sent. Each call takes a pooled connection for
    // its own queries only and holds no transaction between calls.
    Result<std::string> next();

private:
    explicit ExportStream(std::unique_ptr<ExportCursor> cursor);
    std::unique_ptr<ExportCursor> m_cursor;
};

}  // namespace tarvish::ledger
