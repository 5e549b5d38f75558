/*
 * Runs a table of typed addresses through parse_core_address, comparing either the host and port
 * or the full error text. The formatter and the text filters are then checked against literal
 * inputs and outputs. Length limits count kept characters, not bytes, so expected byte lengths
 * follow from UTF-8 sizes. The tests share no state.
 */
#include "output/net/address.h"
#include "output/net/text_filters.h"

#include <gtest/gtest.h>

using namespace veltaro_output::net;

namespace {

// The whole sentence is compared, so a change to the parser's wording has to be made here too.
std::string unreadable(std::string_view input) {
    return "주소를 알아볼 수 없어요: " + std::string(input) + ". 192.168.0.90이나 mycore.duckdns.org:47320처럼 입력해 주세요.";
}

}  // namespace

TEST(ParseCoreAddress, Table) {
    struct Case {
        std::string input;
        std::optional<CoreAddress> address;  // nullopt: fails, showing the trimmed input
    } cases[] = {
        {" HTTPS://192.168.0.5:443/api ", CoreAddress{"192.168.0.5", 443}},
        {"192.168.0.5", CoreAddress{"192.168.0.5", 47320}},
        {"192.168.0.5:+80", CoreAddress{"192.168.0.5", 80}},
        {"ws://core.example:0", CoreAddress{"core.example", 0}},
        {"wss://Core.Example", CoreAddress{"Core.Example", 47320}},
        {"http://https://x", std::nullopt},  // one prefix only; "https:" is then a host with an empty port
        {"192.168.0.5:", std::nullopt},
        {":80", std::nullopt},
        {"192.168.0.5:-1", std::nullopt},
        {"192.168.0.5:65536", std::nullopt},
        {"192.168.0.5:8a", std::nullopt},
        {"[fe80::1]", CoreAddress{"fe80::1", 47320}},
        {"[fe80::1]:443", CoreAddress{"fe80::1", 443}},
        {"[fe80::1]x", std::nullopt},
        {"[fe80::1]:", std::nullopt},
        {"[fe80::1", std::nullopt},
        {"[]", CoreAddress{"", 47320}},
        {"fe80::1", CoreAddress{"fe80::1", 47320}},
        {"fe80::1:80", CoreAddress{"fe80::1:80", 47320}},
        {"fe80::1%3", std::nullopt},
        {"1:2:3", std::nullopt},
        {std::string("::\0:junk", 8), std::nullopt},  // a valid address only up to the NUL
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"http://", std::nullopt},
        {"/192.168.0.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = parse_core_address(c.input);
        if (c.address) {
            ASSERT_TRUE(parsed) << parsed.error().text;
            EXPECT_EQ(*parsed, *c.address);
        } else {
            ASSERT_FALSE(parsed);
            // Trimming blanks is enough for this table; "   " leaves an empty view. The view's
            // length runs past a NUL, so the message must carry all 8 bytes of that case.
            std::string_view trimmed = c.input;
            while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
            while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
            EXPECT_EQ(parsed.error().text, unreadable(trimmed));
        }
    }
}

TEST(FormatHostPort, BracketsIpv6Hosts) {
    // Without brackets the port would read as one more group of the address.
    EXPECT_EQ(format_host_port("fe80::1", 47320), "[fe80::1]:47320");
    EXPECT_EQ(format_host_port("10.0.0.2", 80), "10.0.0.2:80");
    EXPECT_EQ(format_host_port("core.local", 0), "core.local:0");
}

TEST(TextFilters, Table) {
    // Dropped characters don't use up the limit: "_" goes, and "a", "b" and "-" fill the 3.
    EXPECT_EQ(keep_name_chars("a_b-c/d", 3), "ab-");
    EXPECT_EQ(keep_name_chars("abc", 0), "");
    const std::string letters(100, 'q');
    EXPECT_EQ(keep_name_chars(letters, 64), letters.substr(0, 64));
    EXPECT_EQ(keep_name_chars("트랙-1", 64), "-1");

    std::string korean;
    for (int i = 0; i < 70; ++i) korean += "가";
    // "가" is 3 bytes in UTF-8, so 64 characters make 192 bytes; a limit of 64 bytes would end
    // inside the 22nd.
    auto cut = truncate_chars(korean, 64);
    EXPECT_EQ(cut.size(), 192u);
    EXPECT_EQ(cut, korean.substr(0, 192));
    EXPECT_EQ(truncate_chars("ab", 64), "ab");

    EXPECT_EQ(keep_digits("12 34-56"), "123456");
    EXPECT_EQ(keep_digits("１２３"), "");
}

TEST(TextFilters, PeerTextsLoseControlCharactersAndBreaksBecomeBlanks) {
    // Blanks replace breaks one for one, so "\r\n\t" gives three. Of an escape sequence just the
    // ESC byte goes, and "[2J" stays as text.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Living Room", "Living Room"},
        {"거실\x1b[2J코어", "거실[2J코어"},
        {"a\x01" "b\x7f" "c", "abc"},
        {"line one\nline two\r\n\tend", "line one line two   end"},  // breaks and tabs become blanks
        {"x\xc2\x85y\xc2\x9f" "z", "xyz"},       // C1 controls
        {"bad\xff" "byte", "bad\xEF\xBF\xBD" "byte"},  // invalid UTF-8 becomes U+FFFD
        {"cut\xe3\x81", "cut\xEF\xBF\xBD"},
        {"é", "é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(strip_control_chars(c.in), c.out);
    }
}

TEST(TextFilters, APeersTextsAreCutToWhatAScreenOrAFileNeeds) {
    std::string long_name;
    for (int i = 0; i < 300'000; ++i) long_name += i % 2 ? "\x07" : "가";  // controls count for nothing
    std::string kept;
    for (std::size_t i = 0; i < kPeerTextChars; ++i) kept += "가";
    EXPECT_EQ(strip_control_chars(long_name), kept);
    EXPECT_EQ(peer_name(long_name), kept.substr(0, 3 * kPeerNameChars));
    EXPECT_EQ(peer_name("거실\x1b Core"), "거실 Core");
}
