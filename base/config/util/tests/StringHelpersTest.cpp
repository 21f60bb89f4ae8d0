/*
 * Checks the text helpers and the URL class, mostly through tables of input and expected output.
 * The helpers work on UTF-8 bytes, even where a limit counts UTF-16 units. The URL tests cover
 * taking addresses apart, extending them, comparing origins and carrying file paths through
 * percent encoding and back.
 */
#include <gtest/gtest.h>

#include "base/config/util/StringHelpers.h"
#include "base/config/util/Url.h"

using namespace zv;

// Either slash counts as a separator. Adding does nothing when one is there, and removing takes a
// single one, so "/Applications//" keeps the other. Empty text, "%" and the texts starting with a
// parenthesis come back unchanged, even with a final "/".
TEST(StringHelpersTest, PathSeparatorRules) {
  struct Case {
    const char* text;
    const char* with;
    const char* without;
  } cases[] = {
      {"/Applications", "/Applications/", "/Applications"},
      {"/Applications/", "/Applications/", "/Applications"},
      {"/Applications//", "/Applications//", "/Applications/"},
      {"C:\\Program Files\\", "C:\\Program Files\\", "C:\\Program Files"},
      {"(ProgramFiles)", "(ProgramFiles)", "(ProgramFiles)"},
      {"(ProgramFiles)/", "(ProgramFiles)/", "(ProgramFiles)/"},
      {"%", "%", "%"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withFinalPathSeparator(c.text), c.with) << c.text;
    EXPECT_EQ(withoutFinalPathSeparator(c.text), c.without) << c.text;
  }
}

TEST(StringHelpersTest, SuffixAndSubstrings) {
  EXPECT_EQ(deletingSuffix("report.xml", ".xml"), "report");
  EXPECT_EQ(deletingSuffix("report.xml", ".json"), "report.xml");
  // The first match counts, so the second "=" stays in the result.
  EXPECT_EQ(substringFollowing("key=value=x", "="), "value=x");
  // The last argument makes the search ignore letter case.
  EXPECT_EQ(substringFollowing("KEY: v", "key: ", true), "v");
  EXPECT_EQ(substringFollowing("abc", "z"), std::nullopt);
  EXPECT_EQ(substringBetween("<a>text</a>", "<a>", "</a>"), "text");
  // Without the closing mark there is no result, not the rest of the text.
  EXPECT_EQ(substringBetween("<a>text", "<a>", "</a>"), std::nullopt);
  // An entry without a value is left out together with its separator.
  EXPECT_EQ(PropertiesDescription().add("name", "a").add("count", std::nullopt).text(), "name: a");
}

TEST(StringHelpersTest, Utf16PrefixNeverSplitsACharacter) {
  const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  const std::string e = "\xC3\xA9";             // U+00E9: one unit, two bytes
  struct Case {
    std::string text;
    size_t units;
    std::string prefix;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"a" + pair, 2, "a"},  // the pair would straddle the limit: left out whole
      {"a" + pair, 3, "a" + pair},
      {e + e + e, 2, e + e},
      {"\xFF\xFEz", 2, "\xFF\xFE"},      // invalid bytes count one each
      {"\xF0\x9F\x98z", 2, "\xF0\x9F"},  // a cut-off sequence is bytes, not a pair
      {"\xED\xA0\x80", 1, "\xED"},       // an encoded surrogate is invalid
      {"", 4, ""},
  };
  // The limit and the byte length differ: two of U+00E9 use 2 units but 4 bytes, while U+1F600
  // uses 2 units and also 4 bytes.
  for (const auto& c : cases)
    EXPECT_EQ(prefixWithUtf16Length(c.text, c.units), c.prefix) << c.text << " " << c.units;
}

TEST(UrlTest, PartsQueryItemsAndPathComponents) {
  auto url = Url::parse("https://server.example.com:8443/Console/Agent%20One/?a=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "server.example.com");
  EXPECT_EQ(url->port(), 8443);
  // The final slash is ignored and "%20" decoded.
  EXPECT_EQ(url->lastPathComponent(), "Agent One");
  // New items join the existing query with "&", and a space in a value becomes "+", while the
  // "%20" in the path stays as written.
  EXPECT_EQ(url->appending(std::vector<Url::QueryItem>{{"b", "x y"}, {"c", "2"}})->string(),
            "https://server.example.com:8443/Console/Agent%20One/?a=1&b=x+y&c=2");
  EXPECT_EQ(Url::parse("https://h/")->lastPathComponent(), "");
  // The slash inside the added text remains a separator and is not encoded.
  EXPECT_EQ(Url::parse("https://h/base")->appendingPathComponent("Agent/v1")->string(),
            "https://h/base/Agent/v1");
  EXPECT_FALSE(Url::parse("not a url"));
  // "%zz" and the lone "%" at the end are no valid escapes, so they pass through unchanged.
  EXPECT_EQ(percentDecode("a%2Fb%zz%"), "a/b%zz%");
}

TEST(UrlTest, AnOriginIsSchemeHostAndPortWrittenOrImplied) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Host names compare without letter case, and a missing port counts as 443 for https and 80 for
  // http. The same written port under different schemes is still a different origin.
  for (const auto& [a, b, same] : std::vector<Case>{
           {"https://Server.example.com/a", "https://server.EXAMPLE.com:443/b?c=1", true},
           {"http://h/a", "http://h:80/b", true},
           {"https://h:8443/a", "https://h:8443/b", true},
           {"https://h:8443/a", "https://h:8444/a", false},
           {"https://h/a", "http://h/a", false},
           {"https://h:80/a", "http://h:80/a", false},
           {"https://h/a", "https://g/a", false}}) {
    // Both directions are tried because the comparison has to be symmetric.
    EXPECT_EQ(Url::parse(a)->sameOrigin(*Url::parse(b)), same) << a << " " << b;
    EXPECT_EQ(Url::parse(b)->sameOrigin(*Url::parse(a)), same) << b << " " << a;
  }
  EXPECT_EQ(Url::parse("https://h/")->effectivePort(), 443);
  // port() reports only a port written in the URL; the implied one comes from effectivePort().
  EXPECT_EQ(Url::parse("https://h/")->port(), std::nullopt);
}

// The core daemon reads the URL back with the agent's own URL parser: every path, however odd
// its characters, arrives as it was chosen.
TEST(UrlTest, AFilePathTravelsAsAPercentEncodedFileUrl) {
  // The paths hold a character outside ASCII, URL delimiters, a literal "%20", a line break and
  // bytes that are not UTF-8.
  const std::vector<std::string> paths = {
      "/var/tmp/Dravik 1.0 Agent Logs 3-14-2025 at 9.26.53\u202FAM",
      "/var/tmp/odd #%\u00E9 name?x=1&y",
      "/home/user/a%20b/%",
      "/tmp/line\nbreak",
      "/tmp/not utf-8 \xff\xfe",
  };
  for (const auto& path : paths) {
    const auto url = fileUrl(path);
    EXPECT_TRUE(url.starts_with("file:///")) << url;
    // A bare "#" would start a fragment and "?" a query, and the path would end there.
    EXPECT_EQ(url.find_first_of(" #\n?"), std::string::npos) << url;
    const auto parsed = Url::parse(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(parsed->scheme(), "file");
    // One decoding must give the path back. Without escaping "%" itself, "a%20b" would return as
    // "a b".
    EXPECT_EQ(percentDecode(parsed->path()), path) << url;
  }
  // Each byte is encoded by itself, so U+00E9, two bytes in UTF-8, becomes "%C3%A9".
  EXPECT_EQ(fileUrl("/var/tmp/a #%\u00E9"), "file:///var/tmp/a%20%23%25%C3%A9");
}
