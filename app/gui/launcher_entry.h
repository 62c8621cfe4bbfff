#pragma once
// The job's progress on the task bar or dock, through the Unity
// LauncherEntry D-Bus signal that the KDE and GNOME docks read. Nothing
// happens without a session bus.

#include <QDBusMessage>

namespace tess::gui {

class LauncherEntry {
 public:
  // The signal for progress (0 to 1), shown or hidden.
  static QDBusMessage UpdateMessage(double progress, bool visible);
  // Sends progress when its whole percent changed since the last one sent.
  void Show(double progress);
  void Hide();

 private:
  void Send(const QDBusMessage& m);
  int shown_percent_ = -1;
};

}  // namespace tess::gui
