/*
 * Defines ServiceProvider's defaulted constructor and destructor out of line, so callers link to
 * this single copy.
 */
#include <framework/ServiceProvider.h>

namespace connector {

ServiceProvider::ServiceProvider() = default;
ServiceProvider::~ServiceProvider() = default;

}  // namespace connector
