// Header layouts of transaction exports and their mapping to normalised rows.

#include "layouts.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/text.h"
#include "core/try.h"
#include "huge_pages.h"

namespace tarvish::ledger {
namespace {

// A column the header lacks, a row too short to reach it and a blank cell give the same empty
// view. The view points into the record, so it must be copied before the next record is read into
// it.
std::string_view field(const CsvRecord& record, std::optional<size_t> index) {
    if (!index || *index >= record.fields.size()) {
        return {};
    }
    return trim(record.fields[*index]);
}

// The first of the named columns that has a value in this row.
std::string_view first_value(const Header& header, const CsvRecord& record,
                             std::initializer_list<std::string_view> names) {
    // Unlike Header::find with several names, which stops at the first column present, this goes
    // on past blank cells: with Payee name empty and Merchant "Shop" it gives "Shop".
    for (const auto name : names) {
        if (const auto value = field(record, header.find({name})); !value.empty()) {
            return value;
        }
    }
    return {};
}

using RowError = std::unexpected<CsvError>;

// The unexpected value converts to any std::expected with a CsvError, so functions of different
// result types can return it directly.
RowError row_error(const CsvRecord& record, std::string message) {
    return std::unexpected(CsvError{std::move(message), record.line});
}

// `column` serves only the message; the caller has already picked the cell.
std::expected<std::string, CsvError> required_date(const CsvRecord& record, std::string_view text,
                                                   std::string_view column) {
    if (const auto date = parse_date(text)) {
        return *date;
    }
    return row_error(
        record, "unrecognised date \"" + std::string(text) + "\" in column " + std::string(column));
}

std::expected<Decimal, CsvError> required_amount(const CsvRecord& record, std::string_view text,
                                                 std::string_view column) {
    auto amount = read_amount(text, column);
    if (!amount) {
        return row_error(record, std::move(amount).error());
    }
    return *amount;
}

// An optional amount: empty text is none.
std::expected<std::optional<Decimal>, CsvError> optional_amount(const CsvRecord& record,
                                                                std::string_view text,
                                                                std::string_view column) {
    if (text.empty()) {
        return std::optional<Decimal>();
    }
    // Text that is there but cannot be read as an amount still fails the row; only blank text
    // counts as no amount.
    return std::optional<Decimal>(TARVISH_TRY(required_amount(record, text, column)));
}

// Only the units carry the sign, so -1250 at scale 2 becomes 1250 at scale 2.
Decimal absolute(Decimal value) {
    value.units = value.units < 0 ? -value.units : value.units;
    return value;
}

using RowResult = std::expected<ParsedRow, CsvError>;

// An ISO 4217 style code: three letters, kept in upper case; an empty currency (a
// layout without one) stays empty.
bool currency_code(std::string& currency) {
    if (currency.empty()) {
        return true;
    }
    // The size is counted in bytes. A euro sign in UTF-8 also has three, and is refused by the
    // letter check below.
    if (currency.size() != 3) {
        return false;
    }
    for (char& c : currency) {
        // Changes the caller's string as it goes, so "eur" and "EUR" compare equal afterwards.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c < 'A' || c > 'Z') {
            return false;
        }
    }
    return true;
}

// The columns that hold the provider's id, by layout.
constexpr std::array<std::string_view, 1> kStatementIdColumns = {"transferwise id"};
// The row functions and Layout::provider_id share these lists, so an id read alone comes from the
// same column as the id in the full row.
constexpr std::array<std::string_view, 1> kHistoryIdColumns = {"id"};
// The order is the preference: Header::find takes the first of these columns that the header has,
// even if its cell is blank.
constexpr std::array<std::string_view, 3> kGenericIdColumns = {"id", "transaction id",
                                                               "transferwise id"};

RowResult wise_statement_row(const Header& h, const CsvRecord& r) {
    ParsedRow row;
    row.provider_id = field(r, h.find(kStatementIdColumns));
    row.date = TARVISH_TRY(required_date(r, field(r, h.find({"date"})), "Date"));
    // The sign is taken from the file as it stands, unlike in the history layout, where the
    // direction decides it.
    const Decimal amount = TARVISH_TRY(required_amount(r, field(r, h.find({"amount"})), "Amount"));
    const std::string currency(field(r, h.find({"currency"})));
    row.amount = Leg{amount, currency};
    const auto fee =
        TARVISH_TRY(optional_amount(r, field(r, h.find({"total fees"})), "Total fees"));
    // The fee is recorded beside the amount and does not alter it. It has no currency column of
    // its own here, so it takes the row's.
    if (fee) {
        row.fee = Leg{*fee, currency};
    }
    row.description = field(r, h.find({"description"}));
    row.counterparty = first_value(h, r, {"payee name", "payer name", "merchant"});
    row.exchange_rate = field(r, h.find({"exchange rate"}));
    return row;
}

RowResult wise_history_row(const Header& h, const CsvRecord& r) {
    ParsedRow row;
    row.provider_id = field(r, h.find(kHistoryIdColumns));
    row.status = field(r, h.find({"status"}));
    // A cancelled transfer is kept as a row but not as a booked one. The comparison ignores case,
    // and any other status, a blank one included, counts as booked.
    row.booked = ascii_lower(row.status) != "cancelled";
    row.date = TARVISH_TRY(required_date(r, field(r, h.find({"created on"})), "Created on"));
    const Decimal source = TARVISH_TRY(required_amount(
        r, field(r, h.find({"source amount (after fees)"})), "Source amount (after fees)"));
    const Decimal target = TARVISH_TRY(required_amount(
        r, field(r, h.find({"target amount (after fees)"})), "Target amount (after fees)"));
    const auto source_fee = TARVISH_TRY(
        optional_amount(r, field(r, h.find({"source fee amount"})), "Source fee amount"));
    const auto target_fee = TARVISH_TRY(
        optional_amount(r, field(r, h.find({"target fee amount"})), "Target fee amount"));
    const std::string source_currency(field(r, h.find({"source currency"})));
    const std::string target_currency(field(r, h.find({"target currency"})));
    const std::string source_fee_currency(field(r, h.find({"source fee currency"})));
    const std::string target_fee_currency(field(r, h.find({"target fee currency"})));
    const std::string source_name(field(r, h.find({"source name"})));
    const std::string target_name(field(r, h.find({"target name"})));
    row.exchange_rate = field(r, h.find({"exchange rate"}));
    row.description = field(r, h.find({"reference"}));

    // Amounts "after fees" exclude the fee, which the source balance pays on top.
    Decimal paid = absolute(source);
    // With a source amount of 100.00 and a fee of 0.50 in the same currency, paid becomes 100.50
    // and the fee leg 0.50. A blank fee currency is taken as the source currency. A fee in a
    // different currency cannot be added, so it changes neither paid nor the fee leg.
    if (source_fee && (source_fee_currency.empty() || source_fee_currency == source_currency)) {
        const auto with_fee = add(paid, absolute(*source_fee));
        if (!with_fee) {
            return row_error(r, "amount out of range");
        }
        paid = *with_fee;
        row.fee = Leg{absolute(*source_fee), source_currency};
    }
    const std::string direction = ascii_lower(field(r, h.find({"direction"})));
    if (direction == "out") {
        // The sign comes from the direction, not from the file: paid was made positive above and
        // is negated here, so 100.50 paid is booked as -100.50.
        row.amount = Leg{negate(paid), source_currency};
        row.counterparty = target_name;
        if (row.description.empty()) {
            row.description = "To " + target_name;
        }
    } else if (direction == "in") {
        // The target amount is what arrived after fees, so no fee is taken off it again.
        row.amount = Leg{absolute(target), target_currency};
        row.counterparty = source_name;
        if (target_fee) {
            // Replaces a source fee set above, as a row has room for one fee; without a target fee
            // the source fee stays.
            row.fee = Leg{absolute(*target_fee),
                          target_fee_currency.empty() ? target_currency : target_fee_currency};
        }
        if (row.description.empty()) {
            row.description = "From " + source_name;
        }
    } else if (direction == "neutral") {
        if (source_currency != target_currency) {
            // An exchange gets two legs, for example -100.50 EUR as the amount and +108.00 USD as
            // the second. This is the only place in these layouts that sets `second`.
            row.amount = Leg{negate(paid), source_currency};
            row.second = Leg{absolute(target), target_currency};
        } else {
            // A move within one currency changes the balance only by its fee.
            const auto net = add(absolute(target), negate(paid));
            if (!net) {
                return row_error(r, "amount out of range");
            }
            // With 100.00 arriving and 100.50 paid, the amount is -0.50; without a fee it is zero
            // when both sides are equal.
            row.amount = Leg{*net, source_currency};
        }
        if (row.description.empty()) {
            row.description = "Converted " + format_decimal(paid) + " " + source_currency + " to " +
                              format_decimal(absolute(target)) + " " + target_currency;
        }
    } else {
        // Without a known direction neither the sign nor the currency of the amount can be chosen,
        // so the row is refused. The message quotes the cell in its own case, not the lowered
        // copy.
        return row_error(
            r, "unrecognised Direction \"" + std::string(field(r, h.find({"direction"}))) + "\"");
    }
    return row;
}

constexpr std::array<std::string_view, 5> kDateColumns = {"date", "created on", "booking date",
                                                          "transaction date", "value date"};

RowResult generic_row(const Header& h, const CsvRecord& r) {
    ParsedRow row;
    row.provider_id = field(r, h.find(kGenericIdColumns));
    // Any of five columns may have supplied the text, so the message ends in "column of dates"
    // instead of one name.
    row.date = TARVISH_TRY(required_date(r, field(r, h.find(kDateColumns)), "of dates"));
    const Decimal amount = TARVISH_TRY(required_amount(r, field(r, h.find({"amount"})), "Amount"));
    const std::string currency(field(r, h.find({"currency"})));
    row.amount = Leg{amount, currency};
    const auto fee =
        TARVISH_TRY(optional_amount(r, field(r, h.find({"fee", "fees", "total fees"})), "of fees"));
    if (fee) {
        row.fee = Leg{*fee, currency};
    }
    row.description =
        first_value(h, r, {"description", "reference", "details", "memo", "narrative"});
    row.counterparty = first_value(
        h, r, {"counterparty", "payee", "payer", "payee name", "payer name", "merchant", "name"});
    // The status is only carried along; unlike the history layout, this one does not derive
    // `booked` from it.
    row.status = field(r, h.find({"status"}));
    return row;
}

}  // namespace

Header::Header(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        // Names are stored trimmed and in lower case, so lookups must use lower case. emplace
        // keeps the first of two equal names: with Amount in columns 2 and 5, column 2 is used.
        m_index.emplace(ascii_lower(trim(names[i])), i);
    }
}

bool Header::has(std::initializer_list<std::string_view> names) const {
    return std::all_of(names.begin(), names.end(),
                       [&](std::string_view name) { return m_index.contains(name); });
}

// The order of `names` decides, not the order of the columns in the file: for kDateColumns, Date
// wins over Value date even where it stands further right.
std::optional<size_t> Header::find(std::span<const std::string_view> names) const {
    for (const auto name : names) {
        if (const auto found = m_index.find(name); found != m_index.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

std::expected<Layout, CsvError> Layout::of(const std::vector<std::string>& names) {
    Layout layout(names);
    const Header& header = layout.m_header;
    // The layouts are tried from the most specific to the least. A Wise statement also has Date
    // and Amount, so the generic test would accept it if it came first.
    if (header.has({"transferwise id", "date", "amount", "currency", "description",
                    "running balance", "total fees"})) {
        layout.m_kind = Kind::wise_statement;
        layout.m_name = "wise-statement";
    } else if (header.has({"id", "status", "direction", "created on", "source amount (after fees)",
                           "source currency", "target amount (after fees)", "target currency"})) {
        layout.m_kind = Kind::wise_history;
        // The test that follows asks whether the optional holds an index, so a date in column 0
        // counts as found.
        layout.m_name = "wise-history";
    } else if (header.find(kDateColumns) && header.has({"amount"})) {
        layout.m_kind = Kind::generic;
        layout.m_name = "generic";
    } else {
        // Taking such a file row by row gave "transactions" without amounts, an HTML
        // page saved under a CSV name among them.
        return std::unexpected(CsvError{
            "the first line names no export the ledger knows: it needs a date column (Date, "
            "Created on, Booking date, Transaction date or Value date) and Amount, or a Wise "
            "export's columns",
            1});
    }
    return layout;
}

std::string_view Layout::provider_id(const CsvRecord& record) const {
    return field(record, m_kind == Kind::wise_statement ? m_header.find(kStatementIdColumns)
                         : m_kind == Kind::wise_history ? m_header.find(kHistoryIdColumns)
                                                        : m_header.find(kGenericIdColumns));
}

std::expected<ParsedRow, CsvError> Layout::row(const CsvRecord& record) const {
    // Each layout function fills what its columns offer; what does not depend on the layout is
    // added once below.
    auto row = m_kind == Kind::wise_statement ? wise_statement_row(m_header, record)
               : m_kind == Kind::wise_history ? wise_history_row(m_header, record)
                                              : generic_row(m_header, record);
    if (row) {
        row->line = record.line;
        row->column_values = column_values(record);
        // The line break keeps a search from matching across the two texts: "car" followed by
        // "pet" does not contain "carpet".
        row->search_text = fold_case(row->description + "\n" + row->counterparty);
    }
    return row;
}

std::expected<void, CsvError> check_currencies(ParsedRow& row) {
    // Goes through pointers because currency_code rewrites the codes in the row itself. Legs that
    // are absent are skipped.
    for (std::optional<Leg>* leg : {&row.amount, &row.second, &row.fee}) {
        if (*leg && !currency_code((*leg)->currency)) {
            return std::unexpected(CsvError{
                "currency \"" + (*leg)->currency + "\" is not a three-letter code", row.line});
        }
    }
    return {};
}

std::expected<ParsedFile, CsvError> parse_transactions(std::string_view text) {
    auto reader = TARVISH_TRY(CsvReader::open(text));
    CsvRecord record;
    if (!TARVISH_TRY(reader.next(record))) {
        return std::unexpected(CsvError{"the file has no header line", 1});
    }
    const Layout layout = TARVISH_TRY(Layout::of(record.fields));
    ParsedFile file;
    file.layout = layout.name();
    ColumnKeys keys(layout.names());
    size_t width = 0;
    std::unordered_map<std::string, int64_t> occurrences;
    size_t last_fields = layout.names().size();
    int64_t last_line = 0;
    // The rows of each provider id by the transaction they belong to; most ids come
    // once, so only the first row's place is kept until one repeats.
    std::unordered_map<std::string, size_t> first_with_id;
    // Each inner vector is one transaction, held as indices into file.rows. Indices stay valid
    // when the vector grows, which pointers would not.
    std::unordered_map<std::string, std::vector<std::vector<size_t>>> repeated_ids;
    // The key of a row with a provider id, or nullopt when it repeats an earlier row.
    // The ledger's streamed ingest applies the same rules with its state in the database.
    const auto id_key = [&](const ParsedRow& row) -> std::optional<std::string> {
        // emplace leaves an existing entry alone, so on a repeat `first` leads to the earlier row.
        // The index stored for a new id is the place the row is about to take, so the caller must
        // push each row that gets a key before it asks for the next one.
        const auto [first, added] = first_with_id.emplace(row.provider_id, file.rows.size());
        if (added) {
            return "id:" + row.provider_id;
        }
        auto& groups = repeated_ids[row.provider_id];
        // On the first repeat the group list is started with the row that had been kept only by
        // its place.
        if (groups.empty()) {
            groups.push_back({first->second});
        }
        // A row whose columns all equal those of an earlier row with the same id is a repeat,
        // whichever group that row is in. This runs before the grouping, which would otherwise
        // accept it as a further row of the transaction.
        for (const auto& group : groups) {
            for (const size_t earlier : group) {
                if (file.rows[earlier].column_values == row.column_values) {
                    return std::nullopt;
                }
            }
        }
        // Same id and amount but other columns differ: the row joins that transaction and shares
        // its key. Units and scale are compared separately, so 50 at scale 1 does not match 500 at
        // scale 2.
        for (auto& group : groups) {
            const ParsedRow& earlier = file.rows[group.front()];
            if (earlier.amount && row.amount && earlier.amount->currency == row.amount->currency &&
                earlier.amount->amount.units == row.amount->amount.units &&
                earlier.amount->amount.scale == row.amount->amount.scale) {
                group.push_back(file.rows.size());
                return earlier.key;
            }
        }
        // Two rows of one id in different currencies are taken as the two sides of an exchange.
        // Only a group of one row can gain its other side this way, and only if neither row
        // already has a second leg.
        for (auto& group : groups) {
            const ParsedRow& leg = file.rows[group.front()];
            if (group.size() == 1 && leg.amount && row.amount && !leg.second && !row.second &&
                leg.amount->currency != row.amount->currency) {
                group.push_back(file.rows.size());
                return leg.key;
            }
        }
        groups.push_back({file.rows.size()});
        // The first transaction of an id has no suffix. For id 77, -100 EUR gets "id:77", +108 USD
        // joins it with the same key, and a later 30 GBP row finds that group full and gets
        // "id:77#2". The number follows the order of the rows in the file.
        return "id:" + row.provider_id + "#" + std::to_string(groups.size());
    };
    // A header and n rows hold at least n line breaks, so the vector need not grow while it is
    // filled; breaks inside quoted fields only make the reserve larger. The call after it comes
    // once the storage has its full size.
    file.rows.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    prefer_huge_pages(file.rows);
    while (true) {
        if (!TARVISH_TRY(reader.next(record))) {
            break;
        }
        auto row = layout.row(record);
        if (!row) {
            // A line the CSV reader cannot read further on is the file's first fault,
            // as the whole file is read as CSV before its rows mean anything.
            while (TARVISH_TRY(reader.next(record))) {
            }
            return std::unexpected(row.error());
        }
        // Must come before id_key, which compares the currencies of rows as plain text.
        TARVISH_TRY(check_currencies(*row));
        // Noted before a repeated row is dropped below, so that check_last_line judges the real
        // last row and the width covers each row read.
        last_fields = record.fields.size();
        last_line = record.line;
        width = std::max(width, record.fields.size());
        if (!row->provider_id.empty()) {
            const auto keyed = id_key(*row);
            if (!keyed) {
                // A dropped row is counted but not stored, and the line of the first one is kept;
                // 0 means there was none.
                ++file.merged;
                file.first_merged_line =
                    file.first_merged_line ? file.first_merged_line : row->line;
                continue;
            }
            row->key = *keyed;
        } else {
            // Without a provider id the content makes the key, with a running number for equal
            // digests: two such rows end in ":1" and ":2" and both stay. Reading the same file
            // again gives the same keys.
            const std::string digest = content_digest(*row, keys, record);
            row->key = "hash:" + digest + ":" + std::to_string(++occurrences[digest]);
        }
        file.rows.push_back(std::move(*row));
    }
    // Can only be judged after the loop, when it is known which row was the last.
    TARVISH_TRY(check_last_line(reader.ends_with_line_break(), last_line, last_fields,
                                layout.names().size()));
    // Waits until the end because the widest row may have more columns than the header.
    file.column_keys = keys.joined(width);
    return file;
}

// With a header of 7 columns, a last row of 4 without its line break is refused. The same row with
// a line break passes, and so does a row of 7 without one. A last_line of 0 means that no row
// followed the header, so there is nothing to judge.
std::expected<void, CsvError> check_last_line(bool ends_with_line_break, int64_t last_line,
                                              size_t last_fields, size_t header_fields) {
    // A last line without its line break that lacks columns was cut short.
    if (!ends_with_line_break && last_line > 0 && last_fields < header_fields) {
        return std::unexpected(
            CsvError{"the file ends without a line break inside this line, which has " +
                         std::to_string(last_fields) + " of the header's " +
                         std::to_string(header_fields) + " columns: the file looks cut short",
                     last_line});
    }
    return {};
}

}  // namespace tarvish::ledger
