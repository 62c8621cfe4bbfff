#include "media_core/media_services.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// The test machine has the media libraries the build was made against.
TEST(MediaServices, LibrariesAreFoundOnDemand) { EXPECT_TRUE(MediaLibrariesAvailable()); }

}  // namespace
}  // namespace tess
