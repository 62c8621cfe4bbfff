/*
 * Finds out how an MPEG-1 system stream is laid out by searching for start codes in chunks read
 * into the shared ctx.buffer. The three scans that read the file start at the input's current
 * position and leave it moved, so the caller has to seek between them if it wants the same
 * starting point. CheckVCD_Format and GetSystemHeader store the packet codes in ctx, and
 * GetMPEG_compression_data needs the audio one to fetch a reference frame. GetAudioHeader works on
 * memory alone and keeps its packet end and time stamp in ctx from call to call.
 */
#include "mpeg/structure_scan.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "job/job_record.h"
#include "job/log.h"
#include "mpeg/byte_patterns.h"
#include "mpeg/messages.h"
#include "platform/file_util.h"
#include "platform/paths.h"

namespace tess {
namespace {

struct EntryWalk {
  bool video = false;
  bool audio = false;
  size_t end = 0;  // offset after the last entry
};

// Walks the stream entries that start 12 bytes after the system header at
// sh: 3 bytes each while the next byte has its leading bit set.
template <typename Fn>
EntryWalk WalkStreamEntries(const uint8_t* buf, size_t n, size_t sh, Fn&& onEntry) {
  EntryWalk w;
  // The fixed part is 12 bytes: start code 4, length 2, rates and flags 6.
  size_t e = sh + 12;
  // The entry list has no count here. A start code after it begins with 00, whose leading bit is
  // clear, and that ends the walk. The size test also guarantees onEntry three readable bytes.
  while (e + 3 <= n && (buf[e] & 0x80)) {
    uint8_t id = buf[e];
    if ((id & 0xF0) == 0xE0) w.video = true;
    if ((id & 0xF0) == 0xC0 || (id & 0xF0) == 0xD0) w.audio = true;
    onEntry(buf + e);
    e += 3;
  }
  w.end = e;
  return w;
}

// The source's structure cannot be cut by the smart split: fatal, with message.
MpegResult<bool> NotUsable(const std::string& path, const char* message) {
  return {false, MpegStatus::Fatal(Status::Error(StatusCode::BadFormat, 0, path), message)};
}

// Video ids are E0 to EF and audio ids C0 to DF; entries with other ids, such as private streams,
// match neither test.
bool IsVideoId(uint8_t id) { return (id & 0xF0) == 0xE0; }
bool IsAudioId(uint8_t id) { return (id & 0xF0) == 0xC0 || (id & 0xF0) == 0xD0; }

// Creates the VCD header file: beside the source when no file of that name
// exists (an existing one is never overwritten), else a private temporary.
// When neither can be had, failure is the last failing call.
File CreateVcdHeaderFile(const std::string& path, std::string& nameUsed, Status& failure) {
  std::string beside = path + ".tmp";
  // File::Create unlinks an existing name before it creates, so without this test a user's own
  // file of that name would be lost.
  if (!FileExists(beside) && !DirectoryExists(beside)) {
    File f = File::Create(beside);
    if (f.IsOpen()) {
      nameUsed = beside;
      return f;
    }
    failure = f.status();
  }
  std::string temp = MakeTempFile("TessalineVCDHeader");
  if (temp.empty()) {
    // This replaces an error left by the attempt beside the source, so failure and nameUsed
    // describe the same final failure only through the path beside.
    failure = Status::Error(StatusCode::CreateFailed, errno, beside);
  } else {
    File f = File::OpenReadWrite(temp);
    if (f.IsOpen()) {
      nameUsed = temp;
      return f;
    }
    failure = f.status();
    // The temporary is of no use if it can't be opened, but its name is still reported for the
    // message.
    DeleteFile(temp);
  }
  nameUsed = temp.empty() ? beside : temp;
  return File();
}

}  // namespace

double PictureRateFromCode(int code) {
  switch (code) {
    case 1: return 24000.0 / 1001.0;
    case 2: return 24.0;
    case 3: return 25.0;
    case 4: return 30000.0 / 1001.0;
    case 5: return 30.0;
    case 6: return 50.0;
    case 7: return 60000.0 / 1001.0;
    case 8: return 60.0;
    default: return 0.0;
  }
}

// Finds the first system header, rereads the file around it, and collects the stream ids of the
// first two headers in that one buffer. A plain false with a good status means another layout, not
// an error; packet codes noted on the way stay in ctx.
MpegResult<bool> CheckVCD_Format(MpegScanContext& ctx, const std::string& path) {
  std::vector<uint32_t> list;
  uint8_t* buf = ctx.buffer.data();
  const MpegResult<int64_t> position = InputPosition(ctx, path);
  if (!position.ok()) return {false, position.status};
  // File offset of buf[0], kept in step with every read so that in-memory positions can be turned
  // into file positions.
  int64_t chunkPos = position.value;
  for (;;) {
    size_t n = 0;
    if (MpegStatus read = ReadChunk(ctx, path, n); !read.ok()) return {false, read};
    if (n == 0) {
      return NotUsable(path,
                       "ERROR:\n\nMPEG file does not contain any SYSTEM Headers.\nSmart Split option cannot be used.");
    }
    if (FindAllPatterns(kSystemHeaderCode, buf, n, list) > 0) break;
    // A start code straddling two chunks is found by overlapping the next read.
    chunkPos += int64_t(n);
    // A 4-byte code can have at most 3 bytes in the old chunk. A chunk of 1000 bytes read at 0 is
    // followed by one at 997. Shorter chunks aren't overlapped, as stepping back 3 from 3 bytes
    // would read them again forever at the end of the file.
    if (n >= 4) {
      chunkPos -= 3;
      if (MpegStatus seek = SeekInput(ctx, path, chunkPos); !seek.ok()) return {false, seek};
    }
  }
  MpegLog(ctx, "CheckVCD_Format: Initial SYS Hdr location [inmem]", list[0]);
  // Starts up to 1000 bytes early so that the pack header in front of the system header is in the
  // buffer too. A header at file offset 49300 gives 48300; one at 12 gives 0.
  int64_t realign = std::max<int64_t>(0, chunkPos + list[0] - 1000);
  size_t n = 0;
  if (MpegStatus read = ReadChunkAt(ctx, path, realign, n); !read.ok()) return {false, read};

  std::vector<uint32_t> sysHdrs;
  FindAllPatterns(kSystemHeaderCode, buf, n, sysHdrs);
  MpegLog(ctx, "CheckVCD_Format: Realigned SYS Hdr location [inmem]", sysHdrs.empty() ? -1 : sysHdrs[0]);
  MpegLog(ctx, "CheckVCD_Format: System Hdr count", int64_t(sysHdrs.size()));
  if (sysHdrs.size() < 2) return {false, {}};

  bool video = false, audio = false, audioSet = false;
  auto note = [&](const char* videoLabel, const char* audioLabel) {
    // The labels are captured by value because they are parameters of the outer lambda, which has
    // returned by the time the walk calls this one.
    return [&, videoLabel, audioLabel](const uint8_t* e) {
      if (IsVideoId(e[0])) {
        // The id becomes the low byte of a packet start code: E0 gives 0x000001E0. The last video
        // id listed wins, whereas the first audio id is kept.
        ctx.videoPacketCode = 0x00000100u | e[0];
        video = true;
        MpegLog(ctx, videoLabel, e[0]);
      } else if (IsAudioId(e[0])) {
        if (!audioSet) {
          ctx.audioPacketCode = 0x00000100u | e[0];
          audioSet = true;
        }
        audio = true;
        MpegLog(ctx, audioLabel, e[0]);
      }
    };
  };
  WalkStreamEntries(buf, n, sysHdrs[0], note("CheckVCD_Format#2: VideoStreamID", "CheckVCD_Format#2: AudioStreamID"));
  // One header listing both kinds is an ordinary system stream. Otherwise the flags carry over to
  // the second header, so video then audio and audio then video both pass.
  if (video && audio) return {false, {}};
  WalkStreamEntries(buf, n, sysHdrs[1], note("CheckVCD_Format#3: VideoStreamID", "CheckVCD_Format#3: AudioStreamID"));
  if (!(video && audio)) return {false, {}};

  std::vector<uint32_t> packs;
  FindAllPatterns(kPackStartCode, buf, n, packs);
  MpegLog(ctx, "CheckVCD_Format#4: Detected Pack count", int64_t(packs.size()));
  MpegLog(ctx, "CheckVCD_Format: First Detected Pack [inmem]", packs.empty() ? -1 : packs.front());
  MpegLog(ctx, "CheckVCD_Format: Last Detected Pack [inmem]", packs.empty() ? -1 : packs.back());
  MpegLog(ctx, "CheckVCD_Format: First System Hdr [inmem]", sysHdrs[0]);
  MpegLog(ctx, "CheckVCD_Format: Second System Hdr [inmem]", sysHdrs[1]);

  // The packs that carry the system headers: from the last pack before each
  // header to the first pack after it. Packs between the two carry stream
  // data (the file's first picture, say) and are left out.
  auto packBefore = [&](uint32_t at) {
    // Relies on packs being in ascending order: the last match is the nearest pack before the
    // header, just as the first match below is the nearest after it.
    int64_t r = -1;
    for (uint32_t p : packs)
      if (p < at) r = p;
    return r;
  };
  auto packAfter = [&](uint32_t at) {
    for (uint32_t p : packs)
      if (p > at) return int64_t(p);
    return int64_t(-1);
  };
  const int64_t start = packBefore(sysHdrs[0]);
  MpegLog(ctx, "CheckVCD_Format: VCD Sys Hdr start location [inmem]", start);
  if (start < 0) {
    return NotUsable(path,
                     "ERROR:\n\nNo valid PACK Header preceeds the SYSTEM Header.\nSmart Split option cannot be used.");
  }
  const int64_t end = packAfter(sysHdrs[1]);
  MpegLog(ctx, "CheckVCD_Format: VCD Sys Hdr end location [inmem]", end);
  if (end < 0) {
    return NotUsable(path,
                     "ERROR:\n\nNo valid PACK Header follows the SYSTEM Header.\nSmart Split option cannot be used.");
  }
  const int64_t firstEnd = packAfter(sysHdrs[0]);
  const int64_t secondStart = packBefore(sysHdrs[1]);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  // With packs at 988, 3312, 5636 and 7960 and headers at 1000 and 5648, the ranges are 988 to
  // 3312 and 5636 to 7960. If the second header is in the pack at 3312, the two would touch and
  // are written as one.
  if (firstEnd < 0 || secondStart <= firstEnd)
    ranges.push_back({start, end});
  else
    ranges = {{start, firstEnd}, {secondStart, end}};

  std::string name;
  Status created;
  File out = CreateVcdHeaderFile(path, name, created);
  if (!out.IsOpen()) return {false, MpegStatus::Fatal(created, MpegVcdHeaderCreateFailed(name, created.err()))};
  // Recorded before the first write, so that a partly written file is already known to the job if
  // writing fails.
  ctx.vcdHeaderPath = name;
  ctx.job.intermediateFile = name;
  Status written;
  for (auto [from, to] : ranges) {
    if (written.ok()) written = out.Write(buf + from, size_t(to - from));
  }
  const Status closed = out.Close();
  if (!written.ok() || !closed.ok()) {
    // A failed close comes last, so it is the one the text names. The
    // driver removes the file with the rest of the job's output.
    const Status& failed = closed.ok() ? written : closed;
    return {false, MpegStatus::Fatal(failed, MpegReadWriteFailed(name, failed.err()))};
  }
  return {true, {}};
}

// Leaves ctx.systemHeader untouched when the file ends without a header; that is a count of 0 with
// a good status, and the caller has to judge it.
MpegResult<int> GetSystemHeader(MpegScanContext& ctx, const std::string& path) {
  uint8_t* buf = ctx.buffer.data();
  const MpegResult<int64_t> position = InputPosition(ctx, path);
  if (!position.ok()) return {0, position.status};
  int64_t chunkPos = position.value;
  size_t n = 0;
  int64_t sh = -1;
  for (;;) {
    if (MpegStatus read = ReadChunk(ctx, path, n); !read.ok()) return {0, read};
    if (n == 0) return {0, {}};
    sh = FindPattern(kSystemHeaderCode, buf, 0, n, true);
    if (sh >= 0) break;
    chunkPos += int64_t(n);
    if (n >= 4) {
      chunkPos -= 3;
      if (MpegStatus seek = SeekInput(ctx, path, chunkPos); !seek.ok()) return {0, seek};
    }
  }
  MpegLog(ctx, "GetSystemHeader: Initial SYS Hdr location [inmem]", sh);
  // Wants 1000 bytes from the header on, so that its entries aren't cut off by the chunk's end.
  // With n 65536 and sh 65000, the file is read again from the header. The test for a small n
  // comes first because n - 1000 is unsigned and would wrap.
  if (n < 1000 || size_t(sh) > n - 1000) {
    if (size_t(sh) != 0) {
      MpegLogText(ctx, "GetSystemHeader: Realign MemBuffer for SYS Hdr");
      if (MpegStatus read = ReadChunkAt(ctx, path, chunkPos + sh, n); !read.ok()) return {0, read};
      sh = 0;
    }
  }
  // Starts from an empty copy, otherwise the entries of an earlier call would stay in the list.
  ctx.systemHeader = SystemHeaderCopy();
  // A header cut short by the end of the file keeps what is there.
  size_t fixed = std::min<size_t>(12, n - size_t(sh));
  std::copy(buf + sh, buf + sh + fixed, ctx.systemHeader.fixed);
  ctx.systemHeaderLength = 12;
  int videos = 0;
  bool audioSet = false;
  WalkStreamEntries(buf, n, size_t(sh), [&](const uint8_t* e) {
    StreamEntry entry;
    std::copy(e, e + 3, entry.bytes);
    ctx.systemHeader.entries.push_back(entry);
    // Each entry adds 3 bytes to the fixed 12, so one video and one audio entry make 18.
    ctx.systemHeaderLength += 3;
    if (IsVideoId(e[0])) {
      ctx.videoPacketCode = 0x00000100u | e[0];
      ++videos;
      MpegLog(ctx, "GetSystemHeader: Video Stream ID", e[0]);
    } else if (IsAudioId(e[0]) && !audioSet) {
      ctx.audioPacketCode = 0x00000100u | e[0];
      audioSet = true;
      MpegLog(ctx, "GetSystemHeader: Audio Stream ID", e[0]);
    }
  });
  MpegLog(ctx, "GetSystemHeader: Sys Hdr length", ctx.systemHeaderLength);
  return {videos, {}};
}

// Shows its own messages through MpegError instead of returning a status, so callers shouldn't
// report the failure again.
bool GetMPEG_compression_data(MpegScanContext& ctx, const std::string& path, MpegStreamInfo& info) {
  uint8_t* buf = ctx.buffer.data();
  int64_t chunkPos = ctx.input.Seek(0, SeekMethod::Current);
  auto readFailed = [&] {
    MpegError(ctx, MpegSourceReadFailed(path, ctx.input.status().err()));
    return false;
  };
  auto seekFailed = [&](const Status& seek) {
    MpegError(ctx, MpegSourceSeekFailed(path, seek.err()));
    return false;
  };
  if (chunkPos < 0) return seekFailed(ctx.input.status());
  int64_t seq = -1;
  for (;;) {
    int64_t got = ctx.input.Read(buf, ctx.buffer.size());
    if (got < 0) return readFailed();
    if (got == 0) {
      MpegError(ctx, "ERROR:\n\nMPEG file does not contain SEQUENCE Headers.\nSmart Split option cannot be used.");
      return false;
    }
    seq = FindPattern(kSequenceHeaderCode, buf, 0, size_t(got), true);
    if (seq >= 0) break;
    chunkPos += got;
    if (got >= 4) chunkPos -= 3;
    if (Status seek = SeekFile64(ctx.input, chunkPos, SeekMethod::Begin); !seek.ok()) return seekFailed(seek);
  }
  // Reading again from the header puts it at the start of the buffer, with as much of the
  // following stream as fits behind it for the audio search.
  if (Status seek = SeekFile64(ctx.input, chunkPos + seq, SeekMethod::Begin); !seek.ok()) return seekFailed(seek);
  int64_t got = ctx.input.Read(buf, ctx.buffer.size());
  if (got < 0) return readFailed();
  size_t n = size_t(got);
  ctx.bufferBytes = n;
  int64_t h = FindPattern(kSequenceHeaderCode, buf, 0, n, true);
  // The picture size and rate code lie in the 4 bytes after the 4-byte start code.
  if (h < 0 || size_t(h) + 8 > n) {
    MpegError(ctx, "ERROR:\n\nUnable to realign Sequence Header");
    return false;
  }
  int code = buf[h + 7] & 0x0F;
  double rate = PictureRateFromCode(code);
  // An exact comparison is enough, since illegal codes return the literal 0.0.
  if (rate == 0.0) {
    WriteLog("GetMPEG_compression_data: Invalid Picture Rate", code);
    MpegError(ctx, "ERROR:\n\nThe MPEG video stream is using an illegal frame rate.");
    info.frameRate = -1.0;
    return false;
  }
  info.frameRate = rate;
  // Width and height are 12 bits each and share the middle byte: 16 00 F0 gives 0x160 by 0x0F0, or
  // 352 by 240.
  info.width = (int(buf[h + 4]) << 4) | (buf[h + 5] >> 4);
  info.height = (int(buf[h + 5] & 0x0F) << 8) | buf[h + 6];
  // The audio code must already have been set by one of the header scans. Without it
  // info.referenceAudio is left as it was and the call still succeeds.
  if (ctx.audioPacketCode != 0) info.referenceAudio = GetAudioHeader(ctx, buf, true, 0, n);
  return true;
}

// A call with startNewPacket false relies on the packet end and time stamp that an earlier call
// stored in ctx. An empty AudioFrameInfo means no frame was found.
AudioFrameInfo GetAudioHeader(MpegScanContext& ctx, const uint8_t* buffer, bool startNewPacket, size_t start,
                              size_t length) {
  size_t from = start;
  for (;;) {
    if (startNewPacket) {
      int64_t pkt = ctx.audioPacketCode == 0 ? -1 : FindPattern(ctx.audioPacketCode, buffer, start, length, true);
      // A packet starting in the last 100 bytes counts as not found. Length is tested first to
      // keep the unsigned subtraction from wrapping.
      if (pkt < 0 || length < 100 || size_t(pkt) > length - 100) return AudioFrameInfo();
      PacketHeaderInfo ph = ParsePacketHeader(buffer, length, size_t(pkt));
      ctx.audioPts = ph.pts;
      // The packet length counts from after the 4-byte code and the 2-byte length field: a packet
      // at 2000 with length 2250 ends at 4256, or at the buffer's end if that is nearer.
      ctx.audioPacketEnd = std::min<size_t>(size_t(pkt) + 6 + ph.packetLength, length);
      from = ph.payloadStart;
    }
    size_t end = std::min(ctx.audioPacketEnd, length);
    int64_t sync = FindPattern(kAudioSyncCode, buffer, from, end, true, kAudioSyncCode);
    if (sync < 0) {
      // Nothing in this packet: the first frame of the next audio packet. The
      // packet end always lies past the packet's start code, so this advances.
      startNewPacket = true;
      start = std::max(end, from);
      if (start >= length) return AudioFrameInfo();
      continue;
    }
    const uint8_t* h = buffer + sync;
    MpegLog(ctx, "GetAudioHeader: Audio Header Data (w/o mask)", int64_t(ReadBE32(h)));
    AudioFrameInfo f;
    f.header[0] = h[0];
    f.header[1] = h[1];
    f.header[2] = h[2] & 0xFC;
    f.header[3] = h[3] & 0xF0;
    f.pts = ctx.audioPts;
    // The layer bits count downwards: 0xFD leaves 4, which is layer 2. The reserved value 0 gives
    // layer 0.
    switch (h[1] & 0x06) {
      case 6: f.layer = 1; break;
      case 4: f.layer = 2; break;
      case 2: f.layer = 3; break;
      default: f.layer = 0; break;
    }
    // An offset into buffer, not into the file.
    f.position = int(sync);
    MpegLog(ctx, "GetAudioHeader: Audio Header Layer Type", f.layer);
    return f;
  }
}

}  // namespace tess
