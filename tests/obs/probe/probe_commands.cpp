// Commands a test sends to the probe through a FIFO, one line each: "<id> <command> <args>".
// Widgets are named by object name and looked up in every top-level window. Each command logs
// "[norvane-test-probe] reply <id>: <answer>" to the OBS log.
//
//   find NAME            "yes" when a visible window or widget with that name exists, else "no"
//   text NAME            its text (label, line edit, button, combo's current text), then
//                        " [enabled=E visible=V]"
//   items NAME           a combo box's items joined by " | ", then " [current=N]"
//   size NAME            "WxH"
//   set NAME VALUE       line edit text, spin box value or check box state ("1"/"0")
//   click NAME           answers "ok", then clicks (a click may open a modal window)
//   grab NAME PATH       saves the widget's picture as PNG
//   boxes                visible message boxes as "title|text", joined by " || "
//   close-boxes          closes every visible message box with Ok
//   tools TEXT           answers "ok", then triggers that Tools menu item
//   scene NAME           makes the scene of that name the current one (through its transition)
#include "probe_commands.hpp"

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QStringList>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#define probe_log(format, ...) blog(LOG_INFO, "[norvane-test-probe] " format, ##__VA_ARGS__)

namespace {

int command_fd = -1;
std::string pending;

QWidget *FindWidget(const QString &name)
{
	for (QWidget *top : QApplication::topLevelWidgets()) {
		if (top->objectName() == name && top->isVisible()) {
			return top;
		}
	}
	for (QWidget *top : QApplication::topLevelWidgets()) {
		if (!top->isVisible()) {
			continue;
		}
		if (QWidget *child = top->findChild<QWidget *>(name)) {
			return child;
		}
	}
	return nullptr;
}

QString WidgetText(QWidget *w)
{
	if (auto *label = qobject_cast<QLabel *>(w)) {
		return label->text();
	}
	if (auto *edit = qobject_cast<QLineEdit *>(w)) {
		return edit->text();
	}
	if (auto *button = qobject_cast<QAbstractButton *>(w)) {
		return button->text();
	}
	if (auto *combo = qobject_cast<QComboBox *>(w)) {
		return combo->currentText();
	}
	if (auto *spin = qobject_cast<QSpinBox *>(w)) {
		return QString::number(spin->value());
	}
	return w->windowTitle();
}

QString Run(const QString &command, const QString &arg, const QString &rest)
{
	if (command == "boxes" || command == "close-boxes") {
		QStringList found;
		for (QWidget *top : QApplication::topLevelWidgets()) {
			auto *box = qobject_cast<QMessageBox *>(top);
			if (box && box->isVisible()) {
				found << box->windowTitle() + "|" + box->text();
				if (command == "close-boxes") {
					box->done(QMessageBox::Ok);
				}
			}
		}
		return found.join(" || ");
	}
	if (command == "tools") {
		const QString text = arg + (rest.isEmpty() ? QString() : " " + rest);
		auto *window = static_cast<QMainWindow *>(obs_frontend_get_main_window());
		QMenu *tools = window ? window->findChild<QMenu *>("menuTools") : nullptr;
		for (QAction *action : tools ? tools->actions() : QList<QAction *>()) {
			if (action->text() == text) {
				QTimer::singleShot(0, action, [action] { action->trigger(); });
				return "ok";
			}
		}
		return "no such item";
	}
	if (command == "scene") {
		const QByteArray name = (arg + (rest.isEmpty() ? QString() : " " + rest)).toUtf8();
		obs_source_t *scene = obs_get_source_by_name(name.constData());
		const bool found = scene && obs_scene_from_source(scene);
		if (found) {
			obs_frontend_set_current_scene(scene);
		}
		obs_source_release(scene);
		return found ? "ok" : "no scene " + QString::fromUtf8(name);
	}
	QWidget *w = FindWidget(arg);
	if (command == "find") {
		return w ? "yes" : "no";
	}
	if (!w) {
		return "no widget " + arg;
	}
	if (command == "text") {
		return WidgetText(w) + QString(" [enabled=%1 visible=%2]").arg(w->isEnabled()).arg(w->isVisible());
	}
	if (command == "items") {
		auto *combo = qobject_cast<QComboBox *>(w);
		if (!combo) {
			return "not a combo box";
		}
		QStringList items;
		for (int i = 0; i < combo->count(); ++i) {
			items << combo->itemText(i);
		}
		return items.join(" | ") + QString(" [current=%1]").arg(combo->currentIndex());
	}
	if (command == "size") {
		return QString("%1x%2").arg(w->width()).arg(w->height());
	}
	if (command == "set") {
		if (auto *edit = qobject_cast<QLineEdit *>(w)) {
			edit->setText(rest);
		} else if (auto *spin = qobject_cast<QSpinBox *>(w)) {
			spin->setValue(rest.toInt());
		} else if (auto *check = qobject_cast<QCheckBox *>(w)) {
			check->setChecked(rest == "1");
		} else {
			return "cannot set " + arg;
		}
		return "ok";
	}
	if (command == "click") {
		auto *button = qobject_cast<QAbstractButton *>(w);
		if (!button) {
			return "not a button";
		}
		QTimer::singleShot(0, button, [button] { button->click(); });
		return "ok";
	}
	if (command == "grab") {
		return w->grab().save(rest) ? "ok" : "save failed";
	}
	return "unknown command " + command;
}

void OnReadable()
{
	char buffer[4096];
	ssize_t n;
	while ((n = read(command_fd, buffer, sizeof buffer)) > 0) {
		pending.append(buffer, static_cast<size_t>(n));
	}
	size_t end;
	while ((end = pending.find('\n')) != std::string::npos) {
		const QString line = QString::fromStdString(pending.substr(0, end));
		pending.erase(0, end + 1);
		// "<id> <command> [<arg> [<rest>]]": rest runs to the end of the line, blanks and all.
		const QString id = line.section(' ', 0, 0);
		const QString command = line.section(' ', 1, 1);
		const QString arg = line.section(' ', 2, 2);
		const QString rest = line.section(' ', 3);
		const QByteArray answer = Run(command, arg, rest).toUtf8();
		probe_log("reply %s: %s", id.toUtf8().constData(), answer.constData());
	}
}

} // namespace

void StartProbeCommands(const char *path)
{
	// Read and write, so the FIFO never reports end of file between two writers.
	command_fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	auto *window = static_cast<QMainWindow *>(obs_frontend_get_main_window());
	if (command_fd < 0 || !window) {
		probe_log("cannot read commands from %s", path);
		return;
	}
	auto *notifier = new QSocketNotifier(command_fd, QSocketNotifier::Read, window);
	QObject::connect(notifier, &QSocketNotifier::activated, window, [] { OnReadable(); });
}
