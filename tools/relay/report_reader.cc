/*
 * Reads outside bytes for the relay. ParseRequestHead takes the request line and two framing
 * headers from an HTTP head. CheckReport parses a report body, verifies its two signatures, checks
 * its expiry and opens its sealed LAN address list. ReportLogLine turns the ReportCheck that
 * CheckReport fills into one JSON log line.
 */
#include "relay/report_reader.h"

#include <cctype>
#include <cstdlib>

#include "base/json.h"
#include "crypto/crypto.h"
#include "lan/lan.h"

namespace tallo::relay {

RequestHead ParseRequestHead(std::string_view head_view) {
  const std::string head(head_view);
  RequestHead out;
  // With no CRLF, find returns npos and substr keeps the whole head.
  out.request_line = head.substr(0, head.find("\r\n"));
  // ASCII lower-casing keeps every offset of `lower` valid in `head`.
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Only the presence of the header counts; its value is never read.
  out.chunked = lower.find("\r\ntransfer-encoding:") != std::string::npos;
  if (const size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:". strtoul skips the leading space, so
    // "Content-Length: 42" gives 42, and a value with no digits gives 0.
    out.content_length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  }
  return out;
}

ReportCheck CheckReport(std::string_view body, const pairing::Material& material,
                        uint64_t now_seconds) {
  ReportCheck out;
  auto report = cloudreport::ParseJSON(body);
  if (!report) {
    out.error = report.error().Message();
    return out;
  }
  out.l2ok =
      cloudreport::Verify(*report, cloudreport::kUploadContext, material.sign_pub).has_value();
  out.l3ok =
      cloudreport::Verify(*report, cloudreport::kContentContext, material.sign_pub).has_value();
  // Equal times are not expired: valid_until 100 with now 100 gives false.
  out.expired = report->valid_until < now_seconds;
  // An empty lanAddr leaves both lan_addrs and lan_error empty.
  if (!report->lan_addr.empty()) {
    auto sealed = crypto::DecodeBase64(report->lan_addr, crypto::Base64Variant::kStandard);
    if (!sealed) {
      out.lan_error = "lanAddr is not standard base64";
    } else {
      auto opened = lan::OpenBlob(*sealed, material.klan);
      if (!opened) {
        out.lan_error = opened.error().Message();
      } else {
        std::string list(opened->begin(), opened->end());
        // An empty opened list adds nothing. "a,,b" gives "a", "" and "b", and a trailing comma
        // adds an empty last entry. When comma is npos, substr takes the rest of the list.
        for (size_t start = 0; !list.empty();) {
          const size_t comma = list.find(',', start);
          out.lan_addrs.push_back(list.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    }
  }
  // The signature and expiry flags are kept even when lanAddr fails.
  out.report = std::move(*report);
  return out;
}

std::string ReportLogLine(const ReportCheck& check, int status) {
  JsonWriter w;
  // A body that did not parse logs only {"error":...}.
  if (!check.report) return w.BeginObject().Field("error", check.error).EndObject().Take();
  const cloudreport::Report& report = *check.report;
  w.BeginObject();
  w.Field("relayId", report.relay_id).FieldUint("seq", report.seq).Field("event", report.event);
  w.Key("slots").BeginArray();
  for (const auto& s : report.slots)
    w.BeginObject().FieldUint("slot", s.slot).FieldUint("state", s.state).EndObject();
  w.EndArray();
  w.FieldBool("l2ok", check.l2ok).FieldBool("l3ok", check.l3ok).FieldBool("expired", check.expired);
  w.Key("lanAddrs").BeginArray();
  for (const auto& a : check.lan_addrs) w.String(a);
  w.EndArray();
  // The optional fields here and below are left out when they are empty or false.
  if (!check.lan_error.empty()) w.Field("lanAddrError", check.lan_error);
  w.FieldUint("ts", report.ts).FieldUint("validUntil", report.valid_until);
  if (!report.desktop_name.empty()) w.Field("desktopName", report.desktop_name);
  if (report.alert) w.FieldBool("alert", true);
  w.FieldInt("status", status);
  w.EndObject();
  return w.Take();
}

}  // namespace tallo::relay
