#include "foundation/Url.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorvel {
namespace {

Url Parse(std::string_view text) {
  auto url = Url::URLWithString(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(Url());
}

TEST(UrlParse, SplitsEveryComponent) {
  Url url = Parse("https://jane%20doe:s%3Acret@example.com:8443/a%20b/c/?x=1&y=%2F#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_TRUE(url.hasUser());
  EXPECT_EQ(url.user(), "jane doe");
  EXPECT_EQ(url.percentEncodedUser(), "jane%20doe");
  EXPECT_EQ(url.password(), "s%3Acret");  // as written
  EXPECT_EQ(url.passwordByReplacingPercentEscapes(), "s:cret");
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.path(), "/a b/c");  // decoded, trailing slash removed
  EXPECT_EQ(url.percentEncodedPath(), "/a%20b/c/");
  EXPECT_TRUE(url.hasDirectoryPath());
  EXPECT_EQ(url.query(), "x=1&y=%2F");
  EXPECT_EQ(url.queryByReplacingPercentEscapes(), "x=1&y=/");
  EXPECT_EQ(url.fragment(), "frag");
  EXPECT_EQ(url.absoluteString(), "https://jane%20doe:s%3Acret@example.com:8443/a%20b/c/?x=1&y=%2F#frag");
}

TEST(UrlParse, MinimalAndMissingParts) {
  Url url = Parse("ftp://host");
  EXPECT_EQ(url.host(), "host");
  EXPECT_FALSE(url.port());
  EXPECT_FALSE(url.hasUser());
  EXPECT_FALSE(url.hasPassword());
  EXPECT_EQ(url.path(), "");
  EXPECT_FALSE(url.hasQuery());
  EXPECT_FALSE(url.passwordByReplacingPercentEscapes());
  EXPECT_FALSE(url.queryByReplacingPercentEscapes());

  Url root = Parse("http://h/");
  EXPECT_EQ(root.path(), "/");
  Url emptyPort = Parse("http://h:/p");
  EXPECT_FALSE(emptyPort.port());
  Url userOnly = Parse("sftp://me@h");
  EXPECT_TRUE(userOnly.hasUser());
  EXPECT_EQ(userOnly.user(), "me");
  EXPECT_FALSE(userOnly.hasPassword());
}

TEST(UrlParse, Ipv6HostsKeepNoBrackets) {
  Url url = Parse("http://[::1]:8080/x");
  EXPECT_EQ(url.host(), "::1");
  EXPECT_EQ(url.port(), 8080);
  EXPECT_EQ(url.path(), "/x");
  Url full = Parse("webdav://u:p@[2001:db8::7]/");
  EXPECT_EQ(full.host(), "2001:db8::7");
  EXPECT_EQ(full.user(), "u");
  Url zoned = Parse("http://[fe80::1%25eth0]/");
  EXPECT_EQ(zoned.host(), "fe80::1%eth0");
  EXPECT_FALSE(Url::URLWithString("http://[::1/x"));
  EXPECT_FALSE(Url::URLWithString("http://[not-an-address]/"));
  EXPECT_FALSE(Url::URLWithString("http://[::1]x/"));
}

TEST(UrlParse, FileUrls) {
  Url local = Parse("file://localhost/path");
  EXPECT_EQ(local.host(), "localhost");
  EXPECT_EQ(local.path(), "/path");
  EXPECT_TRUE(local.isFileURL());
  Url empty = Parse("file:///Volumes/Backup%20Disk/");
  EXPECT_EQ(empty.host(), "");
  EXPECT_EQ(empty.path(), "/Volumes/Backup Disk");
  EXPECT_TRUE(Parse("FILE:///x").isFileURL());
  EXPECT_FALSE(Parse("files:///x").isFileURL());
}

TEST(UrlParse, RefusesIllegalText) {
  for (const char* text : {"", "http://a b/", "http://host/\xc3\xa9", "http://host/%", "http://host/%2",
                           "http://host/%zz", "http://host:99999/", "http://host:8o/", "http://h/<x>",
                           "http://h/a#b#c", "http://h/{}", "http://h/a\\b", "http://a:b:80/"}) {
    EXPECT_FALSE(Url::URLWithString(text)) << text;
  }
}

TEST(UrlParse, RelativeReferences) {
  Url relative = Parse("a/b?q");
  EXPECT_EQ(relative.scheme(), "");
  EXPECT_FALSE(relative.hasAuthority());
  EXPECT_EQ(relative.path(), "a/b");
  EXPECT_EQ(relative.query(), "q");
}

TEST(UrlResolve, FollowsTheReferenceResolutionExamples) {
  Url base = Parse("http://a/b/c/d;p?q");
  std::vector<std::pair<const char*, const char*>> cases = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},         {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},            {"//g", "http://g"},               {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"},    {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},       {"", "http://a/b/c/d;p?q"},        {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},         {"..", "http://a/b/"},             {"../g", "http://a/b/g"},
      {"../..", "http://a/"},          {"../../g", "http://a/g"},         {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},          {"/../g", "http://a/g"},           {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},     {"./../g", "http://a/b/g"},        {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},    {"g;x=1/../y", "http://a/b/c/y"},  {"ftp://x/./y", "ftp://x/y"},
  };
  for (const auto& [reference, expected] : cases) {
    if (std::string_view(reference).empty()) continue;  // an empty text is not a URL
    auto resolved = Url::URLWithString(reference, base);
    ASSERT_TRUE(resolved) << reference;
    EXPECT_EQ(resolved->absoluteString(), expected) << reference;
  }
}

TEST(UrlStandardized, ResolvesDotSegments) {
  EXPECT_EQ(Parse("a/./b/../c").standardized().absoluteString(), "a/c");
  EXPECT_EQ(Parse("http://h/a/./b/../c?q").standardized().absoluteString(), "http://h/a/c?q");
  EXPECT_EQ(Parse("http://h/../../x/").standardized().absoluteString(), "http://h/x/");
  EXPECT_EQ(Parse("http://h/a/b/..").standardized().path(), "/a");
  EXPECT_EQ(Parse("file:///a/b/.").standardized().absoluteString(), "file:///a/b/");
  // Segments that would read as a scheme or an authority stay protected.
  EXPECT_EQ(Parse("./x:y/z").standardized().absoluteString(), "./x:y/z");
  EXPECT_EQ(Parse("./Vsftp://x.co").standardized().absoluteString(), "./Vsftp://x.co");
  EXPECT_EQ(Parse("/.//x").standardized().absoluteString(), "/.//x");
  EXPECT_EQ(Parse("./x:y/z").standardized().path(), "./x:y/z");  // the components match the text
}

TEST(UrlEscape, EscapesOnlyWhatIsNeeded) {
  EXPECT_EQ(Url::escape("a b/c?d"), "a%20b/c?d");
  EXPECT_EQ(Url::escape("a b/c?d", "/?"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(Url::escape("100% #1 <\"x\">"), "100%25%20%231%20%3C%22x%22%3E");
  EXPECT_EQ(Url::escape("\xc3\xa9t\xc3\xa9"), "%C3%A9t%C3%A9");
  EXPECT_EQ(Url::escape("-._~!$&'()*+,;=:@"), "-._~!$&'()*+,;=:@");
  EXPECT_EQ(Url::escape(std::string("\0\x7f", 2)), "%00%7F");
}

TEST(UrlEscape, UnescapesUtf8AndRefusesBrokenEscapes) {
  EXPECT_EQ(Url::unescape("%C3%A9t%c3%a9%20%2F"), "\xc3\xa9t\xc3\xa9 /");
  EXPECT_EQ(Url::unescape("plain"), "plain");
  EXPECT_FALSE(Url::unescape("%"));
  EXPECT_FALSE(Url::unescape("%4"));
  EXPECT_FALSE(Url::unescape("%G0"));
  EXPECT_FALSE(Url::unescape("%FF"));      // not UTF-8
  EXPECT_FALSE(Url::unescape("%C3"));      // truncated sequence
  EXPECT_FALSE(Url::unescape("%ED%A0%80"));  // surrogate
  for (std::string text : {"a b", "\xf0\x9f\x98\x80 / ? # %", "%%%", ""}) {
    EXPECT_EQ(Url::unescape(Url::escape(text, "/?")), text);
  }
}

TEST(UrlBuild, UserAndPasswordSurviveWithTheirSpecialCharacters) {
  auto url = Url::URLWithScheme("ftp", "jane@example.com", "p:a/s?s@w#rd%", "ftp.example.com", 21, "dir/file");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "ftp://jane%40example.com:p%3Aa%2Fs%3Fs%40w%23rd%25@ftp.example.com:21/dir/file");
  EXPECT_EQ(url->user(), "jane@example.com");
  EXPECT_EQ(url->passwordByReplacingPercentEscapes(), "p:a/s?s@w#rd%");
  EXPECT_EQ(url->host(), "ftp.example.com");
  EXPECT_EQ(url->port(), 21);
  EXPECT_EQ(url->path(), "/dir/file");
}

TEST(UrlBuild, PathsQueriesAndMissingParts) {
  auto spaced = Url::URLWithScheme("http", "", "", "h", 0, "a dir/b c", "x=a b&y=/");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->absoluteString(), "http://h/a%20dir/b%20c?x=a%20b&y=/");
  // A password without a user leaves out the credentials altogether.
  auto noUser = Url::URLWithScheme("http", "", "secret", "h", 0, "/p");
  ASSERT_TRUE(noUser);
  EXPECT_EQ(noUser->absoluteString(), "http://h/p");
  EXPECT_FALSE(noUser->hasPassword());
  EXPECT_FALSE(Url::URLWithScheme("", "u", "p", "h", 0, "/"));
  EXPECT_FALSE(Url::URLWithScheme("http", "u", "p", "", 0, "/"));
  EXPECT_EQ(Url::URLWithScheme("sftp", "h", "/a/./b/../c")->absoluteString(), "sftp://h/a/c");
  auto v6 = Url::URLWithScheme("http", "", "", "::1", 80, "/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->absoluteString(), "http://[::1]:80/");
  EXPECT_EQ(v6->host(), "::1");
}

TEST(UrlBuild, DeletingCredentialsDropsTheQuery) {
  Url url = *Url::URLWithScheme("https", "u@x", "p/w", "h", 444, "/d", "q=1");
  EXPECT_EQ(url.URLByDeletingPassword()->absoluteString(), "https://u%40x@h:444/d");
  EXPECT_EQ(url.URLByDeletingUserAndPassword()->absoluteString(), "https://h:444/d");
}

TEST(UrlPaths, FileUrlsAndComponents) {
  Url file = Url::fileURLWithPath("/tmp/a b/c?d#e;f");
  EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20b/c%3Fd%23e%3Bf");
  EXPECT_EQ(file.path(), "/tmp/a b/c?d#e;f");
  EXPECT_EQ(file.lastPathComponent(), "c?d#e;f");
  EXPECT_EQ(file.pathComponents(), (std::vector<std::string>{"/", "tmp", "a b", "c?d#e;f"}));
  EXPECT_EQ(Url::fileURLWithPath("/tmp", true).absoluteString(), "file:///tmp/");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(Url::fileURLWithPath("rel").path(), std::string(cwd) + (std::string(cwd) == "/" ? "" : "/") + "rel");

  Url base = Parse("http://h/base?q");
  EXPECT_EQ(base.URLByAppendingPathComponent("a b/c").absoluteString(), "http://h/base/a%20b/c?q");
  EXPECT_EQ(Parse("http://h").URLByAppendingPathComponent("x", true).absoluteString(), "http://h/x/");
  EXPECT_EQ(Parse("http://h/a/b/").URLByDeletingLastPathComponent().absoluteString(), "http://h/a/");
  EXPECT_EQ(Parse("http://h/a").URLByDeletingLastPathComponent().absoluteString(), "http://h/");
}

TEST(UrlObject, LivesInAValueAndComparesByText) {
  Value a(std::make_shared<Url>(Parse("http://h/x")));
  Value b(std::make_shared<Url>(Parse("http://h/x")));
  Value c(std::make_shared<Url>(Parse("http://h/y")));
  EXPECT_EQ(a.asObject()->className(), "NSURL");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.object<Url>()->host(), "h");
  EXPECT_EQ(a.description(), "http://h/x");
  EXPECT_EQ(Parse("http://h/x"), Parse("http://h/x"));
  EXPECT_FALSE(Parse("http://h/x") == Parse("http://H/x"));
}

}  // namespace
}  // namespace quorvel
