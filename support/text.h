#pragma once
// Small text helpers shared by the commands, the data files and the network layer.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

std::string ascii_lower(std::string_view text);
std::string_view trim(std::string_view text);
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);

// The first `count` Unicode scalar values of UTF-8 text (the whole text when it has fewer).
std::string first_scalars(std::string_view utf8, std::size_t count);

}  // namespace support

namespace support {

// Leading and trailing Unicode white space (the White_Space property) removed from UTF-8 text.
std::string_view trim_unicode(std::string_view utf8);

bool is_valid_utf8(std::string_view text);

// Invalid sequences replaced by U+FFFD, one replacement per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

}  // namespace support
