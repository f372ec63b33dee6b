// A helper module for tests: once OBS has finished loading it writes every item of the Tools
// menu to the OBS log, triggers the item named in $NORVANE_PROBE_TRIGGER and, when
// $NORVANE_PROBE_OPEN_TOOLS is set, opens the Tools menu for a screenshot. With $NORVANE_PROBE_DIR
// set it also reads back OBS's output and takes commands (probe_capture.cpp).
//
// With $NORVANE_PROBE_COMMANDS naming a FIFO it also takes commands, one per line, and logs each
// answer as "reply <id>: <text>" (probe_commands.cpp): tests drive Qt widgets by object name.
//
// With $NORVANE_PROBE_SAFE_SIGINT set it also takes over SIGINT: OBS 29 closes its main window
// from inside its signal handler, which deadlocks or crashes when the signal lands in the middle
// of an X11 call. Here the handler only writes to a pipe and the close runs from the event loop,
// the same shut-down as OBS's own.
#include "probe_capture.hpp"

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "probe_commands.hpp"

OBS_DECLARE_MODULE()

#define probe_log(format, ...) blog(LOG_INFO, "[norvane-test-probe] " format, ##__VA_ARGS__)

static void ReportToolsMenu()
{
	auto *window = static_cast<QMainWindow *>(obs_frontend_get_main_window());
	QMenu *tools = window ? window->findChild<QMenu *>("menuTools") : nullptr;
	if (!tools) {
		probe_log("no Tools menu");
		return;
	}

	const char *trigger = getenv("NORVANE_PROBE_TRIGGER");
	for (QAction *action : tools->actions()) {
		if (action->isSeparator()) {
			continue;
		}
		QByteArray text = action->text().toUtf8();
		probe_log("tools menu item: %s", text.constData());
		if (trigger && text == trigger) {
			action->trigger();
			probe_log("triggered: %s", text.constData());
		}
	}

	if (getenv("NORVANE_PROBE_OPEN_TOOLS")) {
		QTimer::singleShot(1000, window, [window, tools] {
			window->menuBar()->setActiveAction(tools->menuAction());
			probe_log("tools menu open");
		});
	}
	probe_log("ready");
}

static void OnFrontendEvent(enum obs_frontend_event event, void *)
{
	if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) {
		ProbeCaptureStart();
		ReportToolsMenu();
	}
}

static int sigint_pipe[2] = {-1, -1};
static struct sigaction obs_sigint_action;
static QPointer<QSocketNotifier> sigint_notifier;

static void OnSigint(int)
{
	char byte = 1;
	ssize_t written = write(sigint_pipe[1], &byte, 1);
	(void)written;
}

static void TakeOverSigint()
{
	auto *window = static_cast<QMainWindow *>(obs_frontend_get_main_window());
	if (!window || pipe2(sigint_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
		probe_log("cannot take over SIGINT");
		return;
	}
	sigint_notifier = new QSocketNotifier(sigint_pipe[0], QSocketNotifier::Read, window);
	QObject::connect(sigint_notifier, &QSocketNotifier::activated, window, [window] {
		char byte;
		while (read(sigint_pipe[0], &byte, 1) == 1) {
		}
		probe_log("SIGINT: closing the main window");
		window->close();
	});
	struct sigaction action = {};
	action.sa_handler = OnSigint;
	sigemptyset(&action.sa_mask);
	action.sa_flags = SA_RESTART;
	sigaction(SIGINT, &action, &obs_sigint_action);
}

bool obs_module_load(void)
{
	obs_frontend_add_event_callback(OnFrontendEvent, nullptr);
	if (const char *fifo = getenv("NORVANE_PROBE_COMMANDS")) {
		StartProbeCommands(fifo);
	}
	ProbeCaptureConnectSignals();
	if (getenv("NORVANE_PROBE_SAFE_SIGINT")) {
		TakeOverSigint();
	}
	return true;
}

void obs_module_unload(void)
{
	obs_frontend_remove_event_callback(OnFrontendEvent, nullptr);
	ProbeCaptureStop();
	if (sigint_pipe[0] >= 0) {
		sigaction(SIGINT, &obs_sigint_action, nullptr);
		delete sigint_notifier.data();
		close(sigint_pipe[0]);
		close(sigint_pipe[1]);
		sigint_pipe[0] = sigint_pipe[1] = -1;
	}
}
