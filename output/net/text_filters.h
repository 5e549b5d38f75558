#pragma once
// Small text filters for user input, identifiers and texts that come from a peer.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltaro_output::net {

// ASCII letters, digits and "-", up to `count` of them kept.
std::string keep_name_chars(std::string_view text, std::size_t count);

// The first `count` characters (Unicode scalar values), never cutting one in the middle.
std::string truncate_chars(std::string_view utf8, std::size_t count);

// The ASCII digits 0-9, in order; everything else (full-width digits too) dropped.
std::string keep_digits(std::string_view text);

// What a peer's text keeps at most: enough for any message meant to be read, and no more on a
// screen, in a log line or in a file, however much the peer sent.
inline constexpr std::size_t kPeerTextChars = 256;
// What a peer's name keeps at most, as a device name does.
inline constexpr std::size_t kPeerNameChars = 64;

// A text from a peer (a Core's error text, a DNS-SD name) made safe for the console and the log:
// invalid UTF-8 replaced, CR, LF and TAB turned into blanks, other control characters (C0, DEL, C1)
// removed, and cut to kPeerTextChars characters.
std::string strip_control_chars(std::string_view peer_text);

// A peer's name (a Core's) for display and saving: as strip_control_chars, cut to kPeerNameChars.
std::string peer_name(std::string_view peer_text);

}  // namespace veltaro_output::net
