/*
 * Posts a report's JSON to the relay through libcurl, which is opened with the dynamic loader
 * rather than linked. TheCurl loads the library and resolves its few entry points once per
 * process, keeping either the result or the failure for every later call. Each PostReportWithin
 * checks the URL scheme first, then uses its own easy handle with a time limit and a capped body
 * buffer. It turns any exchange that produced an HTTP status into a RelayResponse and everything
 * else into a "Post" error.
 */
#include <algorithm>
#include <cctype>
#include <mutex>

#include "cloudpush/cloudpush.h"

// Silences libcurl's deprecation warnings, which the fallback to CURLOPT_PROTOCOLS below would
// otherwise trigger.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include "base/dynlib.h"
#include "base/text.h"

namespace tallo::cloudpush {

namespace {

constexpr size_t kMaxBody = 4096;
constexpr auto kRequestLimit = std::chrono::seconds(10);

// The few libcurl entry points the relay call needs, resolved from the shared library.
struct Curl {
  // Keeps the shared library open for as long as the pointers below are used.
  DynLib lib;
  // Each pointer has the signature of the libcurl function of the same name. The setopt and
  // getinfo ones are variadic like the originals.
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

Result<Curl*> LoadCurl() {
  // Names are tried in order, covering the usual Linux and macOS file names.
  auto lib = DynLib::Open({"libcurl.so.4", "libcurl.so", "libcurl.4.dylib", "libcurl.dylib"});
  if (!lib) return Fail(lib.error());
  // Never freed: a request may still run on another thread while the process exits.
  auto* c = new Curl{std::move(*lib), nullptr, nullptr, nullptr, nullptr,
                     nullptr,         nullptr, nullptr, nullptr, nullptr};
  Status s;
  const auto resolve = [&](auto& fn, const char* name) {
    // Once one name fails to resolve, the rest are skipped, and the first failure is the one
    // reported.
    if (s) s = c->lib.Resolve(fn, name);
  };
  resolve(c->global_init, "curl_global_init");
  resolve(c->easy_init, "curl_easy_init");
  resolve(c->easy_setopt, "curl_easy_setopt");
  resolve(c->easy_perform, "curl_easy_perform");
  resolve(c->easy_getinfo, "curl_easy_getinfo");
  resolve(c->easy_cleanup, "curl_easy_cleanup");
  resolve(c->easy_strerror, "curl_easy_strerror");
  resolve(c->slist_append, "curl_slist_append");
  resolve(c->slist_free_all, "curl_slist_free_all");
  if (!s) {
    delete c;
    return Fail(Error::Prefix("libcurl", s.error()));
  }
  // curl_global_init runs here, once, before any handle is made. Doing it inside each request
  // would not be safe with several threads.
  if (CURLcode rc = c->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    Error e = Error::New("libcurl: global init failed: " + std::string(c->easy_strerror(rc)));
    delete c;
    return Fail(e);
  }
  return c;
}

// Opened at the first request; a failure is kept and reported by every later request.
Result<Curl*> TheCurl() {
  // A function-local static is initialised exactly once even with concurrent callers. A failed
  // load is therefore never retried.
  static const Result<Curl*> kCurl = LoadCurl();
  return kCurl;
}

struct Body {
  std::string text;
  bool capped = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  // Never underflows: the text never exceeds kMaxBody, so the room is at least 0.
  const size_t room = kMaxBody - body->text.size();
  body->text.append(data, std::min(n, room));
  // For a 16384-byte first chunk, 4096 bytes are kept and 0 is returned. libcurl then ends with
  // CURLE_WRITE_ERROR, which the caller accepts when capped is set.
  if (n > room) {
    // Returning short ends the transfer: the rest of the answer is never read.
    body->capped = true;
    return 0;
  }
  return n;
}

bool HasHttpScheme(std::string_view url, std::string& scheme) {
  const size_t colon = url.find("://");
  scheme = std::string(colon == std::string_view::npos ? "" : url.substr(0, colon));
  std::string lower = scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return lower == "http" || lower == "https";
}

}  // namespace

namespace internal {

std::string ReportUrl(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/v1/report";
}

Result<RelayResponse> PostReportWithin(std::string_view base_url, const cloudreport::Report& report,
                                       std::chrono::milliseconds limit) {
  const std::string body = cloudreport::EncodeJSON(report);
  const std::string url = ReportUrl(base_url);
  // Errors reach the service log and the report command's output: no credentials in them.
  const std::string prefix = "Post " + Quote(RedactUrl(url));
  std::string scheme;
  // Checked before libcurl is loaded, so a bad scheme fails even where libcurl is absent.
  if (!HasHttpScheme(url, scheme))
    return Fail(prefix + ": unsupported protocol scheme " + Quote(scheme));

  auto curl = TheCurl();
  if (!curl) return Fail(Error::Prefix(prefix, curl.error()));
  Curl& c = **curl;
  CURL* h = c.easy_init();
  if (h == nullptr) return Fail(prefix + ": libcurl: cannot create a request handle");

  curl_slist* headers = c.slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = c.slist_append(headers, "Expect:");
  // libcurl writes its detailed error text here. The zero-fill lets an empty buffer be detected
  // afterwards.
  char errbuf[CURL_ERROR_SIZE] = {};
  Body answer;
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters because requests run on
  // threads other than the main one.
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  // When the headers are new enough, the string form is tried first. If that fails, for example on
  // an older library at run time, the bitmask form below restricts the transfer to HTTP and HTTPS.
  // With older headers only the bitmask line is compiled.
  if (c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
#endif
    c.easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  c.easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl reads from `body` without copying it, so `body` must outlive easy_perform, which it
  // does as a local.
  c.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // The limit covers the whole exchange: connecting, sending and reading the answer.
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = c.easy_perform(h);
  long status = 0;
  // The status is read only for a completed transfer or one this code cut short at 4096 bytes. Any
  // other failure leaves it 0.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && answer.capped)) {
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  }
  // libcurl's own detailed text is preferred; the generic text for the code is the fallback.
  const std::string cause =
      errbuf[0] != '\0' ? std::string(TrimSpace(errbuf)) : c.easy_strerror(rc);
  c.easy_cleanup(h);
  c.slist_free_all(headers);
  // A status of 0 means no HTTP answer was received. With rc OK that gets its own wording;
  // otherwise the libcurl cause is reported.
  if (status == 0)
    return Fail(prefix + ": " + (rc == CURLE_OK ? "no HTTP status received" : cause));
  return RelayResponse{static_cast<int>(status), std::move(answer.text)};
}

}  // namespace internal

Result<RelayResponse> postReport(std::string_view base_url, const cloudreport::Report& report) {
  return internal::PostReportWithin(base_url, report, kRequestLimit);
}

}  // namespace tallo::cloudpush
