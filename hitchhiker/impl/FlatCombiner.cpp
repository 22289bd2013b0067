#include "FlatCombiner.h"

#include "FlatCombinerSteps.h"

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

template class BasicFlatCombiner<FutexWaits>;

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
