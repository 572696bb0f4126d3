// What the FTP clients decide without a server: the URL libcurl gets, the
// options a URL carries, and listings. Transfers against a real server are
// in tests/integration/FtpServerTest.cpp.
#include "FileTransferController/FTPTransferController.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel {
namespace {

template <class Base>
class Probe : public Base {
 public:
  using Base::Base;
  using Base::convertURL;
  static std::shared_ptr<Probe> make(const std::string& url) {
    return Base::template makeController<Probe>(*Url::URLWithString(url));
  }
};

TEST(FTPTransferController, LibcurlGetsTheFullURLWithTheImplicitOrExplicitTLSRule) {
  struct Case {
    const char* base;
    const char* path;
    std::optional<std::string> expected;
    unsigned encoding = FTPTransferController::kUTF8StringEncoding;
  };
  const Case cases[] = {
      // Port 990: implicit TLS on the standard port, which libcurl knows.
      {"ftps://u:p@host:990/base", "a b/c", "ftps://u:p@host/base/a%20b/c"},
      {"ftps://u:990@host:990/b", "x", "ftps://u:990@host/b/x"},
      // Any other port, or none: explicit TLS (libcurl is told to require it).
      {"ftps://u:p@host:21/base", "f", "ftp://u:p@host:21/base/f"},
      {"ftps://u@host/base", "", "ftp://u@host/base"},
      {"ftps://u@host:2990/base?implicit-tls=1&ca-file=/x", "f", "ftps://u@host:2990/base/f"},
      {"ftps://u@host:2990/base?implicit-tls=0", "f", "ftp://u@host:2990/base/f"},
      // Plain FTP keeps its port; the query never reaches the server.
      {"ftp://u@host:990/base?x=1", "dir/", "ftp://u@host:990/base/dir/"},
      {"ftp://host", "", "ftp://host/"},
      // Names in the wire's encoding.
      {"ftp://u@host/b%C3%A9", "caf\xC3\xA9", "ftp://u@host/b%C3%A9/caf%C3%A9"},
      {"ftp://u@host/b%C3%A9", "caf\xC3\xA9", "ftp://u@host/b%E9/caf%E9", FTPTransferController::kISOLatin1StringEncoding},
      {"ftp://u@host/b", "\xE6\x97\xA5", std::nullopt, FTPTransferController::kISOLatin1StringEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    std::optional<std::string> converted;
    if (std::string(c.base).starts_with("ftps")) {
      auto controller = Probe<FTPSTransferController>::make(c.base);
      ASSERT_TRUE(controller);
      controller->setStringEncoding(c.encoding);
      converted = controller->convertURL(*controller->fullAbsoluteURLForRemotePath(c.path));
    } else {
      auto controller = Probe<FTPTransferController>::make(c.base);
      ASSERT_TRUE(controller);
      controller->setStringEncoding(c.encoding);
      converted = controller->convertURL(*controller->fullAbsoluteURLForRemotePath(c.path));
    }
    EXPECT_EQ(converted, c.expected);
  }
}

TEST(FTPTransferController, SchemesClassesAndOperations) {
  auto ftp = FileTransferController::fileTransferControllerWithURL(*Url::URLWithString("ftp://u@h/b"));
  auto ftps = FileTransferController::fileTransferControllerWithURL(*Url::URLWithString("ftps://u@h/b"));
  ASSERT_TRUE(ftp && ftps);
  EXPECT_EQ(ftp->className(), "FTPTransferController");
  EXPECT_EQ(ftps->className(), "FTPSTransferController");
  EXPECT_FALSE(FTPTransferController::initWithBaseURL(*Url::URLWithString("ftps://h/b")));
  EXPECT_FALSE(FTPSTransferController::initWithBaseURL(*Url::URLWithString("FTPS://h/b")));
  for (auto operation : {TransferOperation::ContentsOfDirectory, TransferOperation::CreateDirectory,
                         TransferOperation::DeleteFile, TransferOperation::DeleteDirectory,
                         TransferOperation::MovePath}) {
    EXPECT_TRUE(ftps->supportsOperation(operation));
  }
  EXPECT_FALSE(ftp->supportsOperation(TransferOperation::CopyPath));
  EXPECT_FALSE(ftp->supportsOperation(TransferOperation::DeleteDirectoryRecursively));
  auto built = FTPTransferController::initWithHost("h", 2121, "me", "p w", "/b");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->baseURL().absoluteString(), "ftp://me:p%20w@h:2121/b");
}

TEST(FTPTransferController, MissingItemsAreTheOnesTheServerSaysAreNotThere) {
  auto controller = FTPTransferController::initWithBaseURL(*Url::URLWithString("ftp://h/b"));
  auto curl = [](long code, const char* reply) {
    return Error(kCurlErrorDomain, code, "text", Dictionary{{kLastServerMessageKey, reply}});
  };
  struct Case {
    Error error;
    bool missing;
  };
  const Case cases[] = {
      {curl(78, "550 Failed to open file."), true},
      {curl(9, "550 Failed to change directory."), true},
      {curl(9, "553 Could not create file."), false},
      {curl(67, "530 Login incorrect."), false},
      {Error::posixError(ENOENT, "gone"), true},
      {Error::transferError("other"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controller->isMissingItemError(c.error), c.missing) << c.error.code();
  }
}

TEST(FTPTransferController, TheCertificateCheckIsOnUnlessTheURLSaysOtherwise) {
  auto strict = FTPSTransferController::initWithBaseURL(*Url::URLWithString("ftps://h/b"));
  EXPECT_FALSE(strict->isSSLCertificateValidationDisabled());
  EXPECT_EQ(strict->certificateAuthorityFile(), "");
  EXPECT_FALSE(strict->usesImplicitTLS());
  auto options = FTPSTransferController::initWithBaseURL(
      *Url::URLWithString("ftps://h/b?ca-file=/etc/my%20ca.pem&implicit-tls&insecure-tls=no"));
  EXPECT_FALSE(options->isSSLCertificateValidationDisabled());
  EXPECT_EQ(options->certificateAuthorityFile(), "/etc/my ca.pem");
  EXPECT_TRUE(options->usesImplicitTLS());
  EXPECT_TRUE(FTPSTransferController::initWithBaseURL(*Url::URLWithString("ftps://h/b?insecure-tls=1"))
                  ->isSSLCertificateValidationDisabled());
}

Data Bytes(const std::string& text) { return Data(text.begin(), text.end()); }

TEST(FTPTransferController, ListingsBecomeListingDictionaries) {
  const Date now = Date::fromUnixTime(1796731200);  // 2026-12-08 12:00 UTC
  std::string problem;
  std::optional<Dictionary> listing = FTPTransferController::ParseFTPDirectoryListing(
      Bytes("total 16\r\n"
            "drwxr-xr-x    3 1002     1002         4096 Dec 08 03:15 .\r\n"
            "drwxr-xr-x    3 1002     1002         4096 Dec 08 03:15 ..\r\n"
            "drwxr-xr-x    2 1002     1002         4096 Dec 08 03:15 Dossier été\r\n"
            "-rw-r--r--    1 1002     1002         1040 Jan 02  2020 Revision_0001.data.aes\r\n"
            "a line no parser knows\r\n"
            "lrwxrwxrwx    1 1002     1002            9 Dec 08 03:15 link -> Dossier été\r\n"),
      FTPTransferController::kUTF8StringEncoding, now, &problem);
  ASSERT_TRUE(listing) << problem;
  std::vector<std::string> names = listing->keys();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Dossier été", "Revision_0001.data.aes", "link"}));
  const Dictionary& folder = listing->get("Dossier été").asDictionary();
  EXPECT_EQ(folder.get(kFileType).asString(), kFileTypeDirectory);
  EXPECT_FALSE(folder.contains(kFileSize));
  const Dictionary& file = listing->get("Revision_0001.data.aes").asDictionary();
  EXPECT_EQ(file.get(kFileType).asString(), kFileTypeRegular);
  EXPECT_EQ(file.get(kFileSize).asUInt(), 1040u);
  EXPECT_EQ(file.get(kFileModificationDate).asDate(), Date::fromUnixTime(1577923200));  // 2020-01-02
  // A link has no type: what it points at is unknown.
  EXPECT_FALSE(listing->get("link").asDictionary().contains(kFileType));

  // An empty folder lists nothing; a listing of which no line is understood fails.
  listing = FTPTransferController::ParseFTPDirectoryListing(Data(), FTPTransferController::kUTF8StringEncoding, now,
                                                            &problem);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->empty());
  EXPECT_FALSE(FTPTransferController::ParseFTPDirectoryListing(Bytes("type=dir; .\r\nmodify=x; a\r\n"),
                                                               FTPTransferController::kUTF8StringEncoding, now,
                                                               &problem));
  EXPECT_EQ(problem, "Failed parsing FTP listing (unknown format: \"type=dir; .\")");
}

TEST(FTPTransferController, AListingThatDoesNotDecodeFails) {
  const Date now = Date::fromUnixTime(1796731200);
  Data utf8 = Bytes("-rw-r--r-- 1 0 0 1 Jan 02  2020 caf\xC3\xA9\r\n");
  std::string problem;
  ASSERT_TRUE(FTPTransferController::ParseFTPDirectoryListing(utf8, FTPTransferController::kUTF8StringEncoding, now,
                                                              &problem));
  // The same bytes read as ISO Latin 1 are two characters.
  std::optional<Dictionary> latin = FTPTransferController::ParseFTPDirectoryListing(
      utf8, FTPTransferController::kISOLatin1StringEncoding, now, &problem);
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->keys(), std::vector<std::string>{"caf\xC3\x83\xC2\xA9"});
  // One byte of the name damaged: no longer UTF-8.
  Data damaged = utf8;
  damaged[damaged.size() - 3] = 0xFF;
  EXPECT_FALSE(FTPTransferController::ParseFTPDirectoryListing(damaged, FTPTransferController::kUTF8StringEncoding,
                                                               now, &problem));
  EXPECT_EQ(problem, "Failed parsing FTP listing (invalid character encoding)");
}

TEST(FTPTransferController, QueryParametersAreDecoded) {
  using Parameters = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(URLQueryParameters(*Url::URLWithString("ftps://h/b?a=1&&b=x%20y&c&d=e=f")),
            (Parameters{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "e=f"}}));
  EXPECT_EQ(URLQueryParameters(*Url::URLWithString("ftps://h/b")), Parameters{});
}

}  // namespace
}  // namespace quorvel
