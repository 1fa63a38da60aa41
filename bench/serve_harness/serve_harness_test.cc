// The benchmarks judge "no event lost" and find the service's port from its log, so the log
// reading must be exact whatever way the writes are cut.
#include "serve_harness.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tallo::bench {
namespace {

class LogTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/serve.log";
    std::ofstream(path_).flush();
  }
  void Append(const std::string& text) {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << text;
  }
  testutil::TempDir tmp_{"tallo-harness"};
  std::string dir_ = tmp_.Path(), path_;
};

TEST_F(LogTailTest, CountsWholeLinesHoweverTheWritesAreCut) {
  // Each row: what is appended before a Count call, and the count it must give.
  struct Step {
    std::string append;
    size_t want;
  };
  const std::vector<Step> steps = {
      {"", 0},
      {"2025/01/02 03:04:05 hook event: Stop session=a\n", 1},
      {"2025/01/02 03:04:05 mDNS advertise unavailable\n", 1},
      // A line still being written counts only once its line feed is there.
      {"2025/01/02 03:04:05 hook event: Pre", 1},
      {"ToolUse session=b", 1},
      {"\n", 2},
      // The needle itself cut between two reads.
      {"2025/01/02 03:04:05 hook ev", 2},
      {"ent: Stop session=c\n2025/01/02 03:04:05 hook event: Stop session=d\n", 4},
      // A session id that merely mentions the phrase is still one line.
      {"2025/01/02 03:04:05 hook event: Stop session= hook event: \n", 5},
  };
  LogTail tail(path_);
  for (size_t i = 0; i < steps.size(); ++i) {
    Append(steps[i].append);
    auto n = tail.Count(" hook event: ");
    ASSERT_TRUE(n.has_value()) << "step " << i << ": " << n.error().Message();
    EXPECT_EQ(*n, steps[i].want) << "step " << i;
  }
}

TEST_F(LogTailTest, CountsLinesLongerThanOneRead) {
  const std::string long_line = "x" + std::string(3 << 20, 'y') + " hook event: Stop\n";
  Append(long_line + long_line);
  LogTail tail(path_);
  auto n = tail.Count(" hook event: ");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
}

TEST_F(LogTailTest, MissingFileIsAnError) {
  LogTail tail("/nonexistent/serve.log");
  EXPECT_FALSE(tail.Count("x").has_value());
}

TEST(ReadyPortTest, ReadsThePortOfTheReadyLine) {
  const struct {
    std::string log;
    uint16_t want;
  } cases[] = {
      {"", 0},
      {"2025/01/02 03:04:05 mDNS advertise unavailable (discovery: dns-sd not found) — phone will "
       "need a manual address\n",
       0},
      {"2025/01/02 03:04:05 mDNS advertise unavailable (x)\n"
       "2025/01/02 03:04:05 tallo-agent serve: LAN on 127.0.0.1:41234, hook socket ready, "
       "relayId=AAAAAAAAAAAAAAAAAAAAAA\n",
       41234},
      {"2025/01/02 03:04:05 tallo-agent serve: LAN on [::1]:5000, hook socket ready, relayId=x\n",
       5000},
      // A port out of range or missing is no port.
      {"2025/01/02 03:04:05 tallo-agent serve: LAN on 127.0.0.1:70000, hook socket ready\n", 0},
      {"2025/01/02 03:04:05 tallo-agent serve: LAN on 127.0.0.1, hook socket ready\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadyPort(c.log), c.want) << c.log;
  }
}

TEST(PercentileTest, NearestRank) {
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(Percentile(hundred, 50), 50);
  EXPECT_EQ(Percentile(hundred, 99), 99);
  EXPECT_EQ(Percentile(hundred, 100), 100);
  std::vector<double> one = {7};
  EXPECT_EQ(Percentile(one, 99), 7);
  std::vector<double> none;
  EXPECT_EQ(Percentile(none, 50), 0);
}

}  // namespace
}  // namespace tallo::bench
