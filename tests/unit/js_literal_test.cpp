#include "core/js_literal.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded.h"
#include "providers/providers.h"

namespace {

using tarvish::json_string_literal;

// Values that try to leave a string literal or to change what it reads as.
std::vector<std::string> hostile_values() {
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c) {
        all_controls.push_back(static_cast<char>(c));
    }
    return {
        "",
        "plain",
        R"(quote " and 'single' and `back`)",
        R"(\ \\ \" \u \u12 \u00zz \x41 trailing\)",
        all_controls,
        "a\x7f"
        "b",
        "</script><script>alert(1)</script>",
        "line\u2028separator\u2029paragraph",
        "caf\u00e9 \u65e5\u672c \U0001F4B8",
        "\"; alert(1); //",
        "*/ \"); throw 1; /*",
        R"(/*@SERVER_URL@*/"" /*@PROVIDER_ID@*/"" /*@DOWNLOAD_SCRIPT@*/"")",
        "https://upload.example/path?q=\"1\"&r=\\2#frag",
    };
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A JavaScriptCore context without a display; `run` evaluates and returns the
// result's text or the exception's message prefixed with "exception: ".
class Js {
public:
    Js() : m_context(jsc_context_new()) {}
    ~Js() { g_object_unref(m_context); }
    Js(const Js&) = delete;
    Js& operator=(const Js&) = delete;

    std::string run(std::string_view code) {
        jsc_context_clear_exception(m_context);
        g_autoptr(JSCValue) value =
            jsc_context_evaluate(m_context, code.data(), static_cast<gssize>(code.size()));
        if (JSCException* exception = jsc_context_get_exception(m_context)) {
            return std::string("exception: ") + jsc_exception_get_message(exception);
        }
        g_autofree char* text = jsc_value_to_string(value);
        return text == nullptr ? std::string() : std::string(text);
    }

    // The exact bytes (as UTF-8) of the string that the expression evaluates to.
    std::string string_bytes(std::string_view expression) {
        return percent_decode(run("encodeURIComponent(" + std::string(expression) + ")"));
    }

private:
    JSCContext* m_context;
};

TEST(JsonStringLiteral, EscapesExactlyTheQuoteBackslashAndControls) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"/</script>", R"("/</script>")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x0b\x0e\x1a\x1f", 6), R"("\u0000\u0001\u000b\u000e\u001a\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"\u00e9\u2028\u2029\U0001F4B8", "\"\u00e9\u2028\u2029\U0001F4B8\""},
        {"\\u0041", R"("\\u0041")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string_literal(c.in), c.out) << c.in;
    }
}

TEST(JsonStringLiteral, JavaScriptReadsBackTheExactText) {
    Js js;
    for (const auto& value : hostile_values()) {
        const std::string literal = json_string_literal(value);
        EXPECT_EQ(js.string_bytes(literal), value) << literal;
        // Also as a statement, where U+2028 and U+2029 would once have ended the line.
        EXPECT_EQ(js.string_bytes("(function () { const v = " + literal + "; return v; })()"),
                  value)
            << literal;
        // And as JSON, which the literal is as well.
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), value) << literal;
    }
}

TEST(BootstrapTemplate, HoldsEachInsertionPointOnceAndInOrder) {
    const auto* file = tarvish::embedded::find(tarvish::embedded::scripts(), "bootstrap.js");
    ASSERT_NE(file, nullptr);
    auto text = tarvish::embedded::contents(*file);
    ASSERT_TRUE(text.has_value());
    size_t previous = 0;
    for (std::string_view marker :
         {R"(/*@SERVER_URL@*/"")", R"(/*@PROVIDER_ID@*/"")", R"(/*@DOWNLOAD_SCRIPT@*/)"}) {
        const size_t first = text->find(marker);
        ASSERT_NE(first, std::string::npos) << marker;
        EXPECT_EQ(text->find(marker, first + 1), std::string::npos) << marker;
        EXPECT_GT(first, previous) << marker;
        previous = first;
    }
}

// Just enough of a browser for the whole filled script to run in plain JavaScriptCore:
// the page is logged in, timers are queued for the test to fire, and the bridge
// records what it was asked to upload.
constexpr std::string_view kFakePage = R"JS(
var timers = [];
var uploads = [];
var consoleLines = [];
var window = globalThis;
window.addEventListener = function () {};
var console = {
  log: function () { consoleLines.push(Array.from(arguments).join(' ')); },
  error: function () { consoleLines.push(Array.from(arguments).join(' ')); },
  warn: function () {},
};
var history = { pushState: function () {} };
var location = { pathname: '/home', href: 'https://wise.example/home' };
var navigator = { userAgent: 'test' };
var body = { tagName: 'BODY', id: '', className: '', children: [],
             getAttribute: function () { return null; } };
var document = {
  body: body,
  readyState: 'complete',
  addEventListener: function () {},
  querySelector: function () { return body; },
  querySelectorAll: function () { return []; },
};
function setInterval() { return 1; }
function clearInterval() {}
function setTimeout(fn) { timers.push(fn); return timers.length; }
function TextEncoder() {}
TextEncoder.prototype.encode = function (text) {
  var bytes = unescape(encodeURIComponent(text));
  return Array.from(bytes, function (c) { return c.charCodeAt(0); });
};
window.__BRIDGE__ = { core: { invoke: function (command, args) {
  uploads.push({ command: command, args: args });
  return Promise.resolve('ok');
} } };
'ready';
)JS";

// The report that the filled script uploaded, after firing its one download timer.
nlohmann::json run_filled(Js& js, const std::string& filled) {
    EXPECT_EQ(js.run(kFakePage), "ready");
    EXPECT_EQ(js.run(filled), "undefined");
    // The page counts as logged in at once, so the download is the one queued timer.
    EXPECT_EQ(js.run("timers.length"), "1");
    EXPECT_EQ(js.run("timers[0](); 'fired'"), "fired");
    if (js.run("uploads.length") != "1") {
        ADD_FAILURE() << "no report was uploaded";
        return nlohmann::json();
    }
    std::string utf8;
    std::stringstream numbers(js.run("uploads[0].args.data.join(' ')"));
    for (int byte = 0; numbers >> byte;) {
        EXPECT_TRUE(byte >= 0 && byte <= 255);
        utf8.push_back(static_cast<char>(byte));
    }
    auto report = nlohmann::json::parse(utf8, nullptr, false);
    EXPECT_FALSE(report.is_discarded());
    return report;
}

std::vector<std::string> step_names(const nlohmann::json& report) {
    std::vector<std::string> steps;
    for (const auto& step : report["steps"]) {
        steps.push_back(step["name"]);
    }
    return steps;
}

TEST(BootstrapTemplate, FilledWithHostileValuesStillRunsAndReadsThemBack) {
    std::string all_controls;
    for (int c = 1; c < 0x20; ++c) {
        all_controls.push_back(static_cast<char>(c));
    }
    const std::string server_url = "https://upload.example/\"x\\y</script>\u2028\u2029\n\r\t\b\f" +
                                   all_controls + R"(/*@PROVIDER_ID@*/"")";
    const std::string provider_id =
        "wi\"se\\</script>\u2028\u00e9\U0001F4B8\x07" + std::string(R"(/*@DOWNLOAD_SCRIPT@*/)");
    // A Download script that is valid JavaScript while holding every kind of text it
    // may carry: controls in a comment, raw separators in a string, markers, and a
    // trailing line comment that must not swallow the function's closing brace.
    const std::string download_script =
        "/* controls: " + all_controls + " \\u lone */\n" +
        "// </script> \"quotes\" \\ backslash /*@SERVER_URL@*/\"\"\r\n" +
        "globalThis.seen = { server: SERVER_URL, provider: PROVIDER_ID,\n" +
        "  body: arguments.callee.toString(), diag: typeof __diag.logStep,\n" +
        "  strict: this === undefined, bootstrapVisible: typeof runDownload,\n" +
        "  separators: \"a\u2028b\u2029c\" };\n" + "return 7; // trailing comment";

    const std::string filled =
        tarvish::providers::fill_bootstrap_script(server_url, provider_id, download_script);

    Js js;
    const auto report = run_filled(js, filled);
    EXPECT_EQ(js.string_bytes("seen.server"), server_url);
    EXPECT_EQ(js.string_bytes("seen.provider"), provider_id);
    EXPECT_EQ(js.string_bytes("seen.separators"), "a\u2028b\u2029c");
    EXPECT_EQ(js.run("seen.diag"), "function");
    // Sloppy like a body made by Function, and blind to the Bootstrap script's names.
    EXPECT_EQ(js.run("seen.strict"), "false");
    EXPECT_EQ(js.run("seen.bootstrapVisible"), "undefined");
    EXPECT_EQ(js.string_bytes("seen.body"),
              "function (SERVER_URL, PROVIDER_ID, __diag) {\n" + download_script + "\n}");

    EXPECT_EQ(js.run("uploads[0].command"), "upload_file");
    EXPECT_EQ(js.string_bytes("uploads[0].args.serverUrl"), server_url);
    const std::string filename = js.string_bytes("uploads[0].args.filename");
    EXPECT_EQ(filename.rfind("scrape-diagnostics-" + provider_id + "-", 0), 0U) << filename;
    EXPECT_EQ(report["provider"], provider_id);
    EXPECT_EQ(step_names(report),
              (std::vector<std::string>{"init", "already_logged_in", "download_start",
                                        "download_complete", "diagnostics_upload"}));
}

// Texts that do not compile as a function body on their own, among them attempts to
// close the function early and run code outside it: none of them runs anything, and
// each run ends with the compiler's message and a report.
TEST(BootstrapTemplate, ScriptThatIsNotAFunctionBodyEndsInAnErrorAndAReport) {
    struct Case {
        std::string script;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"return (;", "SyntaxError: "},
        {"}); globalThis.escaped = 1; (function () {", "SyntaxError: "},
        {"} globalThis.escaped = 1; function again() {", "SyntaxError: "},
        {"}\nglobalThis.escaped = 1;\n{", "SyntaxError: "},
        {"*/ globalThis.escaped = 1; /*", "SyntaxError: "},
        {"globalThis.escaped = 1; /*", "SyntaxError: "},
        {"await 1;", "SyntaxError: "},
        {std::string("globalThis.escaped = 1; // \0 rest", 34),
         "SyntaxError: the Download script holds a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_FALSE(tarvish::providers::check_function_body(c.script));
        Js js;
        const auto report =
            run_filled(js, tarvish::providers::fill_bootstrap_script("https://u.example", "p",
                                                                       c.script));
        EXPECT_EQ(js.run("typeof escaped"), "undefined");
        ASSERT_EQ(report["errors"].size(), 1U);
        EXPECT_EQ(report["errors"][0]["name"], "download_script_error");
        const std::string error = report["errors"][0]["error"];
        EXPECT_EQ(error.rfind(c.error_start, 0), 0U) << error;
        EXPECT_EQ(step_names(report).back(), "diagnostics_upload");
    }
}

}  // namespace
