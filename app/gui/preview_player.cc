/*
 * Runs a decode thread that takes commands from the window and sends back frames, with sound
 * passing through a byte queue. Open starts the thread; ShowAt, Play, Pause and the destructor
 * then post to a single command slot guarded by mutex_. Frames and the end of playback return
 * through queued calls, so the signals come out on the player's own thread. Sound goes from the
 * decode thread into audio_, which a 20 ms timer drains into the output device.
 */
#include "app/gui/preview_player.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <chrono>

namespace tess::gui {

namespace {
// At most this much sound waits for the output; the decoder waits beyond.
constexpr size_t kAudioQueueLimit = size_t(2) * 48000 * 2 * 2;
}  // namespace

PreviewPlayer::PreviewPlayer(QObject* parent) : QObject(parent) {
  audio_timer_.setInterval(20);
  connect(&audio_timer_, &QTimer::timeout, this, &PreviewPlayer::PumpAudio);
}

PreviewPlayer::~PreviewPlayer() {
  if (thread_.joinable()) {
    // The thread sleeps until a command arrives, so without Quit the join would never return.
    Post({Kind::Quit, 0, 0});
    thread_.join();
  }
  if (sink_) sink_->stop();
}

bool PreviewPlayer::Open(const std::string& path, int width, int height, std::string* error,
                         std::function<int64_t(int64_t)> seekOffset) {
  seek_offset_ = std::move(seekOffset);
  media::PipelineOptions opts;
  opts.layout = media::PixelLayout::Rgb24TopDown;
  opts.outWidth = width;
  opts.outHeight = height;
  // Sound only where there is somewhere to play it.
  const QAudioDevice out = QMediaDevices::defaultAudioOutput();
  opts.audio = !out.isNull();
  if (!pipe_.Open(path, opts)) {
    if (error) *error = pipe_.error();
    return false;
  }
  if (opts.audio && pipe_.HasAudio()) {
    QAudioFormat format;
    format.setSampleRate(pipe_.AudioSampleRate());
    format.setChannelCount(pipe_.AudioChannels());
    audio_frame_bytes_ = pipe_.AudioChannels() * 2;
    format.setSampleFormat(QAudioFormat::Int16);
    // An unsupported format leaves sink_ null: Open still succeeds and plays silently.
    if (out.isFormatSupported(format)) {
      sink_ = new QAudioSink(out, format, this);
      device_ = sink_->start();
      if (!device_) {
        delete sink_;
        sink_ = nullptr;
      } else {
        audio_timer_.start();
      }
    }
  }
  // Started last, because from here on the decode thread uses pipe_ and seek_offset_ without a
  // lock. A second successful Open would assign over a running std::thread, which terminates the
  // program.
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void PreviewPlayer::Post(Command c) {
  MutexLock lock(mutex_);
  // A new command replaces one not yet taken: of three quick ShowAt calls during a decode, only
  // the last is carried out.
  command_ = c;
  cv_.notify_all();
}

void PreviewPlayer::ShowAt(int64_t t) {
  position_ = t;
  Post({Kind::Show, t, 0});
}

void PreviewPlayer::Play(int64_t from, int64_t to) {
  // Set before the post, since the thread clears it when playback ends and a later store could
  // undo that.
  playing_ = true;
  Post({Kind::Play, from, to});
}

void PreviewPlayer::Pause() { Post({Kind::Pause, 0, 0}); }

bool PreviewPlayer::WaitIdle(int timeoutMs) {
  MutexLock lock(mutex_);
  // Frames are delivered by queued calls, so lastFrame() may still be the old one until the event
  // loop runs.
  return cv_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                      [this]() REQUIRES(mutex_) { return command_.kind == Kind::None && !busy_; });
}

bool PreviewPlayer::CommandWaiting() {
  MutexLock lock(mutex_);
  return command_.kind != Kind::None;
}

void PreviewPlayer::EmitFrame(const media::VideoFrame& f) {
  QImage image(f.pixels, f.width, f.height, qsizetype(f.width) * 3, QImage::Format_RGB888);
  image = image.copy();  // the pipeline reuses its buffer
  position_ = f.time;
  QMetaObject::invokeMethod(
      this,
      [this, image, t = f.time] {
        last_frame_ = image;
        emit frameShown(image, t);
      },
      Qt::QueuedConnection);
}

void PreviewPlayer::Loop() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    Command c;
    {
      MutexLock lock(mutex_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock.native(), [this]() REQUIRES(mutex_) { return command_.kind != Kind::None; });
      c = command_;
      command_ = Command{};
      busy_ = true;
    }
    if (c.kind == Kind::Quit) return;
    if (c.kind == Kind::Pause) {
      playing_ = false;
      continue;
    }
    if (!pipe_.Seek(c.from, seek_offset_ ? seek_offset_(c.from) : -1)) {
      playing_ = false;
      continue;
    }
    media::PipelineCallbacks cb;
    if (c.kind == Kind::Show) {
      cb.video = [this](const media::VideoFrame& f) {
        EmitFrame(f);
        return false;
      };
      pipe_.Run(cb);
      continue;
    }
    // Play: each frame at its time from the first one's.
    const Clock::time_point begin = Clock::now();
    bool reachedEnd = true;
    cb.video = [&](const media::VideoFrame& f) {
      if (f.time > c.to) return false;
      // Times are in 100 ns units: a frame 400000 after c.from is due 40000 microseconds, or 40
      // ms, after begin.
      Clock::time_point due = begin + std::chrono::microseconds((f.time - c.from) / 10);
      MutexLock lock(mutex_);
      // The wait both paces the frames and lets a new command cut playback short at once.
      if (cv_.wait_until(lock.native(), due, [this]() REQUIRES(mutex_) { return command_.kind != Kind::None; })) {
        reachedEnd = false;
        return false;
      }
      lock.Unlock();
      EmitFrame(f);
      return true;
    };
    if (sink_) {
      cb.audio = [this](const media::AudioBlock& b) {
        const char* p = reinterpret_cast<const char*>(b.samples);
        size_t n = static_cast<size_t>(b.frames) * b.channels * 2;
        for (;;) {
          {
            MutexLock lock(audio_mutex_);
            // Tested before a whole block is added, so the queue can pass the limit by up to one
            // block.
            if (audio_.size() < kAudioQueueLimit) {
              audio_.insert(audio_.end(), p, p + n);
              return true;
            }
          }
          // Without this check a full queue that nobody drains would keep Pause or Quit waiting.
          if (CommandWaiting()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      };
    }
    pipe_.Run(cb);
    // A command can also stop the run from the audio callback, or arrive after the last frame;
    // neither counts as reaching the end.
    if (CommandWaiting()) reachedEnd = false;
    playing_ = false;
    if (reachedEnd)
      QMetaObject::invokeMethod(
          this, [this] { emit this->reachedEnd(); }, Qt::QueuedConnection);
  }
}

void PreviewPlayer::PumpAudio() {
  if (!sink_ || !device_) return;
  MutexLock lock(audio_mutex_);
  if (!playing_) {
    // Drops sound left from the stopped playback so that it isn't heard in the next one.
    audio_.clear();
    return;
  }
  qsizetype free = sink_->bytesFree();
  qsizetype n = std::min<qsizetype>(free, static_cast<qsizetype>(audio_.size()));
  // Writes whole sample frames only: with 4-byte stereo frames, 1023 free bytes give 1020.
  n -= n % std::max(1, audio_frame_bytes_);
  if (n <= 0) return;
  std::string chunk(audio_.begin(), audio_.begin() + n);
  audio_.erase(audio_.begin(), audio_.begin() + n);
  device_->write(chunk.data(), n);
}

}  // namespace tess::gui
