#pragma once

// The locking marks the library's code uses: the framework's
// (framework/ThreadSafety.h, which its Future.h includes), or, built against
// a framework from before them, the same names unmarked (std::mutex and
// std::lock_guard, every mark nothing), so that the library builds against
// either and is checked against the one that has them.

#include <framework/Future.h>

#include <mutex>

#ifndef CONNECTOR_THREAD_ANNOTATION
#define CONNECTOR_THREAD_ANNOTATION(x)
#define CONNECTOR_CAPABILITY(x)
#define CONNECTOR_SCOPED_CAPABILITY
#define CONNECTOR_GUARDED_BY(x)
#define CONNECTOR_PT_GUARDED_BY(x)
#define CONNECTOR_REQUIRES(...)
#define CONNECTOR_ACQUIRE(...)
#define CONNECTOR_RELEASE(...)
#define CONNECTOR_EXCLUDES(...)
#define CONNECTOR_RETURN_CAPABILITY(x)
#define CONNECTOR_NO_THREAD_SAFETY_ANALYSIS

namespace connector {
namespace locking {

using Mutex = std::mutex;
using Lock = std::lock_guard<std::mutex>;

}  // namespace locking
}  // namespace connector
#endif
