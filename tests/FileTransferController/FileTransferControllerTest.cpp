#include "FileTransferController/FileTransferController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "FileTransferController/LocalTransferController.h"
#include "FileTransferController/NetworkHost.h"
#include "FileTransferController/RemoteTransferController.h"
#include "FileTransferController/TransferTestSupport.h"
#include "foundation/DataTransforms.h"
#include "foundation/InternalInconsistency.h"

namespace quorvel {
namespace {

using namespace quorvel::test;

std::optional<Url> U(const std::string& text) { return Url::URLWithString(text); }

// ------------------------------------------------------------------ creation

TEST(TransferControllerRegistry, ChoosesTheClassByScheme) {
  auto local = FileTransferController::fileTransferControllerWithURL(*U("file://localhost/tmp"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->className(), "LocalTransferController");
  auto smb = FileTransferController::fileTransferControllerWithURL(*U("smb://server/Backups"));
  ASSERT_TRUE(smb);
  EXPECT_EQ(smb->className(), "SMBTransferController");
  auto afp = FileTransferController::fileTransferControllerWithURL(*U("afp://server/Backups/Mac/2009"));
  ASSERT_TRUE(afp);
  EXPECT_EQ(afp->className(), "AFPTransferController");
}

TEST(TransferControllerRegistry, UnknownOrDifferentlyCasedSchemesGetNothing) {
  EXPECT_FALSE(FileTransferController::fileTransferControllerWithURL(*U("gopher://server/x")));
  EXPECT_FALSE(FileTransferController::fileTransferControllerWithURL(*U("FILE://localhost/tmp")));
}

TEST(TransferControllerRegistry, HostMatchersTakePrecedenceOverTheCatchAll) {
  std::vector<std::string> chosen;
  FileTransferController::registerClassForScheme("qvtest", [&](const Url&) {
    chosen.push_back("any");
    return nullptr;
  });
  FileTransferController::registerClassForScheme(
      "qvtest",
      [&](const Url&) {
        chosen.push_back("special");
        return nullptr;
      },
      [](const std::string& host) { return host.size() >= 12 && host.substr(host.size() - 12) == ".example.org"; });
  FileTransferController::fileTransferControllerWithURL(*U("qvtest://a.example.org/x"));
  FileTransferController::fileTransferControllerWithURL(*U("qvtest://example.com/x"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"special", "any"}));
}

TEST(TransferControllerCreation, AbstractClassesRaise) {
  try {
    FileTransferController::initWithBaseURL(*U("file://localhost/tmp"));
    FAIL() << "no exception";
  } catch (const InternalInconsistency& e) {
    EXPECT_STREQ(e.what(), "FileTransferController is an abstract class");
  }
  try {
    StreamTransferController::initWithBaseURL(*U("file://localhost/tmp"));
    FAIL() << "no exception";
  } catch (const InternalInconsistency& e) {
    EXPECT_STREQ(e.what(), "StreamTransferController is an abstract class");
  }
}

TEST(TransferControllerCreation, InitialiserRefusesAnotherScheme) {
  EXPECT_FALSE(LocalTransferController::initWithBaseURL(*U("smb://server/share")));
  EXPECT_FALSE(SMBTransferController::initWithBaseURL(*U("file://localhost/share")));
  EXPECT_TRUE(LocalTransferController::initWithBaseURL(*U("file://localhost/tmp")));
}

TEST(TransferControllerCreation, HostInitialiserBuildsTheURLFromTheClassScheme) {
  auto controller = SMBTransferController::initWithHost("nas.example.com", 4455, "me@home", "p:w/d?", "Backups/Mac");
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->baseURL().scheme(), "smb");
  EXPECT_EQ(controller->baseURL().host(), "nas.example.com");
  EXPECT_EQ(controller->baseURL().port().value_or(0), 4455);
  EXPECT_EQ(controller->baseURL().user(), "me@home");
  EXPECT_EQ(controller->baseURL().passwordByReplacingPercentEscapes().value_or(""), "p:w/d?");
  EXPECT_EQ(controller->sharePoint(), "Backups");
  EXPECT_EQ(controller->subPath(), "Mac");
  // The URL builder refuses an empty host.
  EXPECT_FALSE(LocalTransferController::initWithHost("", 0, "", "", "/tmp"));
}

// ------------------------------------------------------------------ hosts

TEST(LocalHostTest, PrivateRangesLocalNamesAndThisMachineAreLocal) {
  for (const char* host : {"192.168.1.10", "10.1.2.3", "172.31.0.1", "172.16.0.0", "printer.local", "Mac.LOCAL",
                           "localhost", "127.0.0.1", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLocalHost(host)) << host;
  }
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_TRUE(IsLocalHost(name));
}

TEST(LocalHostTest, OtherAddressesAndNamesAreNot) {
  for (const char* host : {"172.32.0.1", "172.15.255.255", "192.169.0.1", "11.0.0.1", "198.51.100.7",
                           "example.com", "local", "mylocal", ""}) {
    EXPECT_FALSE(IsLocalHost(host)) << host;
  }
}

TEST(LocalHostTest, ControllersRememberWhetherTheirHostIsLocal) {
  EXPECT_TRUE(LocalTransferController::initWithBaseURL(*U("file://localhost/tmp"))->isLocalHost());
  EXPECT_TRUE(SMBTransferController::initWithBaseURL(*U("smb://192.168.1.10/share"))->isLocalHost());
  EXPECT_FALSE(SMBTransferController::initWithBaseURL(*U("smb://172.32.0.1/share"))->isLocalHost());
}

TEST(Reachability, LoopbackIsReachableAndUnknownNamesAreNot) {
  auto controller = LocalTransferController::initWithBaseURL(*U("file://localhost/tmp"));
  EXPECT_TRUE(controller->checkReachability());
  EXPECT_TRUE(controller->checkReachability());  // the probe is kept and asked again
  auto nowhere = SMBTransferController::initWithBaseURL(*U("smb://no-such-host.invalid/share"));
  EXPECT_FALSE(nowhere->checkReachability());
  EXPECT_FALSE(IsHostReachable(""));
}

// ------------------------------------------------------------------ paths

TEST(AbsolutePaths, JoinBaseAndRemotePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  } cases[] = {
      {"file://localhost/backups/", "a/b", "/backups/a/b"},
      {"file://localhost/backups", "a/b", "/backups/a/b"},
      {"file://localhost/backups", "/a", "/backups/a"},
      {"file://localhost/backups", "", "/backups"},
      {"file://localhost", "x", "/x"},
      {"file://localhost", "", "/"},
      {"file://localhost/", "", "/"},
  };
  for (const Case& c : cases) {
    auto controller = LocalTransferController::initWithBaseURL(*U(c.base));
    ASSERT_TRUE(controller) << c.base;
    EXPECT_EQ(controller->absolutePathForRemotePath(c.path), c.expected) << c.base << " + " << c.path;
  }
}

TEST(AbsolutePaths, AbsoluteURLDropsCredentialsAndTheFullOneKeepsThem) {
  auto controller = SMBTransferController::initWithBaseURL(*U("smb://me:s%3Acret@nas:4455/share/sub?x=1"));
  ASSERT_TRUE(controller);
  std::optional<Url> full = controller->fullAbsoluteURLForRemotePath("file name");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->user(), "me");
  EXPECT_EQ(full->passwordByReplacingPercentEscapes().value_or(""), "s:cret");
  EXPECT_EQ(full->host(), "nas");
  EXPECT_EQ(full->port().value_or(0), 4455);
  EXPECT_EQ(full->path(), "/share/sub/file name");
  EXPECT_EQ(full->query(), "x=1");

  auto local = LocalTransferController::initWithBaseURL(*U("file://localhost/base"));
  std::optional<Url> plain = local->absoluteURLForRemotePath("a b/c");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->hasUser());
  EXPECT_EQ(plain->path(), "/base/a b/c");
}

TEST(AbsolutePaths, AFileURLWithoutHostReachesNothing) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  auto controller = LocalTransferController::initWithBaseURL(*U("file://" + dir.path()));
  ASSERT_TRUE(controller);
  EXPECT_FALSE(controller->absoluteURLForRemotePath("f"));
  RecordingDelegate delegate;
  controller->setDelegate(&delegate);
  std::string notReachable = "\"f\" is not reachable";

  EXPECT_FALSE(controller->contentsOfDirectoryAtPath("f"));
  EXPECT_EQ(delegate.lastErrorText(), notReachable);
  EXPECT_FALSE(controller->createDirectoryAtPath("f"));
  EXPECT_EQ(delegate.lastErrorText(), notReachable);
  EXPECT_FALSE(controller->deleteFileAtPath("f"));
  EXPECT_EQ(delegate.lastErrorText(), notReachable);
  EXPECT_FALSE(controller->deleteDirectoryRecursivelyAtPath("f"));
  EXPECT_EQ(delegate.lastErrorText(), notReachable);
  EXPECT_FALSE(controller->downloadFileFromPathToData("f", std::uint64_t{1} << 30));
  EXPECT_EQ(delegate.lastErrorText(), notReachable);
  EXPECT_FALSE(controller->uploadFileFromData(DataFromString("y"), "f"));
  EXPECT_EQ(delegate.lastErrorText(), notReachable);
  EXPECT_FALSE(controller->movePath("f", "g"));
  EXPECT_EQ(delegate.lastErrorText(), "\"f\" or \"g\" are not reachable");
  EXPECT_FALSE(controller->copyPath("f", "g"));
  EXPECT_EQ(delegate.lastErrorText(), "\"f\" or \"g\" are not reachable");
  EXPECT_EQ(delegate.starts, 8);
  EXPECT_EQ(delegate.failures, 8);
  EXPECT_EQ(delegate.successes, 0);
  for (const Error& error : delegate.errors) {
    EXPECT_EQ(error.domain(), "FileTransferController");
    EXPECT_EQ(error.code(), -1);
  }
  EXPECT_EQ(ReadFile(dir / "f"), DataFromString("x"));
}

// ------------------------------------------------------------------ progress

TEST(Progress, TransferProgressIsNaNWithoutMaximumAndCappedAtOne) {
  auto controller = LocalTransferController::initWithBaseURL(*U("file://localhost/tmp"));
  RecordingDelegate delegate;
  controller->setDelegate(&delegate);
  EXPECT_TRUE(std::isnan(controller->transferProgress()));
  controller->setCurrentLength(10);  // ignored without a maximum
  EXPECT_EQ(controller->currentLength(), 0u);
  EXPECT_EQ(delegate.progressUpdates, 0);
  controller->setMaxLength(100);
  controller->setCurrentLength(25);
  EXPECT_FLOAT_EQ(controller->transferProgress(), 0.25f);
  controller->setCurrentLength(25);  // unchanged: no report
  EXPECT_EQ(delegate.progressUpdates, 1);
  controller->setCurrentLength(150);
  EXPECT_FLOAT_EQ(controller->transferProgress(), 1.0f);
  EXPECT_EQ(controller->transferSize(), 100u);
  controller->setMaxLength(50);
  EXPECT_EQ(controller->currentLength(), 0u);
}

// ------------------------------------------------------------------ payloads

class EncryptedPayloads : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = LocalController(dest.path());
    ASSERT_TRUE(controller);
    controller->setDelegate(&delegate);
    controller->setDigestComputation(true);
    controller->setEncryptionPassword(std::string("pa ss'word"));
  }

  // openssl's view of a stored file: its decryption into `out`.
  bool OpensslDecrypts(const std::string& stored, const std::string& out, const std::string& password) {
    return RunShell("openssl enc -d -aes-256-cbc -md md5 -nosalt -pass 'pass:" + password + "' -in '" + stored +
                    "' -out '" + out + "' 2>/dev/null") == 0;
  }

  TempDir source, dest, back;
  RecordingDelegate delegate;
  std::shared_ptr<LocalTransferController> controller;
};

TEST_F(EncryptedPayloads, StoredSizeDecryptionAndDigestsForEverySize) {
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 262144, 262145, 10000000};
  const std::string password = "pa ss'\"'\"'word";  // the shell spelling of pa ss'word
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string name = "plain-" + std::to_string(size);
    WriteFile(source / name, PseudoRandomData(size, static_cast<unsigned>(size)));
    std::string plainDigest = Md5sumOfFile(source / name);

    ASSERT_TRUE(controller->uploadFileFromPath(source / name, name + ".enc")) << delegate.lastErrorText();
    std::uint64_t expected = (size & ~static_cast<std::uint64_t>(15)) + 16;
    EXPECT_EQ(FileSize(dest / (name + ".enc")), expected);
    EXPECT_EQ(controller->lastTransferSize(), expected);
    EXPECT_EQ(Hex(controller->lastTransferDigestData()), plainDigest);
    EXPECT_EQ(controller->maxLength(), 0u);  // progress is reset after the transfer

    ASSERT_TRUE(OpensslDecrypts(dest / (name + ".enc"), back / (name + ".openssl"), password));
    EXPECT_EQ(Md5sumOfFile(back / (name + ".openssl")), plainDigest);

    ASSERT_TRUE(controller->downloadFileFromPath(name + ".enc", back / name)) << delegate.lastErrorText();
    EXPECT_EQ(Md5sumOfFile(back / name), plainDigest);
    EXPECT_EQ(Hex(controller->lastTransferDigestData()), plainDigest);
    EXPECT_EQ(controller->lastTransferSize(), expected);
  }
  EXPECT_EQ(delegate.failures, 0);
}

TEST_F(EncryptedPayloads, StoredBytesEqualTheWholeBufferCipher) {
  Data plain = PseudoRandomData(300000, 3);
  ASSERT_TRUE(controller->uploadFileFromData(plain, "x"));
  std::optional<Data> whole = DataTransforms::encryptAES256WithPassword(plain, "pa ss'word");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(ReadFile(dest / "x") == *whole);
  EXPECT_EQ(Hex(controller->lastTransferDigestData()), Hex(DataTransforms::md5Digest(plain)));
}

TEST_F(EncryptedPayloads, EmptyFileIsOneBlockWithTheDigestOfNothing) {
  WriteFile(source / "empty", "");
  ASSERT_TRUE(controller->uploadFileFromPath(source / "empty", "empty"));
  EXPECT_EQ(FileSize(dest / "empty"), 16u);
  EXPECT_EQ(Hex(controller->lastTransferDigestData()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(EncryptedPayloads, WrongPasswordFailsAtTheEndAndLeavesNoLocalFile) {
  Data plain = PseudoRandomData(600000, 11);
  ASSERT_TRUE(controller->uploadFileFromData(plain, "secret"));
  controller->setEncryptionPassword(std::string("wrong"));
  delegate = RecordingDelegate();
  EXPECT_FALSE(controller->downloadFileFromPath("secret", back / "secret"));
  EXPECT_NE(access((back / "secret").c_str(), F_OK), 0) << "partial file left behind";
  EXPECT_EQ(delegate.failures, 1);
  EXPECT_EQ(delegate.successes, 0);
  EXPECT_EQ(delegate.lastErrorText().rfind("Failed decrypting the downloaded data (wrong password or damaged file)", 0),
            0u)
      << delegate.lastErrorText();
  EXPECT_TRUE(controller->lastTransferFailedDecryption());
  // Every stored byte had arrived before the padding check failed.
  EXPECT_EQ(delegate.lastProgress, (600000u & ~15u) + 16u);
  EXPECT_FALSE(controller->lastTransferDigestData());
  EXPECT_FALSE(controller->downloadFileFromPathToData("secret", std::uint64_t{1} << 30));
}

TEST_F(EncryptedPayloads, TruncatedCiphertextFailsTheDownload) {
  ASSERT_TRUE(controller->uploadFileFromData(PseudoRandomData(1000), "t"));
  ASSERT_EQ(truncate((dest / "t").c_str(), 1000 - 8), 0);
  EXPECT_FALSE(controller->downloadFileFromPathToData("t", std::uint64_t{1} << 30));
}

TEST_F(EncryptedPayloads, AnEmptyPasswordMakesTheOpenFail) {
  controller->setEncryptionPassword(std::string());
  MemoryInputStream input(DataFromString("data"));
  EXPECT_FALSE(controller->openInputStream(input, true));
  EXPECT_EQ(input.streamStatus(), StreamStatus::NotOpen);
  MemoryOutputStream output;
  EXPECT_FALSE(controller->openOutputStream(output, true));
  // Protocol data is never encrypted, so the password does not matter there.
  EXPECT_TRUE(controller->openOutputStream(output, false));
  controller->closeOutputStream(output);
}

TEST_F(EncryptedPayloads, AnEncryptedReadNeedsMoreThan32Bytes) {
  MemoryInputStream input(PseudoRandomData(100));
  ASSERT_TRUE(controller->openInputStream(input, true));
  std::uint8_t buffer[64];
  EXPECT_EQ(controller->readFromInputStream(input, buffer, 32), -1);
  // One plain byte completes no block: the data counts as finished and the
  // padded last block comes out; plain bytes after it are refused.
  EXPECT_EQ(controller->readFromInputStream(input, buffer, 33), 16);
  EXPECT_EQ(controller->readFromInputStream(input, buffer, 64), -1);
  controller->closeInputStream(input);
}

TEST(PlainPayloads, DigestWithoutEncryptionAndNoDigestWhenOff) {
  TempDir dest;
  auto controller = LocalController(dest.path());
  Data plain = PseudoRandomData(777777, 5);
  ASSERT_TRUE(controller->uploadFileFromData(plain, "p"));
  EXPECT_FALSE(controller->lastTransferDigestData());  // digest computation is off
  EXPECT_TRUE(ReadFile(dest / "p") == plain);
  EXPECT_EQ(controller->lastTransferSize(), plain.size());

  controller->setDigestComputation(true);
  ASSERT_TRUE(controller->uploadFileFromData(plain, "p"));
  EXPECT_EQ(Hex(controller->lastTransferDigestData()), Hex(DataTransforms::md5Digest(plain)));
  ASSERT_TRUE(controller->downloadFileFromPathToNull("p"));
  EXPECT_EQ(Hex(controller->lastTransferDigestData()), Hex(DataTransforms::md5Digest(plain)));
  EXPECT_EQ(controller->lastTransferSize(), plain.size());
}

// ------------------------------------------------------------------ convenience transfers

class Convenience : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = LocalController(dest.path());
    controller->setDelegate(&delegate);
  }
  TempDir source, dest;
  RecordingDelegate delegate;
  std::shared_ptr<LocalTransferController> controller;
};

TEST_F(Convenience, BytesAndBufferRoundTrip) {
  Data plain = PseudoRandomData(70000, 9);
  ASSERT_TRUE(controller->uploadFileFromBytes(plain.data(), plain.size(), "bytes"));
  EXPECT_TRUE(ReadFile(dest / "bytes") == plain);

  Data buffer(100000, 0xEE);
  EXPECT_EQ(controller->downloadFileFromPathToBuffer("bytes", buffer.data(), buffer.size()), 70000);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
  EXPECT_EQ(buffer[70000], 0xEE);

  EXPECT_FALSE(controller->uploadFileFromBytes(nullptr, 10, "nothing"));
  EXPECT_EQ(controller->downloadFileFromPathToBuffer("bytes", nullptr, 10), -1);
}

TEST_F(Convenience, BufferTooSmallFailsInsteadOfLooping) {
  Data plain = PseudoRandomData(5000, 2);
  ASSERT_TRUE(controller->uploadFileFromData(plain, "big"));
  Data buffer(4096);
  EXPECT_EQ(controller->downloadFileFromPathToBuffer("big", buffer.data(), buffer.size()), -1);
  // The stored size alone tells that it cannot fit: nothing is read.
  ASSERT_FALSE(delegate.errors.empty());
  EXPECT_EQ(delegate.errors.back().code(), EFBIG) << delegate.lastErrorText();
  // Exactly the capacity fits.
  Data exact(5000);
  EXPECT_EQ(controller->downloadFileFromPathToBuffer("big", exact.data(), exact.size()), 5000);
}

TEST_F(Convenience, EncryptedBytesAndBuffer) {
  controller->setEncryptionPassword(std::string("k"));
  Data plain = PseudoRandomData(1000, 4);
  ASSERT_TRUE(controller->uploadFileFromBytes(plain.data(), plain.size(), "e"));
  EXPECT_EQ(FileSize(dest / "e"), 1008u);
  Data buffer(1000);
  EXPECT_EQ(controller->downloadFileFromPathToBuffer("e", buffer.data(), buffer.size()), 1000);
  EXPECT_TRUE(buffer == plain);
}

TEST_F(Convenience, UploadFollowsSymbolicLinksToTheirTarget) {
  WriteFile(source / "real", "contents");
  ASSERT_EQ(symlink("real", (source / "link1").c_str()), 0);
  ASSERT_EQ(symlink((source / "link1").c_str(), (source / "link2").c_str()), 0);
  ASSERT_TRUE(controller->uploadFileFromPath(source.path() + "/./sub/../link2", "copy"));
  EXPECT_EQ(ReadFile(dest / "copy"), DataFromString("contents"));
  struct stat st;
  ASSERT_EQ(lstat((dest / "copy").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Convenience, UploadFailsOnALinkCycleAndOnAMissingFile) {
  ASSERT_EQ(symlink("b", (source / "a").c_str()), 0);
  ASSERT_EQ(symlink("a", (source / "b").c_str()), 0);
  EXPECT_FALSE(controller->uploadFileFromPath(source / "a", "cycle"));
  EXPECT_NE(access((dest / "cycle").c_str(), F_OK), 0);
  EXPECT_FALSE(controller->uploadFileFromPath(source / "missing", "missing"));
  EXPECT_EQ(delegate.failures, 2);
}

TEST_F(Convenience, DownloadOfAMissingFileLeavesNoFile) {
  EXPECT_FALSE(controller->downloadFileFromPath("missing", source / "out"));
  EXPECT_NE(access((source / "out").c_str(), F_OK), 0);
}

TEST_F(Convenience, ExpectedLengthFollowsThePassword) {
  EXPECT_EQ(controller->expectedUploadLength(17), 17u);
  controller->setEncryptionPassword(std::string("x"));
  EXPECT_EQ(controller->expectedUploadLength(0), 16u);
  EXPECT_EQ(controller->expectedUploadLength(16), 32u);
  EXPECT_EQ(controller->expectedUploadLength(17), 32u);
}

TEST_F(Convenience, ProgressIsReportedAgainstTheStoredLength) {
  controller->setEncryptionPassword(std::string("x"));
  WriteFile(source / "f", PseudoRandomData(600000));
  ASSERT_TRUE(controller->uploadFileFromPath(source / "f", "f"));
  EXPECT_EQ(delegate.lastProgressMax, 600016u);
  EXPECT_EQ(delegate.lastProgress, 600016u);
  EXPECT_GE(delegate.progressUpdates, 3);
  EXPECT_EQ(delegate.starts, 1);
  EXPECT_EQ(delegate.successes, 1);
}

}  // namespace
}  // namespace quorvel
