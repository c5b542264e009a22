// String helpers: prefixes, case folding without locale, bounded copies and
// the tokeniser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libmxutil/mxstring.h"

namespace {

TEST(StringTest, Prefixes)
{
    const struct {
        const char *str, *pfx;
        int exact, folded;
        // The text after the prefix, or null where neither comparison matches.
        const char *rest;
    } cases[] = {
        {"file:name", "file:", 1, 1, "name"},
        {"FILE:name", "file:", 0, 1, "name"},
        {"fil", "file:", 0, 0, nullptr},
        {"abc", "", 1, 1, "abc"},
        {"", "", 1, 1, ""},
        {"\xc4x", "\xe4", 0, 0, nullptr}, // bytes above 'Z' are not folded
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.str);
        // The marker shows that a failed comparison leaves the output pointer alone. It is set
        // again before the second call, which would otherwise see the first result.
        const char *rest = "untouched";
        EXPECT_EQ(mx_strstart(c.str, c.pfx, &rest), c.exact);
        if (c.exact)
            EXPECT_STREQ(rest, c.rest);
        else
            EXPECT_STREQ(rest, "untouched");
        rest = "untouched";
        EXPECT_EQ(mx_stristart(c.str, c.pfx, &rest), c.folded);
        EXPECT_STREQ(rest, c.folded ? c.rest : "untouched");
        EXPECT_EQ(mx_strstart(c.str, c.pfx, nullptr), c.exact);
    }
}

TEST(StringTest, CaseInsensitiveSearch)
{
    const char *hay = "Content-Type: Text/HTML";
    // The match starts after the 14 characters of "Content-Type: ".
    EXPECT_EQ(mx_stristr(hay, "text/html"), hay + 14);
    EXPECT_EQ(mx_stristr(hay, "CONTENT"), hay);
    EXPECT_EQ(mx_stristr(hay, ""), hay);
    EXPECT_EQ(mx_stristr(hay, "xml"), nullptr);
    EXPECT_EQ(mx_stristr("", "a"), nullptr);
    EXPECT_EQ(mx_stristr("aab", "AB"), static_cast<const char *>("aab") + 1);
}

TEST(StringTest, BoundedCopyAndAppend)
{
    char buf[8];
    std::memset(buf, 'x', sizeof(buf));
    // The result is the full length of the source, not the number of characters copied. A result
    // of at least the buffer size therefore signals truncation: 11 against 8, with 7 characters
    // and the terminator kept.
    EXPECT_EQ(mx_strlcpy(buf, "korvid-tool", sizeof(buf)), 11u);
    EXPECT_STREQ(buf, "korvid-");
    EXPECT_EQ(mx_strlcpy(buf, "ab", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "ab");
    buf[0] = 'q';
    // Size 0 writes nothing, not even a terminator, while size 1 has room for the terminator
    // alone.
    EXPECT_EQ(mx_strlcpy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(mx_strlcpy(buf, "abc", 1), 3u);
    EXPECT_STREQ(buf, "");

    std::strcpy(buf, "ab");
    // Appending returns the length the joined text would have had: 2 + 8 = 10, of which 7
    // characters fit.
    EXPECT_EQ(mx_strlcat(buf, "cdefghij", sizeof(buf)), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(mx_strlcat(buf, "zz", sizeof(buf)), 9u); // already full
    EXPECT_STREQ(buf, "abcdefg");

    std::strcpy(buf, "n=");
    EXPECT_EQ(mx_strlcatf(buf, sizeof(buf), "%d", 42), 4u);
    EXPECT_STREQ(buf, "n=42");
    // The formatted version counts the same way: 4 characters present plus 6 wanted is 10, and
    // only "/12" still fits.
    EXPECT_EQ(mx_strlcatf(buf, sizeof(buf), "/%s", "12345"), 10u);
    EXPECT_STREQ(buf, "n=42/12");
    EXPECT_EQ(mx_strlcatf(buf, sizeof(buf), "%s", "more"), 11u);
    EXPECT_STREQ(buf, "n=42/12");
}

TEST(StringTest, CaseFoldingIsAsciiOnly)
{
    EXPECT_EQ(mx_strcasecmp("Matroska", "MATROSKA"), 0);
    EXPECT_LT(mx_strcasecmp("abc", "ABD"), 0);
    // The result is the difference of the folded characters, so it is -1 here. Where one string
    // ends first, its terminator counts as 0, which gives 'b' in the next line.
    EXPECT_EQ(mx_strcasecmp("abc", "ABD"), 'c' - 'd');
    EXPECT_EQ(mx_strcasecmp("ab", "a"), 'b');
    EXPECT_EQ(mx_strcasecmp("[", "{"), '[' - '{'); // no folding outside A..Z
    EXPECT_NE(mx_strcasecmp("\xc4", "\xe4"), 0);
    EXPECT_EQ(mx_strncasecmp("MPEG4video", "mpeg4audio", 5), 0);
    EXPECT_NE(mx_strncasecmp("MPEG4video", "mpeg4audio", 6), 0);
    EXPECT_EQ(mx_strncasecmp("x", "y", 0), 0);
    // The comparison ends at the terminators, even though the count allows ten characters.
    EXPECT_EQ(mx_strncasecmp("ab", "AB", 10), 0);
}

std::vector<std::string> tokens(const char *text, const char *delim)
{
    std::string copy(text);
    // The tokeniser takes a writable buffer, so it works on a copy with its own terminator and not
    // on the literal.
    std::vector<char> buf(copy.begin(), copy.end());
    buf.push_back(0);
    std::vector<std::string> out;
    char *save = nullptr;
    // Only the first call passes the text; later ones pass null and continue from the position
    // kept in save.
    for (char *t = mx_strtok(buf.data(), delim, &save); t; t = mx_strtok(nullptr, delim, &save))
        out.push_back(t);
    return out;
}

TEST(StringTest, Tokeniser)
{
    using V = std::vector<std::string>;
    // Neighbouring delimiters count as one, and those at the ends are skipped, so no empty token
    // appears.
    EXPECT_EQ(tokens("a,b,,c", ","), (V{"a", "b", "c"}));
    EXPECT_EQ(tokens(",,lead and trail;,", ",;"), (V{"lead and trail"}));
    EXPECT_EQ(tokens("", ","), V{});
    EXPECT_EQ(tokens(",,,", ","), V{});
    EXPECT_EQ(tokens("one", ""), (V{"one"}));

    // Continuing after the end keeps returning null.
    char text[] = "x";
    char *save = nullptr;
    EXPECT_STREQ(mx_strtok(text, " ", &save), "x");
    EXPECT_EQ(mx_strtok(nullptr, " ", &save), nullptr);
    EXPECT_EQ(mx_strtok(nullptr, " ", &save), nullptr);
}

TEST(StringTest, CharacterClasses)
{
    for (int c = -1; c < 256; c++) {
        // Any nonzero value may stand for true, hence the double negation.
        EXPECT_EQ(!!mx_isdigit(c), c >= '0' && c <= '9');
        EXPECT_EQ(mx_tolower(c), (c >= 'A' && c <= 'Z') ? c + 32 : c);
        EXPECT_EQ(mx_toupper(c), (c >= 'a' && c <= 'z') ? c - 32 : c);
    }
    EXPECT_TRUE(mx_isspace('\v') && mx_isspace(' ') && !mx_isspace('\0'));
    EXPECT_TRUE(mx_isxdigit('F') && mx_isxdigit('a') && !mx_isxdigit('g'));
}

} // namespace
