// The check of a provider's running balance against the rows of one run.

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "core/try.h"
#include "decimal.h"
#include "ledger/ledger.h"
#include "store.h"

namespace tarvish::ledger {
namespace {

// How many breaks a check names, and how many loose ends legs without a balance are
// tried against: each break pairs with an end, which costs the ends' number.
constexpr size_t kListedBreaks = 50;
constexpr size_t kBridgedEnds = 1000;

// A value with its trailing zeros dropped, so that "900.00" and "900" are one balance.
std::pair<int64_t, int> key_of(Decimal value) {
    while (value.scale > 0 && value.units % 10 == 0) {
        value.units /= 10;
        --value.scale;
    }
    return {value.units, value.scale};
}

// One row that carries its balance: what it says the balance was before and after it.
struct BalanceRow {
    int64_t id = 0;
    std::string date;
    std::string provider_id;
    std::string description;
    Decimal before;
    Decimal after;
};

// An amount in the currency without a balance of its own.
struct Leg {
    Decimal amount;
    std::string date;
    bool used = false;
};

struct Currency {
    std::vector<BalanceRow> rows;
    std::vector<Leg> legs;
};

bool earlier(const BalanceRow& a, const BalanceRow& b) {
    return std::tie(a.date, a.id) < std::tie(b.date, b.id);
}

// The column of the row's own file, by name in any case.
std::string column(const nlohmann::json& columns, std::string_view name) {
    for (const auto& [key, value] : columns.items()) {
        if (ascii_iequals(key, name) && value.is_string()) {
            return value.get<std::string>();
        }
    }
    return {};
}

// The columns a run's transactions are read with: no more than the check needs.
constexpr std::string_view kRunRows =
    "SELECT t.id, t.date, t.provider_id, t.description, t.columns, cs.keys, t.booked, t.amount, "
    "t.currency, t.amount2, t.currency2 FROM transaction_runs tr JOIN transactions t ON t.id = "
    "tr.transaction_id LEFT JOIN column_sets cs ON cs.id = t.column_set WHERE tr.run_id = ? "
    "LIMIT ?";

bool mentions_balance(std::string_view text) {
    static constexpr std::string_view kName = "running balance";
    return std::search(text.begin(), text.end(), kName.begin(), kName.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

// The JSON string literals of a stored row's keys or values, joined by ",".
std::vector<std::string_view> literals(std::string_view text) {
    std::vector<std::string_view> found;
    size_t at = 0;
    while (at < text.size() && text[at] == '"') {
        size_t end = at + 1;
        while (end < text.size() && text[end] != '"') {
            end += text[end] == '\\' ? size_t{2} : size_t{1};
        }
        end = std::min(end + 1, text.size());
        found.push_back(text.substr(at, end - at));
        at = end + 1;  // past the ","
    }
    return found;
}

std::string text_of(std::string_view literal) {
    if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos) {
        return std::string(literal.substr(1, literal.size() - 2));
    }
    const auto value = nlohmann::json::parse(literal, nullptr, false);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Where a column set keeps the running balance, the amount and the currency.
using Places = std::array<size_t, 3>;
constexpr size_t kNowhere = static_cast<size_t>(-1);

Places places_of(std::string_view keys) {
    Places places = {kNowhere, kNowhere, kNowhere};
    const auto names = literals(keys);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string name = text_of(names[i]);
        for (const auto& [slot, wanted] :
             {std::pair{size_t{0}, "running balance"}, std::pair{size_t{1}, "amount"},
              std::pair{size_t{2}, "currency"}}) {
            if (places[slot] == kNowhere && ascii_iequals(name, wanted)) {
                places[slot] = i;
            }
        }
    }
    return places;
}

// The running balance, amount and currency of a row: from its column set's places, or
// from the whole object an older row holds.
std::array<std::string, 3> balance_columns(const RowView& row,
                                           std::map<std::string, Places, std::less<>>& places) {
    if (row.is_null(5)) {
        const auto columns = nlohmann::json::parse(row.text(4), nullptr, false);
        if (!columns.is_object()) {
            return {};
        }
        return {column(columns, "running balance"), column(columns, "amount"),
                column(columns, "currency")};
    }
    auto found = places.find(row.text(5));
    if (found == places.end()) {
        found = places.emplace(std::string(row.text(5)), places_of(row.text(5))).first;
    }
    const auto values = literals(row.text(4));
    std::array<std::string, 3> texts;
    for (size_t slot = 0; slot < 3; ++slot) {
        if (found->second[slot] < values.size()) {
            texts[slot] = text_of(values[found->second[slot]]);
        }
    }
    return texts;
}

// Adds one transaction's balance row and its other legs to `currencies`.
void take(const RowView& row, std::map<std::string, Currency>& currencies, int64_t& rows,
          std::map<std::string, Places, std::less<>>& places) {
    const std::string date(row.text(1));
    std::string row_currency;
    // Most exports carry no balance; their rows are passed over without reading their
    // columns.
    const std::string_view names = row.is_null(5) ? row.text(4) : row.text(5);
    if (mentions_balance(names)) {
        const auto [balance_text, amount_text, currency] = balance_columns(row, places);
        const auto balance = parse_decimal(balance_text);
        const auto amount = parse_decimal(amount_text);
        const auto before = balance && amount ? add(*balance, negate(*amount)) : std::nullopt;
        if (before && !currency.empty()) {
            currencies[currency].rows.push_back({row.integer(0), date, std::string(row.text(2)),
                                                 std::string(row.text(3)), *before, *balance});
            row_currency = currency;
            ++rows;
        }
    }
    if (row.integer(6) == 0) {
        return;
    }
    for (const auto& [amount_column, currency_column] : {std::pair{7, 8}, std::pair{9, 10}}) {
        const std::string_view currency = row.text(currency_column);
        if (row.is_null(amount_column) || currency == row_currency) {
            continue;
        }
        if (const auto amount = parse_decimal(row.text(amount_column))) {
            currencies[std::string(currency)].legs.push_back({*amount, date});
        }
    }
}

// The breaks of one currency, the first kListedBreaks of them itemised; `more` counts
// the rest.
std::vector<BalanceBreak> breaks_of(const std::string& code, Currency& currency, int64_t& more) {
    using Key = std::pair<int64_t, int>;
    std::map<Key, std::vector<size_t>> befores;
    std::map<Key, std::vector<size_t>> afters;
    for (size_t i = 0; i < currency.rows.size(); ++i) {
        befores[key_of(currency.rows[i].before)].push_back(i);
        afters[key_of(currency.rows[i].after)].push_back(i);
    }
    // Rows whose balance before them no other row ends at (starts), and rows whose
    // balance no other row goes on from (ends). An unbroken run has one of each.
    std::map<Key, std::vector<size_t>> starts;
    std::vector<size_t> ends;
    for (const auto& [key, rows] : befores) {
        const auto found = afters.find(key);
        const size_t matched =
            found == afters.end() ? 0 : std::min(rows.size(), found->second.size());
        for (size_t i = matched; i < rows.size(); ++i) {
            starts[key].push_back(rows[i]);
        }
    }
    for (const auto& [key, rows] : afters) {
        const auto found = befores.find(key);
        const size_t matched =
            found == befores.end() ? 0 : std::min(rows.size(), found->second.size());
        ends.insert(ends.end(), rows.begin() + static_cast<ptrdiff_t>(matched), rows.end());
    }
    // A leg without a balance (the other side of a conversion) closes a gap of exactly
    // its amount.
    for (Leg& leg : currency.legs) {
        // A run broken in more places than are itemised is not worth the search.
        if (ends.size() <= 1 || ends.size() > kBridgedEnds) {
            break;
        }
        for (auto end = ends.begin(); end != ends.end(); ++end) {
            const auto next = add(currency.rows[*end].after, leg.amount);
            const auto found = next ? starts.find(key_of(*next)) : starts.end();
            if (found != starts.end()) {
                found->second.pop_back();
                if (found->second.empty()) {
                    starts.erase(found);
                }
                ends.erase(end);
                leg.used = true;
                break;
            }
        }
    }
    std::vector<size_t> open;
    for (const auto& [key, rows] : starts) {
        open.insert(open.end(), rows.begin(), rows.end());
    }
    const auto by_date = [&](size_t a, size_t b) {
        return earlier(currency.rows[a], currency.rows[b]);
    };
    std::sort(open.begin(), open.end(), by_date);
    std::sort(ends.begin(), ends.end(), by_date);
    std::vector<BalanceBreak> breaks;
    if (open.size() <= 1) {
        return breaks;
    }
    // The earliest start begins the run and the latest end closes it; every other
    // start is a break, and the latest end before it is where the balance stood, moved
    // on by the legs without a balance between the two.
    ends.pop_back();
    for (auto it = open.begin() + 1; it != open.end(); ++it) {
        if (breaks.size() == kListedBreaks) {
            more += open.end() - it;
            break;
        }
        const BalanceRow& row = currency.rows[*it];
        BalanceBreak found{
            code, row.date, row.provider_id, row.description, format_decimal(row.before), {},
            {},   {}};
        auto previous = ends.end();
        for (auto end = ends.begin(); end != ends.end(); ++end) {
            if (currency.rows[*end].date <= row.date) {
                previous = end;
            }
        }
        if (previous == ends.end()) {
            breaks.push_back(std::move(found));
            continue;
        }
        const BalanceRow& before = currency.rows[*previous];
        ends.erase(previous);
        std::optional<Decimal> balance = before.after;
        std::string date = before.date;
        std::vector<Leg*> between;
        for (Leg& leg : currency.legs) {
            if (!leg.used && leg.date >= before.date && leg.date <= row.date && balance) {
                balance = add(*balance, leg.amount);
                date = std::max(date, leg.date);
                between.push_back(&leg);
            }
        }
        const auto gap = balance ? add(row.before, negate(*balance)) : std::nullopt;
        if (!gap) {
            continue;
        }
        for (Leg* leg : between) {
            leg->used = true;
        }
        if (gap->units == 0) {
            continue;  // the legs between them close it
        }
        found.previous_balance = format_decimal(*balance);
        found.previous_date = date;
        found.gap = format_decimal(*gap);
        breaks.push_back(std::move(found));
    }
    return breaks;
}

}  // namespace

Result<std::optional<BalanceCheck>> check_running_balance(Ledger& ledger, int64_t run_id) {
    auto lease = TARVISH_TRY(Lease::take(ledger));
    std::map<std::string, Currency> currencies;
    BalanceCheck check;
    int64_t seen = 0;
    std::map<std::string, Places, std::less<>> places;
    // The check needs no order, so the run's links are read as their index has them.
    const std::array<Param, 2> params = {Param::of(run_id), Param::of(kMostBalanceRows + 1)};
    TARVISH_TRY(lease->each_row(std::string(kRunRows), params, [&](const RowView& row) {
        if (++seen <= kMostBalanceRows) {
            take(row, currencies, check.rows, places);
        }
    }));
    check.too_large = seen > kMostBalanceRows;
    if (check.rows == 0) {
        return std::optional<BalanceCheck>();
    }
    if (check.too_large) {
        // Its balances were read only in part, which would show breaks that are not there.
        check.rows = 0;
        return std::optional<BalanceCheck>(std::move(check));
    }
    for (auto& [code, currency] : currencies) {
        if (currency.rows.empty()) {
            continue;
        }
        check.currencies.push_back(code);
        auto breaks = breaks_of(code, currency, check.unlisted_breaks);
        check.breaks.insert(check.breaks.end(), std::make_move_iterator(breaks.begin()),
                            std::make_move_iterator(breaks.end()));
    }
    std::stable_sort(check.breaks.begin(), check.breaks.end(),
                     [](const auto& a, const auto& b) { return a.date < b.date; });
    return std::optional<BalanceCheck>(std::move(check));
}

}  // namespace tarvish::ledger
