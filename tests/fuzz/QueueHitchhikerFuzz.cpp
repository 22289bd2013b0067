// libFuzzer target: arbitrary bytes read as the JSON text of a
// QueueHitchhiker, written back and read again (see RoundTrip.h). A broken
// round trip, an unexpected exception, a crash or a sanitizer report ends the
// run with the input saved as an artifact.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "RoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static connector::testing::fuzz::RoundTrip roundTrip;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    roundTrip.check(text);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::abort();
  }
  return 0;
}
