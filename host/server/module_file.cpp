/*
 * Loads a shared library and finds its two entry points, so that the caller can call the module
 * through plain function pointers. The library handle is stored only once both symbols are found,
 * and unloading goes by that handle alone. A failed load prints its reason on stderr and returns
 * false.
 */
#include "host/server/module_file.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "host/report/program.h"

namespace drz {

namespace {

// drezinator.so in the directory of the running executable.
bool default_module_path(char* buffer, std::size_t size) {
  // readlink adds no terminator and cuts a long path silently, so a length equal to the size is
  // refused: the path may be cut, and no byte is left for the '\0'.
  ssize_t length = readlink("/proc/self/exe", buffer, size);
  if (length <= 0 || static_cast<std::size_t>(length) >= size) return false;
  buffer[length] = '\0';
  char* slash = std::strrchr(buffer, '/');
  if (slash == nullptr) return false;
  char* name = slash + 1;
  std::size_t room = size - static_cast<std::size_t>(name - buffer);
  int written = std::snprintf(name, room, "drezinator.so");
  return written > 0 && static_cast<std::size_t>(written) < room;
}

bool find_entry_point(void* module, const char* name, EntryPoint* entry) {
  // Clears any older error, so that the message read after a failed dlsym belongs to this lookup.
  dlerror();
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    const char* error = dlerror();
    std::fprintf(stderr, "%s: no %s in the module: %s\n", kProgram, name,
                 error != nullptr ? error : "null symbol");
    return false;
  }
  *entry = reinterpret_cast<EntryPoint>(symbol);
  return true;
}

}  // namespace

bool load_module(const char* path, LinkedModule* module) {
  static char default_module[PATH_MAX];
  if (path == nullptr) {
    if (!default_module_path(default_module, sizeof default_module)) {
      std::fprintf(stderr, "%s: cannot tell where this program lies; give --module\n", kProgram);
      return false;
    }
    path = default_module;
  }
  // With RTLD_NOW an unresolved function fails here, with a message, instead of at its first call.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s: cannot load the module: %s\n", kProgram, dlerror());
    return false;
  }
  if (!find_entry_point(library, "gmod13_open", &module->open) ||
      !find_entry_point(library, "gmod13_close", &module->close)) {
    dlclose(library);
    return false;
  }
  module->library = library;
  return true;
}

// A null library means linked-in code, which has nothing to close.
void unload_module(const LinkedModule& module) {
  if (module.library != nullptr) dlclose(module.library);
}

}  // namespace drz
