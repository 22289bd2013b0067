// Loads each shipped library with dlopen(), closes it, and checks that it is
// gone from the process: a library that exports a GNU-unique symbol (an inline
// function's static, instantiated from the standard library) is marked not to
// be unloaded, and stays mapped after its last dlclose(). The test binary links
// none of them, so nothing else holds them. Exit status 0 on success;
// otherwise it says which library stayed and why.
//
// Usage: unload_test LIBRARY...

#include <dlfcn.h>

#include <fstream>
#include <iostream>
#include <string>

namespace {

// Whether /proc/self/maps names a file whose path ends with `file`.
bool mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= file.size() &&
        line.compare(line.size() - file.size(), file.size(), file) == 0) {
      return true;
    }
  }
  return false;
}

// The file name of a path, with the folders before it dropped.
std::string fileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// dlerror()'s text, or a placeholder when it has none.
std::string lastError() {
  // The test is single-threaded: no other dlopen() can replace the text.
  const char* error = dlerror();  // NOLINT(concurrency-mt-unsafe): one thread
  return error == nullptr ? "no error reported" : error;
}

bool unloads(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::cerr << "unload_test: cannot load " << path << ": " << lastError() << '\n';
    return false;
  }
  // Given as the real file, not a link to it: the maps name what was mapped.
  const std::string file = fileName(path);
  if (dlclose(handle) != 0) {
    std::cerr << "unload_test: dlclose failed for " << path << ": " << lastError() << '\n';
    return false;
  }
  void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (again != nullptr) {
    std::cerr << "unload_test: " << path << " is still loaded after dlclose()\n";
    dlclose(again);
    return false;
  }
  if (mapped(file)) {
    std::cerr << "unload_test: " << file << " is still mapped after dlclose()\n";
    return false;
  }
  std::cout << "unload_test: " << file << " loaded and unloaded\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: unload_test LIBRARY...\n";
    return 2;
  }
  bool all = true;
  for (int i = 1; i < argc; ++i) {
    all = unloads(argv[i]) && all;
  }
  return all ? 0 : 1;
}
