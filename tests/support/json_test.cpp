// Reading a peer's JSON text: malformed text (a NUL in it too) and text nested past the limit are
// refused, brackets inside strings are no nesting.

#include "support/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using support::JsonRefusal;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ReadJson, RefusesMalformedTextAndTextNestedPastTheLimit) {
    const std::string brackets(100, '[');
    struct Case {
        const char* name;
        std::string text;
        std::optional<JsonRefusal> refusal;  // none: read
    };
    const Case cases[] = {
        {"at the limit", nested(support::kJsonDepthLimit), std::nullopt},
        {"one level past it", nested(support::kJsonDepthLimit + 1), JsonRefusal::TooDeep},
        {"objects count as levels", R"({"a":)" + nested(support::kJsonDepthLimit) + "}", JsonRefusal::TooDeep},
        {"brackets in a string", R"({"name":")" + brackets + R"("})", std::nullopt},
        {"brackets after an escaped quote", R"({"name":"\")" + brackets + R"("})", std::nullopt},
        {"brackets after an escaped backslash", R"(["\\",)" + nested(support::kJsonDepthLimit) + "]",
         JsonRefusal::TooDeep},
        {"malformed", R"({"type":)", JsonRefusal::Malformed},
        // The parser stops at a NUL as if the text ended there and would take what follows.
        {"a NUL before trailing text", std::string(R"({"type":"render"})") + '\0' + "garbage",
         JsonRefusal::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = support::read_json(c.text);
        if (c.refusal) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.refusal);
        } else {
            EXPECT_TRUE(read);
        }
        EXPECT_EQ(support::parse_json(c.text).has_value(), !c.refusal);
    }
}

}  // namespace
