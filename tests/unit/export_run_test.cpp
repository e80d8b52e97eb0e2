// One window's export run with a sender that records what went out: the script's files
// first, then the downloads held for the report, then the report.

#include "lib/export_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/result.h"
#include "lib/upload.h"

namespace {

using namespace tarvish;

constexpr uint64_t kWindow = 7;
const std::string kServer = "http://127.0.0.1:9";
const std::string kReport = "scrape-diagnostics-1.json";
const std::string kCsv = "Date,Amount\n2024-01-02,10\n";

struct Step {
    // Started and Ended: a download under way; NotSent: one that is not a CSV file.
    enum Kind { File, Download, Report, Close, Started, Ended, NotSent } kind;
    uint64_t document = 1;
    std::string name;   // a file's name (what is not sent); a report is always kReport
    std::string bytes;  // a file's content; a report's is a report without errors
};

struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<std::string> failing;  // files the server refuses
    std::vector<std::string> sent;     // what reached the sender, in order
    std::string launcher;              // the Launcher's last line
};

app::Upload upload(const std::string& name, const std::string& bytes) {
    return *app::upload_of_bytes(kServer, name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

TEST(ExportRun, SendsTheScriptsFilesThenHeldDownloadsThenTheReportOnce) {
    const Case cases[] = {
        {"a download the script already sent",
         {{Step::File, 1, "wise.csv", kCsv},
          {Step::Download, 1, "wise-transactions-1.csv", "\xEF\xBB\xBF" + kCsv},
          {Step::Report, 1, kReport, ""}},
         {},
         {"wise.csv", kReport},
         "Uploaded wise.csv (26 bytes) to 127.0.0.1"},
        {"holding until the report",
         {{Step::Download, 1, "wise-transactions-1.csv", kCsv},
          {Step::File, 1, "statement.csv", "a,b\n"},
          {Step::Report, 1, kReport, ""}},
         {},
         {"statement.csv", "wise-transactions-1.csv", kReport},
         // One click may bring several files: the line names them all.
         "Uploaded statement.csv (4 bytes) and wise-transactions-1.csv (26 bytes) to 127.0.0.1"},
        {"an older document's report",
         {{Step::Download, 2, "wise-transactions-2.csv", kCsv},
          {Step::Report, 1, kReport, ""},
          {Step::Download, 1, "wise-transactions-1.csv", "x,y\n"},
          {Step::Report, 2, kReport, ""}},
         {},
         {kReport, "wise-transactions-1.csv", "wise-transactions-2.csv", kReport},
         "Uploaded wise-transactions-2.csv (26 bytes) to 127.0.0.1"},
        {"a closed window",
         {{Step::Download, 1, "wise-transactions-1.csv", kCsv}, {Step::Close, 1, "", ""}},
         {},
         {},
         "Export stopped: the window was closed before the export finished"},
        // Exactly once the other way: the same text from the script after the download
        // went out (a later page's run) is not posted.
        {"a script's file after the same download",
         {{Step::Download, 1, "wise-transactions-1.csv", kCsv},
          {Step::Report, 1, kReport, ""},
          {Step::File, 2, "wise.csv", kCsv},
          {Step::Report, 2, kReport, ""}},
         {},
         {"wise-transactions-1.csv", kReport, kReport},
         "Uploaded wise-transactions-1.csv (26 bytes) to 127.0.0.1"},
        // The download in UTF-16 with its mark, the script's copy as UTF-8 text.
        {"one export in two encodings",
         {{Step::File, 1, "wise.csv", "a,\xC3\xA9\n"},
          {Step::Download, 1, "wise-transactions-1.csv",
           std::string("\xFF\xFE"
                       "a\0,\0\xE9\0\n\0",
                       10)},
          {Step::Report, 1, kReport, ""}},
         {},
         {"wise.csv", kReport},
         "Uploaded wise.csv (5 bytes) to 127.0.0.1"},
        // A file that is not sent is named in the run's last outcome, whether it came
        // before that outcome or after it.
        {"a file not sent before the outcome",
         {{Step::Download, 1, "wise-transactions-1.csv", kCsv},
          {Step::NotSent, 1, "statement.zip (a ZIP archive)", ""},
          {Step::Report, 1, kReport, ""}},
         {},
         {"wise-transactions-1.csv", kReport},
         "Uploaded wise-transactions-1.csv (26 bytes) to 127.0.0.1. statement.zip (a ZIP "
         "archive) was not sent"},
        {"files not sent after the outcome",
         {{Step::File, 1, "wise.csv", kCsv},
          {Step::NotSent, 1, "a download (a PDF document)", ""},
          {Step::NotSent, 1, "b.zip (a ZIP archive)", ""},
          {Step::Report, 1, kReport, ""}},
         {},
         {"wise.csv", kReport},
         "Uploaded wise.csv (26 bytes) to 127.0.0.1. A download (a PDF document) and b.zip (a "
         "ZIP archive) were not sent"},
        {"a window closed while a download came",
         {{Step::Started, 1, "", ""}, {Step::Close, 1, "", ""}},
         {},
         {},
         "Export stopped: the window was closed while the site was still sending a file; "
         "nothing of it was kept or sent"},
        {"a window closed after a download ended",
         {{Step::Started, 1, "", ""}, {Step::Ended, 1, "", ""}, {Step::Close, 1, "", ""}},
         {},
         {},
         "Export stopped: the window was closed before the export finished"},
        {"a failed report",
         {{Step::File, 1, "wise.csv", kCsv},
          {Step::Download, 1, "wise-transactions-1.csv", "x,y\n"},
          {Step::Report, 1, kReport, ""}},
         {kReport},
         {"wise.csv", "wise-transactions-1.csv", kReport},
         "Upload failed (500 Internal Server Error): storage is full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> sent;
        std::string launcher;
        app::ExportRuns runs({
            .send = [&](const app::Upload& file,
                        const app::UploadObserver&) -> Result<std::string> {
                sent.push_back(file.filename);
                for (const auto& name : c.failing) {
                    if (name == file.filename) {
                        return fail("Upload failed (500 Internal Server Error): storage is full");
                    }
                }
                return "stored";
            },
            .bar = [](uint64_t, shell::StatusUpdate) {},
            .launcher = [&](const std::string& text, bool) { launcher = text; },
            .failed = [&](uint64_t, uint64_t, const app::Upload&,
                          const std::string&) { ADD_FAILURE() << "no run here ends in an error"; },
        });
        for (const auto& step : c.steps) {
            switch (step.kind) {
                case Step::File:
                    EXPECT_TRUE(runs.page_file(kWindow, step.document, [&] {
                        return app::upload_of_bytes(kServer, step.name,
                                                    {step.bytes.begin(), step.bytes.end()});
                    }));
                    break;
                case Step::Download:
                    runs.hand_over(kWindow, step.document, upload(step.name, step.bytes));
                    break;
                case Step::Report: {
                    auto outcome = runs.page_file(kWindow, step.document, [] {
                        return app::upload_of_bytes(
                            kServer, kReport,
                            {'{', '"', 'e', 'r', 'r', 'o', 'r', 's', '"', ':', '[', ']', '}'});
                    });
                    EXPECT_EQ(outcome.has_value(), c.failing.empty());
                    break;
                }
                case Step::Close:
                    runs.window_closed(kWindow);
                    break;
                case Step::Started:
                    runs.download_started(kWindow, step.document);
                    break;
                case Step::Ended:
                    runs.download_ended(kWindow, step.document);
                    break;
                case Step::NotSent:
                    runs.not_sent(kWindow, step.name);
                    break;
            }
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(launcher, c.launcher);
    }
}

// A report with an error ends the run in that error, once per report, with the document
// it came from; a report without one ends nothing.
TEST(ExportRun, AReportWithAnErrorEndsTheRunInIt) {
    struct Failed {
        uint64_t window;
        uint64_t document;
        std::string report;
        std::string shown;
    };
    std::vector<Failed> failed;
    std::string launcher;
    app::ExportRuns runs({
        .send = [](const app::Upload&, const app::UploadObserver&) -> Result<std::string> {
            return "stored";
        },
        .bar = [](uint64_t, shell::StatusUpdate) {},
        .launcher = [&](const std::string& text, bool) { launcher = text; },
        .failed =
            [&](uint64_t window, uint64_t document, const app::Upload& report,
                const std::string& shown) {
                failed.push_back({window, document, report.filename, shown});
            },
    });
    const auto report = [&](uint64_t document, const std::string& json) {
        return runs.page_file(kWindow, document, [&] {
            return app::upload_of_bytes(kServer, kReport, {json.begin(), json.end()});
        });
    };
    EXPECT_TRUE(report(1, R"({"errors":[]})"));
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(report(
        2,
        R"({"errors":[{"name":"download_not_found","error":"Could not find download button"}]})"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].window, kWindow);
    EXPECT_EQ(failed[0].document, 2u);
    EXPECT_EQ(failed[0].report, kReport);
    EXPECT_EQ(failed[0].shown, "Export stopped: Could not find download button");
    EXPECT_EQ(launcher, failed[0].shown);
}

}  // namespace
