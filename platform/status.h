#pragma once
// The result of a platform operation: what failed, the errno caught at the
// failing call, and the path (or other context) it concerned. An ok Status
// holds nothing and costs no allocation.

#include <string>
#include <utility>

namespace tess {

enum class StatusCode {
  Ok,
  OpenFailed,
  CreateFailed,
  ReadFailed,
  WriteFailed,
  SeekFailed,
  CloseFailed,
  StatFailed,
  DeleteFailed,
  NoMemory,
  BadFormat,  // the file's content cannot be used (errno 0)
};

class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(StatusCode code, int err, std::string context) { return Status(code, err, std::move(context)); }

  bool ok() const { return code_ == StatusCode::Ok; }
  explicit operator bool() const { return ok(); }
  StatusCode code() const { return code_; }
  // The errno of the failing call (0 when ok).
  int err() const { return err_; }
  const std::string& context() const { return context_; }
  // The system's text for err().
  std::string SystemText() const;

 private:
  Status(StatusCode code, int err, std::string context) : code_(code), err_(err), context_(std::move(context)) {}
  StatusCode code_ = StatusCode::Ok;
  int err_ = 0;
  std::string context_;
};

// A value with the Status of the call that produced it. A failed call
// leaves value at the fallback its function names.
template <typename T>
struct Result {
  T value{};
  Status status;
  bool ok() const { return status.ok(); }
};

}  // namespace tess
