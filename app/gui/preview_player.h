#pragma once
// Playback for the preview window: a decode thread on the media layer that
// shows frames at their times and plays the sound through Qt Multimedia
// when there is an audio output (silent without one).

#include <QImage>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "media/decode_pipeline.h"
#include "platform/thread_annotations.h"

class QAudioSink;
class QIODevice;

namespace tess::gui {

class PreviewPlayer : public QObject {
  Q_OBJECT
 public:
  explicit PreviewPlayer(QObject* parent = nullptr);
  ~PreviewPlayer() override;

  // Opens the source for frames of width x height; false with the reason.
  // seekOffset, when given, names a file offset before a keyframe that
  // precedes a time (a program stream's own index).
  bool Open(const std::string& path, int width, int height, std::string* error,
            std::function<int64_t(int64_t)> seekOffset = {});
  // Seeks and shows the frame at t, paused.
  void ShowAt(int64_t t) EXCLUDES(mutex_);
  // Plays from `from` until the frame after `to`, then reports the end.
  void Play(int64_t from, int64_t to) EXCLUDES(mutex_);
  // Stops playing at the frame shown.
  void Pause() EXCLUDES(mutex_);
  bool playing() const { return playing_; }
  // Time of the frame shown last.
  int64_t position() const { return position_; }
  // Waits until every command has been carried out (tests, screenshots).
  bool WaitIdle(int timeoutMs = 10000) EXCLUDES(mutex_);
  bool hasSound() const { return sink_ != nullptr; }
  const QImage& lastFrame() const { return last_frame_; }

 signals:
  void frameShown(const QImage& image, qint64 time);
  void reachedEnd();

 private:
  enum class Kind { None, Show, Play, Pause, Quit };
  struct Command {
    Kind kind = Kind::None;
    int64_t from = 0;
    int64_t to = 0;
  };
  void Post(Command c) EXCLUDES(mutex_);
  void Loop() EXCLUDES(mutex_, audio_mutex_);
  bool CommandWaiting() EXCLUDES(mutex_);
  void EmitFrame(const media::VideoFrame& f);
  void PumpAudio() EXCLUDES(audio_mutex_);

  media::DecodePipeline pipe_;
  std::thread thread_;
  // The window's commands to the decode thread, and whether it is at one.
  Mutex mutex_;
  std::condition_variable cv_;
  Command command_ GUARDED_BY(mutex_);
  bool busy_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> playing_{false};
  std::atomic<int64_t> position_{0};
  QImage last_frame_;

  QAudioSink* sink_ = nullptr;
  QIODevice* device_ = nullptr;
  QTimer audio_timer_;
  std::function<int64_t(int64_t)> seek_offset_;
  int audio_frame_bytes_ = 4;
  // Sound decoded on the thread, waiting for the output.
  Mutex audio_mutex_;
  std::deque<char> audio_ GUARDED_BY(audio_mutex_);
};

}  // namespace tess::gui
