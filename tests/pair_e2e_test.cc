// The pair command run as a program with a temporary home: modes, output forms, the stored
// secret (embedded file store and the macOS keychain through a fake `security`), and the
// terminal QR code decoded by a real QR reader.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "lan/lan.h"
#include "pairing/pairing.h"
#include "testutil/qr_scan.h"
#include "testutil/testutil.h"

namespace tallo::pair_e2e {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;

const std::string kAgent = testutil::AgentPath();
const std::string kFakes = testutil::FakesDir();

constexpr char kModeList[] =
    "tallo-agent: choose a pairing mode:\n"
    "  tallo-agent pair --qr    # show QR for the phone to scan (recommended)\n"
    "  tallo-agent pair --emit  # print the raw QR payload (mac app renders it)\n"
    "  tallo-agent pair --dev   # print S as text (debug paste)\n"
    "(without one of these the secret is never emitted)\n";
constexpr char kReusedLine[] =
    "Reusing the existing pairing secret (pass --rotate to replace it).\n";
constexpr char kGeneratedInKeychain[] =
    "Generated a new pairing secret and stored it in the login Keychain.\n";
constexpr char kGeneratedInSecretService[] =
    "Generated a new pairing secret and stored it in the Secret Service.\n";
constexpr char kRotatedNote[] =
    "Phones paired before this rotation must scan this new code to connect again.\n";
constexpr std::string_view kDark = "\x1b[40m  \x1b[0m";
constexpr std::string_view kLight = "\x1b[47m  \x1b[0m";

using testutil::ReadFile;

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<uint8_t> FromBase64URL(const std::string& text) {
  auto out = crypto::DecodeBase64(text, crypto::Base64Variant::kUrlNoPadding);
  EXPECT_TRUE(out.has_value()) << text;
  return out.value_or(std::vector<uint8_t>{});
}

// Rows of modules from a terminal drawing; empty when anything but whole modules is found.
std::vector<std::vector<bool>> ParseDrawing(std::string_view text) {
  std::vector<std::vector<bool>> rows(1);
  while (!text.empty()) {
    if (text.front() == '\n') {
      rows.emplace_back();
      text.remove_prefix(1);
    } else if (text.starts_with(kDark) || text.starts_with(kLight)) {
      rows.back().push_back(text.starts_with(kDark));
      text.remove_prefix(kDark.size());
    } else {
      return {};
    }
  }
  rows.pop_back();
  return rows;
}

// Reads a QR code from rows of modules with zbar; nullopt when nothing decodes.
std::optional<std::string> DecodeModules(const std::vector<std::vector<bool>>& rows) {
  // Pixels of 4x4 per module, and white paper around the drawing as a camera would see it.
  const int scale = 4, margin = 4;
  const int n = static_cast<int>(rows.size());
  const int side = (n + 2 * margin) * scale;
  std::vector<uint8_t> pixels(static_cast<size_t>(side) * static_cast<size_t>(side), 255);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!rows[static_cast<size_t>(y)][static_cast<size_t>(x)]) continue;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          pixels[static_cast<size_t>(((y + margin) * scale + dy) * side + (x + margin) * scale +
                                     dx)] = 0;
        }
      }
    }
  }
  const auto found = testutil::ScanQrCodes(pixels, side, side);
  if (found.empty()) return std::nullopt;
  return found.front();
}

TEST(TerminalQRTest, DecodesToTheExactPayloadBytes) {
  const std::string long_addrs = [] {
    std::string a;
    for (int i = 0; i < 12; ++i)
      a += (i ? "," : "") + std::string("\"10.0.") + std::to_string(i) + ".200:47600\"";
    return a;
  }();
  const std::string payloads[] = {
      "{\"v\":1,\"addr\":[\"192.168.1.20:47600\",\"10.0.0.7:47600\"],\"s\":"
      "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\","
      "\"did\":\"Vask's MBP \\u0026 \\u003cMini\\u003e\\u2028\",\"exp\":1700000180}",
      "{\"v\":1,\"addr\":[" + long_addrs +
          "],\"s\":\"__________________________________________8\",\"did\":\"x\",\"exp\":1}",
      "{\"v\":1,\"addr\":[\"10.0.0.7:47600\"],\"s\":"
      "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\","
      "\"did\":\"张三的 MacBook Pro\",\"exp\":1700000180}",
  };
  for (const auto& payload : payloads) {
    auto m = pairing::EncodeQrMatrix(payload);
    ASSERT_TRUE(m) << m.error().Message();
    const auto rows = ParseDrawing(pairing::RenderTerminalQR(*m).View());
    // The drawing holds the modules in place (a reader would also accept a mirrored code).
    ASSERT_EQ(rows.size(), static_cast<size_t>(m->width + 2));
    for (int y = 0; y < m->width + 2; ++y) {
      const auto& row = rows[static_cast<size_t>(y)];
      ASSERT_EQ(row.size(), rows.size()) << "row " << y;
      for (int x = 0; x < m->width + 2; ++x) {
        const bool quiet = x == 0 || y == 0 || x == m->width + 1 || y == m->width + 1;
        EXPECT_EQ(row[static_cast<size_t>(x)], !quiet && m->Dark(x - 1, y - 1)) << x << "," << y;
      }
    }
    EXPECT_EQ(DecodeModules(rows), payload);
  }
}

class PairCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.Path());
    env_.Set("TALLO_KEYSTORE", "file");
    env_.Set("TALLO_PLATFORM", "linux");
    env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env_.Set("TALLO_TOOL_SECURITY", kFakes + "/security");
    env_.Set("TALLO_FAKE_SECURITY_DB", home_.Path() + "/security.json");
    env_.Set("TALLO_FAKE_SECURITY_LOG", home_.Path() + "/security.log");
    env_.Set("XDG_RUNTIME_DIR", std::nullopt);
    env_.Set("TALLO_TOOL_SECRET_TOOL", kFakes + "/secret-tool");
    env_.Set("TALLO_FAKE_SECRET_TOOL_DB", home_.Path() + "/secret-tool.json");
    env_.Set("TALLO_FAKE_SECRET_TOOL_LOG", std::nullopt);
    for (const char* mode : {"FAIL", "SILENT", "HANG", "NO_SERVICE"})
      env_.Set(std::string("TALLO_FAKE_SECRET_TOOL_") + mode, std::nullopt);
    auto addrs = lan::LocalAddrs(47600);
    if (addrs) {
      addrs_ = *addrs;
    } else {
      lan_error_ = addrs.error().Message();
    }
  }

  // The macOS keychain through the fake `security` instead of the file store.
  void UseKeychain() {
    env_.Set("TALLO_PLATFORM", "mac");
    env_.Set("TALLO_KEYSTORE", std::nullopt);
  }

  // The desktop's Secret Service through the fake `secret-tool`, in a session with a bus.
  void UseSecretService() {
    env_.Set("TALLO_KEYSTORE", "secret-service");
    env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.Path() + "/bus");
  }

  RunResult Pair(std::vector<std::string> args) {
    RunOptions opts;
    opts.argv = {kAgent, "pair"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    return testutil::RunToEnd(std::move(opts));
  }

  // Runs `pair --emit` and checks the single line it prints; returns the payload.
  nlohmann::ordered_json Emit(std::vector<std::string> args = {"--emit"}) {
    const int64_t before = UnixNow();
    const RunResult o = Pair(args);
    const int64_t after = UnixNow();
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.ends_with("\n"));
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    auto payload = nlohmann::ordered_json::parse(o.out, nullptr, false);
    EXPECT_FALSE(payload.is_discarded()) << o.out;
    if (payload.is_discarded()) return {};
    CheckPayload(payload, before, after);
    return payload;
  }

  void CheckPayload(const nlohmann::ordered_json& p, int64_t before, int64_t after) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : p.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "addr", "s", "did", "exp"}));
    EXPECT_EQ(p.value("v", 0), 1);
    EXPECT_EQ(p.value("addr", std::vector<std::string>{}), addrs_);
    EXPECT_EQ(p.value("s", std::string()).size(), 43u);
    EXPECT_FALSE(p.value("did", std::string()).empty());
    const int64_t exp = p.value("exp", int64_t{0});
    EXPECT_GE(exp, before + 180);
    EXPECT_LE(exp, after + 180);
  }

  std::string SecretFile() const { return home_.Path() + "/.tallo/pairing-secret"; }
  // The first line of a run that made a new secret and kept it in the file store.
  std::string GeneratedLine() const {
    return "Generated a new pairing secret and stored it in the file store (" + SecretFile() +
           ").\n";
  }
  // How every keystore operation refuses what is at the secret file's path.
  std::string Refusal(std::string_view kind) const {
    return "keystore: " + SecretFile() + " is " + std::string(kind) +
           ", not a regular file; the keystore leaves it alone: move it away and run this again";
  }

  // The text block `pair --dev` prints for this secret.
  std::string DevBlock(const std::string& first_line, const std::string& s) {
    const auto bytes = FromBase64URL(s);
    pairing::Secret secret;
    EXPECT_EQ(bytes.size(), secret.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), secret.size()), secret.data());
    const auto m = pairing::Derive(secret);
    EXPECT_TRUE(m);
    std::string block = first_line +
                        "\n── Paste into the Tallo iOS debug screen ──\n  S (base64url): " + s +
                        "\n  LAN address:   " + addrs_.front() + "\n";
    if (addrs_.size() > 1) {
      block += "  (alternates:   " +
               JoinList(std::vector<std::string>(addrs_.begin() + 1, addrs_.end())) + ")\n";
    }
    block +=
        "\n── Derived (for cross-checking against the phone; not secret) ──\n  relayId "
        "(base64url): " +
        pairing::EncodeRelayID(m->relay_id) + "\n  signing pubkey (hex): " + Hex(m->sign_pub) +
        "\n\n⚠  S is the root of every Tallo key. Anyone who reads it can impersonate\n"
        "   this desktop. Don't paste it anywhere but your own phone.\n";
    return block;
  }

  TempDir home_;
  ScopedEnv env_;
  std::vector<std::string> addrs_;  // this machine's endpoints, as the command should list them
  std::string lan_error_;           // why there are none
};

// Showing the secret needs at least one LAN address on this machine.
#define REQUIRE_LAN() \
  if (addrs_.empty()) GTEST_SKIP() << "this machine has no LAN address: " << lan_error_

TEST_F(PairCommandTest, WithoutALanAddressNothingIsShown) {
  if (!addrs_.empty()) GTEST_SKIP() << "this machine has a LAN address";
  const RunResult o = Pair({"--emit"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tallo-agent: " + lan_error_ + "\n");
  EXPECT_TRUE(Exists(SecretFile()));  // the new secret stays stored
}

TEST_F(PairCommandTest, WithoutAModeListsTheModesAndLeavesTheStoreAlone) {
  const std::vector<std::vector<std::string>> arg_lists = {
      {}, {"--rotate"}, {"-rotate=true", "--qr=false"}};
  for (bool keychain : {false, true}) {
    if (keychain) UseKeychain();
    for (const auto& args : arg_lists) {
      SCOPED_TRACE(JoinList(args) + (keychain ? " with the keychain" : " with the file store"));
      const RunResult o = Pair(args);
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, kModeList);
    }
  }
  EXPECT_FALSE(Exists(home_.Path() + "/.tallo"));
  EXPECT_FALSE(Exists(home_.Path() + "/security.log"));
}

TEST_F(PairCommandTest, FlagErrorsExitWithStatusTwo) {
  const RunResult o = Pair({"--bogus"});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -bogus\nUsage of pair:\n  -dev\n"))
      << o.err;
  EXPECT_FALSE(Exists(home_.Path() + "/.tallo"));
}

TEST_F(PairCommandTest, EmitCreatesTheSecretOnceAndPrintsOnlyThePayload) {
  REQUIRE_LAN();
  const auto first = Emit();
  ASSERT_FALSE(first.empty());
  const std::string s = first["s"].get<std::string>();
  // The stored secret is the one shown.
  EXPECT_EQ(ReadFile(SecretFile()), Hex(FromBase64URL(s)));
  struct stat st{};
  ASSERT_EQ(::stat(SecretFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Emit()["s"], s);
  // Other modes change nothing about --emit.
  const auto all = Emit({"--emit", "--qr", "--dev"});
  EXPECT_EQ(all["s"], s);
  EXPECT_EQ(all["did"], first["did"]);
}

TEST_F(PairCommandTest, QrThenDevShowTheStoredSecret) {
  REQUIRE_LAN();
  const std::string s = Emit()["s"].get<std::string>();
  const int64_t before = UnixNow();
  const RunResult o = Pair({"--qr", "--dev"});
  const int64_t after = UnixNow();
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");

  const std::string head =
      std::string(kReusedLine) +
      "\n扫码配对：在 iPhone 上打开 Tallo →「扫码配对」，对准下面的二维码。\n" + "地址 " +
      JoinList(addrs_) + " ·  180 秒后过期\n\n";
  ASSERT_TRUE(o.out.starts_with(head)) << o.out;
  const std::string warning = "\n⚠  二维码含配对根密钥 S，别截图外发；过期后重跑本命令。\n";
  const size_t warn_at = o.out.find(warning);
  ASSERT_NE(warn_at, std::string::npos);

  const auto rows =
      ParseDrawing(std::string_view(o.out).substr(head.size(), warn_at - head.size()));
  ASSERT_GE(rows.size(), 23u);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), rows.size()) << "row " << i;
    EXPECT_FALSE(rows[i].front() || rows[i].back() || rows.front()[i] || rows.back()[i])
        << "quiet zone at " << i;
  }
  const auto decoded = DecodeModules(rows);
  ASSERT_TRUE(decoded);
  const auto payload = nlohmann::ordered_json::parse(*decoded);
  CheckPayload(payload, before, after);
  EXPECT_EQ(payload["s"], s);

  EXPECT_EQ(o.out.substr(warn_at + warning.size()), DevBlock(kReusedLine, s));
}

TEST_F(PairCommandTest, RotateReplacesTheSecretAndEveryDerivedValue) {
  REQUIRE_LAN();
  const RunResult created = Pair({"--dev"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string s1 = Emit()["s"].get<std::string>();
  EXPECT_EQ(created.out, DevBlock(GeneratedLine(), s1));

  const RunResult rotated = Pair({"--qr", "--rotate"});
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  EXPECT_TRUE(rotated.out.starts_with(GeneratedLine())) << rotated.out;

  const RunResult after = Pair({"--dev"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  const std::string s2 = Emit()["s"].get<std::string>();
  EXPECT_NE(s2, s1);
  EXPECT_EQ(after.out, DevBlock(kReusedLine, s2));
  // Every printed line that carries a value differs.
  std::istringstream a(created.out), b(after.out);
  for (std::string la, lb; std::getline(a, la) && std::getline(b, lb);) {
    if (la.starts_with("  S ") || la.starts_with("  relayId") || la.starts_with("  signing")) {
      EXPECT_NE(la, lb);
    }
  }
}

TEST_F(PairCommandTest, DamagedStoredSecretStopsUntilRotated) {
  REQUIRE_LAN();
  ASSERT_TRUE(Emit().contains("s"));
  std::ofstream(SecretFile(), std::ios::trunc) << "zz";
  const RunResult o = Pair({"--emit"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tallo-agent: read file store: keystore: stored secret is not valid hex: invalid hex "
            "byte 'z'\n");
  EXPECT_EQ(ReadFile(SecretFile()), "zz");

  const auto rotated = Emit({"--emit", "--rotate"});
  EXPECT_EQ(ReadFile(SecretFile()), Hex(FromBase64URL(rotated["s"].get<std::string>())));
}

TEST_F(PairCommandTest, KeychainKeepsTheSecretOffEveryArgumentList) {
  REQUIRE_LAN();
  UseKeychain();
  const std::string s1 = Emit()["s"].get<std::string>();
  EXPECT_EQ(Emit()["s"], s1);
  const std::string s2 = Emit({"--emit", "--rotate"})["s"].get<std::string>();
  EXPECT_NE(s2, s1);

  const auto items = nlohmann::json::parse(ReadFile(home_.Path() + "/security.json"));
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items.at("com.vask.Tallo.agent\npairing-secret");
  EXPECT_EQ(item.at("password"), Hex(FromBase64URL(s2)));
  EXPECT_EQ(item.at("kind"), "Tallo pairing secret");
  EXPECT_FALSE(Exists(SecretFile()));

  const std::string log = ReadFile(home_.Path() + "/security.log");
  EXPECT_NE(log.find("find-generic-password"), std::string::npos) << log;
  for (const auto& s : {s1, s2})
    EXPECT_EQ(log.find(Hex(FromBase64URL(s))), std::string::npos) << log;
}

TEST_F(PairCommandTest, RotationTellsThatPhonesPairedBeforeMustScanAgain) {
  REQUIRE_LAN();
  const RunResult first = Pair({"--qr", "--dev"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out.find(kRotatedNote), std::string::npos) << "only a rotation says it";

  const RunResult rotated = Pair({"--qr", "--dev", "--rotate"});
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  const std::string s2 = Emit()["s"].get<std::string>();
  EXPECT_TRUE(rotated.out.ends_with(DevBlock(GeneratedLine(), s2) + kRotatedNote)) << rotated.out;
  EXPECT_EQ(rotated.out.find(kRotatedNote), rotated.out.size() - std::string(kRotatedNote).size())
      << "said once";

  const RunResult dev = Pair({"--dev", "--rotate"});
  ASSERT_EQ(dev.exit_code, 0) << dev.err;
  EXPECT_EQ(dev.out, DevBlock(GeneratedLine(), Emit()["s"].get<std::string>()) + kRotatedNote);
  // The control app's payload stays the only thing printed.
  const auto payload = Emit({"--emit", "--rotate"});
  EXPECT_EQ(ReadFile(SecretFile()), Hex(FromBase64URL(payload["s"].get<std::string>())));
}

// Pair commands started together (the control app and a terminal) all show the one secret that
// is stored. The keystore is the slow fake Secret Service, so the runs overlap.
TEST_F(PairCommandTest, SimultaneousFirstPairingsShowTheOneStoredSecret) {
  REQUIRE_LAN();
  UseSecretService();
  std::vector<Child> runs;
  for (int i = 0; i < 6; ++i) {
    ChildOptions opts;
    opts.argv = {kAgent, "pair", "--emit"};
    opts.pipe_out = opts.pipe_err = true;
    auto child = Child::Start(opts);
    ASSERT_TRUE(child) << child.error().Message();
    runs.push_back(std::move(*child));
  }
  std::set<std::string> shown;
  for (auto& run : runs) {
    EXPECT_EQ(run.Wait(60s), 0) << run.Err();
    EXPECT_EQ(run.Err(), "");
    const auto payload = nlohmann::json::parse(run.Out(), nullptr, false);
    ASSERT_TRUE(payload.is_object()) << run.Out();
    shown.insert(payload.value("s", ""));
  }
  ASSERT_EQ(shown.size(), 1u) << "every run shows the same secret";
  const auto items = nlohmann::json::parse(ReadFile(home_.Path() + "/secret-tool.json"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin()->at("secret"), Hex(FromBase64URL(*shown.begin())))
      << "and it is the stored one";
}

// A secret kept in the Secret Service stays the only secret: a login that cannot reach it (ssh,
// no session bus) or a keyring that refuses without a word makes the command fail and say
// where the secret is, and never creates a new one elsewhere.
TEST_F(PairCommandTest, ASecretInTheSecretServiceIsNeverReplacedFromElsewhere) {
  REQUIRE_LAN();
  UseSecretService();
  const std::string s1 = Emit()["s"].get<std::string>();
  EXPECT_EQ(ReadFile(home_.Path() + "/.tallo/keystore"), "secret-service\n");

  const std::string advice =
      " \u2014 unlock the login keyring in your desktop session and run this there (an ssh login "
      "cannot reach it)\n";
  env_.Set("TALLO_KEYSTORE", std::nullopt);
  env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--emit"}, {"--qr"}, {"--dev"}}) {
    SCOPED_TRACE(JoinList(args));
    const RunResult o = Pair(args);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "tallo-agent: read Secret Service: keystore: Secret Service: no session bus "
              "(DBUS_SESSION_BUS_ADDRESS is not set and there is no $XDG_RUNTIME_DIR/bus)" +
                  advice);
  }
  EXPECT_FALSE(Exists(SecretFile()));

  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.Path() + "/bus");
  env_.Set("TALLO_FAKE_SECRET_TOOL_SILENT", "lookup");
  const RunResult locked = Pair({"--emit"});
  EXPECT_EQ(locked.exit_code, 1);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(
      locked.err,
      "tallo-agent: read Secret Service: keystore: Secret Service: secret-tool lookup: exit status "
      "1 (no message)" +
          advice);

  env_.Set("TALLO_FAKE_SECRET_TOOL_SILENT", std::nullopt);
  EXPECT_EQ(Emit()["s"], s1);
  EXPECT_FALSE(Exists(SecretFile()));
  // Forcing another store does not get around the record either.
  env_.Set("TALLO_KEYSTORE", "file");
  const RunResult forced = Pair({"--emit"});
  EXPECT_EQ(forced.exit_code, 1);
  EXPECT_EQ(
      forced.err,
      "tallo-agent: read pairing secret: keystore: TALLO_KEYSTORE=file but the pairing secret is "
      "kept in "
      "secret-service (recorded in " +
          home_.Path() + "/.tallo/keystore); unset TALLO_KEYSTORE to use it\n");
  EXPECT_FALSE(Exists(SecretFile()));
}

// A keyring tool that never answers holds the command for its deadline (30 s), not for ever.
TEST_F(PairCommandTest, AKeystoreToolThatHangsMeetsItsDeadline) {
  REQUIRE_LAN();
  UseSecretService();
  ASSERT_TRUE(Emit().contains("s"));
  env_.Set("TALLO_FAKE_SECRET_TOOL_HANG", "lookup");
  const auto started = std::chrono::steady_clock::now();
  const RunResult o = Pair({"--emit"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(
      o.err,
      "tallo-agent: read Secret Service: keystore: Secret Service: secret-tool lookup: timed out "
      "after 30000 ms "
      "\u2014 unlock the login keyring in your desktop session and run this there (an ssh "
      "login cannot "
      "reach it)\n");
}

// ~/.tallo must be the user's own directory: a link (here to a shared sticky directory) or
// someone else's directory is refused and left exactly as it was.
TEST_F(PairCommandTest, APrivateDirectoryThatIsNotTheUsersOwnIsRefused) {
  const std::string dir = home_.Path() + "/.tallo";
  const std::string shared = home_.Path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(shared.c_str(), dir.c_str()), 0);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--emit"}, {"--dev", "--rotate"}}) {
    SCOPED_TRACE(JoinList(args));
    const RunResult o = Pair(args);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "tallo-agent: keystore: " + dir +
                         " is a symbolic link; make it a directory of your own (mode 0700)\n");
  }
  struct stat st{};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u) << "the link's target is never narrowed";
  EXPECT_FALSE(Exists(shared + "/pairing-secret"));

  if (::geteuid() == 0) {  // only root can hand a directory to someone else
    ASSERT_EQ(::unlink(dir.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), 54321, 54321), 0);
    const RunResult o = Pair({"--emit"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err, "tallo-agent: keystore: " + dir +
                         " belongs to another user (uid 54321); remove it or make it your own\n");
    EXPECT_FALSE(Exists(SecretFile()));
  }
}

// The secret file is read only when it is a regular file: a dangling link is an error, not "no
// secret yet" (which would replace it), and a FIFO never holds the command up. One that others
// could read is narrowed, and the command says so.
TEST_F(PairCommandTest, OnlyARegularSecretFileIsUsed) {
  REQUIRE_LAN();
  ASSERT_EQ(::mkdir((home_.Path() + "/.tallo").c_str(), 0700), 0);
  const std::string gone = home_.Path() + "/elsewhere/pairing-secret";
  ASSERT_EQ(::symlink(gone.c_str(), SecretFile().c_str()), 0);
  RunResult o = Pair({"--emit"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tallo-agent: read file store: " + Refusal("a symbolic link") + "\n");
  char target[512] = {};
  EXPECT_EQ(::readlink(SecretFile().c_str(), target, sizeof target - 1),
            static_cast<ssize_t>(gone.size()));
  EXPECT_FALSE(Exists(gone));

  ASSERT_EQ(::unlink(SecretFile().c_str()), 0);
  ASSERT_EQ(::mkfifo(SecretFile().c_str(), 0600), 0);
  o = Pair({"--emit"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tallo-agent: read file store: " + Refusal("a FIFO") + "\n");

  ASSERT_EQ(::unlink(SecretFile().c_str()), 0);
  testutil::WriteFile(SecretFile(), std::string(64, 'a'), 0644);
  o = Pair({"--emit"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_NE(o.err.find("keystore: " + SecretFile() +
                       " could be read by others (mode 0644); narrowed to 0600\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  struct stat st{};
  ASSERT_EQ(::stat(SecretFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto payload = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_TRUE(payload.is_object()) << o.out;
  EXPECT_EQ(Hex(FromBase64URL(payload.value("s", ""))), std::string(64, 'a'));
}

// The line about a new secret names the store that took it: the login Keychain on macOS, the
// Secret Service, or the file store with its path (never "the login Keychain" on Linux).
TEST_F(PairCommandTest, TheNewSecretLineNamesTheStoreThatKeepsIt) {
  REQUIRE_LAN();
  const struct {
    const char* name;
    std::function<void()> use;
    std::string line;
  } cases[] = {
      {"file store chosen", [] {}, GeneratedLine()},
      {"linux without a session bus",
       [&] {
         env_.Set("TALLO_KEYSTORE", std::nullopt);
         env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
       },
       GeneratedLine()},
      {"Secret Service", [&] { UseSecretService(); }, kGeneratedInSecretService},
      {"linux with a Secret Service",
       [&] {
         UseSecretService();
         env_.Set("TALLO_KEYSTORE", std::nullopt);
       },
       kGeneratedInSecretService},
      {"macOS", [&] { UseKeychain(); }, kGeneratedInKeychain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Path() + "/.tallo");
    ::unlink((home_.Path() + "/secret-tool.json").c_str());
    SetUp();
    c.use();
    const RunResult o = Pair({"--dev"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with(c.line)) << o.out;
  }
}

// Rotation refuses what a read refuses at the secret file's path, with the same words, and
// leaves it: a link is neither replaced by a regular file nor followed, a FIFO stays a FIFO.
TEST_F(PairCommandTest, RotationRefusesWhatReadsRefuse) {
  REQUIRE_LAN();
  ASSERT_EQ(::mkdir((home_.Path() + "/.tallo").c_str(), 0700), 0);
  const std::string target = home_.Path() + "/elsewhere";
  testutil::WriteFile(target, std::string(64, 'a'), 0600);
  ASSERT_EQ(::symlink(target.c_str(), SecretFile().c_str()), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--emit"}, {"--emit", "--rotate"}, {"--qr", "--rotate"}}) {
    SCOPED_TRACE(JoinList(args));
    const RunResult o = Pair(args);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    const bool rotate = args.back() == "--rotate";
    EXPECT_EQ(o.err, std::string("tallo-agent: ") +
                         (rotate ? "store secret in file store: " : "read file store: ") +
                         Refusal("a symbolic link") + "\n");
  }
  struct stat st{};
  ASSERT_EQ(::lstat(SecretFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is still a link";
  EXPECT_EQ(ReadFile(target), std::string(64, 'a')) << "its target untouched";

  ASSERT_EQ(::unlink(SecretFile().c_str()), 0);
  ASSERT_EQ(::mkfifo(SecretFile().c_str(), 0600), 0);
  const RunResult fifo = Pair({"--emit", "--rotate"});
  EXPECT_EQ(fifo.exit_code, 1);
  EXPECT_EQ(fifo.err, "tallo-agent: store secret in file store: " + Refusal("a FIFO") + "\n");
  ASSERT_EQ(::lstat(SecretFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A session bus with no keyring daemon behind it: the first pairing says how to keep the secret
// in the file store instead, and doing so works.
TEST_F(PairCommandTest, WithoutAKeyringDaemonTheFirstPairingSaysHowToUseTheFileStore) {
  REQUIRE_LAN();
  UseSecretService();
  env_.Set("TALLO_KEYSTORE", std::nullopt);
  env_.Set("TALLO_FAKE_SECRET_TOOL_NO_SERVICE", "1");
  const RunResult o = Pair({"--qr"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tallo-agent: read Secret Service: keystore: Secret Service: secret-tool search: exit "
            "status 1: secret-tool: The name org.freedesktop.secrets was not provided by any "
            ".service files \u2014 no keyring daemon (GNOME Keyring, KWallet, KeePassXC...) "
            "answers on the session bus; start one, or keep the pairing secret in a file "
            "instead: run the command again with TALLO_KEYSTORE=file (for example "
            "TALLO_KEYSTORE=file tallo-agent pair --qr)\n");
  EXPECT_FALSE(Exists(SecretFile()));

  env_.Set("TALLO_KEYSTORE", "file");
  const RunResult advised = Pair({"--qr"});
  ASSERT_EQ(advised.exit_code, 0) << advised.err;
  EXPECT_TRUE(advised.out.starts_with(GeneratedLine())) << advised.out;
  // Recorded: later runs need no setting.
  env_.Set("TALLO_KEYSTORE", std::nullopt);
  const RunResult later = Pair({"--dev"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_TRUE(later.out.starts_with(kReusedLine)) << later.out;
}

}  // namespace
}  // namespace tallo::pair_e2e
