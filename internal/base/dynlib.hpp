// A shared library loaded with dlopen for functions that only some runs of
// the agent call, so that an ordinary start does not map the library and
// everything it links. The library is looked up as the dynamic loader looks
// up a linked one (the system's library path), with RTLD_NOW | RTLD_LOCAL:
// every symbol is resolved at once, and none of them serves other lookups.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace corvane {

class DynamicLibrary {
 public:
  // Loads `soname`. Error: "load SONAME: " and dlopen's reason; nothing
  // stays loaded then.
  static Result<DynamicLibrary> Open(const char* soname);

  // Sets `out` to the function `name`. Error: "load NAME: " and dlsym's
  // reason; `out` is left as it was.
  template <class Fn>
  Status Bind(const char* name, Fn& out) const {
    Result<void*> sym = symbol(name);
    if (!sym) return Fail(sym.error());
    out = reinterpret_cast<Fn>(*sym);
    return {};
  }

  // Keeps the library loaded for the life of the process, since the
  // pointers taken from it outlive this object. Without Keep, the library
  // is closed when the object goes.
  void Keep() { (void)handle_.release(); }

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  Result<void*> symbol(const char* name) const;

  std::unique_ptr<void, Closer> handle_;
};

}  // namespace corvane
