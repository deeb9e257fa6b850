// The query and cookie texts the page host reads.
#include "host/httptext.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/sessions.h"

namespace {

TEST(HttpTextTest, QueryPartsAndCookiesAreDecoded) {
    // In "%zz%4" the first '%' fails on its digits and the second on the length check, so both
    // stay.
    struct Decode {
        const char* in;
        const char* out;
    } decodes[] = {
        {"a+b", "a b"}, {"a%20b", "a b"}, {"%41%6a", "Aj"}, {"100%", "100%"}, {"%zz%4", "%zz%4"}, {"%e3%81%82", "\xe3\x81\x82"},
    };
    for (const Decode& d : decodes) {
        EXPECT_EQ(httptext::DecodeQueryPart(d.in), d.out) << d.in;
    }

    // An empty value and nullopt are different results: "flag" is present without '=', while "b"
    // is absent.
    struct Lookup {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    } lookups[] = {
        {"path=a.dat&mode=1", "mode", "1"},
        {"path=a.dat&MODE=1", "Mode", "1"},
        {"a=1&a=2", "a", "1"},
        {"flag&x=1", "flag", ""},
        {"p%61th=x%26y", "path", "x&y"},
        {"a=1", "b", std::nullopt},
        {"", "a", std::nullopt},
    };
    for (const Lookup& l : lookups) {
        EXPECT_EQ(httptext::QueryValue(l.query, l.name), l.value) << l.query << " " << l.name;
    }

    // The second header has spaces around the name and the quoted value, so trimming must come
    // before the quotes are taken off. The last two show that the name is matched whole and in its
    // exact case.
    struct Cookie {
        const char* header;
        std::optional<std::string> value;
    } cookies[] = {
        {"ZELSVSESSION=abc", "abc"},
        {"a=1; ZELSVSESSION = \"abc\" ; b=2", "abc"},
        {"XZELSVSESSION=abc", std::nullopt},
        {"zelsvsession=abc", std::nullopt},
    };
    for (const Cookie& c : cookies) {
        EXPECT_EQ(httptext::CookieValue(c.header, kSessionCookie), c.value) << c.header;
    }
}

}  // namespace
