// Url: a URL split into its RFC 3986 components, with percent escaping.
//
//   scheme://user:password@host:port/path?query#fragment
//
// A Url keeps the text it was made from (absoluteString()) and answers its
// components the way the platform's URL class does: user(), host() and
// path() with percent escapes decoded, password(), query() and fragment()
// as written (escapes kept; passwordByReplacingPercentEscapes() decodes).
// Relative references ("a/b?q") are Urls without scheme and authority.
//
// Url is a value type; it derives from Object so that it can be held by a
// Value (class name "NSURL") and archived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"

namespace quorvel {

class Url : public Object {
 public:
  // The empty relative reference.
  Url() = default;

  // Parses a URL or relative reference. Nothing when the text is empty,
  // contains a character that is never legal in a URL (space, controls,
  // non-ASCII, "\"<>\\^`{|}"), a malformed percent escape, a port that is
  // not a 16-bit number or a malformed bracketed host.
  static std::optional<Url> URLWithString(std::string_view text);
  // The reference resolved against a base URL (RFC 3986 section 5.2).
  static std::optional<Url> URLWithString(std::string_view text, const Url& base);

  // Builds a URL from unescaped components:
  //   scheme "://" [user [":" password] "@"] host [":" port] ["/"] path ["?" query]
  // User and password are escaped with ":@/?" besides the characters that
  // are never legal; path and query keep "/", ":", "@" and "?". A host with
  // a ":" (IPv6) is put in brackets. The path gains a leading "/" when it
  // lacks one. Port 0 means none. The answer is standardized. Nothing when
  // the scheme or the host is empty or the result does not parse.
  static std::optional<Url> URLWithScheme(std::string_view scheme, std::string_view user,
                                          std::string_view password, std::string_view host, std::uint16_t port,
                                          std::string_view path, std::string_view query = {});
  static std::optional<Url> URLWithScheme(std::string_view scheme, std::string_view host, std::string_view path);

  // "file://" URL of a local path (made absolute against the current
  // directory when relative); a directory URL ends in "/".
  static Url fileURLWithPath(std::string_view path, bool isDirectory = false);

  // Percent-escapes as UTF-8 every byte that is never legal in a URL (all
  // but ALPHA DIGIT "-._~" "!$&'()*+,;=" ":@/?") and every character of
  // extraCharactersToEscape, as %XX with upper-case hex digits.
  static std::string escape(std::string_view text, std::string_view extraCharactersToEscape = {});
  // Decodes every %XX. Nothing when an escape is malformed or the result is
  // not well-formed UTF-8.
  static std::optional<std::string> unescape(std::string_view text);

  // The whole URL text.
  const std::string& absoluteString() const { return text_; }
  bool isEmpty() const { return text_.empty(); }

  const std::string& scheme() const { return scheme_; }
  bool hasAuthority() const { return hasAuthority_; }
  // Decoded user name; empty when there is none.
  std::string user() const;
  bool hasUser() const { return hasUserInfo_; }
  // The password as written in the URL, escapes kept; empty when none.
  const std::string& password() const { return password_; }
  bool hasPassword() const { return hasPassword_; }
  // Decoded host; an IPv6 address without its brackets.
  std::string host() const;
  std::optional<std::uint16_t> port() const { return port_; }
  // Decoded path without a trailing "/" (except the root path "/"); the
  // escaped text when it does not decode.
  std::string path() const;
  const std::string& query() const { return query_; }
  bool hasQuery() const { return hasQuery_; }
  const std::string& fragment() const { return fragment_; }
  bool hasFragment() const { return hasFragment_; }

  // The components as written.
  const std::string& percentEncodedUser() const { return user_; }
  const std::string& percentEncodedHost() const { return host_; }
  const std::string& percentEncodedPath() const { return path_; }

  // True when the path ends in "/".
  bool hasDirectoryPath() const { return !path_.empty() && path_.back() == '/'; }
  // Scheme "file" (any case).
  bool isFileURL() const;

  // Password and query with escapes decoded; nothing when empty or when the
  // escapes do not decode.
  std::optional<std::string> passwordByReplacingPercentEscapes() const;
  std::optional<std::string> queryByReplacingPercentEscapes() const;

  // Rebuilt from scheme, user, host, port and path (the query is dropped),
  // without the password, or without user and password.
  std::optional<Url> URLByDeletingPassword() const;
  std::optional<Url> URLByDeletingUserAndPassword() const;

  // The URL with "." and ".." path segments resolved (RFC 3986 5.2.4).
  Url standardized() const;

  // Path components, decoded ("/" first for an absolute path).
  std::vector<std::string> pathComponents() const;
  std::string lastPathComponent() const;
  // Appends an unescaped path component (escaped on the way in, "/" kept).
  Url URLByAppendingPathComponent(std::string_view component, bool isDirectory = false) const;
  Url URLByDeletingLastPathComponent() const;

  bool operator==(const Url& other) const { return text_ == other.text_; }

  // Object
  std::string className() const override { return "NSURL"; }
  bool isEqualToObject(const Object& other) const override;
  std::string description() const override { return text_; }

 private:
  // Composes text_ from the components.
  void compose();
  static std::optional<Url> parse(std::string_view text);

  std::string text_;
  std::string scheme_;
  std::string user_;
  std::string password_;
  std::string host_;  // without brackets
  std::string path_;
  std::string query_;
  std::string fragment_;
  std::optional<std::uint16_t> port_;
  bool hasAuthority_ = false;
  bool hasUserInfo_ = false;
  bool hasPassword_ = false;
  bool hasQuery_ = false;
  bool hasFragment_ = false;
  bool hostIsIpLiteral_ = false;
};

}  // namespace quorvel
