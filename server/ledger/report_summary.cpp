// A diagnostics report read as a stream of events, keeping only what the pages show.
// The parser's own stack is a list, not recursion, and the reader refuses deeper nesting
// than the pages could ever use, so no report can exhaust the stack; the piece of input
// the parser holds at once is bounded by refusing overlong values.

#include "ledger/report_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/try.h"
#include "core/unique_fd.h"

namespace tarvish::ledger {
namespace {

using nlohmann::json;

// The bytes of a report, from a text or a file, counted as the parser takes them.
struct Feed {
    // Stays -1 for a feed over a text in memory, which is then just the range from `at` to `end`.
    int fd = -1;
    // The unread bytes are those from `at` up to `end`; for a file they point into `buffer`.
    const char* at = nullptr;
    const char* end = nullptr;
    std::array<char, 65536> buffer{};
    // The errno of a failed read, 0 otherwise. To the parser a failed read looks like the end of
    // the input, so summarize() checks this before it believes a syntax error.
    int read_error = 0;
    // Bytes since the parser last handed over a value: what it holds in one piece.
    uint64_t since_value = 0;
    // Set once `since_value` passes the limit; from then on the iterator reports the end of the
    // input, which makes the parser stop with an error.
    bool too_long = false;
    // The line of the next unread byte, reported with a refusal.
    int64_t line = 1;

    // Whether a byte can be read at `at`, refilling the buffer once it is used up. A refill
    // overwrites the earlier bytes, so nothing may keep a pointer into the buffer across a call.
    bool available() {
        if (at != end) {
            return true;
        }
        if (fd < 0 || read_error != 0) {
            return false;
        }
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            // A signal interrupted the read before it got any bytes, which is neither an end nor
            // an error.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // Zero bytes is the end of the file, a negative count an error. Dropping `fd`
                // makes the end final: the parser's later comparisons with the end iterator return
                // false above without another read.
                read_error = got < 0 ? errno : 0;
                fd = -1;
                return false;
            }
            at = buffer.data();
            end = at + got;
            return true;
        }
    }
};

// An input iterator over a feed, as the parser reads any range of characters. It ends
// where the feed does, or where one value has grown beyond the limit.
class FeedIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Without a feed the iterator counts as ended, which makes it the end of the range for the
    // parser.
    FeedIterator() = default;
    explicit FeedIterator(Feed& feed) : m_feed(&feed) {}

    // Needs a byte at `at`; comparing with the end iterator beforehand is what fills the buffer.
    reference operator*() const { return *m_feed->at; }
    FeedIterator& operator++() {
        if (*m_feed->at == '\n') {
            ++m_feed->line;
        }
        ++m_feed->at;
        // Reader sets the count back to 0 at each key, scalar and bracket, so the limit applies to
        // one token and not to the report as a whole.
        if (++m_feed->since_value > kMostReportValueBytes) {
            m_feed->too_long = true;
        }
        return *this;
    }
    FeedIterator operator++(int) {
        FeedIterator before = *this;
        ++*this;
        return before;
    }
    // Compares whether both have ended, not their positions, which is all that a loop up to the
    // end needs.
    bool operator==(const FeedIterator& other) const { return ended() == other.ended(); }

private:
    bool ended() const { return !m_feed || m_feed->too_long || !m_feed->available(); }
    // Copies share the feed and so its position: advancing one advances them all.
    Feed* m_feed = nullptr;
};

// What a container is to the reader.
enum class Role {
    root,     // the report object
    list,     // "steps", "errors" or "navigations"
    entry,    // one object of a list
    meta,     // what a summary says of what it left out
    capture,  // a value whose text is kept
    ignored,
};

// Selects the list an entry goes to and the keys that fill its name, detail and stack.
enum class ListKind { steps, errors, navigations };

// Cuts by bytes, so the result can end inside a UTF-8 character, and a captured container that is
// too long ends without its closing brackets.
void append_capped(std::string& out, std::string_view text) {
    if (out.size() < kMostReportTextBytes) {
        out.append(text.substr(0, kMostReportTextBytes - out.size()));
    }
}

// The text as a quoted JSON string. As the callers cut by bytes, a character may be split at the
// end; `replace` writes a replacement character there, where the default handler would throw.
std::string json_text(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Turns the parser's events into a summary. `m_roles` holds one role per open container, and its
// last element decides what an event means: fields are stored, captured containers are written out
// again as text, and the rest is skipped. Returning false from an event stops the parse.
class Reader final : public json::json_sax_t {
public:
    // With `step_before`, only the last step at or before that time is looked for.
    explicit Reader(Feed& feed, std::optional<double> step_before = std::nullopt)
        : m_feed(feed), m_step_before(step_before) {}

    ReportSummary summary;
    // Why the report is set aside. It is set by start() for depth and by parse_error() for the
    // rest.
    std::optional<std::string> refusal;
    // The earliest error, and the last step at or before `step_before`.
    std::optional<ReportEntry> first_error;
    // Filled only when `step_before` was given, in the second reading that summarize() may make.
    std::optional<ReportEntry> step_found;
    // The failure and the counts in `more` come from a "tarvishSummary" object, when the report is
    // itself a summary that summary_json() wrote.
    std::optional<ReportFailure> stated_failure;
    int64_t more[3] = {0, 0, 0};

    bool null() override { return scalar("null", ""); }
    bool boolean(bool value) override {
        return scalar(value ? "true" : "false", value ? "true" : "false");
    }
    bool number_integer(number_integer_t value) override {
        const std::string text = std::to_string(value);
        return scalar(text, text, static_cast<double>(value), value);
    }
    bool number_unsigned(number_unsigned_t value) override {
        const std::string text = std::to_string(value);
        // The parser hands over integers without a minus sign here, so a count can exceed int64_t;
        // it is held at INT64_MAX instead of wrapping to a negative number.
        return scalar(text, text, static_cast<double>(value),
                      static_cast<int64_t>(std::min<number_unsigned_t>(value, INT64_MAX)));
    }
    bool number_float(number_float_t value, const string_t& text) override {
        return scalar(text, text, value);
    }
    bool string(string_t& value) override {
        // Quoting and escaping is needed only inside a captured container; elsewhere the plain
        // text is used and that work is saved. Cutting before escaping keeps the escaped copy
        // small as well.
        if (m_capture_out && !m_roles.empty() && m_roles.back() == Role::capture) {
            return scalar(json_text(value.substr(0, kMostReportTextBytes)), value);
        }
        return scalar("", value);
    }
    bool binary(binary_t&) override { return scalar("null", ""); }
    bool key(string_t& key) override {
        m_feed.since_value = 0;
        if (!m_roles.empty() && m_roles.back() == Role::capture) {
            separate();
            append_capped(*m_capture_out, json_text(key.substr(0, kMostReportTextBytes)) + ":");
            // The value that follows belongs to this key, so separate() must put no comma before
            // it.
            m_after_key = true;
            return true;
        }
        // The keys looked for are all shorter than this. A longer one becomes the empty key, which
        // matches none of them, so its value is skipped.
        m_key = key.size() <= 32 ? key : std::string();
        return true;
    }
    bool start_object(std::size_t) override { return start(true); }
    bool end_object() override { return finish('}'); }
    bool start_array(std::size_t) override { return start(false); }
    bool end_array() override { return finish(']'); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        // A reason that is already set is more precise than the parser's message and is kept. When
        // the feed was cut off for length, the parser only sees an unexpected end, so the message
        // names the real cause.
        if (!refusal) {
            refusal = m_feed.too_long ? "the report has a value longer than " +
                                            std::to_string(kMostReportValueBytes >> 20) + " MiB"
                                      : "the report is not JSON: " + std::string(error.what());
        }
        return false;
    }

private:
    // Where the value that starts now goes, by its container and key.
    std::string* field_for_value() {
        // A value outside any container has no field. Null is also the answer for unknown keys,
        // and the callers then skip the value.
        if (m_roles.empty()) {
            return nullptr;
        }
        if (m_roles.back() == Role::root && m_roles.size() == 1) {
            // emplace() makes the field present, though empty, before its value is stored; if the
            // key is repeated, the last value replaces the earlier one.
            if (m_key == "startedAt") {
                return &summary.started_at.emplace();
            }
            if (m_key == "finishedAt") {
                return &summary.finished_at.emplace();
            }
            if (m_key == "url") {
                return &summary.url.emplace();
            }
            return nullptr;
        }
        if (m_roles.back() != Role::entry) {
            return nullptr;
        }
        // The three lists share one entry type, so an error's "error" and a navigation's "url"
        // both land in `detail`, and a navigation's "type" in `name`. summary_json() maps them
        // back the same way.
        switch (m_list) {
            case ListKind::steps:
                return m_key == "name"     ? &m_entry.name
                       : m_key == "detail" ? &m_entry.detail
                                           : nullptr;
            case ListKind::errors:
                return m_key == "name"    ? &m_entry.name
                       : m_key == "error" ? &m_entry.detail
                       : m_key == "stack" ? &m_entry.stack
                                          : nullptr;
            case ListKind::navigations:
                return m_key == "type" ? &m_entry.name : m_key == "url" ? &m_entry.detail : nullptr;
        }
        return nullptr;
    }

    // Writes the comma due before the next key or array element of a captured container. For
    // {"a":1,"b":2}: "a" is first and gets none, 1 follows its key and gets none, "b" gets one,
    // and 2 again none.
    void separate() {
        if (!m_after_key && !m_first.empty()) {
            if (!m_first.back()) {
                append_capped(*m_capture_out, ",");
            }
            m_first.back() = false;
        }
        m_after_key = false;
    }

    // `as_json` is the value's text inside a captured container; `as_text` its text as a
    // field of its own (a string without quotes, null as nothing).
    bool scalar(std::string_view as_json, std::string_view as_text,
                std::optional<double> number = std::nullopt,
                std::optional<int64_t> integer = std::nullopt) {
        m_feed.since_value = 0;
        // The whole report is a single value, such as 42: valid JSON, but not a report object.
        if (m_roles.empty()) {
            summary.is_object = false;
            return true;
        }
        const Role role = m_roles.back();
        if (role == Role::capture) {
            separate();
            append_capped(*m_capture_out, as_json);
            return true;
        }
        // A time that is not a number counts as 0, as does a missing one if the entry's default is
        // left.
        if (role == Role::entry && m_key == "t") {
            m_entry.t = number.value_or(0);
            return true;
        }
        if (role == Role::meta) {
            // Counts that are zero, negative or not whole numbers are ignored, so they cannot
            // lower a list's total.
            if (integer && *integer > 0) {
                const int index = m_key == "moreSteps"         ? 0
                                  : m_key == "moreErrors"      ? 1
                                  : m_key == "moreNavigations" ? 2
                                                               : -1;
                if (index >= 0) {
                    more[index] = *integer;
                }
            } else if (m_key == "failure") {
                stated_failure.emplace().error =
                    std::string(as_text.substr(0, kMostReportTextBytes));
            } else if (m_key == "failedStep") {
                // Held apart because it can come before "failure"; finish() joins the two.
                m_stated_step = std::string(as_text.substr(0, kMostReportTextBytes));
            }
            return true;
        }
        // A string whose text is null is still stored as text, since string() passes an empty
        // `as_json` outside a capture.
        if (std::string* field = field_for_value()) {
            field->assign(as_json == "null" ? std::string_view()
                                            : as_text.substr(0, kMostReportTextBytes));
        }
        return true;
    }

    bool start(bool object) {
        m_feed.since_value = 0;
        // Checked before the push, so at most kMostReportDepth containers are open at once,
        // skipped ones included.
        if (static_cast<int>(m_roles.size()) >= kMostReportDepth) {
            refusal =
                "the report nests deeper than " + std::to_string(kMostReportDepth) + " levels";
            return false;
        }
        // A report that is an array is read through to its end, so that its syntax is still
        // checked, but nothing of it is kept.
        if (m_roles.empty()) {
            summary.is_object = object;
            m_roles.push_back(object ? Role::root : Role::ignored);
            return true;
        }
        const Role parent = m_roles.back();
        if (parent == Role::capture) {
            separate();
            append_capped(*m_capture_out, object ? "{" : "[");
            m_first.push_back(true);
            m_roles.push_back(Role::capture);
            return true;
        }
        // A container where a text is expected is kept as compact JSON: an "error" of {"code": 5}
        // gives the detail {"code":5}. The nested containers inherit the capture role above.
        if (std::string* field = field_for_value()) {
            field->clear();
            m_capture_out = field;
            // One flag per open captured container, starting with this one: true until its first
            // item has been written.
            m_first.assign(1, true);
            m_after_key = false;
            append_capped(*field, object ? "{" : "[");
            m_roles.push_back(Role::capture);
            return true;
        }
        Role role = Role::ignored;
        // The lists and the summary's own object count only directly under the root; the same
        // names deeper down are skipped. A "steps" that is not an array is skipped too.
        if (parent == Role::root && m_roles.size() == 1) {
            if (!object && (m_key == "steps" || m_key == "errors" || m_key == "navigations")) {
                role = Role::list;
                m_list = m_key == "steps"    ? ListKind::steps
                         : m_key == "errors" ? ListKind::errors
                                             : ListKind::navigations;
            } else if (object && m_key == "tarvishSummary") {
                role = Role::meta;
            }
        } else if (parent == Role::list && object) {
            role = Role::entry;
            // Starts from a blank entry, so that a key missing here does not show the previous
            // entry's value, and because end_entry() may have moved from the old one.
            m_entry = ReportEntry{};
        }
        // The key has served for this container and must not be taken for that of a value inside
        // it.
        m_key.clear();
        m_roles.push_back(role);
        return true;
    }

    // Closes the innermost container. The parser reports an end only for a start it was allowed to
    // make, so there is a role to pop.
    bool finish(char closer) {
        m_feed.since_value = 0;
        const Role role = m_roles.back();
        m_roles.pop_back();
        if (role == Role::capture) {
            m_first.pop_back();
            append_capped(*m_capture_out, std::string_view(&closer, 1));
            // The outermost captured container has closed, so the field is complete and later
            // values go by their own keys again.
            if (m_roles.empty() || m_roles.back() != Role::capture) {
                m_capture_out = nullptr;
            }
            return true;
        }
        if (role == Role::entry) {
            end_entry();
        }
        // Done at the end of the object because the keys come in either order; summary_json()
        // itself writes "failedStep" first, as its keys are sorted. A step without a failure is
        // dropped.
        if (role == Role::meta && stated_failure && m_stated_step) {
            stated_failure->step = *m_stated_step;
        }
        return true;
    }

    ReportList& list() {
        return m_list == ListKind::steps    ? summary.steps
               : m_list == ListKind::errors ? summary.errors
                                            : summary.navigations;
    }

    // Counts every entry but keeps only the first kMostReportEntries, which bounds the memory. The
    // earliest error and the wanted step are picked before that cut, so they are found beyond the
    // kept entries too.
    void end_entry() {
        ReportList& into = list();
        ++into.total;
        // Strictly earlier, so among errors of equal time the first in the file stays.
        if (m_list == ListKind::errors && (!first_error || m_entry.t < first_error->t)) {
            first_error = m_entry;
        }
        // At equal times the later step in the file wins, the same rule summarize() uses on the
        // kept steps.
        if (m_list == ListKind::steps && m_step_before && m_entry.t <= *m_step_before &&
            (!step_found || m_entry.t >= step_found->t)) {
            step_found = m_entry;
        }
        // Must come last, as it moves `m_entry` away.
        if (into.kept.size() < kMostReportEntries) {
            into.kept.push_back(std::move(m_entry));
        }
    }

    Feed& m_feed;
    std::optional<double> m_step_before;
    std::vector<Role> m_roles;
    std::string m_key;
    ListKind m_list = ListKind::steps;
    ReportEntry m_entry;
    // Points into `summary` or `m_entry` while a container is being captured and is null
    // otherwise, so neither may be replaced during a capture.
    std::string* m_capture_out = nullptr;
    std::vector<bool> m_first;
    bool m_after_key = false;
    std::optional<std::string> m_stated_step;
};

// Opens a feed afresh; false when the file cannot be opened.
using Opener = std::function<bool(Feed&)>;

// The outer result fails when the bytes cannot be read, the inner one when they were read but are
// refused. One pass gives the summary; a second is made only if the step before the first error
// may lie beyond the kept steps. The opener can therefore be called twice and has to start at the
// beginning each time.
Result<std::expected<ReportSummary, ParseError>> summarize(const Opener& open) {
    const auto read = [&](std::optional<double> step_before)
        -> Result<std::pair<std::unique_ptr<Reader>, std::optional<ParseError>>> {
        auto feed = std::make_unique<Feed>();
        UniqueFd owned;
        if (!open(*feed)) {
            return fail(std::string("cannot read the report: ") + std::strerror(errno));
        }
        owned.reset(feed->fd);
        auto reader = std::make_unique<Reader>(*feed, step_before);
        const bool parsed = json::sax_parse(FeedIterator(*feed), FeedIterator(), reader.get());
        owned.release();
        // Comes before the parse result: a read that failed midway also cuts the JSON short, and
        // would otherwise be blamed on the report.
        if (feed->read_error != 0) {
            return fail(std::string("cannot read the report: ") + std::strerror(feed->read_error));
        }
        std::optional<ParseError> refused;
        if (!parsed) {
            refused = ParseError{reader->refusal.value_or("the report is not JSON"), feed->line};
        }
        // The reader keeps a reference to the feed only while parsing.
        return std::pair{std::move(reader), std::move(refused)};
    };
    auto [reader, refused] = TARVISH_TRY(read(std::nullopt));
    using Read = std::expected<ReportSummary, ParseError>;
    if (refused) {
        return Read(std::unexpect, std::move(*refused));
    }
    ReportSummary summary = std::move(reader->summary);
    // Valid JSON that is not an object is no error; it gives an empty summary marked as such.
    if (!summary.is_object) {
        ReportSummary none;
        none.is_object = false;
        return Read(std::move(none));
    }
    for (int i = 0; i < 3; ++i) {
        ReportList& list = i == 0 ? summary.steps : i == 1 ? summary.errors : summary.navigations;
        // Adds what an earlier summary had left out. With 100 steps in the file and "moreSteps" of
        // 20 the total is 120, so summarizing a summary does not lose the count.
        list.total += reader->more[i];
    }
    // A stated failure goes first: it was worked out from the full report, while a summary may no
    // longer hold the entries it came from.
    if (reader->stated_failure) {
        summary.failure = reader->stated_failure;
    } else if (reader->first_error) {
        ReportFailure failure;
        // An error without a detail is shown by its name.
        failure.error = reader->first_error->detail.empty() ? reader->first_error->name
                                                            : reader->first_error->detail;
        const double at = reader->first_error->t;
        const ReportEntry* step = nullptr;
        std::optional<ReportEntry> found;
        // Total and kept agree, so every step is in memory. The steps need not be in order of
        // time: with an error at 10 and steps at 3, 10, 12 and 10, the last one is chosen.
        if (summary.steps.total == static_cast<int64_t>(summary.steps.kept.size())) {
            for (const ReportEntry& entry : summary.steps.kept) {
                if (entry.t <= at && (!step || entry.t >= step->t)) {
                    step = &entry;
                }
            }
        } else {
            // The steps beyond those kept are read again, for the one before the error.
            auto [again, again_refused] = TARVISH_TRY(read(at));
            found = std::move(again->step_found);
            step = found ? &*found : nullptr;
        }
        // Without a step at or before the error, the failure is given without one.
        if (step) {
            failure.step = step->name;
        }
        summary.failure = std::move(failure);
    }
    return Read(std::move(summary));
}

}  // namespace

std::expected<ReportSummary, ParseError> summarize_report(std::string_view text) {
    auto summary = summarize([&](Feed& feed) {
        feed.at = text.data();
        feed.end = text.data() + text.size();
        return true;
    });
    if (!summary) {
        return std::unexpected(ParseError{summary.error(), 0});
    }
    return std::move(*summary);
}

Result<std::expected<ReportSummary, ParseError>> summarize_report_file(
    const std::filesystem::path& path) {
    return summarize([&](Feed& feed) {
        // O_CLOEXEC keeps the descriptor from programs started meanwhile, and O_NOCTTY keeps a
        // terminal at this path from becoming the controlling one.
        feed.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        return feed.fd >= 0;
    });
}

// Writes the summary in the shape of a report, so that Reader can read it back: the kept entries
// under their usual keys, and the left-out counts and the failure under "tarvishSummary".
std::string summary_json(const ReportSummary& summary) {
    if (!summary.is_object) {
        return "null";
    }
    json out = json::object();
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"startedAt", &summary.started_at},
        {"finishedAt", &summary.finished_at},
        {"url", &summary.url}};
    for (const auto& [key, value] : fields) {
        // An absent field is left out, so it stays distinct from one that was present but empty.
        if (*value) {
            out[key] = **value;
        }
    }
    json meta = json::object();
    const auto write = [&](const char* key, const ReportList& list, const char* name_key,
                           const char* detail_key, const char* more_key) {
        json items = json::array();
        for (const ReportEntry& entry : list.kept) {
            json item = {{"t", entry.t}, {name_key, entry.name}, {detail_key, entry.detail}};
            if (!entry.stack.empty()) {
                item["stack"] = entry.stack;
            }
            items.push_back(std::move(item));
        }
        out[key] = std::move(items);
        // The entries not written out: a total of 120 with 100 kept gives 20, which a later
        // reading adds to the 100 it finds.
        const int64_t more = list.total - static_cast<int64_t>(list.kept.size());
        if (more > 0) {
            meta[more_key] = more;
        }
    };
    write("steps", summary.steps, "name", "detail", "moreSteps");
    write("errors", summary.errors, "name", "error", "moreErrors");
    write("navigations", summary.navigations, "type", "url", "moreNavigations");
    if (summary.failure) {
        meta["failure"] = summary.failure->error;
        meta["failedStep"] = summary.failure->step;
    }
    if (!meta.empty()) {
        out["tarvishSummary"] = std::move(meta);
    }
    // The kept texts were cut by bytes and may end in half a character, which dump() would throw
    // on without `replace`.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarvish::ledger
