// The hook-file editor: the settings reader (hookconfig::ParseSettings) and writer
// (WriteIndented). Parse, write, parse must give the same value, and writing it again the same
// bytes. Then the editor's replacement of one event's groups (setEventHooks): the user's groups
// stay as they were, in order, followed by exactly one group of this system, and the edited file
// again reads back as written.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "hookconfig/internal/editor.h"
#include "hookconfig/internal/json_value.h"
#include "hookconfig/internal/settings_file.h"

using namespace tallo;
using hookconfig::JsonValue;

namespace {

constexpr std::string_view kEvent = "PreToolUse";

bool Equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!Equal(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].name != b.members[i].name || !Equal(a.members[i].value, b.members[i].value)) {
      return false;
    }
  }
  return true;
}

// Reads back what WriteIndented wrote: it must read, and it ends in a line feed.
JsonValue ReadBack(const std::string& written) {
  const auto read = hookconfig::ParseSettings(written);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(!written.empty() && written.back() == '\n');
  return *read;
}

std::vector<const JsonValue*> Groups(const JsonValue& settings) {
  std::vector<const JsonValue*> out;
  const JsonValue* hooks = settings.Find("hooks");
  const JsonValue* groups = hooks ? hooks->Find(kEvent) : nullptr;
  if (groups && groups->IsArray()) {
    for (const JsonValue& g : groups->items) out.push_back(&g);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto settings = hookconfig::ParseSettings(fuzz::AsText(data, size));
  if (!settings) {
    FUZZ_CHECK(!settings.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(settings->IsObject());
  const std::string written = hookconfig::WriteIndented(*settings);
  const JsonValue read = ReadBack(written);
  FUZZ_CHECK(Equal(read, *settings));
  FUZZ_CHECK(hookconfig::WriteIndented(read) == written);

  JsonValue edited = read;
  JsonValue* hooks = edited.Find("hooks");
  if (!hooks || !hooks->IsObject()) {
    edited.Set("hooks", JsonValue::Object());
    hooks = edited.Find("hooks");
  }
  const std::string command =
      hookconfig::HookCommandLine("/Users/dev/.tallo/bin/tallo-agent", "", "claude", kEvent);
  hookconfig::setEventHooks(*hooks, kEvent, "",
                            {hookconfig::HookEntry(command, hookconfig::kHookTimeout)});

  std::vector<const JsonValue*> user_before;
  for (const JsonValue* g : Groups(read)) {
    if (!hookconfig::isTalloMatcher(*g)) user_before.push_back(g);
  }
  const std::vector<const JsonValue*> after = Groups(edited);
  FUZZ_CHECK(after.size() == user_before.size() + 1);
  for (size_t i = 0; i < user_before.size(); ++i) FUZZ_CHECK(Equal(*after[i], *user_before[i]));
  FUZZ_CHECK(hookconfig::isTalloMatcher(*after.back()));

  const std::string edited_text = hookconfig::WriteIndented(edited);
  const JsonValue edited_read = ReadBack(edited_text);
  const std::string rewritten = hookconfig::WriteIndented(edited_read);
  FUZZ_CHECK(Equal(ReadBack(rewritten), edited_read));
  FUZZ_CHECK(hookconfig::WriteIndented(ReadBack(rewritten)) == rewritten);
  return 0;
}
