// The ledger's parts that need no database: the CSV reader, exact decimals, the
// layouts of known exports and what a diagnostics report says went wrong.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "csv.h"
#include "decimal.h"
#include "layouts.h"
#include "ledger/ledger.h"
#include "ledger/report_summary.h"
#include "queries.h"
#include "store.h"
#include "support/utf16_text.h"

namespace tarvish::ledger {
namespace {

namespace fs = std::filesystem;
using test::utf16;

TEST(LedgerCsv, ReadsWhatExportsWrite) {
    struct Case {
        std::string text;
        std::vector<std::vector<std::string>> records;
        std::vector<int64_t> lines;
    };
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF"
         "a,b\r\n1,2\r\n",
         {{"a", "b"}, {"1", "2"}},
         {1, 2}},
        {"a,b\n\"x, y\",\"say \"\"hi\"\"\"\n\n", {{"a", "b"}, {"x, y", "say \"hi\""}}, {1, 2}},
        {"a,b\n\"two\nlines\",z\nnext,1",
         {{"a", "b"}, {"two\nlines", "z"}, {"next", "1"}},
         {1, 2, 4}},
        {"a\r\rb\r", {{"a"}, {"b"}}, {1, 3}},
        {"a,,\n,\"\",x\n", {{"a", "", ""}, {"", "", "x"}}, {1, 2}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_csv(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        ASSERT_EQ(parsed->size(), c.records.size()) << c.text;
        for (size_t i = 0; i < parsed->size(); ++i) {
            EXPECT_EQ((*parsed)[i].fields, c.records[i]) << c.text;
            EXPECT_EQ((*parsed)[i].line, c.lines[i]) << c.text;
        }
    }
}

TEST(LedgerCsv, NamesTheLineOfAnError) {
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"a,b\n1,2\n\"open,3\n4,5\n", 3},
        {"a,b\n1,\"x\"y\n", 2},
        {"a,b\n\n1,\xff\n", 3},
        {std::string("a,b\n1,\0\n", 8), 2},
    };
    for (const auto& [text, line] : cases) {
        const auto parsed = parse_csv(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().line, line) << text;
    }
}

// Reads the rest of `reader` and holds it to the whole text's records, fields and lines;
// `shift` names the case.
void expect_records_of_whole(CsvReader& reader, const std::vector<CsvRecord>& whole, size_t shift) {
    std::vector<CsvRecord> records;
    for (CsvRecord record;;) {
        auto more = reader.next(record);
        ASSERT_TRUE(more) << shift << ": " << more.error().message;
        if (!*more) {
            break;
        }
        records.push_back(record);
    }
    ASSERT_EQ(records.size(), whole.size()) << shift;
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].fields, whole[i].fields) << shift << " record " << i;
        EXPECT_EQ(records[i].line, whole[i].line) << shift << " record " << i;
    }
}

// A file is read in pieces of 64 KiB; whatever falls on the seam between two pieces (a
// quoted field with line breaks and doubled quotes, a CR LF pair, a character of three
// bytes, a lone CR, a blank line) reads as it does from the whole text, wherever the
// seam falls in it.
TEST(LedgerCsv, ReadsAFileInPiecesAsTheWholeText) {
    char pattern[] = "/tmp/tarvish-csv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path path = fs::path(pattern) / "pieces.csv";
    const std::string tricky =
        "\"q \"\"1\"\"\r\nz\",\xE6\x97\xA5\r\nplain,\"\"\r\r\n\"a\rb\",c\n\nlast,\"x,y\"\n";
    constexpr size_t kSeam = 64 * 1024;
    for (size_t shift = 0; shift <= tricky.size(); ++shift) {
        // Two records and a filler put the seam `shift` bytes into the tricky part.
        const std::string head =
            "\xEF\xBB\xBF"
            "a,b\n";
        const std::string filler = "f," + std::string(kSeam - head.size() - shift - 3, 'y') + "\n";
        const std::string text = head + filler + tricky;
        std::ofstream(path, std::ios::binary) << text;
        const auto whole = parse_csv(text);
        ASSERT_TRUE(whole) << shift;
        auto reader = CsvReader::open_file(path);
        ASSERT_TRUE(reader) << shift;
        expect_records_of_whole(*reader, *whole, shift);
        EXPECT_TRUE(reader->ends_with_line_break());
    }
    // A fault on the seam or at the end is found at the line the whole text names.
    const std::string filler = "a,b\nf," + std::string(kSeam - 7, 'y') + "\n";
    for (const std::string& tail :
         {std::string("ok,\xE6\x97"), std::string("ok,\"open\n"), std::string("\n\n1,\xff\n")}) {
        std::ofstream(path, std::ios::binary) << filler + tail;
        const auto whole = parse_csv(filler + tail);
        ASSERT_FALSE(whole);
        auto reader = CsvReader::open_file(path);
        ASSERT_TRUE(reader);
        std::optional<CsvError> error;
        for (CsvRecord record; !error;) {
            auto more = reader->next(record);
            if (!more) {
                error = more.error();
            } else if (!*more) {
                break;
            }
        }
        ASSERT_TRUE(error) << tail;
        EXPECT_EQ(error->line, whole.error().line) << tail;
    }
    fs::remove_all(pattern);
}

// Banks' exports in other encodings and with other separators read as the same records;
// a file in a single-byte encoding is refused with a reason that says so.
TEST(LedgerCsv, ReadsUtf16AndSemicolonOrTabSeparatedFiles) {
    struct Case {
        std::string text;
        std::vector<std::vector<std::string>> records;
    };
    const std::vector<Case> cases = {
        {utf16(u"Date;Description;Amount\r\n2025-05-01;\"Miete; Mai\";-900.00\r\n"),
         {{"Date", "Description", "Amount"}, {"2025-05-01", "Miete; Mai", "-900.00"}}},
        {utf16(u"a\tb\r\nCaf\u00e9 \U0001F4B8\t1,5\r\n", false),
         {{"a", "b"}, {"Caf\xC3\xA9 \xF0\x9F\x92\xB8", "1,5"}}},
        {"a;b\n1,5;\"x;y\"\n", {{"a", "b"}, {"1,5", "x;y"}}},
        {"\xEF\xBB\xBF"
         "a\tb\tc\n1\t2\t3\n",
         {{"a", "b", "c"}, {"1", "2", "3"}}},
        // More commas than semicolons in the header: a comma file.
        {"a,b,c;d\n1,2,3\n", {{"a", "b", "c;d"}, {"1", "2", "3"}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_csv(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        ASSERT_EQ(parsed->size(), c.records.size()) << c.text;
        for (size_t i = 0; i < parsed->size(); ++i) {
            EXPECT_EQ((*parsed)[i].fields, c.records[i]) << c.text;
        }
    }
    const auto latin = parse_csv(
        "a,b\nStra\xDF"
        "e,1\n");
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().line, 2);
    EXPECT_NE(latin.error().message.find("Windows-1252"), std::string::npos)
        << latin.error().message;

    // Read in pieces, a UTF-16 file reads as its whole text wherever the seam falls, a
    // pair of units for one character included.
    char pattern[] = "/tmp/tarvish-csv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path path = fs::path(pattern) / "utf16.csv";
    for (size_t shift = 0; shift < 8; ++shift) {
        const std::u16string filler(32 * 1024 - 8 + shift, u'y');
        const std::string text =
            utf16(u"a;b\r\nf;" + filler + u"\r\n\U0001F4B8;\"z\r\nq\"\r\n", shift % 2 == 0);
        std::ofstream(path, std::ios::binary) << text;
        const auto whole = parse_csv(text);
        ASSERT_TRUE(whole) << shift;
        ASSERT_EQ(whole->back().fields, (std::vector<std::string>{"\xF0\x9F\x92\xB8", "z\r\nq"}));
        auto reader = CsvReader::open_file(path);
        ASSERT_TRUE(reader);
        expect_records_of_whole(*reader, *whole, shift);
    }
    fs::remove_all(pattern);
}

TEST(LedgerDecimal, ParsesExactlyAndRejectsTheRest) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"-3.50", "-3.50"}, {"+12", "12"},
        {".5", "0.5"},      {"1,234.50", "1234.50"},
        {"0.00", "0.00"},   {"-0.001", "-0.001"},
        {"0012.3", "12.3"}, {"999999999999999999", "999999999999999999"}};
    for (const auto& [text, expected] : good) {
        const auto value = parse_decimal(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(format_decimal(*value), expected) << text;
    }
    for (const std::string text : {"", "-", "1.2.3", "12,50", "1,23,456", "1e5", "3.50 EUR",
                                   "1000000000000000000", "NaN", " 1"}) {
        EXPECT_FALSE(parse_decimal(text)) << text;
    }
    const auto sum = add(*parse_decimal("0.1"), *parse_decimal("0.20"));
    ASSERT_TRUE(sum);
    EXPECT_EQ(format_decimal(*sum), "0.30");
    EXPECT_FALSE(add(*parse_decimal("999999999999999999"), *parse_decimal("1")));
}

TEST(LedgerLayouts, ReadsDatesOfTheKnownForms) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"2024-01-15", "2024-01-15"},
        {"2024-01-15 10:23:45", "2024-01-15"},
        {"2024-01-15T10:23:45Z", "2024-01-15"},
        {"15-01-2024", "2024-01-15"},
        {"15.01.2024", "2024-01-15"},
        {"29/02/2024", "2024-02-29"},
        {"01/31/2024", "2024-01-31"}};
    for (const auto& [text, expected] : good) {
        EXPECT_EQ(parse_date(text), expected) << text;
    }
    for (const std::string text : {"2023-02-29", "2024-13-01", "Jan 5 2024", "2024/01/15", ""}) {
        EXPECT_FALSE(parse_date(text)) << text;
    }
}

TEST(LedgerLayouts, FoldsCaseForSearch) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Caf\xC3\xA9 \xC3\x80\xC3\x89\xC3\x8E M\xC3\x9CLLER",
         "caf\xC3\xA9 \xC3\xA0\xC3\xA9\xC3\xAE m\xC3\xBCller"},
        {"Stra\xC3\x9F"
         "e",
         "strasse"},
        {"\xC2\xB5m", "\xCE\xBCm"},
        {"3 \xC3\x97 4 \xC3\xB7 \xC3\xBF", "3 \xC3\x97 4 \xC3\xB7 \xC3\xBF"},
        {"\xCE\xA3\xCE\x91\xCE\xA3 \xC3\x84", "\xCF\x83\xCE\xB1\xCF\x83 \xC3\xA4"},
    };
    for (const auto& [text, folded] : cases) {
        EXPECT_EQ(fold_case(text), folded) << text;
    }
}

TEST(LedgerLayouts, KeepsColumnsAsJsonThatEarlierVersionsHashed) {
    // Rows without ids are keyed by a hash that covers their columns' JSON, so the
    // JSON must stay byte for byte what nlohmann::json wrote when they were stored.
    const std::string text =
        "Date,Amount,Note,Note,\"Say \"\"hi\"\"\",Back\\slash,\"Note (2)\",Caf\xC3\xA9\n"
        "2024-01-01,1,\"a\tb\",\"line\r\nbreak\",\"\x01\x1f\x7f\",\"\\\\\",\"\"\"\",\xE6\x97\xA5,"
        "extra,more\n"
        "2024-01-02,2,1,2\n";
    const std::vector<std::string> header = {
        "Date", "Amount", "Note", "Note", "Say \"hi\"", "Back\\slash", "Note (2)", "Caf\xC3\xA9"};
    const auto parsed = parse_transactions(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const auto records = parse_csv(text);
    ASSERT_TRUE(records);
    ASSERT_EQ(parsed->rows.size(), 2u);
    for (size_t r = 0; r < parsed->rows.size(); ++r) {
        const auto& fields = (*records)[r + 1].fields;
        nlohmann::ordered_json expected = nlohmann::ordered_json::object();
        for (size_t i = 0; i < fields.size(); ++i) {
            std::string name = i < header.size() ? header[i] : "column " + std::to_string(i + 1);
            for (unsigned n = 2; expected.contains(name); ++n) {
                name = (i < header.size() ? header[i] : "column") + " (" + std::to_string(n) + ")";
            }
            expected[name] = fields[i];
        }
        EXPECT_EQ(columns_object(parsed->column_keys, parsed->rows[r].column_values),
                  expected.dump())
            << r;
    }
}

TEST(LedgerReports, AFailureIsTheFirstErrorAndTheStepBeforeIt) {
    struct Case {
        std::string report;
        std::optional<ReportFailure> failure;
    };
    const std::vector<Case> cases = {
        {R"({"steps": [{"t": 1, "name": "init"}, {"t": 5, "name": "diagnostics_upload"}],
             "errors": []})",
         std::nullopt},
        {R"({"steps": [{"t": 1, "name": "init"}]})", std::nullopt},
        {"not json", std::nullopt},
        {R"(["an", "array"])", std::nullopt},
        // Out of order in the file; the step at the error's own time counts.
        {R"({"errors": [{"t": 30, "name": "upload_failed", "error": "later"},
                        {"t": 20, "name": "download_not_found",
                         "error": "Could not find download button"}],
             "steps": [{"t": 25, "name": "upload_start"}, {"t": 10, "name": "find_download",
                        "detail": {"deep": [1, 2, {"x": "y"}]}},
                       {"t": 20, "name": "download_not_found"}],
             "console": [{"t": 1, "level": "log", "msg": "x"}], "domSkeleton": {"sel": "body"}})",
         ReportFailure{"Could not find download button", "download_not_found"}},
        {R"({"steps": [{"t": 50, "name": "init"}],
             "errors": [{"t": 40, "name": "signed_out", "error": ""}]})",
         ReportFailure{"signed_out", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const auto failure = report_failure(c.report);
        ASSERT_EQ(failure.has_value(), c.failure.has_value());
        if (failure) {
            EXPECT_EQ(failure->error, c.failure->error);
            EXPECT_EQ(failure->step, c.failure->step);
        }
    }
}

// A report's summary keeps the first entries of each list and counts the rest, and reads
// back as itself; a report beyond the reader's bounds is refused with its reason and line.
TEST(LedgerReports, ASummaryKeepsTheFirstEntriesAndReadsBackAsItself) {
    std::string report =
        "{\"url\": {\"href\": \"https://x.example/\", \"n\": [1, 2.5, null]},\n"
        " \"steps\": [{\"t\": 5, \"name\": \"open\", \"detail\": {\"a\": [true]}}],\n"
        " \"errors\": [";
    for (int i = 0; i < 250; ++i) {
        report += std::string(i ? "," : "") + "{\"t\": " + std::to_string(1000 - i) +
                  ", \"name\": \"e\", \"error\": \"number " + std::to_string(i) + "\"}";
    }
    report += "]}";
    const auto summary = summarize_report(report);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->url, R"({"href":"https://x.example/","n":[1,2.5,null]})");
    EXPECT_EQ(summary->steps.kept.at(0).detail, R"({"a":[true]})");
    EXPECT_EQ(summary->errors.total, 250);
    ASSERT_EQ(summary->errors.kept.size(), kMostReportEntries);
    EXPECT_EQ(summary->errors.kept.back().detail, "number 99");
    ASSERT_TRUE(summary->failure);
    // The earliest error is the last in the file, beyond those kept.
    EXPECT_EQ(summary->failure->error, "number 249");
    EXPECT_EQ(summary->failure->step, "open");
    const auto again = summarize_report(summary_json(*summary));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->url, summary->url);
    EXPECT_EQ(again->errors.total, 250);
    EXPECT_EQ(again->errors.kept.size(), kMostReportEntries);
    EXPECT_EQ(again->errors.kept.back().detail, "number 99");
    EXPECT_EQ(again->steps.kept.at(0).detail, summary->steps.kept.at(0).detail);
    ASSERT_TRUE(again->failure);
    EXPECT_EQ(again->failure->error, "number 249");
    EXPECT_EQ(again->failure->step, "open");

    // Records with keys the pages do not show, as a flood of script errors brings them.
    std::string flood = "{\"errors\": [\n";
    for (int i = 0; i < 300; ++i) {
        flood += std::string(i ? ",\n" : "") + "{\"t\": " + std::to_string(1000 + i) +
                 ", \"name\": \"script_error\", \"error\": \"Error number " + std::to_string(i) +
                 "\", \"stack\": \"at f (page.js:" + std::to_string(i) + ")\", \"pad\": \"" +
                 std::string(static_cast<size_t>(i % 50), 'p') + "\"}";
    }
    const auto flooded = summarize_report(flood + "]}");
    ASSERT_TRUE(flooded) << flooded.error().message;
    EXPECT_EQ(flooded->errors.total, 300);
    ASSERT_EQ(flooded->errors.kept.size(), kMostReportEntries);
    EXPECT_EQ(flooded->errors.kept.back().detail, "Error number 99");
    EXPECT_EQ(flooded->errors.kept.back().stack, "at f (page.js:99)");

    struct Refused {
        std::string text;
        std::string reason;
        int64_t line;
    };
    const std::vector<Refused> refused = {
        {"{\n\"errors\": [\n" + std::string(100, '[') + std::string(100, ']') + "]}",
         "the report nests deeper than 64 levels", 3},
        {"{\"steps\": [\n\n\"" + std::string(9u << 20, 'x') + "\"]}",
         "the report has a value longer than 8 MiB", 3},
        {"{\"steps\": [}", "the report is not JSON", 1},
    };
    for (const auto& r : refused) {
        const auto read = summarize_report(r.text);
        ASSERT_FALSE(read) << r.reason;
        EXPECT_TRUE(read.error().message.starts_with(r.reason)) << read.error().message;
        EXPECT_EQ(read.error().line, r.line) << r.reason;
    }
}

}  // namespace
}  // namespace tarvish::ledger
