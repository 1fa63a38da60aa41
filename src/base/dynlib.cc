/*
 * Wraps dlopen and dlsym. Open keeps the first name that loads, and the handle is closed on
 * destruction or when another DynLib is move-assigned over it.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace tallo {

Result<DynLib> DynLib::Open(std::initializer_list<const char*> names) {
  std::string last;
  for (const char* name : names) {
    // RTLD_NOW binds the library's undefined symbols at load, so a library that cannot be fully
    // linked fails here rather than on first call.
    if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return DynLib(h);
    const char* err = ::dlerror();
    last = err ? err : name;
  }
  return Fail(Error::New("load library: " + last));
}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynLib::~DynLib() {
  if (handle_) ::dlclose(handle_);
}

Result<void*> DynLib::Symbol(const char* name) const {
  ::dlerror();
  void* sym = ::dlsym(handle_, name);
  if (sym == nullptr) return Fail(Error::New(std::string("load symbol ") + name));
  return sym;
}

}  // namespace tallo
