#pragma once

// The encodings in which banks' CSV exports come, and their reading as UTF-8 text. A
// file's own byte-order mark decides first, then the charset its sender named, then
// whether it is well-formed UTF-8; other bytes are read as Windows-1252, as spreadsheet
// programs on Windows write them.

#include <optional>
#include <string>
#include <string_view>

namespace tarvish {

enum class TextEncoding { Utf8, Utf16Le, Utf16Be, Windows1252 };

// "UTF-8", "UTF-16LE", "UTF-16BE", "Windows-1252".
std::string_view encoding_name(TextEncoding encoding);

// The encoding that a charset label names (case-insensitive; "latin1", "iso-8859-1" and
// "cp1252" are read as Windows-1252, as browsers do), or none for a label outside these.
std::optional<TextEncoding> encoding_of_label(std::string_view label);

// The charset parameter of a Content-Type value, or empty.
std::string charset_of(std::string_view content_type);

// The encoding of `bytes`: the byte-order mark's, else `declared`, else UTF-8 when the
// bytes are well-formed UTF-8, else Windows-1252.
TextEncoding detect_encoding(std::string_view bytes, std::optional<TextEncoding> declared = {});

// The text of `bytes` in `encoding`, as UTF-8 without the byte-order mark; ill-formed
// sequences become U+FFFD.
std::string decode_text(std::string_view bytes, TextEncoding encoding);

// A piece of such a text, without looking for a byte-order mark. A UTF-16 piece holds
// whole code units; a pair of them split between pieces reads as two U+FFFD.
std::string decode_piece(std::string_view bytes, TextEncoding encoding);

// The field separator of a CSV text: the one of ',', ';' and TAB that its first line
// (outside quotes) holds most often; ',' when it holds none.
char csv_separator(std::string_view text);

// Whether a text reads as CSV: it has a line feed, no NUL, and its first line holds a
// separator.
bool looks_like_csv(std::string_view text);

}  // namespace tarvish
