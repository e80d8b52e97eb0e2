/*
 * Turns the ledger's transactions into CSV, hledger journal, OFX and JSON text. The first three
 * are produced in pieces: ExportStream::open compiles the filter into a cursor, and each call of
 * next() hands that cursor to next_rows or next_ofx, which reads batches until it has some text to
 * return. The cursor carries all state between calls, namely the stage, the position in the result
 * and, for OFX, the current statement with its running balance. An empty piece means the end, so
 * the producers must not return one earlier. The sink and whole-text exports are loops over the
 * same stream, while JSON is a single page built in one go.
 */
#include <time.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/try.h"
#include "decimal.h"
#include "exports_for_tests.h"
#include "ledger/export_stream.h"
#include "ledger/ledger.h"
#include "queries.h"
#include "store.h"

namespace tarvish::ledger {
namespace {

// Quotes a field only when it must be: a comma, a quote or a line break would break the row, and
// some readers trim outer blanks. Quotes inside are doubled, so a"b becomes "a""b".
std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos &&
        (value.empty() || (value.front() != ' ' && value.back() != ' '))) {
        return std::string(value);
    }
    std::string out = "\"";
    for (const char c : value) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

// A text cell a spreadsheet would take for a formula gets a leading apostrophe, as OWASP
// advises against CSV injection; a number column keeps a number as it is.
std::string csv_cell(std::string_view value, bool number) {
    // The number flag alone exempts nothing: the value must also parse as a decimal. So "-3.50" in
    // the amount column stays a number, the same text as a description becomes '-3.50, and "-x" in
    // the amount column gets the apostrophe too.
    if (value.empty() || (number && parse_decimal(value))) {
        return csv_field(value);
    }
    const char first = value.front();
    if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
        first == '\r') {
        return csv_field("'" + std::string(value));
    }
    return csv_field(value);
}

// One line of free text: line breaks and tabs become blanks.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
    }
    return out;
}

// An account name part: lower-case letters, digits and "-" only.
std::string account_part(std::string_view text, std::string_view fallback) {
    // Other characters are dropped rather than replaced, so "My Bank" becomes "mybank", and names
    // that differ only in dropped characters or case share an account. Underscores are kept as
    // well. The fallback keeps the account path from having an empty part.
    std::string out;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += c;
        }
    }
    return out.empty() ? std::string(fallback) : out;
}

// A commodity of letters stands bare; anything else is quoted.
std::string journal_amount(std::string_view amount, std::string_view currency) {
    if (currency.empty()) {
        return std::string(amount);
    }
    bool letters = true;
    for (const char c : currency) {
        letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    }
    if (letters) {
        return std::string(amount) + " " + std::string(currency);
    }
    // Characters that would close the quotes, end the line or start a comment are left out of the
    // commodity name.
    std::string quoted = "\"";
    for (const char c : currency) {
        if (c != '"' && c != '\r' && c != '\n' && c != ';') {
            quoted += c;
        }
    }
    return std::string(amount) + " " + quoted + "\"";
}

// A text that does not parse counts as a default Decimal, so callers can test the sign of a field
// without an error path of their own.
Decimal decimal_of(std::string_view text) {
    return parse_decimal(text).value_or(Decimal{});
}

// Writes one transaction as a journal entry that hledger can balance. Two legs of opposite sign in
// different currencies become a priced conversion; everything else lists its postings and ends in
// an account without an amount, which hledger fills in. The caller passes only transactions with a
// date and at least one posting.
std::string journal_entry(const Transaction& t) {
    // Free text must not end the description early: ";" starts a comment there.
    std::string description = one_line(t.description);
    for (char& c : description) {
        if (c == ';') {
            c = ',';
        }
    }
    // A leading "*" or "!" would be read as a cleared or pending mark and "(" as a code:
    // an empty code before such a description leaves it as it is.
    const size_t first = description.find_first_not_of(' ');
    if (first != std::string::npos &&
        (description[first] == '*' || description[first] == '!' || description[first] == '(')) {
        description = "() " + description;
    }
    std::string out = t.date + " " + description + "\n";
    // The tags sit in indented comment lines, so a line break inside a value would turn its
    // remainder into a posting; one_line prevents that.
    if (!t.provider_id.empty()) {
        out += "    ; id:" + one_line(t.provider_id) + "\n";
    }
    out += "    ; key:" + one_line(t.key) + "\n";
    if (!t.status.empty()) {
        out += "    ; status:" + one_line(t.status) + "\n";
    }
    const std::string provider = account_part(t.provider, "provider");
    const auto account = [&](const std::string& currency) {
        return "assets:" + provider + ":" + account_part(currency, "unknown");
    };
    const Decimal fee = decimal_of(t.fee);
    const bool has_fee = fee.units != 0 && !t.fee_currency.empty();
    if (t.postings.size() == 2 && t.postings[0].currency != t.postings[1].currency) {
        const Posting* paid = &t.postings[0];
        const Posting* got = &t.postings[1];
        // The legs may come in either order. After this swap a proper conversion has the negative
        // leg in paid and the positive one in got; the check below turns away pairs where that
        // does not hold, such as two positive legs, and they are written as plain postings.
        if (decimal_of(paid->amount).units > 0) {
            std::swap(paid, got);
        }
        const Decimal paid_amount = decimal_of(paid->amount);
        const Decimal got_amount = decimal_of(got->amount);
        if (paid_amount.units < 0 && got_amount.units > 0) {
            // The price is what the bought side cost: the amount paid without its fee.
            Decimal price = negate(paid_amount);
            bool fee_posting = false;
            // For -100 EUR paid, 110 USD received and a fee of 1 EUR, the price is 99 EUR and the
            // fee gets its own posting: 99 + 1 - 100 = 0, so the entry balances. If the
            // subtraction fails or leaves nothing positive, the price stays the full 100 and no
            // fee is posted, which balances too. A fee in another currency than the paid one is
            // not posted here, as it is not part of that sum.
            if (has_fee && t.fee_currency == paid->currency) {
                if (const auto net = add(price, negate(fee)); net && net->units > 0) {
                    price = *net;
                    fee_posting = true;
                }
            }
            // The account and the amount need at least two blanks between them, or hledger reads
            // the amount as part of the account name. "@@" gives the total price, not the price
            // per unit, so no rate has to be divided out and rounded.
            out += "    " + account(got->currency) + "  " +
                   journal_amount(got->amount, got->currency) + " @@ " +
                   journal_amount(format_decimal(price), paid->currency) + "\n";
            if (fee_posting) {
                out += "    expenses:fees  " + journal_amount(t.fee, t.fee_currency) + "\n";
            }
            out += "    " + account(paid->currency) + "  " +
                   journal_amount(paid->amount, paid->currency) + "\n\n";
            return out;
        }
    }
    bool negative = false;
    for (const Posting& posting : t.postings) {
        out += "    " + account(posting.currency) + "  " +
               journal_amount(posting.amount, posting.currency) + "\n";
        negative = negative || decimal_of(posting.amount).units < 0;
    }
    // With a single posting of -20 EUR and a fee of 0.50 EUR, the fee takes 0.50 and hledger
    // infers the other 19.50 for expenses:unknown.
    if (t.postings.size() == 1 && has_fee && t.fee_currency == t.postings[0].currency) {
        out += "    expenses:fees  " + journal_amount(t.fee, t.fee_currency) + "\n";
    }
    // The last account has no amount, so it absorbs whatever the postings leave over. The sign of
    // a lone posting picks expenses or income, with zero counted as income. Several postings go
    // against equity:conversion, whatever their signs.
    out += t.postings.size() == 1
               ? (negative ? "    expenses:unknown\n\n" : "    income:unknown\n\n")
               : "    equity:conversion\n\n";
    return out;
}

// Prepares free text for an OFX element. The limit counts bytes before escaping, because cutting
// afterwards could split an entity such as &amp;amp; in the middle.
std::string xml_text(std::string_view text, size_t max_bytes) {
    std::string cut(text.substr(0, std::min(text.size(), max_bytes)));
    // Never split a UTF-8 sequence.
    if (cut.size() < text.size()) {
        // The first byte left out decides: if it is a continuation byte, the cut fell inside a
        // character. For the bytes 61 C3 A9 and a limit of 2, A9 is left out, so C3 is dropped as
        // well; C3 is then the first byte left out and starts a character, so the loop stops with
        // 61.
        while (!cut.empty() && (static_cast<uint8_t>(text[cut.size()]) & 0xC0) == 0x80) {
            cut.pop_back();
        }
    }
    std::string kept;
    for (size_t i = 0; i < cut.size(); ++i) {
        const char c = cut[i];
        // XML 1.0 has no place for other control characters, nor for U+FFFE and U+FFFF.
        if (static_cast<uint8_t>(c) < 0x20 && c != '\r' && c != '\n' && c != '\t') {
            continue;
        }
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8, and the mask 0xFE lets one
        // comparison match both last bytes. Adding 2 here and 1 in the loop header skips the whole
        // sequence.
        if (static_cast<uint8_t>(c) == 0xEF && i + 2 < cut.size() &&
            static_cast<uint8_t>(cut[i + 1]) == 0xBF &&
            (static_cast<uint8_t>(cut[i + 2]) & 0xFE) == 0xBE) {
            i += 2;
            continue;
        }
        kept += c == '\r' || c == '\n' || c == '\t' ? ' ' : c;
    }
    // Element content: quotes stay as they are.
    return escape_markup(kept, false);
}

// Noon, so that no reader's time zone moves the day.
std::string ofx_date(std::string_view date) {
    std::string out;
    for (const char c : date) {
        if (c != '-') {
            out += c;
        }
    }
    return out + "120000";
}

// CURDEF takes a three-letter ISO 4217 code, and XXX is the code for no currency. "eur" becomes
// "EUR", while "USDT" fails on its length. The size is in bytes, so a lone euro sign has size 3
// and is turned away by the letter check instead.
std::string ofx_currency(std::string_view currency) {
    if (currency.size() != 3) {
        return "XXX";
    }
    std::string out;
    for (char c : currency) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c < 'A' || c > 'Z') {
            return "XXX";
        }
        out += c;
    }
    return out;
}

// The current time in UTC as 14 digits. OFX reads a time without a zone as GMT, so local time
// would be wrong here.
std::string now_ofx() {
    const time_t now = ::time(nullptr);
    struct tm parts {};
    ::gmtime_r(&now, &parts);
    char text[32];
    ::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
    return text;
}

// Runs a sink export and gathers its pieces. The sink accepts each piece, so only the end of the
// export or an error stops it; on an error the text gathered so far is discarded.
Result<std::string> collect(const std::function<Result<void>(const Sink&)>& run) {
    std::string out;
    TARVISH_TRY(run([&](std::string_view part) {
        out.append(part);
        return true;
    }));
    return out;
}

// The names must stay in the order of the fields array in csv_line, which has no other link to
// them.
constexpr std::string_view kCsvHeader =
    "date,amount,currency,second_amount,second_currency,fee,fee_currency,description,"
    "counterparty,status,provider,provider_id,key\r\n";

// The decimal-mark directive makes hledger read "1.000" as one, not as a thousand.
constexpr std::string_view kJournalHeader =
    "; The ledger of tarvish-upload-server, one transaction per provider "
    "transaction.\ndecimal-mark .\n\n";

constexpr std::string_view kOfxEnd = "</BANKMSGSRSV1>\n</OFX>\n";

// The second amount and currency are filled only for exactly two postings; with any other number
// both columns stay empty. The fields are views into the transaction, so no text is copied before
// it is escaped.
std::string csv_line(const Transaction& t) {
    const bool second = t.postings.size() == 2;
    const std::array<std::string_view, 13> fields = {
        t.date,
        t.amount,
        t.currency,
        second ? std::string_view(t.postings[1].amount) : "",
        second ? std::string_view(t.postings[1].currency) : "",
        t.fee,
        t.fee_currency,
        t.description,
        t.counterparty,
        t.status,
        t.provider,
        t.provider_id,
        t.key};
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        // Amount, second amount and fee are the number columns.
        text += csv_cell(fields[i], i == 1 || i == 3 || i == 5);
    }
    text += "\r\n";
    return text;
}

// Opens the OFX and BANKMSGSRSV1 elements that kOfxEnd closes.
std::string ofx_head(const std::string& now) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
           "<?OFX OFXHEADER=\"200\" VERSION=\"211\" SECURITY=\"NONE\" OLDFILEUID=\"NONE\" "
           "NEWFILEUID=\"NONE\"?>\n"
           "<OFX>\n<SIGNONMSGSRSV1><SONRS><STATUS><CODE>0</CODE><SEVERITY>INFO</SEVERITY></STATUS>"
           "<DTSERVER>" +
           now + "</DTSERVER><LANGUAGE>ENG</LANGUAGE></SONRS></SIGNONMSGSRSV1>\n<BANKMSGSRSV1>\n";
}

// Leaves STMTTRNRS, STMTRS and BANKTRANLIST open for the items; statement_tail closes them. The
// account id uses the currency as the ledger has it, not the XXX that ofx_currency may give, so
// unusual currencies of one provider can still have different ids within the 22 bytes OFX allows.
std::string statement_head(size_t number, const Statement& statement) {
    return "<STMTTRNRS><TRNUID>" + std::to_string(number) +
           "</TRNUID><STATUS><CODE>0</CODE><SEVERITY>INFO</SEVERITY></STATUS>\n<STMTRS>"
           "<CURDEF>" +
           ofx_currency(statement.currency) +
           "</CURDEF><BANKACCTFROM><BANKID>tarvish</BANKID><ACCTID>" +
           xml_text(
               statement.provider + "-" + (statement.currency.empty() ? "XXX" : statement.currency),
               22) +
           "</ACCTID><ACCTTYPE>CHECKING</ACCTTYPE></BANKACCTFROM>\n<BANKTRANLIST><DTSTART>" +
           ofx_date(statement.first_date) + "</DTSTART><DTEND>" + ofx_date(statement.last_date) +
           "</DTEND>\n";
}

// The amount is the posting's own, already parsed by the caller for the balance; it serves only to
// tell DEBIT from CREDIT, and zero is a CREDIT. A transaction without a counterparty shows its
// description as the name, cut to 32 bytes, while the memo keeps up to 255.
std::string statement_item(const Transaction& t, const Posting& posting, const Decimal& amount) {
    const std::string name = t.counterparty.empty() ? t.description : t.counterparty;
    return "<STMTTRN><TRNTYPE>" + std::string(amount.units < 0 ? "DEBIT" : "CREDIT") +
           "</TRNTYPE><DTPOSTED>" + ofx_date(t.date) + "</DTPOSTED><TRNAMT>" + posting.amount +
           "</TRNAMT><FITID>" + xml_text(t.key, 255) + "</FITID><NAME>" + xml_text(name, 32) +
           "</NAME><MEMO>" + xml_text(t.description, 255) + "</MEMO></STMTTRN>\n";
}

// The statement's balance follows its items, so it is the exact sum of what it lists. A
// balance beyond even the wide sum is left out rather than written wrong.
std::string statement_tail(const WideSum& balance, const std::string& now) {
    return "</BANKTRANLIST>" +
           (balance.out_of_range ? std::string()
                                 : "<LEDGERBAL><BALAMT>" + format_sum(balance) +
                                       "</BALAMT><DTASOF>" + now + "</DTASOF></LEDGERBAL>") +
           "</STMTRS></STMTTRNRS>\n";
}

nlohmann::json transaction_json(const Transaction& t) {
    nlohmann::json postings = nlohmann::json::array();
    for (const Posting& posting : t.postings) {
        postings.push_back({{"amount", posting.amount}, {"currency", posting.currency}});
    }
    // With exceptions turned off, invalid JSON gives a discarded value, which becomes an empty
    // object below. One row with unreadable columns therefore does not fail the whole page.
    auto columns = nlohmann::ordered_json::parse(t.columns_json, nullptr, false);
    return {
        {"id", t.id},
        {"key", t.key},
        {"provider", t.provider},
        {"date", t.date},
        {"amount", t.amount},
        {"currency", t.currency},
        {"description", t.description},
        {"counterparty", t.counterparty},
        {"provider_id", t.provider_id},
        {"fee", t.fee},
        {"fee_currency", t.fee_currency},
        {"status", t.status},
        {"exchange_rate", t.exchange_rate},
        {"layout", t.layout},
        {"postings", postings},
        {"columns", columns.is_discarded() ? nlohmann::json::object() : nlohmann::json(columns)},
        {"run_ids", t.run_ids},
    };
}

}  // namespace

// CSV and journal go from start to rows to done. OFX goes from start to statement, then alternates
// between rows and statement once per account until it is done.
enum class Stage { start, rows, statement, done };

// Defined outside the unnamed namespace because export_stream.h declares it as a member of
// tarvish::ledger.
struct ExportCursor {
    // Not owned: the ledger must outlive the stream.
    Ledger* ledger = nullptr;
    ExportFormat format = ExportFormat::csv;
    Filter filter;
    Where where;
    Stage stage = Stage::start;
    Keyset keyset;
    // The OFX statements, the one being written and its balance so far.
    std::string now;
    std::vector<Statement> statements;
    size_t statement = 0;
    Where statement_where;
    WideSum balance;
};

namespace {

// One batch after the cursor's keyset, on a connection held for that query alone.
Result<std::vector<Transaction>> read_batch(ExportCursor& cursor, const Where& where) {
    // The lease ends with this function, so a slow reader of the export does not keep a connection
    // from others while it takes a piece.
    auto lease = TARVISH_TRY(Lease::take(*cursor.ledger));
    return next_batch(*lease, where, cursor.keyset);
}

Result<std::string> next_rows(ExportCursor& cursor) {
    std::string out;
    // The header goes out together with the first batch, not before it, so a failing first read
    // sends nothing. An export without matches still gives the header.
    if (cursor.stage == Stage::start) {
        out = cursor.format == ExportFormat::csv ? kCsvHeader : kJournalHeader;
        cursor.stage = Stage::rows;
    }
    while (cursor.stage == Stage::rows) {
        const auto batch = TARVISH_TRY(read_batch(cursor, cursor.where));
        for (const Transaction& t : batch) {
            if (cursor.format == ExportFormat::csv) {
                out += csv_line(t);
            } else if (!t.postings.empty() && !t.date.empty()) {
                // Cancelled transfers and rows of unknown layouts move no money.
                out += journal_entry(t);
            }
        }
        if (cursor.keyset.done) {
            cursor.stage = Stage::done;
        }
        // A journal batch may consist only of skipped rows. Returning its empty text would look
        // like the end and cut the export short, so the loop reads on until there is text or the
        // keyset is done.
        if (!out.empty()) {
            break;
        }
    }
    return out;
}

// Every statement needs its dates before its items: one pass finds the statements and
// their dates, then each statement reads its own transactions in batches.
Result<std::string> next_ofx(ExportCursor& cursor) {
    std::string out;
    // The list of statements and the time are fixed once here, so all balances carry the same time
    // as the file's head.
    if (cursor.stage == Stage::start) {
        auto lease = TARVISH_TRY(Lease::take(*cursor.ledger));
        cursor.statements = TARVISH_TRY(statements_of(*lease, cursor.filter, cursor.where));
        cursor.now = now_ofx();
        out = ofx_head(cursor.now);
        cursor.stage = Stage::statement;
    }
    while (cursor.stage != Stage::done) {
        if (cursor.stage == Stage::statement) {
            // Also reached right after the start when nothing matches; the head and the end then
            // go out as one piece and form a complete file.
            if (cursor.statement == cursor.statements.size()) {
                out += kOfxEnd;
                cursor.stage = Stage::done;
                break;
            }
            const Statement& next = cursor.statements[cursor.statement];
            cursor.statement_where = TARVISH_TRY(where_of_statement(
                cursor.filter, next.provider, next.currency, next.first_date, next.last_date));
            // Each statement is a query of its own: a keyset left from the previous one would skip
            // rows or end at once, and its balance would be carried over.
            cursor.keyset = {};
            cursor.balance = {};
            out += statement_head(cursor.statement + 1, next);
            cursor.stage = Stage::rows;
        }
        const Statement& statement = cursor.statements[cursor.statement];
        const auto batch = TARVISH_TRY(read_batch(cursor, cursor.statement_where));
        for (const Transaction& t : batch) {
            // The exact checks on provider and currency are made here, whatever the query lets
            // through. A conversion from EUR to USD is read for both statements and gives one item
            // to each, with the same FITID but in different accounts.
            if (t.date.empty() || t.provider != statement.provider) {
                continue;
            }
            for (const Posting& posting : t.postings) {
                if (posting.currency != statement.currency) {
                    continue;
                }
                const Decimal amount = decimal_of(posting.amount);
                // Adding in the same step that writes the item keeps the balance in line with the
                // listed items, even across several calls.
                cursor.balance.add(amount);
                out += statement_item(t, posting, amount);
            }
        }
        // The tail ends this piece. The next call then opens the following statement or, after the
        // last one, writes the closing tags.
        if (cursor.keyset.done) {
            out += statement_tail(cursor.balance, cursor.now);
            ++cursor.statement;
            cursor.stage = Stage::statement;
        }
        if (!out.empty()) {
            break;
        }
    }
    return out;
}

// Feeds a stream to a sink until either of them ends. The empty piece is checked first, so the
// sink never receives it, and a sink that returns false leads to the same success as a complete
// export.
Result<void> drain(Ledger& ledger, ExportFormat format, const Filter& filter, const Sink& sink) {
    auto stream = TARVISH_TRY(ExportStream::open(ledger, format, filter));
    while (true) {
        const std::string piece = TARVISH_TRY(stream.next());
        if (piece.empty() || !sink(piece)) {
            return {};
        }
    }
}

}  // namespace

Result<ExportStream> ExportStream::open(Ledger& ledger, ExportFormat format, const Filter& filter) {
    auto cursor = std::make_unique<ExportCursor>();
    cursor->ledger = &ledger;
    cursor->format = format;
    cursor->filter = filter;
    // A filter that cannot be turned into a query fails here, before a stream exists. The compiled
    // form is reused for each batch.
    cursor->where = TARVISH_TRY(where_of(filter));
    return ExportStream(std::move(cursor));
}

ExportStream::ExportStream(std::unique_ptr<ExportCursor> cursor) : m_cursor(std::move(cursor)) {}
// The move operations and the destructor are defaulted here and not in the header, because
// unique_ptr needs the complete ExportCursor to delete it. A stream that has been moved from holds
// no cursor, so next() must not be called on it.
ExportStream::ExportStream(ExportStream&& other) noexcept = default;
ExportStream& ExportStream::operator=(ExportStream&& other) noexcept = default;
ExportStream::~ExportStream() = default;

Result<std::string> ExportStream::next() {
    // Further calls after the end keep returning an empty text and do not touch the database.
    if (m_cursor->stage == Stage::done) {
        return std::string();
    }
    return m_cursor->format == ExportFormat::ofx ? next_ofx(*m_cursor) : next_rows(*m_cursor);
}

Result<void> export_csv(Ledger& ledger, const Filter& filter, const Sink& sink) {
    return drain(ledger, ExportFormat::csv, filter, sink);
}

Result<void> export_journal(Ledger& ledger, const Filter& filter, const Sink& sink) {
    return drain(ledger, ExportFormat::journal, filter, sink);
}

Result<void> export_ofx(Ledger& ledger, const Filter& filter, const Sink& sink) {
    return drain(ledger, ExportFormat::ofx, filter, sink);
}

Result<std::string> export_json(Ledger& ledger, const Filter& filter, const Page& page) {
    const auto result = TARVISH_TRY(query_transactions(ledger, filter, page));
    nlohmann::json transactions = nlohmann::json::array();
    for (const Transaction& t : result.transactions) {
        transactions.push_back(transaction_json(t));
    }
    // The offset and limit are reported within their bounds, not as requested: an offset of -5 is
    // shown as 0 and a limit of 5000 as 1000.
    const nlohmann::json out = {{"total", result.total},
                                {"offset", std::max<int64_t>(page.offset, 0)},
                                {"limit", std::clamp<int64_t>(page.limit, 0, 1000)},
                                {"transactions", transactions}};
    return out.dump();
}

// The three-argument call inside picks the sink overload above, so the whole text is made of the
// same pieces that a stream would give.
Result<std::string> export_csv(Ledger& ledger, const Filter& filter) {
    return collect([&](const Sink& sink) { return export_csv(ledger, filter, sink); });
}

Result<std::string> export_journal(Ledger& ledger, const Filter& filter) {
    return collect([&](const Sink& sink) { return export_journal(ledger, filter, sink); });
}

Result<std::string> export_ofx(Ledger& ledger, const Filter& filter) {
    return collect([&](const Sink& sink) { return export_ofx(ledger, filter, sink); });
}

}  // namespace tarvish::ledger
