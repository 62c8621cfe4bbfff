// Binds the engines to the worker's dispatch table. One line per engine.
#include "app/core/routes.h"

namespace tess {

Routes DefaultRoutes() {
  Routes r;
  return r;
}

}  // namespace tess
