// Pre- and post-command executables: how a path becomes a tool run, what the
// tool receives, how failures are reported, and how cancelling stops a tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/BackupCommandOperation.h"
#include "engine/BackupController.h"
#include "engine/CommandExecutables.h"
#include "engine/EngineTestSupport.h"
#include "support/TestSupport.h"

namespace quorvel {
namespace {

using test::ReadFile;
using test::RecordingDelegate;
using test::RunMainLoopUntil;
using test::TempDir;
using test::Texts;

std::string ReadText(const std::string& path) {
  Data data = ReadFile(path);
  return std::string(data.begin(), data.end());
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A shell script at `path` running `body`.
void WriteScript(const std::string& path, const std::string& body) {
  test::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Sets PATH for the test's lifetime.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }
  const std::string& old() const { return old_; }

 private:
  std::string old_;
};

class ExecutablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(sourceDirectory().c_str(), 0755);
    test::WriteFile(sourceDirectory() + "/file", "content");
    controller = RemoteBackupController::create();
    controller->setSourceDirectoryPath(sourceDirectory());
    controller->setDelegate(&delegate);
  }
  void TearDown() override { controller->setDelegate(nullptr); }

  std::string sourceDirectory() const { return dir / "source"; }
  Dictionary run(const Dictionary& arguments) {
    controller->startCommandAsynchronously(BackupCommandCheckSource, arguments);
    EXPECT_TRUE(RunMainLoopUntil([&] { return delegate.finished(); }));
    auto event = delegate.first("didFinish");
    return event && event->results ? *event->results : Dictionary();
  }

  TempDir dir;
  RecordingDelegate delegate;
  std::shared_ptr<RemoteBackupController> controller;
};

TEST(ExecutableInvocation, KindsByExtension) {
  ExecutableInvocation app = ExecutableInvocationForPath("/Apps/My Tool.APP", "/src", std::string("/dest"));
  EXPECT_EQ(app.toolPath, "/Apps/My Tool.APP/Contents/MacOS/My Tool");
  EXPECT_TRUE(app.arguments.empty());

  ExecutableInvocation plain = ExecutableInvocationForPath("/bin/notify.sh", "/src", std::string("/dest"));
  EXPECT_EQ(plain.toolPath, "/bin/notify.sh");
  EXPECT_EQ(plain.arguments, (std::vector<std::string>{"/src", "/dest"}));

  ExecutableInvocation noDestination = ExecutableInvocationForPath("/bin/notify", "/src", std::nullopt);
  EXPECT_EQ(noDestination.arguments, std::vector<std::string>{"/src"});

  TempDir bin;
  ScopedPath path(bin.path());
  ExecutableInvocation missingRunner = ExecutableInvocationForPath("/s/Do.AppleScript", "/src", std::nullopt);
  EXPECT_EQ(missingRunner.toolPath, "");
  EXPECT_EQ(missingRunner.scriptRunner, "osascript");
  WriteScript(bin / "osascript", "exit 0");
  ExecutableInvocation script = ExecutableInvocationForPath("/s/Do.scpt", "/src", std::string("/dest"));
  EXPECT_EQ(script.toolPath, bin / "osascript");
  EXPECT_EQ(script.arguments, (std::vector<std::string>{"/s/Do.scpt", "/src", "/dest"}));
}

TEST_F(ExecutablesTest, CapitalScptRunsThroughOsascriptWithSourceAndDestination) {
  std::string bin = dir / "bin";
  ::mkdir(bin.c_str(), 0755);
  std::string record = dir / "osascript-arguments";
  WriteScript(bin + "/osascript", "printf '%s\\n' \"$@\" > '" + record + "'");
  ScopedPath path(bin + ":" + std::string(std::getenv("PATH")));

  controller->setDestinationURL(*Url::URLWithString("sftp://user:secret@example.net/backups/one"));
  Dictionary arguments;
  arguments.set("preExecutable", dir / "SCRIPT.SCPT");
  Dictionary results = run(arguments);
  EXPECT_TRUE(results.get("success").asBool());
  // The hook learns where, never the password (arguments show in every process listing).
  EXPECT_EQ(ReadText(record), dir / "SCRIPT.SCPT\n" + sourceDirectory() + "\nsftp://user@example.net/backups/one\n");
  // The executable ran inside its own phase.
  std::vector<std::string> phases;
  for (const auto& event : delegate.events()) {
    if (event.name == "beginPhase" || event.name == "endPhase") phases.push_back(event.name + ":" + event.text);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"beginPhase:__pre__", "endPhase:__pre__", "beginPhase:__main__",
                                              "endPhase:__main__"}));
}

TEST_F(ExecutablesTest, FileDestinationsArePassedAsPaths) {
  std::string record = dir / "arguments";
  WriteScript(dir / "post", "printf '%s\\n' \"$@\" > '" + record + "'");
  controller->setDestinationURL(Url::fileURLWithPath(dir / "dest dir", true));
  Dictionary arguments;
  arguments.set("successPostExecutable", dir / "post");
  EXPECT_TRUE(run(arguments).get("success").asBool());
  EXPECT_EQ(ReadText(record), sourceDirectory() + "\n" + (dir / "dest dir") + "\n");
}

TEST_F(ExecutablesTest, ScriptWithoutRunnerFailsWithAClearMessage) {
  TempDir emptyBin;
  ScopedPath path(emptyBin.path());
  Dictionary arguments;
  arguments.set("preExecutable", dir / "notify.applescript");
  Dictionary results = run(arguments);
  EXPECT_FALSE(results.get("success").asBool());
  EXPECT_EQ(Texts(results.get("errorMessages")),
            std::vector<std::string>{"Executable \"" + (dir / "notify.applescript") +
                                     "\" cannot be run: no script runner \"osascript\" was found"});
}

TEST_F(ExecutablesTest, ApplicationBundleGetsNoArguments) {
  std::string bundle = dir / "Notifier.app";
  ASSERT_EQ(::system(("mkdir -p '" + bundle + "/Contents/MacOS'").c_str()), 0);
  std::string record = dir / "count";
  WriteScript(bundle + "/Contents/MacOS/Notifier", "echo \"$#\" > '" + record + "'");
  Dictionary arguments;
  arguments.set("successPostExecutable", bundle);
  Dictionary results = run(arguments);
  EXPECT_TRUE(results.get("success").asBool());
  EXPECT_EQ(ReadText(record), "0\n");
}

TEST_F(ExecutablesTest, FailedPreExecutableFailsTheCommandAndSkipsEveryPostExecutable) {
  WriteScript(dir / "pre", "echo 'to stdout'; echo 'to stderr' >&2; exit 3");
  WriteScript(dir / "post-success", "touch '" + (dir / "success-ran") + "'");
  WriteScript(dir / "post-failure", "touch '" + (dir / "failure-ran") + "'");
  Dictionary arguments;
  arguments.set("preExecutable", dir / "pre");
  arguments.set("successPostExecutable", dir / "post-success");
  arguments.set("failurePostExecutable", dir / "post-failure");
  Dictionary results = run(arguments);
  EXPECT_FALSE(results.get("success").asBool());
  EXPECT_FALSE(results.contains("sourceFiles"));  // the command body did not run
  EXPECT_FALSE(Exists(dir / "success-ran"));
  EXPECT_FALSE(Exists(dir / "failure-ran"));
  EXPECT_EQ(Texts(results.get("errorMessages")),
            (std::vector<std::string>{
                "Executable \"" + (dir / "pre") + "\" exited with non-zero status (3 - " + strsignal(3) + ")",
                "[" + (dir / "pre") + "] to stdout\n", "[" + (dir / "pre") + "] to stderr\n"}));
}

TEST_F(ExecutablesTest, FailingPostExecutableLeavesTheCommandSuccessful) {
  WriteScript(dir / "post", "echo 'could not notify' >&2; exit 1");
  Dictionary arguments;
  arguments.set("successPostExecutable", dir / "post");
  Dictionary results = run(arguments);
  EXPECT_TRUE(results.get("success").asBool());
  EXPECT_EQ(results.get("sourceFiles").asUInt(), 1u);
  EXPECT_EQ(Texts(results.get("errorMessages")),
            (std::vector<std::string>{
                "Executable \"" + (dir / "post") + "\" exited with non-zero status (1 - " + strsignal(1) + ")",
                "[" + (dir / "post") + "] could not notify\n"}));
}

TEST_F(ExecutablesTest, FailedSourceCheckSkipsThePreExecutableButRunsTheFailurePostExecutable) {
  WriteScript(dir / "pre", "touch '" + (dir / "pre-ran") + "'");
  WriteScript(dir / "post-failure", "printf '%s\\n' \"$@\" > '" + (dir / "failure-arguments") + "'");
  controller->setSourceDirectoryPath(dir / "missing");
  Dictionary arguments;
  arguments.set("preExecutable", dir / "pre");
  arguments.set("failurePostExecutable", dir / "post-failure");
  Dictionary results = run(arguments);
  EXPECT_FALSE(results.get("success").asBool());
  EXPECT_FALSE(Exists(dir / "pre-ran"));
  EXPECT_EQ(ReadText(dir / "failure-arguments"), (dir / "missing") + "\n");
}

TEST_F(ExecutablesTest, MissingExecutableFails) {
  Dictionary arguments;
  arguments.set("preExecutable", dir / "does-not-exist");
  Dictionary results = run(arguments);
  EXPECT_FALSE(results.get("success").asBool());
  std::vector<std::string> messages = Texts(results.get("errorMessages"));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].rfind("Executable \"" + (dir / "does-not-exist") + "\" exited with non-zero status (", 0), 0u);
}

TEST_F(ExecutablesTest, CancellingTheCommandStopsARunningExecutable) {
  // exec: the tool itself is stopped; a child it left behind would keep
  // the output pipes open until it ends.
  WriteScript(dir / "slow", "exec sleep 30");
  Dictionary arguments;
  arguments.set("preExecutable", dir / "slow");
  controller->startCommandAsynchronously(BackupCommandCheckSource, arguments);
  ASSERT_TRUE(RunMainLoopUntil([&] { return delegate.has("beginPhase"); }));
  test::RunMainLoopFor(0.3);  // let the tool start
  Date cancelled = Date::now();
  controller->cancel();
  ASSERT_TRUE(RunMainLoopUntil([&] { return delegate.finished(); }, 10.0));
  double seconds = Date::now().timeIntervalSinceDate(cancelled);
  EXPECT_LT(seconds, 5.0);  // polled twice a second; generous for loaded machines
  Dictionary results = *delegate.first("didFinish")->results;
  EXPECT_FALSE(results.get("success").asBool());
  std::vector<std::string> messages = Texts(results.get("errorMessages"));
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("Executable \"" + (dir / "slow") + "\" exited with non-zero status (", 0), 0u);
  EXPECT_EQ(messages.back(), "[User Cancellation]");
}

}  // namespace
}  // namespace quorvel
