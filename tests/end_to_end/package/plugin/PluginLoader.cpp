// Loads a plug-in with dlopen(), runs it and closes it with dlclose(), COUNT
// times, and checks after each dlclose() that neither the plug-in nor any
// connector library (any mapped file whose name holds "libconnector") is
// still mapped, and at the end that the resident set stayed flat: it may
// grow by at most MAX_GROWTH_KIB from the WARM-th load to the last (with
// MAX_GROWTH_KIB "-", the growth is printed, not judged). The
// loader links none of the libraries, so only the plug-in's dlopen() holds
// them. Exit status 0 on success; otherwise it says what stayed, or grew.
//
// Usage: plugin_loader PLUGIN COUNT WARM MAX_GROWTH_KIB

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// The mapped files of the process whose path holds `part`, one per line.
std::string mappedFiles(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::string found;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) {
      found += line.substr(slash) + '\n';
    }
  }
  return found;
}

// The resident set in KiB (the second field of /proc/self/statm, in pages).
long residentKib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string lastError() {
  // One thread: no other dl call can replace the text.
  const char* error = dlerror();  // NOLINT(concurrency-mt-unsafe): one thread
  return error == nullptr ? "no error reported" : error;
}

// One load, run and close; false, having said why, if anything stays.
bool cycle(const std::string& plugin, const std::string& pluginFile, long round) {
  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::cerr << "plugin_loader: cannot load " << plugin << ": " << lastError() << '\n';
    return false;
  }
  using Run = int (*)();
  auto run = reinterpret_cast<Run>(dlsym(handle, "connector_plugin_run"));
  if (run == nullptr || run() != 0) {
    std::cerr << "plugin_loader: load " << round << ": the plug-in's run failed\n";
    dlclose(handle);
    return false;
  }
  if (dlclose(handle) != 0) {
    std::cerr << "plugin_loader: dlclose failed: " << lastError() << '\n';
    return false;
  }
  const std::string left = mappedFiles(pluginFile) + mappedFiles("libconnector");
  if (!left.empty()) {
    std::cerr << "plugin_loader: after dlclose() of load " << round << ", still mapped:\n" << left;
    return false;
  }
  return true;
}

// `text` as a count, or -1 unless it is a whole decimal number, 0 or more.
long count(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= 0 ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: plugin_loader PLUGIN COUNT WARM MAX_GROWTH_KIB\n";
    return 2;
  }
  const std::string plugin = argv[1];
  const long loads = count(argv[2]);
  const long warm = count(argv[3]);
  const bool judged = std::string(argv[4]) != "-";
  const long maxGrowth = judged ? count(argv[4]) : 0;
  if (loads < 1 || warm < 1 || warm > loads || maxGrowth < 0) {
    std::cerr << "plugin_loader: COUNT, WARM and MAX_GROWTH_KIB (or -) are counts, WARM <= COUNT\n";
    return 2;
  }
  const std::string pluginFile = plugin.substr(plugin.rfind('/') + 1);
  long warmKib = 0;
  for (long round = 1; round <= loads; ++round) {
    if (!cycle(plugin, pluginFile, round)) return 1;
    if (round == warm) warmKib = residentKib();
  }
  const long growth = residentKib() - warmKib;
  std::cout << "plugin_loader: " << loads << " loads, each unmapped after dlclose(); resident set "
            << warmKib << " KiB after load " << warm << ", " << growth << " KiB more after load "
            << loads << '\n';
  if (judged && growth > maxGrowth) {
    std::cerr << "plugin_loader: the resident set grew by " << growth << " KiB, more than "
              << maxGrowth << '\n';
    return 1;
  }
  return 0;
}
