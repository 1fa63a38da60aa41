/*
 * Tests Advertise, Advertiser and StopStaleAdvertiser with shell-script fakes of dns-sd and
 * avahi-publish-service placed on a PATH inside a temporary directory. Each fake writes its
 * arguments to a file and then sleeps or exits, so a test can read exactly how it was called. The
 * test then checks with waitid and kill whether Stop killed the fake and reaped it. The fixture
 * clears the tool environment variables and resets the tool path settings after each test, so
 * cases can set them freely. The last test writes record files by hand to check which stale
 * processes get killed.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "discovery/discovery.h"
#include "platform/platform.h"
#include "testutil/testutil.h"

namespace tallo::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Tool;

// The fingerprint passed to every Advertise call; it reaches the tool only as the fp= argument.
constexpr const char* kFp = "a471e7f63cf81673";

using testutil::WaitUntil;

// True when pid has ended but has not been reaped: WNOWAIT leaves it waitable, and under WNOHANG
// waitid returns 0 with si_pid left 0 while the child still runs, hence the si_pid check.
bool Exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// True only once no process with this id exists, so the child must have been killed and also
// waited for; a zombie still accepts signal 0.
bool Reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Runs each test in a fresh directory of fake tools, with the tool environment cleared and
// every setting the test changes restored afterwards.
class AdvertiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TALLO_PLATFORM", std::nullopt);  // restored after the test; cases set it
    env_.Set("TALLO_TOOL_DNS_SD", std::nullopt);
    env_.Set("TALLO_TOOL_AVAHI_PUBLISH", std::nullopt);
    // PATH holds only the fake bin directory, so a real dns-sd on the machine is never found.
    env_.Set("PATH", (dir_ / "bin").string());
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override {
    // The tool path settings are process state apart from the environment, so they are cleared
    // here after each test.
    platform::SetToolPath(Tool::kDnsSd, "");
    platform::SetToolPath(Tool::kAvahiPublish, "");
  }

  // Writes an executable fake tool that records its arguments (one per line) to `<name>.args`
  // once they are complete, then sleeps (or exits when `stay` is false). Returns its path.
  std::string FakeTool(const std::string& name, bool stay = true, const fs::path& where = {}) {
    const fs::path path = (where.empty() ? dir_ / "bin" : where) / name;
    const fs::path args = dir_ / (name + ".args");
    // The script sets its own PATH so that printf, mv and sleep come from the system and not from
    // the fake bin directory; writing a .tmp file and renaming it makes the args file appear only
    // once it is complete.
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args.string()
                        << ".tmp'\n"
                        << "mv '" << args.string() << ".tmp' '" << args.string() << "'\n"
                        << (stay ? "exec sleep 60\n" : "exit 0\n");
    // Read, write and execute for the owner only, which is enough to run the script.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // The arguments the fake tool `name` recorded, waiting for them with a deadline.
  std::vector<std::string> RecordedArgs(const std::string& name) {
    const fs::path args = dir_ / (name + ".args");
    if (!WaitUntil([&] { return fs::exists(args); })) {
      ADD_FAILURE() << name << " never ran";
      return {};
    }
    // The file appears only after the rename, so all its lines are present when it is read.
    std::ifstream in(args);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testutil::TempDir tmp_{"tallo-discovery"};
  // Members are initialised in declaration order, so tmp_ has made the directory before dir_
  // copies its path.
  fs::path dir_ = tmp_.Path();
  testutil::ScopedEnv env_;
};

// dns-sd gets -R, the name, the type, the domain local, the port and the TXT entry; avahi gets --
// before the name and no domain.
TEST_F(AdvertiserTest, ChoosesTheToolAndPassesExactArguments) {
  const std::vector<std::string> kDnsSdArgs = {"-R",    "desk",  "_tallo._tcp",
                                               "local", "47600", std::string("fp=") + kFp};
  const std::vector<std::string> kAvahiArgs = {"--", "desk", "_tallo._tcp", "47600",
                                               std::string("fp=") + kFp};
  struct Case {
    std::string name;
    std::string os;
    bool dns_sd;  // a dns-sd fake is on PATH
    bool avahi;   // an avahi-publish-service fake is on PATH
    std::string want_tool;
    std::vector<std::string> want_args;
  };
  const std::vector<Case> cases = {
      {"mac with dns-sd", "mac", true, false, "dns-sd", kDnsSdArgs},
      {"linux prefers dns-sd over avahi", "linux", true, true, "dns-sd", kDnsSdArgs},
      {"linux falls back to avahi", "linux", false, true, "avahi-publish-service", kAvahiArgs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty bin and removes earlier .args files, so RecordedArgs cannot
    // read a previous case's output.
    fs::remove_all(dir_ / "bin");
    fs::create_directories(dir_ / "bin");
    fs::remove(dir_ / "dns-sd.args");
    fs::remove(dir_ / "avahi-publish-service.args");
    if (c.dns_sd) FakeTool("dns-sd");
    if (c.avahi) FakeTool("avahi-publish-service");
    // TALLO_PLATFORM chooses which OS rules Advertise follows, so the mac case also runs on a
    // linux host.
    env_.Set("TALLO_PLATFORM", c.os);

    auto adv = Advertise("desk", 47600, kFp);
    ASSERT_TRUE(adv) << adv.error().Message();
    const pid_t pid = adv->Pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(RecordedArgs(c.want_tool), c.want_args);
    // Exited stays false while the fake sleeps, because only a child that has ended becomes
    // waitable.
    EXPECT_FALSE(Exited(pid)) << "the tool must keep running";

    adv->Stop();
    // After Stop the advertiser holds no child and reports -1.
    EXPECT_EQ(adv->Pid(), -1);
    EXPECT_TRUE(Reaped(pid)) << "the child must be killed and waited for";
    adv->Stop();  // a second stop is harmless
  }
}

TEST_F(AdvertiserTest, DnsSdLocationCanBeReplaced) {
  fs::create_directories(dir_ / "elsewhere");
  // The fake sits outside PATH, so it can be found only through the configured location.
  const std::string path = FakeTool("dns-sd", true, dir_ / "elsewhere");
  struct Case {
    std::string name;
    std::function<void()> configure;
  };
  const std::vector<Case> cases = {
      {"environment variable", [&] { env_.Set("TALLO_TOOL_DNS_SD", path); }},
      {"tool path setting", [&] { platform::SetToolPath(Tool::kDnsSd, path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "dns-sd.args");
    c.configure();
    // A name with a space must reach the tool as a single argument.
    auto adv = Advertise("my host", 1, kFp);
    ASSERT_TRUE(adv) << adv.error().Message();
    EXPECT_EQ(RecordedArgs("dns-sd"),
              (std::vector<std::string>{"-R", "my host", "_tallo._tcp", "local", "1",
                                        std::string("fp=") + kFp}));
    // Both settings are cleared after each case, so each case shows its own setting works alone.
    env_.Set("TALLO_TOOL_DNS_SD", std::nullopt);
    platform::SetToolPath(Tool::kDnsSd, "");
  }
}

TEST_F(AdvertiserTest, NoToolIsAnError) {
  struct Case {
    std::string name;
    std::string os;
    bool avahi;
    std::string dns_sd_path;  // empty: the default bare name, looked up on PATH
    std::string want;
  };
  // A path under a directory that is never created, so the configured dns-sd is never found.
  const std::string missing = (dir_ / "missing" / "dns-sd").string();
  // On linux both lookup errors appear, dns-sd first; on mac only the dns-sd error appears and
  // avahi is not mentioned.
  const std::vector<Case> cases = {
      {"nothing on PATH", "linux", false, "",
       "discovery: no advertiser found: neither dns-sd nor avahi-publish-service is installed "
       "(exec: \"dns-sd\": executable file not found in $PATH; exec: "
       "\"avahi-publish-service\": executable file not found in $PATH); install the avahi-utils "
       "package"},
      {"configured dns-sd missing on linux", "linux", false, missing,
       "discovery: no advertiser found: neither dns-sd nor avahi-publish-service is installed "
       "(exec: " +
           Quote(missing) +
           ": executable file not found; exec: \"avahi-publish-service\": executable file not "
           "found in $PATH); install the avahi-utils package"},
      {"avahi is not used on mac", "mac", true, "",
       "discovery: no advertiser found: dns-sd is missing (exec: \"dns-sd\": executable file not "
       "found in $PATH); it is part of macOS (/usr/bin/dns-sd), so check PATH"},
      {"configured dns-sd missing", "mac", false, missing,
       "discovery: no advertiser found: dns-sd is missing (exec: " + Quote(missing) +
           ": executable file not found); it is part of macOS (/usr/bin/dns-sd), so check PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "bin");
    fs::create_directories(dir_ / "bin");
    // In the mac case an avahi fake is present but must not be used.
    if (c.avahi) FakeTool("avahi-publish-service");
    env_.Set("TALLO_PLATFORM", c.os);
    // Set in every case, so a configured path never carries over into the next case.
    platform::SetToolPath(Tool::kDnsSd, c.dns_sd_path);
    auto adv = Advertise("desk", 47600, kFp);
    ASSERT_FALSE(adv);
    EXPECT_EQ(adv.error().Message(), c.want);
    // The avahi fake never ran, which in the mac case shows it was not used as a fallback.
    EXPECT_FALSE(fs::exists(dir_ / "avahi-publish-service.args"));
  }
}

TEST_F(AdvertiserTest, ToolThatCannotStartIsAStartError) {
  // Executable but not a program: the lookup succeeds and the start fails.
  const fs::path path = dir_ / "bin" / "dns-sd";
  // Text with no #! line and no binary header makes exec fail with ENOEXEC, reported as exec
  // format error.
  std::ofstream(path) << "not a program\n";
  fs::permissions(path, fs::perms::owner_all);
  auto adv = Advertise("desk", 47600, kFp);
  ASSERT_FALSE(adv);
  EXPECT_EQ(adv.error().Message(),
            "discovery: start dns-sd: fork/exec " + path.string() + ": exec format error");
}

TEST_F(AdvertiserTest, StopIsSafeWhenAbsentOrAlreadyEnded) {
  // A default-constructed Advertiser has no child.
  Advertiser absent;
  absent.Stop();
  EXPECT_EQ(absent.Pid(), -1);

  // This fake exits at once, so Stop meets a child that has already ended.
  FakeTool("dns-sd", /*stay=*/false);
  auto adv = Advertise("desk", 47600, kFp);
  ASSERT_TRUE(adv) << adv.error().Message();
  const pid_t pid = adv->Pid();
  // Waiting for the exit first means Stop has to handle a child that has ended but is not yet
  // reaped.
  ASSERT_TRUE(WaitUntil([&] { return Exited(pid); })) << "the fake tool did not end";
  adv->Stop();
  EXPECT_TRUE(Reaped(pid));
}

TEST_F(AdvertiserTest, OnlyTheOwnerStopsTheTool) {
  FakeTool("dns-sd");
  auto adv = Advertise("desk", 47600, kFp);
  ASSERT_TRUE(adv) << adv.error().Message();
  // Moving hands the child to owner; adv is left without one.
  Advertiser owner = std::move(*adv);
  const pid_t pid = owner.Pid();
  ASSERT_GT(pid, 0);
  adv->Stop();  // moved-from: absent
  // The tool survives the Stop of the moved-from advertiser, so only owner controls it.
  EXPECT_FALSE(Exited(pid));
  owner.Stop();
  EXPECT_TRUE(Reaped(pid));
}

TEST_F(AdvertiserTest, DestroyingTheAdvertiserStopsTheTool) {
  FakeTool("dns-sd");
  pid_t pid = -1;
  {
    auto adv = Advertise("desk", 47600, kFp);
    ASSERT_TRUE(adv) << adv.error().Message();
    pid = adv->Pid();
    // Waiting for the arguments makes sure the tool has started before the advertiser goes out of
    // scope.
    RecordedArgs("dns-sd");
  }
  // Reaped rather than Exited: destruction must also wait for the child.
  EXPECT_TRUE(Reaped(pid));
}

// With a record file, the running tool's process id and arguments are kept there until Stop.
TEST_F(AdvertiserTest, RecordNamesTheRunningToolUntilStopped) {
  const std::string tool = FakeTool("dns-sd");
  const std::string record = (dir_ / "advertiser.pid").string();
  auto adv = Advertise("desk", 47600, kFp, record);
  ASSERT_TRUE(adv) << adv.error().Message();
  // The record holds the pid, then the full argv with the tool's resolved path as its first entry,
  // each field ended by a NUL byte.
  const std::string want = std::to_string(adv->Pid()) + '\0' + tool + '\0' + "-R" + '\0' + "desk" +
                           '\0' + "_tallo._tcp" + '\0' + "local" + '\0' + "47600" + '\0' +
                           "fp=" + kFp + '\0';
  EXPECT_EQ(testutil::ReadFile(record), want);
  // Only the owner may read and write the record, the 0600 mode Advertise asks for.
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  adv->Stop();
  // Stop removes the record as well as ending the tool.
  EXPECT_FALSE(fs::exists(record));
}

// A record left by a service that ended without stopping its tool: the tool is stopped only
// when its process still runs the recorded arguments; the record goes in every case.
TEST_F(AdvertiserTest, StaleAdvertiserIsStoppedOnlyWhenItStillRunsTheTool) {
  // A tool whose process keeps its script's arguments (unlike one that execs another program).
  const fs::path tool = dir_ / "bin" / "dns-sd";
  // A shell loop instead of exec sleep keeps the script's own command line on the process, so its
  // arguments can be matched.
  testutil::WriteScript(tool, "#!/bin/sh\nwhile :; do /bin/sleep 1; done\n");
  // The first entry is the tool path, as it is in a record that Advertise writes.
  const std::vector<std::string> args = {tool.string(), "-R",    "desk", "_tallo._tcp",
                                         "local",       "47600", "fp=x"};
  const std::string record = (dir_ / "advertiser.pid").string();
  const auto write_record = [&](pid_t pid, const std::vector<std::string>& argv) {
    std::string text = std::to_string(pid) + '\0';
    for (const auto& a : argv) text += a + '\0';
    testutil::WriteFile(record, text);
  };
  // Starts a process and waits until its arguments can be read, so StopStaleAdvertiser's argument
  // check does not race the start.
  const auto started = [](const std::vector<std::string>& argv) {
    auto child = Child::Start(argv);
    EXPECT_TRUE(child) << child.error().Message();
    const pid_t pid = child->Pid();
    EXPECT_TRUE(WaitUntil([&] { return platform::ProcessArguments(pid).has_value(); }));
    return std::move(*child);
  };

  {
    SCOPED_TRACE("the tool still runs");
    Child stale = started(args);
    write_record(stale.Pid(), args);
    // The process runs the recorded arguments, so it is killed and its pid returned.
    EXPECT_EQ(StopStaleAdvertiser(record), stale.Pid());
    // The process ends after the kill; it is still this test's child, so Exited sees it before
    // anything reaps it.
    EXPECT_TRUE(WaitUntil([&] { return Exited(stale.Pid()); }));
    EXPECT_FALSE(fs::exists(record));
  }
  {
    SCOPED_TRACE("its process id now runs another program");
    // A live process whose arguments differ from the record, as when its pid has been reused.
    Child other = started({"/bin/sleep", "600"});
    write_record(other.Pid(), args);
    EXPECT_EQ(StopStaleAdvertiser(record), std::nullopt);
    // It keeps running: the mismatch in arguments prevents any kill.
    EXPECT_FALSE(Exited(other.Pid()));
    EXPECT_FALSE(fs::exists(record));
  }
  {
    SCOPED_TRACE("the process is gone");
    Child gone = started(args);
    const pid_t pid = gone.Pid();
    // Killed and reaped first, so the recorded pid names no running process and the argument
    // lookup fails.
    gone.KillAndWait();
    write_record(pid, args);
    EXPECT_EQ(StopStaleAdvertiser(record), std::nullopt);
    EXPECT_FALSE(fs::exists(record));
  }
  for (const std::string& damaged :
       {std::string("12x\0a\0"), std::string("1\0a\0"), std::string("")}) {
    SCOPED_TRACE("a damaged record");
    testutil::WriteFile(record, damaged);
    EXPECT_EQ(StopStaleAdvertiser(record), std::nullopt);
    // The record is removed even when it cannot be used, because it is deleted right after it is
    // read.
    EXPECT_FALSE(fs::exists(record));
  }
  // With the file gone, reading fails and nothing else is done.
  EXPECT_EQ(StopStaleAdvertiser(record), std::nullopt) << "no record at all";
}

}  // namespace
}  // namespace tallo::discovery
