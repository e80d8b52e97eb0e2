// Masked page captures: which run a capture belongs to, and the scan that decides
// whether it may leave the server.

#include "ledger/captures.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <unordered_set>

#include "core/hex.h"
#include "core/text.h"
#include "core/try.h"
#include "db.h"
#include "ledger/ledger.h"
#include "store.h"

namespace tarvish::ledger {
namespace {

// A capture's file name is the provider, this infix, a time in milliseconds and the suffix.
// `capture_name` takes it apart and `capture_of_run` builds its query pattern from the same infix,
// so both must change together.
constexpr std::string_view kCaptureInfix = "-capture-";
constexpr std::string_view kCaptureSuffix = ".html";
// Substrings of the capture's words are indexed up to this length; longer needles are
// looked up by their first characters and then searched for whole.
constexpr size_t kIndexedLength = 32;
// Shorter parts are never indexed, so `may_hold` answers false for a needle whose longest word has
// fewer than three bytes, and that needle is not searched for.
constexpr size_t kShortestNeedle = 3;

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as word bytes, so a word with
// an accented letter stays in one piece. The index and its lookups must cut words by this same
// rule.
bool is_word_byte(unsigned char c) {
    return std::isalnum(c) != 0 || c >= 0x80;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The leading byte carries the top bits and each following byte six more: 0xE9 becomes 0xC3 0xA9.
// A code of 0x110000 or above appends nothing, so such a reference vanishes from the decoded text.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The text with HTML character references and percent-escapes decoded, so that a
// name hidden as "&#74;ane" or "Jane%20Roe" is found as well.
std::string decoded(std::string_view text) {
    // One pass from left to right, and what it writes is not decoded again: "&amp;lt;" becomes
    // "&lt;", not "<".
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "%20" gives 2 * 16 + 0 = 32, a space. A percent sign without two hex digits after it is
        // copied as it stands.
        if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 +
                                            hex_digit_value(text[i + 2])));
            i += 2;
            continue;
        }
        if (c == '&') {
            const size_t end = text.find(';', i);
            // The semicolon may be at most ten bytes after the ampersand, which leaves room for
            // "&#x10FFFF;". An ampersand further from one is ordinary text.
            if (end != std::string_view::npos && end - i <= 10) {
                const std::string_view name = text.substr(i + 1, end - i - 1);
                uint32_t code = 0;
                bool known = true;
                if (name == "amp") {
                    code = '&';
                } else if (name == "lt") {
                    code = '<';
                } else if (name == "gt") {
                    code = '>';
                } else if (name == "quot") {
                    code = '"';
                } else if (name == "apos") {
                    code = '\'';
                } else if (name.size() > 1 && name[0] == '#') {
                    const bool hex = name[1] == 'x' || name[1] == 'X';
                    const std::string_view digits = name.substr(hex ? 2 : 1);
                    // `from_chars` takes no "x" prefix, so that was cut off above. The whole of
                    // `digits` must be consumed: an empty, overlong or mixed number such as "12z"
                    // leaves the reference undecoded.
                    const auto parsed = std::from_chars(
                        digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
                    known = parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size();
                } else {
                    known = false;
                }
                if (known) {
                    append_utf8(out, code);
                    // The loop's own increment then steps past the semicolon.
                    i = end;
                    continue;
                }
            }
        }
        out.push_back(c);
    }
    return out;
}

// A placeholder of the masking: letters only x or X, digits only 0.
bool masked_shape(std::string_view text) {
    // Punctuation and spaces are ignored, so "Xxxx-00" is masked and "Xxxx-01" is not. Empty text
    // counts as masked too, which keeps empty ledger values out of the search.
    return std::ranges::all_of(text, [](char c) {
        return !std::isalnum(static_cast<unsigned char>(c)) || c == 'x' || c == 'X' || c == '0';
    });
}

// Works out the long number modulo 97 one character at a time, so it never has to be held whole.
// The text needs at least four characters, or `substr` throws; `find_ibans` passes 15 or more.
bool iban_checksum_ok(std::string_view iban) {
    // The first four characters go to the end; letters count as 10 to 35.
    std::string moved = std::string(iban.substr(4)) + std::string(iban.substr(0, 4));
    unsigned remainder = 0;
    for (const char c : moved) {
        if (is_digit(c)) {
            remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
        } else if (c >= 'A' && c <= 'Z') {
            // A letter stands for two decimal digits, hence the factor 100: remainder 5 followed
            // by G (16) gives 516 % 97 = 31.
            remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
        } else {
            return false;
        }
    }
    return remainder == 1;
}

// Expects digits only. Counting from the right, every second digit is doubled, and subtracting 9
// from a result above 9 equals adding its two digits. For "59" that is 9 + 1 = 10, which passes.
bool luhn_ok(std::string_view digits) {
    unsigned sum = 0;
    bool twice = false;
    for (size_t i = digits.size(); i-- > 0;) {
        unsigned d = static_cast<unsigned>(digits[i] - '0');
        if (twice) {
            d *= 2;
            if (d > 9) {
                d -= 9;
            }
        }
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

// Collects distinct findings in the order they turn up, at most `limit` of them. The same text is
// met in both the raw and the decoded capture, and `m_seen` keeps it from being listed twice. The
// scanners ask `full` so that they can stop early.
class Findings {
public:
    explicit Findings(size_t limit) : m_limit(limit) {}
    bool full() const { return m_list.size() >= m_limit; }
    void add(std::string kind, std::string text) {
        // The key is built from both strings before they are moved into the list on the next line.
        if (!full() && m_seen.insert(kind + '\n' + text).second) {
            m_list.push_back({std::move(kind), std::move(text)});
        }
    }
    // Empties the list, so it is called once, after the last `add`.
    std::vector<Finding> take() { return std::move(m_list); }

private:
    size_t m_limit;
    std::set<std::string> m_seen;
    std::vector<Finding> m_list;
};

// Starts at each "@" and widens to both sides while the bytes fit an address. An address wholly in
// placeholder letters and zeros is passed over.
void find_emails(std::string_view text, Findings& findings) {
    const auto local = [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
    };
    const auto domain = [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == '-';
    };
    for (size_t at = text.find('@'); at != std::string_view::npos && !findings.full();
         at = text.find('@', at + 1)) {
        size_t start = at;
        while (start > 0 && local(static_cast<unsigned char>(text[start - 1]))) {
            --start;
        }
        size_t end = at + 1;
        while (end < text.size() && domain(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        while (end > at + 1 && text[end - 1] == '.') {
            --end;
        }
        const std::string_view host = text.substr(at + 1, end - at - 1);
        const size_t dot = host.rfind('.');
        if (start == at || dot == std::string_view::npos || dot == 0 || host.size() - dot < 3) {
            continue;
        }
        const std::string_view address = text.substr(start, end - start);
        if (!masked_shape(address)) {
            findings.add("e-mail address", std::string(address));
        }
    }
}

void find_ibans(std::string_view text, Findings& findings) {
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    // Written as `i + 4 <= size` because `size - 4` would wrap around for a text shorter than four
    // bytes.
    for (size_t i = 0; i + 4 <= text.size() && !findings.full(); ++i) {
        // A candidate starts with two capitals and two digits, and not in the middle of a word.
        if (!upper(text[i]) || !upper(text[i + 1]) || !is_digit(text[i + 2]) ||
            !is_digit(text[i + 3]) ||
            (i > 0 && is_word_byte(static_cast<unsigned char>(text[i - 1])))) {
            continue;
        }
        std::string compact;
        // Gathers up to 34 characters and drops single spaces between groups, since IBANs are
        // often printed in blocks of four.
        for (size_t j = i; j < text.size() && compact.size() < 34; ++j) {
            const char c = text[j];
            if (upper(c) || is_digit(c)) {
                compact.push_back(c);
            } else if (c == ' ' && j + 1 < text.size() &&
                       (upper(text[j + 1]) || is_digit(text[j + 1]))) {
                continue;
            } else {
                break;
            }
        }
        // Capitals after the number, such as a currency code, end up in `compact` as well. The
        // length therefore shrinks from the longest until the checksum fits, and stops at 15. A
        // shorter `compact` never enters the loop.
        for (size_t length = compact.size(); length >= 15; --length) {
            const std::string_view candidate = std::string_view(compact).substr(0, length);
            if (!masked_shape(candidate) && iban_checksum_ok(candidate)) {
                findings.add("IBAN", std::string(candidate));
                break;
            }
        }
    }
}

void find_card_numbers(std::string_view text, Findings& findings) {
    for (size_t i = 0; i < text.size() && !findings.full(); ++i) {
        // Only the first digit of a run can start a number.
        if (!is_digit(text[i]) || (i > 0 && is_digit(text[i - 1]))) {
            continue;
        }
        std::string digits;
        size_t j = i;
        for (; j < text.size(); ++j) {
            if (is_digit(text[j])) {
                digits.push_back(text[j]);
            } else if ((text[j] == ' ' || text[j] == '-') && j + 1 < text.size() &&
                       is_digit(text[j + 1])) {
                continue;
            } else {
                break;
            }
        }
        // The run is judged as a whole, with its single spaces and hyphens left out of the count.
        // A run of zeros would pass the Luhn check, as its sum is 0, so the masked shape is ruled
        // out first.
        if (digits.size() >= 13 && digits.size() <= 19 && !masked_shape(digits) &&
            luhn_ok(digits)) {
            findings.add("card number", std::string(text.substr(i, j - i)));
        }
        // `text[j]` is not a digit or lies past the end, so the loop's increment skips nothing of
        // use.
        i = j;
    }
}

// What the capture's words hold: every substring of each distinct word, so that a
// needle is searched for whole only when its longest word can be in the capture.
class WordIndex {
public:
    // May be called for several texts, whose parts add up. The views in `words` live only during
    // the call, while `m_parts` holds copies, so the index does not depend on the text afterwards.
    void add(std::string_view text) {
        std::unordered_set<std::string_view> words;
        for (size_t i = 0; i < text.size();) {
            if (!is_word_byte(static_cast<unsigned char>(text[i]))) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < text.size() && is_word_byte(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            words.insert(text.substr(i, end - i));
            i = end;
        }
        for (const std::string_view word : words) {
            for (size_t start = 0; start < word.size(); ++start) {
                // "abcde" yields abc, abcd, abcde, bcd, bcde and cde. The upper bound keeps a very
                // long word from adding a part for every possible length.
                for (size_t length = kShortestNeedle;
                     length <= kIndexedLength && start + length <= word.size(); ++length) {
                    m_parts.insert(std::string(word.substr(start, length)));
                }
            }
        }
    }
    // If a needle occurs in the text, each of its words lies inside some word of the text, so its
    // longest word must be among the parts. True is only a hint: "acme ltd" passes when the text
    // holds just "acmeshop", so the caller still has to search. Both sides must be in the same
    // letter case.
    bool may_hold(std::string_view needle) const {
        std::string_view longest;
        for (size_t i = 0; i < needle.size();) {
            if (!is_word_byte(static_cast<unsigned char>(needle[i]))) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < needle.size() && is_word_byte(static_cast<unsigned char>(needle[end]))) {
                ++end;
            }
            // Of several words of equal length the first is kept.
            if (end - i > longest.size()) {
                longest = needle.substr(i, end - i);
            }
            i = end;
        }
        return longest.size() >= kShortestNeedle &&
               m_parts.contains(std::string(longest.substr(0, kIndexedLength)));
    }

private:
    std::unordered_set<std::string> m_parts;
};

// Amounts as the capture writes numbers: "1,234.56" and "1.234,56" both as "1234.56".
std::unordered_set<std::string> numbers_in(std::string_view text) {
    std::unordered_set<std::string> numbers;
    for (size_t i = 0; i < text.size();) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        // A dot or comma belongs to the run only when a digit follows, so the full stop after
        // "12.50." is left out.
        while (end < text.size() &&
               (is_digit(text[end]) || ((text[end] == '.' || text[end] == ',') &&
                                        end + 1 < text.size() && is_digit(text[end + 1])))) {
            ++end;
        }
        const std::string_view run = text.substr(i, end - i);
        std::string plain;
        std::string swapped;
        // Which mark is the decimal one is not known, so both readings are kept. "1.234,56" gives
        // "1.23456" as `plain` and "1234.56" as `swapped`.
        for (const char c : run) {
            if (c != ',') {
                plain.push_back(c);
            }
            if (c != '.') {
                swapped.push_back(c == ',' ? '.' : c);
            }
        }
        numbers.insert(std::move(plain));
        numbers.insert(std::move(swapped));
        i = end;
    }
    return numbers;
}

}  // namespace

std::optional<CaptureName> capture_name(std::string_view name) {
    if (!name.ends_with(kCaptureSuffix)) {
        return std::nullopt;
    }
    name.remove_suffix(kCaptureSuffix.size());
    // The last infix counts, so a provider may contain it: "a-capture-b-capture-5.html" gives
    // provider "a-capture-b" and time 5. An infix at the very start would mean an empty provider
    // and is refused.
    const size_t infix = name.rfind(kCaptureInfix);
    if (infix == std::string_view::npos || infix == 0) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(infix + kCaptureInfix.size());
    int64_t ms = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // Trailing characters or a number too large for 64 bits make the name no capture name.
    if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return CaptureName{std::string(name.substr(0, infix)), ms};
}

// A diagnostics run is matched by its own provider and time, a transactions run by those of the
// report run it points to. Other kinds, and a transactions run without a report, give an empty
// optional, which is not an error.
Result<std::optional<Capture>> capture_of_run(Ledger& ledger, const RunDetail& detail) {
    std::string provider = detail.run.provider;
    int64_t report_ms = detail.run.time_ms;
    if (detail.run.kind == RunKind::transactions) {
        if (!detail.run.report_run_id) {
            return std::optional<Capture>();
        }
        // This lookup is finished before the function takes its own lease below.
        const RunDetail report = TARVISH_TRY(get_run(ledger, *detail.run.report_run_id));
        provider = report.run.provider;
        report_ms = report.run.time_ms;
    } else if (detail.run.kind != RunKind::diagnostics) {
        return std::optional<Capture>();
    }
    Lease lease = TARVISH_TRY(Lease::take(ledger));
    const std::string pattern = provider + std::string(kCaptureInfix) + "%";
    const Param params[] = {Param::of(pattern)};
    const std::vector<Row> rows =
        TARVISH_TRY(lease->query("SELECT id, stored_name, original_name, bytes FROM runs "
                                 "WHERE kind = 'other' AND removed = 0 AND original_name LIKE ?",
                                 params));
    std::optional<Capture> best;
    int64_t best_ms = 0;
    for (const Row& row : rows) {
        const std::string original = as_text(row[2]);
        const auto name = capture_name(original);
        // The pattern is only a rough filter, as "%" and "_" in a provider are wildcards to LIKE
        // and any text may follow the infix. The parsed name decides. Its time must lie from the
        // report's time up to and including `kCaptureWindowMs` later.
        if (!name || name->provider != provider || name->time_ms < report_ms ||
            name->time_ms - report_ms > kCaptureWindowMs) {
            continue;
        }
        // The earliest capture in the window wins; on equal times the row read first stays.
        if (!best || name->time_ms < best_ms) {
            best_ms = name->time_ms;
            best = Capture{as_int(row[0]), original, ledger.data_dir / as_text(row[1]),
                           static_cast<uint64_t>(as_int(row[3]))};
        }
    }
    return best;
}

// Searches the capture both as written and decoded, first for personal shapes and then for values
// the ledger holds. A ledger error is returned in place of the findings made so far, so a failed
// scan cannot be taken for one that found nothing.
Result<std::vector<Finding>> scan_capture(Ledger& ledger, std::string_view capture, size_t limit) {
    Findings findings(limit);
    const std::string plain = decoded(capture);
    // Personal shapes first: they need no ledger.
    for (const std::string_view text : {capture, std::string_view(plain)}) {
        find_emails(text, findings);
        find_ibans(text, findings);
        find_card_numbers(text, findings);
    }
    // Needles from the ledger go through `ascii_lower` as well; the index and both searches rely
    // on that.
    const std::string raw_lower = ascii_lower(capture);
    const std::string plain_lower = ascii_lower(plain);
    WordIndex index;
    index.add(raw_lower);
    index.add(plain_lower);
    std::unordered_set<std::string> numbers = numbers_in(capture);
    // Amounts may show up in one form of the text only, so the two sets are joined.
    numbers.merge(numbers_in(plain));

    Lease lease = TARVISH_TRY(Lease::take(ledger));
    for (const auto& [kind, column] :
         {std::pair{"description", "description"}, std::pair{"counterparty", "counterparty"}}) {
        // A column name cannot be bound as a parameter, so it is joined into the statement; both
        // names come from the fixed list above.
        const std::string sql = std::string("SELECT DISTINCT ") + column + " FROM transactions";
        TARVISH_TRY(lease->each_row(sql, {}, [&](const RowView& row) {
            const std::string needle = ascii_lower(row.text(0));
            // The cheap tests come before the search through the whole text. The callback returns
            // nothing, so a full list skips the remaining rows but does not end the walk over
            // them.
            if (findings.full() || masked_shape(needle) || !index.may_hold(needle)) {
                return;
            }
            if (raw_lower.find(needle) != std::string::npos ||
                plain_lower.find(needle) != std::string::npos) {
                // Reported in the ledger's own spelling, not in lower case.
                findings.add(kind, std::string(row.text(0)));
            }
        }));
    }
    TARVISH_TRY(
        lease->each_row("SELECT DISTINCT amount FROM transactions", {}, [&](const RowView& row) {
            std::string_view amount = row.text(0);
            // `numbers_in` collects no signs, so "-12.50" is looked up as "12.50". The finding
            // below still shows the sign.
            if (amount.starts_with('-') || amount.starts_with('+')) {
                amount.remove_prefix(1);
            }
            // An amount needs at least three digits to be looked up: "9.50" is, "9.5" is not.
            if (findings.full() || masked_shape(amount) ||
                std::ranges::count_if(amount, is_digit) < 3) {
                return;
            }
            // Compared as text and not by value, so "12.5" does not match "12.50".
            if (numbers.contains(std::string(amount))) {
                findings.add("amount", std::string(row.text(0)));
            }
        }));
    return findings.take();
}

// Returns an empty string when the marker or its closing quote is not found.
std::string capture_path(std::string_view capture) {
    constexpr std::string_view kMarker = "<meta name=\"tarvish-capture-path\" content=\"";
    // The marker must lie wholly within the first 16384 bytes; its value may run on beyond them.
    const size_t start = capture.substr(0, 16 * 1024).find(kMarker);
    if (start == std::string_view::npos) {
        return {};
    }
    const size_t from = start + kMarker.size();
    const size_t end = capture.find('"', from);
    if (end == std::string_view::npos) {
        return {};
    }
    // Decoded only after the cut, so a quote written as "&quot;" inside the value does not end it
    // early.
    return decoded(capture.substr(from, end - from));
}

}  // namespace tarvish::ledger
