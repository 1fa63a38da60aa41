// The flag parser (FlagSet) over an argument vector made from the input: the arguments are the
// input's parts between NUL bytes. The silent parse and the one that writes its complaint must
// agree; the remaining arguments must be a tail of the vector; and the values a parse set must
// come out the same when given again as -name=value.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "fuzz_check.h"

using namespace tallo;

namespace {

constexpr size_t kMaxArgs = 64;

struct Values {
  std::string addr;
  std::string relay;
  bool dev = false;
  bool json = false;
  int64_t delay = 0;
  uint64_t count = 0;
  uint64_t port = 0;
  bool operator==(const Values&) const = default;
};

// A set like the sub-commands': text, boolean, signed and bounded unsigned flags.
struct Set {
  explicit Set(FILE* out) : flags("tallo-agent serve", out) {
    addr = flags.String("addr", ":47600", "LAN listen address");
    relay = flags.String("relay", "", "cloud relay `URL`");
    dev = flags.Bool("dev", false, "development mode");
    json = flags.Bool("json", true, "one JSON line");
    delay = flags.Int("delay", -1, "milliseconds");
    count = flags.Uint("count", 0, "frames");
    port = flags.Uint("port", 47600, "TCP port", 65535);
  }
  Values Get() const { return {*addr, *relay, *dev, *json, *delay, *count, *port}; }
  FlagSet flags;
  std::string *addr, *relay;
  bool *dev, *json;
  int64_t* delay;
  uint64_t *count, *port;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  for (std::string_view rest = fuzz::AsText(data, size); !rest.empty() && args.size() < kMaxArgs;) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  Set silent(nullptr);
  const FlagSet::Outcome outcome = silent.flags.Parse(args);

  char* buffer = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&buffer, &length);
  FUZZ_CHECK(out != nullptr);
  {
    Set loud(out);
    FUZZ_CHECK(loud.flags.Parse(args) == outcome);
    FUZZ_CHECK(loud.flags.ErrorMessage() == silent.flags.ErrorMessage());
    std::fflush(out);
    const std::string_view written(buffer, length);
    switch (outcome) {
      case FlagSet::Outcome::kOk: FUZZ_CHECK(written.empty()); break;
      case FlagSet::Outcome::kHelp:
        FUZZ_CHECK(written.starts_with("Usage of tallo-agent serve:\n"));
        break;
      case FlagSet::Outcome::kError:
        FUZZ_CHECK(!silent.flags.ErrorMessage().empty());
        FUZZ_CHECK(
            written.starts_with(silent.flags.ErrorMessage() + "\nUsage of tallo-agent serve:\n"));
        break;
    }
  }
  std::fclose(out);
  std::free(buffer);

  if (outcome != FlagSet::Outcome::kOk) return 0;
  const std::vector<std::string>& rest = silent.flags.Args();
  FUZZ_CHECK(rest.size() <= args.size());
  FUZZ_CHECK(
      std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));

  const Values got = silent.Get();
  FUZZ_CHECK(got.port <= 65535);
  const std::vector<std::string> again_args = {
      "--addr=" + got.addr,
      "-relay=" + got.relay,
      std::string("--dev=") + (got.dev ? "true" : "false"),
      std::string("-json=") + (got.json ? "1" : "0"),
      "-delay=" + std::to_string(got.delay),
      "--count",
      std::to_string(got.count),
      "-port",
      std::to_string(got.port),
      "--",
      "-not-a-flag",
  };
  Set again(nullptr);
  FUZZ_CHECK(again.flags.Parse(again_args) == FlagSet::Outcome::kOk);
  FUZZ_CHECK(again.Get() == got);
  FUZZ_CHECK(again.flags.Args() == std::vector<std::string>{"-not-a-flag"});
  return 0;
}
