// The development relay's readers of outside bytes: the head of an HTTP request and the report
// in its body, kept apart from the server loop so they can be tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudreport/cloudreport.h"
#include "pairing/pairing.h"

namespace tallo::relay {

// What the relay takes from a request head (the bytes before the blank line).
struct RequestHead {
  std::string request_line;   // the first line, e.g. "POST /v1/report HTTP/1.1"
  bool chunked = false;       // a Transfer-Encoding header is present
  size_t content_length = 0;  // the Content-Length value as strtoul reads it; 0 when absent
};

// Header names are matched without regard to case.
RequestHead ParseRequestHead(std::string_view head);

// The outcome of checking one report body.
struct ReportCheck {
  std::optional<cloudreport::Report> report;  // nullopt when the body is no report
  std::string error;                          // why it is no report
  bool l2ok = false;                          // the upload signature verifies
  bool l3ok = false;                          // the content signature verifies
  bool expired = false;                       // validUntil is before `now_seconds`
  std::vector<std::string> lan_addrs;         // the opened lanAddr list, split at ","
  std::string lan_error;                      // why lanAddr could not be opened
};

// Parses the report, checks both signatures with `material.sign_pub` and opens lanAddr with
// `material.klan`.
ReportCheck CheckReport(std::string_view body, const pairing::Material& material,
                        uint64_t now_seconds);

// The JSON line the relay logs for a check answered with `status` (without a line feed).
std::string ReportLogLine(const ReportCheck& check, int status);

}  // namespace tallo::relay
