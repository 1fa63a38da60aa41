/*
 * Tests the hook command's helpers one at a time: decoding the standard-input record, the
 * session-id fallback, the permission-wait classifier, the debug-line format and the debug-file
 * append. Each stdin input is written to a temporary file and handed over as a descriptor, so
 * readHookStdin reads a real file up to end of file. Table cases carry a name or a scoped trace,
 * so a failure identifies its case. Environment changes go through testutil::ScopedEnv, one per
 * case or per test.
 */
#include "hook/hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tallo::hook {
namespace {

using Fields = std::vector<std::string>;

using testutil::ReadFile;
using testutil::TempDir;

// A file holding `content`, opened for reading at its start.
class InputFile {
 public:
  // The ofstream temporary is flushed and closed at the end of its statement, so the content is on
  // disk before the file is reopened for reading.
  explicit InputFile(const std::string& content) {
    std::ofstream(path_, std::ios::binary) << content;
    fd_ = ::open(path_.c_str(), O_RDONLY);
  }
  ~InputFile() { ::close(fd_); }
  int Fd() const { return fd_; }

 private:
  // dir_ must stay declared before path_, because path_'s initializer calls dir_.Path() and
  // members are initialized in declaration order.
  TempDir dir_;
  std::string path_ = dir_.Path() + "/stdin";
  int fd_ = -1;
};

// One readHookStdin case: the raw input, then the expected event name, session id, message and
// sorted field names.
struct StdinCase {
  const char* name;
  std::string input;
  std::string kind, session, message;
  Fields fields;
};

// Among the cases, only a "tool_response" object is expanded, so "a":{"c":2} adds just "a". Byte
// order puts "B" (0x42) before "_" (0x5F), "b" (0x62) and "é" (0xC3…). Null and non-text values
// come back empty, and an invalid UTF-8 byte becomes U+FFFD.
TEST(ReadHookStdinTest, TakesTheThreeValuesAndTheFieldNames) {
  const StdinCase cases[] = {
      {"tool_response object adds its keys",
       R"({"session_id":"s1","hook_event_name":"PostToolUse","tool_response":{"stdout":"hi","stderr":""},"cwd":"/p"})",
       "PostToolUse",
       "s1",
       "",
       {"cwd", "hook_event_name", "session_id", "tool_response", "tool_response.stderr",
        "tool_response.stdout"}},
      {"tool_response array or text adds nothing",
       R"({"tool_response":[{"text":"x"}],"b":1,"a":{"c":2}})",
       "",
       "",
       "",
       {"a", "b", "tool_response"}},
      {"tool_response as text", R"({"tool_response":"hi\n"})", "", "", "", {"tool_response"}},
      {"notification message",
       R"({"hook_event_name":"Notification","message":"Claude needs your permission","session_id":"x"})",
       "Notification",
       "x",
       "Claude needs your permission",
       {"hook_event_name", "message", "session_id"}},
      {"a value that is not text empties only that value",
       R"({"hook_event_name":"Stop","session_id":42,"message":["m"]})",
       "Stop",
       "",
       "",
       {"hook_event_name", "message", "session_id"}},
      {"null values",
       R"({"hook_event_name":null,"session_id":"s"})",
       "",
       "s",
       "",
       {"hook_event_name", "session_id"}},
      {"keys sorted by bytes", R"({"b":0,"B":0,"_":0,"é":0})", "", "", "", {"B", "_", "b", "é"}},
      {"invalid UTF-8 inside a string",
       "{\"session_id\":\"a\xff\"}",
       "",
       "a\uFFFD",
       "",
       {"session_id"}},
      {"empty input", "", "", "", "", {}},
      {"not JSON", "hook_event_name=Stop", "", "", "", {}},
      {"truncated JSON", R"({"hook_event_name":"Stop")", "", "", "", {}},
      {"array", R"([{"hook_event_name":"Stop"}])", "", "", "", {}},
      {"text", R"("Stop")", "", "", "", {}},
  };
  for (const auto& c : cases) {
    // A fresh file per case, so every read starts at offset 0.
    InputFile in(c.input);
    const HookStdin got = readHookStdin(in.Fd());
    EXPECT_EQ(got.hook_event_name, c.kind) << c.name;
    EXPECT_EQ(got.session_id, c.session) << c.name;
    EXPECT_EQ(got.message, c.message) << c.name;
    EXPECT_EQ(got.fields, c.fields) << c.name;
  }
}

// The hosts can cut text in the middle of a character (a lone UTF-16 surrogate escape) or write a
// number no double holds; the recorded inputs with such damage spliced in still give the
// session, the kind, the message and the field names, with U+FFFD for the cut character.
TEST(ReadHookStdinTest, DamagedValuesDoNotCostTheSession) {
  // Each case splices damage into a recorded fixture and compares the result with the undamaged
  // record's decoding, so the expected values come from the fixture itself.
  const struct {
    const char* fixture;
    std::string from, to;  // the first `from` in the record becomes `to`
    std::string message;   // the message expected afterwards
  } cases[] = {
      {"claude-PostToolUse-Bash.json", R"("stdout":"hi")", R"("stdout":"hi\ud83d")", ""},
      {"claude-PostToolUse-Bash.json", R"("stdout":"hi")", R"("stdout":"\ude00hi")", ""},
      {"claude-PostToolUse-Bash.json", R"("stdout":"hi")", R"("stdout":"\ud83d\u0041")", ""},
      {"claude-PostToolUse-Bash.json", R"("duration_ms":18)", R"("duration_ms":1e400)", ""},
      {"claude-PostToolUse.json", R"("tool_response":[)", R"("tool_response":["\ud83d",-1e999,)",
       ""},
      {"codex-PostToolUse.json", R"("tool_response":"hi\n")", R"("tool_response":"hi\n\ud83d")",
       ""},
      {"codex-PostToolUse.json", R"("tool_input":{)", R"("tool_input":{"timeout_ms":1e400,)", ""},
      {"claude-Notification-permission_prompt.json", R"(your permission")",
       R"(your permission \ud83d")", "Claude needs your permission \uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ": " + c.to);
    const std::string record = ReadFile(testutil::HookFixture(c.fixture));
    // Only the first occurrence is replaced. A fixture that lacks `from` stops here instead of
    // quietly testing the unchanged record.
    const size_t at = record.find(c.from);
    ASSERT_NE(at, std::string::npos);
    std::string damaged = record;
    damaged.replace(at, c.from.size(), c.to);

    InputFile original(record), spliced(damaged);
    const HookStdin want = readHookStdin(original.Fd());
    // A fixture without a session id would let the session comparison below pass trivially.
    ASSERT_FALSE(want.session_id.empty());
    const HookStdin got = readHookStdin(spliced.Fd());
    EXPECT_EQ(got.session_id, want.session_id);
    EXPECT_EQ(got.hook_event_name, want.hook_event_name);
    // An empty expected message means the damage lies outside the message, which must then match
    // the original's.
    EXPECT_EQ(got.message, c.message.empty() ? want.message : c.message);
    EXPECT_EQ(got.fields, want.fields);
    // Only the notification case damages the message, and the U+FFFD it gains must not stop it
    // counting as a permission wait.
    if (!c.message.empty()) {
      EXPECT_TRUE(classifyPermissionWait(got.hook_event_name, got.message));
    }
  }
}

TEST(ReadHookStdinTest, ReadsAtMost64KiB) {
  // A record that fills the limit exactly is read whole.
  const std::string head = R"({"hook_event_name":"Stop","pad":")";
  // The padding is kMaxHookStdin minus the head and the two closing characters `"}`, so the record
  // is exactly 65536 bytes.
  const std::string fits = head + std::string(kMaxHookStdin - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxHookStdin);
  {
    InputFile in(fits);
    EXPECT_EQ(readHookStdin(in.Fd()).hook_event_name, "Stop");
  }
  // One byte more: the record is cut, so it decodes to nothing, and the rest stays unread.
  const std::string over = head + std::string(kMaxHookStdin - head.size() - 1, 'x') + "\"}";
  InputFile in(over);
  const HookStdin got = readHookStdin(in.Fd());
  EXPECT_EQ(got.hook_event_name, "");
  EXPECT_EQ(got.fields, Fields{});
  // The offset shows the reader never asked for more than the limit, since each request is capped
  // at the remaining room.
  EXPECT_EQ(::lseek(in.Fd(), 0, SEEK_CUR), static_cast<off_t>(kMaxHookStdin));
}

TEST(ReadHookStdinTest, UnreadableInputGivesNothing) {
  // Reading descriptor -1 fails with EBADF, which is not EINTR, so the error path returns an empty
  // record.
  const HookStdin got = readHookStdin(-1);
  EXPECT_EQ(got.hook_event_name, "");
  EXPECT_EQ(got.fields, Fields{});
}

TEST(ResolveSessionIDTest, FallsBackToTheEnvironment) {
  const struct {
    const char* name;
    std::string from_stdin;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"stdin wins", "s1", "env", "s1"},
      {"environment when stdin has none", "", "env", "env"},
      {"neither", "", std::nullopt, ""},
      {"empty environment", "", "", ""},
  };
  // The last case shows that a set but empty variable gives an empty id, just like no variable at
  // all.
  for (const auto& c : cases) {
    testutil::ScopedEnv env;
    env.Set("CLAUDE_CODE_SESSION_ID", c.env);
    EXPECT_EQ(resolveSessionID(c.from_stdin), c.want) << c.name;
  }
}

// The kind must equal "Notification" exactly, so "notification" and "PermissionRequest" fail even
// with a wait phrase. Matching is on the lower-cased message, so upper case and phrases buried in
// other-language text still match.
TEST(ClassifyPermissionWaitTest, OnlyNotificationsWithTheWaitPhrases) {
  const struct {
    std::string kind, message;
    bool want;
  } cases[] = {
      {"Notification", "Claude needs your permission to use Bash", true},
      {"Notification", "CLAUDE NEEDS YOUR PERMISSION TO USE BASH", true},
      {"Notification", "Claude Is Waiting For Your Input", true},
      {"Notification", "Die Anfrage NEEDS YOUR Zustimmung — Ü", true},
      {"Notification", "PERMİSSİON", true},  // simple case mapping: U+0130 lower-cases to "i"
      {"Notification", "Elicitation response for server \"elicit\": cancel", false},
      {"Notification", "Claude has been idle", false},
      {"Notification", "", false},
      {"PermissionRequest", "Claude needs your permission to use Bash", false},
      {"notification", "Claude needs your permission", false},
      {"Elicitation", "waiting for your input", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPermissionWait(c.kind, c.message), c.want) << c.kind << ": " << c.message;
  }
}

// The cases show the local offset per zone: PST8 gives -08:00 and the previous day, and IST-5:30
// gives +05:30. The message is quoted with \", \\, \n, \t and \x1b escaped, while printable
// non-ASCII stays. In the forged case, the kind's CR, LF and ESC become escapes, so its fake
// second record remains part of one line.
TEST(FormatDebugRecordTest, LocalTimeKindFieldsAndQuotedMessage) {
  // 2026-12-15 02:29:07 UTC.
  const auto at = std::chrono::system_clock::from_time_t(1797301747);
  const struct {
    const char* tz;
    std::string kind, message;
    Fields fields;
    std::string want;
  } cases[] = {
      {"UTC0",
       "Stop",
       "",
       {"hook_event_name", "session_id"},
       "2026-12-15T02:29:07Z kind=Stop fields=[hook_event_name session_id]"},
      {"IST-5:30", "Stop", "", {}, "2026-12-15T07:59:07+05:30 kind=Stop fields=[]"},
      {"PST8",
       "Notification",
       "Say \"hi\"\\\n\tnow — 日本\x1b",
       {"message"},
       "2026-12-14T18:29:07-08:00 kind=Notification fields=[message] "
       "message=\"Say \\\"hi\\\"\\\\\\n\\tnow — 日本\\x1b\""},
      // The kind and the field names come from the host's input: escaped like the service log,
      // so no ESC, CR or line feed reaches the file and no record can be forged.
      {"UTC0",
       "Stop\x1b[2J\r\n2026-12-15T02:29:07Z kind=Forged fields=[]",
       "",
       {"a\rb", "c\u2028d", "e\nf\x1b"},
       "2026-12-15T02:29:07Z kind=Stop\\x1b[2J\\r\\n2026-12-15T02:29:07Z kind=Forged fields=[] "
       "fields=[a\\rb c\\u2028d e\\nf\\x1b]"},
  };
  {
    testutil::ScopedEnv env;
    for (const auto& c : cases) {
      // The time functions use the zone that tzset loaded, so each case reloads it after changing
      // TZ.
      env.Set("TZ", c.tz);
      ::tzset();
      EXPECT_EQ(FormatDebugRecord(at, c.kind, c.message, c.fields), c.want) << c.tz;
    }
  }
  ::tzset();  // the zone of the restored TZ
}

TEST(CaptureEventTest, AppendsOneLinePerRecordToAPrivateFile) {
  TempDir dir;
  const std::string path = dir.Path() + "/hook-debug.log";
  const auto at = std::chrono::system_clock::from_time_t(1797301747);
  // Two calls append two lines in call order to the same file, which the first call creates.
  captureEvent(path, "Stop", "", {"a"}, at);
  captureEvent(path, "Notification", "m", {}, at);

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), FormatDebugRecord(at, "Stop", "", {"a"}) + "\n" +
                                FormatDebugRecord(at, "Notification", "m", {}) + "\n");

  // An existing file keeps its mode; a path that cannot be opened leaves no trace.
  ::chmod(path.c_str(), 0640);
  // Opening an existing file with O_CREAT ignores the mode argument, so the earlier chmod to 0640
  // survives.
  captureEvent(path, "Stop", "", {}, at);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string missing_dir = dir.Path() + "/missing/hook-debug.log";
  // open fails because the directory does not exist and O_CREAT creates no directories, so
  // captureEvent returns without a file.
  captureEvent(missing_dir, "Stop", "", {}, at);
  EXPECT_FALSE(std::filesystem::exists(missing_dir));
}

}  // namespace
}  // namespace tallo::hook
