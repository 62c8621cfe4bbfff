#pragma once
// The routes of the engines linked into this program.

#include "app/core/routes.h"

namespace tess {

Routes DefaultRoutes();

}  // namespace tess
