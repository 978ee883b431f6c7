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
  // loader's text. A bare file name ("libcurl.so.4") is looked for where the
  // program's own dependencies are.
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

  // Points `slot` at the library's function `name`, of the slot's own type
  // (declare it as `decltype(&::name)`); fails with the loader's text.
  template <class Fn>
  Result<void> bind(Fn*& slot, const char* name) const {
    slot = reinterpret_cast<Fn*>(VELKA_TRY(symbol(name)));
    return {};
  }

  // Unloads the library; nothing happens when none is loaded.
  void close();

  // Gives up the handle without unloading: the library stays for the rest of
  // the process, as its functions stay bound to pointers elsewhere.
  void keep_loaded() { handle_ = nullptr; }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace velka::platform

// A library opened at its first use: in a file's anonymous namespace, a
// pointer of a library function's own type under the function's own name
// stands in for the function, so that the file's calls read as before while
// the program does not map the library until a feature needs it. The file
// lists its functions once, as X(name) entries, and binds them with
// VELKA_LIBRARY_BIND inside a function that returns a Result and holds the
// opened DynamicLibrary as `library`.
#define VELKA_LIBRARY_FUNCTION(name) decltype(&::name) name = nullptr;
#define VELKA_LIBRARY_BIND(name) VELKA_TRY(library.bind(name, #name));
// Defines `Result<void> binder()`: opens `soname`, binds every function of the
// X-list `LIST`, and keeps the library loaded for the rest of the process.
#define VELKA_LIBRARY_BINDER(binder, soname, LIST)                             \
  ::velka::Result<void> binder() {                                             \
    auto library = VELKA_TRY(::velka::platform::DynamicLibrary::open(soname)); \
    LIST(VELKA_LIBRARY_BIND)                                                   \
    library.keep_loaded();                                                     \
    return {};                                                                 \
  }
