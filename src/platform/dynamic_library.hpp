#pragma once
// A shared library loaded at run time: an owning handle over dlopen, dlsym and
// dlclose. Failures carry the loader's own text (dlerror), which names the
// file or the symbol.

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace velka::platform {

class DynamicLibrary {
 public:
  // Loads the library by its full path with every symbol resolved now and
  // none made visible to later loads (RTLD_NOW | RTLD_LOCAL). Fails with the
  // loader's text.
  static Result<DynamicLibrary> open(const std::filesystem::path& path);

  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary() { close(); }

  bool loaded() const { return handle_ != nullptr; }

  // The address of a symbol; fails with the loader's text.
  Result<void*> symbol(const std::string& name) const;

  // A function of the library as a pointer of the given type.
  template <class Fn>
  Result<Fn> function(const std::string& name) const {
    void* address = VELKA_TRY(symbol(name));
    return reinterpret_cast<Fn>(address);
  }

  // Unloads the library; nothing happens when none is loaded.
  void close();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace velka::platform
