// The assistant's destination description: fields to URL, and the remote
// operations with their results on the main thread.
#include "model/DestinationURL.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "FileTransferController/FileTransferController.h"
#include "FileTransferController/LocalTransferController.h"
#include "engine/EngineTestSupport.h"
#include "foundation/OperationQueue.h"
#include "foundation/SystemLog.h"
#include "model/DestinationType.h"
#include "support/TestSupport.h"

namespace quorvel {
namespace {

TEST(DestinationURLFields, BuildTheURLOfEachKind) {
  struct Case {
    int type;
    const char* host;
    const char* url;  // nullptr: none
  };
  const Case cases[] = {
      {kDestinationTypeFolder, "h", nullptr},
      {kDestinationTypeFolder, "", "file://localhost/Share/b"},
      {kDestinationTypeFolder, "localhost", "file://localhost/Share/b"},
      {kDestinationTypeAFP, "h", "afp://me:p%40ss@h/Share/b"},
      {kDestinationTypeSMB, "h", "smb://me:p%40ss@h/Share/b"},
      {kDestinationTypeFTP, "h", "ftp://me:p%40ss@h/Share/b"},
      {kDestinationTypeFTPS, "h", "ftps://me:p%40ss@h/Share/b"},
      {kDestinationTypeWebDAV, "h", "http://me:p%40ss@h/Share/b"},
      {kDestinationTypeSecureWebDAV, "h", "https://me:p%40ss@h/Share/b"},
      {kDestinationTypeHostedDisk, "h", nullptr},
      {kDestinationTypeSFTP, "h", "ssh://me:p%40ss@h/Share/b"},
      {kDestinationTypeFTP, "", nullptr},
      // Ports in the host field; anything else there never means a port.
      {kDestinationTypeSFTP, "h:2222", "ssh://me:p%40ss@h:2222/Share/b"},
      {kDestinationTypeWebDAV, "[::1]:8080", "http://me:p%40ss@[::1]:8080/Share/b"},
      {kDestinationTypeWebDAV, "::1", "http://me:p%40ss@[::1]/Share/b"},
      {kDestinationTypeFTP, "h:0", nullptr},
      {kDestinationTypeFTP, "h:65536", nullptr},
      {kDestinationTypeFTP, "h:ftp", nullptr},
      // S3: the service's own hosts as they are, other servers marked.
      {kDestinationTypeS3, "bucket.s3.amazonaws.com", "https://me:p%40ss@bucket.s3.amazonaws.com/Share/b"},
      {kDestinationTypeS3, "minio.lan:9000", "https://me:p%40ss@minio.lan:9000/Share/b?s3=1"},
  };
  for (const Case& c : cases) {
    DestinationURL destination;
    destination.setType(c.type);
    destination.setHost(c.host);
    destination.setPath("/Share/b");
    destination.setLogin("me");
    destination.setPassword("p@ss");
    std::optional<Url> url = destination.url();
    EXPECT_EQ(url ? url->absoluteString() : std::string("none"), c.url ? c.url : "none") << c.type;
  }

  // A URL's port comes back in the host field, and the URL as it was.
  for (const char* text : {"ssh://me@h:2222/x", "http://me@[::1]:8080/x", "https://me@minio.lan:9000/b?s3=1"}) {
    DestinationURL withPort(Url::URLWithString(text));
    std::optional<Url> url = withPort.url();
    EXPECT_EQ(url ? url->absoluteString() : std::string("none"), text);
  }

  DestinationURL parsed(Url::URLWithString("https://me:p%40ss@h/x"));
  EXPECT_EQ(parsed.type(), kDestinationTypeSecureWebDAV);
  EXPECT_EQ(parsed.password(), "p@ss");
  parsed.setType(kDestinationTypeWebDAV);
  EXPECT_EQ(parsed.host(), "h") << "between the WebDAV kinds the fields stay";
  EXPECT_EQ(parsed.login(), "me");
  parsed.setType(kDestinationTypeFTP);
  EXPECT_EQ(parsed.host(), "");
  EXPECT_EQ(parsed.password(), "");
}

// FTP URLs of the host "local.test" are served here by the local client on
// this machine's folders, so that the operations run for real without a
// server.
class DestinationURLOperations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FileTransferController::registerClassForScheme(
        "ftp", [](const Url&) { return LocalTransferController::initWithBaseURL(*Url::URLWithScheme("file", "localhost", "/")); },
        [](const std::string& host) { return host == "local.test"; });
  }

  DestinationURLOperations() {
    destination_.setType(kDestinationTypeFTP);
    destination_.setHost("local.test");
    destination_.setPath(root_.path());
  }

  // Runs one operation to its callback; the result, and whether it came on
  // the main thread with the context given.
  std::optional<Value> Run(const std::function<bool(DestinationURL::ResultCallback)>& start) {
    bool called = false;
    std::optional<Value> result;
    const bool started = start([&](DestinationURL& object, const std::optional<Value>& value, const Value& context) {
      EXPECT_EQ(&object, &destination_);
      EXPECT_TRUE(RunLoop::isMainThread());
      EXPECT_EQ(context, Value("context"));
      result = value;
      called = true;
    });
    EXPECT_TRUE(started);
    EXPECT_TRUE(test::RunMainLoopUntil([&] { return called; }));
    EXPECT_FALSE(destination_.isRunningOperation());
    return result;
  }

  test::TempDir root_;
  OperationQueue queue_;
  DestinationURL destination_;
};

TEST_F(DestinationURLOperations, CreateListAndDeleteFolders) {
  std::optional<Value> created =
      Run([&](auto callback) { return destination_.createDirectory("new", queue_, callback, Value("context")); });
  ASSERT_TRUE(created);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "new"));
  test::WriteFile(root_ / "new/file", "x");
  std::filesystem::create_directories(root_ / "new/sub/deeper");

  std::optional<Value> listing =
      Run([&](auto callback) { return destination_.contentsOfDirectory("", queue_, callback, Value("context")); });
  ASSERT_TRUE(listing && listing->isDictionary());
  EXPECT_TRUE(listing->asDictionary().contains("new"));

  EXPECT_TRUE(
      Run([&](auto callback) { return destination_.deleteDirectory("new", queue_, callback, Value("context")); }));
  EXPECT_FALSE(std::filesystem::exists(root_ / "new"));
  EXPECT_FALSE(
      Run([&](auto callback) { return destination_.contentsOfDirectory("gone", queue_, callback, Value("context")); }))
      << "a failing call gives no result";
  EXPECT_FALSE(
      Run([&](auto callback) { return destination_.getBucketLocation(queue_, callback, Value("context")); }))
      << "no S3 client, no location";
}

// An SMB destination's first path component is the share: the client is
// made for the share, and the rest of the path is the folder on it. Shares
// of "local.test" are folders of this machine here.
TEST_F(DestinationURLOperations, AnSMBClientIsMadeForTheShare) {
  static std::string shares;
  static std::vector<std::string> clientURLs;
  shares = root_.path();
  FileTransferController::registerClassForScheme(
      "smb",
      [](const Url& url) {
        clientURLs.push_back(url.absoluteString());
        return LocalTransferController::initWithBaseURL(*Url::URLWithScheme("file", "localhost", shares + url.path()));
      },
      [](const std::string& host) { return host == "local.test"; });
  std::filesystem::create_directories(root_ / "Share/Backups/Mine/inside");
  destination_.setType(kDestinationTypeSMB);
  destination_.setHost("local.test");
  destination_.setPath("/Share/Backups/Mine");
  std::optional<Value> listing =
      Run([&](auto callback) { return destination_.contentsOfDirectory("", queue_, callback, Value("context")); });
  ASSERT_TRUE(listing && listing->isDictionary());
  EXPECT_EQ(listing->asDictionary().keys(), std::vector<std::string>{"inside"});
  ASSERT_EQ(clientURLs.size(), 1u);
  EXPECT_EQ(clientURLs[0], "smb://local.test/Share");
}

TEST_F(DestinationURLOperations, OneOperationAtATime) {
  bool called = false;
  ASSERT_TRUE(destination_.contentsOfDirectory(
      "", queue_, [&](DestinationURL&, const std::optional<Value>&, const Value&) { called = true; }, Value()));
  SystemLogCapture log;
  EXPECT_FALSE(destination_.createDirectory(
      "x", queue_, [](DestinationURL&, const std::optional<Value>&, const Value&) {}, Value()));
  EXPECT_TRUE(log.contains("createDirectory: Internal inconsistency"));
  EXPECT_FALSE(destination_.createDirectory("x", queue_, nullptr, Value())) << "no callback";
  ASSERT_TRUE(test::RunMainLoopUntil([&] { return called; }));
  EXPECT_FALSE(std::filesystem::exists(root_ / "x"));
}

TEST_F(DestinationURLOperations, CheckingADestinationGivesTheEnginesResults) {
  std::optional<Value> results =
      Run([&](auto callback) { return destination_.checkBackupDestination(queue_, callback, Value("context")); });
  ASSERT_TRUE(results && results->isDictionary());
  EXPECT_TRUE(results->asDictionary().contains("success"));
  EXPECT_FALSE(results->asDictionary().contains("directoryScanner")) << "an empty folder holds no backup";
}

}  // namespace
}  // namespace quorvel
