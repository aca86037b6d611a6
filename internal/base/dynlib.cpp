/*
 * Wraps the dlopen family so that a failed load or lookup comes back as a Result carrying the
 * loader's own message, and the handle is closed by its unique_ptr.
 */
#include "internal/base/dynlib.hpp"

#include <dlfcn.h>

namespace corvane {

void DynamicLibrary::Closer::operator()(void* handle) const { dlclose(handle); }

Result<DynamicLibrary> DynamicLibrary::Open(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Fail(std::string("load ") + soname + ": " +
                (why ? why : "unknown error"));
  }
  return DynamicLibrary(handle);
}

Result<void*> DynamicLibrary::symbol(const char* name) const {
  dlerror();  // a stale message must not be taken for this lookup's
  void* sym = dlsym(handle_.get(), name);
  // A symbol whose address really is null also fails here, with "not found".
  if (sym == nullptr) {
    const char* why = dlerror();
    return Fail(std::string("load ") + name + ": " + (why ? why : "not found"));
  }
  return sym;
}

}  // namespace corvane
