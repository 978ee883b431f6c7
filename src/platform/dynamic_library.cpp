#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace velka::platform {

namespace {

// The loader's text of the last failure on this thread.
std::string loader_error(std::string_view fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loader_error(path.string() + ": cannot be loaded"));
  return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Result<void*> DynamicLibrary::symbol(const std::string& name) const {
  if (handle_ == nullptr) return fail(name + ": no library loaded");
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  // A symbol may have the address null; only the loader's text tells a
  // failure.
  if (const char* text = ::dlerror(); text != nullptr) return fail(std::string(text));
  if (address == nullptr) return fail(name + ": undefined symbol");
  return address;
}

void DynamicLibrary::close() {
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace velka::platform
