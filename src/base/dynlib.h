// Opening a shared library at run time, so that heavy libraries (the HTTP and TLS stack, the QR
// encoder) load only in the processes that use them and never slow the hook command's start.
#pragma once

#include <initializer_list>
#include <string>

#include "base/error.h"

namespace tallo {

class DynLib {
 public:
  // Opens the first of the given names that loads (e.g. "libcurl.so.4", "libcurl.4.dylib").
  static Result<DynLib> Open(std::initializer_list<const char*> names);
  DynLib(DynLib&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  DynLib& operator=(DynLib&& other) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  ~DynLib();

  // The address of a symbol, or an error naming it.
  Result<void*> Symbol(const char* name) const;
  // Typed form: Resolve(fn, "curl_easy_init").
  template <class F>
  Status Resolve(F*& fn, const char* name) const {
    auto sym = Symbol(name);
    if (!sym) return Fail(sym.error());
    fn = reinterpret_cast<F*>(*sym);
    return {};
  }

 private:
  explicit DynLib(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace tallo
