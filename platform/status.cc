/*
 * Turns the errno kept in a Status into readable text.
 */
#include "platform/status.h"

#include "platform/file_util.h"

namespace tess {

std::string Status::SystemText() const { return GetSystemErrorText(err_); }

}  // namespace tess
