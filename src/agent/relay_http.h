// The cloud relay's HTTP interface: one POST of a signed report to <base>/v1/report.
//
// libcurl is opened at run time on the first request (never linked into the program, so the
// hook command never loads it). Thread-safe: the library is opened once, each request uses its
// own handle.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloudreport/report.h"

namespace tallo::agent {

struct RelayResponse {
  int status = 0;    // the HTTP status code, whatever it is
  std::string body;  // at most the first 4096 bytes of the response body
};

// Posts the report's JSON with Content-Type "application/json" to the base URL with every
// trailing "/" removed, followed by "/v1/report". One attempt, no retries, at most 10 s for the
// whole exchange. Every HTTP status is a successful return; a transport failure, a time-out, a
// URL that is not http:// or https://, or a libcurl that cannot be loaded is an error
// "Post \"URL\": cause".
Result<RelayResponse> postReport(std::string_view base_url, const cloudreport::Report& report);

// The shape of postReport, for callers that let tests replace the HTTP exchange.
using ReportPoster = std::function<Result<RelayResponse>(std::string_view base_url, const cloudreport::Report&)>;

namespace internal {
// postReport with another total time limit, so tests can exercise the time-out quickly.
Result<RelayResponse> postReportWithin(std::string_view base_url, const cloudreport::Report& report,
                                       std::chrono::milliseconds limit);
// The URL a report is posted to.
std::string reportURL(std::string_view base_url);
}  // namespace internal

}  // namespace tallo::agent
