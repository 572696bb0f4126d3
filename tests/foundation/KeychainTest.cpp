#include "foundation/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "foundation/KeychainBehaviour.h"
#include "foundation/SystemLog.h"
#include "support/TestSupport.h"

namespace quorvel {
namespace {

// A fresh file store per test, in a folder that does not exist yet.
struct FileStoreMaker {
  static std::unique_ptr<KeychainStore> make(std::string*) {
    static test::TempDir* dir = new test::TempDir;
    static int counter = 0;
    return CreateFileKeychainStore(dir->path() + "/store" + std::to_string(++counter) + "/Keychain");
  }
};

}  // namespace

namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(FileStore, KeychainBehaviour, FileStoreMaker);
}

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(KeychainFileStore, IsCreatedPrivateInAPrivateFolderOnFirstAddition) {
  test::TempDir dir;
  const std::string path = dir / "Settings/Keychain";
  Keychain keychain(CreateFileKeychainStore(path));
  {
    SystemLogCapture log;
    EXPECT_FALSE(keychain.genericPasswordForService("s", "a"));
    EXPECT_TRUE(keychain.removeGenericPasswordForService("s", "a"));
    EXPECT_TRUE(log.lines().empty()) << "a store never written holds nothing, quietly";
  }
  EXPECT_EQ(ModeOf(dir / "Settings"), 0u) << "looking up must not create anything";
  ASSERT_TRUE(keychain.addGenericPassword("pw", "s", "a"));
  EXPECT_EQ(ModeOf(dir / "Settings"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(keychain.addGenericPassword("pw2", "s2", "a"));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(KeychainFileStore, TwoKeychainsOnOneFileSeeEachOthersChanges) {
  test::TempDir dir;
  Keychain first(CreateFileKeychainStore(dir / "Keychain"));
  Keychain second(CreateFileKeychainStore(dir / "Keychain"));
  ASSERT_TRUE(first.addGenericPassword("one", "s", "a"));
  EXPECT_EQ(second.genericPasswordForService("s", "a"), "one");
  EXPECT_TRUE(second.addGenericPassword("two", "s", "a"));  // a duplicate for the second as well
  EXPECT_TRUE(second.removeGenericPasswordForService("s", "a"));
  EXPECT_FALSE(first.genericPasswordForService("s", "a"));
}

TEST(KeychainFileStore, ConcurrentChangesThroughSeparateStoresAreNotLost) {
  // Separate store objects share no mutex, so only the file lock keeps their
  // read-modify-write cycles apart (as between two processes).
  test::TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&dir, t] {
      Keychain keychain(CreateFileKeychainStore(dir / "Keychain"));
      for (int i = 0; i < 15; ++i)
        keychain.addGenericPassword("pw" + std::to_string(i), "service", std::to_string(t) + "/" + std::to_string(i));
    });
  for (auto& thread : threads) thread.join();
  Keychain keychain(CreateFileKeychainStore(dir / "Keychain"));
  int found = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 15; ++i)
      found += keychain.genericPasswordForService("service", std::to_string(t) + "/" + std::to_string(i)) ==
               "pw" + std::to_string(i);
  EXPECT_EQ(found, 60);
}

TEST(KeychainFileStore, StoreFailuresAreLoggedInTheirFixedFormsWithoutThePassword) {
  test::TempDir dir;
  test::WriteFile(dir / "Keychain", std::string("G\tbroken line\n"));
  Keychain keychain(CreateFileKeychainStore(dir / "Keychain"));
  SystemLogCapture log;

  EXPECT_FALSE(keychain.genericPasswordForService("svc", "acct"));
  EXPECT_FALSE(keychain.addGenericPassword("TopSecret1", "svc", "acct"));
  EXPECT_FALSE(keychain.removeGenericPasswordForService("svc", "acct"));
  Url url = *Url::URLWithString("ftp://jane:TopSecret2@example.com:21/dir");
  EXPECT_FALSE(keychain.addPasswordForURL(url));
  EXPECT_FALSE(keychain.removePasswordForURL(url));
  Url bare = *Url::URLWithString("ftp://jane@example.com:21/dir");
  EXPECT_EQ(keychain.URLWithPasswordForURL(bare), bare);

  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
  const std::string damaged = "(error -26275: \"The keychain file \"" + dir / "Keychain" + "\" is damaged (line 1).\")";
  EXPECT_EQ(lines[0], "genericPasswordForService: Failed retrieving generic password for \"svc\" @ \"acct\" " + damaged);
  EXPECT_EQ(lines[1], "addGenericPassword: Failed adding generic password for \"svc\" @ \"acct\" " + damaged);
  EXPECT_EQ(lines[2],
            "removeGenericPasswordForService: Failed deleting generic password for \"svc\" @ \"acct\" " + damaged);
  EXPECT_EQ(lines[3], "addPasswordForURL: Failed adding Internet password for \"jane@example.com/dir\" " + damaged);
  EXPECT_EQ(lines[4], "removePasswordForURL: Failed deleting Internet password for \"jane@example.com/dir\" " + damaged);
  EXPECT_EQ(lines[5],
            "URLWithPasswordForURL: Failed retrieving Internet password for \"jane@example.com/dir\" " + damaged);
  for (const auto& line : lines) EXPECT_EQ(line.find("TopSecret"), std::string::npos) << line;
}

TEST(KeychainFileStore, AFolderThatCannotBeMadeFailsTheAdditionWithTheSystemsReason) {
  test::TempDir dir;
  test::WriteFile(dir / "file", std::string("not a folder"));
  Keychain keychain(CreateFileKeychainStore(dir / "file/Keychain"));
  SystemLogCapture log;
  EXPECT_FALSE(keychain.addGenericPassword("pw", "svc", "acct"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("(error -36: "), std::string::npos) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("Not a directory"), std::string::npos) << log.lines()[0];
  log.clear();
  EXPECT_FALSE(keychain.genericPasswordForService("svc", "acct"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Failed retrieving generic password"), std::string::npos) << log.lines()[0];
}

TEST(KeychainFileStore, KeepsAnyBytesInEveryField) {
  test::TempDir dir;
  Keychain keychain(CreateFileKeychainStore(dir / "Keychain"));
  const std::string odd = "tab\there\nline\r%25%%";
  ASSERT_TRUE(keychain.addGenericPassword(odd, odd, odd));
  ASSERT_TRUE(keychain.addGenericPassword("plain", "s", "a"));
  Keychain reread(CreateFileKeychainStore(dir / "Keychain"));
  EXPECT_EQ(reread.genericPasswordForService(odd, odd), odd);
  EXPECT_EQ(reread.genericPasswordForService("s", "a"), "plain");
}

// ---------------------------------------------------------------- keys and the shared instance

TEST(KeychainKeys, ProtocolCodesFollowTheScheme) {
  EXPECT_EQ(KeychainProtocolForScheme("afp"), FourCharCode("afp "));
  EXPECT_EQ(KeychainProtocolForScheme("SMB"), FourCharCode("smb "));
  EXPECT_EQ(KeychainProtocolForScheme("http"), FourCharCode("http"));
  EXPECT_EQ(KeychainProtocolForScheme("Https"), FourCharCode("htps"));
  EXPECT_EQ(KeychainProtocolForScheme("ftp"), FourCharCode("ftp "));
  EXPECT_EQ(KeychainProtocolForScheme("ftps"), FourCharCode("ftps"));
  EXPECT_EQ(KeychainProtocolForScheme("ssh"), FourCharCode("ssh "));
  EXPECT_EQ(KeychainProtocolForScheme("sftp"), kKeychainProtocolAny);
  EXPECT_EQ(KeychainProtocolForScheme("file"), kKeychainProtocolAny);
  EXPECT_EQ(KeychainProtocolForScheme("s3"), kKeychainProtocolAny);
  EXPECT_EQ(FourCharCodeString(FourCharCode("dflt")), "dflt");
  EXPECT_EQ(FourCharCode("ftp "), 0x66747020u);
}

TEST(KeychainKeys, AUrlsKeyIsItsDecodedComponents) {
  auto url = Url::URLWithScheme("https", "a b@c", "pw", "dav.example.com", 8443, "/my files/");
  ASSERT_TRUE(url);
  KeychainItemKey key = KeychainItemKey::forURL(*url);
  EXPECT_EQ(key.kind, KeychainItemKey::Kind::Internet);
  EXPECT_EQ(key.server, "dav.example.com");
  EXPECT_EQ(key.account, "a b@c");
  EXPECT_EQ(key.path, "/my files");
  EXPECT_EQ(key.port, 8443);
  EXPECT_EQ(key.protocol, kKeychainProtocolHTTPS);
  EXPECT_EQ(key.authenticationType, kKeychainAuthenticationDefault);
}

class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvironmentOverride() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(KeychainShared, FileStoreLivesInTheSettingsFolder) {
  {
    EnvironmentOverride home("QUORVEL_HOME", "/q");
    EnvironmentOverride data("XDG_DATA_HOME", "/x");
    EXPECT_EQ(Keychain::defaultFileStorePath(), "/q/Keychain");
  }
  {
    EnvironmentOverride home("QUORVEL_HOME", nullptr);
    EnvironmentOverride data("XDG_DATA_HOME", "/x");
    EXPECT_EQ(Keychain::defaultFileStorePath(), "/x/Quorvel Varid/Keychain");
  }
  {
    EnvironmentOverride home("QUORVEL_HOME", "");
    EnvironmentOverride data("XDG_DATA_HOME", nullptr);
    EnvironmentOverride user("HOME", "/home/someone");
    EXPECT_EQ(Keychain::defaultFileStorePath(), "/home/someone/.local/share/Quorvel Varid/Keychain");
  }
}

TEST(KeychainShared, TheSharedInstanceIsTheFileStoreWhenAskedFor) {
  test::TempDir dir;
  EnvironmentOverride choice("QUORVEL_KEYCHAIN", "file");
  EnvironmentOverride home("QUORVEL_HOME", dir.path().c_str());
  Keychain& shared = Keychain::sharedKeychain();
  EXPECT_EQ(&shared, &Keychain::sharedKeychain());
  EXPECT_EQ(shared.store().name(), "file");
  ASSERT_TRUE(shared.addGenericPassword("pw", "Quorvel shared test", "a"));
  EXPECT_EQ(ModeOf(dir / "Keychain"), 0600u);
  EXPECT_TRUE(shared.removeGenericPasswordForService("Quorvel shared test", "a"));
}

}  // namespace
}  // namespace quorvel
