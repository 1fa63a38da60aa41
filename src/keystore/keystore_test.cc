#include "keystore/keystore.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keystore/internal/backend.h"
#include "keystore/internal/fake_session_bus.h"
#include "testutil/testutil.h"
#include "pairing/pairing.h"
#include "testutil/testutil.h"

namespace tallo::keystore {
namespace {

using testing::FakeSessionBus;

const std::string kFakes = testutil::FakesDir();
constexpr char kCountingHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

pairing::Secret Counting(uint8_t start = 0) {
  pairing::Secret s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(start + i);
  return s;
}

using testutil::ReadFile;
using testutil::WriteFile;

const char* KindName(BackendKind kind) {
  switch (kind) {
    case BackendKind::kSecurity:
      return "security";
    case BackendKind::kSecretService:
      return "secret-service";
    case BackendKind::kFile:
      return "file";
  }
  return "?";
}

// A temporary home, both fake tools with their item files and argument logs, and a chosen
// backend. The fakes' item files are read and written directly to plant or inspect items.
class KeystoreEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.Path());
    env_.Set("TALLO_PLATFORM", "linux");
    env_.Set("TALLO_KEYSTORE", std::nullopt);
    env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env_.Set("TALLO_TOOL_SECURITY", kFakes + "/security");
    env_.Set("TALLO_TOOL_SECRET_TOOL", kFakes + "/secret-tool");
    env_.Set("TALLO_FAKE_SECURITY_DB", home_.Path() + "/security.json");
    env_.Set("TALLO_FAKE_SECURITY_LOG", home_.Path() + "/security.log");
    env_.Set("TALLO_FAKE_SECURITY_FAIL", std::nullopt);
    env_.Set("TALLO_FAKE_SECURITY_I_EXIT_ZERO", std::nullopt);
    env_.Set("TALLO_FAKE_SECRET_TOOL_DB", home_.Path() + "/secret-tool.json");
    env_.Set("TALLO_FAKE_SECRET_TOOL_LOG", home_.Path() + "/secret-tool.log");
    env_.Set("TALLO_FAKE_SECRET_TOOL_FAIL", std::nullopt);
  }

  void Use(BackendKind kind) { env_.Set("TALLO_KEYSTORE", KindName(kind)); }
  std::string SecretFile() const { return home_.Path() + "/.tallo/pairing-secret"; }

  static std::string SecurityKey() { return std::string(kService) + "\n" + std::string(kAccount); }
  static std::string SecretToolKey() {
    return nlohmann::json::array({{"account", kAccount}, {"service", kService}}).dump();
  }
  // The fake secret-tool keys items by Python's json.dumps of the sorted attribute pairs.
  static std::string PythonJson(std::string compact) {
    std::string out;
    for (char c : compact) {
      out += c;
      if (c == ',') out += ' ';
    }
    return out;
  }

  // Puts `raw` in place as the stored text, bypassing the keystore.
  void Plant(BackendKind kind, const std::string& raw) {
    switch (kind) {
      case BackendKind::kSecurity:
        WriteFile(home_.Path() + "/security.json",
                  nlohmann::json{{SecurityKey(), {{"password", raw}, {"kind", "Tallo pairing secret"}}}}.dump());
        break;
      case BackendKind::kSecretService:
        WriteFile(home_.Path() + "/secret-tool.json",
                  nlohmann::json{{PythonJson(SecretToolKey()), {{"label", "Tallo pairing secret"}, {"secret", raw}}}}
                      .dump());
        break;
      case BackendKind::kFile:
        ::mkdir((home_.Path() + "/.tallo").c_str(), 0700);
        WriteFile(SecretFile(), raw);
        break;
    }
  }

  // The stored text and its label, bypassing the keystore; nullopt when nothing is stored.
  std::optional<std::pair<std::string, std::string>> Stored(BackendKind kind) {
    if (kind == BackendKind::kFile) {
      struct stat st {};
      if (::stat(SecretFile().c_str(), &st) != 0) return std::nullopt;
      return std::pair{ReadFile(SecretFile()), std::string()};
    }
    const bool sec = kind == BackendKind::kSecurity;
    const std::string db = ReadFile(home_.Path() + (sec ? "/security.json" : "/secret-tool.json"));
    if (db.empty()) return std::nullopt;
    const auto items = nlohmann::json::parse(db);
    const std::string key = sec ? SecurityKey() : PythonJson(SecretToolKey());
    if (!items.contains(key)) return std::nullopt;
    const auto& item = items.at(key);
    return std::pair{item.at(sec ? "password" : "secret").get<std::string>(),
                     item.at(sec ? "kind" : "label").get<std::string>()};
  }

  // Every argument list the fake tools were given.
  std::string ToolArguments() {
    return ReadFile(home_.Path() + "/security.log") + ReadFile(home_.Path() + "/secret-tool.log");
  }

  testutil::TempDir home_;
  testutil::ScopedEnv env_;
};

class BackendTest : public KeystoreEnv, public ::testing::WithParamInterface<BackendKind> {
 protected:
  void SetUp() override {
    KeystoreEnv::SetUp();
    Use(GetParam());
  }
};

void ExpectNoSecret(const Result<pairing::Secret>& got) {
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(pairing::ErrNoPairingSecret())) << got.error().Message();
}

TEST_P(BackendTest, StoreLoadReplaceDelete) {
  ExpectNoSecret(LoadSecret());

  ASSERT_TRUE(StoreSecret(Counting(0)));
  const auto stored = Stored(GetParam());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, kCountingHex);
  if (GetParam() != BackendKind::kFile) {
    EXPECT_EQ(stored->second, "Tallo pairing secret");
  }
  auto got = LoadSecret();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Counting(0));

  // A second store replaces the first instead of failing.
  ASSERT_TRUE(StoreSecret(Counting(0xa0)));
  got = LoadSecret();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Counting(0xa0));

  ASSERT_TRUE(DeleteSecret());
  EXPECT_FALSE(Stored(GetParam()));
  ExpectNoSecret(LoadSecret());
  EXPECT_TRUE(DeleteSecret());

  const std::string args = ToolArguments();
  EXPECT_EQ(args.find(kCountingHex), std::string::npos) << args;
  EXPECT_EQ(args.find(encodeHex(Counting(0xa0))), std::string::npos) << args;
  if (GetParam() == BackendKind::kFile) {
    EXPECT_EQ(args, "");
  }
}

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
      {std::string(kCountingHex).substr(0, 63), "keystore: stored secret is not valid hex: odd-length hex"},
      {"0g" + std::string(kCountingHex).substr(2), "keystore: stored secret is not valid hex: invalid hex byte 'g'"},
      {"00 102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "keystore: stored secret is not valid hex: invalid hex byte ' '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored " + nlohmann::json(c.raw).dump());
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

INSTANTIATE_TEST_SUITE_P(AllBackends, BackendTest,
                         ::testing::Values(BackendKind::kSecurity, BackendKind::kSecretService, BackendKind::kFile),
                         [](const auto& param_info) {
                           std::string name = KindName(param_info.param);
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(KeystoreEnv, SecurityStoresThroughInteractiveMode) {
  Use(BackendKind::kSecurity);
  ASSERT_TRUE(StoreSecret(Counting(0)));
  ASSERT_TRUE(LoadSecret());
  ASSERT_TRUE(DeleteSecret());
  const std::string args = ReadFile(home_.Path() + "/security.log");
  EXPECT_EQ(args,
            "[\"-i\"]\n"
            "[\"find-generic-password\", \"-s\", \"com.vask.Tallo.agent\", \"-a\", \"pairing-secret\", \"-w\"]\n"
            "[\"delete-generic-password\", \"-s\", \"com.vask.Tallo.agent\", \"-a\", \"pairing-secret\"]\n");
}

TEST_F(KeystoreEnv, ToolFailuresAreReported) {
  struct Case {
    BackendKind kind;
    const char* fail_env;
    const char* fail_command;
    bool interactive_exit_zero;
    int op;  // 0 load, 1 store, 2 delete
    std::string error;
  } const cases[] = {
      {BackendKind::kSecurity, "TALLO_FAKE_SECURITY_FAIL", "find-generic-password", false, 0,
       "keystore: find-generic-password: exit status 36: security: find-generic-password: User interaction is not "
       "allowed."},
      {BackendKind::kSecurity, "TALLO_FAKE_SECURITY_FAIL", "add-generic-password", false, 1,
       "keystore: add-generic-password: exit status 36: security: add-generic-password: User interaction is not "
       "allowed."},
      {BackendKind::kSecurity, "TALLO_FAKE_SECURITY_FAIL", "add-generic-password", true, 1,
       "keystore: add-generic-password: error reported by security: security: add-generic-password: User "
       "interaction is not allowed."},
      {BackendKind::kSecurity, "TALLO_FAKE_SECURITY_FAIL", "delete-generic-password", false, 2,
       "keystore: delete-generic-password: exit status 36: security: delete-generic-password: User interaction is "
       "not allowed."},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_FAIL", "lookup", false, 0,
       "keystore: secret-tool lookup: exit status 1: secret-tool: Cannot create an item in a locked collection"},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_FAIL", "store", false, 1,
       "keystore: secret-tool store: exit status 1: secret-tool: Cannot create an item in a locked collection"},
      {BackendKind::kSecretService, "TALLO_FAKE_SECRET_TOOL_FAIL", "clear", false, 2,
       "keystore: secret-tool clear: exit status 1: secret-tool: Cannot create an item in a locked collection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testutil::ScopedEnv env;
    env.Set("TALLO_KEYSTORE", KindName(c.kind));
    env.Set(c.fail_env, c.fail_command);
    if (c.interactive_exit_zero) env.Set("TALLO_FAKE_SECURITY_I_EXIT_ZERO", "1");
    Plant(c.kind, kCountingHex);
    Status st;
    if (c.op == 0) {
      if (auto got = LoadSecret(); !got) st = Fail(got.error());
    } else {
      st = c.op == 1 ? StoreSecret(Counting(9)) : DeleteSecret();
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(st.error().Is(pairing::ErrNoPairingSecret()));
    EXPECT_EQ(Stored(c.kind)->first, kCountingHex);
  }
}

TEST_F(KeystoreEnv, MissingToolIsReported) {
  env_.Set("TALLO_TOOL_SECURITY", home_.Path() + "/no-such-security");
  env_.Set("TALLO_TOOL_SECRET_TOOL", "no-such-secret-tool");
  Use(BackendKind::kSecurity);
  auto got = LoadSecret();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "keystore: find-generic-password: exec: \"" + home_.Path() +
                                       "/no-such-security\": executable file not found");
  Use(BackendKind::kSecretService);
  const auto st = StoreSecret(Counting(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "keystore: secret-tool store: exec: \"no-such-secret-tool\": executable file not found in $PATH");
}

TEST_F(KeystoreEnv, BackendChoice) {
  const std::string answering = home_.Path() + "/bus";
  const std::string refusing = home_.Path() + "/bus-unknown";
  FakeSessionBus bus(answering, FakeSessionBus::Mode::kAnswer);
  FakeSessionBus no_service(refusing, FakeSessionBus::Mode::kErrorReply);
  struct Case {
    const char* name;
    std::optional<std::string> forced, platform, bus;
    bool file_exists;
    std::optional<BackendKind> want;  // nullopt: an error
  } const cases[] = {
      {"mac", std::nullopt, "mac", bus.Address(), false, BackendKind::kSecurity},
      {"linux without a session bus", std::nullopt, "linux", std::nullopt, false, BackendKind::kFile},
      {"linux, empty bus address", std::nullopt, "linux", "", false, BackendKind::kFile},
      {"linux, Secret Service answers", std::nullopt, "linux", bus.Address(), false, BackendKind::kSecretService},
      {"linux, no Secret Service on the bus", std::nullopt, "linux", no_service.Address(), false,
       BackendKind::kFile},
      {"linux, bus gone", std::nullopt, "linux", "unix:path=" + home_.Path() + "/gone", false, BackendKind::kFile},
      {"linux, secret already in the file", std::nullopt, "linux", bus.Address(), true, BackendKind::kFile},
      {"forced file on mac", "file", "mac", std::nullopt, false, BackendKind::kFile},
      {"forced secret-service without a bus", "secret-service", "linux", std::nullopt, false,
       BackendKind::kSecretService},
      {"forced security on linux", "security", "linux", std::nullopt, true, BackendKind::kSecurity},
      {"unknown setting", "keychain", "mac", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("TALLO_KEYSTORE", c.forced);
    env_.Set("TALLO_PLATFORM", c.platform);
    env_.Set("DBUS_SESSION_BUS_ADDRESS", c.bus);
    if (c.file_exists) {
      Plant(BackendKind::kFile, kCountingHex);
    } else {
      ::unlink(SecretFile().c_str());
    }
    const auto got = ChooseBackend();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(KindName(*got), std::string(KindName(*c.want)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "keystore: unknown TALLO_KEYSTORE value \"keychain\" (want security, secret-service or file)");
      EXPECT_FALSE(LoadSecret());
      EXPECT_FALSE(StoreSecret(Counting(0)));
      EXPECT_FALSE(DeleteSecret());
    }
  }
}

TEST_F(KeystoreEnv, UnforcedLinuxDeleteClearsFileAndSecretService) {
  FakeSessionBus bus(home_.Path() + "/bus", FakeSessionBus::Mode::kAnswer);
  env_.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  Plant(BackendKind::kFile, kCountingHex);
  Plant(BackendKind::kSecretService, kCountingHex);
  ASSERT_TRUE(DeleteSecret());
  EXPECT_FALSE(Stored(BackendKind::kFile));
  EXPECT_FALSE(Stored(BackendKind::kSecretService));
  // With nothing in the file, the next store goes to the Secret Service.
  ASSERT_TRUE(StoreSecret(Counting(3)));
  EXPECT_FALSE(Stored(BackendKind::kFile));
  ASSERT_TRUE(Stored(BackendKind::kSecretService));
  EXPECT_EQ(*LoadSecret(), Counting(3));
}

}  // namespace
}  // namespace tallo::keystore
