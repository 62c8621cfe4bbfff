/*
 * Chooses a file's smart-split route from its opening bytes in a fixed order: the ASF signature,
 * then the container sniffer, then MPEG pack headers. QuerySourceFormat reads one buffer and
 * closes the file before judging it; on an ASF match the path goes to CAsfHeaderInfo, which tells
 * DVR-MS from plain ASF. Bytes that fit none of these give kUnknown, while a failed open,
 * allocation or read goes through Fatal.
 */
#include "app/source_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "job/job_record.h"
#include "job/log.h"
#include "media_core/asf_header.h"
#include "media_core/container_sniff.h"
#include "mpeg/byte_patterns.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr uint8_t kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

SourceFormat Fatal(JobRecord& job, const std::string& message) {
  if (job.ui) job.ui->MessageBox(message, Buttons::Ok, Icon::Error);
  return SourceFormat::kFatal;
}

// Tells the MPEG version by the top bits of the byte after the four-byte start code: 0010 is
// MPEG-1, 01 is MPEG-2. So 0x21 gives kMpeg1Ps and 0x44 gives kMpeg2Ps; the two patterns can't
// both match.
SourceFormat ClassOf(const uint8_t* buf, size_t n, size_t pack) {
  if (MatchLeadingBits(0x2, buf, n, 4, pack + 4)) return SourceFormat::kMpeg1Ps;
  if (MatchLeadingBits(0x1, buf, n, 2, pack + 4)) return SourceFormat::kMpeg2Ps;
  return SourceFormat::kUnknown;
}

// The byte after a start code, or -1 when it lies past the bytes read.
int64_t ByteAfter(const uint8_t* buf, size_t n, size_t pack) { return pack + 4 < n ? buf[pack + 4] : -1; }

SourceFormat ContainerFormat(const uint8_t* buf, size_t n) {
  const ContainerKind kind = SniffContainer(buf, n);
  if (kind == ContainerKind::kNone) return SourceFormat::kUnknown;
  WriteLog(std::string("QuerySourceFormat: ") + ContainerName(kind) + " Format input file");
  switch (kind) {
    case ContainerKind::kIsoMedia: return SourceFormat::kIsoMedia;
    case ContainerKind::kMatroska:
    case ContainerKind::kWebm: return SourceFormat::kMatroska;
    // Any kind without a case of its own ends up as a transport stream, so a new ContainerKind
    // needs its case here.
    default: return SourceFormat::kMpegTs;
  }
}

}  // namespace

SourceFormat ClassifyPackHeaders(const unsigned char* buf, size_t n) {
  int64_t first = FindPattern(kPackStartCode, buf, 0, n, true);
  if (first < 0) {
    WriteLog("QuerySourceFormat: MPEG Format designation BYTE:  no PACK Hdr found");
    return SourceFormat::kUnknown;
  }
  WriteLog("QuerySourceFormat: First MPEG Format designation BYTE", ByteAfter(buf, n, size_t(first)));
  SourceFormat firstClass = ClassOf(buf, n, size_t(first));
  // The search resumes past the start code and the byte it was judged by.
  int64_t second = FindPattern(kPackStartCode, buf, size_t(first) + 5, n, true);
  SourceFormat secondClass = SourceFormat::kUnknown;
  if (second < 0) {
    WriteLog("QuerySourceFormat: Second MPEG Format designation BYTE:  none detected");
  } else {
    WriteLog("QuerySourceFormat: Second MPEG Format designation BYTE", ByteAfter(buf, n, size_t(second)));
    secondClass = ClassOf(buf, n, size_t(second));
  }
  // Both packs must agree. With a lone pack the second class stays kUnknown, so the file is
  // unknown whatever the first one said.
  return firstClass == secondClass ? firstClass : SourceFormat::kUnknown;
}

SourceFormat QuerySourceFormat(JobRecord& job, const std::string& path) {
  File f = File::OpenRead(path, AccessHint::Sequential);
  if (!f.IsOpen()) return Fatal(job, "ERROR:\n\nUnable to open file:  " + path + "  -  " + GetSystemErrorText());
  std::vector<uint8_t> buf;
  try {
    buf.resize(kDetectionBufferSize);
  } catch (const std::bad_alloc&) {
    f.Close();
    return Fatal(job, "ERROR:\n\nUnable to allocate memory for operation!\n\nApplication will now be terminated");
  }
  int64_t got = f.Read(buf.data(), buf.size());
  // Close may change errno, so the read's error is saved first for the message.
  int err = errno;
  f.Close();
  if (got < 0) return Fatal(job, "ERROR:\n\nUnable to read file:  " + path + "  -  " + GetSystemErrorText(err));
  if (got == 0) return SourceFormat::kUnknown;
  const size_t n = size_t(got);
  if (n >= 16 && std::memcmp(buf.data(), kAsfHeaderGuid, 16) == 0) {
    // Frees the detection buffer before the ASF reader does its work; clear() would keep the
    // memory.
    buf = std::vector<uint8_t>();
    bool dvrms;
    {
      CAsfHeaderInfo reader(job.ui);
      dvrms = reader.IsDvrMsFile(path);
    }
    if (dvrms) {
      WriteLog("QuerySourceFormat: DVR-MS Format input file");
      return SourceFormat::kDvrMs;
    }
    WriteLog("QuerySourceFormat: ASF Format input file");
    return SourceFormat::kAsf;
  }
  if (SourceFormat c = ContainerFormat(buf.data(), n); c != SourceFormat::kUnknown) return c;
  return ClassifyPackHeaders(buf.data(), n);
}

}  // namespace tess
