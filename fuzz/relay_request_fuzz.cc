// The development relay's reading of one HTTP request: the head (relay::ParseRequestHead), then
// the report in the body (relay::CheckReport, which parses, verifies and opens the address
// blob) as the relay's server loop reaches them. The line the relay logs must be one line of
// JSON that reads back with the report's values.
#include "base/json.h"
#include "fuzz_check.h"
#include "lan_key.h"
#include "relay/report_reader.h"

using namespace tallo;

namespace {

constexpr size_t kMaxBody = 64 * 1024;  // as the relay's server loop
constexpr uint64_t kNow = 1700000100;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request = fuzz::AsText(data, size);
  const size_t head_end = request.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  const relay::RequestHead head = relay::ParseRequestHead(request.substr(0, head_end));
  FUZZ_CHECK(head.request_line.find("\r\n") == std::string::npos);
  FUZZ_CHECK(request.starts_with(head.request_line));
  if (head.chunked || head.content_length > kMaxBody) return 0;
  std::string_view body = request.substr(head_end + 4);
  if (body.size() < head.content_length) return 0;
  body = body.substr(0, head.content_length);
  if (!head.request_line.starts_with("POST /v1/report ")) return 0;

  const relay::ReportCheck check = relay::CheckReport(body, fuzz::CountingMaterial(), kNow);
  const std::string line = relay::ReportLogLine(check, check.l2ok ? 204 : 403);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  const auto logged = ParseJson(line);
  FUZZ_CHECK(logged.has_value() && logged->is_object());
  if (!check.report) {
    FUZZ_CHECK(!check.error.empty() && logged->value("error", "") == check.error);
    return 0;
  }
  FUZZ_CHECK(logged->value("relayId", "") == check.report->relay_id);
  FUZZ_CHECK(logged->value("seq", uint64_t{0}) == check.report->seq);
  FUZZ_CHECK(logged->value("expired", false) == (check.report->valid_until < kNow));
  FUZZ_CHECK(check.lan_addrs.empty() || check.lan_error.empty());
  return 0;
}
