#include "layouts.h"

#include <openssl/evp.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/js_literal.h"
#include "core/text.h"
#include "huge_pages.h"

namespace tarvish::ledger {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Hashes names of any string type, so that looking a column up allocates nothing.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// Column positions by lower-cased, trimmed header name (the first of equal names).
class Header {
public:
    explicit Header(const std::vector<std::string>& names) {
        for (size_t i = 0; i < names.size(); ++i) {
            m_index.emplace(lower_ascii(trim(names[i])), i);
        }
    }
    bool has(std::initializer_list<std::string_view> names) const {
        for (const auto name : names) {
            if (!m_index.contains(name)) {
                return false;
            }
        }
        return true;
    }
    // The first of `names` that the header has.
    std::optional<size_t> find(std::initializer_list<std::string_view> names) const {
        return find(std::span<const std::string_view>(names.begin(), names.size()));
    }
    std::optional<size_t> find(std::span<const std::string_view> names) const {
        for (const auto name : names) {
            if (const auto found = m_index.find(name); found != m_index.end()) {
                return found->second;
            }
        }
        return std::nullopt;
    }

private:
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> m_index;
};

std::string_view field(const CsvRecord& record, std::optional<size_t> index) {
    if (!index || *index >= record.fields.size()) {
        return {};
    }
    return trim(record.fields[*index]);
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

bool digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

int number(std::string_view text) {
    int value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<std::string> make_date(int year, int month, int day) {
    if (year < 1000 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return std::nullopt;
    }
    std::string text = "0000-00-00";
    const auto put = [&](size_t end, int value) {
        for (size_t i = end; value > 0; --i, value /= 10) {
            text[i] = static_cast<char>('0' + value % 10);
        }
    };
    put(3, year);
    put(6, month);
    put(9, day);
    return text;
}

// The number with trailing zeros of its fraction dropped, for content hashes.
std::string canonical(const Decimal& value) {
    std::string text = format_decimal(value);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text == "-0" ? "0" : text;
}

std::string hex_digest(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // 128 bits are plenty to tell rows apart.
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0F];
    }
    return hex;
}

// The JSON object keys of a row's columns, already escaped: the header's names, a
// repeated name numbered " (2)", " (3)", ..., and "column N" beyond the header. A
// key depends only on the keys before it, so one list serves every row of a file.
class ColumnKeys {
public:
    explicit ColumnKeys(const std::vector<std::string>& header) : m_header(header) {}

    const std::string& key(size_t index) {
        while (m_keys.size() <= index) {
            const size_t i = m_keys.size();
            std::string name =
                i < m_header.size() ? m_header[i] : "column " + std::to_string(i + 1);
            for (unsigned n = 2; m_taken.contains(name); ++n) {
                name =
                    (i < m_header.size() ? m_header[i] : "column") + " (" + std::to_string(n) + ")";
            }
            std::string escaped;
            append_json_string_literal(escaped, name);
            escaped += ':';
            m_keys.push_back(std::move(escaped));
            m_taken.insert(std::move(name));
        }
        return m_keys[index];
    }

private:
    const std::vector<std::string>& m_header;
    std::vector<std::string> m_keys;
    std::unordered_set<std::string> m_taken;
};

// The row's fields as JSON string literals joined by ",", escaped as columns_json
// escapes them.
std::string column_values(const CsvRecord& record) {
    std::string out;
    for (size_t i = 0; i < record.fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_json_string_literal(out, record.fields[i]);
    }
    return out;
}

std::string columns_json(ColumnKeys& keys, const CsvRecord& record) {
    std::string out = "{";
    for (size_t i = 0; i < record.fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += keys.key(i);
        // Escaped as nlohmann::json's dump() escapes, so that content hashes of rows
        // stored before stay the same.
        append_json_string_literal(out, record.fields[i]);
    }
    out += '}';
    return out;
}

// The first of the named columns that has a value in this row.
std::string_view first_value(const Header& header, const CsvRecord& record,
                             std::initializer_list<std::string_view> names) {
    for (const auto name : names) {
        if (const auto value = field(record, header.find({name})); !value.empty()) {
            return value;
        }
    }
    return {};
}

using RowError = std::unexpected<CsvError>;

RowError row_error(const CsvRecord& record, std::string message) {
    return std::unexpected(CsvError{std::move(message), record.line});
}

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
    if (const auto amount = parse_decimal(text)) {
        return *amount;
    }
    // A number with more digits than the ledger keeps exactly is refused as such.
    const std::string_view digits =
        text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
    const auto significant = std::count_if(
        digits.begin() +
            static_cast<std::ptrdiff_t>(std::min(digits.size(), digits.find_first_not_of("0.,"))),
        digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits.find_first_not_of("0123456789.,") == std::string_view::npos && significant > 18) {
        return row_error(record, "amount \"" + std::string(text) + "\" in column " +
                                     std::string(column) +
                                     " has more than the 18 digits the ledger holds");
    }
    return row_error(record, "unrecognised amount \"" + std::string(text) + "\" in column " +
                                 std::string(column));
}

// An optional amount: empty text is none.
std::expected<std::optional<Decimal>, CsvError> optional_amount(const CsvRecord& record,
                                                                std::string_view text,
                                                                std::string_view column) {
    if (text.empty()) {
        return std::optional<Decimal>();
    }
    auto amount = required_amount(record, text, column);
    if (!amount) {
        return std::unexpected(amount.error());
    }
    return std::optional<Decimal>(*amount);
}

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
    if (currency.size() != 3) {
        return false;
    }
    for (char& c : currency) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c < 'A' || c > 'Z') {
            return false;
        }
    }
    return true;
}

RowResult wise_statement_row(const Header& h, const CsvRecord& r) {
    ParsedRow row;
    row.provider_id = field(r, h.find({"transferwise id"}));
    auto date = required_date(r, field(r, h.find({"date"})), "Date");
    if (!date) {
        return std::unexpected(date.error());
    }
    row.date = *date;
    auto amount = required_amount(r, field(r, h.find({"amount"})), "Amount");
    if (!amount) {
        return std::unexpected(amount.error());
    }
    const std::string currency(field(r, h.find({"currency"})));
    row.amount = Leg{*amount, currency};
    auto fee = optional_amount(r, field(r, h.find({"total fees"})), "Total fees");
    if (!fee) {
        return std::unexpected(fee.error());
    }
    if (*fee) {
        row.fee = Leg{**fee, currency};
    }
    row.description = field(r, h.find({"description"}));
    row.counterparty = first_value(h, r, {"payee name", "payer name", "merchant"});
    row.exchange_rate = field(r, h.find({"exchange rate"}));
    return row;
}

RowResult wise_history_row(const Header& h, const CsvRecord& r) {
    ParsedRow row;
    row.provider_id = field(r, h.find({"id"}));
    row.status = field(r, h.find({"status"}));
    row.booked = lower_ascii(row.status) != "cancelled";
    auto date = required_date(r, field(r, h.find({"created on"})), "Created on");
    if (!date) {
        return std::unexpected(date.error());
    }
    row.date = *date;
    auto source = required_amount(r, field(r, h.find({"source amount (after fees)"})),
                                  "Source amount (after fees)");
    auto target = required_amount(r, field(r, h.find({"target amount (after fees)"})),
                                  "Target amount (after fees)");
    if (!source || !target) {
        return std::unexpected(!source ? source.error() : target.error());
    }
    auto source_fee =
        optional_amount(r, field(r, h.find({"source fee amount"})), "Source fee amount");
    auto target_fee =
        optional_amount(r, field(r, h.find({"target fee amount"})), "Target fee amount");
    if (!source_fee || !target_fee) {
        return std::unexpected(!source_fee ? source_fee.error() : target_fee.error());
    }
    const std::string source_currency(field(r, h.find({"source currency"})));
    const std::string target_currency(field(r, h.find({"target currency"})));
    const std::string source_fee_currency(field(r, h.find({"source fee currency"})));
    const std::string target_fee_currency(field(r, h.find({"target fee currency"})));
    const std::string source_name(field(r, h.find({"source name"})));
    const std::string target_name(field(r, h.find({"target name"})));
    row.exchange_rate = field(r, h.find({"exchange rate"}));
    row.description = field(r, h.find({"reference"}));

    // Amounts "after fees" exclude the fee, which the source balance pays on top.
    Decimal paid = absolute(*source);
    if (*source_fee && (source_fee_currency.empty() || source_fee_currency == source_currency)) {
        const auto with_fee = add(paid, absolute(**source_fee));
        if (!with_fee) {
            return row_error(r, "amount out of range");
        }
        paid = *with_fee;
        row.fee = Leg{absolute(**source_fee), source_currency};
    }
    const std::string direction = lower_ascii(field(r, h.find({"direction"})));
    if (direction == "out") {
        row.amount = Leg{negate(paid), source_currency};
        row.counterparty = target_name;
        if (row.description.empty()) {
            row.description = "To " + target_name;
        }
    } else if (direction == "in") {
        row.amount = Leg{absolute(*target), target_currency};
        row.counterparty = source_name;
        if (*target_fee) {
            row.fee = Leg{absolute(**target_fee),
                          target_fee_currency.empty() ? target_currency : target_fee_currency};
        }
        if (row.description.empty()) {
            row.description = "From " + source_name;
        }
    } else if (direction == "neutral") {
        if (source_currency != target_currency) {
            row.amount = Leg{negate(paid), source_currency};
            row.second = Leg{absolute(*target), target_currency};
        } else {
            // A move within one currency changes the balance only by its fee.
            const auto net = add(absolute(*target), negate(paid));
            if (!net) {
                return row_error(r, "amount out of range");
            }
            row.amount = Leg{*net, source_currency};
        }
        if (row.description.empty()) {
            row.description = "Converted " + format_decimal(paid) + " " + source_currency + " to " +
                              format_decimal(absolute(*target)) + " " + target_currency;
        }
    } else {
        return row_error(
            r, "unrecognised Direction \"" + std::string(field(r, h.find({"direction"}))) + "\"");
    }
    return row;
}

constexpr std::array<std::string_view, 5> kDateColumns = {"date", "created on", "booking date",
                                                          "transaction date", "value date"};

RowResult generic_row(const Header& h, const CsvRecord& r) {
    ParsedRow row;
    row.provider_id = field(r, h.find({"id", "transaction id", "transferwise id"}));
    auto date = required_date(r, field(r, h.find(kDateColumns)), "of dates");
    if (!date) {
        return std::unexpected(date.error());
    }
    row.date = *date;
    auto amount = required_amount(r, field(r, h.find({"amount"})), "Amount");
    if (!amount) {
        return std::unexpected(amount.error());
    }
    const std::string currency(field(r, h.find({"currency"})));
    row.amount = Leg{*amount, currency};
    auto fee = optional_amount(r, field(r, h.find({"fee", "fees", "total fees"})), "of fees");
    if (!fee) {
        return std::unexpected(fee.error());
    }
    if (*fee) {
        row.fee = Leg{**fee, currency};
    }
    row.description =
        first_value(h, r, {"description", "reference", "details", "memo", "narrative"});
    row.counterparty = first_value(
        h, r, {"counterparty", "payee", "payer", "payee name", "payer name", "merchant", "name"});
    row.status = field(r, h.find({"status"}));
    return row;
}

// The content that identifies a row without a provider id.
// `columns` is the row's columns as a JSON object, which only a row without an
// amount (of the unknown layout) is told apart by.
std::string content_of(const ParsedRow& row, std::string_view columns) {
    std::string content = row.date;
    const auto append = [&](std::string_view part) {
        content += '\x1f';
        content += part;
    };
    const auto append_leg = [&](const std::optional<Leg>& leg) {
        append(leg ? canonical(leg->amount) : "");
        append(leg ? leg->currency : "");
    };
    append_leg(row.amount);
    append_leg(row.second);
    append_leg(row.fee);
    append(row.description);
    append(row.counterparty);
    append(row.status);
    if (!row.amount) {
        append(columns);
    }
    return content;
}

}  // namespace

std::optional<std::string> parse_date(std::string_view text) {
    text = trim(text);
    if (text.size() >= 10 && digits(text.substr(0, 4)) && text[4] == '-' &&
        digits(text.substr(5, 2)) && text[7] == '-' && digits(text.substr(8, 2)) &&
        (text.size() == 10 || text[10] == ' ' || text[10] == 'T')) {
        return make_date(number(text.substr(0, 4)), number(text.substr(5, 2)),
                         number(text.substr(8, 2)));
    }
    if (text.size() >= 10 && digits(text.substr(0, 2)) && digits(text.substr(3, 2)) &&
        digits(text.substr(6, 4)) && text[2] == text[5] &&
        (text[2] == '-' || text[2] == '.' || text[2] == '/') &&
        (text.size() == 10 || text[10] == ' ')) {
        int day = number(text.substr(0, 2));
        int month = number(text.substr(3, 2));
        // Day first, unless only the other order is a date.
        if (month > 12 && day <= 12) {
            std::swap(day, month);
        }
        return make_date(number(text.substr(6, 4)), month, day);
    }
    return std::nullopt;
}

std::string fold_case(std::string_view text) {
    // ASCII and the Latin-1 letters fold to their lower case by a fixed offset; only
    // other text (and ß, which folds to "ss") needs the full tables.
    std::string out(text);
    bool simple = true;
    for (size_t i = 0; i < out.size() && simple; ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 0x20);
        } else if (c == 0xC3 && i + 1 < out.size()) {
            // U+00C0..U+00DE but U+00D7 (the multiplication sign) and U+00DF.
            const auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0x80 && next <= 0x9E && next != 0x97) {
                out[i + 1] = static_cast<char>(next + 0x20);
            } else if (next < 0xA0 || next > 0xBF) {
                simple = next == 0x97;
            }
            ++i;
        } else if (c >= 0x80) {
            simple = false;
        }
    }
    if (simple) {
        return out;
    }
    out.clear();
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase()
        .toUTF8String(out);
    return out;
}

std::expected<ParsedFile, CsvError> parse_transactions(std::string_view text) {
    auto reader = CsvReader::open(text);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    CsvRecord record;
    auto has_header = reader->next(record);
    if (!has_header) {
        return std::unexpected(has_header.error());
    }
    if (!*has_header) {
        return std::unexpected(CsvError{"the file has no header line", 1});
    }
    const std::vector<std::string> names = record.fields;
    const Header header(names);
    ParsedFile file;
    std::function<RowResult(const CsvRecord&)> map_row;
    if (header.has({"transferwise id", "date", "amount", "currency", "description",
                    "running balance", "total fees"})) {
        file.layout = "wise-statement";
        map_row = [&](const CsvRecord& r) { return wise_statement_row(header, r); };
    } else if (header.has({"id", "status", "direction", "created on", "source amount (after fees)",
                           "source currency", "target amount (after fees)", "target currency"})) {
        file.layout = "wise-history";
        map_row = [&](const CsvRecord& r) { return wise_history_row(header, r); };
    } else if (header.find(kDateColumns) && header.has({"amount"})) {
        file.layout = "generic";
        map_row = [&](const CsvRecord& r) { return generic_row(header, r); };
    } else {
        // Taking such a file row by row gave "transactions" without amounts, an HTML
        // page saved under a CSV name among them.
        return std::unexpected(CsvError{
            "the first line names no export the ledger knows: it needs a date column (Date, "
            "Created on, Booking date, Transaction date or Value date) and Amount, or a Wise "
            "export's columns",
            1});
    }
    ColumnKeys keys(names);
    size_t width = 0;
    std::unordered_map<std::string, int64_t> occurrences;
    size_t last_fields = names.size();
    int64_t last_line = 0;
    // The rows of each provider id by the transaction they belong to; most ids come
    // once, so only the first row's place is kept until one repeats.
    std::unordered_map<std::string, size_t> first_with_id;
    std::unordered_map<std::string, std::vector<std::vector<size_t>>> repeated_ids;
    // The key of a row with a provider id, or nullopt when it repeats an earlier row.
    const auto id_key = [&](const ParsedRow& row) -> std::optional<std::string> {
        const auto [first, added] = first_with_id.emplace(row.provider_id, file.rows.size());
        if (added) {
            return "id:" + row.provider_id;
        }
        auto& groups = repeated_ids[row.provider_id];
        if (groups.empty()) {
            groups.push_back({first->second});
        }
        for (const auto& group : groups) {
            for (const size_t earlier : group) {
                if (file.rows[earlier].column_values == row.column_values) {
                    return std::nullopt;
                }
            }
        }
        // The same amount again is the same transaction in a later state (a pending
        // transfer completes or is cancelled): its last row holds that state.
        for (auto& group : groups) {
            const ParsedRow& earlier = file.rows[group.front()];
            if (earlier.amount && row.amount && earlier.amount->currency == row.amount->currency &&
                earlier.amount->amount.units == row.amount->amount.units &&
                earlier.amount->amount.scale == row.amount->amount.scale) {
                group.push_back(file.rows.size());
                return earlier.key;
            }
        }
        // Balance statements list each currency's side of a conversion on its own line.
        for (auto& group : groups) {
            const ParsedRow& leg = file.rows[group.front()];
            if (group.size() == 1 && leg.amount && row.amount && !leg.second && !row.second &&
                leg.amount->currency != row.amount->currency) {
                group.push_back(file.rows.size());
                return leg.key;
            }
        }
        groups.push_back({file.rows.size()});
        return "id:" + row.provider_id + "#" + std::to_string(groups.size());
    };
    file.rows.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    prefer_huge_pages(file.rows);
    while (true) {
        auto more = reader->next(record);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            break;
        }
        auto row = map_row(record);
        if (!row) {
            // A line the CSV reader cannot read further on is the file's first fault,
            // as the whole file is read as CSV before its rows mean anything.
            while (true) {
                auto rest = reader->next(record);
                if (!rest) {
                    return std::unexpected(rest.error());
                }
                if (!*rest) {
                    return std::unexpected(row.error());
                }
            }
        }
        row->line = record.line;
        for (std::optional<Leg>* leg : {&row->amount, &row->second, &row->fee}) {
            if (*leg && !currency_code((*leg)->currency)) {
                return std::unexpected(
                    CsvError{"currency \"" + (*leg)->currency + "\" is not a three-letter code",
                             record.line});
            }
        }
        last_fields = record.fields.size();
        last_line = record.line;
        row->column_values = column_values(record);
        width = std::max(width, record.fields.size());
        if (!row->provider_id.empty()) {
            const auto keyed = id_key(*row);
            if (!keyed) {
                ++file.merged;
                file.first_merged_line =
                    file.first_merged_line ? file.first_merged_line : row->line;
                continue;
            }
            row->key = *keyed;
        } else {
            const std::string digest = hex_digest(
                content_of(*row, row->amount ? std::string() : columns_json(keys, record)));
            row->key = "hash:" + digest + ":" + std::to_string(++occurrences[digest]);
        }
        row->search_text = fold_case(row->description + "\n" + row->counterparty);
        file.rows.push_back(std::move(*row));
    }
    // A last line without its line break that lacks columns was cut short.
    if (!text.empty() && text.back() != '\n' && text.back() != '\r' && last_line > 0 &&
        last_fields < names.size()) {
        return std::unexpected(
            CsvError{"the file ends without a line break inside this line, which has " +
                         std::to_string(last_fields) + " of the header's " +
                         std::to_string(names.size()) + " columns: the file looks cut short",
                     last_line});
    }
    for (size_t i = 0; i < width; ++i) {
        const std::string& key = keys.key(i);
        if (i > 0) {
            file.column_keys += ',';
        }
        file.column_keys.append(key, 0, key.size() - 1);  // without its ":"
    }
    return file;
}

std::string sha256_hex(std::string_view data) {
    return hex_digest(data);
}

namespace {

// The end of the JSON string literal that starts at `at`.
size_t literal_end(std::string_view text, size_t at) {
    size_t i = at + 1;
    while (i < text.size() && text[i] != '"') {
        i += text[i] == '\\' ? size_t{2} : size_t{1};
    }
    return std::min(i + 1, text.size());
}

}  // namespace

std::string columns_object(std::string_view keys, std::string_view values) {
    std::string out = "{";
    size_t key = 0;
    size_t value = 0;
    while (value < values.size() && key < keys.size()) {
        const size_t key_end = literal_end(keys, key);
        const size_t value_end = literal_end(values, value);
        if (out.size() > 1) {
            out += ',';
        }
        out.append(keys.substr(key, key_end - key));
        out += ':';
        out.append(values.substr(value, value_end - value));
        key = key_end + 1;  // past the ","
        value = value_end + 1;
    }
    out += '}';
    return out;
}

}  // namespace tarvish::ledger
