#pragma once
// Choosing where a segment may end: a pack header followed, before the next
// GOP header, by a video packet (and ideally a sequence header).

#include <string>

#include "mpeg/mpeg_context.h"

namespace tess {

// Searches the megabyte before target for the latest acceptable pack/GOP
// pair and leaves that window in ctx.buffer. Pairs whose pack lies before
// minPackOffset are not taken (they would make an empty segment); when only
// such pairs exist the result fails with onlyBeforeStart set and no message.
// A read failure is fatal and shown by nobody here.
MpegResult<CutWindow> GetValidCutPoint(MpegScanContext& ctx, int64_t target, const std::string& path,
                                       int64_t minPackOffset = 1);

enum class CutFailure { None, NoGop, NoPack, NoValidGop, NoPair, OnlyBeforeStart };
// The same search without messages; why says what was missing when the
// window found fails.
MpegResult<CutWindow> FindCutWindow(MpegScanContext& ctx, int64_t target, const std::string& path,
                                    int64_t minPackOffset, CutFailure& why);
// Shows the message for a failure of FindCutWindow (none for OnlyBeforeStart).
void ShowCutFailure(MpegScanContext& ctx, CutFailure why);

// The nearest valid sequence header before cutPackOffset, kept in
// ctx.rememberedSequenceHeader (offset -1 and length -1 when there is none;
// an empty record after a fatal read error).
MpegResult<SequenceHeaderRecord> FindPreviousSequenceHeader(MpegScanContext& ctx, int64_t cutPackOffset,
                                                            const std::string& path, int64_t segmentStart);

// The first damage from the cut's pack on that lies before the first sound
// GOP header at or after target (a file offset; -1 when there is none):
// damage that may have hidden a later GOP, and so moved the cut, the search
// for which ended at target. Reads into ctx.buffer.
MpegResult<int64_t> DamageAfterCut(MpegScanContext& ctx, const CutRecord& cut, int64_t target, const std::string& path);

// Describes the cut of an accepted window (still in ctx.buffer) and appends
// it to ctx.cuts. False after the "no SEQUENCE Headers" message or a fatal
// read error.
MpegResult<bool> FillCutRecord(MpegScanContext& ctx, const CutWindow& window, const std::string& path,
                               int64_t segmentStart);

}  // namespace tess
