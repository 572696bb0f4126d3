// Opening a destination: the listing, the search for the head revision
// (newest first, retries, older revisions after a failure, the older
// property-list form), what a destination without a backup means, and the
// set of files a snapshot expects on its destination.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/DestinationTestSupport.h"
#include "engine/PhaseProgress.h"

namespace quorvel {
namespace {

using namespace test;

class DestinationOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(source / "notes.txt", "some notes");
    WriteFile(source / "README", "read me first");
    ::mkdir((source / "docs").c_str(), 0755);
    WriteFile(source / "docs/report.PDF", "%PDF pretend");
    controller = DestinationTestController::make();
    controller->setSourceDirectoryPath(source.path());
    controller->setDestinationURL(LocalURL(destination.path()));
    controller->body = [this](BodyOperation& operation) -> std::optional<Dictionary> {
      Dictionary seen;
      if (const DirectoryScannerPtr& scanner = operation.scanner()) {
        seen.set("revision", scanner->revision());
        seen.set("fileName", scanner->userInfoForKey(kRevisionFileNameKey));
        seen.set("reportsHidden", scanner->reportExcludedHiddenItems());
      }
      if (retrieve) {
        std::optional<Dictionary> files = operation.retrieveBackupFiles();
        if (!files) return std::nullopt;
        seen.set("expected", *files);
      }
      return seen;
    };
  }
  void TearDown() override { controller->setDelegate(nullptr); }

  // A snapshot of the source with every file stored by itself, as revision `revision`.
  std::string storeBackup(DestinationBuilder& builder, std::uint32_t revision) {
    DirectoryScannerPtr scanner = ScanFolder(source.path());
    Dictionary files;
    builder.storeFile(*scanner, "notes.txt", 1, 4, files);
    builder.storeFile(*scanner, "README", 7, 100, files);
    builder.storeFile(*scanner, "docs/report.PDF", 12, 100, files);
    return builder.storeRevision(*scanner, files, revision);
  }

  // Runs the command with the expected files retrieved into "expected".
  Dictionary retrieveExpected() {
    retrieve = true;
    return run();
  }
  static std::vector<std::string> ExpectedNames(const Dictionary& results) {
    std::vector<std::string> names = results.get("expected").asDictionary().keys();
    SortPaths(names);
    return names;
  }

  Dictionary run(Dictionary arguments = {}) {
    return RunCommand(*controller, delegate, BackupCommandCheckDestination, std::move(arguments));
  }

  TempDir source;
  TempDir destination;
  RecordingDelegate delegate;
  std::shared_ptr<DestinationTestController> controller;
  bool retrieve = false;
};

TEST_F(DestinationOpening, LoadsTheNewestRevision) {
  DestinationBuilder builder(destination.path());
  storeBackup(builder, 2);
  storeBackup(builder, 3);
  Dictionary results = run(Dictionary{{kReportHiddenItemsArgument, true}});
  EXPECT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  EXPECT_EQ(results.get("revision").asInt(), 3);
  EXPECT_EQ(results.get("fileName").asString(), "Revision_0003.data");
  EXPECT_TRUE(results.get("reportsHidden").asBool());
  std::vector<std::string> phases;
  for (const auto& event : delegate.events()) {
    if (event.name == "beginPhase") phases.push_back(event.text);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{kPhaseMain, kPhaseCheckDestination, kPhaseDownloadBackupInfo}));
}

TEST_F(DestinationOpening, UndecodableNewestRevisionFallsBackToTheOlderOne) {
  DestinationBuilder builder(destination.path());
  storeBackup(builder, 2);
  WriteFile(destination / "Revision_0003.data", "this is not a snapshot");
  Dictionary results = run();
  EXPECT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  EXPECT_EQ(results.get("revision").asInt(), 2);
  EXPECT_EQ(results.get("fileName").asString(), "Revision_0002.data");
  EXPECT_TRUE(HasMessage(results, "Failed loading backup data from \"file://localhost" + destination.path() +
                                       "/Revision_0003.data\""))
      << JoinedMessages(results);
}

TEST_F(DestinationOpening, FailedDownloadIsRetriedWhileTheAnswerIsYes) {
  DestinationBuilder builder(destination.path());
  storeBackup(builder, 2);
  // A folder under a revision name lists but cannot be downloaded.
  ::mkdir((destination / "Revision_0003.data").c_str(), 0755);
  int questions = 0;
  delegate.onRetryQuestion = [&](BackupController& asked) { asked.replyToShouldRetryAfterNetworkError(++questions < 3); };
  Dictionary results = run();
  // Two more attempts after "yes", then "no", which cancels the command.
  EXPECT_EQ(questions, 3);
  EXPECT_FALSE(results.get(kSuccessResult).asBool());
  std::string failed = "Failed downloading backup data from \"file://localhost" + destination.path() +
                       "/Revision_0003.data\"";
  int failures = 0;
  for (const auto& message : ErrorMessages(results)) failures += message == failed;
  EXPECT_EQ(failures, 3) << JoinedMessages(results);
  EXPECT_TRUE(HasMessage(results, "[User Cancellation]"));
}

TEST_F(DestinationOpening, DownloadThatFailsForGoodMovesOnToTheOlderRevision) {
  DestinationBuilder builder(destination.path());
  storeBackup(builder, 2);
  ::mkdir((destination / "Revision_0003.data").c_str(), 0755);
  // Without anyone to ask, a failed download is not retried.
  delegate.takesRetryQuestions = false;
  Dictionary results = run();
  EXPECT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  EXPECT_EQ(results.get("revision").asInt(), 2);
  EXPECT_TRUE(HasMessage(results, "Failed downloading backup data from \"file://localhost" + destination.path() +
                                      "/Revision_0003.data\""))
      << JoinedMessages(results);
}

TEST_F(DestinationOpening, RevisionListedLargerThanARevisionMayBeIsRefusedBeforeDownloading) {
  DestinationBuilder builder(destination.path());
  storeBackup(builder, 2);
  // A sparse file: listed at 2 TiB, no disk space used.
  std::string huge = destination / "Revision_0003.data";
  WriteFile(huge, "");
  std::uint64_t listed = std::uint64_t{2} << 40;
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(listed)), 0);
  delegate.takesRetryQuestions = false;
  Dictionary results = run();
  EXPECT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  EXPECT_EQ(results.get("revision").asInt(), 2);
  EXPECT_TRUE(HasMessage(results, "Backup data at \"file://localhost" + destination.path() +
                                      "/Revision_0003.data\" is listed at " + std::to_string(listed) +
                                      " bytes, more than the " + std::to_string(kLargestRevisionFileSize) +
                                      " bytes a revision may have"))
      << JoinedMessages(results);
}

TEST_F(DestinationOpening, EveryRevisionFailingFailsTheCommand) {
  WriteFile(destination / "Revision_0001.data", "garbage");
  WriteFile(destination / "Revision_0002.data", "more garbage");
  Dictionary results = run();
  EXPECT_FALSE(results.get(kSuccessResult).asBool());
  EXPECT_FALSE(results.contains("revision"));
  EXPECT_EQ(ErrorMessages(results).size(), 2u) << JoinedMessages(results);
}

TEST_F(DestinationOpening, WithoutRevisionsTheCommandGoesOnWithoutSnapshot) {
  WriteFile(destination / "foreign.txt", "not ours");
  WriteFile(destination / "Revision_notes", "a name that is neither form");
  Dictionary results = run();
  EXPECT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  EXPECT_FALSE(results.contains("revision"));
  EXPECT_FALSE(results.contains(kErrorMessagesResult));

  retrieve = true;
  controller->setDestinationURL(*Url::URLWithString("file://someone:secret@localhost" + destination.path()));
  results = run();
  EXPECT_FALSE(results.get(kSuccessResult).asBool());
  EXPECT_EQ(ErrorMessages(results),
            std::vector<std::string>{"No backup data available at \"file://localhost" + destination.path() + "\""});
}

TEST_F(DestinationOpening, OlderPropertyListFormIsReadThroughATemporaryFileThatIsRemovedAfterwards) {
  DirectoryScannerPtr scanner = ScanFolder(source.path());
  scanner->setRevision(1);
  ASSERT_TRUE(scanner->writeToFile(destination / "Revision_0001.plist.gz"));
  TempDir temporary;
  const char* previous = getenv("TMPDIR");
  std::string saved = previous ? previous : "";
  setenv("TMPDIR", temporary.path().c_str(), 1);
  Dictionary results = run();
  if (previous) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  EXPECT_EQ(results.get("revision").asInt(), 1);
  EXPECT_EQ(results.get("fileName").asString(), "Revision_0001.plist.gz");
  EXPECT_TRUE(ListFolder(temporary.path()).empty());
}

TEST_F(DestinationOpening, EncryptedRevisionIsReadWithItsStoredSize) {
  controller->setEncryptionPassword(std::string("correct horse"));
  DestinationBuilder builder(destination.path(), "correct horse");
  std::string name = storeBackup(builder, 3);
  EXPECT_EQ(name, "Revision_0003.data.aes");
  retrieve = true;
  Dictionary results = run();
  EXPECT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  EXPECT_EQ(results.get("revision").asInt(), 3);
  std::vector<std::string> expected = results.get("expected").asDictionary().keys();
  SortPaths(expected);
  EXPECT_EQ(expected, (std::vector<std::string>{"File_0001.txt.0001.aes", "File_0001.txt.0002.aes",
                                                "File_0001.txt.0003.aes", "File_0007.0001.aes",
                                                "File_0012.PDF.0001.aes"}));
}

TEST_F(DestinationOpening, WrongPasswordFailsWithoutARetryQuestion) {
  DestinationBuilder builder(destination.path(), "correct horse");
  storeBackup(builder, 3);
  controller->setEncryptionPassword(std::string("wrong horse"));
  int questions = 0;
  delegate.onRetryQuestion = [&](BackupController& asked) {
    ++questions;
    asked.replyToShouldRetryAfterNetworkError(true);
  };
  Dictionary results = run();
  EXPECT_FALSE(results.get(kSuccessResult).asBool());
  EXPECT_EQ(questions, 0) << JoinedMessages(results);
  // Nearly always the padding gives the wrong key away; otherwise the
  // decrypted bytes do not decode.
  std::string url = "\"file://localhost" + destination.path() + "/Revision_0003.data.aes\"";
  EXPECT_TRUE(HasMessage(results, "Failed decrypting backup data from " + url + " (wrong password or damaged file)") ||
              HasMessage(results, "Failed loading backup data from " + url))
      << JoinedMessages(results);
  EXPECT_FALSE(HasMessage(results, "Failed downloading backup data from " + url)) << JoinedMessages(results);
}

TEST_F(DestinationOpening, ExpectedFilesNameEveryPartMetadataFileAndArchiveOnce) {
  DirectoryScannerPtr scanner = ScanFolder(source.path());
  DestinationBuilder builder(destination.path());
  Dictionary files;
  Data metadata = TextData("packed attributes");
  builder.storeFile(*scanner, "README", 7, 100, files);
  builder.storeFile(*scanner, "notes.txt", 2, 100, files, &metadata);
  StorageRecord member;
  member.storageKind = StorageKindCompressedArchive;
  member.storageIndex = 3;
  ASSERT_TRUE(SetStorageRecordOfItem(*scanner, "docs/report.PDF", member));
  builder.store("Archive_0003.cpgz", TextData("archive bytes"), files);
  builder.storeRevision(*scanner, files, 4);

  retrieve = true;
  Dictionary results = run();
  ASSERT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  const Dictionary& expected = results.get("expected").asDictionary();
  std::vector<std::string> names = expected.keys();
  SortPaths(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Archive_0003.cpgz", "File_0002.txt.0001", "File_0002.txt.apdb",
                                             "File_0007.0001"}));
  // A file without extension, index 7, one part.
  EXPECT_EQ(expected.get("File_0007.0001"), files.get("File_0007.0001"));
  std::optional<UploadInformation> information = UploadInformation::fromValue(expected.get("File_0007.0001"));
  ASSERT_TRUE(information);
  EXPECT_EQ(information->size, 13u);
  EXPECT_EQ(information->digest, MD5Of(TextData("read me first")));
}

TEST_F(DestinationOpening, RecordClaimingPartsItsFileCannotHaveExpectsNone) {
  DirectoryScannerPtr scanner = ScanFolder(source.path());
  DestinationBuilder builder(destination.path());
  Dictionary files;
  builder.storeFile(*scanner, "notes.txt", 1, 4, files);
  builder.storeFile(*scanner, "README", 7, 100, files);
  builder.storeFile(*scanner, "docs/report.PDF", 12, 100, files);
  // The stored record of a 13-byte file, its part count changed to 65535.
  std::optional<StorageRecord> record = StorageRecordOfItem(*scanner->directoryItemAtSubpath("README"));
  ASSERT_TRUE(record);
  Data bytes = record->encode();
  bytes[6] = 0xFF;
  bytes[7] = 0xFF;
  ASSERT_TRUE(scanner->setUserInfoForDirectoryItemAtSubpath(Value(bytes), "README"));
  builder.storeRevision(*scanner, files, 4);

  Dictionary results = retrieveExpected();
  ASSERT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  std::vector<std::string> names = ExpectedNames(results);
  EXPECT_EQ(names, (std::vector<std::string>{"File_0001.txt.0001", "File_0001.txt.0002", "File_0001.txt.0003",
                                             "File_0012.PDF.0001"}));
  EXPECT_EQ(ErrorMessages(results).size(), 1u) << JoinedMessages(results);
  EXPECT_NE(JoinedMessages(results).find("Invalid backup data entry"), std::string::npos) << JoinedMessages(results);
}

TEST_F(DestinationOpening, NameWithoutUploadInformationMapsToTheNullMarkerAfterItsMessage) {
  DirectoryScannerPtr scanner = ScanFolder(source.path());
  DestinationBuilder builder(destination.path());
  Dictionary files;
  builder.storeFile(*scanner, "notes.txt", 1, 4, files);
  files.erase("File_0001.txt.0002");
  // An item whose record is not 24 bytes is an invalid entry.
  ASSERT_TRUE(scanner->setUserInfoForDirectoryItemAtSubpath(Value(TextData("short")), "README"));
  builder.storeRevision(*scanner, files, 1);

  retrieve = true;
  Dictionary results = run();
  ASSERT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  const Dictionary& expected = results.get("expected").asDictionary();
  // Part 3, after the unlisted part 2, is not expected: part 2 already
  // stands for the file.
  EXPECT_EQ(expected.size(), 2u);
  EXPECT_TRUE(expected.get("File_0001.txt.0001").isArray());
  ASSERT_TRUE(expected.find("File_0001.txt.0002"));
  EXPECT_TRUE(expected.get("File_0001.txt.0002").isNull());
  EXPECT_TRUE(HasMessage(results, "Missing upload information for file part \"File_0001.txt.0002\""))
      << JoinedMessages(results);
  bool invalidReported = false;
  for (const auto& message : ErrorMessages(results)) {
    invalidReported |= message.rfind("[Internal Error] Invalid backup data entry \"", 0) == 0 &&
                       message.find("README") != std::string::npos;
  }
  EXPECT_TRUE(invalidReported) << JoinedMessages(results);
  // docs/report.PDF has no record at all: also invalid.
  EXPECT_EQ(ErrorMessages(results).size(), 3u) << JoinedMessages(results);
}

// A record may claim as many parts as its file has bytes; parts the
// revision never listed cost one message, not one each.
TEST_F(DestinationOpening, PartsClaimedBeyondTheListedOnesCostOneMessage) {
  DirectoryScannerPtr scanner = ScanFolder(source.path());
  DestinationBuilder builder(destination.path());
  Dictionary files;
  StorageRecord record = builder.storeFile(*scanner, "notes.txt", 1, 4, files);
  record.partCount = 10;  // "some notes": 10 bytes, stored in 3 parts
  ASSERT_TRUE(SetStorageRecordOfItem(*scanner, "notes.txt", record));
  builder.storeRevision(*scanner, files, 1);

  Dictionary results = retrieveExpected();
  ASSERT_TRUE(results.get(kSuccessResult).asBool()) << JoinedMessages(results);
  std::vector<std::string> names = ExpectedNames(results);
  EXPECT_EQ(names, (std::vector<std::string>{"File_0001.txt.0001", "File_0001.txt.0002", "File_0001.txt.0003",
                                             "File_0001.txt.0004"}));
  EXPECT_TRUE(HasMessage(results, "Missing upload information for file part \"File_0001.txt.0004\""))
      << JoinedMessages(results);
  // The other two files have no records: one message each.
  EXPECT_EQ(ErrorMessages(results).size(), 3u) << JoinedMessages(results);
}

TEST_F(DestinationOpening, UnreachableDestinationIsReportedWithoutUserAndPassword) {
  controller->setDestinationURL(*Url::URLWithString("nosuch://user:pass@example.org/backups"));
  Dictionary results = run();
  EXPECT_FALSE(results.get(kSuccessResult).asBool());
  EXPECT_EQ(ErrorMessages(results),
            std::vector<std::string>{"Destination URL \"nosuch://example.org/backups\" is not reachable"});

  controller->setDestinationURL(LocalURL(destination / "missing-folder"));
  results = run();
  EXPECT_FALSE(results.get(kSuccessResult).asBool());
  EXPECT_TRUE(HasMessage(results, "Destination URL \"file://localhost" + destination.path() +
                                      "/missing-folder\" is not reachable"))
      << JoinedMessages(results);
}

TEST(DestinationNames, RecordClaimingMorePartsThanItsSizeAllowsIsInvalid) {
  // No part of a file stored by itself is empty: a record from the
  // destination claiming more parts than its file has bytes would make
  // verify and restore walk tens of thousands of parts that cannot exist.
  struct Case {
    std::uint64_t size;
    std::uint32_t kind;
    std::uint16_t parts;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0, StorageKindFile, 0, true},
      {0, StorageKindFile, 1, true},
      {0, StorageKindFile, 2, false},
      {1, StorageKindFile, 1, true},
      {1, StorageKindFile, 2, false},
      {10, StorageKindFileWithMetadata, 10, true},
      {10, StorageKindFileWithMetadata, 11, false},
      {10, StorageKindFileWithMetadata, 65535, false},
      {std::uint64_t{1} << 20, StorageKindFile, 65535, true},
      // Archive members name no parts of their own.
      {10, StorageKindArchive, 65535, true},
  };
  TempDir folder;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string name = "file" + std::to_string(i);
    WriteFile(folder / name, "");
    ASSERT_EQ(::truncate((folder / name).c_str(), static_cast<off_t>(cases[i].size)), 0);
  }
  DirectoryScannerPtr scanner = ScanFolder(folder.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string name = "file" + std::to_string(i);
    StorageRecord record;
    record.storageKind = cases[i].kind;
    record.storageIndex = 1;
    record.partCount = cases[i].parts;
    ASSERT_TRUE(SetStorageRecordOfItem(*scanner, name, record));
    DirectoryItemPtr item = scanner->directoryItemAtSubpath(name);
    ASSERT_TRUE(item);
    EXPECT_EQ(ValidStorageRecordOfItem(*item).has_value(), cases[i].valid)
        << "size " << cases[i].size << ", " << cases[i].parts << " parts";
    EXPECT_TRUE(StorageRecordOfItem(*item)) << "the record itself still reads";
  }
  EXPECT_EQ(LargestPartCountForSize(0), 1u);
  EXPECT_EQ(LargestPartCountForSize(7), 7u);
}

TEST(DestinationNames, NumbersNamesAndRecords) {
  EXPECT_EQ(StorageNumber(7), "0007");
  EXPECT_EQ(StorageNumber(12345), "12345");
  EXPECT_EQ(StorageNumber(-1), "-001");
  EXPECT_EQ(FileBaseName(12, "a/report.PDF"), "File_0012.PDF");
  EXPECT_EQ(FileBaseName(7, "dir.d/README"), "File_0007");
  EXPECT_EQ(FileBaseName(3, ".profile"), "File_0003");
  // The examples Foundation's documentation gives for pathExtension and
  // stringByDeletingPathExtension (a name whose only period leads it, ".tiff",
  // keeps its whole name: it has no extension), and a trailing period.
  const std::pair<const char*, const char*> extensions[] = {
      {"/tmp/scratch.tiff", "tiff"}, {".scratch.tiff", "tiff"}, {"/tmp/scratch", ""}, {"/tmp/", ""},
      {"/tmp/scratch..tiff", "tiff"}, {".tiff", ""}, {"scratch.bundle/", "bundle"}, {"name.", ""}, {"..", ""}};
  for (const auto& [path, extension] : extensions) EXPECT_EQ(PathExtension(path), extension) << path;
  EXPECT_EQ(FilePartName("File_0012.PDF", 2, true), "File_0012.PDF.0002.aes");
  EXPECT_EQ(FileMetadataName("File_0012.PDF", true), "File_0012.PDF.apdb.aes");
  EXPECT_EQ(FileMetadataName("File_0007", false), "File_0007.apdb");
  EXPECT_EQ(ArchiveName(3, true, false), "Archive_0003.cpgz");
  EXPECT_EQ(ArchiveName(10000, false, true), "Archive_10000.cpio.aes");
  EXPECT_EQ(RevisionDataName(3, false), "Revision_0003.data");
  EXPECT_EQ(RevisionDataName(3, true), "Revision_0003.data.aes");

  StorageRecord record;
  record.storageKind = StorageKindFileWithMetadata;
  record.storageIndex = 0x0102;
  record.partCount = 0x0304;
  for (int i = 0; i < 16; ++i) record.digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  Data bytes = record.encode();
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ((Data{bytes.begin(), bytes.begin() + 8}), (Data{0, 0, 0, 2, 1, 2, 3, 4}));
  EXPECT_EQ(bytes[8], 0xA0);
  EXPECT_EQ(StorageRecord::decode(bytes), record);
  EXPECT_FALSE(StorageRecord::decode(Data(23, 0)));
  StorageRecord kindFive = record;
  kindFive.storageKind = 5;
  EXPECT_FALSE(StorageRecord::decode(kindFive.encode())->isValid());
  EXPECT_FALSE(StorageRecord::decode(Data(24, 0))->isValid());
}

}  // namespace
}  // namespace quorvel
