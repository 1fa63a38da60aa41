// `tallo-agent pair`: makes sure a pairing secret is stored, then hands it to the phone as a
// terminal QR code, as the raw payload for the control app, or as text for manual entry.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/text.h"
#include "cli/commands.h"
#include "crypto/crypto.h"
#include "keystore/keystore.h"
#include "lan/lan.h"
#include "pairing/pairing.h"
#include "platform/platform.h"

namespace tallo::cli {
namespace {

// The LAN port the phone is told about, whatever port the service was installed with.
constexpr uint16_t kPairPort = 47600;
constexpr std::chrono::seconds kCodeTTL{180};

constexpr std::string_view kModeList =
    "choose a pairing mode:\n"
    "  tallo-agent pair --qr    # show QR for the phone to scan (recommended)\n"
    "  tallo-agent pair --emit  # print the raw QR payload (mac app renders it)\n"
    "  tallo-agent pair --dev   # print S as text (debug paste)\n"
    "(without one of these the secret is never emitted)";

// After a rotation: a running service has dropped every phone that holds the old secret.
constexpr std::string_view kRotatedNote =
    "Phones paired before this rotation must scan this new code to connect again.\n";

void Write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

struct StoredSecret {
  pairing::Secret secret;
  bool reused = false;
  keystore::Store store = keystore::Store::kFile;  // where a new secret went
};

// The failed step named after the store that reads and writes go to ("read file store"), or
// `fallback` when the keystore cannot tell which (its error then says why).
std::string Step(std::string_view prefix, std::string_view fallback) {
  auto store = keystore::CurrentStore();
  if (!store) return std::string(fallback);
  return std::string(prefix) + std::string(keystore::StoreLabel(*store));
}

StoredSecret loadOrCreateSecret(bool rotate) {
  // Held until the secret is stored, so pair commands started together (the app and a terminal)
  // all show the one secret that was stored.
  auto lock = keystore::LockStore();
  if (!lock) fatal("{}", lock.error().Message());
  if (!rotate) {
    auto loaded = keystore::LoadSecret();
    if (loaded) return {.secret = std::move(*loaded), .reused = true};
    if (!loaded.error().Is(pairing::ErrNoPairingSecret()))
      fatal("{}: {}", Step("read ", "read pairing secret"), loaded.error().Message());
  }
  auto fresh = pairing::NewSecret();
  if (!fresh) fatal("generate secret: {}", fresh.error().Message());
  // Stored before anything is shown, so a secret that was shown is always the stored one.
  auto stored = keystore::StoreSecret(*fresh);
  if (!stored) {
    fatal("{}: {}", Step("store secret in ", "store pairing secret"), stored.error().Message());
  }
  return {.secret = std::move(*fresh), .reused = false, .store = *stored};
}

// The payload JSON text, expiring kCodeTTL from now.
crypto::SecretString PayloadText(const std::vector<std::string>& addrs,
                                 const pairing::Secret& secret) {
  const auto payload = pairing::NewQRPayload(addrs, platform::desktopDisplayName(),
                                             std::chrono::system_clock::now(), kCodeTTL, secret);
  auto json = pairing::EncodeQR(payload);
  if (!json) fatal("encode QR: {}", json.error().Message());
  return std::move(*json);
}

std::string ReusedLine(const StoredSecret& stored) {
  if (stored.reused) return "Reusing the existing pairing secret (pass --rotate to replace it).\n";
  return fmt::format("Generated a new pairing secret and stored it in {}.\n",
                     keystore::DescribeStore(stored.store));
}

void showQR(const std::vector<std::string>& addrs, const StoredSecret& stored) {
  auto matrix = pairing::EncodeQrMatrix(PayloadText(addrs, stored.secret).View());
  // Everything is prepared before the first line is written, so a failure never leaves half a
  // block on the terminal.
  if (!matrix) fatal("draw QR code: {}", matrix.error().Message());
  const crypto::SecretString drawing = pairing::RenderTerminalQR(*matrix);

  Write(ReusedLine(stored));
  Write("\n");
  Write("扫码配对：在 iPhone 上打开 Tallo →「扫码配对」，对准下面的二维码。\n");
  Write(fmt::format("地址 {} ·  {} 秒后过期\n\n", JoinList(addrs), kCodeTTL.count()));
  Write(drawing.View());
  Write("\n⚠  二维码含配对根密钥 S，别截图外发；过期后重跑本命令。\n");
  std::fflush(stdout);
}

void printPairing(const std::vector<std::string>& addrs, const StoredSecret& stored,
                  const pairing::Material& m) {
  // Only the secret's own line goes into the self-wiping text; the rest is not secret.
  std::string rest = fmt::format("  LAN address:   {}\n", addrs.front());
  if (addrs.size() > 1) {
    rest += fmt::format("  (alternates:   {})\n",
                        JoinList(std::vector<std::string>(addrs.begin() + 1, addrs.end())));
  }
  rest += "\n";
  rest += "── Derived (for cross-checking against the phone; not secret) ──\n";
  rest += fmt::format("  relayId (base64url): {}\n", pairing::EncodeRelayID(m.relay_id));
  rest += fmt::format("  signing pubkey (hex): {}\n", Hex(m.sign_pub));
  rest += "\n";
  rest += "⚠  S is the root of every Tallo key. Anyone who reads it can impersonate\n";
  rest += "   this desktop. Don't paste it anywhere but your own phone.\n";
  crypto::SecretString out;
  out.Append(ReusedLine(stored));
  out.Append("\n");
  out.Append("── Paste into the Tallo iOS debug screen ──\n");
  out.Append("  S (base64url): ");
  out.Append(pairing::EncodeSecret(stored.secret).View());
  out.Append("\n");
  out.Append(rest);
  Write(out.View());
  std::fflush(stdout);
}

}  // namespace

void cmdPair(Args args) {
  FlagSet flags("pair");
  bool* qr =
      flags.Bool("qr", false, "show a QR code for the iPhone to scan (the primary pairing flow)");
  bool* emit = flags.Bool("emit", false,
                          "print ONLY the raw QR payload string to stdout (for the mac control app "
                          "to render as an image)");
  bool* dev = flags.Bool(
      "dev", false, "print the pairing secret as text for manual paste into the iOS debug screen");
  bool* rotate = flags.Bool(
      "rotate", false, "generate a new secret even if one already exists (key rotation, §6.4)");
  flags.ParseOrExit(args);
  if (!*qr && !*emit && !*dev) fatal("{}", kModeList);

  StoredSecret stored = loadOrCreateSecret(*rotate);
  auto material = pairing::Derive(stored.secret);
  if (!material) fatal("derive key material: {}", material.error().Message());
  auto addrs = lan::LocalAddrs(kPairPort);
  if (!addrs) fatal("{}", addrs.error().Message());

  if (*emit) {
    crypto::SecretString line = PayloadText(*addrs, stored.secret);
    line.Append('\n');
    Write(line.View());
  } else {
    if (*qr) showQR(*addrs, stored);
    if (*dev) printPairing(*addrs, stored, *material);
    if (*rotate) Write(kRotatedNote);
  }
  std::fflush(stdout);
}

}  // namespace tallo::cli
