#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/payload.h"
#include "core/result.h"

namespace tarvish {

// The argument of a page call as the page sent it: the JSON text of the argument
// object, a raw byte payload, or the JSON text of the argument object followed by the
// bytes of its member "data", which stands in the text as `0`.
struct CallArgs {
    enum class Kind { Json, RawBytes, JsonWithBytes };
    Kind kind = Kind::Json;
    Payload payload;
    size_t json_length = 0;  // JsonWithBytes: where the JSON text ends and the bytes begin
};

// The top-level members of a call's argument object, found in one pass that checks
// the whole JSON text (syntax, UTF-8, nesting of at most 128 levels). Binding then
// reads each member's value in place, so a command with several keys reads a large
// value only once more, when it binds that value. A malformed text or a raw byte
// payload is kept and reported by every bind call. A duplicate key binds its last
// member, as JSON.parse does; a valid JSON value that is not an object has no members.
class ArgumentObject {
public:
    // Reads the text in place: `args` must outlive the object.
    explicit ArgumentObject(const CallArgs& args);
    explicit ArgumentObject(CallArgs&&) = delete;

    struct Member {
        std::string key;  // unescaped
        size_t value_begin = 0;
        size_t value_end = 0;
    };

    std::string_view text() const { return m_text; }
    bool raw_bytes() const { return m_raw_bytes; }
    // Empty when the text is well-formed JSON.
    const std::string& malformed() const { return m_malformed; }
    // The last member with exactly this key, or nullptr.
    const Member* find(std::string_view key) const;
    // The bytes that came for this member instead of its JSON text, or nullptr.
    const std::string_view* bytes_of(const Member& member) const;

private:
    std::string_view m_text;
    bool m_raw_bytes = false;
    std::string m_malformed;
    std::vector<Member> m_members;
    // The member "data" whose array came as bytes, by its index in m_members.
    size_t m_bytes_member = SIZE_MAX;
    std::string_view m_bytes;
};

// Binding of named arguments. Every error is the complete rejection text
// "invalid args `{key}` for command `{command}`: {detail}".
Result<std::string> bind_text(const CallArgs& args, std::string_view command, std::string_view key);
Result<std::vector<uint8_t>> bind_bytes(const CallArgs& args, std::string_view command,
                                        std::string_view key);

Result<std::string> bind_text(const ArgumentObject& args, std::string_view command,
                              std::string_view key);
Result<std::vector<uint8_t>> bind_bytes(const ArgumentObject& args, std::string_view command,
                                        std::string_view key);

// Appends the byte array's values to `out` in place, so that a caller can parse a file
// straight into a larger buffer. Capacity is reserved once from an upper bound of the
// element count plus `reserve_after` bytes for what the caller appends next. On failure
// `out` keeps its size from before the call.
Result<void> bind_bytes_into(const ArgumentObject& args, std::string_view command,
                             std::string_view key, std::vector<uint8_t>& out,
                             size_t reserve_after = 0);

// The bytes of a byte-array argument without copying those that came as bytes: a view
// of the call's payload, or of `storage`, into which a JSON array is parsed.
Result<std::string_view> bind_bytes_view(const ArgumentObject& args, std::string_view command,
                                         std::string_view key, std::vector<uint8_t>& storage);

}  // namespace tarvish
