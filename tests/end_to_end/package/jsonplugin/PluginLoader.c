/* A plain C loader, as a framework written in C loads a plug-in: it links
 * neither the framework, the library nor the C++ runtime, so whatever the
 * plug-in needs is loaded by its dlopen() alone. COUNT times it opens the
 * plug-in (RTLD_NOW | RTLD_LOCAL), calls its plugin_run() and closes it, and
 * after each dlclose() checks that the plug-in is gone: dlopen() with
 * RTLD_NOLOAD finds no such object, and no line of /proc/self/maps names the
 * plug-in's file or a connector library ("libconnector"). At the end the
 * resident set may have grown by at most MAX_GROWTH_KIB from the WARM-th load
 * to the last (with "-", the growth is printed, not judged).
 *
 * Usage: plugin_loader PLUGIN COUNT WARM MAX_GROWTH_KIB
 * Exit status: 0 when every load ran and unloaded; 3 when, after a dlclose(),
 * the plug-in or a connector library was still there (named on standard
 * error); 1 for any other failure (a load, a run, the growth); 2 for bad
 * arguments. */

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kUnloaded = 0, kFailed = 1, kUsage = 2, kStillMapped = 3 };

/* Says something on standard error, where nothing is left to do if it fails. */
__attribute__((format(printf, 1, 2))) static void complain(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  (void)vfprintf(stderr, format, arguments);
  va_end(arguments);
}

/* Prints each line of /proc/self/maps whose path holds `part` (prefixed by
 * `round`) and returns how many there were; -1 if the file cannot be read. */
static int report_mapped(const char* part, long round) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return -1;
  char line[4096];
  int found = 0;
  while (fgets(line, sizeof line, maps) != NULL) {
    const char* path = strchr(line, '/');
    if (path != NULL && strstr(path, part) != NULL) {
      complain("plugin_loader: after dlclose() of load %ld, still mapped: %s", round, path);
      ++found;
    }
  }
  (void)fclose(maps);
  return found;
}

/* The resident set in KiB: the second field of /proc/self/statm, in pages;
 * -1 if it cannot be read. */
static long resident_kib(void) {
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == NULL) return -1;
  char line[256];
  const int read = fgets(line, sizeof line, statm) != NULL;
  (void)fclose(statm);
  if (!read) return -1;
  char* end = NULL;
  (void)strtol(line, &end, 10);
  const char* field = end;
  const long resident = strtol(field, &end, 10);
  if (end == field || resident < 0) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static const char* last_error(void) {
  /* One thread: no other dl call can replace the text. */
  const char* error = dlerror(); /* NOLINT(concurrency-mt-unsafe): one thread */
  return error == NULL ? "no error reported" : error;
}

/* One load, run and close of `plugin`, whose file name is `file`. */
static int cycle(const char* plugin, const char* file, long round) {
  void* handle = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    complain("plugin_loader: cannot load %s: %s\n", plugin, last_error());
    return kFailed;
  }
  /* POSIX guarantees that a function's address survives the trip through
   * void*; C alone does not, hence the copy. */
  int (*run)(void) = NULL;
  void* symbol = dlsym(handle, "plugin_run");
  memcpy(&run, &symbol, sizeof run);
  if (run == NULL || run() != 0) {
    complain("plugin_loader: load %ld: plugin_run() %s\n", round,
             run == NULL ? "is not exported" : "failed");
    dlclose(handle);
    return kFailed;
  }
  if (dlclose(handle) != 0) {
    complain("plugin_loader: dlclose() failed: %s\n", last_error());
    return kFailed;
  }
  int status = kUnloaded;
  void* again = dlopen(plugin, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (again != NULL) {
    complain("plugin_loader: after dlclose() of load %ld, dlopen(RTLD_NOLOAD) still finds %s\n",
             round, plugin);
    dlclose(again);
    status = kStillMapped;
  }
  const int plugins = report_mapped(file, round);
  const int libraries = report_mapped("libconnector", round);
  if (plugins < 0 || libraries < 0) {
    complain("plugin_loader: cannot read /proc/self/maps\n");
    return kFailed;
  }
  return plugins + libraries > 0 ? kStillMapped : status;
}

/* `text` as a count, or -1 unless it is a whole decimal number, 0 or more. */
static long count(const char* text) {
  char* end = NULL;
  errno = 0;
  const long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && errno == 0 && value >= 0 ? value : -1;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    complain("usage: plugin_loader PLUGIN COUNT WARM MAX_GROWTH_KIB\n");
    return kUsage;
  }
  const char* plugin = argv[1];
  const long loads = count(argv[2]);
  const long warm = count(argv[3]);
  const int judged = strcmp(argv[4], "-") != 0;
  const long max_growth = judged ? count(argv[4]) : 0;
  if (loads < 1 || warm < 1 || warm > loads || max_growth < 0) {
    complain("plugin_loader: COUNT, WARM and MAX_GROWTH_KIB (or -) are counts, WARM <= COUNT\n");
    return kUsage;
  }
  const char* slash = strrchr(plugin, '/');
  const char* file = slash == NULL ? plugin : slash + 1;
  long warm_kib = 0;
  for (long round = 1; round <= loads; ++round) {
    const int status = cycle(plugin, file, round);
    if (status != kUnloaded) return status;
    if (round == warm) warm_kib = resident_kib();
  }
  const long last_kib = resident_kib();
  if (warm_kib < 0 || last_kib < 0) {
    complain("plugin_loader: cannot read /proc/self/statm\n");
    return kFailed;
  }
  const long growth = last_kib - warm_kib;
  printf(
      "plugin_loader: %ld loads, each unmapped after dlclose(); resident set %ld KiB after load "
      "%ld, %ld KiB more after load %ld\n",
      loads, warm_kib, warm, growth, loads);
  if (judged && growth > max_growth) {
    complain("plugin_loader: the resident set grew by %ld KiB, more than %ld\n", growth,
             max_growth);
    return kFailed;
  }
  return kUnloaded;
}
