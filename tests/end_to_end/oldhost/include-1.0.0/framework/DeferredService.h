#pragma once

#include <framework/Export.h>

namespace connector {
namespace common {

/// Base of services that the framework creates on demand and keeps until it
/// shuts down. It carries no data; only its destructor is virtual.
class CONNECTOR_EXPORT DeferredService {
 public:
  DeferredService() = default;
  virtual ~DeferredService();

  DeferredService(const DeferredService&) = delete;
  DeferredService& operator=(const DeferredService&) = delete;
};

}  // namespace common
}  // namespace connector
