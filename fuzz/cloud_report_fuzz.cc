// The relay report's reader and checks (cloudreport::ParseJSON and Verify). A report that parses
// must be written again (EncodeJSON) to text that parses to the same report; its base64 fields
// that decode must encode back to the same text (one text per byte string); and a report built
// from its values and signed with a known key must verify under both contexts and only under
// the context each signature was made for.
#include <set>
#include <vector>

#include "canonical/canonical.h"
#include "cloudreport/cloudreport.h"
#include "crypto/crypto.h"
#include "fuzz_check.h"
#include "lan_key.h"

using namespace tallo;

namespace {

void CheckBase64(std::string_view text, crypto::Base64Variant variant) {
  const auto bytes = crypto::DecodeBase64(text, variant);
  if (bytes) FUZZ_CHECK(crypto::EncodeBase64(*bytes, variant) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto report = cloudreport::ParseJSON(fuzz::AsText(data, size));
  if (!report) return 0;
  const std::string json = cloudreport::EncodeJSON(*report);
  const auto again = cloudreport::ParseJSON(json);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(cloudreport::EncodeJSON(*again) == json);
  FUZZ_CHECK(again->slots == report->slots);

  CheckBase64(report->relay_id, crypto::Base64Variant::kUrlNoPadding);
  CheckBase64(report->l2sig, crypto::Base64Variant::kStandard);
  CheckBase64(report->l3sig, crypto::Base64Variant::kStandard);
  CheckBase64(report->lan_addr, crypto::Base64Variant::kStandard);

  const pairing::Material& material = fuzz::CountingMaterial();
  (void)cloudreport::Verify(*report, cloudreport::kUploadContext, material.sign_pub);
  (void)cloudreport::Verify(*report, cloudreport::kContentContext, material.sign_pub);

  std::vector<canonical::Slot> slots;
  std::set<uint8_t> numbers;
  for (const auto& s : report->slots) {
    slots.push_back({s.slot, s.state});
    numbers.insert(s.slot);
  }
  auto built = cloudreport::Build(report->seq, report->ts, report->valid_until, slots,
                                  report->event, report->alert, material, report->desktop_name);
  // Build refuses duplicate slot numbers and more than 65535 slots, and nothing else.
  FUZZ_CHECK(built.has_value() == (numbers.size() == slots.size() && slots.size() <= 65535));
  if (!built) return 0;
  const auto read = cloudreport::ParseJSON(cloudreport::EncodeJSON(*built));
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(
      cloudreport::Verify(*read, cloudreport::kUploadContext, material.sign_pub).has_value());
  FUZZ_CHECK(
      cloudreport::Verify(*read, cloudreport::kContentContext, material.sign_pub).has_value());
  cloudreport::Report swapped = *read;
  std::swap(swapped.l2sig, swapped.l3sig);
  FUZZ_CHECK(
      !cloudreport::Verify(swapped, cloudreport::kUploadContext, material.sign_pub).has_value());
  return 0;
}
