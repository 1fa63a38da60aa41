#include <fmt/format.h>

#include "base/text.h"
#include "crypto/crypto.h"
#include "keystore/internal/backend.h"

namespace tallo::keystore {

Result<RunResult> RunTool(platform::Tool tool, RunOptions opts) {
  auto path = platform::ResolveTool(tool);
  if (!path) {
    if (opts.input) crypto::WipeString(*opts.input);
    return Fail(path.error());
  }
  opts.argv.insert(opts.argv.begin(), std::move(*path));
  auto run = Run(opts);
  if (opts.input) crypto::WipeString(*opts.input);
  return run;
}

Error ToolFailed(std::string_view command, std::string_view err, Error cause) {
  return Error::Wrap(fmt::format("keystore: {}: {}: {}", command, cause.Message(), TrimSpace(err)), cause);
}

}  // namespace tallo::keystore
