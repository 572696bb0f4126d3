// The destination commands' front end in process: how the command line
// becomes controller settings and command arguments, where passwords come
// from, the incompressible-extension list and the --json results.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cli/CommandLine.h"
#include "app/cli/DestinationCommand.h"
#include "model/IncompressibleExtensions.h"
#include "app/cli/PasswordSource.h"
#include "engine/BackupController.h"
#include "foundation/Predicate.h"
#include "snapshot/DirectoryScanner.h"
#include "support/TestSupport.h"

namespace quorvel {
namespace {

using test::TempDir;
using test::WriteFile;

// Parses "quorvel WORD ARGS..."; *status receives the exit status of a
// refused command line.
std::optional<DestinationCommandOptions> Parse(int command, std::vector<std::string> arguments,
                                               int* status = nullptr) {
  arguments.insert(arguments.begin(), CommandWord(command));
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  int ignored = -1;
  return ParseDestinationCommand(command, static_cast<int>(argv.size()), argv.data(), status ? status : &ignored);
}

int UsageStatus(int command, std::vector<std::string> arguments) {
  int status = -1;
  std::optional<DestinationCommandOptions> options = Parse(command, std::move(arguments), &status);
  return options ? 0 : status;
}

std::string Cwd() { return std::filesystem::current_path().string(); }

// The controller as the command line would set it up.
std::shared_ptr<RemoteBackupController> Configured(const DestinationCommandOptions& options,
                                                   const std::vector<std::string>& extensions = {"zip"},
                                                   std::optional<std::string> password = std::nullopt) {
  std::shared_ptr<RemoteBackupController> controller = RemoteBackupController::create();
  std::optional<Url> url = DestinationURLFromArgument(options.destination);
  EXPECT_TRUE(url);
  ConfigureController(*controller, options, *url, extensions, password);
  return controller;
}

bool Excludes(const PredicatePtr& predicate, const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  return predicate && predicate->evaluateWithObject(Value(), Dictionary{{"PATH", path}, {"NAME", name}});
}

// ---- Options to settings and arguments --------------------------------------

TEST(DestinationCommandOptions, BackupDefaultsBecomeTheControllerSettings) {
  auto options = Parse(BackupCommandPerformBackup, {"src", "backups/target"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->maxRetries, 6u);
  EXPECT_FALSE(options->json);
  auto controller = Configured(*options, {"zip", "jpg"});
  EXPECT_EQ(controller->sourceDirectoryPath(), Cwd() + "/src");
  ASSERT_TRUE(controller->destinationURL());
  EXPECT_EQ(controller->destinationURL()->absoluteString(), "file://localhost" + Cwd() + "/backups/target");
  EXPECT_EQ(controller->maximumSegmentSize(), 50u);
  EXPECT_EQ(controller->maximumSimultaneousSegments(), 4u);
  EXPECT_TRUE(controller->computeFileDigests());
  EXPECT_FALSE(controller->preserveDSStoreFiles());
  EXPECT_EQ(controller->incompressibleExtensions(), (std::vector<std::string>{"zip", "jpg"}));
  EXPECT_EQ(controller->encryptionPassword(), std::nullopt);
  EXPECT_EQ(controller->exclusionPredicate(), nullptr);

  // What re-creating the backup from its destination needs (the engine adds
  // "quorvel.uuid").
  Dictionary arguments = DestinationCommandArguments(*options);
  EXPECT_EQ(arguments, (Dictionary{{"reportHiddenItems", false},
                                   {"scannerUserInfo", Dictionary{{"quorvel.sourceDirectoryPath", Cwd() + "/src"},
                                                                  {"quorvel.computeFileDigests", true},
                                                                  {"quorvel.preserveDSStoreFiles", false},
                                                                  {"quorvel.extraExcludedPaths", Array{}},
                                                                  {"quorvel.maximumSegmentSize", std::uint64_t{50}}}}}));
}

TEST(DestinationCommandOptions, EveryBackupOptionReachesItsSetting) {
  auto options = Parse(BackupCommandPerformBackup,
                       {"/data/src", "sftp://backup@example.org:2222/srv/b", "--segment-size", "8", "--parallel",
                        "2", "--no-digests", "--preserve-ds-store", "--exclude", "Cache", "--exclude", "docs/old",
                        "--archive-rewrite", "100", "--server-password-env", "SERVER_PW", "--remember-server-password",
                        "--report-hidden", "--max-retries", "3", "--json", "--password-env", "QV_PASSWORD", "--pre",
                        "/bin/true", "--post-success", "/bin/echo", "--post-failure", "/bin/false"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->maxRetries, 3u);
  EXPECT_TRUE(options->json);
  EXPECT_EQ(options->password.environmentVariable, "QV_PASSWORD");
  EXPECT_EQ(options->serverPassword.environmentVariable, "SERVER_PW");
  EXPECT_TRUE(options->rememberServerPassword);
  auto controller = Configured(*options, {}, std::string("s3cret"));
  EXPECT_EQ(controller->archiveRewritePercent(), 100u);
  EXPECT_EQ(controller->sourceDirectoryPath(), "/data/src");
  // "sftp" is the common name of the "ssh" destinations.
  EXPECT_EQ(controller->destinationURL()->absoluteString(), "ssh://backup@example.org:2222/srv/b");
  EXPECT_EQ(controller->maximumSegmentSize(), 8u);
  EXPECT_EQ(controller->maximumSimultaneousSegments(), 2u);
  EXPECT_FALSE(controller->computeFileDigests());
  EXPECT_TRUE(controller->preserveDSStoreFiles());
  EXPECT_EQ(controller->encryptionPassword(), "s3cret");
  PredicatePtr exclusion = controller->exclusionPredicate();
  EXPECT_TRUE(Excludes(exclusion, "cache"));
  EXPECT_TRUE(Excludes(exclusion, "Docs/Old"));
  EXPECT_FALSE(Excludes(exclusion, "docs"));
  EXPECT_FALSE(Excludes(exclusion, "docs/old/file"));  // the scanner does not descend into it

  Dictionary arguments = DestinationCommandArguments(*options);
  EXPECT_EQ(arguments, (Dictionary{{"reportHiddenItems", true},
                                   {"preExecutable", "/bin/true"},
                                   {"successPostExecutable", "/bin/echo"},
                                   {"failurePostExecutable", "/bin/false"},
                                   {"scannerUserInfo", Dictionary{{"quorvel.sourceDirectoryPath", "/data/src"},
                                                                  {"quorvel.computeFileDigests", false},
                                                                  {"quorvel.preserveDSStoreFiles", true},
                                                                  {"quorvel.extraExcludedPaths", Array{"Cache", "docs/old"}},
                                                                  {"quorvel.maximumSegmentSize", std::uint64_t{8}}}}}));
}

TEST(DestinationCommandOptions, RestoreArgumentsNameTargetPathsAndFlags) {
  auto options = Parse(BackupCommandRestoreBackup, {"/mnt/backup", "--to", "out", "docs/a.txt", "/photos/",
                                                    "./music", "--erase", "--skip-verification", "--parallel", "8"});
  ASSERT_TRUE(options);
  Dictionary arguments = DestinationCommandArguments(*options);
  EXPECT_EQ(arguments, (Dictionary{{"reportHiddenItems", false},
                                   {"destinationPath", Cwd() + "/out"},
                                   {"eraseDestination", true},
                                   {"skipVerification", true},
                                   {"restorePaths", Array{"docs/a.txt", "photos", "music"}}}));
  auto controller = Configured(*options);
  EXPECT_EQ(controller->maximumSimultaneousSegments(), 8u);
  EXPECT_EQ(controller->sourceDirectoryPath(), "");  // restore reads no source
  EXPECT_EQ(controller->exclusionPredicate(), nullptr);

  // Without paths, or with the root among them: the whole backup.
  auto whole = Parse(BackupCommandRestoreBackup, {"/mnt/backup", "--to", "/tmp/r"});
  ASSERT_TRUE(whole);
  Dictionary wholeArguments = DestinationCommandArguments(*whole);
  EXPECT_FALSE(wholeArguments.contains("restorePaths"));
  EXPECT_EQ(wholeArguments.get("eraseDestination"), Value(false));
  EXPECT_EQ(wholeArguments.get("skipVerification"), Value(false));
  auto root = Parse(BackupCommandRestoreBackup, {"/mnt/backup", "--to", "/tmp/r", "docs", "/"});
  ASSERT_TRUE(root);
  EXPECT_FALSE(DestinationCommandArguments(*root).contains("restorePaths"));
}

TEST(DestinationCommandOptions, OtherCommandsTakeOnlyTheirOwnSettings) {
  auto remove = Parse(BackupCommandDeleteBackup, {"ftp://u@h/b", "--destination-too"});
  ASSERT_TRUE(remove);
  EXPECT_EQ(DestinationCommandArguments(*remove),
            (Dictionary{{"reportHiddenItems", false}, {"deleteDestination", true}}));
  auto keep = Parse(BackupCommandDeleteBackup, {"ftp://u@h/b"});
  ASSERT_TRUE(keep);
  EXPECT_EQ(DestinationCommandArguments(*keep).get("deleteDestination"), Value(false));

  auto prune = Parse(BackupCommandPruneDestination, {"/src", "/dst"});
  ASSERT_TRUE(prune);
  auto pruneController = Configured(*prune);
  EXPECT_EQ(pruneController->sourceDirectoryPath(), "/src");
  EXPECT_EQ(pruneController->exclusionPredicate(), nullptr);

  auto testRun = Parse(BackupCommandTestBackup, {"/src", "/dst", "--exclude", "tmp", "--report-hidden"});
  ASSERT_TRUE(testRun);
  auto testController = Configured(*testRun);
  EXPECT_TRUE(Excludes(testController->exclusionPredicate(), "TMP"));
  EXPECT_EQ(DestinationCommandArguments(*testRun).get("reportHiddenItems"), Value(true));

  for (int command : {BackupCommandCheckDestination, BackupCommandVerifyBackup}) {
    auto options = Parse(command, {"/dst"});
    ASSERT_TRUE(options) << command;
    auto controller = Configured(*options);
    EXPECT_EQ(controller->sourceDirectoryPath(), "");
    EXPECT_EQ(controller->destinationURL()->absoluteString(), "file://localhost/dst");
    EXPECT_EQ(DestinationCommandArguments(*options), (Dictionary{{"reportHiddenItems", false}}));
  }
}

TEST(DestinationCommandOptions, UsageErrorsAreRefusedWithStatusTwo) {
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup, {"src"}), 2);                  // no destination
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup, {"src", "dst", "extra"}), 2);  // one argument too many
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup, {"src", "dst", "--segment-size", "0"}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup, {"src", "dst", "--segment-size", "129"}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup, {"src", "dst", "--segment-size", "ten"}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup, {"src", "dst", "--parallel", "0"}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup, {"src", "dst", "--max-retries", "-1"}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup,
                        {"src", "dst", "--password-env", "A", "--password-file", "/tmp/p"}),
            2);
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup, {"src", "http://bad host/x"}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandPerformBackup, {"src", "dst", "--password", "secret"}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandRestoreBackup, {"dst"}), 2);  // --to is required
  EXPECT_EQ(UsageStatus(BackupCommandRestoreBackup, {"dst", "--to", "x", "--segment-size", "5"}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandCheckDestination, {"dst", "--exclude", "x"}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandDeleteBackup, {}), 2);
  EXPECT_EQ(UsageStatus(BackupCommandCheckDestination, {"--help"}), 0);
  EXPECT_EQ(UsageStatus(BackupCommandCheckDestination, {"dst"}), 0);
}

TEST(DestinationCommandOptions, DestinationsArePathsOrUrls) {
  EXPECT_EQ(DestinationURLFromArgument("rel/dir")->absoluteString(), "file://localhost" + Cwd() + "/rel/dir");
  EXPECT_EQ(DestinationURLFromArgument("/abs/../dir")->absoluteString(), "file://localhost/dir");
  EXPECT_EQ(DestinationURLFromArgument("/with space")->path(), "/with space");
  EXPECT_EQ(DestinationURLFromArgument("odd:name")->absoluteString(), "file://localhost" + Cwd() + "/odd:name");
  // File URLs name this machine as the local transfer client expects.
  EXPECT_EQ(DestinationURLFromArgument("file:///srv/backup")->absoluteString(), "file://localhost/srv/backup");
  for (const char* url : {"file://localhost/srv/backup", "smb://user@nas/share/b", "afp://mac.local/Backups",
                          "ftp://u@ftp.example.org/b", "ftps://u@ftp.example.org:990/b", "ssh://u@host/~/b",
                          "https://dav.example.org/remote.php/dav/b", "s3://bucket.s3.example.org/prefix"}) {
    std::optional<Url> parsed = DestinationURLFromArgument(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(parsed->absoluteString(), url);
  }
  EXPECT_EQ(DestinationURLFromArgument("sftp://u@host:2222/~/b")->absoluteString(), "ssh://u@host:2222/~/b");
  EXPECT_FALSE(DestinationURLFromArgument(""));
  EXPECT_FALSE(DestinationURLFromArgument("https://bad host/"));
}

// Where a server password comes from, case by case, with a file credential
// store of its own.
TEST(DestinationCommandOptions, TheServerPasswordComesFromTheOptionsTheURLOrTheStore) {
  test::TempDir scratch;
  Keychain keychain(CreateFileKeychainStore(scratch / "Keychain"));
  auto url = [](const char* text) { return *DestinationURLFromArgument(text); };
  auto resolve = [&](const char* destination, std::vector<std::string> arguments, std::string* error) {
    arguments.insert(arguments.begin(), destination);
    auto options = Parse(BackupCommandCheckDestination, arguments);
    EXPECT_TRUE(options) << destination;
    return DestinationWithServerPassword(*options, url(destination), keychain, error);
  };
  std::string error;
  ::setenv("QV_SERVER_PW", "from env", 1);
  std::optional<Url> given = resolve("smb://me@nas/share/b", {"--server-password-env", "QV_SERVER_PW",
                                                              "--remember-server-password"}, &error);
  ASSERT_TRUE(given) << error;
  EXPECT_EQ(given->passwordByReplacingPercentEscapes(), "from env");
  EXPECT_EQ(::getenv("QV_SERVER_PW"), nullptr) << "read once, then removed";
  // Kept: a later command without options finds it.
  std::optional<Url> stored = resolve("smb://me@nas/share/b", {}, &error);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->passwordByReplacingPercentEscapes(), "from env");
  // In the URL it is used as it is (a warning goes to standard error).
  EXPECT_EQ(resolve("smb://me:typed@nas/share/b", {}, &error)->passwordByReplacingPercentEscapes(), "typed");
  // Nothing to add without a user, or for a local folder.
  EXPECT_FALSE(resolve("smb://nas/share/b", {}, &error)->hasPassword());
  WriteFile(scratch / "pw", "x\n");
  EXPECT_FALSE(resolve("smb://nas/share/b", {"--server-password-file", scratch / "pw"}, &error));
  EXPECT_NE(error.find("needs a user name"), std::string::npos) << error;
  EXPECT_FALSE(resolve("/srv/b", {"--server-password-file", scratch / "pw"}, &error));
  EXPECT_FALSE(resolve("smb://me@nas/share/b", {"--server-password-env", "QV_UNSET_VARIABLE"}, &error));
  EXPECT_NE(error.find("(--server-password-env) is not set"), std::string::npos) << error;
}

// "s3://BUCKET/PATH" becomes the S3 client's URL on the endpoint; its keys
// come from the URL, the options or the AWS variables.
TEST(DestinationCommandOptions, S3DestinationsTakeTheEndpointAndTheKeys) {
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  struct {
    const char* destination;
    const char* endpoint;
    const char* url;  // empty: refused
  } const cases[] = {
      {"s3://KEY@bucket/backups/mine", "", "https://KEY@s3.amazonaws.com/bucket/backups/mine"},
      {"s3://KEY@bucket", "https://s3.eu-west-1.amazonaws.com", "https://KEY@s3.eu-west-1.amazonaws.com/bucket"},
      {"s3://KEY@bucket/b?signature=2", "http://127.0.0.1:9000", "http://KEY@127.0.0.1:9000/bucket/b?s3=1&signature=2"},
      {"s3://bucket/b", "http://127.0.0.1:9000/", "http://127.0.0.1:9000/bucket/b?s3=1"},
      {"s3://KEY@bucket/b", "ftp://host", ""},
      {"s3://KEY@bucket/b", "http://host/path", ""},
      {"https://dav.example.org/b", "", "https://dav.example.org/b"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.destination);
    std::string error;
    std::optional<Url> url = S3DestinationFromArgument(*DestinationURLFromArgument(entry.destination), entry.endpoint,
                                                       &error);
    if (*entry.url == '\0') {
      EXPECT_FALSE(url);
      EXPECT_NE(error.find("--s3-endpoint"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(url) << error;
    EXPECT_EQ(url->absoluteString(), entry.url);
  }
  ::setenv("AWS_ACCESS_KEY_ID", "FROMENV", 1);
  std::string error;
  EXPECT_EQ(S3DestinationFromArgument(*DestinationURLFromArgument("s3://bucket"), "", &error)->user(), "FROMENV");
  ::unsetenv("AWS_ACCESS_KEY_ID");

  test::TempDir scratch;
  Keychain keychain(CreateFileKeychainStore(scratch / "Keychain"));
  DestinationCommandOptions options;
  const Url withKey = *Url::URLWithString("https://KEY@s3.amazonaws.com/bucket/b");
  EXPECT_FALSE(DestinationWithServerCredentials(options, withKey, keychain, &error));
  EXPECT_NE(error.find("needs an access key ID"), std::string::npos) << error;
  EXPECT_FALSE(
      DestinationWithServerCredentials(options, *Url::URLWithString("https://s3.amazonaws.com/b"), keychain, &error));
  ::setenv("AWS_SECRET_ACCESS_KEY", "secret/key+1", 1);
  std::optional<Url> withSecret = DestinationWithServerCredentials(options, withKey, keychain, &error);
  ASSERT_TRUE(withSecret) << error;
  EXPECT_EQ(withSecret->passwordByReplacingPercentEscapes(), "secret/key+1");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::setenv("QV_S3_SECRET", "from option", 1);
  options.serverPassword.environmentVariable = "QV_S3_SECRET";
  withSecret = DestinationWithServerCredentials(options, withKey, keychain, &error);
  ASSERT_TRUE(withSecret) << error;
  EXPECT_EQ(withSecret->passwordByReplacingPercentEscapes(), "from option");
}

TEST(DestinationCommandOptions, CommandWordsMatchTheEngineCommands) {
  EXPECT_EQ(CommandWord(BackupCommandCheckDestination), "check");
  EXPECT_EQ(CommandWord(BackupCommandPruneDestination), "prune");
  EXPECT_EQ(CommandWord(BackupCommandTestBackup), "test");
  EXPECT_EQ(CommandWord(BackupCommandPerformBackup), "backup");
  EXPECT_EQ(CommandWord(BackupCommandVerifyBackup), "verify");
  EXPECT_EQ(CommandWord(BackupCommandRestoreBackup), "restore");
  EXPECT_EQ(CommandWord(BackupCommandDeleteBackup), "delete");
  EXPECT_EQ(CommandWord(BackupCommandCheckSource), "");
}

// ---- Password sources ---------------------------------------------------------

TEST(PasswordSource, EnvironmentVariable) {
  std::string error;
  ::setenv("QV_TEST_PASSWORD", "pass word", 1);
  EXPECT_EQ(PasswordFromOptions({"QV_TEST_PASSWORD", ""}, &error), "pass word");
  EXPECT_EQ(std::getenv("QV_TEST_PASSWORD"), nullptr) << "read once, then gone from the environment";
  ::setenv("QV_TEST_PASSWORD", "", 1);
  EXPECT_EQ(PasswordFromOptions({"QV_TEST_PASSWORD", ""}, &error), std::nullopt);
  EXPECT_EQ(error, "the environment variable QV_TEST_PASSWORD (--password-env) is empty");
  ::unsetenv("QV_TEST_PASSWORD");
  EXPECT_EQ(PasswordFromOptions({"QV_TEST_PASSWORD", ""}, &error), std::nullopt);
  EXPECT_EQ(error, "the environment variable QV_TEST_PASSWORD (--password-env) is not set");
}

TEST(PasswordSource, FileGivesItsFirstLineWithoutTheLineEnd) {
  TempDir dir;
  std::string error;
  WriteFile(dir / "unix", "first line\nsecond line\n");
  EXPECT_EQ(PasswordFromOptions({"", dir / "unix"}, &error), "first line");
  WriteFile(dir / "dos", "p\xC3\xA4ss\r\nrest");
  EXPECT_EQ(PasswordFromOptions({"", dir / "dos"}, &error), "p\xC3\xA4ss");
  WriteFile(dir / "bare", "  spaces kept  ");
  EXPECT_EQ(PasswordFromOptions({"", dir / "bare"}, &error), "  spaces kept  ");
  WriteFile(dir / "empty", "\nsecond");
  EXPECT_EQ(PasswordFromOptions({"", dir / "empty"}, &error), std::nullopt);
  EXPECT_EQ(error, "the first line of the password file \"" + (dir / "empty") + "\" is empty");
  EXPECT_EQ(PasswordFromOptions({"", dir / "missing"}, &error), std::nullopt);
  EXPECT_EQ(error, "cannot read the password file \"" + (dir / "missing") + "\" (No such file or directory)");
}

TEST(PasswordSource, NoOptionsNoPasswordAndNoError) {
  std::string error = "previous";
  EXPECT_EQ(PasswordFromOptions({}, &error), std::nullopt);
  EXPECT_EQ(error, "");
  EXPECT_FALSE(PasswordOptions{}.given());
}

TEST(PasswordSource, EncryptedRevisionDataIsRecognisedInAListing) {
  EXPECT_TRUE(ListingHoldsEncryptedRevision(
      Dictionary{{"File_0001.0001.aes", Dictionary{}}, {"Revision_0003.data.aes", Dictionary{}}}));
  EXPECT_FALSE(ListingHoldsEncryptedRevision(
      Dictionary{{"Revision_0003.data", Dictionary{}}, {"Archive_0001.cpgz.aes", Dictionary{}}}));
  EXPECT_FALSE(ListingHoldsEncryptedRevision(Dictionary{}));
}

TEST(PasswordSource, PlainRevisionDataIsRecognisedInAListing) {
  EXPECT_TRUE(ListingHoldsOnlyPlainRevisions(
      Dictionary{{"Archive_0001.cpgz", Dictionary{}}, {"Revision_0002.data", Dictionary{}}}));
  EXPECT_TRUE(ListingHoldsOnlyPlainRevisions(Dictionary{{"Revision_0001.plist.gz", Dictionary{}}}));
  EXPECT_FALSE(ListingHoldsOnlyPlainRevisions(
      Dictionary{{"Revision_0002.data", Dictionary{}}, {"Revision_0003.data.aes", Dictionary{}}}));
  EXPECT_FALSE(ListingHoldsOnlyPlainRevisions(Dictionary{{"File_0001.0001", Dictionary{}}}));
  EXPECT_FALSE(ListingHoldsOnlyPlainRevisions(Dictionary{{"Revision_notes.txt", Dictionary{}}}));
  EXPECT_FALSE(ListingHoldsOnlyPlainRevisions(Dictionary{}));
}

TEST(PasswordSource, PromptNeedsATerminal) {
  // The test's standard input is not a terminal when run by ctest; make sure.
  TempDir dir;
  WriteFile(dir / "in", "typed\n");
  int saved = ::dup(STDIN_FILENO);
  FILE* input = std::fopen((dir / "in").c_str(), "r");
  ASSERT_NE(input, nullptr);
  ::dup2(::fileno(input), STDIN_FILENO);
  std::string password;
  PromptOutcome outcome = PromptForPassword("Password: ", &password);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  std::fclose(input);
  EXPECT_EQ(outcome, PromptOutcome::Failed);
  EXPECT_EQ(password, "");
}

// ---- Incompressible extensions --------------------------------------------------

TEST(IncompressibleExtensions, ShippedListNamesCompressedFormatsInLowerCase) {
  Expected<std::vector<std::string>> list = LoadIncompressibleExtensions();
  ASSERT_TRUE(list) << list.status().message();
  for (const char* expected : {"zip", "gz", "7z", "dmg", "jpg", "png", "heic", "mp3", "flac", "mp4", "mkv",
                               "docx", "epub"}) {
    EXPECT_NE(std::find(list->begin(), list->end(), expected), list->end()) << expected;
  }
  for (const char* compressible : {"txt", "c", "html", "csv", "tar", "bmp", "wav"}) {
    EXPECT_EQ(std::find(list->begin(), list->end(), compressible), list->end()) << compressible;
  }
  for (const std::string& extension : *list) {
    EXPECT_FALSE(extension.empty());
    EXPECT_EQ(extension.find('.'), std::string::npos) << extension;
    EXPECT_TRUE(std::none_of(extension.begin(), extension.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        << extension;
  }
  std::vector<std::string> sorted = *list;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicates";
}

TEST(IncompressibleExtensions, TextsMayHoldSeveralWordsAndAreMerged) {
  TempDir dir;
  WriteFile(dir / "list.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
            "<string>ZIP gz</string><string>  jpg\tpng </string><string>gz</string><string></string>"
            "</array></plist>\n");
  EXPECT_EQ(*ReadIncompressibleExtensions(dir / "list.plist"), (std::vector<std::string>{"zip", "gz", "jpg", "png"}));

  WriteFile(dir / "dict.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
  Expected<std::vector<std::string>> dict = ReadIncompressibleExtensions(dir / "dict.plist");
  EXPECT_FALSE(dict);
  EXPECT_NE(dict.status().message().find("does not hold an array"), std::string::npos) << dict.status().message();
  WriteFile(dir / "numbers.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><integer>1</integer>"
            "</array></plist>\n");
  EXPECT_FALSE(ReadIncompressibleExtensions(dir / "numbers.plist"));
  EXPECT_EQ(ReadIncompressibleExtensions(dir / "missing.plist").status().code(), ENOENT);
}

TEST(IncompressibleExtensions, TheResourcesFolderCanBeChosenByEnvironment) {
  TempDir dir;
  WriteFile(dir / "Incompressible.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
            "<string>only</string></array></plist>\n");
  ::setenv("QUORVEL_RESOURCES_DIR", dir.path().c_str(), 1);
  std::optional<std::vector<std::string>> list = LoadIncompressibleExtensions();
  ::unsetenv("QUORVEL_RESOURCES_DIR");
  EXPECT_EQ(list, (std::vector<std::string>{"only"}));
}

// ---- Results for --json -------------------------------------------------------------

TEST(DestinationCommandResults, WithoutResultsTheOutputStatesFailureAndTheMessages) {
  Value output = ResultsForOutput(std::nullopt, {"first", "second"});
  EXPECT_EQ(output, Value(Dictionary{{"success", false}, {"errorMessages", Array{"first", "second"}}}));
  Value empty = ResultsForOutput(std::nullopt, {});
  EXPECT_EQ(empty["errorMessages"], Value(Array{}));
}

TEST(DestinationCommandResults, TheSnapshotIsSummarised) {
  auto scanner = std::make_shared<DirectoryScanner>("/home/u/Documents", true);
  scanner->setRevision(4);
  scanner->setUserInfo(Value("Revision_0004.data.aes"), ".fileName");
  scanner->setUserInfo(Value(Array{Date(100.0), Date(200.0)}), "backup.dates");
  Dictionary results{{"directoryScanner", Value(scanner)},
                     {"contents", Dictionary{{"Revision_0004.data.aes", Dictionary{}}}},
                     {"sourceFiles", 12},
                     {"success", true}};
  Value output = ResultsForOutput(results, {});
  EXPECT_EQ(output["directoryScanner"],
            Value(Dictionary{{"revision", 4},
                             {"rootDirectory", "/home/u/Documents"},
                             {"fileName", "Revision_0004.data.aes"},
                             {"dates", Array{Date(100.0), Date(200.0)}}}));
  EXPECT_EQ(output["sourceFiles"], Value(12));
  EXPECT_EQ(output["success"], Value(true));
  EXPECT_EQ(output.asDictionary().keys(),
            (std::vector<std::string>{"directoryScanner", "contents", "sourceFiles", "success"}));

  // Results without a snapshot pass unchanged.
  Dictionary plain{{"success", false}, {"errorMessages", Array{"x"}}};
  EXPECT_EQ(ResultsForOutput(plain, {"ignored"}), Value(plain));
}

}  // namespace
}  // namespace quorvel
