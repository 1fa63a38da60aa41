/*
 * Tests for Run, Child and LookPath that start real programs, mostly through /bin/sh, and check
 * exit status, captured streams, deadlines, environment, working directory and what a child
 * inherits. Each test reaps or kills the children it starts before it ends. Checks that need /proc
 * or the Linux parent-death signal skip themselves elsewhere. The last test forks a go-between
 * parent, kills it with SIGKILL, and uses a pid file to see whether its child goes too.
 */
#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/internal/test_support.h"
#include "testutil/testutil.h"

namespace tallo {
namespace {

using namespace std::chrono_literals;

TEST(RunTest, CapturesBothStreamsAndFeedsInput) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "cat; echo err >&2; exit 3"};
  // cat copies every byte back, so stdout must hold exactly 200000 bytes. The shell's own exit
  // status is then 3.
  o.input = std::string(200000, 'x');  // larger than a pipe buffer: needs concurrent draining
  auto r = tallo::Run(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out.size(), 200000u);
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(ExitError(*r).Message(), "exit status 3");
}

// Text the caller keeps (a secret) goes in from where it is and comes out into the caller's
// sink; the result's own output buffer stays empty.
TEST(RunTest, InputFromAViewAndOutputIntoASink) {
  const std::string text(200000, 'y');
  base_testing::StringSink sink;
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "cat; echo err >&2"};
  // With input_view set, Run writes from this string without copying it, and the output goes
  // through the sink's Room and Commit instead of r->out.
  o.input_view = text;
  o.out_sink = &sink;
  auto r = tallo::Run(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok());
  EXPECT_EQ(sink.misuses, 0);
  EXPECT_EQ(sink.text, text);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "err\n");
}

TEST(RunTest, ArgumentsAreNeverInterpretedByAShell) {
  RunOptions o;
  // Each element reaches echo as a separate literal argument. echo joins them with single spaces,
  // and nothing is expanded or executed.
  o.argv = {"/bin/echo", "$(id)", ";", "rm -rf /"};
  auto r = tallo::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(id) ; rm -rf /\n");
}

TEST(RunTest, MissingProgramIsAStartError) {
  RunOptions o;
  // The exec failure happens in the child. The error comes back to the parent and makes Run fail
  // instead of returning a RunResult.
  o.argv = {"/nonexistent/tool", "x"};
  auto r = tallo::Run(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(RunTest, ChildThatIgnoresInputDoesNotKillUs) {
  RunOptions o;
  o.argv = {"/bin/true"};
  // /bin/true never reads, so once it exits the writes fail with EPIPE. WriteNoSigpipe keeps that
  // from raising SIGPIPE in the test process, and the loop just closes the input.
  o.input = std::string(1 << 20, 'x');
  auto r = tallo::Run(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Ok());
}

TEST(RunTest, SignalledChild) {
  RunOptions o;
  // The shell kills itself, so the status carries the signal, not an exit code. ExitError
  // lowercases strsignal's first letter.
  o.argv = {"/bin/sh", "-c", "kill -9 $$"};
  auto r = tallo::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(ExitError(*r).Message(), "signal: killed");
}

TEST(ChildTest, KillAndWaitReaps) {
  auto c = Child::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(c);
  const pid_t pid = c->Pid();
  c->KillAndWait();
  EXPECT_FALSE(c->Running());
  // Signal 0 only checks whether the pid exists.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer exists
  c->KillAndWait();              // harmless twice
}

TEST(RunTest, DeadlineKillsAndReapsTheChild) {
  RunOptions o;
  // exec replaces the shell with sleep, so the pid that Run kills at the deadline is the sleeping
  // program itself.
  o.argv = {"/bin/sh", "-c", "echo started; exec sleep 30"};
  o.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto r = tallo::Run(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->Ok());
  EXPECT_EQ(r->out, "started\n");  // what it wrote before the deadline is kept
  EXPECT_EQ(ExitError(*r).Message(), "timed out");
}

TEST(RunTest, DeadlineAlsoBoundsAGrandchildHoldingTheOutput) {
  RunOptions o;
  // The background sleep inherits the output pipe and keeps it open after the shell exits. The
  // poll loop therefore reaches the deadline rather than end of stream.
  o.argv = {"/bin/sh", "-c", "sleep 30 & echo parent done"};
  o.timeout = std::chrono::milliseconds(300);
  auto r = tallo::Run(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "parent done\n");
}

TEST(RunTest, ExactEnvironmentWorkingDirectoryAndMergedOutput) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$ONLY:${HOME:-unset}\"; pwd; echo oops >&2"};
  // HOME is absent from the exact environment, so ${HOME:-unset} expands to "unset".
  o.env = std::vector<std::string>{"ONLY=yes", "PATH=/usr/bin:/bin"};
  o.dir = "/";
  // Standard error is wired to the same pipe as standard output, so "oops" lands in out and err
  // stays empty.
  o.merge_err = true;
  auto r = tallo::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "yes:unset\n/\noops\n");
  EXPECT_EQ(r->err, "");
}

TEST(ChildTest, PipedLinesAndExitStatus) {
  ChildOptions o;
  o.argv = {"/bin/sh", "-c", "echo one; echo two >&2; printf three; exit 7"};
  o.pipe_out = o.pipe_err = true;
  auto c = Child::Start(o);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->NextOutLine(std::chrono::seconds(5)), "one");
  EXPECT_EQ(c->NextErrLine(std::chrono::seconds(5)), "two");
  EXPECT_EQ(c->Wait(std::chrono::seconds(5)), 7);
  // Wait drains the pipes after reaping the child. The last text has no line feed, so it stays in
  // the buffer.
  EXPECT_EQ(c->Out(), "three");  // an unfinished last line stays readable
  // The stream has ended and holds no line feed, so no line can come.
  EXPECT_EQ(c->NextOutLine(std::chrono::milliseconds(10)), std::nullopt);
  EXPECT_EQ(c->Wait(std::chrono::milliseconds(1)), 7);  // the status is kept
}

TEST(ChildTest, WaitGivesUpAtItsDeadlineAndSignalledStatusIsOffsetBy128) {
  auto c = Child::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(c);
  // The deadline passes while sleep still runs. The child is neither reaped nor killed.
  EXPECT_EQ(c->Wait(std::chrono::milliseconds(50)), std::nullopt);
  ASSERT_TRUE(c->Signal(SIGTERM));
  // Reaped turns a death by signal into 128 plus the signal number.
  EXPECT_EQ(c->Wait(std::chrono::seconds(5)), 128 + SIGTERM);
  // After reaping, the stored pid is -1, so Signal refuses without calling kill.
  EXPECT_FALSE(c->Signal(SIGTERM));
}

TEST(LookPathTest, FindsOnPathOrExplains) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->ends_with("/sh"));
  auto none = LookPath("tallo-no-such-tool");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "exec: \"tallo-no-such-tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tallo

namespace tallo {
namespace {

TEST(RunTest, ChildrenInheritNoOtherDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);                      // deliberately not close-on-exec
  // F_DUPFD picks the lowest free descriptor at or above 50.
  const int high = ::fcntl(fds[0], F_DUPFD, 50);  // clear of the descriptors ls opens itself
  ASSERT_GE(high, 50);
  RunOptions o;
  // The listing shows the descriptors open in ls itself, which it inherits from the shell.
  o.argv = {"/bin/sh", "-c", "ls /proc/self/fd 2>/dev/null || ls /dev/fd"};
  auto r = tallo::Run(o);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(high);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.find(std::to_string(high) + "\n"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace tallo

namespace tallo {
namespace {

TEST(RunTest, ChildrenStartWithACleanSignalState) {
  if (::access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "needs /proc";
  sigset_t hold, old;
  sigemptyset(&hold);
  sigaddset(&hold, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &hold, &old);
  // The parent blocks SIGTERM and ignores SIGPIPE for the spawn. The child's status file must show
  // neither.
  void (*old_pipe)(int) = ::signal(SIGPIPE, SIG_IGN);
  RunOptions o;
  o.argv = {"/bin/cat", "/proc/self/status"};
  auto r = tallo::Run(o);
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  const auto field = [&](const std::string& name) {
    const size_t at = r->out.find(name + ":\t");
    // Each field value is 16 hex digits after "Name:" and a tab.
    return at == std::string::npos ? std::string() : r->out.substr(at + name.size() + 2, 16);
  };
  EXPECT_EQ(field("SigBlk"), "0000000000000000");
  const unsigned long ignored = std::stoul(field("SigIgn"), nullptr, 16);
  // Bit SIGPIPE-1 of the ignored mask stands for SIGPIPE.
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0ul);
}

// A process that dies (here by SIGKILL, so nothing of it runs) takes along the children it ran
// with Run or started with end_with_parent; a plain Child outlives it. Linux only.
TEST(ProcessTest, ChildrenEndWithTheirParentWhenAsked) {
#ifndef __linux__
  GTEST_SKIP() << "the parent-death signal is a Linux facility";
#endif
  testutil::TempDir dir;
  const struct {
    const char* name;
    bool via_run;
    bool end_with_parent;
    // Whether the child is expected to die along with its killed parent.
    bool ends;
  } cases[] = {
      {"Run", true, false, true},
      {"Child with end_with_parent", false, true, true},
      {"plain Child", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = dir / (std::string(c.name) + ".pid");
    // Writing to a .tmp name and then renaming means the pid file never appears half written. exec
    // keeps the shell's pid for sleep.
    const std::vector<std::string> argv = {"/bin/sh", "-c",
                                           "echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file +
                                               ".tmp' '" + pid_file + "'; exec /bin/sleep 600"};
    // The parent: a fork of this (single-threaded) test process that starts the child and waits.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      if (c.via_run) {
        RunOptions o;
        o.argv = argv;
        (void)tallo::Run(o);
      } else {
        ChildOptions o;
        o.argv = argv;
        o.end_with_parent = c.end_with_parent;
        auto child = Child::Start(o);
        // Keeping the Child object alive stops its destructor from killing the child before the
        // parent is killed.
        for (;;) ::pause();
      }
      ::_exit(0);
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return ::access(pid_file.c_str(), F_OK) == 0; }));
    const pid_t child = std::stoi(testutil::ReadFile(pid_file));
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    const auto gone = [&] { return ::kill(child, 0) != 0 && errno == ESRCH; };
    // Waits up to 5s when the child should die, and 300ms to see that a plain Child survives.
    EXPECT_EQ(testutil::WaitUntil(gone, c.ends ? 5s : 300ms), c.ends);
    // Kills a surviving child so it does not outlive the test.
    if (!gone()) ::kill(child, SIGKILL);
  }
}

}  // namespace
}  // namespace tallo
