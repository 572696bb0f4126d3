#include "FileTransferController/RemoteTransferController.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "FileTransferController/TransferTestSupport.h"
#include "foundation/Mutex.h"
#include "foundation/SystemLog.h"

namespace quorvel {
namespace {

using namespace quorvel::test;

// A test-only mounter: "the server" is a folder per share under serverRoot;
// mounting a share makes a symbolic link to it under volumesRoot, and
// unmounting removes the link. It records every call, from any thread, and
// counts calls that overlap: controllers promise to call a mounter under
// their mount lock, one call at a time.
class FakeVolumeMounter : public VolumeMounter {
 public:
  FakeVolumeMounter(std::string serverRoot, std::string volumesRoot)
      : serverRoot(std::move(serverRoot)), volumesRoot(std::move(volumesRoot)) {}

  std::string name() const override { return "fake"; }

  std::set<std::string> mountedVolumePaths() override {
    Call call(*this);
    std::set<std::string> paths;
    if (DIR* folder = opendir(volumesRoot.c_str())) {
      while (dirent* item = readdir(folder)) {
        std::string entry = item->d_name;
        if (entry != "." && entry != "..") paths.insert(volumesRoot + "/" + entry);
      }
      closedir(folder);
    }
    return paths;
  }

  std::optional<std::string> mountVolume(const MountRequest& request, int* errorNumber,
                                         std::string* errorText) override {
    Call call(*this);
    ++mounts;
    {
      MutexLock lock(mutex_);
      lastRequest_ = request;
    }
    if (failMounts) {
      *errorNumber = 13;
      *errorText = "refused";
      return std::nullopt;
    }
    std::string point = mountPointFor(request);
    struct stat st;
    if (lstat(point.c_str(), &st) != 0) {
      if (symlink((serverRoot + "/" + request.share).c_str(), point.c_str()) != 0) {
        *errorNumber = errno;
        return std::nullopt;
      }
    }
    return point;
  }

  bool unmountVolume(const MountRequest& request, const std::string& mountPoint, int*, std::string*) override {
    Call call(*this);
    ++unmounts;
    {
      MutexLock lock(mutex_);
      unmountedPoints_.push_back(mountPoint);
    }
    unlink(mountPoint.c_str());
    return true;
  }

  std::string mountPointFor(const MountRequest& request) const { return volumesRoot + "/" + request.share; }

  MountRequest lastRequest() const {
    MutexLock lock(mutex_);
    return lastRequest_;
  }
  std::vector<std::string> unmountedPoints() const {
    MutexLock lock(mutex_);
    return unmountedPoints_;
  }

  const std::string serverRoot, volumesRoot;
  std::atomic<int> mounts{0}, unmounts{0};
  std::atomic<bool> failMounts{false};
  // How long each call takes, like a real mounter that waits for a server.
  std::atomic<int> callMilliseconds{0};
  // Calls that began while another one was in progress.
  std::atomic<int> overlappingCalls{0};

 private:
  // Marks one call in progress for its scope.
  struct Call {
    explicit Call(FakeVolumeMounter& mounter) : mounter(mounter) {
      if (mounter.callsInProgress.fetch_add(1) > 0) ++mounter.overlappingCalls;
      if (int ms = mounter.callMilliseconds.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    ~Call() { mounter.callsInProgress.fetch_sub(1); }
    FakeVolumeMounter& mounter;
  };

  std::atomic<int> callsInProgress{0};
  mutable Mutex mutex_;
  MountRequest lastRequest_ GUARDED_BY(mutex_);
  std::vector<std::string> unmountedPoints_ GUARDED_BY(mutex_);
};

class MountedShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((root / "server").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "server/Backups").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "server/Backups/Mac").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "server/Backups/Mac/2009").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "volumes").c_str(), 0755), 0);
    mounter = std::make_shared<FakeVolumeMounter>(root / "server", root / "volumes");
  }

  std::shared_ptr<SMBTransferController> Controller(const std::string& url = "smb://me:p%40ss@nas:4455/Backups/Mac/2009") {
    auto controller = SMBTransferController::initWithBaseURL(*Url::URLWithString(url));
    if (controller) {
      controller->setVolumeMounter(mounter);
      controller->setDelegate(&delegate);
    }
    return controller;
  }

  bool Mounted() { return mounter->mountedVolumePaths().count(root / "volumes/Backups") > 0; }

  TempDir root;
  std::shared_ptr<FakeVolumeMounter> mounter;
  RecordingDelegate delegate;
};

TEST_F(MountedShare, ShareIsTheFirstPathComponentAndTheRestIsTheFolder) {
  auto afp = AFPTransferController::initWithBaseURL(*Url::URLWithString("afp://server/Backups/Mac/2009"));
  ASSERT_TRUE(afp);
  EXPECT_EQ(afp->sharePoint(), "Backups");
  EXPECT_EQ(afp->subPath(), "Mac/2009");
  auto plain = SMBTransferController::initWithBaseURL(*Url::URLWithString("smb://server/Share"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->sharePoint(), "Share");
  EXPECT_EQ(plain->subPath(), "");
  EXPECT_FALSE(SMBTransferController::initWithBaseURL(*Url::URLWithString("smb://server")));
  EXPECT_FALSE(SMBTransferController::initWithBaseURL(*Url::URLWithString("smb://server/")));
  EXPECT_FALSE(plain->basePath());  // nothing is mounted before the first operation
}

TEST_F(MountedShare, OperationsWorkInTheFolderInsideTheMountedShare) {
  auto controller = Controller();
  ASSERT_TRUE(controller);
  ASSERT_TRUE(controller->uploadFileFromData(DataFromString("payload"), "file")) << delegate.lastErrorText();
  EXPECT_EQ(ReadFile(root / "server/Backups/Mac/2009/file"), DataFromString("payload"));
  EXPECT_EQ(mounter->mounts.load(), 1);
  EXPECT_EQ(mounter->lastRequest().scheme, "smb");
  EXPECT_EQ(mounter->lastRequest().host, "nas");
  EXPECT_EQ(mounter->lastRequest().port, 4455);
  EXPECT_EQ(mounter->lastRequest().share, "Backups");
  EXPECT_EQ(mounter->lastRequest().user, "me");
  EXPECT_EQ(mounter->lastRequest().password, "p@ss");
  EXPECT_EQ(*controller->basePath(), root / "volumes/Backups/Mac/2009");

  std::optional<Dictionary> listing = controller->contentsOfDirectoryAtPath("");
  ASSERT_TRUE(listing);
  // The busy file is unlinked at once: the listing shows only what was stored.
  EXPECT_EQ(listing->keys(), std::vector<std::string>{"file"});
  std::optional<Url> url = controller->absoluteURLForRemotePath("a/b");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->isFileURL());
  EXPECT_EQ(url->path(), root / "volumes/Backups/Mac/2009/a/b");
  EXPECT_EQ(mounter->mounts.load(), 1);  // mounted once, used by every operation
}

TEST_F(MountedShare, AnOpenDescriptorOnAnUnlinkedFileKeepsTheVolumeBusy) {
  auto controller = Controller();
  ASSERT_TRUE(controller->createDirectoryAtPath("x"));
  int busy = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (dirent* item = readdir(folder)) {
      char target[4096] = {};
      std::string link = std::string("/proc/self/fd/") + item->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (text.find("/server/Backups/Mac/2009/.quorvel-busy-") != std::string::npos &&
          text.find("(deleted)") != std::string::npos) {
        ++busy;
      }
    }
    closedir(folder);
  }
  EXPECT_EQ(busy, 1);
  controller.reset();
}

TEST_F(MountedShare, TheLastOfTwoControllersUnmounts) {
  auto first = Controller();
  auto second = Controller();
  ASSERT_TRUE(first->createDirectoryAtPath("one"));
  ASSERT_TRUE(second->createDirectoryAtPath("two"));
  EXPECT_TRUE(Mounted());
  EXPECT_EQ(RemoteTransferController::mountCountForShare(first->shareKey()), 2);
  first.reset();
  EXPECT_TRUE(Mounted());
  EXPECT_EQ(mounter->unmounts.load(), 0);
  EXPECT_EQ(RemoteTransferController::mountCountForShare(second->shareKey()), 1);
  second.reset();
  EXPECT_FALSE(Mounted());
  EXPECT_EQ(mounter->unmounts.load(), 1);
  EXPECT_EQ(mounter->unmountedPoints(), std::vector<std::string>{root / "volumes/Backups"});
}

TEST_F(MountedShare, ControllersOnOtherFoldersOfTheSameShareShareTheMount) {
  auto deep = Controller();
  auto top = Controller("smb://me:p%40ss@nas:4455/Backups");
  ASSERT_TRUE(deep->createDirectoryAtPath("d"));
  ASSERT_TRUE(top->createDirectoryAtPath("t"));
  deep.reset();
  EXPECT_TRUE(Mounted());
  EXPECT_TRUE(top->deleteFileAtPath("t"));
  top.reset();
  EXPECT_FALSE(Mounted());
}

TEST_F(MountedShare, AShareMountedBeforeIsUsedButNeverUnmounted) {
  ASSERT_EQ(symlink((root / "server/Backups").c_str(), (root / "volumes/Backups").c_str()), 0);
  auto first = Controller();
  auto second = Controller();
  ASSERT_TRUE(first->uploadFileFromData(DataFromString("1"), "f1"));
  ASSERT_TRUE(second->uploadFileFromData(DataFromString("2"), "f2"));
  EXPECT_FALSE(first->mayUnmount());
  EXPECT_FALSE(second->mayUnmount());
  first.reset();
  second.reset();
  EXPECT_EQ(mounter->unmounts.load(), 0);
  EXPECT_TRUE(Mounted());
  EXPECT_EQ(ReadFile(root / "server/Backups/Mac/2009/f2"), DataFromString("2"));
}

TEST_F(MountedShare, AVanishedVolumeIsMountedAgainByTheNextOperation) {
  auto controller = Controller();
  ASSERT_TRUE(controller->uploadFileFromData(DataFromString("before"), "f"));
  // The volume goes away behind the controller's back.
  ASSERT_EQ(unlink((root / "volumes/Backups").c_str()), 0);
  SystemLogCapture log;
  std::optional<Data> data = controller->downloadFileFromPathToData("f", std::uint64_t{1} << 30);
  EXPECT_TRUE(log.contains("automount: Volume is unavailable"));
  ASSERT_TRUE(data) << delegate.lastErrorText();
  EXPECT_EQ(*data, DataFromString("before"));
  EXPECT_EQ(mounter->mounts.load(), 2);
  EXPECT_EQ(mounter->unmounts.load(), 1);  // the vanished mount was released first
  EXPECT_TRUE(controller->mayUnmount());
  EXPECT_EQ(RemoteTransferController::mountCountForShare(controller->shareKey()), 1);
  controller.reset();
  EXPECT_EQ(mounter->unmounts.load(), 2);
  EXPECT_FALSE(Mounted());
}

TEST_F(MountedShare, AShareThatCannotBeMountedIsNotReachable) {
  mounter->failMounts = true;
  SystemLogCapture log;
  auto controller = Controller();
  EXPECT_FALSE(controller->uploadFileFromData(DataFromString("x"), "dir/f"));
  // The mounter's reason, permanent for a refusal (EACCES).
  EXPECT_EQ(delegate.lastErrorText(), "Could not mount \"smb://nas:4455/Backups\": refused");
  EXPECT_TRUE(controller->lastFailureIsPermanent());
  EXPECT_FALSE(controller->movePath("a", "b"));
  EXPECT_EQ(delegate.lastErrorText(), "\"a\" or \"b\" are not reachable");
  EXPECT_EQ(delegate.starts, 2);
  EXPECT_TRUE(log.contains("automount: Mounting \"smb://nas:4455/Backups\" with fake failed with error 13 (refused)"))
      << (log.lines().empty() ? "" : log.lines().front());
  controller.reset();
  EXPECT_EQ(mounter->unmounts.load(), 0);
}

TEST_F(MountedShare, ControllersOnSeveralThreadsCountTheirMountsUnderOneLock) {
  mounter->callMilliseconds = 2;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto controller = SMBTransferController::initWithBaseURL(*Url::URLWithString("smb://nas/Backups/Mac"));
      controller->setVolumeMounter(mounter);
      for (int k = 0; k < 20; ++k) {
        if (controller->uploadFileFromData(DataFromString("x"), "t" + std::to_string(i))) ++succeeded;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 120);
  EXPECT_EQ(RemoteTransferController::mountCountForShare("smb://nas/Backups"), 0);
  EXPECT_EQ(mounter->overlappingCalls.load(), 0);
  // Every controller mounts once and keeps its count while it works; the
  // volume is unmounted whenever the last count went, at least at the end.
  EXPECT_EQ(mounter->mounts.load(), 6);
  EXPECT_GE(mounter->unmounts.load(), 1);
  EXPECT_LE(mounter->unmounts.load(), 6);
  EXPECT_FALSE(Mounted());
}

TEST(SystemMounter, WithoutAnyMounterAnAFPShareIsNotReachable) {
  setenv("QUORVEL_VOLUME_MOUNTER", "none", 1);
  auto controller = AFPTransferController::initWithBaseURL(*Url::URLWithString("afp://server/Backups"));
  RecordingDelegate delegate;
  controller->setDelegate(&delegate);
  EXPECT_FALSE(controller->contentsOfDirectoryAtPath(""));
  EXPECT_EQ(delegate.lastErrorText(),
            "AFP shares can only be mounted through GVfs (gio) in a session with a session bus, and none is available");
  unsetenv("QUORVEL_VOLUME_MOUNTER");
}

TEST(SystemMounter, ChoosesByWhatTheSessionOffers) {
  setenv("QUORVEL_VOLUME_MOUNTER", "cifs", 1);
  EXPECT_EQ(VolumeMounter::systemMounterForScheme("smb")->name(), "mount.cifs");
  EXPECT_FALSE(VolumeMounter::systemMounterForScheme("afp"));
  setenv("QUORVEL_VOLUME_MOUNTER", "gio", 1);
  EXPECT_EQ(VolumeMounter::systemMounterForScheme("afp")->name(), "gio");
  unsetenv("QUORVEL_VOLUME_MOUNTER");
  MountRequest request;
  request.scheme = "smb";
  request.host = "nas";
  request.share = "Backups";
  EXPECT_EQ(request.shareURLString(), "smb://nas/Backups");
  request.port = 4455;
  EXPECT_EQ(request.shareURLString(), "smb://nas:4455/Backups");
}

}  // namespace
}  // namespace quorvel
