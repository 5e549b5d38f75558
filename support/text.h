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
