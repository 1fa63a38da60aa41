// End to end: the DNS-SD advertisement of `tallo-agent serve`: a fake dns-sd started with this
// host, the bound port and the key's fingerprint and stopped with the service, and a service
// without dns-sd that phones still reach by address.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "serve_e2e_support.h"

namespace tallo::serve_advertise_e2e {
namespace {

using namespace serve_e2e;  // the shared fixture, service, phone and relay

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// For each golden secret: the advertisement names this host, the bound port and the key's
// fingerprint; the ready line names the relay identifier; the tool is gone after the service.
TEST_F(ServeE2ETest, AdvertisesThroughDnsSdAndStopsItOnExit) {
  InstallFakeDnsSd();
  for (const char* name : {"zeros", "counting", "ones"}) {
    SCOPED_TRACE(name);
    const json v = e2e::Vector("secrets", name);
    WriteSecret(v["keychain_hex"].get<std::string>());
    std::error_code ec;
    fs::remove(DnsSdArgs(), ec);
    auto serve = StartServe();
    ASSERT_TRUE(serve);
    const std::string port = std::to_string(serve->Port());
    const std::string fp = v["fingerprint"].get<std::string>();
    EXPECT_EQ(serve->RelayId(), v["relay_id_text"].get<std::string>());
    EXPECT_EQ(serve->Messages(), (std::vector<std::string>{
                                     "mDNS: advertising _tallo._tcp as " + LanIdentity() +
                                         " fp=" + fp + " port=" + port,
                                     "tallo-agent serve: LAN on 127.0.0.1:" + port +
                                         ", hook socket ready, relayId=" + serve->RelayId(),
                                 }));

    ASSERT_TRUE(e2e::WaitUntil([&] { return fs::exists(DnsSdArgs()); }, kStartLimit))
        << "dns-sd was not started";
    std::vector<std::string> args;
    std::istringstream lines(e2e::ReadFile(DnsSdArgs()));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    ASSERT_FALSE(args.empty());
    const pid_t fake = std::stoi(args.front());
    args.erase(args.begin());
    EXPECT_EQ(args, (std::vector<std::string>{"-R", LanIdentity(), "_tallo._tcp", "local", port,
                                              "fp=" + fp}));
    EXPECT_FALSE(ProcessGone(fake)) << "dns-sd keeps running with the service";

    EXPECT_EQ(serve->Stop(SIGTERM), 0);
    EXPECT_TRUE(ProcessGone(fake)) << "dns-sd is killed and reaped before the service ends";
  }
}

TEST_F(ServeE2ETest, WithoutDnsSdThePhoneIsServedByAddress) {
  WriteCountingSecret();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  ASSERT_EQ(serve->Messages().size(), 2u) << serve->Log();
  const std::string& note = serve->Messages().front();
  EXPECT_TRUE(note.starts_with("mDNS advertise unavailable (discovery: no advertiser found: "))
      << note;
  EXPECT_TRUE(note.ends_with(") \u2014 phone will need a manual address")) << note;
  Hook({"--tool", "claude"}, kPrompt);
  Phone phone(PhoneKey(), serve->Port(), Env());
  EXPECT_EQ(Slots(phone.Next()), SlotsJSON(R"([{"slot":0,"tool":"claude","state":"BUSY"}])"));
  EXPECT_EQ(serve->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tallo::serve_advertise_e2e
