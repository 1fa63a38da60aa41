// The hook command's standard input (hook::readHookStdin), fed through an in-memory file as the
// host's pipe would feed it. The field list must be sorted and name exactly the record's
// top-level keys and the keys of a "tool_response" object; the debug record is built from it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "fuzz_check.h"
#include "hook/hook.h"

using namespace tallo;

namespace {

int InputFd() {
  static const int kFd = memfd_create("hook-stdin", MFD_CLOEXEC);
  return kFd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = InputFd();
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    FUZZ_CHECK(n > 0);
    written += static_cast<size_t>(n);
  }
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);

  const hook::HookStdin in = hook::readHookStdin(fd);
  FUZZ_CHECK(std::is_sorted(in.fields.begin(), in.fields.end()));

  const std::string_view text = fuzz::AsText(data, std::min(size, hook::kMaxHookStdin));
  const auto json = ParseJson(text);
  if (!json || !json->is_object()) {
    FUZZ_CHECK(in.fields.empty() && in.hook_event_name.empty() && in.session_id.empty() &&
               in.message.empty());
  } else {
    size_t expected = json->size();
    if (const auto it = json->find("tool_response"); it != json->end() && it->is_object()) {
      expected += it->size();
    }
    FUZZ_CHECK(in.fields.size() == expected);
    for (const auto& [key, value] : json->items()) {
      FUZZ_CHECK(std::binary_search(in.fields.begin(), in.fields.end(), key));
    }
  }

  const std::string kind = in.hook_event_name.empty() ? "Notification" : in.hook_event_name;
  (void)hook::classifyPermissionWait(kind, in.message);
  const std::string record = hook::FormatDebugRecord(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), kind, in.message,
      in.fields);
  FUZZ_CHECK(record.find(" kind=") != std::string::npos);
  return 0;
}
