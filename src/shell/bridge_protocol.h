#pragma once

// The messages between the web-process extension and the shell. Shared by both sides;
// no GTK or WebKit type here.

#include <cstddef>

namespace tarvish::bridge {

// Web process to UI: (flags, command name as bytes, URL of the calling top-level
// document, length of the JSON text, length of the byte payload, the payload when it
// travels inline). The payload is the JSON text followed by the bytes. The name
// travels with its length, so that every byte of it counts when it is compared.
inline constexpr const char* kCallMessage = "tarvish-call";
inline constexpr const char* kCallSignature = "(uaysttay)";

// UI to web process: (success, outcome text as UTF-8 bytes).
inline constexpr const char* kReplyMessage = "tarvish-reply";
inline constexpr const char* kReplySignature = "(bay)";

// UI to web process, to the page that opened a pop-up: (the pop-up's page id). Sent
// while that page waits in window.open, so it arrives before the pop-up's first document.
inline constexpr const char* kPopupMessage = "tarvish-popup";
inline constexpr const char* kPopupSignature = "(t)";

// The argument is a raw byte payload rather than an object.
inline constexpr unsigned kFlagBytes = 1;
// The payload is in the message's first file descriptor: a sealed memory file.
inline constexpr unsigned kFlagMemfd = 2;
// The argument object's `data` array travels as bytes after the JSON text, which holds
// `0` in its place.
inline constexpr unsigned kFlagDataBytes = 4;

// Larger payloads go as a memory file, so the UI's main thread never copies them.
inline constexpr size_t kInlineLimit = 64 * 1024;

// No command name is longer; the page side refuses longer names itself, so the UI
// never copies more than this of a name.
inline constexpr size_t kMaxNameBytes = 1024;

}  // namespace tarvish::bridge
