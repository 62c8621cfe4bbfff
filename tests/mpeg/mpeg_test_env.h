#pragma once
// A job, a scripted front end and a source file for the MPEG tests.

#include <memory>
#include <string>

#include "job/job_record.h"
#include "mpeg/mpeg_context.h"
#include "platform/file.h"
#include "tests/mpeg/mpeg_builder.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess::testing {

struct MpegEnv {
  TempDir dir;
  IsolatedHome home;
  ScriptedFrontEnd ui;
  JobRecord job;
  std::string path;
  std::unique_ptr<MpegScanContext> ctx;

  MpegEnv() {
    job.ui = &ui;
    job.rawMode = true;  // smart split segments use the second naming form
    path = dir / "movie.mpg";
  }
  // Writes the source and opens it as the context's input.
  MpegScanContext& Open(const Bytes& data) {
    WriteFile(path, data);
    ctx = std::make_unique<MpegScanContext>(job);
    ctx->input = File::OpenRead(path);
    return *ctx;
  }
  std::string Segment(int n) const { return dir / ("movie_" + Pad(n) + ".mpg"); }
  static std::string Pad(int n) {
    std::string s = std::to_string(n);
    return std::string(s.size() < 4 ? 4 - s.size() : 0, '0') + s;
  }
};

}  // namespace tess::testing
