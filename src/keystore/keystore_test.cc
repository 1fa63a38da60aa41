/*
 * Tests the pairing-secret keystore end to end against fake `security` and `secret-tool` programs,
 * each test running in a fresh temporary home with the environment pointed at those fakes.
 * KeystoreEnv sets HOME, the platform, the bus address and the fakes' item and log files. Its
 * helpers plant and read items directly in the fakes' JSON files or in the secret file, bypassing
 * the keystore, so each test can compare what LoadSecret, StoreSecret and DeleteSecret report with
 * what is actually stored. BackendTest repeats the same scenarios for each of the three backends
 * through TALLO_KEYSTORE. The remaining tests cover backend choice, the record, tool failures and
 * deadlines, the advice in messages, store naming and the store lock.
 */
#include "keystore/keystore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "keystore/internal/backend.h"
#include "pairing/pairing.h"
#include "testutil/testutil.h"

namespace tallo::keystore {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WriteFile;

// Directory holding the fake tools, computed once when the test binary starts.
const std::string kFakes = testutil::FakesDir();
// The stored text of Counting(0): byte i is i, written as two lowercase digits, so 32 bytes give
// 64 digits.
constexpr char kCountingHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Byte i is start + i, truncated to 8 bits. For example, Counting(0xa0) runs a0, a1 ... bf, so it
// differs from Counting(0) in every byte.
pairing::Secret Counting(uint8_t start = 0) {
  pairing::Secret s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(start + i);
  return s;
}

// The spelling a backend has in TALLO_KEYSTORE and in the record, as a std::string so it can be
// concatenated.
std::string Name(BackendKind kind) { return std::string(KindName(kind)); }

// Drops a Result's value and keeps only success or the error. This lets load, store and delete,
// which return different types, sit in one initializer list of Status and be checked alike.
template <class T>
Status StatusOf(const Result<T>& r) {
  return r ? Status() : Fail(r.error());
}

// A temporary home, both fake tools with their item files and argument logs, and a session bus
// address for the fake secret-tool. The fakes' item files are read and written directly to
// plant or inspect items.
class KeystoreEnv : public ::testing::Test {
 protected:
  // Every variable the keystore or the fakes read is set or removed here, so the environment of
  // the machine running the tests cannot change which backend is picked or where items go.
  void SetUp() override {
    env_.Set("HOME", home_.Path());
    // Pinned to linux so the platform rule in Choose does not follow the host; tests that want the
    // macOS rule set it themselves.
    env_.Set("TALLO_PLATFORM", "linux");
    env_.Set("TALLO_KEYSTORE", std::nullopt);
    // Nothing needs to listen at this path. Tests such as the CurrentStore cases treat a named
    // address as enough for the Secret Service to count as reachable.
    env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.Path() + "/bus");
    // Removed so that unsetting DBUS_SESSION_BUS_ADDRESS alone yields the "no session bus" case,
    // whose message also mentions $XDG_RUNTIME_DIR/bus.
    env_.Set("XDG_RUNTIME_DIR", std::nullopt);
    env_.Set("TALLO_TOOL_SECURITY", kFakes + "/security");
    env_.Set("TALLO_TOOL_SECRET_TOOL", kFakes + "/secret-tool");
    env_.Set("TALLO_FAKE_SECURITY_DB", home_.Path() + "/security.json");
    env_.Set("TALLO_FAKE_SECURITY_LOG", home_.Path() + "/security.log");
    env_.Set("TALLO_FAKE_SECURITY_FAIL", std::nullopt);
    env_.Set("TALLO_FAKE_SECURITY_I_EXIT_ZERO", std::nullopt);
    env_.Set("TALLO_FAKE_SECRET_TOOL_DB", home_.Path() + "/secret-tool.json");
    env_.Set("TALLO_FAKE_SECRET_TOOL_LOG", home_.Path() + "/secret-tool.log");
    // FAIL, SILENT and HANG name the secret-tool subcommand to misbehave on; NO_SERVICE is a flag
    // that the tests set to "1".
    for (const char* mode : {"FAIL", "SILENT", "HANG", "NO_SERVICE"})
      env_.Set(std::string("TALLO_FAKE_SECRET_TOOL_") + mode, std::nullopt);
  }
  // Clears any deadline a test set with SetToolTimeout, so the 3 s deadline of the hanging-tool
  // test does not reach later tests.
  void TearDown() override { SetToolTimeout(0ms); }

  // Forces a backend the same way a user would, through TALLO_KEYSTORE.
  void Use(BackendKind kind) { env_.Set("TALLO_KEYSTORE", Name(kind)); }
  std::string Dir() const { return home_.Path() + "/.tallo"; }
  std::string SecretFile() const { return Dir() + "/pairing-secret"; }
  // A missing record reads as an empty string, the same as ReadFile gives for any absent file.
  std::string Record() const { return ReadFile(Dir() + "/keystore"); }
  // Writes the record in the keystore's own format: the backend name and a newline. mkdir fails
  // harmlessly when ~/.tallo already exists.
  void SetRecord(BackendKind kind) {
    ::mkdir(Dir().c_str(), 0700);
    WriteFile(Dir() + "/keystore", Name(kind) + "\n");
  }
  // lstat, not stat, so a dangling symbolic link counts as present.
  bool Exists(const std::string& path) const {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  }

  // The fake `security` keys its items by service and account joined with a newline.
  static std::string SecurityKey() { return std::string(kService) + "\n" + std::string(kAccount); }
  // The fake secret-tool keys items by Python's json.dumps of the sorted attribute pairs.
  static std::string SecretToolKey() {
    // Must match byte for byte, including the space json.dumps puts after each comma.
    return R"([["account", "pairing-secret"], ["service", "com.vask.Tallo.agent"]])";
  }

  // Puts `raw` in place as the stored text, bypassing the keystore.
  void Plant(BackendKind kind, const std::string& raw) {
    // Each plant rewrites the whole fake database, so exactly one item is left and whatever an
    // earlier case stored is gone. The kind or label matches what StoreSecret writes, so a planted
    // item looks like a stored one.
    switch (kind) {
      case BackendKind::kSecurity:
        WriteFile(
            home_.Path() + "/security.json",
            nlohmann::json{{SecurityKey(), {{"password", raw}, {"kind", "Tallo pairing secret"}}}}
                .dump());
        break;
      case BackendKind::kSecretService:
        WriteFile(
            home_.Path() + "/secret-tool.json",
            nlohmann::json{{SecretToolKey(), {{"label", "Tallo pairing secret"}, {"secret", raw}}}}
                .dump());
        break;
      case BackendKind::kFile:
        ::mkdir(Dir().c_str(), 0700);
        WriteFile(SecretFile(), raw);
        break;
    }
  }

  // The stored text and its label, bypassing the keystore; nullopt when nothing is stored.
  std::optional<std::pair<std::string, std::string>> Stored(BackendKind kind) {
    // The file store has no label, so the second member is empty.
    if (kind == BackendKind::kFile) {
      if (!Exists(SecretFile())) return std::nullopt;
      return std::pair{ReadFile(SecretFile()), std::string()};
    }
    const bool sec = kind == BackendKind::kSecurity;
    const std::string db = ReadFile(home_.Path() + (sec ? "/security.json" : "/secret-tool.json"));
    // An empty database text, which is also what a missing file reads as, means nothing stored and
    // skips parsing, which would throw on empty input.
    if (db.empty()) return std::nullopt;
    const auto items = nlohmann::json::parse(db);
    const std::string key = sec ? SecurityKey() : SecretToolKey();
    if (!items.contains(key)) return std::nullopt;
    const auto& item = items.at(key);
    // at() throws when the item lacks the field, so a malformed fake item fails the test loudly.
    return std::pair{item.at(sec ? "password" : "secret").get<std::string>(),
                     item.at(sec ? "kind" : "label").get<std::string>()};
  }

  // Every argument list the fake tools were given.
  std::string ToolArguments() {
    // Both logs are joined so one search covers both tools; a tool that never ran contributes
    // nothing.
    return ReadFile(home_.Path() + "/security.log") + ReadFile(home_.Path() + "/secret-tool.log");
  }

  // Members are destroyed in reverse order, so env_ goes before home_ removes the temporary home
  // it points at.
  testutil::TempDir home_;
  testutil::ScopedEnv env_;
};

class BackendTest : public KeystoreEnv, public ::testing::WithParamInterface<BackendKind> {
 protected:
  void SetUp() override {
    KeystoreEnv::SetUp();
    // The parameter's backend is forced, so every call goes to it whatever the platform rule would
    // pick.
    Use(GetParam());
  }
};

// ASSERT_FALSE returns only from this helper, not from the calling test. The error is matched with
// Is against the sentinel, not by its message.
void ExpectNoSecret(const Result<pairing::Secret>& got) {
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(pairing::ErrNoPairingSecret())) << got.error().Message();
}

TEST_P(BackendTest, StoreLoadReplaceDelete) {
  ExpectNoSecret(LoadSecret());
  // value_or("?") makes a failed read fail the comparison instead of passing as an empty mark.
  EXPECT_EQ(SecretGeneration().value_or("?"), "");

  const auto where = StoreSecret(Counting(0));
  ASSERT_TRUE(where) << where.error().Message();
  // A forced backend takes the store directly, with no fallback, so the returned store is the
  // parameter.
  EXPECT_EQ(*where, GetParam());
  const auto stored = Stored(GetParam());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, kCountingHex);
  if (GetParam() != BackendKind::kFile) {
    EXPECT_EQ(stored->second, "Tallo pairing secret");
  }
  EXPECT_EQ(Record(), Name(GetParam()) + "\n");
  const std::string first_mark = SecretGeneration().value_or("");
  // 16 random bytes in hex give 32 digits; the newline written after them is not part of the
  // returned mark.
  EXPECT_EQ(first_mark.size(), 32u);
  auto got = LoadSecret();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Counting(0));
  EXPECT_EQ(SecretGeneration().value_or(""), first_mark) << "loading changes no mark";

  // A second store replaces the first instead of failing, and tells a running service.
  ASSERT_TRUE(StoreSecret(Counting(0xa0)));
  got = LoadSecret();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Counting(0xa0));
  // value_or(first_mark) turns a failed read into equality, so an error fails this check rather
  // than passing it.
  EXPECT_NE(SecretGeneration().value_or(first_mark), first_mark);

  const auto cleared = DeleteSecret();
  ASSERT_TRUE(cleared) << cleared.error().Message();
  // Exactly one store is cleared: with a forced backend, DeleteSecret takes the single-backend
  // branch.
  EXPECT_EQ(*cleared, std::vector<Store>{GetParam()});
  EXPECT_FALSE(Stored(GetParam()));
  EXPECT_FALSE(Exists(Dir() + "/keystore"));
  ExpectNoSecret(LoadSecret());
  // Deleting when nothing is stored still succeeds.
  EXPECT_TRUE(DeleteSecret());

  const std::string args = ToolArguments();
  // The fakes log their argument lists, so finding either secret's hex there would mean it
  // travelled in argv instead of on standard input.
  EXPECT_EQ(args.find(kCountingHex), std::string::npos) << args;
  EXPECT_EQ(args.find(Hex(Counting(0xa0).Span())), std::string::npos) << args;
  if (GetParam() == BackendKind::kFile) {
    // The file backend runs no tool at all.
    EXPECT_EQ(args, "");
  }
  for (const char* name : {"keystore", "secret-generation"}) {
    struct stat st{};
    // The record is gone after DeleteSecret while the generation mark stays, so only files that
    // are present have their modes checked.
    if (::stat((Dir() + "/" + name).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
}

// Both upper- and mixed-case digits decode, and white space is trimmed only at the ends. The
// length is checked after decoding: 62 digits give 31 bytes and 66 give 33, while an empty text
// decodes to 0 bytes rather than failing as hex. An odd count and an interior space are hex
// errors.
TEST_P(BackendTest, StoredTextIsCheckedOnLoad) {
  struct Case {
    std::string raw;
    std::string error;  // empty: loads as the counting secret
  } const cases[] = {
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", ""},
      {"000102030405060708090a0B0c0D0e0F101112131415161718191a1b1c1d1e1f", ""},
      {std::string(kCountingHex) + "\n", ""},
      {"  " + std::string(kCountingHex) + " \t\n\n", ""},
      {std::string(kCountingHex).substr(0, 62), "keystore: stored secret is 31 bytes, want 32"},
      {std::string(kCountingHex) + "20", "keystore: stored secret is 33 bytes, want 32"},
      {"", "keystore: stored secret is 0 bytes, want 32"},
      {std::string(kCountingHex).substr(0, 63),
       "keystore: stored secret is not valid hex: odd-length hex"},
      {"0g" + std::string(kCountingHex).substr(2),
       "keystore: stored secret is not valid hex: invalid hex byte 'g'"},
      {"00 102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "keystore: stored secret is not valid hex: invalid hex byte ' '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored " + nlohmann::json(c.raw).dump());
    // Each case replaces the previous item. The first good load records the forced backend, which
    // matches TALLO_KEYSTORE, so later cases are not refused for disagreeing with the record.
    Plant(GetParam(), c.raw);
    const auto got = LoadSecret();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, Counting(0));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_FALSE(got.error().Is(pairing::ErrNoPairingSecret()));
      // A damaged item is reported, never removed.
      ASSERT_TRUE(Stored(GetParam()));
      EXPECT_EQ(Stored(GetParam())->first, c.raw);
    }
  }
}

// Each shared vector secret is stored as the text the vectors give for the keychain.
TEST_P(BackendTest, StoresTheSharedVectorsAsTheirKeychainText) {
  // Each row's secret is stored over the previous row's, and the stored text must equal the row's
  // keychain_hex.
  for (const auto& row : testutil::Vectors().at("secrets")) {
    SCOPED_TRACE(testutil::StringAt(row, "name"));
    pairing::Secret secret{};
    testutil::CopyUnhexed(testutil::StringAt(row, "secret_hex"), secret.data(), secret.size());
    ASSERT_TRUE(StoreSecret(secret));
    const auto stored = Stored(GetParam());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->first, testutil::StringAt(row, "keychain_hex"));
    auto got = LoadSecret();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, secret);
  }
}

// gtest parameter names allow only letters, digits and underscores, so the hyphen is removed:
// "secret-service" becomes "secretservice".
INSTANTIATE_TEST_SUITE_P(AllBackends, BackendTest,
                         ::testing::Values(BackendKind::kSecurity, BackendKind::kSecretService,
                                           BackendKind::kFile),
                         [](const auto& param_info) {
                           std::string name = Name(param_info.param);
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(KeystoreEnv, SecurityStoresThroughInteractiveMode) {
  Use(BackendKind::kSecurity);
  ASSERT_TRUE(StoreSecret(Counting(0)));
  ASSERT_TRUE(LoadSecret());
  ASSERT_TRUE(DeleteSecret());
  const std::string args = ReadFile(home_.Path() + "/security.log");
  // The store appears only as "-i": the add command, hex included, reaches `security` on its
  // standard input. Find and delete are given their arguments in argv.
  EXPECT_EQ(args,
            "[\"-i\"]\n"
            "[\"find-generic-password\", \"-s\", \"com.vask.Tallo.agent\", \"-a\", "
            "\"pairing-secret\", \"-w\"]\n"
            "[\"delete-generic-password\", \"-s\", \"com.vask.Tallo.agent\", \"-a\", "
            "\"pairing-secret\"]\n");
}

TEST_F(KeystoreEnv, SecretToolSearchesBeforeItLooksUp) {
  Use(BackendKind::kSecretService);
  ExpectNoSecret(LoadSecret());
  Plant(BackendKind::kSecretService, kCountingHex);
  ASSERT_TRUE(LoadSecret());
  // The empty load runs a search that finds nothing and stops. With an item planted, the load
  // searches and then looks it up, giving three lines in all.
  EXPECT_EQ(
      ReadFile(home_.Path() + "/secret-tool.log"),
      "[\"search\", \"service\", \"com.vask.Tallo.agent\", \"account\", \"pairing-secret\"]\n"
      "[\"search\", \"service\", \"com.vask.Tallo.agent\", \"account\", \"pairing-secret\"]\n"
      "[\"lookup\", \"service\", \"com.vask.Tallo.agent\", \"account\", \"pairing-secret\"]\n");
}

// A tool that fails, however it fails, is a failure: never "nothing stored", nothing replaced.
TEST_F(KeystoreEnv, ToolFailuresAreReported) {
  // The suffix the Secret Service backend appends to its failures.
  const std::string advice =
      " \u2014 unlock the login keyring in your desktop session and run this there (an ssh login "
      "cannot reach it)";
  struct Case {
    BackendKind kind;
    std::string fail_env;
    const char* fail_command;
    bool interactive_exit_zero;
    // Selects which call is made below: 0 load, 1 store, 2 delete.
    int op;  // 0 load, 1 store, 2 delete
    std::string error;
  } const cases[] = {
      {BackendKind::kSecurity, "TALLO_FAKE_SECURITY_FAIL", "find-generic-password", false, 0,
       "keystore: find-generic-password: exit status 36: security: find-generic-password: User "
       "interaction is not "
       "allowed."},
      {BackendKind::kSecurity, "TALLO_FAKE_SECURITY_FAIL", "add-generic-password", false, 1,
       "keystore: add-generic-password: exit status 36: security: add-generic-password: User "
       "interaction is not "
       "allowed."},
      {BackendKind::kSecurity, "TALLO_FAKE_SECURITY_FAIL", "add-generic-password", true, 1,
       "keystore: add-generic-password: error reported by security: security: "
       "add-generic-password: User "
       "interaction is not allowed."},
      {BackendKind::kSecurity, "TALLO_FAKE_SECURITY_FAIL", "delete-generic-password", false, 2,
       "keystore: delete-generic-password: exit status 36: security: delete-generic-password: User "
       "interaction is "
       "not allowed."},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_FAIL", "search", false, 0,
       "keystore: Secret Service: secret-tool search: exit status 1: secret-tool: Cannot create an "
       "item in a locked "
       "collection" +
           advice},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_FAIL", "lookup", false, 0,
       "keystore: Secret Service: secret-tool lookup: exit status 1: secret-tool: Cannot create an "
       "item in a locked "
       "collection" +
           advice},
      // Found by the search, then refused by the lookup without a word: a keyring that stays
      // locked.
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_SILENT", "lookup", false, 0,
       "keystore: Secret Service: secret-tool lookup: exit status 1 (no message)" + advice},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_SILENT", "search", false, 0,
       "keystore: Secret Service: secret-tool search: exit status 1 (no message)" + advice},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_FAIL", "store", false, 1,
       "keystore: Secret Service: secret-tool store: exit status 1: secret-tool: Cannot create an "
       "item in a locked "
       "collection" +
           advice},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_SILENT", "store", false, 1,
       "keystore: Secret Service: secret-tool store: exit status 1 (no message)" + advice},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_FAIL", "clear", false, 2,
       "keystore: Secret Service: secret-tool clear: exit status 1: secret-tool: Cannot create an "
       "item in a locked "
       "collection" +
           advice},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_SILENT", "clear", false, 2,
       "keystore: Secret Service: secret-tool clear: exit status 1 (no message)" + advice},
      {BackendKind::kSecretService, "DBUS_SESSION_BUS_ADDRESS", nullptr, false, 0,
       "keystore: Secret Service: no session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is "
       "no "
       "$XDG_RUNTIME_DIR/bus)" +
           advice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Scoped to one iteration, so the failure mode set for one case does not reach the next.
    testutil::ScopedEnv env;
    env.Set("TALLO_KEYSTORE", Name(c.kind));
    // In the no-bus case fail_command is null, so DBUS_SESSION_BUS_ADDRESS is removed rather than
    // set.
    env.Set(c.fail_env, c.fail_command ? std::optional<std::string>(c.fail_command) : std::nullopt);
    if (c.interactive_exit_zero) env.Set("TALLO_FAKE_SECURITY_I_EXIT_ZERO", "1");
    // Planted first, so a failing store or delete has something it must leave untouched.
    Plant(c.kind, kCountingHex);
    // The defaults differ ("?" here, "!" below), so a failed read on either side cannot look like
    // an unchanged mark.
    const std::string mark = SecretGeneration().value_or("?");
    Status st;
    if (c.op == 0) {
      st = StatusOf(LoadSecret());
    } else {
      st = c.op == 1 ? StatusOf(StoreSecret(Counting(9))) : StatusOf(DeleteSecret());
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(st.error().Is(pairing::ErrNoPairingSecret()));
    // Neither replaced by Counting(9) nor removed.
    EXPECT_EQ(Stored(c.kind)->first, kCountingHex);
    EXPECT_FALSE(Exists(SecretFile())) << "nothing falls back to the file";
    EXPECT_EQ(SecretGeneration().value_or("!"), mark);
  }
}

TEST_F(KeystoreEnv, AToolThatHangsMeetsTheDeadline) {
  // The expected message gives this deadline as 3000 ms.
  SetToolTimeout(3s);  // long enough for the fake to answer a search on a busy machine
  Use(BackendKind::kSecretService);
  Plant(BackendKind::kSecretService, kCountingHex);
  // A hang in search means lookup never runs; a hang in lookup comes after a successful search.
  // Both must end at the deadline.
  for (const char* command : {"search", "lookup"}) {
    SCOPED_TRACE(command);
    testutil::ScopedEnv env;
    env.Set("TALLO_FAKE_SECRET_TOOL_HANG", command);
    const auto started = std::chrono::steady_clock::now();
    const auto got = LoadSecret();
    // Far above the 3 s deadline to tolerate a slow machine, yet still catches a call that waits
    // without one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "keystore: Secret Service: secret-tool " + std::string(command) +
                  ": timed out after 3000 ms \u2014 unlock the login keyring in your desktop "
                  "session and run this there (an ssh login cannot reach it)");
  }
}

TEST_F(KeystoreEnv, MissingToolIsReported) {
  env_.Set("TALLO_TOOL_SECURITY", home_.Path() + "/no-such-security");
  env_.Set("TALLO_TOOL_SECRET_TOOL", "no-such-secret-tool");
  Use(BackendKind::kSecurity);
  auto got = LoadSecret();
  ASSERT_FALSE(got);
  // An absolute tool path is tried as given, so the message has no "in $PATH" part; the bare
  // secret-tool name below is looked up in $PATH.
  EXPECT_EQ(got.error().Message(), "keystore: find-generic-password: exec: \"" + home_.Path() +
                                       "/no-such-security\": executable file not found");
  // Switching backends is allowed here because the failed load wrote no record.
  Use(BackendKind::kSecretService);
  const auto st = StoreSecret(Counting(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "keystore: Secret Service: secret-tool store: exec: \"no-such-secret-tool\": "
            "executable file not found in "
            "$PATH \u2014 unlock the login keyring in your desktop session and run this there (an "
            "ssh login cannot "
            "reach it)");
}

// Which backend each call uses: TALLO_KEYSTORE, the record, the platform and (on Linux without
// either) a secret file kept from before.
TEST_F(KeystoreEnv, BackendChoice) {
  // A nullopt forced or platform removes that variable. A nullopt want means Choose must fail with
  // error. open is true only when nothing decides and the Secret Service is to be tried first.
  struct Case {
    const char* name;
    std::optional<std::string> forced, platform;
    std::optional<BackendKind> record;
    bool file_exists;
    std::optional<BackendKind> want;  // nullopt: an error
    bool open = false;
    std::string error = "";
  } const cases[] = {
      {"mac", std::nullopt, "mac", std::nullopt, false, BackendKind::kSecurity},
      {"linux, nothing yet", std::nullopt, "linux", std::nullopt, false,
       BackendKind::kSecretService, true},
      {"linux, secret already in the file", std::nullopt, "linux", std::nullopt, true,
       BackendKind::kFile},
      {"linux, recorded Secret Service, file present", std::nullopt, "linux",
       BackendKind::kSecretService, true, BackendKind::kSecretService},
      {"linux, recorded file", std::nullopt, "linux", BackendKind::kFile, false,
       BackendKind::kFile},
      {"mac, recorded file", std::nullopt, "mac", BackendKind::kFile, false, BackendKind::kFile},
      {"forced file on mac", "file", "mac", std::nullopt, false, BackendKind::kFile},
      {"forced security on linux", "security", "linux", std::nullopt, true, BackendKind::kSecurity},
      {"forced and recorded agree", "secret-service", "linux", BackendKind::kSecretService, false,
       BackendKind::kSecretService},
      {"forced against the record", "file", "linux", BackendKind::kSecretService, true,
       std::nullopt, false,
       "keystore: TALLO_KEYSTORE=file but the pairing secret is kept in secret-service (recorded "
       "in " +
           home_.Path() + "/.tallo/keystore); unset TALLO_KEYSTORE to use it"},
      {"unknown setting", "keychain", "mac", std::nullopt, false, std::nullopt, false,
       "keystore: unknown TALLO_KEYSTORE value \"keychain\" (want security, secret-service or "
       "file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the record and the secret file below, so cases do not depend on one
    // another.
    env_.Set("TALLO_KEYSTORE", c.forced);
    env_.Set("TALLO_PLATFORM", c.platform);
    ::unlink((Dir() + "/keystore").c_str());
    if (c.record) SetRecord(*c.record);
    if (c.file_exists) {
      Plant(BackendKind::kFile, kCountingHex);
    } else {
      ::unlink(SecretFile().c_str());
    }
    // Choose is called directly to see its kind, open and recorded fields, which the public calls
    // hide.
    const auto got = Choose();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      // Compared by name so a failure prints readable values.
      EXPECT_EQ(Name(got->kind), Name(*c.want));
      EXPECT_EQ(got->open, c.open);
      EXPECT_EQ(got->recorded, c.record.has_value());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      // The same error comes from all three public calls, each stopping at Choose before touching
      // any store.
      for (const Status& st :
           {StatusOf(LoadSecret()), StatusOf(StoreSecret(Counting(1))), StatusOf(DeleteSecret())}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), c.error);
      }
      // The file is unchanged, or still absent, which ReadFile reports as "".
      EXPECT_EQ(ReadFile(SecretFile()), c.file_exists ? kCountingHex : "") << "nothing was touched";
    }
  }
  // A record that names no backend is an error, not a reason to choose again.
  env_.Set("TALLO_KEYSTORE", std::nullopt);
  // The record is written directly, since SetRecord takes only known backends.
  WriteFile(Dir() + "/keystore", "keychain\n");
  const auto bad = Choose();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "keystore: " + Dir() +
                "/keystore names no known store (\"keychain\"; want security, secret-service "
                "or file)");
}

// On Linux the first store goes to the Secret Service when it takes the secret, else to the
// file, and the backend used is recorded; the record then binds every later call.
TEST_F(KeystoreEnv, TheFirstStoreIsRecordedAndNeverLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> bus;
    std::optional<std::string> store_fails;
    BackendKind want;
  } const cases[] = {
      {"Secret Service takes it", "unix:path=/x", std::nullopt, BackendKind::kSecretService},
      {"Secret Service refuses it", "unix:path=/x", "store", BackendKind::kFile},
      {"no session bus", std::nullopt, std::nullopt, BackendKind::kFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record, the file and any Secret Service item left by the previous case.
    ASSERT_TRUE(DeleteSecret());
    ::unlink((home_.Path() + "/secret-tool.json").c_str());
    env_.Set("DBUS_SESSION_BUS_ADDRESS", c.bus);
    // Fails only the store subcommand, so the load's search still succeeds and the first store
    // falls back to the file.
    env_.Set("TALLO_FAKE_SECRET_TOOL_FAIL", c.store_fails);
    // With a bus named, the empty search means nothing stored. Without a bus, LoadSecret returns
    // ErrNoPairingSecret for the open choice before any tool runs.
    ExpectNoSecret(LoadSecret());
    const auto stored = StoreSecret(Counting(5));
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(*stored, c.want) << "says where it went";
    EXPECT_EQ(Record(), Name(c.want) + "\n");
    ASSERT_TRUE(Stored(c.want));
    EXPECT_EQ(Stored(c.want)->first, Hex(Counting(5).Span()));
    // Cleared so the recorded backend can be read back.
    env_.Set("TALLO_FAKE_SECRET_TOOL_FAIL", std::nullopt);
    EXPECT_EQ(LoadSecret().value_or(pairing::Secret{}), Counting(5));
  }

  // Recorded in the Secret Service; then a login without a session bus (ssh): every call fails
  // and names the Secret Service; nothing reaches the file and no new secret is made.
  ASSERT_TRUE(DeleteSecret());
  // A fresh start with a bus named, so the first store goes to the Secret Service and records it.
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/x");
  ASSERT_TRUE(StoreSecret(Counting(7)));
  ASSERT_EQ(Record(), "secret-service\n");
  env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  for (const Status& st :
       {StatusOf(LoadSecret()), StatusOf(StoreSecret(Counting(8))), StatusOf(DeleteSecret())}) {
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().Is(pairing::ErrNoPairingSecret()));
    EXPECT_TRUE(st.error().Message().starts_with("keystore: Secret Service: no session bus"))
        << st.error().Message();
  }
  // No fallback was taken, so the file was never created.
  EXPECT_FALSE(Exists(SecretFile()));
  EXPECT_EQ(Stored(BackendKind::kSecretService)->first, Hex(Counting(7).Span()));
  EXPECT_EQ(Record(), "secret-service\n");
}

// Secrets kept before backends were recorded keep working, and the first load records where.
TEST_F(KeystoreEnv, SecretsFromBeforeTheRecordAreFoundAndRecorded) {
  // With no record on Linux, Choose sees the file through lstat and picks it; the successful load
  // then writes the "file" record.
  Plant(BackendKind::kFile, kCountingHex);
  EXPECT_EQ(LoadSecret().value_or(pairing::Secret{}), Counting(0));
  EXPECT_EQ(Record(), "file\n");

  ASSERT_EQ(::unlink(SecretFile().c_str()), 0);
  ASSERT_EQ(::unlink((Dir() + "/keystore").c_str()), 0);
  // With neither record nor file, the choice is open. The Secret Service is reachable and holds
  // the item, so the load succeeds and records it.
  Plant(BackendKind::kSecretService, kCountingHex);
  EXPECT_EQ(LoadSecret().value_or(pairing::Secret{}), Counting(0));
  EXPECT_EQ(Record(), "secret-service\n");

  // Nothing recorded and a Secret Service that fails: a secret may be kept there, so this is an
  // error and not "nothing stored".
  ASSERT_EQ(::unlink((Dir() + "/keystore").c_str()), 0);
  // Only search fails; with the choice open, the load must not treat that failure as nothing
  // stored.
  env_.Set("TALLO_FAKE_SECRET_TOOL_FAIL", "search");
  const auto failed = LoadSecret();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(pairing::ErrNoPairingSecret()));
  EXPECT_FALSE(Exists(Dir() + "/keystore"));

  // A dangling link where the secret file belongs is an error too.
  ASSERT_EQ(::symlink((Dir() + "/gone").c_str(), SecretFile().c_str()), 0);
  const auto dangling = LoadSecret();
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().Message(),
            "keystore: " + SecretFile() +
                " is a symbolic link, not a regular file; the keystore leaves it alone: move it "
                "away and run this again");
}

// Without record or TALLO_KEYSTORE, an existing file gives a file choice that is neither recorded
// nor forced. DeleteSecret then clears the file first and the Secret Service second, the order of
// the returned list.
TEST_F(KeystoreEnv, UnrecordedLinuxDeleteClearsFileAndSecretService) {
  Plant(BackendKind::kFile, kCountingHex);
  Plant(BackendKind::kSecretService, kCountingHex);
  const auto cleared = DeleteSecret();
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(*cleared, (std::vector<Store>{Store::kFile, Store::kSecretService}));
  EXPECT_FALSE(Stored(BackendKind::kFile));
  EXPECT_FALSE(Stored(BackendKind::kSecretService));

  // Where no Secret Service answers on the bus there is none to clear: the file still goes.
  Plant(BackendKind::kFile, kCountingHex);
  // The Secret Service still counts as reachable, but its erase fails with ErrNoSecretService,
  // which DeleteSecret skips. Only the file is listed.
  env_.Set("TALLO_FAKE_SECRET_TOOL_NO_SERVICE", "1");
  const auto file_only = DeleteSecret();
  ASSERT_TRUE(file_only) << file_only.error().Message();
  EXPECT_EQ(*file_only, std::vector<Store>{Store::kFile});
  EXPECT_FALSE(Stored(BackendKind::kFile));
}

// A session bus without a Secret Service (no keyring daemon): a first pairing is told how to
// keep the secret in the file instead; a secret recorded in the Secret Service is never given
// up for the file, so there the advice is to start the keyring.
TEST_F(KeystoreEnv, NoKeyringDaemonSaysHowToUseTheFileStore) {
  // The choice is open and the bus is named, so the load's search reaches the fake and fails as if
  // no daemon provides the service. Advise picks the unrecorded wording.
  env_.Set("TALLO_FAKE_SECRET_TOOL_NO_SERVICE", "1");
  const std::string said =
      "keystore: Secret Service: secret-tool search: exit status 1: secret-tool: The name "
      "org.freedesktop.secrets was not provided by any .service files \u2014 ";
  const auto first = LoadSecret();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrNoSecretService()));
  EXPECT_FALSE(first.error().Is(pairing::ErrNoPairingSecret()));
  EXPECT_EQ(first.error().Message(),
            said +
                "no keyring daemon (GNOME Keyring, KWallet, KeePassXC...) answers on the session "
                "bus; start one, or keep the pairing secret in a file instead: run the command "
                "again with TALLO_KEYSTORE=file (for example TALLO_KEYSTORE=file tallo-agent "
                "pair --qr)");
  // A failed load records nothing.
  EXPECT_FALSE(Exists(Dir() + "/keystore"));

  // Following the advice works, and the record keeps the file from then on.
  env_.Set("TALLO_KEYSTORE", "file");
  // Forced to the file with nothing stored: a plain no-secret result, which the following store
  // then records.
  ExpectNoSecret(LoadSecret());
  EXPECT_EQ(StoreSecret(Counting(3)).value_or(Store::kSecurity), Store::kFile);
  env_.Set("TALLO_KEYSTORE", std::nullopt);
  EXPECT_EQ(LoadSecret().value_or(pairing::Secret{}), Counting(3));

  // Recorded in the Secret Service.
  ASSERT_TRUE(DeleteSecret());
  env_.Set("TALLO_FAKE_SECRET_TOOL_NO_SERVICE", std::nullopt);
  ASSERT_EQ(StoreSecret(Counting(4)).value_or(Store::kFile), Store::kSecretService);
  // With the Secret Service recorded, the advice says to start the keyring, never to switch to the
  // file.
  env_.Set("TALLO_FAKE_SECRET_TOOL_NO_SERVICE", "1");
  const std::string keep =
      "no keyring daemon answers on the session bus, and the pairing secret is kept in it; start "
      "the keyring (log in to your desktop session) and run this again";
  const auto recorded = LoadSecret();
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().Message(), said + keep);
  for (const Status& st : {StatusOf(StoreSecret(Counting(5))), StatusOf(DeleteSecret())}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().ends_with(keep)) << st.error().Message();
  }
  // Neither the failed store nor the failed delete fell back to the file, and the recorded item
  // survives.
  EXPECT_FALSE(Exists(SecretFile()));
  EXPECT_EQ(Stored(BackendKind::kSecretService)->first, Hex(Counting(4).Span()));
}

// How the commands name each store, and which one reads and writes go to.
TEST_F(KeystoreEnv, StoresAreNamedForMessages) {
  EXPECT_EQ(StoreLabel(Store::kSecurity), "Keychain");
  EXPECT_EQ(StoreLabel(Store::kSecretService), "Secret Service");
  EXPECT_EQ(StoreLabel(Store::kFile), "file store");
  EXPECT_EQ(DescribeStore(Store::kSecurity), "the login Keychain");
  EXPECT_EQ(DescribeStore(Store::kSecretService), "the Secret Service");
  // The file store's description includes the absolute path, which here lies under the temporary
  // home.
  EXPECT_EQ(DescribeStore(Store::kFile), "the file store (" + SecretFile() + ")");

  // CurrentStore turns an open choice into a concrete store: a named bus gives the Secret Service
  // and no bus gives the file. A record wins even when a bus is named.
  const struct {
    const char* name;
    std::optional<std::string> platform, bus;
    std::optional<BackendKind> record;
    Store want;
  } cases[] = {
      {"mac", "mac", std::nullopt, std::nullopt, Store::kSecurity},
      {"linux with a bus", "linux", "unix:path=/x", std::nullopt, Store::kSecretService},
      {"linux without a bus", "linux", std::nullopt, std::nullopt, Store::kFile},
      {"recorded file", "linux", "unix:path=/x", BackendKind::kFile, Store::kFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("TALLO_PLATFORM", c.platform);
    env_.Set("DBUS_SESSION_BUS_ADDRESS", c.bus);
    ::unlink((Dir() + "/keystore").c_str());
    if (c.record) SetRecord(*c.record);
    const auto got = CurrentStore();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(KeystoreEnv, TheStoreLockIsExclusiveBetweenHolders) {
  auto held = LockStore();
  ASSERT_TRUE(held) << held.error().Message();
  struct stat st{};
  // Taking the lock creates ~/.tallo and the lock file with private modes.
  ASSERT_EQ(::stat((Dir() + "/keystore.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::atomic<bool> taken{false};
  std::thread other([&] {
    // flock locks belong to an open file description, so this thread's own open blocks just as a
    // second process would.
    auto second = LockStore();  // another open file description: waits like another process
    EXPECT_TRUE(second) << second.error().Message();
    taken = true;
  });
  // WaitUntil returning false after 300 ms means the second taker is still blocked.
  EXPECT_FALSE(testutil::WaitUntil([&] { return taken.load(); }, 300ms)) << "taken while held";
  *held = StoreLock();  // released
  // The generous bound covers a slow machine; the thread should get the lock almost at once.
  EXPECT_TRUE(testutil::WaitUntil([&] { return taken.load(); }, 10s));
  other.join();
}

}  // namespace
}  // namespace tallo::keystore
