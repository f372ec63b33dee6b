#include "dialog/open_settings_dialog.hpp"

#include "dialog/settings_dialog.hpp"
#include "plugin_log.hpp"

#include <obs-frontend-api.h>

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

namespace relmux {

void OpenSettingsDialog(const std::string &channel_code, const std::string &label)
{
	auto *window = static_cast<QWidget *>(obs_frontend_get_main_window());
	// Without a main window the dialog still opens, on its own, on the application's thread.
	QObject *target = window ? static_cast<QObject *>(window) : qobject_cast<QApplication *>(QCoreApplication::instance());
	if (!target) {
		plugin_log(LOG_WARNING, "Settings dialog not opened: OBS has no main window");
		return;
	}
	QMetaObject::invokeMethod(
		target,
		[window, channel_code, label] {
			// Held by a guard: closing OBS while the dialog is open destroys it with its parent.
			QPointer<GlobalSettingsDialog> dialog = new GlobalSettingsDialog(channel_code, label, window);
			dialog->exec();
			delete dialog.data();
		},
		Qt::QueuedConnection);
}

} // namespace relmux
