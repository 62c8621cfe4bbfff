#include "app/gui/launcher_entry.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QVariantMap>
#include <algorithm>
#include <cmath>

namespace tess::gui {

QDBusMessage LauncherEntry::UpdateMessage(double progress, bool visible) {
  QDBusMessage m =
      QDBusMessage::createSignal(QStringLiteral("/org/tessaline/Tessaline"),
                                 QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"), std::clamp(progress, 0.0, 1.0));
  properties.insert(QStringLiteral("progress-visible"), visible);
  // The dock finds the launcher by its desktop file.
  m << QStringLiteral("application://org.tessaline.Tessaline.desktop") << properties;
  return m;
}

void LauncherEntry::Send(const QDBusMessage& m) {
  // Only a bus the session already has: asking for one could start a bus
  // daemon of its own (dbus-launch) for nobody to listen to.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") &&
      (runtime.isEmpty() || !QFileInfo::exists(runtime + QStringLiteral("/bus"))))
    return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) bus.send(m);
}

void LauncherEntry::Show(double progress) {
  const int percent = static_cast<int>(std::lround(std::clamp(progress, 0.0, 1.0) * 100));
  if (percent == shown_percent_) return;
  shown_percent_ = percent;
  Send(UpdateMessage(percent / 100.0, true));
}

void LauncherEntry::Hide() {
  if (shown_percent_ < 0) return;
  shown_percent_ = -1;
  Send(UpdateMessage(0.0, false));
}

}  // namespace tess::gui
