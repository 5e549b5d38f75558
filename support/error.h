#pragma once
// Failures travel as values: an Error carries the user text that the console, the log and the
// Core see. Modules whose failures form an enumeration define their own error type with a kind.

#include <expected>
#include <string>
#include <utility>

namespace support {

struct Error {
    std::string text;

    const std::string& what() const noexcept { return text; }
    bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace support
