// The URL parser's state machine, the serializer and the accessors of Url.

#include "core/url.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/try.h"
#include "core/utf8.h"
#include "url_internal.h"

namespace tarvish {
namespace {

using namespace url_detail;

// Turns text, and optionally a base URL, into one serialized string with 32-bit offsets that mark
// where its components lie. parse_url cleans the input, reads the base back into views and has
// run_parser fill a Parts, then joins those parts into m_href and records the offsets as it goes.
// The accessors cut their answers out of m_href by these offsets, so the string and the offsets
// must change together. This value in the query or fragment offset means that the component is
// absent, which differs from present but empty.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Assigned to the parser's position to restart the input: the loop's ++p wraps this unsigned
// maximum round to 0.
constexpr size_t kBefore = std::numeric_limits<size_t>::max();  // The position before 0.

// A scheme without an entry has no default, so a port given with it is kept in the serialized
// form.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

// Stored file paths use the colon form, because the parser rewrites "C|" to "C:" in a first
// segment. Code that looks at a finished path can therefore test for this form.
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter must fill a whole segment: "C:/x" and "C|" match, while "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
        return false;
    }
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot_segment(std::string_view s) {
    return s == "." || ascii_iequals(s, "%2e");
}

// An encoded dot counts as a dot, in either letter case, so "/a/%2e%2e/b" reduces to "/b" just as
// "/a/../b" does.
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
           ascii_iequals(s, "%2e%2e");
}

// The components of a URL while it is being parsed. A non-opaque path is kept
// in its serialized form, "/" before every segment, so that removing the last
// segment is a truncation.
struct Parts {
    std::string scheme;
    std::string username;
    std::string password;
    bool has_host = false;
    std::string host;
    // Unset when no port was given and also when the given one is the scheme's default.
    std::optional<uint16_t> port;
    std::string path;
    bool opaque_path = false;
    // Kept apart from the text so that a bare "?" survives serialization although the query is
    // empty.
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;
};

// The components of a base URL, read back from its serialization.
struct BaseParts {
    // These views point into the base Url's own string, so the base must stay alive and unchanged
    // until the parse is over.
    std::string_view scheme;
    std::string_view username;
    std::string_view password;
    bool has_host = false;
    std::string_view host;
    std::optional<uint16_t> port;
    std::string_view path;
    bool opaque_path = false;
    bool has_query = false;
    std::string_view query;
};

// Expects a path that starts with a slash, and searches from index 1 to step over it. "/C:/x"
// gives "C:", "/a" gives "a", and an empty path gives an empty view.
std::string_view first_segment(std::string_view path) {
    if (path.empty()) {
        return {};
    }
    size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Removes the last segment: "/a/b" becomes "/a", "/a" becomes empty, and an empty path stays as it
// is. A file path that is just a drive, such as "/C:" with its 3 characters, is left alone, so
// ".." cannot climb above the drive.
void shorten_path(Parts& url) {
    if (url.scheme == "file" && url.path.size() == 3 &&
        is_normalized_windows_drive_letter(first_segment(url.path))) {
        return;
    }
    size_t slash = url.path.rfind('/');
    if (slash != std::string::npos) {
        url.path.resize(slash);
    }
}

void copy_path_and_query(Parts& url, const BaseParts& base) {
    url.path.assign(base.path);
    url.opaque_path = base.opaque_path;
    url.has_query = base.has_query;
    url.query.assign(base.query);
}

void copy_authority(Parts& url, const BaseParts& base) {
    url.username.assign(base.username);
    url.password.assign(base.password);
    url.has_host = base.has_host;
    url.host.assign(base.host);
    url.port = base.port;
}

// Drops tab and newline characters and trims C0 controls and spaces at both
// ends; replaces ill-formed UTF-8 by U+FFFD so that the parser sees scalar values.
std::string_view preprocess(std::string_view input, std::string& storage) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    // Input that needs no repair is returned without a copy. The result then refers to the
    // caller's text, and otherwise to storage, so both must outlive it.
    if (input.find_first_of("\t\n\r") == std::string_view::npos && is_valid_utf8(input)) {
        return input;
    }
    // Decoding first and dropping afterwards is the same as dropping from the scalar
    // values: a tab or newline byte always ends a sequence and decodes as itself.
    storage = decode_utf8_lossy(input);
    std::erase_if(storage, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    return storage;
}

// The value says how run_parser reads the next byte. Parsing moves left to right, with two jumps
// back: a failed scheme restarts the input at kNoScheme, and kAuthority returns to the start of
// the host once it knows where the user information ended.
enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
};

// Each turn handles the byte at p in the current state, and a last turn with c set to -1 lets the
// state finish at the end of input. A state that does --p hands the same byte to the next state,
// since the loop's ++p returns to it. At position 0 the decrement wraps and the increment wraps
// back. A null base makes input without a scheme an error.
Result<Parts> run_parser(std::string_view input, const BaseParts* base) {
    Parts url;
    State state = State::kSchemeStart;
    // Collects text until its role is settled: a scheme, user information, a host, a port or a
    // path segment. Each state empties it before moving on, except where kFileHost passes a drive
    // letter to kPath.
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // Must be refreshed whenever url.scheme is set. It decides whether a backslash counts as a
    // slash, whether an empty host is an error and how queries are encoded.
    bool special = false;
    const size_t n = input.size();
    // Looks at the byte after p, not at p itself, and is false when there is none.
    auto remaining_starts_with = [&input, n](size_t p, char ch) {
        return p + 1 < n && input[p + 1] == ch;
    };

    for (size_t p = 0;; ++p) {
        int c = p < n ? static_cast<unsigned char>(input[p]) : -1;
        switch (state) {
            case State::kSchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                    state = State::kScheme;
                } else {
                    state = State::kNoScheme;
                    --p;
                }
                break;

            case State::kScheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    // A moved-from string has an unspecified value, so it has to be cleared before
                    // it is used again.
                    buffer.clear();
                    special = is_special_scheme(url.scheme);
                    if (url.scheme == "file") {
                        state = State::kFile;
                    } else if (special && base != nullptr && base->scheme == url.scheme) {
                        state = State::kSpecialRelativeOrAuthority;
                    } else if (special) {
                        state = State::kSpecialAuthoritySlashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::kPathOrAuthority;
                        // Skips the first slash, so kPathOrAuthority judges the byte after it: a
                        // second slash opens an authority, anything else is path.
                        ++p;
                    } else {
                        url.opaque_path = true;
                        state = State::kOpaquePath;
                    }
                } else {
                    // What was read is no scheme after all, as with "a/b" or a plain "abc" that
                    // ends without a colon. It is dropped, and the whole input is read again as a
                    // relative reference.
                    buffer.clear();
                    state = State::kNoScheme;
                    p = kBefore;
                }
                break;

            case State::kNoScheme:
                if (base == nullptr) {
                    return fail(std::string(kRelativeWithoutBase));
                }
                // An opaque path has no segments to resolve against, so such a base accepts
                // nothing but a fragment.
                if (base->opaque_path && c != '#') {
                    return fail(std::string(kRelativeWithOpaqueBase));
                }
                if (base->opaque_path) {
                    url.scheme.assign(base->scheme);
                    special = is_special_scheme(url.scheme);
                    copy_path_and_query(url, *base);
                    url.has_fragment = true;
                    state = State::kFragment;
                } else if (base->scheme != "file") {
                    state = State::kRelative;
                    --p;
                } else {
                    state = State::kFile;
                    --p;
                }
                break;

            case State::kSpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with(p, '/')) {
                    state = State::kSpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::kRelative;
                    --p;
                }
                break;

            case State::kPathOrAuthority:
                if (c == '/') {
                    state = State::kAuthority;
                } else {
                    state = State::kPath;
                    --p;
                }
                break;

            case State::kRelative:
                // base is not null here: the states leading to this one are entered only after
                // that was checked.
                url.scheme.assign(base->scheme);
                special = is_special_scheme(url.scheme);
                if (c == '/' || (special && c == '\\')) {
                    state = State::kRelativeSlash;
                } else {
                    // Everything is copied first and the branches then discard what the input
                    // replaces. If the input ends here, the base's path and query remain, without
                    // its fragment.
                    copy_authority(url, *base);
                    copy_path_and_query(url, *base);
                    if (c == '?') {
                        url.has_query = true;
                        url.query.clear();
                        state = State::kQuery;
                    } else if (c == '#') {
                        url.has_fragment = true;
                        state = State::kFragment;
                    } else if (c != -1) {
                        url.has_query = false;
                        url.query.clear();
                        // Takes off the base's last segment so that the input can replace it: "c"
                        // against the path "/a/b" leaves "/a", and kPath then makes "/a/c".
                        shorten_path(url);
                        state = State::kPath;
                        --p;
                    }
                }
                break;

            case State::kRelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::kSpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::kAuthority;
                } else {
                    // One leading slash keeps the base's authority and nothing more. The path
                    // stays empty, so it is built anew from the root.
                    copy_authority(url, *base);
                    state = State::kPath;
                    --p;
                }
                break;

            case State::kSpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                state = State::kSpecialAuthorityIgnoreSlashes;
                break;

            case State::kSpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::kAuthority;
                    --p;
                }
                break;

            case State::kAuthority:
                if (c == '@') {
                    if (at_sign_seen) {
                        // A further "@" shows that the previous one belonged to the user
                        // information, so it is put back in encoded form: "a@b@h" gives the user
                        // name "a%40b". This relies on kUserinfoSet leaving the percent sign
                        // alone.
                        buffer.insert(0, "%40");
                    }
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        // The first colon separates user name from password and is dropped. Later
                        // ones are part of the password, and the flag stays set across a further
                        // "@".
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_append(password_token_seen ? url.password : url.username,
                                              static_cast<unsigned char>(ch), kUserinfoSet);
                    }
                    buffer.clear();
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) {
                        return fail(std::string(kEmptyHost));
                    }
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::kHost;
                } else {
                    size_t end = p + 1;
                    while (end < n && input[end] != '@' && input[end] != '/' && input[end] != '?' &&
                           input[end] != '#' && !(special && input[end] == '\\')) {
                        ++end;
                    }
                    buffer.append(input.substr(p, end - p));
                    // The run up to the next delimiter is taken at once, and p stops on its last
                    // byte so that ++p reaches the delimiter.
                    p = end - 1;
                }
                break;

            case State::kHost:
                // A colon inside brackets is part of an IPv6 address. In "[::1]:80" only the last
                // colon introduces a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) {
                        return fail(std::string(kEmptyHost));
                    }
                    url.host = TARVISH_TRY(parse_host(buffer, !special));
                    url.has_host = true;
                    buffer.clear();
                    state = State::kPort;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // The delimiter is left for kPathStart, which decides between path, query and
                    // fragment.
                    --p;
                    if (special && buffer.empty()) {
                        return fail(std::string(kEmptyHost));
                    }
                    url.host = TARVISH_TRY(parse_host(buffer, !special));
                    url.has_host = true;
                    buffer.clear();
                    state = State::kPathStart;
                } else {
                    if (c == '[') {
                        inside_brackets = true;
                    } else if (c == ']') {
                        inside_brackets = false;
                    }
                    size_t end = p + 1;
                    // The run also stops at brackets and colons, so that each of them starts a
                    // turn of its own and inside_brackets is current when a colon is judged.
                    while (end < n && input[end] != ':' && input[end] != '[' && input[end] != ']' &&
                           input[end] != '/' && input[end] != '?' && input[end] != '#' &&
                           !(special && input[end] == '\\')) {
                        ++end;
                    }
                    buffer.append(input.substr(p, end - p));
                    p = end - 1;
                }
                break;

            case State::kPort:
                if (is_ascii_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<uint32_t>(d - '0');
                            // Checked after each digit, so a long row of digits cannot overflow:
                            // from at most 65535 the next value is at most 655359. Leading zeros
                            // do no harm.
                            if (port > 65535) {
                                return fail(std::string(kInvalidPort));
                            }
                        }
                        // An empty optional equals no number, so schemes without a default always
                        // store the port. For "http", 80 is dropped and 8080 is kept.
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::kPathStart;
                    --p;
                } else {
                    return fail(std::string(kInvalidPort));
                }
                break;

            case State::kFile:
                // Set here because this state is reached both from a written "file:" and from a
                // relative reference with a file base. A file URL gets a host even when it is
                // empty, which yields the "//" in its serialized form.
                url.scheme = "file";
                special = true;
                url.has_host = true;
                url.host.clear();
                if (c == '/' || c == '\\') {
                    state = State::kFileSlash;
                } else if (base != nullptr && base->scheme == "file") {
                    url.has_host = base->has_host;
                    url.host.assign(base->host);
                    copy_path_and_query(url, *base);
                    if (c == '?') {
                        url.has_query = true;
                        url.query.clear();
                        state = State::kQuery;
                    } else if (c == '#') {
                        url.has_fragment = true;
                        state = State::kFragment;
                    } else if (c != -1) {
                        url.has_query = false;
                        url.query.clear();
                        if (!starts_with_windows_drive_letter(input.substr(p))) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::kPath;
                        --p;
                    }
                } else {
                    state = State::kPath;
                    --p;
                }
                break;

            case State::kFileSlash:
                if (c == '/' || c == '\\') {
                    state = State::kFileHost;
                } else {
                    if (base != nullptr && base->scheme == "file") {
                        url.has_host = base->has_host;
                        url.host.assign(base->host);
                        std::string_view base_first = first_segment(base->path);
                        if (!starts_with_windows_drive_letter(input.substr(p)) &&
                            is_normalized_windows_drive_letter(base_first)) {
                            url.path.push_back('/');
                            url.path.append(base_first);
                        }
                    }
                    state = State::kPath;
                    --p;
                }
                break;

            case State::kFileHost:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter stays in the buffer and becomes the first segment.
                        state = State::kPath;
                    } else if (buffer.empty()) {
                        url.has_host = true;
                        url.host.clear();
                        state = State::kPathStart;
                    } else {
                        auto host = TARVISH_TRY(parse_host(buffer, false));
                        if (host == "localhost") {
                            host.clear();
                        }
                        url.has_host = true;
                        url.host = std::move(host);
                        buffer.clear();
                        state = State::kPathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::kPathStart:
                // Special URLs pass through kPath even at the end of input, which gives them at
                // least "/" as path. A slash is consumed here because kPath writes its own before
                // each segment. Other schemes may keep an empty path.
                if (special) {
                    state = State::kPath;
                    if (c != '/' && c != '\\') {
                        --p;
                    }
                } else if (c == '?') {
                    url.has_query = true;
                    state = State::kQuery;
                } else if (c == '#') {
                    url.has_fragment = true;
                    state = State::kFragment;
                } else if (c != -1) {
                    state = State::kPath;
                    if (c != '/') {
                        --p;
                    }
                }
                break;

            case State::kPath: {
                auto is_delimiter = [special](int ch) {
                    return ch == -1 || ch == '/' || (special && ch == '\\') || ch == '?' ||
                           ch == '#';
                };
                // Not taken when a delimiter comes at once. The segment is then empty, or it is
                // the drive letter that kFileHost left in the buffer.
                if (!is_delimiter(c)) {
                    // The whole segment is encoded at once; the delimiter after it follows.
                    size_t end = p;
                    while (end < n && !is_delimiter(static_cast<unsigned char>(input[end]))) {
                        ++end;
                    }
                    percent_encode_append(buffer, input.substr(p, end - p), kPathSet);
                    p = end;
                    // Reads the delimiter that ended the segment, so the segment is finished in
                    // this same turn. At the end of input c is -1 and p equals n, which also ends
                    // the loop.
                    c = p < n ? static_cast<unsigned char>(input[p]) : -1;
                }
                const bool slash = c == '/' || (special && c == '\\');
                if (is_double_dot_segment(buffer)) {
                    shorten_path(url);
                    // A dot segment at the end still leaves a directory: "/a/b/.." becomes "/a/".
                    // When a slash follows, the next segment brings its own, and adding one here
                    // would double it.
                    if (!slash) {
                        url.path.push_back('/');
                    }
                } else if (is_single_dot_segment(buffer)) {
                    if (!slash) {
                        url.path.push_back('/');
                    }
                } else {
                    // Only the first segment of a file path can be a drive. Storing "C|" as "C:"
                    // lets shorten_path recognize it later.
                    if (url.scheme == "file" && url.path.empty() &&
                        is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    url.path.push_back('/');
                    url.path.append(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.has_query = true;
                    state = State::kQuery;
                } else if (c == '#') {
                    url.has_fragment = true;
                    state = State::kFragment;
                }
                break;
            }

            case State::kOpaquePath:
                if (c == '?') {
                    url.has_query = true;
                    state = State::kQuery;
                } else if (c == '#') {
                    url.has_fragment = true;
                    state = State::kFragment;
                } else if (c != -1) {
                    // Bytes go straight into the path, with no segments and no treatment of dots,
                    // so a slash here is an ordinary character.
                    percent_encode_append(url.path, static_cast<unsigned char>(c), kC0ControlSet);
                }
                break;

            case State::kQuery: {
                // Everything up to the first "#" belongs to the query, further question marks
                // included. After a trailing "?" p equals n, and the search and substr still work,
                // giving an empty query.
                size_t end = input.find('#', p);
                end = end == std::string_view::npos ? n : end;
                percent_encode_append(url.query, input.substr(p, end - p),
                                      special ? kSpecialQuerySet : kQuerySet);
                p = end;
                if (p < n) {
                    url.has_fragment = true;
                    state = State::kFragment;
                }
                break;
            }

            case State::kFragment:
                percent_encode_append(url.fragment, input.substr(p), kFragmentSet);
                p = n;
                break;
        }
        if (p == n) {
            break;
        }
    }
    return url;
}

}  // namespace

Result<Url> parse_url(std::string_view input, const Url* base) {
    // Offsets are 32 bits wide and their largest value is taken as the mark for absence, so
    // lengths must stay below it.
    if (input.size() >= kNone) {
        return fail(std::string(kOverflow));
    }
    std::string storage;
    std::string_view text = preprocess(input, storage);

    std::optional<BaseParts> base_parts;
    if (base != nullptr) {
        BaseParts& b = base_parts.emplace();
        b.scheme = base->scheme();
        b.username = base->username();
        b.password = base->password();
        b.has_host = base->m_has_host;
        b.host = base->host();
        b.port = base->m_port;
        b.path = base->pathname();
        b.opaque_path = base->m_opaque_path;
        b.has_query = base->m_query_start != kNone;
        // Read by offset and not through search(), which returns nothing for a bare "?" and
        // otherwise includes the question mark.
        if (b.has_query) {
            uint32_t end = base->m_fragment_start != kNone
                               ? base->m_fragment_start
                               : static_cast<uint32_t>(base->m_href.size());
            b.query = std::string_view(base->m_href)
                          .substr(base->m_query_start + 1, end - base->m_query_start - 1);
        }
    }

    Parts parts = TARVISH_TRY(run_parser(text, base_parts ? &*base_parts : nullptr));

    // The 16 covers the separators. With a host these are at most 13 characters: the scheme's
    // colon, "//", the password's colon, "@", ":65535", "?" and "#".
    size_t total = parts.scheme.size() + parts.username.size() + parts.password.size() +
                   parts.host.size() + parts.path.size() + parts.query.size() +
                   parts.fragment.size() + 16;
    // The input check is not enough, since percent-encoding can turn one byte into three and the
    // base adds text of its own.
    if (total >= kNone) {
        return fail(std::string(kOverflow));
    }

    Url url;
    std::string& href = url.m_href;
    href.reserve(total);
    href.append(parts.scheme);
    url.m_scheme_end = static_cast<uint32_t>(href.size());
    href.push_back(':');
    url.m_has_host = parts.has_host;
    url.m_opaque_path = parts.opaque_path;
    url.m_port = parts.port;
    if (parts.has_host) {
        href.append("//");
        href.append(parts.username);
        // Recorded even without a user name. password() looks for its colon at exactly this
        // offset.
        url.m_username_end = static_cast<uint32_t>(href.size());
        if (!parts.password.empty()) {
            href.push_back(':');
            href.append(parts.password);
        }
        if (!parts.username.empty() || !parts.password.empty()) {
            href.push_back('@');
        }
        url.m_host_start = static_cast<uint32_t>(href.size());
        href.append(parts.host);
        url.m_host_end = static_cast<uint32_t>(href.size());
        if (parts.port) {
            href.push_back(':');
            href.append(std::to_string(*parts.port));
        }
    } else {
        // Equal offsets make host() return an empty view.
        url.m_username_end = url.m_host_start = url.m_host_end = static_cast<uint32_t>(href.size());
        // A path beginning with an empty segment would read back as a host.
        if (!parts.opaque_path && parts.path.size() > 1 && parts.path[0] == '/' &&
            parts.path[1] == '/') {
            href.append("/.");
        }
    }
    // Taken after any "/." written above, so pathname() returns the parsed path without that
    // prefix.
    url.m_path_start = static_cast<uint32_t>(href.size());
    href.append(parts.path);
    url.m_query_start = kNone;
    // The flag decides, not the text, so a bare "?" is written out again.
    if (parts.has_query) {
        url.m_query_start = static_cast<uint32_t>(href.size());
        href.push_back('?');
        href.append(parts.query);
    }
    url.m_fragment_start = kNone;
    if (parts.has_fragment) {
        url.m_fragment_start = static_cast<uint32_t>(href.size());
        href.push_back('#');
        href.append(parts.fragment);
    }
    return url;
}

std::string Url::protocol() const {
    return m_href.substr(0, m_scheme_end + 1);
}

std::string_view Url::scheme() const {
    return std::string_view(m_href).substr(0, m_scheme_end);
}

std::string_view Url::username() const {
    if (!m_has_host) {
        return {};
    }
    // Skips the "://" after the scheme, which is there only when the URL has a host.
    size_t start = m_scheme_end + 3;
    return std::string_view(m_href).substr(start, m_username_end - start);
}

std::string_view Url::password() const {
    // With a user name alone the character at m_username_end is "@", and with no credentials that
    // offset equals m_host_start. Both give an empty password.
    if (!m_has_host || m_username_end >= m_host_start || m_href[m_username_end] != ':') {
        return {};
    }
    return std::string_view(m_href).substr(m_username_end + 1, m_host_start - m_username_end - 2);
}

std::string_view Url::host() const {
    return std::string_view(m_href).substr(m_host_start, m_host_end - m_host_start);
}

bool Url::has_host() const {
    return m_has_host;
}

std::optional<uint16_t> Url::port() const {
    return m_port;
}

std::string Url::host_and_port() const {
    std::string out(host());
    if (m_port) {
        out.push_back(':');
        out.append(std::to_string(*m_port));
    }
    return out;
}

std::string_view Url::pathname() const {
    // The query precedes the fragment, so the first of the two that is present ends the path.
    uint32_t end = m_query_start != kNone      ? m_query_start
                   : m_fragment_start != kNone ? m_fragment_start
                                               : static_cast<uint32_t>(m_href.size());
    return std::string_view(m_href).substr(m_path_start, end - m_path_start);
}

std::string_view Url::search() const {
    if (m_query_start == kNone) {
        return {};
    }
    uint32_t end =
        m_fragment_start != kNone ? m_fragment_start : static_cast<uint32_t>(m_href.size());
    // A bare "?" reads as empty, just like no query at all. Otherwise the question mark is part of
    // the result.
    if (end - m_query_start <= 1) {
        return {};
    }
    return std::string_view(m_href).substr(m_query_start, end - m_query_start);
}

std::string_view Url::hash() const {
    // As with search(), a lone "#" reads as empty, and other results include the "#".
    if (m_fragment_start == kNone || m_href.size() - m_fragment_start <= 1) {
        return {};
    }
    return std::string_view(m_href).substr(m_fragment_start);
}

std::string Url::origin() const {
    std::string_view s = scheme();
    if (s == "blob") {
        // A blob URL's origin is that of the http(s) URL its path names.
        auto inner = parse_url(pathname());
        // Accepting only these two schemes also bounds the recursion: the inner call takes the
        // plain branch below, and a blob inside a blob gives "null".
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        std::string out(s);
        out.append("://");
        out.append(host_and_port());
        return out;
    }
    // Covers "file" and the schemes not listed above. Being plain text, two such origins compare
    // equal as strings, so equality does not show that two URLs belong together.
    return "null";
}

bool Url::is_special() const {
    return is_special_scheme(scheme());
}

bool Url::has_opaque_path() const {
    return m_opaque_path;
}

std::string Url::without_credentials_and_fragment() const {
    std::string_view view(m_href);
    size_t end = m_fragment_start != kNone ? m_fragment_start : m_href.size();
    std::string out(view.substr(0, m_scheme_end + 1));
    if (m_has_host) {
        out.append("//");
        out.append(view.substr(m_host_start, end - m_host_start));
    } else {
        // Copies from the colon on, not from m_path_start, so that a "/." before the path is kept
        // and the result does not read back with a host.
        out.append(view.substr(m_scheme_end + 1, end - m_scheme_end - 1));
    }
    return out;
}

}  // namespace tarvish
