#include "host/environment.h"

namespace velmor::host {

void RegisterBuiltins(Environment& env) {
  (void)env;
}

}  // namespace velmor::host
