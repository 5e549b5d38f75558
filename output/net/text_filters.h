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

// A text from a peer (a Core's name or error text, a DNS-SD name) made safe for the console and the
// log: invalid UTF-8 replaced, CR, LF and TAB turned into blanks, other control characters (C0,
// DEL, C1) removed.
std::string strip_control_chars(std::string_view peer_text);

}  // namespace veltaro_output::net
