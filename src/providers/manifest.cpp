// Reading a Provider manifest from its JSON text, with positions in the errors.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "providers/providers.h"

namespace tarvish::providers {
namespace {

using Json = nlohmann::json;

// Walks the input for the JSON reader and remembers how many bytes it has handed out,
// so that errors found by the handler can name a position.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // Copies share the one counter behind consumed, so it stays current although the JSON reader
    // takes its iterators by value.
    CountingIterator(const char* position, const char* begin, size_t* consumed)
        : m_position(position), m_begin(begin), m_consumed(consumed) {}

    // Counts on reading, not on stepping, so a byte that was only stepped onto is not yet
    // included. Reading the byte at offset 0 sets the counter to 1, and reaching the end leaves it
    // at the last byte read.
    reference operator*() const {
        *m_consumed = static_cast<size_t>(m_position - m_begin) + 1;
        return *m_position;
    }
    CountingIterator& operator++() {
        ++m_position;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator previous = *this;
        ++m_position;
        return previous;
    }
    bool operator==(const CountingIterator& other) const { return m_position == other.m_position; }

private:
    const char* m_position = nullptr;
    const char* m_begin = nullptr;
    size_t* m_consumed = nullptr;
};

enum class Slot { None, Id, Name, Url, Patterns, Skip };

// The two tables run in parallel: index i gives a field's name here, its slot below and its flag
// in m_seen. The order is also the element order of the array form, so reordering them changes how
// arrays are read.
constexpr std::string_view kFieldNames[] = {"id", "name", "url", "match_patterns"};
constexpr Slot kFieldSlots[] = {Slot::Id, Slot::Name, Slot::Url, Slot::Patterns};

// Fills a ProviderManifest straight from the reader's events, without building a JSON tree. It
// accepts an object with the four named fields or an array of the same values in order. Each event
// returns true to go on; false stops the parse, and by then error() has stored the message and
// position for parse_manifest(). One instance serves one parse, since nothing resets its state.
class ManifestReader : public nlohmann::json_sax<Json> {
public:
    ManifestReader(std::string_view text, const size_t* consumed)
        : m_text(text), m_consumed(consumed) {}

    bool null() override { return scalar("null", nullptr); }
    bool boolean(bool value) override {
        return scalar(std::string("boolean `") + (value ? "true" : "false") + "`", nullptr);
    }
    bool number_integer(number_integer_t value) override {
        return number("integer `" + std::to_string(value) + "`");
    }
    bool number_unsigned(number_unsigned_t value) override {
        return number("integer `" + std::to_string(value) + "`");
    }
    bool number_float(number_float_t, const string_t& text) override {
        return number("floating point `" + text + "`");
    }
    bool string(string_t& value) override { return scalar("string \"" + value + "\"", &value); }
    bool binary(binary_t&) override { return scalar("bytes", nullptr); }

    bool start_object(std::size_t) override { return open("map", true); }
    bool start_array(std::size_t) override { return open("sequence", false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Picks the slot for the value that follows. Keys inside a skipped value are ignored, so in
    // {"x":{"id":1},"id":"a"} the inner id neither fills the field nor counts as a duplicate.
    bool key(string_t& key) override {
        if (m_skipping || m_depth != 1) {
            return true;
        }
        // An unknown key keeps Skip, so its value is passed over whatever its type, and repeating
        // such a key is no error.
        m_slot = Slot::Skip;
        for (size_t i = 0; i < std::size(kFieldNames); ++i) {
            if (key == kFieldNames[i]) {
                if (m_seen[i]) {
                    return error("duplicate field `" + key + "`", *m_consumed);
                }
                m_seen[i] = true;
                m_slot = kFieldSlots[i];
            }
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // Once the top-level value has closed, the reader can only object to further input, so its
        // own wording is replaced.
        if (m_done) {
            return error("trailing characters", position);
        }
        // The reader's text starts with its own name and position; keep only the cause.
        std::string_view text = ex.what();
        if (size_t column = text.find("column "); column != std::string_view::npos) {
            if (size_t colon = text.find(": ", column); colon != std::string_view::npos) {
                text.remove_prefix(colon + 2);
            }
        }
        return error(std::string(text), position);
    }

    const std::string& message() const { return m_message; }
    size_t error_position() const { return m_error_position; }
    ProviderManifest take() { return std::move(m_manifest); }

private:
    // The slot that the next value at depth 1 fills.
    Slot current_slot() {
        if (!m_array_form) {
            return m_slot;
        }
        // In the array form each call uses up one position, so scalar() and open() must call this
        // exactly once per value at depth 1. Elements past the fourth are skipped but still
        // counted, which lets close() report a length of 5.
        const size_t index = m_index++;
        return index < std::size(kFieldSlots) ? kFieldSlots[index] : Slot::Skip;
    }

    // The reader looks one byte past a number to find its end; errors point at the
    // number's last byte instead.
    bool number(const std::string& description) {
        m_value_end = *m_consumed;
        // In {"id": 12} the reader has consumed 10 bytes, the last being the closing brace, so the
        // position steps back to 9, the digit 2. A number that ends the input has no such extra
        // byte and keeps its position.
        if (m_value_end > 0 && m_value_end <= m_text.size() &&
            std::string_view("0123456789.eE+-").find(m_text[m_value_end - 1]) ==
                std::string_view::npos) {
            --m_value_end;
        }
        const bool ok = scalar(description, nullptr);
        m_value_end = 0;
        return ok;
    }

    // The text pointer is non-null for strings alone, so a null one marks a wrong type wherever a
    // string is required.
    bool scalar(const std::string& description, string_t* text) {
        if (m_skipping) {
            return true;
        }
        if (m_depth == 0) {
            return invalid_type(description, "a manifest object or a four-element array");
        }
        if (m_in_patterns) {
            if (text == nullptr) {
                return invalid_type(description, "a string");
            }
            m_manifest.match_patterns.push_back(std::move(*text));
            return true;
        }
        if (m_depth != 1) {
            return true;
        }
        const Slot slot = current_slot();
        switch (slot) {
            case Slot::Id:
            case Slot::Name:
            case Slot::Url:
                break;
            case Slot::Patterns:
                return invalid_type(description, "a sequence of strings");
            default:
                return true;
        }
        if (text == nullptr) {
            return invalid_type(description, "a string");
        }
        std::string& field = slot == Slot::Id     ? m_manifest.id
                             : slot == Slot::Name ? m_manifest.name
                                                  : m_manifest.url;
        field = std::move(*text);
        return true;
    }

    // Depth 0 is outside the manifest, 1 is inside its object or array, and 2 is inside
    // match_patterns or a skipped value.
    bool open(const char* description, bool object) {
        if (m_skipping) {
            ++m_depth;
            return true;
        }
        if (m_depth == 0) {
            m_array_form = !object;
            m_depth = 1;
            return true;
        }
        if (m_in_patterns) {
            return invalid_type(description, "a string");
        }
        switch (current_slot()) {
            case Slot::Id:
            case Slot::Name:
            case Slot::Url:
                return invalid_type(description, "a string");
            case Slot::Patterns:
                if (object) {
                    return invalid_type(description, "a sequence of strings");
                }
                m_in_patterns = true;
                ++m_depth;
                return true;
            default:
                // While skipping, only the depth is tracked, until close() comes back to the depth
                // noted here. For an unknown field holding [[1]] the depth goes 1, 2, 3, 2, 1 and
                // skipping ends at the last step.
                m_skipping = true;
                m_skip_return_depth = m_depth;
                ++m_depth;
                return true;
        }
    }

    bool close() {
        --m_depth;
        if (m_skipping) {
            if (m_depth == m_skip_return_depth) {
                m_skipping = false;
            }
            return true;
        }
        if (m_in_patterns) {
            m_in_patterns = false;
            return true;
        }
        // The top-level value has ended.
        m_done = true;
        if (m_array_form) {
            if (m_index != std::size(kFieldSlots)) {
                return error("invalid length " + std::to_string(m_index) + ", expected 4 elements",
                             *m_consumed);
            }
            return true;
        }
        for (size_t i = 0; i < std::size(kFieldNames); ++i) {
            if (!m_seen[i]) {
                return error("missing field `" + std::string(kFieldNames[i]) + "`", *m_consumed);
            }
        }
        return true;
    }

    bool invalid_type(const std::string& description, const char* expected) {
        return error("invalid type: " + description + ", expected " + expected,
                     m_value_end != 0 ? m_value_end : *m_consumed);
    }

    bool error(std::string message, size_t position) {
        m_message = std::move(message);
        m_error_position = position;
        return false;
    }

    std::string_view m_text;
    const size_t* m_consumed;
    // Nonzero only while number() runs; it then takes the place of m_consumed in invalid_type().
    size_t m_value_end = 0;
    ProviderManifest m_manifest;
    bool m_array_form = false;
    size_t m_index = 0;
    bool m_seen[std::size(kFieldNames)] = {};
    Slot m_slot = Slot::None;
    int m_depth = 0;
    bool m_in_patterns = false;
    bool m_skipping = false;
    int m_skip_return_depth = 0;
    bool m_done = false;
    std::string m_message;
    size_t m_error_position = 0;
};

// Position is the count of bytes read up to and including the offending one (one past
// the end for an unexpected end of input); lines and columns count from 1.
std::string line_and_column(std::string_view text, size_t position) {
    const size_t index = std::min(std::max<size_t>(position, 1), text.size() + 1) - 1;
    const std::string_view before = text.substr(0, std::min(index, text.size()));
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t last_newline = before.rfind('\n');
    const size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start + 1);
}

}  // namespace

Result<ProviderManifest> parse_manifest(std::span<const uint8_t> json) {
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    // The JSON reader skips a leading byte-order mark; only whitespace may surround
    // the value here, as in the page's JSON.parse.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("Invalid manifest: expected value" + line_and_column(text, 1));
    }
    size_t consumed = 0;
    ManifestReader reader(text, &consumed);
    const CountingIterator first(text.data(), text.data(), &consumed);
    const CountingIterator last(text.data() + text.size(), text.data(), &consumed);
    // The final true makes the reader insist that the input ends after the value, which is where
    // "trailing characters" comes from. On a false result, a handler or parse_error() has already
    // filled in the message.
    if (!Json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json, true)) {
        return fail("Invalid manifest: " + reader.message() +
                    line_and_column(text, reader.error_position()));
    }
    return reader.take();
}

}  // namespace tarvish::providers
