/*
 * Renders one segment of a source video to an AVI file, copying what it can and telling the user
 * about each failure. AviRender runs a fixed chain of steps: source, audio mode, frame range,
 * output streams, header, cut, trailer and a final frame count. Each step leaves its findings in
 * members that later steps read, and the first false ends the chain. The segment file exists only
 * once the header step has begun, so failures from there on also remove it. The video encoder is
 * looked up during the cut, when a frame first needs one.
 */
#include "media/smart_render.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "job/frontend.h"
#include "job/job_record.h"
#include "job/log.h"
#include "media/av_common.h"
#include "media/pipeline_dump.h"
#include "media/render_errors.h"
#include "media/smart_audio.h"
#include "media/smart_cut.h"
#include "media/smart_muxer.h"
#include "media/smart_source.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace tess {
namespace {

constexpr const char* kSplitOff = "\nVideo File Smart Split option can not be used.";

void LogSampleFields(const MediaType& mt) {
  WriteLog("AM_MEDIA_TYPE - bFixedSizeSamples [bool]", mt.bFixedSizeSamples);
  WriteLog("AM_MEDIA_TYPE - bTemporalCompression [bool]", mt.bTemporalCompression);
  WriteLog("AM_MEDIA_TYPE - lSampleSize", mt.lSampleSize);
}

void LogVideoType(const MediaType& mt) {
  const VideoInfoHeader& v = mt.vih;
  WriteLog("** Source Video Compression Parameters...");
  LogSampleFields(mt);
  WriteLog("VIDEOINFOHEADER - dwBitRate", v.dwBitRate);
  WriteLog("VIDEOINFOHEADER - dwBitErrorRate", v.dwBitErrorRate);
  WriteLog("VIDEOINFOHEADER - AvgTimePerFrame", v.AvgTimePerFrame);
  WriteLog("BITMAPINFOHEADER - biWidth", v.biWidth);
  WriteLog("BITMAPINFOHEADER - biHeight", v.biHeight);
  WriteLog("BITMAPINFOHEADER - biPlanes", v.biPlanes);
  WriteLog("BITMAPINFOHEADER - biBitCount", v.biBitCount);
  WriteLog("BITMAPINFOHEADER - biCompression", v.biCompression);
  WriteLog("BITMAPINFOHEADER - biSizeImage", v.biSizeImage);
  WriteLog("BITMAPINFOHEADER - biXPelsPerMeter", v.biXPelsPerMeter);
  WriteLog("BITMAPINFOHEADER - biYPelsPerMeter", v.biYPelsPerMeter);
  WriteLog("BITMAPINFOHEADER - biClrUsed", v.biClrUsed);
  WriteLog("BITMAPINFOHEADER - biClrImportant", v.biClrImportant);
}

void LogAudioType(const MediaType& mt) {
  const WaveFormatEx& w = mt.wfx;
  WriteLog("** Source Audio Compression Parameters...");
  LogSampleFields(mt);
  WriteLog("WAVEFORMATEX - wFormatTag", w.wFormatTag);
  WriteLog("WAVEFORMATEX - nChannels", w.nChannels);
  WriteLog("WAVEFORMATEX - nSamplesPerSec", w.nSamplesPerSec);
  WriteLog("WAVEFORMATEX - nAvgBytesPerSec", w.nAvgBytesPerSec);
  WriteLog("WAVEFORMATEX - nBlockAlign", w.nBlockAlign);
  WriteLog("WAVEFORMATEX - wBitsPerSample", w.wBitsPerSample);
}

// One segment, step by step. Every step that fails has shown its message
// and returns false.
class AviRender {
 public:
  // The request is held by reference and must outlive this object. The two PCM flags are copied
  // out of it because the user's answer in AcceptPcmAudio can change them.
  AviRender(JobRecord& job, const AviRenderRequest& r) : job_(job), ui_(*job.ui), r_(r) {
    pcmAudio_ = r.info.pcmAudio;
    forcePcm_ = r.info.forcePcmAudio;
  }

  AviRenderResult Run() {
    graph_.filters.push_back("Source: " + r_.sourcePath);
    LogSourceCompressionParameters(job_, r_.segmentNumber, r_.video, r_.audio, r_.info);
    ResetRenderErrors();
    // The order matters: OpenAudio needs the mode from ChooseAudio and the frame range from
    // ChooseFrames, and both streams must be added before StartOutput writes the header. The frame
    // count is checked last, on a file already finished.
    result_.ok = OpenSource() && ChooseAudio() && ChooseFrames() && OpenOutput() && StartOutput() && Render() &&
                 FinishOutput() && HoldsEveryFrame();
    if (result_.ok) MediaLog(job_, "SPLIT COMPLETE FOR SEGMENT NUMBER", r_.segmentNumber);
    return result_;
  }

 private:
  // Returns false so that a step can end with "return Fail(...)"; FailCode and FailRun work the
  // same way. FailCode shows the user the message but logs the shorter label with the error
  // number.
  bool Fail(const std::string& message) {
    ui_.MessageBox(message, Buttons::Ok, Icon::Error);
    MediaLog(job_, "AVI_SmartSplit:  " + message);
    return false;
  }
  bool FailCode(const std::string& message, const std::string& label, int err) {
    ui_.MessageBox(message, Buttons::Ok, Icon::Error);
    MediaLog(job_, "AVI_SmartSplit:  ERROR: " + label + " [HRESULT]", err);
    return false;
  }
  bool FailRun(int err) {
    // The muxer's path and errno outlast its Close, so this line can be composed before or after
    // the segment is removed.
    const std::string written = WriteErrorLine(mux_.path(), mux_.writeError());
    RemoveSegment();
    return FailCode("ERROR:\n\nUnable to run the FFmpeg media pipeline. " + std::string(kSplitOff) + "\n\n" +
                        r_.codecLine + written,
                    "Unable to run the FFmpeg media pipeline", err);
  }
  void RemoveSegment() {
    // The file is closed first, as Windows does not normally delete a file that is still open.
    mux_.Close();
    DeleteFile(r_.segmentPath);
  }

  // The source, opened for the render, with a decoder for its video.
  bool OpenSource() {
    int err = 0;
    // The frame table from the request is handed over with the source path and the video's stream
    // index.
    if (!src_.Open(r_.sourcePath, r_.video.mt.streamIndex, &err, r_.info.frameTable))
      return FailCode(
          "ERROR:\n\nUnable to establish RenderEngine FrontEnd." + std::string(kSplitOff) + "\n\n" + r_.codecLine,
          "Unable to establish RenderEngine FrontEnd", err);
    const AVCodecParameters* vpar = src_.stream()->codecpar;
    // Checked before any output exists, and even for a cut that might turn out to copy every
    // frame.
    if (!avcodec_find_decoder(vpar->codec_id))
      return FailCode("ERROR:\n\nUnable to set the FFmpeg SmartRecompression Format. " + std::string(kSplitOff) +
                          "\n\n" + r_.codecLine,
                      "Unable to set the FFmpeg SmartRecompression Format", AVERROR_DECODER_NOT_FOUND);
    graph_.filters.push_back(std::string("Demuxer: ") + src_.format()->iformat->name);
    if (src_.unpacking()) graph_.filters.push_back("Bitstream Filter: mpeg4_unpack_bframes");
    graph_.filters.push_back(std::string("Video Decoder: ") + avcodec_get_name(vpar->codec_id));
    return true;
  }

  // The encoder for the frames that cannot be copied.
  bool FindVideoEncoder() {
    // Runs from inside RenderVideo, through the callback set in Render. The encoder is searched
    // for with both the source's own code and its alias.
    const std::string own = MediaSubtypeCode(r_.video.mt);
    const std::string code = ApplyFourccAlias(own);
    MediaLog(job_, "AVI_SmartSplit:  FOURCC_alias - " + code);
    if (!FindVideoEncoderForCode(own, code, videoEncoder_)) {
      const std::string message =
          "ERROR:\n\nUnable to find a video compression codec that supports the source file format." +
          std::string(kSplitOff) + "\n\n" + r_.codecLine;
      ui_.MessageBox(message, Buttons::Ok, Icon::Error);
      // Tells Render that the user has already seen the reason, so it removes the segment without
      // a second message.
      encoderMessageShown_ = true;
      // The stages are logged and dumped here for whichever segment hits the failure, while
      // StartOutput does so for segment 0 alone.
      if (job_.logEnabled) {
        LogPipelineStages(job_, graph_);
        WriteLog("AVI_SmartSplit:  " + message);
        WritePipelineDump(graph_, GraphPath());
      }
      return false;
    }
    graph_.filters.push_back("Video Encoder: " + videoEncoder_.friendlyName);
    return true;
  }

  // Audio: copied, or PCM when the user accepts it for want of an encoder.
  bool ChooseAudio() {
    if (r_.info.hasAudio && !pcmAudio_) {
      const std::string id = MediaSubtypeCode(r_.audio);
      MediaLog(job_, "AVI_SmartSplit:  Audio Codec ID -  " + id);
      Compressor audioEncoder;
      // Three attempts in turn, each made only when the one before failed: an encoder matched to
      // the source format, one found by the codec id, and at last the user's consent to PCM.
      // Refusing that ends the render.
      if (!FindAudioEncoderForSource(job_, r_.audio, audioEncoder) &&
          !FindEncoderByFourcc(CompressorCategory::Audio, id, audioEncoder) && !AcceptPcmAudio(id))
        return false;
      // AcceptPcmAudio may just have set pcmAudio_, in which case there is no encoder to choose a
      // format from.
      if (!pcmAudio_) ChooseAudioFormat(audioEncoder);
    }
    if (r_.info.hasAudio) {
      // Tested first because consent to PCM sets both flags, and that audio is still compressed
      // and must be decoded. pcmAudio_ alone means the source is already PCM and is only trimmed.
      // With neither flag the mode stays at PacketCopy.
      if (forcePcm_)
        audioMode_ = AudioMode::DecodeToPcm;
      else if (pcmAudio_)
        audioMode_ = AudioMode::PcmSlice;
    }
    return true;
  }

  bool AcceptPcmAudio(const std::string& id) {
    MediaLog(job_, "AVI_SmartSplit:  No compatible audio compression codec detected.  Audio Codec ID -  " + id);
    Answer a = ui_.MessageBox(
        "ERROR:\n\nUnable to find an audio compression codec that supports the source file format.\n\nAudio Codec "
        "ID:  " +
            id +
            " \n\nDo you want to transcode the file segment audio streams to the PCM format?\n(NOTE: Transcoding "
            "may produce file segments that are larger than selected.)",
        Buttons::YesNo, Icon::Error);
    if (a != Answer::Yes)
      return Fail("ERROR:\n\nUnable to find an audio compression codec that supports the source file format." +
                  std::string(kSplitOff) + "\n\nAudio Codec ID:  " + id);
    // Both flags are needed: pcmAudio_ skips the encoder's format choice and forcePcm_ selects
    // decoding. The request is const, so the decision goes back to the caller in the result.
    pcmAudio_ = forcePcm_ = true;
    result_.audioForcedToPcm = true;
    MediaLog(job_, "AVI_SmartSplit:  Force Audio Output to PCM Format [bool]", 1);
    return true;
  }

  // The closest format the encoder offers, chosen once per job; the packets
  // themselves are copied, so it stands ready for a re-encode.
  void ChooseAudioFormat(const Compressor& audioEncoder) {
    MediaLog(job_, "AVI_SmartSplit:  Audio Codec FriendlyName -  " + audioEncoder.friendlyName);
    graph_.filters.push_back("Audio Encoder: " + audioEncoder.friendlyName);
    // Later segments stop here, so their result carries a default audioChoice.
    if (r_.segmentNumber != 0) return;
    const std::vector<AudioStreamCaps> caps = AudioEncoderCaps(audioEncoder.codec);
    AudioRecompression choice;
    SelectAudioCodecRecompressionParams(r_.audio, caps, choice);
    result_.audioChoice = choice;
    // The cast turns a negative index into a huge one, so this single test rejects it along with
    // an index past the end or an empty list.
    if (!job_.logEnabled || size_t(choice.capsIndex) >= caps.size()) return;
    const AudioStreamCaps& c = caps[size_t(choice.capsIndex)];
    WriteLog("** Audio Recompression Parameters...");
    WriteLog("bFixedSizeSamples [bool]", 0);
    WriteLog("bTemporalCompression [bool]", 0);
    WriteLog("lSampleSize", 0);
    WriteLog("nChannels", c.format.nChannels);
    WriteLog("nChannels [adjusted]", choice.adjustedChannels);
    WriteLog("nSamplesPerSec", c.format.nSamplesPerSec);
    WriteLog("nSamplesPerSec [adjusted]", choice.adjustedSampleRate);
    WriteLog("nAvgBytesPerSec", c.format.nAvgBytesPerSec);
    WriteLog("nBlockAlign", c.format.nBlockAlign);
    WriteLog("wBitsPerSample", c.format.wBitsPerSample);
    WriteLog("wBitsPerSample [adjusted]", choice.adjustedBitsPerSample);
  }

  // Frames [fs, fe) of the source; the audio follows their times.
  bool ChooseFrames() {
    const double fps = src_.fps();
    // The first frame shown at or after the time: at 25 fps, 2.0 s gives frame 50 and 2.01 s
    // (50.25) gives frame 51. The 1e-6 keeps a product such as 50.0000000001 from becoming 51.
    // Start and stop are rounded alike, so two segments meeting at one time neither share nor lose
    // a frame.
    fs_ = int64_t(std::ceil(r_.start * fps - 1e-6));
    fe_ = int64_t(std::ceil(r_.stop * fps - 1e-6));
    if (r_.stop >= r_.info.duration) fe_ = std::max(fe_, int64_t(std::llround(r_.info.duration * fps)));
    // Stops the range at the last real frame: 10.02 s at 25 fps rounds up to 251, but a source of
    // 250 frames ends at 250. A count of 0 or less sets no limit.
    if (src_.frameCount() > 0) fe_ = std::min(fe_, src_.frameCount());
    // Reached when the start lies at or beyond the end of the source, or when no frame falls
    // between the two times.
    if (fe_ <= fs_) return Fail("ERROR:\n\nUnable to render video group pins. " + std::string(kSplitOff));
    return true;
  }

  // The output file's streams: the video as the source has it, the audio
  // as the track writes it.
  bool OpenOutput() {
    // This sets up the context only; nothing is written to the path until StartOutput, so failures
    // in this step have no segment to remove.
    int err = mux_.Open(r_.segmentPath);
    if (err < 0)
      return FailCode("ERROR:\n\nUnable to establish the FFmpeg media pipeline." + std::string(kSplitOff),
                      "Unable to establish the FFmpeg media pipeline", err);
    MediaLog(job_, "** Render Streams...");
    const AVCodecParameters* vpar = src_.stream()->codecpar;
    // The time base is the inverse of the frame rate, 1/25 for 25 fps, so one unit is one frame.
    AVStream* vout = mux_.AddStream(vpar, av_inv_q(src_.frameRate()));
    if (!vout)
      return FailCode("ERROR:\n\nUnable to render video group pins. " + std::string(kSplitOff),
                      "Unable to render video group pins", AVERROR(ENOMEM));
    // The source's FourCC is kept, since copied and re-encoded packets share this one stream.
    vout->codecpar->codec_tag = vpar->codec_tag;
    vout->avg_frame_rate = vout->r_frame_rate = src_.frameRate();
    videoIndex_ = vout->index;
    graph_.filters.push_back("AVI Mux");
    graph_.filters.push_back("File Writer: " + r_.segmentPath);
    graph_.links.push_back("Source -> Video Decoder -> Video Encoder -> AVI Mux (re-encoded frames)");
    graph_.links.push_back("Source -> AVI Mux (copied frames)");
    if (r_.info.hasAudio && !OpenAudio()) return false;
    MediaLog(job_, "PCM Audio Flag [bool]", pcmAudio_);
    MediaLog(job_, "** Create Graph Interfaces...");
    return true;
  }

  bool OpenAudio() {
    const std::string message = "ERROR:\n\nUnable to render audio group pins. " + std::string(kSplitOff);
    const std::string label = "Unable to render audio group pins";
    const double fps = src_.fps();
    audio_ = std::make_unique<AudioTrack>();
    int err = 0;
    // A split reads the table once, whole, for all its segments.
    if (!audio_->Open(src_, r_.audio.streamIndex, audioMode_, double(fs_) / fps, double(fe_) / fps, &err,
                      r_.info.audioFramePts, !r_.edit))
      return FailCode(message, label, err);
    // Handed back in the result; the request takes a table of the same kind as info.audioFramePts.
    result_.audioFramePts = audio_->framePts();
    AVStream* aout = mux_.AddStream(audio_->outputParameters(), audio_->outputTimeBase());
    if (!aout) return FailCode(message, label, AVERROR(ENOMEM));
    // The track writes its own packets to the muxer, so it needs the index that AddStream has just
    // assigned.
    audio_->SetOutput(&mux_, aout->index);
    graph_.links.push_back(audioMode_ == AudioMode::PacketCopy ? "Source -> AVI Mux (audio copied)"
                           : audioMode_ == AudioMode::PcmSlice ? "Source -> AVI Mux (PCM audio trimmed)"
                                                               : "Source -> Audio Decoder -> AVI Mux (PCM audio)");
    return true;
  }

  bool StartOutput() {
    // The header describes the streams, so both must have been added by now. From here on the file
    // may exist, which is why this failure goes through FailRun.
    if (int err = mux_.Start(); err < 0) return FailRun(err);
    if (r_.segmentNumber == 0 && job_.logEnabled) {
      LogPipelineStages(job_, graph_);
      WritePipelineDump(graph_, GraphPath());
    }
    return true;
  }

  bool Render() {
    CutContext rc(job_, src_, mux_);
    rc.audio = audio_.get();
    // Uncompressed RGB is never re-encoded: it has no encoder to find.
    if (!r_.info.uncompressedRgb)
      rc.findEncoder = [this]() { return FindVideoEncoder() ? videoEncoder_.codec : nullptr; };
    rc.videoIndex = videoIndex_;
    rc.frameTb = av_inv_q(src_.frameRate());
    rc.start = r_.start;
    rc.stop = r_.stop;
    rc.duration = r_.info.duration;
    rc.fileSizeKB = r_.info.fileSizeKB;
    rc.edit = r_.edit;
    // Clears whatever the libraries reported while the files were being opened, so that the error
    // state read below belongs to the cut.
    ResetRenderErrors();
    int err = RenderVideo(rc, fs_, fe_);
    written_ = rc.written;
    // The audio ends with the video actually written: 240 frames at 25 fps end it at 9.6 s, even
    // if 250 were planned. It is not finished when the cut has failed.
    if (err >= 0 && audio_) err = audio_->Finish(double(rc.written) / src_.fps());
    // Filled before the exits below, so an aborted or failed render reports its counts too.
    result_.stats = {rc.copiedFrames, rc.encodedFrames, audio_ ? audio_->packets() : 0};
    // Looked at before err, because an abort also comes back as an error code (AVERROR_EXIT) but
    // is the user's choice and gets no message.
    if (rc.abort) {
      RemoveSegment();
      result_.aborted = true;
      return false;
    }
    if (err >= 0) return true;
    if (encoderMessageShown_) {
      RemoveSegment();
      return false;
    }
    const RenderErrorState errors = RenderErrors();
    // With no reason from the cut or the libraries, the general pipeline message is shown, with
    // the write error line added. Any recorded reason goes to ReportCutFailure instead.
    if (!rc.encoderOpenFailed && !errors.flag && rc.failure.empty()) return FailRun(err);
    RemoveSegment();
    ReportCutFailure(rc, errors);
    return false;
  }

  // What the libraries (or the cut) reported first.
  void ReportCutFailure(const CutContext& rc, const RenderErrorState& errors) {
    std::string text = errors.count ? errors.text : "FFmpeg Error:\n\n" + rc.failure + "\n";
    // The cut's own reason replaces the libraries' text, except when the encoder refused to open:
    // the text recorded at that point is then the more exact one.
    if (!rc.failure.empty() && !rc.encoderOpenFailed) text = "FFmpeg Error:\n\n" + rc.failure + "\n";
    ui_.MessageBox(text, Buttons::Ok, Icon::Error);
    MediaLog(job_, "AVI_SmartSplit:  " + text);
    const std::string code = ApplyFourccAlias(MediaSubtypeCode(r_.video.mt));
    // The encoder's name stays empty when the cut failed before it had looked one up.
    const std::string reference =
        "Codec Registry Reference:  vidc." + code + " = " + (rc.encoder ? rc.encoder->name : "");
    MediaLog(job_, "AVI_SmartSplit:  " + reference);
    // A second box follows the technical one, naming the codec and, through WriteErrorLine, the
    // state of the output file.
    ui_.MessageBox("ERROR:\n\nThe smart cut of the FFmpeg media libraries reported an error. " +
                       std::string(kSplitOff) + "\n\n" + r_.codecLine + "\n" + reference +
                       WriteErrorLine(mux_.path(), mux_.writeError()),
                   Buttons::Ok, Icon::Error);
  }

  bool FinishOutput() {
    if (int err = mux_.Finish(); err < 0) {
      MediaLog(job_, "AVI_SmartSplit:  av_write_trailer or avio_closep: " + AvErrorText(err));
      // FailRun closes and deletes the segment, so a file without a proper trailer or start times
      // is not left behind.
      return FailRun(err);
    }
    return true;
  }

  // A result short of the frames planned is no success: a damaged source
  // can end the read early without an error.
  bool HoldsEveryFrame() {
    // For frames 50 to 300 the plan is 250; with 240 written the message says "it holds 240 of its
    // 250 frames".
    if (written_ >= fe_ - fs_) return true;
    // The muxer has already finished the file here, so this frees its context and deletes a file
    // that is complete in form but too short.
    RemoveSegment();
    const std::string what = r_.edit ? "The clip" : "The file segment";
    const std::string why =
        written_ <= 0 ? "it holds no frames"
                      : "it holds " + std::to_string(written_) + " of its " + std::to_string(fe_ - fs_) + " frames";
    return Fail("ERROR:\n\n" + what + " could not be rendered: " + why + "." + std::string(kSplitOff));
  }

  // FFmpeg's messages are caught until the last object below is gone.
  ScopedRenderErrorLog errorScope_;
  // Members are destroyed in reverse order of declaration, so moving any of those below can change
  // which object outlives which.
  JobRecord& job_;
  FrontEnd& ui_;
  const AviRenderRequest& r_;
  AviRenderResult result_;
  bool pcmAudio_ = false;
  bool encoderMessageShown_ = false;
  bool forcePcm_ = false;
  Pipeline graph_;
  VideoSource src_;
  Compressor videoEncoder_;
  AudioMode audioMode_ = AudioMode::PacketCopy;
  // Display indices with fe_ exclusive, set by ChooseFrames and fixed from then on.
  int64_t fs_ = 0, fe_ = 0;
  // The muxer outlives the audio track that writes to it.
  SegmentMuxer mux_;
  std::unique_ptr<AudioTrack> audio_;
  int videoIndex_ = 0;
  int64_t written_ = 0;
};

}  // namespace

void LogSourceCompressionParameters(const JobRecord& job, int segmentNumber, const SCompFmt0& video,
                                    const MediaType& audio, const MediaInfo& info) {
  // Logged once per job, with the first segment, as the source's parameters are the same for them
  // all.
  if (segmentNumber != 0 || !job.logEnabled) return;
  LogVideoType(video.mt);
  WriteLog("** Video Compressor Enumeration...");
  EnumerateCompressors(CompressorCategory::Video);
  if (!info.hasAudio) return;
  LogAudioType(audio);
  WriteLog("** Audio Compressor Enumeration...");
  EnumerateCompressors(CompressorCategory::Audio);
}

// A fresh object for each segment, so no state passes from one to the next except through the
// request and the result. The temporary lives until Run has returned its result by value, and r
// need only last for this call.
AviRenderResult AVI_SmartSplit(JobRecord& job, const AviRenderRequest& r) { return AviRender(job, r).Run(); }

}  // namespace tess
