/*
 * Supplies start and stop hooks that do nothing by default, and two defaulted destructors.
 */
#include <framework/DeferredService.h>
#include <framework/ServiceProvider.h>

namespace connector {
namespace common {

Lifecycle::~Lifecycle() = default;
void Lifecycle::onStart() {}
void Lifecycle::onStop() {}

DeferredService::~DeferredService() = default;

}  // namespace common
}  // namespace connector
