// The ledger engine against real databases (SQLite and a throwaway PostgreSQL
// cluster) and real consumers of its exports (hledger, ofxdump).

#include "ledger/ledger.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "csv.h"
#include "decimal.h"
#include "exports_for_tests.h"
#include "layouts.h"
#include "queries.h"
#include "store.h"
#include "support/pg_cluster.h"
#include "support/utf16_text.h"

namespace tarvish::ledger {
namespace {

namespace fs = std::filesystem;
using test::utf16;

const fs::path kFixtures = fs::path(TARVISH_FIXTURES_DIR) / "ledger";

// Binary mode keeps line breaks and other bytes as the fixture has them. A missing file reads as
// an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Output and exit status of a command line (all its arguments are our own paths).
std::pair<std::string, int> run_command(const std::string& command) {
    // Standard error is folded into the output, so a failed check can print the tool's own
    // message. The pipe is read to its end before pclose waits for the command, so a long output
    // cannot leave both sides waiting. The status is -1 when the command could not be started or
    // was ended by a signal; a program the shell cannot find gives 127.
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {"popen failed", -1};
    }
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// An empty string leaves that condition out. The run condition is not set here; the test that
// needs it fills in that field itself.
Filter make_filter(std::string date_from, std::string date_to, std::string currency,
                   std::string text, std::string provider) {
    Filter filter;
    filter.date_from = std::move(date_from);
    filter.date_to = std::move(date_to);
    filter.currency = std::move(currency);
    filter.text = std::move(text);
    filter.provider = std::move(provider);
    return filter;
}

// The PostgreSQL cluster of the test run (or of this process, run by hand), reached on
// first use; each test makes a database of its own in it.
test::PgCluster* cluster() {
    // The static is initialised once, so the tests of this process share one start attempt, failed
    // or not. A null result makes reopen() fetch the reason from shared().
    static auto started = test::PgCluster::shared();
    return started ? started->get() : nullptr;
}

// The parameter names the back end, and each test runs once for either. m_dir holds the uploaded
// files and, on SQLite, also the database. m_database stays empty on SQLite; on PostgreSQL it
// identifies the database made for this test. Helpers report a failure through the test framework
// and return a default value, so a test that goes on after one may show follow-up failures.
class LedgerTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvish-ledger-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ASSERT_TRUE(reopen());
    }

    void TearDown() override {
        // The ledger is closed before its directory goes, since on SQLite its database file lies
        // there. The error_code form of remove_all keeps a failed clean-up from throwing out of
        // the teardown.
        m_ledger.reset();
        std::error_code error;
        fs::remove_all(m_dir, error);
    }

    // Opens the ledger again, as a restarted server does.
    bool reopen() {
        m_ledger.reset();
        // The database is created only while m_database is empty. A second call within a test
        // therefore opens the same database again and finds the data that the first ledger wrote.
        if (GetParam() == "postgresql" && m_database.empty()) {
            auto* pg = cluster();
            if (pg == nullptr) {
                ADD_FAILURE() << "PostgreSQL did not start: " << test::PgCluster::shared().error();
                return false;
            }
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            std::string name = std::string("t_") + info->name();
            // The test's name includes the parameter after a slash, and letters of both cases.
            // FiltersAndPages/postgresql becomes t_filtersandpages_postgresql, which differs from
            // test to test and needs no quoting as a database name.
            for (char& c : name) {
                c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                : '_';
            }
            auto database = pg->create_database(name);
            if (!database) {
                ADD_FAILURE() << database.error();
                return false;
            }
            m_database = *database;
        }
        auto opened = open_ledger(m_database, m_dir);
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return false;
        }
        m_ledger = std::move(*opened);
        return true;
    }

    // Stores a fixture as the upload server does (file and sidecar), without ingesting.
    UploadRecord store(const std::string& fixture, const std::string& stored_name) {
        const std::string data = slurp(kFixtures / fixture);
        std::ofstream(m_dir / stored_name, std::ios::binary) << data;
        // ingest_existing gets only the directory, so the original name and the time of receipt it
        // later reports for a file come from this sidecar. The returned record carries the same
        // values for tests that ingest directly.
        const nlohmann::json meta = {{"original", fixture},
                                     {"stored", stored_name},
                                     {"bytes", data.size()},
                                     {"received_at", "2024-03-01T10:00:00Z"}};
        std::ofstream(m_dir / (stored_name + ".meta.json")) << meta.dump(2);
        return {stored_name, fixture, data.size(), "2024-03-01T10:00:00Z", m_dir / stored_name};
    }

    // Two kinds of failure are kept apart. A ledger that could not do the work fails the test
    // here. A file that was refused is a successful call whose outcome has its error set, which
    // the calling test examines.
    IngestOutcome upload(const std::string& fixture, const std::string& stored_name) {
        auto outcome = ingest_upload(*m_ledger, store(fixture, stored_name));
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        return outcome ? *outcome : IngestOutcome{};
    }

    // Writes no sidecar, and the original name is the same as the stored one. The stored name
    // matters to the tests: its prefix gives the provider, and the number in it gives the run's
    // time in milliseconds.
    UploadRecord store_text(const std::string& stored_name, const std::string& text) {
        std::ofstream(m_dir / stored_name, std::ios::binary) << text;
        return {stored_name, stored_name, text.size(), "2024-03-01T10:00:00Z", m_dir / stored_name};
    }

    std::map<std::string, std::string> totals_by_currency(const Filter& filter = {}) {
        std::map<std::string, std::string> out;
        auto sums = totals(*m_ledger, filter);
        EXPECT_TRUE(sums) << (sums ? "" : sums.error());
        for (const auto& total : sums.value_or(std::vector<CurrencyTotal>{})) {
            out[total.currency] = total.amount;
        }
        return out;
    }

    // One page of at most 1000 transactions, newest first. A test with a larger ledger has to page
    // for itself, as a size taken from this list would stop at 1000.
    std::vector<Transaction> all(const Filter& filter = {}) {
        auto page = query_transactions(*m_ledger, filter, {0, 1000});
        EXPECT_TRUE(page) << (page ? "" : page.error());
        return page ? page->transactions : std::vector<Transaction>{};
    }

    // The page's count and unfiltered totals, which the ledger keeps as it writes,
    // agree with the transactions themselves.
    void expect_kept_sums_exact() {
        // The sums are worked out again from the postings in decimal arithmetic, so they can be
        // compared as text to the last digit. This needs the whole ledger on one page: beyond 1000
        // transactions the count would no longer equal the page's size.
        auto page = query_transactions(*m_ledger, {}, {0, 1000});
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->total, static_cast<int64_t>(page->transactions.size()));
        std::map<std::string, Decimal> sums;
        for (const auto& t : page->transactions) {
            for (const auto& posting : t.postings) {
                const auto added = add(sums[posting.currency], *parse_decimal(posting.amount));
                ASSERT_TRUE(added);
                sums[posting.currency] = *added;
            }
        }
        std::map<std::string, std::string> expected;
        for (const auto& [currency, sum] : sums) {
            expected[currency] = format_decimal(sum);
        }
        EXPECT_EQ(totals_by_currency(), expected);
    }

    // Returns the first match in list order. An id can belong to several transactions when its
    // rows differ, so this suits only ids that the test knows to be single. An id that is not
    // found fails the test and gives an empty transaction.
    Transaction by_provider_id(const std::string& id) {
        for (auto& t : all()) {
            if (t.provider_id == id) {
                return t;
            }
        }
        ADD_FAILURE() << "no transaction " << id;
        return {};
    }

    fs::path m_dir;
    std::string m_database;
    LedgerPtr m_ledger;
};

TEST_P(LedgerTest, WiseHistoryBecomesOneRowPerTransaction) {
    const auto outcome = upload("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.kind, RunKind::transactions);
    EXPECT_EQ(outcome.rows_total, 5);
    EXPECT_EQ(outcome.rows_new, 5);
    EXPECT_EQ(outcome.rows_known, 0);

    const Transaction rent = by_provider_id("TRANSFER-1001");
    EXPECT_EQ(rent.date, "2024-01-03");
    EXPECT_EQ(rent.amount, "-100.00");  // 99.50 after fees plus the 0.50 fee
    EXPECT_EQ(rent.currency, "EUR");
    EXPECT_EQ(rent.fee, "0.50");
    EXPECT_EQ(rent.counterparty, "Müller, Anna");
    EXPECT_EQ(rent.description, "Rent \"January\"");
    EXPECT_EQ(rent.key, "id:TRANSFER-1001");
    EXPECT_EQ(nlohmann::json::parse(rent.columns_json).value("Exchange rate", ""), "1");

    const Transaction conversion = by_provider_id("BALANCE-2001");
    ASSERT_EQ(conversion.postings.size(), 2u);
    EXPECT_EQ(conversion.postings[0].amount, "-200.00");
    EXPECT_EQ(conversion.postings[0].currency, "EUR");
    EXPECT_EQ(conversion.postings[1].amount, "170.15");
    // The conversion is one transaction with two postings, the money that left first and the money
    // that arrived second.
    EXPECT_EQ(conversion.postings[1].currency, "GBP");
    EXPECT_EQ(conversion.exchange_rate, "0.85503");

    const Transaction dinner = by_provider_id("CARD_TRANSACTION-3001");
    EXPECT_EQ(dinner.description, "Dinner\nwith friends");
    EXPECT_EQ(dinner.counterparty, "Café Zürich — 日本");

    const Transaction cancelled = by_provider_id("TRANSFER-1002");
    EXPECT_EQ(cancelled.status, "CANCELLED");
    // A cancelled transfer stays in the ledger with its status but has no postings, and that is
    // what keeps it out of the totals.
    EXPECT_TRUE(cancelled.postings.empty());

    // The rent of -100.00 and the conversion's -200.00 make -300.00 EUR, which leaves -12.40 for
    // the other rows. Of the GBP, 170.15 is the conversion's second leg.
    EXPECT_EQ(totals_by_currency(),
              (std::map<std::string, std::string>{{"EUR", "-312.40"}, {"GBP", "2670.15"}}));
}

TEST_P(LedgerTest, OverlappingExportsGiveEachTransactionOnce) {
    const auto a = upload("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    const auto b = upload("wise-history-b.csv", "wise-transactions-1706300000000.csv");
    // Two of the four rows were already brought by the first file, so the ledger grows from five
    // transactions to seven.
    EXPECT_EQ(b.rows_total, 4);
    EXPECT_EQ(b.rows_new, 2);
    EXPECT_EQ(b.rows_known, 2);
    EXPECT_EQ(all().size(), 7u);
    EXPECT_EQ(totals_by_currency(),
              (std::map<std::string, std::string>{{"EUR", "-300.00"}, {"GBP", "2620.15"}}));
    // A transaction remembers every run that brought it. Removing a run depends on this, because a
    // transaction goes only when no run is left on its list.
    EXPECT_EQ(by_provider_id("TRANSFER-1003").run_ids, (std::vector<int64_t>{a.run_id, b.run_id}));

    // The balance statement shares ids with the history; its conversion's two
    // currency lines are one transaction.
    const auto statement = upload("wise-statement.csv", "wise-transactions-1707000000000.csv");
    // The counts do not add up to the total here: four rows are two new transactions, one known
    // one, and one row that is the second leg of a new conversion and is counted under neither.
    EXPECT_EQ(statement.rows_total, 4);
    EXPECT_EQ(statement.rows_new, 2);
    EXPECT_EQ(statement.rows_known, 1);
    const Transaction conversion = by_provider_id("BALANCE-2002");
    ASSERT_EQ(conversion.postings.size(), 2u);
    EXPECT_EQ(conversion.postings[1].amount, "42.70");
    EXPECT_EQ(conversion.postings[1].currency, "GBP");
    EXPECT_EQ(by_provider_id("CARD-4001").counterparty, "Bäckerei Köhler");
    expect_kept_sums_exact();
    EXPECT_EQ(totals_by_currency(),
              (std::map<std::string, std::string>{{"EUR", "-354.20"}, {"GBP", "2662.85"}}));

    // Removing a run takes only what no other run brought.
    ASSERT_TRUE(remove_run(*m_ledger, a.run_id));
    // Nine transactions less the two that only the first run had brought. The totals lose exactly
    // the conversion: 200.00 EUR come back, and GBP falls by 170.15, from 2662.85 to 2492.70.
    EXPECT_EQ(all().size(), 7u);  // BALANCE-2001 and TRANSFER-1002 went, 1001 stays
    EXPECT_EQ(by_provider_id("TRANSFER-1003").run_ids, (std::vector<int64_t>{b.run_id}));
    expect_kept_sums_exact();
    EXPECT_EQ(totals_by_currency(),
              (std::map<std::string, std::string>{{"EUR", "-154.20"}, {"GBP", "2492.70"}}));
    // The removed run stays listed, marked, so that it can be brought back.
    auto runs = list_runs(*m_ledger, {});
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->total, 3);
    for (const auto& run : runs->runs) {
        EXPECT_EQ(run.removed, run.id == a.run_id) << run.id;
    }

    // Re-ingesting brings it back; a restart does not bring back a removed run.
    ASSERT_TRUE(remove_run(*m_ledger, b.run_id));
    // All three files still lie in the directory at this restart. Had removal deleted the run's
    // record instead of marking it, ingest_existing would take the two removed files for new ones.
    // What remains are the statement's three transactions.
    ASSERT_TRUE(reopen());
    ASSERT_TRUE(ingest_existing(*m_ledger, m_dir));
    EXPECT_EQ(all().size(), 3u);
    auto again = reingest_run(*m_ledger, a.run_id);
    ASSERT_TRUE(again) << again.error();
    // Of the file's five rows only TRANSFER-1001 is still there, held by the statement. The other
    // four are new again, which brings three transactions back to seven.
    EXPECT_EQ(again->rows_new, 4);
    EXPECT_EQ(again->rows_known, 1);
    EXPECT_EQ(all().size(), 7u);
    expect_kept_sums_exact();
}

TEST_P(LedgerTest, TheNewestExportOfATransactionHoldsItsState) {
    upload("wise-history-pending.csv", "wise-transactions-1704000000000.csv");
    EXPECT_EQ(by_provider_id("TRANSFER-1002").status, "PENDING");
    EXPECT_EQ(totals_by_currency(), (std::map<std::string, std::string>{{"EUR", "-50.00"}}));
    // The transfer was cancelled later; an older export arriving last changes nothing.
    upload("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    // The three files arrive in the order 1704000000000, 1704300000000, 1703900000000. All carry
    // the same received_at, so it is the number in the stored name that decides which export is
    // newest, not the order of arrival.
    upload("wise-history-pending.csv", "wise-transactions-1703900000000.csv");
    EXPECT_EQ(by_provider_id("TRANSFER-1002").status, "CANCELLED");
    EXPECT_TRUE(by_provider_id("TRANSFER-1002").postings.empty());
    expect_kept_sums_exact();
    EXPECT_EQ(totals_by_currency(),
              (std::map<std::string, std::string>{{"EUR", "-312.40"}, {"GBP", "2670.15"}}));
}

TEST_P(LedgerTest, RowsWithoutIdsAreKeyedByContentAndOccurrence) {
    const auto first = upload("generic-twice.csv", "bank-transactions-1704200000000.csv");
    EXPECT_EQ(first.rows_new, 3);  // the two equal coffees both stay
    const auto later = upload("generic-later.csv", "bank-transactions-1704400000000.csv");
    // A row without an id gets a key made from its content and its occurrence count. The later
    // file's two rows therefore meet the keys that are already there, while the two equal coffees
    // of the first file keep separate keys and both count.
    EXPECT_EQ(later.rows_new, 0);
    EXPECT_EQ(later.rows_known, 2);
    const auto rows = all();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].layout, "generic");
    expect_kept_sums_exact();
    EXPECT_TRUE(rows[0].key.starts_with("hash:"));
    EXPECT_EQ(totals_by_currency(), (std::map<std::string, std::string>{{"EUR", "2493.00"}}));
}

TEST_P(LedgerTest, LargeFilesFollowTheRowByRowRules) {
    // Enough rows for several statements of each kind, with a transaction's later
    // rows far from its first.
    std::string history =
        "ID,Status,Direction,Created on,Source amount (after fees),Source currency,"
        "Target amount (after fees),Target currency,Target name\n";
    // The date runs through the 10th to the 27th, so each i gives a valid day and the same i gives
    // the same one. Rows for one i differ only in their status, which makes the later row a new
    // state of the same transfer.
    const auto transfer = [](int i, const char* status) {
        return "TRANSFER-" + std::to_string(i) + "," + status + ",OUT,2024-02-" +
               std::to_string(10 + i % 18) + "," + std::to_string(i) + ".25,EUR," +
               std::to_string(i) + ".25,EUR,Shop " + std::to_string(i) + "\n";
    };
    for (int i = 0; i < 600; ++i) {
        history += transfer(i, i < 100 ? "PENDING" : "COMPLETED");
    }
    for (int i = 0; i < 100; ++i) {
        history += transfer(i, "CANCELLED");
    }
    auto first =
        ingest_upload(*m_ledger, store_text("wise-transactions-1708000000000.csv", history));
    ASSERT_TRUE(first) << first.error();
    // The 600 transfers plus 100 later states of the first hundred. Those states change
    // transactions that this same file brought, so they count as neither new nor known.
    EXPECT_EQ(first->rows_total, 700);
    EXPECT_EQ(first->rows_new, 600);
    EXPECT_EQ(first->rows_known, 0);
    // An older export of the first 300 brings nothing back to life.
    std::string older = history.substr(0, history.find('\n') + 1);
    for (int i = 0; i < 300; ++i) {
        older += transfer(i, "PENDING");
    }
    auto second =
        ingest_upload(*m_ledger, store_text("wise-transactions-1707000000000.csv", older));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->rows_new, 0);
    // All 300 ids are known, and the stamp in this file's name is lower than the first one's.
    // Transfers 0 to 99 must therefore stay cancelled although this file calls them pending.
    EXPECT_EQ(second->rows_known, 300);

    // A statement lists both sides of each conversion, all EUR lines first.
    std::string statement =
        "TransferWise ID,Date,Amount,Currency,Description,Running Balance,Total fees\n";
    // Each GBP row stands 150 rows after the EUR row of its id, so the two legs have to be joined
    // across that distance. 300 rows give 150 transactions.
    for (const char* currency : {"EUR", "GBP"}) {
        for (int i = 0; i < 150; ++i) {
            statement += "BALANCE-" + std::to_string(i) + ",2024-03-01," +
                         (currency[0] == 'E' ? "-" : "") + std::to_string(i) + ".50," + currency +
                         ",Converted,0.00,0.00\n";
        }
    }
    auto third =
        ingest_upload(*m_ledger, store_text("wise-transactions-1709000000000.csv", statement));
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->rows_new, 150);
    expect_kept_sums_exact();

    auto page = query_transactions(*m_ledger, {}, {0, 1000});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 750);
    int64_t eur_cents = 0;
    int64_t gbp_cents = 0;
    for (const auto& t : page->transactions) {
        if (t.provider_id.starts_with("TRANSFER-")) {
            const int i = std::stoi(t.provider_id.substr(9));
            EXPECT_EQ(t.status, i < 100 ? "CANCELLED" : "COMPLETED") << t.provider_id;
            // The second file brought transfers 0 to 299 again, so those belong to two runs and
            // the rest to one.
            EXPECT_EQ(t.run_ids.size(), i < 300 ? 2u : 1u) << t.provider_id;
            EXPECT_EQ(t.postings.size(), i < 100 ? 0u : 1u) << t.provider_id;
        } else {
            ASSERT_EQ(t.postings.size(), 2u) << t.provider_id;
            EXPECT_EQ(t.postings[1].currency, "GBP");
            EXPECT_EQ("-" + t.postings[1].amount, t.postings[0].amount);
        }
        for (const auto& posting : t.postings) {
            const auto value = parse_decimal(posting.amount);
            ASSERT_TRUE(value);
            (posting.currency == "EUR" ? eur_cents : gbp_cents) += value->units;
        }
    }
    // Transfers 100..599 at i.25 each, conversions at i.50 for i in 0..149.
    EXPECT_EQ(eur_cents, -(174750 * 100 + 500 * 25) - (11175 * 100 + 150 * 50));
    EXPECT_EQ(gbp_cents, 11175 * 100 + 150 * 50);
    EXPECT_EQ(totals_by_currency(),
              (std::map<std::string, std::string>{{"EUR", "-186125.00"}, {"GBP", "11250.00"}}));
}

// A bank's "Unicode text" export with ';' separators goes into the ledger like any
// other; one in Windows-1252 is kept and listed with a reason that names the encoding.
TEST_P(LedgerTest, Utf16AndSemicolonFilesAreReadAndSingleByteOnesNamed) {
    const auto unicode = ingest_upload(
        *m_ledger,
        store_text(
            "bank-transactions-1704300000000.csv",
            utf16(u"Date;Description;Amount;Currency\r\n2024-01-05;B\u00e4ckerei;-4.20;EUR\r\n"
                  u"2024-01-06;Caf\u00e9;-2.10;EUR\r\n")));
    ASSERT_TRUE(unicode) << unicode.error();
    EXPECT_FALSE(unicode->error) << unicode->error->message;
    EXPECT_EQ(unicode->rows_new, 2);
    EXPECT_EQ(totals_by_currency(), (std::map<std::string, std::string>{{"EUR", "-6.30"}}));
    // The byte DF is a sharp s in Windows-1252 but begins no valid UTF-8 sequence before an "e".
    // The literal is split after it because a hexadecimal escape would otherwise take the "e" as a
    // further digit.
    const auto latin = ingest_upload(
        *m_ledger, store_text("bank-transactions-1704300000001.csv",
                              "Date,Description,Amount,Currency\r\n2024-01-07,Stra\xDF"
                              "e,-1.00,EUR\r\n"));
    ASSERT_TRUE(latin) << latin.error();
    // The call itself succeeds: an unreadable file is a recorded result with a line and a message,
    // not a failure of the ledger.
    ASSERT_TRUE(latin->error);
    EXPECT_EQ(latin->error->line, 2);
    EXPECT_NE(latin->error->message.find("Windows-1252"), std::string::npos)
        << latin->error->message;
    EXPECT_EQ(all().size(), 2u);
}

TEST_P(LedgerTest, FilesThatCannotBeReadAreListedWithTheirLine) {
    const auto unclosed = upload("unclosed-quote.csv", "bank-transactions-1704200000000.csv");
    ASSERT_TRUE(unclosed.error);
    EXPECT_EQ(unclosed.error->line, 3);
    EXPECT_EQ(unclosed.rows_new, 0);
    const auto bad = upload("bad-amount.csv", "bank-transactions-1704200000001.csv");
    ASSERT_TRUE(bad.error);
    // Rows before the bad line are not kept either: the check below finds the ledger empty after
    // both files.
    EXPECT_EQ(bad.error->line, 4);
    EXPECT_NE(bad.error->message.find("twelve"), std::string::npos) << bad.error->message;
    EXPECT_TRUE(all().empty());

    auto runs = list_runs(*m_ledger, {});
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->runs.size(), 2u);
    ASSERT_TRUE(runs->runs[0].error);
    // Runs are listed newest first, so the first entry is the file with the higher number in its
    // name, the one with the bad amount.
    EXPECT_EQ(runs->runs[0].error->line, 4);

    // A file of no known layout is refused at its first line, and listed as such.
    const auto unknown = upload("unknown-layout.csv", "bank-transactions-1704200000002.csv");
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->line, 1);
    EXPECT_EQ(unknown.rows_new, 0);
    EXPECT_TRUE(all().empty());
    EXPECT_TRUE(totals_by_currency().empty());

    // Ingesting the same stored name again changes nothing.
    const auto repeat = upload("unknown-layout.csv", "bank-transactions-1704200000002.csv");
    // The stored name identifies the run. The same name gives back the existing run's id, and so
    // no second entry for the same file.
    EXPECT_EQ(repeat.run_id, unknown.run_id);
    EXPECT_TRUE(all().empty());
}

// A provider id repeated with other values is another transaction, a conversion's other
// currency is its second leg, and only an exact repeat is merged, which the run counts.
// Ids and texts with the characters a database's bulk formats quote come back as the
// file has them, and are known again when the file comes again.
TEST_P(LedgerTest, TextWithQuotingCharactersComesBackExactly) {
    // The raw literals hold single backslashes, while the third text is two backslashes and an N.
    // Backslash, \N, NULL, braces and quotes each mean something in PostgreSQL's COPY text or
    // array literals, so a text passed on without quoting would come back changed or as null.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"TRANSFER-\"1\"", R"(back\slash \N end)"},
        {R"(TRANSFER-\2)", "line\nbreak and\ttab\rreturn"},
        {"TRANSFER-{3,4}", "\\\\N"},
        {"TRANSFER-5", "NULL"},
    };
    std::string file =
        "\"ID\",\"Status\",\"Direction\",\"Created on\",\"Finished on\",\"Source fee "
        "amount\",\"Source fee currency\",\"Target fee amount\",\"Target fee "
        "currency\",\"Source name\",\"Source amount (after fees)\",\"Source "
        "currency\",\"Target name\",\"Target amount (after fees)\",\"Target "
        "currency\",\"Exchange rate\",\"Reference\",\"Batch\"\n";
    // CSV quoting: the field is wrapped in quotes and each quote inside is doubled, so
    // TRANSFER-"1" is written as "TRANSFER-""1""". Line breaks can then stand inside a field.
    const auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            out += c == '"' ? "\"\"" : std::string(1, c);
        }
        return out + "\"";
    };
    for (const auto& [id, text] : rows) {
        file += quoted(id) +
                ",COMPLETED,OUT,2024-02-01 09:00:00,2024-02-01 09:00:00,0.00,EUR,,,Pat,1.00,EUR," +
                quoted("To " + text) + ",1.00,EUR,1," + quoted(text) + ",\n";
    }
    const auto first =
        ingest_upload(*m_ledger, store_text("wise-transactions-1706800000000.csv", file));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->rows_new, 4);
    const auto again =
        ingest_upload(*m_ledger, store_text("wise-transactions-1706900000000.csv", file));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->rows_new, 0);
    // Being known again shows that the id read from the file still equals the one stored. An id
    // altered on its way into the database would make its row new a second time.
    EXPECT_EQ(again->rows_known, 4);
    ASSERT_EQ(all().size(), rows.size());
    for (const auto& [id, text] : rows) {
        const Transaction t = by_provider_id(id);
        EXPECT_EQ(t.description, text) << id;
        EXPECT_EQ(t.counterparty, "To " + text) << id;
    }
    expect_kept_sums_exact();
}

TEST_P(LedgerTest, RepeatedIdsMergeOnlyIdenticalRows) {
    const std::string file =
        "TransferWise ID,Date,Amount,Currency,Description,Running Balance,Total fees\n"
        "D1,2024-01-01,-10.00,EUR,Shop,90.00,0.00\n"
        "D1,2024-01-01,-2.00,EUR,Shop,88.00,0.00\n"
        "C1,2024-01-02,-100.00,EUR,Convert,-12.00,0.00\n"
        "C1,2024-01-02,108.00,USD,Convert,108.00,0.00\n"
        "C1,2024-01-02,85.00,GBP,Convert,85.00,0.00\n"
        "D1,2024-01-01,-10.00,EUR,Shop,90.00,0.00\n";
    auto first = ingest_upload(*m_ledger, store_text("wise-transactions-1704300000000.csv", file));
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->error) << first->error->message;
    EXPECT_EQ(first->rows_total, 6);
    // Six rows give four transactions: the two D1 amounts are separate, the three C1 currencies
    // make two, and the last row repeats the first exactly and is merged. One C1 row is a second
    // leg, so 4 + 1 + 1 = 6.
    EXPECT_EQ(first->rows_new, 4);
    EXPECT_EQ(first->rows_merged, 1);
    EXPECT_EQ(totals_by_currency(), (std::map<std::string, std::string>{
                                        {"EUR", "-112.00"}, {"GBP", "85.00"}, {"USD", "108.00"}}));
    auto runs = list_runs(*m_ledger, {});
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->runs[0].rows_merged, 1);
    EXPECT_EQ(runs->runs[0].merged_line, 7);
    // The same export again brings every transaction as known.
    auto again = ingest_upload(*m_ledger, store_text("wise-transactions-1704300000001.csv", file));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->rows_new, 0);
    // Known counts transactions and not rows: the repeated file has six rows and finds its four
    // transactions again.
    EXPECT_EQ(again->rows_known, 4);
    EXPECT_EQ(all().size(), 4u);
    expect_kept_sums_exact();
}

// Files that would be half-read are refused at the line that shows it; nothing of them
// reaches the ledger.
TEST_P(LedgerTest, FilesHalfReadAreRefusedWithTheirLine) {
    const std::string header = "Date,Amount,Currency,Description\n";
    // Each case has a name, the file's text, the line at which it must be refused and a part of
    // the message. The two cut files end in the middle of a row without a line break, like a
    // download that stopped early.
    const std::vector<std::tuple<std::string, std::string, int64_t, std::string>> cases = {
        {"html", "<!DOCTYPE html>\n<html><head><title>Wise</title></head>\n<body>\n</body>\n", 1,
         "names no export"},
        {"cut currency", header + "2024-01-01,1.00,EUR,ok\n2024-01-02,-9.09,EU", 3,
         "\"EU\" is not a three-letter code"},
        {"cut columns", header + "2024-01-01,1.00,EUR,ok\n2024-01-02,-9.0", 3, "cut short"},
        {"blank in currency", header + "2024-01-01,1.00,E UR,x\n", 2, "three-letter"},
        {"number as currency", header + "2024-01-01,1.00,EUR,x\n2024-01-02,1.00,-5,y\n", 3,
         "three-letter"},
    };
    int n = 0;
    for (const auto& [name, text, line, message] : cases) {
        SCOPED_TRACE(name);
        auto outcome = ingest_upload(
            *m_ledger,
            store_text("bank-transactions-170420000000" + std::to_string(n++) + ".csv", text));
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->line, line);
        EXPECT_NE(outcome->error->message.find(message), std::string::npos)
            << outcome->error->message;
        // Several of these files have a good row before the bad one, so this also shows that a
        // refused file leaves none of its rows behind.
        EXPECT_EQ(outcome->rows_new, 0);
    }
    EXPECT_TRUE(all().empty());
    // A complete last line without a line break is whole, and a code in lower case is
    // kept in upper case.
    auto whole = ingest_upload(*m_ledger, store_text("bank-transactions-1704200000009.csv",
                                                     header + "2024-01-01,1.00,eur,whole"));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FALSE(whole->error);
    EXPECT_EQ(totals_by_currency(), (std::map<std::string, std::string>{{"EUR", "1.00"}}));
}

// A file longer than a chunk is keyed as a whole: a provider id whose later rows come
// chunks after its first (the other leg of a conversion, a later state, another amount,
// an exact repeat) and contents without ids that repeat across chunks give the keys and
// counts of the whole-file parse. A fault after chunks were written leaves nothing.
TEST_P(LedgerTest, AFileLongerThanAChunkIsKeyedAsAWhole) {
    const std::string header =
        "TransferWise ID,Date,Amount,Currency,Description,Running Balance,Total fees\n";
    // The date cycles through 18 days and the description through 7 numbers, so a Coffee row
    // recurs in full every 126 values of i. Rows made for the same i agree in date and number,
    // which lets the callers below vary just the one thing they test.
    const auto line = [](const std::string& id, int i, const std::string& amount,
                         const char* currency, const char* what) {
        return id + ",2024-01-" + std::to_string(10 + i % 18) + "," + amount + "," + currency +
               "," + what + " " + std::to_string(i % 7) + ",0.00,0.00\n";
    };
    std::string early;
    std::string late;
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        early += line("C" + n, i, "-" + n + ".10", "EUR", "Convert");
        early += line("", i, "-1.00", "EUR", "Coffee");  // repeats every 7 rows
        if (i % 3 == 0) {
            // Ids that come once, among ids that come again chunks later.
            early += line("L" + n, i, "-2.00", "EUR", "Lone");
        }
        // The second row of an id comes thousands of lines after its first and is one of four
        // kinds. Another currency is a conversion's second leg; the same amount with a new
        // description is a later state; another amount is a separate transaction; an exact repeat
        // is merged.
        switch (i % 4) {
            case 0:
                late += line("C" + n, i, n + ".20", "GBP", "Convert");
                break;
            case 1:
                late += line("C" + n, i, "-" + n + ".10", "EUR", "Settled");
                break;
            case 2:
                late += line("C" + n, i, "-" + n + ".30", "EUR", "Convert");
                break;
            default:
                late += line("C" + n, i, "-" + n + ".10", "EUR", "Convert");
        }
        late += line("", i, "-1.00", "EUR", "Coffee");
    }
    const std::string file = header + early + late;
    // Parsing the whole text at once is the reference. The chunked ingest has to arrive at the
    // same keys and counts.
    const auto parsed = parse_transactions(file);
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::set<std::string> expected_keys;
    for (const auto& row : parsed->rows) {
        // A set, because rows of one transaction share a key: both legs of a conversion count once
        // here, while each stays a row of its own in the parse.
        expected_keys.insert(row.key);
    }
    auto outcome =
        ingest_upload(*m_ledger, store_text("wise-transactions-1704300000000.csv", file));
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_FALSE(outcome->error) << outcome->error->message;
    EXPECT_EQ(outcome->rows_total, static_cast<int64_t>(parsed->rows.size()) + parsed->merged);
    // The new count is one per distinct key, whereas the total above counts file rows and so adds
    // back those that were merged.
    EXPECT_EQ(outcome->rows_new, static_cast<int64_t>(expected_keys.size()));
    EXPECT_EQ(outcome->rows_merged, parsed->merged);
    EXPECT_GT(parsed->merged, 0);
    std::set<std::string> keys;
    for (int64_t offset = 0;; offset += 1000) {
        auto page = query_transactions(*m_ledger, {}, {offset, 1000});
        ASSERT_TRUE(page) << page.error();
        if (page->transactions.empty()) {
            break;
        }
        for (const auto& t : page->transactions) {
            keys.insert(t.key);
            if (t.provider_id == "C1") {
                // For i = 1 the later row is of the second kind, a new state, and 1 % 7 gives the
                // 1 in its text. The description must come from that later row although the first
                // one was read long before.
                EXPECT_EQ(t.description, "Settled 1");
            }
        }
    }
    EXPECT_EQ(keys, expected_keys);
    // Taken before the refused upload, so that the totals after it can be compared with these.
    const auto sums = totals_by_currency();

    // The same file with a bad currency on its last line is refused there, after chunks
    // of it were written, and the ledger is as it was.
    const std::string bad = file + line("", 1, "1.00", "EU", "Cut");
    // Each line of the file ends with a line break, so the count of breaks is the number of its
    // last line, and the row appended to it is one further on.
    const int64_t last_line = 1 + static_cast<int64_t>(std::count(file.begin(), file.end(), '\n'));
    auto refused = ingest_upload(*m_ledger, store_text("wise-transactions-1704400000000.csv", bad));
    ASSERT_TRUE(refused) << refused.error();
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->line, last_line);
    EXPECT_EQ(refused->rows_total, 0);
    EXPECT_EQ(totals_by_currency(), sums);
    auto page = query_transactions(*m_ledger, {}, {0, 1});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, static_cast<int64_t>(expected_keys.size()));
}

// A line longer than the ledger reads as one record is refused at its line, instead of
// being held in memory however long it is.
TEST_P(LedgerTest, ALineLongerThanARecordCanBeIsRefusedAtItsLine) {
    // The quoted field is 2,097,152 characters long and stands between two good rows. The expected
    // line is the one on which the long record begins, and the good rows are not kept either.
    const std::string text =
        "Date,Amount,Currency,Description\n2024-01-01,1.00,EUR,ok\n"
        "2024-01-02,2.00,EUR,\"" +
        std::string(2 << 20, 'x') + "\"\n2024-01-03,3.00,EUR,ok\n";
    auto outcome =
        ingest_upload(*m_ledger, store_text("bank-transactions-1704200000000.csv", text));
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->line, 3);
    EXPECT_NE(outcome->error->message.find("longer than"), std::string::npos)
        << outcome->error->message;
    EXPECT_TRUE(all().empty());
}

TEST_P(LedgerTest, ReportsJoinTheirRun) {
    const std::string report = R"({"steps":[{"name":"download_start"}],"errors":[]})";
    const auto csv = upload("generic-twice.csv", "wise-transactions-1704200000000.csv");
    // The report's name carries the same provider and a time five seconds after the file's.
    // Nothing else in the two uploads links them, as neither mentions the other.
    auto diag =
        ingest_upload(*m_ledger, store_text("scrape-diagnostics-wise-1704200005000.json", report));
    ASSERT_TRUE(diag) << diag.error();
    EXPECT_EQ(diag->kind, RunKind::diagnostics);
    // A failed run has a report and no file.
    auto lone = ingest_upload(
        *m_ledger, store_text("scrape-diagnostics-wise-1704900000000.json", "{\"steps\": ["));
    ASSERT_TRUE(lone);
    ASSERT_TRUE(lone->error);
    EXPECT_EQ(lone->error->line, 1);
    auto other = ingest_upload(*m_ledger, store_text("notes.txt", "hello"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, RunKind::other);

    auto runs = list_runs(*m_ledger, {});
    ASSERT_TRUE(runs);
    // Four uploads but three entries: the report that joined the file is shown as part of that
    // run, while the report without a file and the text file are entries of their own.
    ASSERT_EQ(runs->total, 3);
    std::map<int64_t, ledger::Run> by_id;
    for (const auto& run : runs->runs) {
        by_id[run.id] = run;
    }
    ASSERT_TRUE(by_id.contains(csv.run_id));
    EXPECT_FALSE(by_id.contains(diag->run_id));
    EXPECT_EQ(by_id[csv.run_id].report_run_id, diag->run_id);
    EXPECT_EQ(by_id[csv.run_id].provider, "wise");
    // The time comes from the stored name and not from received_at: 1704200000000 ms is 12:53:20
    // UTC on 2 January 2024.
    EXPECT_EQ(by_id[csv.run_id].time, "2024-01-02T12:53:20.000Z");
    EXPECT_EQ(by_id[csv.run_id].original_name, "generic-twice.csv");
    auto detail = get_run(*m_ledger, csv.run_id);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->report_json, report);
    auto report_detail = get_run(*m_ledger, diag->run_id);
    // The report can still be fetched by its own id, and from there it names the run it joined, so
    // the link can be followed both ways.
    ASSERT_TRUE(report_detail);
    EXPECT_EQ(report_detail->transactions_run_ids, std::vector<int64_t>{csv.run_id});
    EXPECT_FALSE(get_run(*m_ledger, 999999));
}

TEST_P(LedgerTest, StartUpIngestsStoredFilesOnce) {
    store("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    // The suffix " (2)" follows the time in this name. The provider and the time still have to be
    // recognised, or the report stored one second later could not join this run, as is checked
    // below.
    store("wise-history-b.csv", "wise-transactions-1706300000000 (2).csv");
    store_text("scrape-diagnostics-wise-1706300001000.json", "{}");
    ASSERT_TRUE(ingest_existing(*m_ledger, m_dir));
    // The second call stands for another start with the same files and must add nothing: seven
    // transactions are the five of the first file and the two that only the second one has.
    ASSERT_TRUE(ingest_existing(*m_ledger, m_dir));
    EXPECT_EQ(all().size(), 7u);
    auto runs = list_runs(*m_ledger, {});
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->total, 2);
    EXPECT_EQ(runs->runs[0].stored_name, "wise-transactions-1706300000000 (2).csv");
    EXPECT_EQ(runs->runs[0].rows_known, 2);
    EXPECT_EQ(runs->runs[0].original_name, "wise-history-b.csv");
    EXPECT_TRUE(runs->runs[0].report_run_id);
    EXPECT_EQ(runs->runs[1].received_at, "2024-03-01T10:00:00Z");

    // Uploads never get a name that starts with a dot, so the database's own files
    // (with their WAL) cannot be planted by an upload.
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.starts_with(".") || name.starts_with("wise-") ||
                    name.starts_with("scrape-"))
            << name;
    }
}

// A stored file whose ingest fails is set aside with the reason instead of failing every
// start; here the database itself refuses one file's row.
TEST_P(LedgerTest, AFileTheLedgerCannotTakeIsSetAsideOnceWithItsReason) {
    const bool sqlite = GetParam() == "sqlite";
    // A separate connection to the ledger's own database, through which the test plants a trigger
    // that refuses a row by its description. The fault thus comes from the database itself, with
    // the file being perfectly readable.
    auto connection = sqlite ? connect_sqlite((m_dir / ".ledger.sqlite3").string())
                             : connect_postgres(m_database);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)
                    ->script(sqlite ? "CREATE TRIGGER refuse BEFORE INSERT ON transactions WHEN "
                                      "NEW.description LIKE '%poison%' BEGIN SELECT "
                                      "RAISE(ABORT, 'the database refuses this row'); END"
                                    : "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql "
                                      "AS $$ BEGIN IF NEW.description LIKE '%poison%' THEN RAISE "
                                      "EXCEPTION 'the database refuses this row'; END IF; RETURN "
                                      "NEW; END $$; CREATE TRIGGER refuse BEFORE INSERT ON "
                                      "transactions FOR EACH ROW EXECUTE FUNCTION refuse()"));
    store("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    store_text("bank-transactions-1704400000000.csv",
               "Date,Amount,Currency,Description\n2024-01-01,1.00,EUR,fine\n"
               "2024-01-02,2.00,EUR,poison\n");
    // Has to succeed although one of the two files fails, since otherwise that file would stop the
    // server from starting and keep the other from being read.
    ASSERT_TRUE(ingest_existing(*m_ledger, m_dir));

    // The type is spelt out in full because within a test body the plain name Run finds a member
    // function of the testing framework's base class first.
    const auto bank_run = [&]() -> std::optional<::tarvish::ledger::Run> {
        auto runs = list_runs(*m_ledger, {});
        EXPECT_TRUE(runs) << (runs ? "" : runs.error());
        for (const auto& run : runs ? runs->runs : std::vector<::tarvish::ledger::Run>{}) {
            if (run.provider == "bank") {
                return run;
            }
        }
        return std::nullopt;
    };
    auto set_aside = bank_run();
    ASSERT_TRUE(set_aside);
    ASSERT_TRUE(set_aside->error);
    EXPECT_NE(set_aside->error->message.find("the ledger could not read this file: "),
              std::string::npos)
        << set_aside->error->message;
    EXPECT_NE(set_aside->error->message.find("the database refuses this row"), std::string::npos)
        << set_aside->error->message;
    // The row marked "fine" was acceptable, yet nothing of the file is kept: its ingest is undone
    // as a whole before the run is recorded with the reason.
    EXPECT_EQ(set_aside->rows_total, 0);
    EXPECT_EQ(set_aside->kind, RunKind::transactions);
    EXPECT_TRUE(all(make_filter("", "", "", "", "bank")).empty());
    EXPECT_FALSE(all(make_filter("", "", "", "", "wise")).empty());

    // Once the database would take it, a restart still leaves it alone; Re-ingest reads it.
    ASSERT_TRUE(
        (*connection)
            ->script("DROP TRIGGER refuse" + std::string(sqlite ? "" : " ON transactions")));
    // The test's own connection is closed before the ledger is opened again, so that nothing of it
    // remains across the restart.
    connection->reset();
    ASSERT_TRUE(reopen());
    ASSERT_TRUE(ingest_existing(*m_ledger, m_dir));
    auto after_restart = bank_run();
    ASSERT_TRUE(after_restart);
    // The same id and the error still set show that the restart neither tried the file again nor
    // added a second run for it.
    EXPECT_EQ(after_restart->id, set_aside->id);
    EXPECT_TRUE(after_restart->error);
    EXPECT_TRUE(all(make_filter("", "", "", "", "bank")).empty());
    auto again = reingest_run(*m_ledger, set_aside->id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->error);
    // Both rows go in now, the one that was refused and the good one that had been undone with it.
    EXPECT_EQ(again->rows_new, 2);
}

TEST_P(LedgerTest, FiltersAndPages) {
    upload("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    upload("wise-history-b.csv", "wise-transactions-1706300000000.csv");
    upload("generic-twice.csv", "bank-transactions-1704200000000.csv");
    struct Case {
        Filter filter;
        size_t count;
    };
    // The percent sign and the underscore are wildcards in SQL's LIKE; as search text they must
    // stand for themselves and so find nothing. The two name searches check that case is ignored
    // for accented letters too, in either direction.
    const std::vector<Case> cases = {
        {make_filter("2024-01-10", "2024-01-14", "", "", ""), 3},
        {make_filter("", "", "GBP", "", ""), 3},  // the conversion has a GBP leg
        {make_filter("", "", "", "CAFÉ ZÜRICH", ""), 2},
        {make_filter("", "", "", "müller", ""), 1},
        {make_filter("", "", "", "%", ""), 0},
        {make_filter("", "", "", "_", ""), 0},
        {make_filter("", "", "", "", "bank"), 3},
        {make_filter("2024-01-05", "", "EUR", "", "wise"), 4},
    };
    const auto ids = [](const TransactionPage& page) {
        std::vector<int64_t> out;
        for (const auto& t : page.transactions) {
            out.push_back(t.id);
        }
        return out;
    };
    for (const auto& c : cases) {
        auto page = query_transactions(*m_ledger, c.filter, {0, 2});
        ASSERT_TRUE(page) << page.error();
        // The total counts what the filter matches and not what the page shows: a filter with four
        // matches reports 4 although this page holds at most two.
        EXPECT_EQ(page->total, static_cast<int64_t>(c.count))
            << c.filter.date_from << c.filter.currency << c.filter.text << c.filter.provider;
        EXPECT_EQ(page->transactions.size(), std::min<size_t>(c.count, 2));
        // A later page of a filter is that part of the whole filtered list, with the
        // same count and sums.
        const std::vector<Transaction> every = all(c.filter);
        auto later = query_page(*m_ledger, c.filter, {1, 2});
        auto sums = totals(*m_ledger, c.filter);
        ASSERT_TRUE(later && sums);
        EXPECT_EQ(later->page.total, static_cast<int64_t>(c.count));
        std::vector<int64_t> expected;
        // Offset 1 and limit 2 are the entries at index 1 and 2 of the full list, or fewer where
        // the list is shorter.
        for (size_t i = 1; i < every.size() && i < 3; ++i) {
            expected.push_back(every[i].id);
        }
        EXPECT_EQ(ids(later->page), expected);
        ASSERT_EQ(later->totals.size(), sums->size());
        for (size_t i = 0; i < sums->size(); ++i) {
            EXPECT_EQ(later->totals[i].amount, (*sums)[i].amount);
            EXPECT_EQ(later->totals[i].postings, (*sums)[i].postings);
        }
    }
    // The conversion matches through its GBP leg but also has a EUR leg. With a currency filter
    // only the postings in that currency are summed, so no EUR total appears.
    EXPECT_EQ(totals_by_currency(make_filter("", "", "GBP", "", "")),
              (std::map<std::string, std::string>{{"GBP", "2620.15"}}));
    // A date that is not in the year-month-day form is an error, not a filter that matches
    // nothing.
    EXPECT_FALSE(query_transactions(*m_ledger, make_filter("1/2/2024", "", "", "", ""), {}));

    // Pages follow each other without gaps or repeats, newest first.
    std::vector<int64_t> seen;
    // Dates are compared as text, which works because year, month and day come in that order with
    // fixed widths. "9999" sorts after every date in these files, so the first row passes.
    std::string previous = "9999";
    for (int64_t offset = 0;; offset += 3) {
        auto page = query_transactions(*m_ledger, {}, {offset, 3});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, 10);
        if (page->transactions.empty()) {
            break;
        }
        for (const auto& t : page->transactions) {
            EXPECT_LE(t.date, previous);
            previous = t.date;
            seen.push_back(t.id);
        }
    }
    std::sort(seen.begin(), seen.end());
    // No repeats here, and ten ids in the next check, together mean that the pages of three
    // covered each transaction exactly once.
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), 10u);

    // Offset 1 and limit 1 pick the second of the three GBP matches, while the exported total
    // still says 3.
    auto json = export_json(*m_ledger, make_filter("", "", "GBP", "", ""), {1, 1});
    ASSERT_TRUE(json);
    const auto parsed = nlohmann::json::parse(*json);
    EXPECT_EQ(parsed["total"], 3);
    ASSERT_EQ(parsed["transactions"].size(), 1u);
    EXPECT_EQ(parsed["transactions"][0]["provider_id"], "TRANSFER-1003");
    EXPECT_EQ(parsed["transactions"][0]["columns"]["Source name"], "Employer Ltd");
}

// A ledger that an older server wrote, each row holding its columns as a whole object
// and without the date index that carries the filtered columns, reads the same after
// the upgrade, and new files go on from it.
TEST_P(LedgerTest, AnOlderLedgerReadsTheSameAfterTheUpgrade) {
    const fs::path dir = m_dir / "older";
    fs::create_directories(dir);
    std::string database;
    if (GetParam() == "postgresql") {
        auto made = cluster()->create_database("t_older_ledger");
        ASSERT_TRUE(made) << made.error();
        database = *made;
    }
    // Compared as text after the upgrade, so the order of the keys and the escaped quotes have to
    // survive as well, not just the values.
    const std::string columns = R"({"Date":"2024-01-02","Amount":"-3.50","Text":"Café \"A\""})";
    {
        // The first rows of a new database are numbered 1 on both back ends.
        auto connection = GetParam() == "sqlite"
                              ? connect_sqlite((dir / ".ledger.sqlite3").string())
                              : connect_postgres(database);
        ASSERT_TRUE(connection) << connection.error();
        // Stops the schema at step 2, so the rows below go into tables as they were before the
        // later steps. open_ledger then has to carry out those steps on a database that already
        // holds data.
        ASSERT_TRUE(migrate(**connection, 2));
        const std::array<Param, 1> old_columns = {Param::of(columns)};
        // Everything an ingest would have written is put in by hand, including the kept count and
        // totals: -350 units at scale 2 is -3.50. Leaving those out would make the unfiltered page
        // disagree with the rows. The links use id 1 for both the run and the transaction.
        for (const auto& [sql, params] :
             std::vector<std::pair<std::string, std::span<const Param>>>{
                 {"INSERT INTO runs (stored_name, original_name, kind, provider, time_ms, "
                  "bytes, received_at, layout) VALUES ('bank-transactions-1704200000000.csv', "
                  "'a.csv', 'transactions', 'bank', 1704200000000, 10, '2024-01-02T00:00:00Z', "
                  "'generic')",
                  {}},
                 {"INSERT INTO transactions (provider, tx_key, date, amount, amount_units, "
                  "amount_scale, currency, booked, fee, fee_currency, description, counterparty, "
                  "provider_id, status, exchange_rate, layout, columns, search_text, seen_ms) "
                  "VALUES ('bank', 'hash:x:1', '2024-01-02', '-3.50', -350, 2, 'EUR', 1, '', "
                  "'', 'Café \"A\"', '', '', '', '', 'generic', ?, 'café \"a\"\n', "
                  "1704200000000)",
                  old_columns},
                 {"INSERT INTO transaction_runs (transaction_id, run_id) VALUES (1, 1)", {}},
                 {"UPDATE ledger_size SET transactions = 1", {}},
                 {"INSERT INTO ledger_totals (currency, scale, units, postings) VALUES ('EUR', "
                  "2, -350, 1)",
                  {}},
             }) {
            auto done = (*connection)->query(sql, params);
            ASSERT_TRUE(done) << done.error();
        }
    }
    // The connection that wrote the old rows went out of scope with the block above, so the
    // upgrade does not share the database with it.
    auto ledger = open_ledger(database, dir);
    ASSERT_TRUE(ledger) << ledger.error();
    // The empty filter is answered with the totals kept at writing, the other one with sums over
    // the matching rows. The upgraded row must be found both ways, by its search text too.
    for (const Filter& filter : {Filter{}, make_filter("2024-01-01", "", "EUR", "CAFÉ", "bank")}) {
        auto found = query_page(**ledger, filter, {});
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->page.transactions.size(), 1u);
        EXPECT_EQ(found->page.total, 1);
        EXPECT_EQ(found->page.transactions[0].columns_json, columns);
        EXPECT_EQ(found->page.transactions[0].run_ids, std::vector<int64_t>{1});
        ASSERT_EQ(found->totals.size(), 1u);
        EXPECT_EQ(found->totals[0].amount, "-3.50");
    }
    const std::string text = "Date,Amount,Currency,Description\n2024-01-03,1.00,EUR,Next\n";
    std::ofstream(dir / "bank-transactions-1704300000000.csv") << text;
    auto next = ingest_upload(
        **ledger, {"bank-transactions-1704300000000.csv", "b.csv", text.size(),
                   "2024-01-03T00:00:00Z", dir / "bank-transactions-1704300000000.csv"});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->rows_new, 1);
    auto both = query_transactions(**ledger, make_filter("", "", "EUR", "", ""), {});
    ASSERT_TRUE(both) << both.error();
    ASSERT_EQ(both->transactions.size(), 2u);
    // The new row continues the numbering after the upgraded one and, having the later date, is
    // listed first.
    EXPECT_EQ(both->transactions[0].id, 2);
    EXPECT_EQ(both->transactions[0].columns_json,
              R"({"Date":"2024-01-03","Amount":"1.00","Currency":"EUR","Description":"Next"})");
}

TEST_P(LedgerTest, HledgerReadsTheJournalAndAgreesOnTotals) {
    upload("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    upload("wise-history-b.csv", "wise-transactions-1706300000000.csv");
    upload("wise-statement.csv", "wise-transactions-1707000000000.csv");
    upload("generic-twice.csv", "bank-transactions-1704200000000.csv");
    auto journal = export_journal(*m_ledger, {});
    ASSERT_TRUE(journal) << journal.error();
    std::ofstream(m_dir / "ledger.journal") << *journal;
    // The account name carries the provider, so EUR of two providers comes back as two lines. The
    // output is asked for as CSV without a total line, so that every row after the header is one
    // account.
    const auto [output, status] = run_command("hledger -f '" + (m_dir / "ledger.journal").string() +
                                              "' balance ^assets --flat --no-total -O csv");
    ASSERT_EQ(status, 0) << output << "\n" << *journal;
    // Each asset account holds one currency: "assets:{provider}:{currency}".
    std::map<std::string, Decimal> sums;
    const auto rows = parse_csv(output);
    ASSERT_TRUE(rows);
    for (size_t i = 1; i < rows->size(); ++i) {
        // A balance reads like "-100.00 EUR": the number stands before the space and the currency
        // after it. Amounts of the same currency are added up over the providers, since the
        // ledger's totals do not separate them.
        const std::string& balance = (*rows)[i].fields.at(1);
        const size_t space = balance.find(' ');
        ASSERT_NE(space, std::string::npos) << balance;
        const auto amount = parse_decimal(balance.substr(0, space));
        ASSERT_TRUE(amount) << balance;
        sums[balance.substr(space + 1)] = *add(sums[balance.substr(space + 1)], *amount);
    }
    std::map<std::string, std::string> hledger_totals;
    for (const auto& [currency, sum] : sums) {
        hledger_totals[currency] = format_decimal(sum);
    }
    EXPECT_EQ(hledger_totals, totals_by_currency()) << output;
    // In a journal "@@" gives the total price of a conversion, which lets an entry in two
    // currencies balance.
    EXPECT_NE(journal->find("@@ 199.00 EUR"), std::string::npos) << *journal;
    EXPECT_NE(journal->find("; id:TRANSFER-1004"), std::string::npos);
    EXPECT_EQ(journal->find("TRANSFER-1002"), std::string::npos);  // cancelled
}

TEST_P(LedgerTest, OfxdumpReadsTheStatements) {
    upload("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    upload("wise-history-b.csv", "wise-transactions-1706300000000.csv");
    auto ofx = export_ofx(*m_ledger, {});
    ASSERT_TRUE(ofx) << ofx.error();
    std::ofstream(m_dir / "ledger.ofx") << *ofx;
    const auto [output, status] = run_command("ofxdump '" + (m_dir / "ledger.ofx").string() + "'");
    EXPECT_EQ(status, 0) << output;
    for (const std::string key : {"id:TRANSFER-1001", "id:BALANCE-2001", "id:TRANSFER-1004"}) {
        EXPECT_NE(output.find(key), std::string::npos) << key << "\n" << output;
    }
    // The name has an ampersand and angle brackets, which OFX has to escape. Reading them back as
    // plain characters shows that they were escaped once and not twice.
    EXPECT_NE(output.find("O'Brien & Sons <Ltd>"), std::string::npos) << output;
    // The output is searched for the reader's complaints as well, so the test does not rest on the
    // exit status alone.
    EXPECT_EQ(output.find("LibOFX ERROR"), std::string::npos) << output;
    EXPECT_EQ(output.find("unable to parse"), std::string::npos) << output;
    EXPECT_NE(output.find("Total money amount: -100.00"), std::string::npos) << output;
    size_t statements = 0;
    for (size_t at = 0; (at = ofx->find("<STMTRS>", at)) != std::string::npos; ++at) {
        ++statements;
    }
    // A statement holds a single currency, so the EUR and GBP postings of the one provider make
    // two.
    EXPECT_EQ(statements, 2u);
}

TEST_P(LedgerTest, CsvExportReadsBack) {
    upload("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    auto csv = export_csv(*m_ledger, make_filter("", "2024-01-10", "", "", ""));
    ASSERT_TRUE(csv);
    const auto rows = parse_csv(*csv);
    ASSERT_TRUE(rows);
    // The header and three transactions: the rent, the conversion and the dinner. The conversion
    // takes one line, with its second amount in column 3.
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].fields[0], "date");
    EXPECT_EQ((*rows)[1].fields[7], "Rent \"January\"");
    EXPECT_EQ((*rows)[2].fields[3], "170.15");
    EXPECT_EQ((*rows)[3].fields[7], "Dinner\nwith friends");
}

// An export reads its batches by seeking the date index to the last row sent, on both
// databases, so that the last batch costs what the first does.
TEST_P(LedgerTest, ExportBatchesSeekTheDateIndex) {
    ASSERT_TRUE(ingest_upload(*m_ledger, store_text("x-transactions-1700000000000.csv",
                                                    "Date,Amount,Currency,Description\n"
                                                    "2024-01-01,1,EUR,a\n2024-01-02,2,EUR,b\n")));
    // The last two are the queries of one OFX statement: a provider's legs in one currency
    // between two dates.
    const Keyset keyset{"2024-01-01", 1};
    const Filter filters[] = {Filter{}, make_filter("2024-01-01", "", "EUR", "", ""),
                              make_filter("", "", "", "", "x"), Filter{},
                              make_filter("", "", "", "b", "")};
    for (size_t i = 0; i < std::size(filters); ++i) {
        const Filter& filter = filters[i];
        SCOPED_TRACE(i);
        // The first three filters go through the condition that pages and exports share, the last
        // two through the one for a statement. Both have to leave the date index usable.
        auto where = i < 3 ? where_of(filter)
                           : where_of_statement(filter, "x", "EUR", "2024-01-01", "2024-01-02");
        ASSERT_TRUE(where) << where.error();
        const bool sqlite = GetParam() == "sqlite";
        auto connection = sqlite ? connect_sqlite((m_dir / ".ledger.sqlite3").string())
                                 : connect_postgres(m_database);
        ASSERT_TRUE(connection) << connection.error();
        if (!sqlite) {
            // The test's table is tiny; the plan is what a large one gets.
            ASSERT_TRUE((*connection)->script("SET enable_seqscan = off; SET enable_sort = off"));
        }
        auto plan =
            (*connection)
                ->query((sqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") +
                            batch_sql(*where, sqlite ? Backend::sqlite : Backend::postgresql),
                        batch_params(*where, keyset));
        ASSERT_TRUE(plan) << plan.error();
        std::string text;
        for (const auto& row : *plan) {
            for (const auto& field : row) {
                // A plan's column can be null, on which value_or puts an empty text.
                text += field.value_or("") + " ";
            }
            text += "\n";
        }
        // The condition spelt with OR gave SQLite "SCAN t USING INDEX transactions_by_date".
        if (sqlite) {
            EXPECT_NE(text.find("SEARCH t USING INDEX transactions_by_date (date>?"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("SCAN t"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("Index Scan using transactions_date on transactions t"),
                      std::string::npos)
                << text;
            // Comparing date and id as one row value lets the index start at the pair itself.
            // Testing the date alone would read again all rows of the last date sent.
            EXPECT_NE(text.find("ROW(date, id) > ROW("), std::string::npos) << text;
        }
    }
}

// A filter's own start date, or a statement's, is not where every batch begins: on
// SQLite the last batch of a long filtered export reads no more than its first.
TEST_P(LedgerTest, FilteredBatchesStartAtTheLastRowSent) {
    if (GetParam() != "sqlite") {
        GTEST_SKIP() << "SQLite's own step counter";
    }
    std::string csv = "Date,Amount,Currency,Description\n";
    for (int i = 0; i < 4000; ++i) {
        // 1000 rows in January, 1000 in February and 2000 in March, so after 3000 rows the
        // position lies well past the filter's start date.
        csv += "2024-" +
               std::string(i < 1000   ? "01"
                           : i < 2000 ? "02"
                                      : "03") +
               "-" + std::to_string(10 + i % 10) + "," + std::to_string(i) + ",EUR,row\n";
    }
    ASSERT_TRUE(ingest_upload(*m_ledger, store_text("x-transactions-1700000000000.csv", csv)));
    sqlite3* db = nullptr;
    // A direct SQLite handle, because the step counter is read from a prepared statement. The
    // owning pointer on the next line closes it even when an assertion leaves the test early.
    ASSERT_EQ(sqlite3_open((m_dir / ".ledger.sqlite3").c_str(), &db), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, sqlite3_close);
    // Index-only steps of one batch after the row `offset` rows into the ledger.
    const auto steps = [&](const Where& where, int offset) -> int64_t {
        Keyset keyset;
        // An offset of 0 keeps the default keyset, which is the start of an export. An offset of
        // 3000 looks up the 3000th row, so the batch measured covers rows 3001 to 4000.
        if (offset > 0) {
            sqlite3_stmt* at = nullptr;
            sqlite3_prepare_v2(db,
                               ("SELECT date, id FROM transactions ORDER BY date, id LIMIT 1 "
                                "OFFSET " +
                                std::to_string(offset - 1))
                                   .c_str(),
                               -1, &at, nullptr);
            EXPECT_EQ(sqlite3_step(at), SQLITE_ROW);
            keyset.date = reinterpret_cast<const char*>(sqlite3_column_text(at, 0));
            keyset.id = sqlite3_column_int64(at, 1);
            sqlite3_finalize(at);
        }
        const std::string sql = batch_sql(where, Backend::sqlite);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        const auto params = batch_params(where, keyset);
        for (size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers its parameters from 1. SQLITE_TRANSIENT makes it take its own copy of
            // each text.
            const int index = static_cast<int>(i) + 1;
            if (params[i].kind == Param::Kind::integer) {
                sqlite3_bind_int64(stmt, index, params[i].integer);
            } else {
                sqlite3_bind_text(stmt, index, params[i].text.data(),
                                  static_cast<int>(params[i].text.size()), SQLITE_TRANSIENT);
            }
        }
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
        }
        // Both measured batches must be full. A shorter last batch would take fewer steps and make
        // the comparison below meaningless.
        EXPECT_EQ(rows, 1000);
        const int64_t count = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
        sqlite3_finalize(stmt);
        return count;
    };
    auto filtered = where_of(make_filter("2024-01-01", "", "", "", ""));
    auto statement = where_of_statement({}, "x", "EUR", "2024-01-01", "2024-12-31");
    ASSERT_TRUE(filtered && statement);
    for (const Where* where : {&*filtered, &*statement}) {
        const int64_t first = steps(*where, 0);
        const int64_t last = steps(*where, 3000);
        // Without the seek the last batch would first have to pass over the 3000 rows already
        // sent, about four times the rows of the first. Half as much again leaves room for small
        // differences but not for that.
        EXPECT_LT(last, first * 3 / 2) << "first batch " << first << " steps, last " << last;
    }
}

// One amount at the edge of what the ledger holds breaks no total, page or export; one
// beyond it is refused at its line.
TEST_P(LedgerTest, HugeAmountsKeepEveryTotalExact) {
    // Eighteen nines, the largest whole amount of 18 digits. With the 1 of the next row the sum is
    // 1000000000000000000, which already has one digit more than a single amount may have.
    const std::string edge = "999999999999999999";
    auto first = ingest_upload(
        *m_ledger, store_text("x-transactions-1700000000000.csv",
                              "Date,Amount,Currency,Description\n2024-01-01," + edge +
                                  ",EUR,big\n2024-01-02,1,EUR,one\n2024-01-03,2.5,USD,small\n"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->error) << first->error->message;
    const std::map<std::string, std::string> expected = {{"EUR", "1000000000000000000"},
                                                         {"USD", "2.5"}};
    for (const Filter& filter : {Filter{}, make_filter("2000-01-01", "", "", "", "")}) {
        auto page = query_page(*m_ledger, filter, {});
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->page.total, 3);
        std::map<std::string, std::string> sums;
        for (const auto& total : page->totals) {
            sums[total.currency] = total.amount;
        }
        EXPECT_EQ(sums, expected);
    }
    auto ofx = export_ofx(*m_ledger, make_filter("", "", "EUR", "", ""));
    ASSERT_TRUE(ofx) << ofx.error();
    EXPECT_NE(ofx->find("<BALAMT>1000000000000000000</BALAMT>"), std::string::npos) << *ofx;

    // Sums beyond 64 bits: every page still answers with the exact total, and removing
    // the run takes it away again.
    std::string many = "Date,Amount,Currency,Description\n";
    // Twelve of these and the earlier sum make 12999999999999999988, beyond the
    // 9223372036854775807 that a signed 64-bit integer can hold. The total therefore has to be
    // kept and added in a wider form.
    for (int i = 0; i < 12; ++i) {
        many += "2024-02-" + std::to_string(10 + i) + "," + edge + ",EUR,big " + std::to_string(i) +
                "\n";
    }
    auto second = ingest_upload(*m_ledger, store_text("x-transactions-1700000000001.csv", many));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(totals_by_currency()["EUR"], "12999999999999999988");
    EXPECT_EQ(totals_by_currency(make_filter("2024-01-01", "", "", "", ""))["EUR"],
              "12999999999999999988");
    ASSERT_TRUE(remove_run(*m_ledger, second->run_id));
    // The removal has to subtract from the kept total as exactly as the upload added to it, down
    // to the last digit.
    EXPECT_EQ(totals_by_currency(), expected);

    // Nineteen digits are more than the ledger holds: refused with the line.
    auto refused = ingest_upload(
        *m_ledger, store_text("x-transactions-1700000000002.csv",
                              "Date,Amount,Currency,Description\n2024-01-01,1,EUR,one\n"
                              "2024-01-02,1234567890123456789,EUR,huge\n"));
    ASSERT_TRUE(refused) << refused.error();
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->line, 3);
    EXPECT_NE(refused->error->message.find("18 digits"), std::string::npos)
        << refused->error->message;
    // Only the first file's three rows are left: the second run was removed, and of the refused
    // file not even its valid first row was kept.
    EXPECT_EQ(all().size(), 3u);
}

// Descriptions a hostile file can carry, each checked by the export's real reader: a
// spreadsheet's formula rule for CSV, xmllint for OFX, hledger's status marks for the
// journal.
TEST_P(LedgerTest, ExportsKeepHostileTextAsText) {
    // The doubled quotes in the first entry are CSV quoting, as each text is placed between quotes
    // below; the description itself has single ones.
    const std::vector<std::string> payloads = {
        "=HYPERLINK(\"\"http://evil.example\"\",\"\"x\"\")",
        "+1+1",
        "-2+3",
        "@SUM(A1:A9)",
        "\tTAB=1+1",
        "\rCR=1+1",
        "ctl\x01\x0B\x0C\x1F end",
        "*starred",
        "!pending",
        " * spaced",
        "(code) paren",
        "plain text",
    };
    std::string file = "Date,Amount,Currency,Description\n";
    for (size_t i = 0; i < payloads.size(); ++i) {
        // The day is padded to two digits: index 8 gives 09 and index 9 gives 10. Every payload
        // has a day of its own, so the export's row order is the order of this list.
        file += "2024-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) +
                ",-5.00,EUR,\"" + payloads[i] + "\"\n";
    }
    ASSERT_TRUE(ingest_upload(*m_ledger, store_text("bank-transactions-1704200000000.csv", file)));
    ASSERT_EQ(all().size(), payloads.size());

    // CSV: no text cell begins as a formula; numbers stay numbers.
    auto csv = export_csv(*m_ledger, {});
    ASSERT_TRUE(csv) << csv.error();
    const auto rows = parse_csv(*csv);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), payloads.size() + 1);
    for (size_t r = 1; r < rows->size(); ++r) {
        const auto& fields = (*rows)[r].fields;
        SCOPED_TRACE(fields[7]);
        EXPECT_EQ(fields[1], "-5.00");
        for (size_t i = 0; i < fields.size(); ++i) {
            // Columns 1, 3 and 5 hold numbers, where a leading minus is right and must stay. Every
            // other non-empty cell is checked by its first character, as that is what makes a
            // spreadsheet take it for a formula.
            if (i != 1 && i != 3 && i != 5 && !fields[i].empty()) {
                EXPECT_EQ(std::string_view("=+-@\t\r").find(fields[i].front()),
                          std::string_view::npos)
                    << "column " << i;
            }
        }
    }
    // The export puts an apostrophe in front of a text that would begin a formula. Row 0 is the
    // header, so row 3 is the third payload.
    EXPECT_EQ((*rows)[1].fields[7], "'=HYPERLINK(\"http://evil.example\",\"x\")");
    EXPECT_EQ((*rows)[3].fields[7], "'-2+3");
    EXPECT_EQ((*rows)[12].fields[7], "plain text");

    // OFX: well-formed XML.
    auto ofx = export_ofx(*m_ledger, {});
    ASSERT_TRUE(ofx) << ofx.error();
    std::ofstream(m_dir / "ledger.ofx", std::ios::binary) << *ofx;
    const auto [lint, lint_status] =
        run_command("xmllint --noout '" + (m_dir / "ledger.ofx").string() + "'");
    EXPECT_EQ(lint_status, 0) << lint;
    // XML 1.0 does not allow these control characters, not even escaped, so they are left out and
    // the text around them closes up.
    EXPECT_NE(ofx->find("ctl end"), std::string::npos);

    // Journal: nothing is cleared or pending, and the descriptions are the file's.
    auto journal = export_journal(*m_ledger, {});
    ASSERT_TRUE(journal) << journal.error();
    std::ofstream(m_dir / "ledger.journal", std::ios::binary) << *journal;
    const std::string hledger = "hledger -f '" + (m_dir / "ledger.journal").string() + "' print";
    // A description that starts with a star or an exclamation mark could be read as the mark for a
    // cleared or pending entry. Printing only such entries must therefore give no output at all.
    for (const char* mark : {" --cleared", " --pending"}) {
        const auto [marked, marked_status] = run_command(hledger + mark);
        EXPECT_EQ(marked_status, 0) << marked;
        EXPECT_EQ(marked, "") << mark;
    }
    const auto [printed, printed_status] = run_command(hledger + " -O csv");
    ASSERT_EQ(printed_status, 0) << printed;
    const auto read = parse_csv(printed);
    ASSERT_TRUE(read) << printed;
    std::set<std::string> descriptions;
    for (size_t r = 1; r < read->size(); ++r) {
        // In hledger's CSV, column 4 is the transaction code and column 5 the description. Text in
        // parentheses at the start of a description could be taken for the code, so that column
        // has to be empty.
        EXPECT_EQ((*read)[r].fields.at(4), "") << "code";
        descriptions.insert((*read)[r].fields.at(5));
    }
    // The payload with blanks around its star is expected without the leading one.
    for (const char* expected : {"*starred", "!pending", "* spaced", "(code) paren"}) {
        EXPECT_TRUE(descriptions.contains(expected)) << expected << "\n" << printed;
    }
}

TEST_P(LedgerTest, ConcurrentUploadsAndReadsStayConsistent) {
    std::vector<UploadRecord> uploads;
    for (int i = 0; i < 8; ++i) {
        // All eight files are written before the threads start, under different stored names, so
        // the threads compete only inside the ledger. Four copies each of two overlapping files
        // make most rows collide.
        uploads.push_back(store(i % 2 ? "wise-history-b.csv" : "wise-history-a.csv",
                                "wise-transactions-17043" + std::to_string(i) + "0000000.csv"));
    }
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread's number is captured by value because the loop changes it. Thread 1 takes
        // files 1 and 5, so each file is ingested by exactly one thread.
        threads.emplace_back([&, t] {
            for (int i = t; i < 8; i += 4) {
                // Failures are counted in an atomic and checked after the join, which keeps the
                // test's assertions on the main thread.
                if (!ingest_upload(*m_ledger, uploads[static_cast<size_t>(i)])) {
                    ++failures;
                }
                if (!query_transactions(*m_ledger, {}, {}) || !totals(*m_ledger, {})) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(all().size(), 7u);
    int64_t fresh = 0;
    auto runs = list_runs(*m_ledger, {0, 100});
    ASSERT_TRUE(runs);
    for (const auto& run : runs->runs) {
        fresh += run.rows_new;
    }
    // Whichever thread comes first, each of the seven transactions may be new in one run only. A
    // larger sum would mean that two runs had both counted the same one as new.
    EXPECT_EQ(fresh, 7);
    expect_kept_sums_exact();
}

// The running balance of a statement follows from row to row whatever the file's order;
// a missing row, or a row merged into another of its id, shows where the balance breaks.
TEST_P(LedgerTest, TheRunningBalanceChecksOutOrShowsWhereItBreaks) {
    // A second card payment under an earlier one's id, of the same amount, is taken for a
    // later state of that payment and merged with it.
    const std::string newest_first = slurp(kFixtures / "wise-statement-newest-first.csv");
    const size_t first_row = newest_first.find('\n') + 1;
    // Both added rows fit the balance: 1064.20 after the payment, then 1164.20 after 100.00 came
    // in. Because the payment uses the id of an earlier one, the ledger keeps one of the two, and
    // the chain has a gap that the file itself does not have.
    const std::string merged =
        newest_first.substr(0, first_row) +
        "TRANSFER-1007,10-02-2024,100.00,EUR,Received money,,1164.20,,,,,,,,,,,,0.00\n"
        "CARD-4002,09-02-2024,-15.80,EUR,Card transaction,,1064.20,,,,,,,,,,,,0.00\n" +
        newest_first.substr(first_row);
    struct Case {
        std::string name;
        std::string text;
        int64_t rows;
        std::vector<std::string> currencies;
        std::vector<BalanceBreak> breaks;
    };
    // The break in the third case: the row needs 845.80 before it, the row before it left 850.00,
    // and the gap is 845.80 - 850.00 = -4.20. The last case has seven rows and not eight, since
    // one was merged; its break is checked separately.
    const std::vector<Case> cases = {
        {"oldest first", slurp(kFixtures / "wise-statement.csv"), 3, {"EUR"}, {}},
        {"newest first",
         slurp(kFixtures / "wise-statement-newest-first.csv"),
         6,
         {"EUR", "GBP"},
         {}},
        {"a row missing",
         slurp(kFixtures / "wise-statement-missing-row.csv"),
         5,
         {"EUR", "GBP"},
         {{"EUR", "2024-02-05", "TRANSFER-1005", "Received money from Employer GmbH", "845.80",
           "850.00", "2024-02-01", "-4.20"}}},
        {"a row merged", merged, 7, {"EUR", "GBP"}, {}},
    };
    int64_t time = 1707000000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a later time than the one before. The cases share transactions, and each
        // file has to count as the newest state of them.
        const std::string name = "wise-transactions-" + std::to_string(time++) + ".csv";
        const auto outcome = ingest_upload(*m_ledger, store_text(name, c.text));
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_FALSE(outcome->error) << outcome->error->message;
        auto check = check_running_balance(*m_ledger, outcome->run_id);
        ASSERT_TRUE(check) << check.error();
        // The result has two layers: the outer one fails when the check could not be made, the
        // inner one is empty when the run has no running balance to check.
        ASSERT_TRUE(*check);
        const BalanceCheck& found = **check;
        EXPECT_FALSE(found.too_large);
        EXPECT_EQ(found.rows, c.rows);
        EXPECT_EQ(found.currencies, c.currencies);
        if (c.name == "a row merged") {
            // Which of the two rows the ledger keeps decides where the break shows.
            ASSERT_EQ(found.breaks.size(), 1u);
            EXPECT_EQ(found.breaks[0].currency, "EUR");
            continue;
        }
        ASSERT_EQ(found.breaks.size(), c.breaks.size());
        for (size_t i = 0; i < c.breaks.size(); ++i) {
            const auto& got = found.breaks[i];
            const auto& want = c.breaks[i];
            EXPECT_EQ(
                std::tie(got.currency, got.date, got.provider_id, got.description,
                         got.balance_before, got.previous_balance, got.previous_date, got.gap),
                std::tie(want.currency, want.date, want.provider_id, want.description,
                         want.balance_before, want.previous_balance, want.previous_date, want.gap));
        }
    }
    // A balance that follows nowhere: every row but the first is a break, and only the
    // first fifty are itemised.
    std::string broken = "TransferWise ID,Date,Amount,Currency,Description,Running Balance\n";
    // Each row adds 1.00 while the balance rises by 10.00, so 59 of the 60 rows do not follow from
    // the one before. 50 are listed and the other 9 only counted.
    for (int i = 1; i <= 60; ++i) {
        broken += "B-" + std::to_string(i) + ",2024-01-01,1.00,EUR,Row," + std::to_string(10 * i) +
                  ".00\n";
    }
    const auto many =
        ingest_upload(*m_ledger, store_text("wise-transactions-1707900000000.csv", broken));
    ASSERT_TRUE(many) << many.error();
    auto checked = check_running_balance(*m_ledger, many->run_id);
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ((*checked)->breaks.size(), 50u);
    EXPECT_EQ((*checked)->unlisted_breaks, 9);

    // An export without a running balance has nothing to check (under another provider,
    // whose transactions the statements above did not bring).
    const auto history = upload("wise-history-a.csv", "history-transactions-1706000000000.csv");
    auto none = check_running_balance(*m_ledger, history.run_id);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
}

// A run's transactions are the ones it brought, whichever other run brought them too.
TEST_P(LedgerTest, TheRunFilterKeepsWhatOneRunBrought) {
    const auto a = upload("wise-history-a.csv", "wise-transactions-1704300000000.csv");
    const auto b = upload("wise-history-b.csv", "wise-transactions-1705800000000.csv");
    std::set<std::string> ids;
    Filter filter;
    filter.run = b.run_id;
    for (const auto& t : all(filter)) {
        ids.insert(t.provider_id);
        // The filter selects by membership, so a transaction that the first run brought as well is
        // found here and still lists both runs.
        EXPECT_NE(std::find(t.run_ids.begin(), t.run_ids.end(), b.run_id), t.run_ids.end());
    }
    EXPECT_EQ(ids, (std::set<std::string>{"CARD_TRANSACTION-3001", "TRANSFER-1003",
                                          "CARD_TRANSACTION-3002", "TRANSFER-1004"}));
    EXPECT_EQ(by_provider_id("CARD_TRANSACTION-3001").run_ids,
              (std::vector<int64_t>{a.run_id, b.run_id}));
    // Larger than either run's id, so it belongs to no run. Such a filter gives an empty result
    // and no error.
    filter.run = b.run_id + a.run_id + 100;
    EXPECT_TRUE(all(filter).empty());
}

// Many exports at once share a bounded pool of connections, and once they are done only
// a few connections stay open, each with its cache.
TEST_P(LedgerTest, ThePoolStaysBoundedAfter32ParallelExports) {
    std::string text = "Date,Amount,Currency,Description\n";
    // 4000 rows take several batches of an export, so the 32 readers hold on to their work long
    // enough to overlap.
    for (int row = 0; row < 4000; ++row) {
        text += "2024-02-" + std::to_string(10 + row % 18) + "," + std::to_string(row) +
                ".25,EUR,payment number " + std::to_string(row) + "\n";
    }
    auto read = ingest_upload(*m_ledger, store_text("bank-transactions-1704448800000.csv", text));
    ASSERT_TRUE(read && read->rows_new == 4000);
    std::atomic<size_t> most_open = 0;
    std::atomic<bool> finished = false;
    std::thread watch([&] {
        while (!finished) {
            {
                // Both numbers are read under the pool's mutex, so a connection passing from one
                // group to the other is not counted twice or missed. Only this thread writes
                // most_open, so the separate read and write lose nothing.
                std::lock_guard lock(m_ledger->pool_mutex);
                most_open = std::max<size_t>(most_open, m_ledger->in_use + m_ledger->idle.size());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> whole = 0;
    for (int i = 0; i < 32; ++i) {
        readers.emplace_back([&] {
            size_t bytes = 0;
            // This form hands the export over in pieces, and returning true asks for the next.
            // Counting the bytes, at least 30 a row, shows that an export ran to its end without
            // holding 32 copies in memory.
            if (export_csv(*m_ledger, {},
                           [&](std::string_view piece) {
                               bytes += piece.size();
                               return true;
                           }) &&
                bytes > 4000 * 30) {
                ++whole;
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    // The watcher is stopped only after all the readers have joined, so it samples during the
    // whole run.
    finished = true;
    watch.join();
    EXPECT_EQ(whole, 32);
    EXPECT_LE(most_open, kMostConnections + kMostIdleConnections);
    std::lock_guard lock(m_ledger->pool_mutex);
    // A connection that was borrowed and not given back would show here, now that no export is
    // running.
    EXPECT_EQ(m_ledger->in_use, 0u);
    EXPECT_LE(m_ledger->idle.size(), kMostIdleConnections);
}

// The generator appends the back end's name to each test's name, so a failure tells where it
// happened. The two strings are the ones the fixture and the tests compare GetParam() with.
INSTANTIATE_TEST_SUITE_P(Backends, LedgerTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace tarvish::ledger
