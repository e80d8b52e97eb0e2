// The check of a provider's running balance against the rows of one run.

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/try.h"
#include "decimal.h"
#include "queries.h"
#include "store.h"

namespace tarvish::ledger {
namespace {

// A value with its trailing zeros dropped, so that "900.00" and "900" are one balance.
std::pair<int64_t, int> key_of(Decimal value) {
    while (value.scale > 0 && value.units % 10 == 0) {
        value.units /= 10;
        --value.scale;
    }
    return {value.units, value.scale};
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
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
        if (same_name(key, name) && value.is_string()) {
            return value.get<std::string>();
        }
    }
    return {};
}

// Adds one transaction's balance row and its other legs to `currencies`.
void take(const Transaction& transaction, std::map<std::string, Currency>& currencies,
          int64_t& rows) {
    const auto columns = nlohmann::json::parse(transaction.columns_json, nullptr, false);
    std::string row_currency;
    if (columns.is_object()) {
        const auto balance = parse_decimal(column(columns, "running balance"));
        const auto amount = parse_decimal(column(columns, "amount"));
        const std::string currency = column(columns, "currency");
        if (balance && amount && !currency.empty()) {
            if (const auto before = add(*balance, negate(*amount))) {
                currencies[currency].rows.push_back({transaction.id, transaction.date,
                                                     transaction.provider_id,
                                                     transaction.description, *before, *balance});
                row_currency = currency;
                ++rows;
            }
        }
    }
    for (const Posting& posting : transaction.postings) {
        if (posting.currency == row_currency) {
            continue;
        }
        if (const auto amount = parse_decimal(posting.amount)) {
            currencies[posting.currency].legs.push_back({*amount, transaction.date});
        }
    }
}

std::vector<BalanceBreak> breaks_of(const std::string& code, Currency& currency) {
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
        if (ends.size() <= 1) {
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
    Filter filter;
    filter.run = run_id;
    const auto where = TARVISH_TRY(where_of(filter));
    auto lease = TARVISH_TRY(Lease::take(ledger));
    std::map<std::string, Currency> currencies;
    BalanceCheck check;
    int64_t seen = 0;
    TARVISH_TRY(each_batch(*lease, where, [&](std::vector<Transaction>& batch) {
        for (const Transaction& transaction : batch) {
            take(transaction, currencies, check.rows);
        }
        seen += static_cast<int64_t>(batch.size());
        check.too_large = seen > kMostBalanceRows;
        return !check.too_large;
    }));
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
        auto breaks = breaks_of(code, currency);
        check.breaks.insert(check.breaks.end(), std::make_move_iterator(breaks.begin()),
                            std::make_move_iterator(breaks.end()));
    }
    std::stable_sort(check.breaks.begin(), check.breaks.end(),
                     [](const auto& a, const auto& b) { return a.date < b.date; });
    return std::optional<BalanceCheck>(std::move(check));
}

}  // namespace tarvish::ledger
