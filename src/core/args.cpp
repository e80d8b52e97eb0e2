// Binding of a page call's named arguments to a command's parameters, with the
// rejection texts that say what did not fit.

#include "core/args.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "core/scan_kernels.h"
#include "core/try.h"
#include "core/utf8.h"
#include "json_check.h"

namespace tarvish {
namespace {

using json_check::is_digit;
using json_check::skip_space;

// Shared by the binding errors below, so each names both the key and the command.
std::string args_error(std::string_view command, std::string_view key, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return text;
}

// A string as the JSON reader quotes it in its messages.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each `continue` here moves on to the next character of the loop; what reaches `default`
        // may still be a control character.
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        uint32_t control = 0x100;
        if (c < 0x20 || c == 0x7F) {
            control = c;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            control = static_cast<unsigned char>(text[i + 1]);
            ++i;
        }
        if (control != 0x100) {
            std::array<char, 8> hex{};
            auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), control, 16);
            out.append("\\u{").append(hex.data(), end).append("}");
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// A float in its shortest exact decimal form, always with a decimal point.
std::string float_text(double value) {
    // Fixed notation can be long: 1e308 alone takes 309 digits.
    std::array<char, 400> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed);
    std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
    // Looks for a point, or for the letters of "inf" and "nan", which must stay as they are. 5
    // becomes "5.0", while 1.5 is left alone.
    if (text.find_first_of(".in") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// A checked number: an integer when it has neither fraction nor exponent and fits 64
// bits, otherwise a float.
struct Number {
    // Tells which of u, i and f holds the value. Signed is used for values below zero only; zero
    // and above are Unsigned.
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    const char* end = nullptr;
};

// Expects p at the start of a number that has already passed the JSON check, so it looks for where
// the parts end and does not validate them. The type follows the spelling and not the value: 1 is
// an integer, but 1.0 and 1e0 are floats.
Number read_number(const char* p, const char* end) {
    Number number;
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    const char* digits = p;
    while (p < end && is_digit(*p)) {
        ++p;
    }
    const char* int_end = p;
    bool integral = true;
    if (p < end && *p == '.') {
        integral = false;
        ++p;
        while (p < end && is_digit(*p)) {
            ++p;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            ++p;
        }
        while (p < end && is_digit(*p)) {
            ++p;
        }
    }
    number.end = p;
    if (integral) {
        uint64_t value = 0;
        // Parses the digits without the sign. A value beyond 64 bits, such as
        // 18446744073709551616, fails here and goes on to be read as a float.
        auto [ptr, ec] = std::from_chars(digits, int_end, value);
        if (ec == std::errc() && ptr == int_end) {
            if (!negative) {
                number.kind = Number::Kind::Unsigned;
                number.u = value;
                return number;
            }
            // "-0" reads as the float -0.0, as it does for JSON.parse.
            if (value != 0 && value <= uint64_t{1} << 63) {
                number.kind = Number::Kind::Signed;
                // 2^63 does not fit int64_t, so it cannot be cast and then negated;
                // -9223372036854775808 is therefore produced directly.
                number.i = value == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                                      : -static_cast<int64_t>(value);
                return number;
            }
        }
    }
    number.kind = Number::Kind::Float;
    // Starts at the sign, which is what gives "-0" its negative zero.
    auto [ptr, ec] = std::from_chars(start, p, number.f);
    if (ec == std::errc::result_out_of_range) {
        number.f = negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
    }
    return number;
}

// How the JSON reader names the checked value at p in a type error.
std::string describe(const char* p, const char* end) {
    // The text has been checked, so the first byte alone settles the type; what is none of these
    // cases is a number.
    switch (*p) {
        case '{':
            return "map";
        case '[':
            return "sequence";
        case 't':
            return "boolean `true`";
        case 'f':
            return "boolean `false`";
        case 'n':
            return "null";
        case '"': {
            // Only the start of a long string is read: the message quotes a prefix.
            constexpr ptrdiff_t kReadAtMost = 1024;
            const char* close = p + 1;
            while (*close != '"' && close - p < kReadAtMost) {
                close += *close != '\\' ? 1 : close[1] == 'u' ? 6 : 2;
            }
            // 1024 bytes always hold more characters than a message quotes, so a cut
            // string is always shortened.
            return "string " + quoted(shortened(json_check::unescape(p + 1, close)));
        }
        default:
            break;
    }
    const Number number = read_number(p, end);
    switch (number.kind) {
        case Number::Kind::Unsigned:
            return "integer `" + std::to_string(number.u) + "`";
        case Number::Kind::Signed:
            return "integer `" + std::to_string(number.i) + "`";
        case Number::Kind::Float:
            break;
    }
    return "floating point `" + float_text(number.f) + "`";
}

std::string invalid_type(const char* p, const char* end, std::string_view expected) {
    return "invalid type: " + describe(p, end) + ", expected " + std::string(expected);
}

// Finds the member or produces the binding error that stands for its absence.
Result<const ArgumentObject::Member*> locate(const ArgumentObject& args, std::string_view command,
                                             std::string_view key) {
    // The order decides which message the caller sees. Raw bytes and malformed text both leave the
    // member list empty, so looking up the key first would report it as missing and hide the real
    // cause. The pointer returned leads into args and is valid as long as args is.
    if (args.raw_bytes()) {
        return fail(args_error(command, key,
                               "command " + std::string(command) + " expected a value for key " +
                                   std::string(key) + " but the IPC call used a bytes payload"));
    }
    if (!args.malformed().empty()) {
        return fail(args_error(command, key, args.malformed()));
    }
    const ArgumentObject::Member* member = args.find(key);
    if (member == nullptr) {
        return fail(args_error(
            command, key,
            "command " + std::string(command) + " missing required key " + std::string(key)));
    }
    return member;
}

// Parses the elements of a checked JSON array of bytes. Stops after the closing
// bracket, at a bad element, or when fewer than kSlack bytes of output room are left.
class ByteArrayReader {
public:
    // `room` must be greater than this, or `limit` would not lie past the start of the output and
    // read would make no progress.
    static constexpr size_t kSlack = 16;

    ByteArrayReader(const char* text_begin, const char* p, const char* end)
        : m_text_begin(text_begin), m_p(p), m_end(end) {}

    bool done() const { return m_done; }
    const std::string& error() const { return m_error; }

    // Writes into [out, out + room); returns the number of bytes written.
    size_t read(uint8_t* out, size_t room) {
        uint8_t* const first = out;
        uint8_t* const limit = out + room - kSlack;
        // Alternates between the two readers: the fast one goes as far as it can, then read_one
        // deals with the element that stopped it, be it spacing, an odd spelling, an error or the
        // closing bracket. One slow element therefore does not end the fast path for the rest.
        while (!m_done && m_error.empty() && out < limit) {
            out = read_fast(out, limit);
            if (out >= limit) {
                break;
            }
            read_one(out);
        }
        return static_cast<size_t>(out - first);
    }

private:
    // Sixteen bytes at a time while they hold only digits and commas; digit runs longer
    // than three and values above 255 leave the work to read_one, which names the error.
    uint8_t* read_fast(uint8_t* out, uint8_t* limit) {
        if (m_p - m_text_begin < 3) {
            return out;
        }
        const scan::ByteRun run = scan::read_byte_run(m_p, m_end, out, limit);
        // The position moves together with the output, so read_one picks up at the first element
        // not yet written.
        m_p = run.next_element;
        return run.out;
    }

    // One element in full, then its separator.
    void read_one(uint8_t*& out) {
        const char* p = skip_space(m_p, m_end);
        // A trailing comma is not valid JSON, so after a separator there is always another
        // element.
        if (*p == ']') {  // only right after the opening bracket
            m_done = true;
            m_p = p + 1;
            return;
        }
        if (*p == '-' || is_digit(*p)) {
            const Number number = read_number(p, m_end);
            // Spelling decides the wording of the error. 256 and -1 are integers out of range and
            // give "invalid value", while 1.5, and also -0, read as floats and give "invalid
            // type".
            if (number.kind == Number::Kind::Unsigned && number.u <= 255) {
                *out++ = static_cast<uint8_t>(number.u);
                p = number.end;
            } else if (number.kind == Number::Kind::Float) {
                m_error = invalid_type(p, m_end, "u8");
                return;
            } else {
                m_error = "invalid value: " + describe(p, m_end) + ", expected u8";
                return;
            }
        } else {
            m_error = invalid_type(p, m_end, "u8");
            return;
        }
        // Checked text has a comma or the closing bracket here, so one step past it lands on the
        // next element or just after the array.
        p = skip_space(p, m_end);
        if (*p == ']') {
            m_done = true;
        }
        m_p = p + 1;
    }

    // The start of the whole JSON text, not of the array; read_fast uses it to see how much text
    // lies before m_p.
    const char* m_text_begin;
    const char* m_p;
    const char* m_end;
    bool m_done = false;
    std::string m_error;
};

}  // namespace

// Sorts the payload into one of three forms. Raw bytes are kept without parsing; plain JSON is
// checked and split into members; JSON with bytes is first cut in two, and its "data" member then
// stands for the second part. Problems are not returned but kept in m_malformed, which locate
// reports when an argument is bound.
ArgumentObject::ArgumentObject(const CallArgs& args) {
    m_text = args.payload.view();
    if (args.kind == CallArgs::Kind::RawBytes) {
        m_raw_bytes = true;
        return;
    }
    const bool with_bytes = args.kind == CallArgs::Kind::JsonWithBytes;
    if (with_bytes) {
        if (args.json_length > m_text.size()) {
            m_malformed = "malformed bridge message";
            return;
        }
        // The bytes are taken before m_text is shortened, since both come from the same text. With
        // 20 bytes and a json_length of 12, the JSON is the first 12 and the bytes are the last 8.
        m_bytes = m_text.substr(args.json_length);
        m_text = m_text.substr(0, args.json_length);
    }
    m_malformed = json_check::check(m_text, with_bytes ? &m_bytes : nullptr, m_members);
    if (!m_malformed.empty()) {
        // A failed check may have listed some members already; they are dropped so that none can
        // be found.
        m_members.clear();
        return;
    }
    if (with_bytes) {
        // The JSON part must carry "data" with the literal value 0 as a placeholder for the
        // attached bytes; anything else there is rejected.
        const Member* data = find("data");
        if (data == nullptr ||
            m_text.substr(data->value_begin, data->value_end - data->value_begin) != "0") {
            m_malformed = "malformed bridge message";
            m_members.clear();
            return;
        }
        m_bytes_member = static_cast<size_t>(data - m_members.data());
    }
}

const ArgumentObject::Member* ArgumentObject::find(std::string_view key) const {
    // Searches from the back so that the last of several equal keys wins, as in JSON.parse:
    // {"a":1,"a":2} gives 2.
    for (auto it = m_members.rbegin(); it != m_members.rend(); ++it) {
        if (it->key == key) {
            return &*it;
        }
    }
    return nullptr;
}

const std::string_view* ArgumentObject::bytes_of(const Member& member) const {
    // Compares addresses, so the member must come from this object's own list; a copy of it would
    // not be recognised. The index is tested first because it may lie outside the list.
    if (m_bytes_member < m_members.size() && &member == &m_members[m_bytes_member]) {
        return &m_bytes;
    }
    return nullptr;
}

Result<std::string> bind_text(const ArgumentObject& args, std::string_view command,
                              std::string_view key) {
    const ArgumentObject::Member* member = TARVISH_TRY(locate(args, command, key));
    // The text of this member is the placeholder 0, so without this case the message would speak
    // of an integer and not of the bytes that were sent.
    if (args.bytes_of(*member) != nullptr) {
        return fail(args_error(command, key, "invalid type: sequence, expected a string"));
    }
    const char* value = args.text().data() + member->value_begin;
    const char* end = args.text().data() + member->value_end;
    if (*value != '"') {
        return fail(args_error(command, key, invalid_type(value, end, "a string")));
    }
    // Leaves out the quotes on both sides.
    return json_check::unescape(value + 1, end - 1);
}

// Appends to what `out` already holds, and a failure leaves that content as it was.
// `reserve_after` asks for spare capacity behind the new bytes, so that the caller can add that
// many more without a reallocation.
Result<void> bind_bytes_into(const ArgumentObject& args, std::string_view command,
                             std::string_view key, std::vector<uint8_t>& out,
                             size_t reserve_after) {
    const ArgumentObject::Member* member = TARVISH_TRY(locate(args, command, key));
    if (const std::string_view* bytes = args.bytes_of(*member)) {
        out.reserve(out.size() + bytes->size() + reserve_after);
        out.insert(out.end(), bytes->begin(), bytes->end());
        return {};
    }
    const char* text = args.text().data();
    const char* value = text + member->value_begin;
    const char* end = text + member->value_end;
    if (*value != '[') {
        return fail(args_error(command, key, invalid_type(value, end, "a sequence")));
    }
    // "[a,b,...]" holds at most (length - 1) / 2 elements. Output grows a window at a
    // time inside the reserved capacity, so that only the bytes written are touched.
    constexpr size_t kWindow = size_t{64} * 1024;
    // "[1,2,3]" is 7 long and gives (7 - 1) / 2 = 3, with each element taking at least a digit and
    // a separator or bracket.
    const size_t bound = static_cast<size_t>(end - value - 1) / 2;
    const size_t old_size = out.size();
    // The extra window is needed because the loop grows by a full kWindow even when few elements
    // remain; without it the last pass could reallocate.
    out.reserve(old_size + bound + kWindow + reserve_after);
    ByteArrayReader reader(text, value + 1, end);
    while (!reader.done() && reader.error().empty()) {
        const size_t at = out.size();
        out.resize(at + kWindow);
        // Cuts the window back to the bytes really written, so the next pass continues right
        // behind them.
        out.resize(at + reader.read(out.data() + at, kWindow));
    }
    if (!reader.error().empty()) {
        // Drops the elements stored before the bad one.
        out.resize(old_size);
        return fail(args_error(command, key, reader.error()));
    }
    return {};
}

// Avoids a copy when the bytes came attached: the view then leads into the call's payload and
// `storage` is not touched. Otherwise the array is parsed into `storage` and the view leads there,
// so the caller must keep both alive and unchanged while using it.
Result<std::string_view> bind_bytes_view(const ArgumentObject& args, std::string_view command,
                                         std::string_view key, std::vector<uint8_t>& storage) {
    const ArgumentObject::Member* member = TARVISH_TRY(locate(args, command, key));
    if (const std::string_view* bytes = args.bytes_of(*member)) {
        return *bytes;
    }
    storage.clear();
    TARVISH_TRY(bind_bytes_into(args, command, key, storage));
    return std::string_view(reinterpret_cast<const char*>(storage.data()), storage.size());
}

Result<std::vector<uint8_t>> bind_bytes(const ArgumentObject& args, std::string_view command,
                                        std::string_view key) {
    std::vector<uint8_t> out;
    TARVISH_TRY(bind_bytes_into(args, command, key, out));
    return out;
}

// Parses the whole payload for this one argument; a command with several arguments does better to
// build one ArgumentObject and bind from it. The temporary object is gone on return, which is fine
// as the result owns its text.
Result<std::string> bind_text(const CallArgs& args, std::string_view command,
                              std::string_view key) {
    return bind_text(ArgumentObject(args), command, key);
}

Result<std::vector<uint8_t>> bind_bytes(const CallArgs& args, std::string_view command,
                                        std::string_view key) {
    return bind_bytes(ArgumentObject(args), command, key);
}

}  // namespace tarvish
