/*
 * Drives GlobalSettingsDialog against a real manager session and a local control-plane fixture,
 * finding widgets by the object names the dialog sets. The helpers save pixmaps as PNG files under
 * the build folder and decode QR images by running zbarimg. They also pump the event loop until a
 * condition holds, close each message box while recording its title and text, and count the queued
 * calls that reach the application object. Each test gets a fresh session, and teardown
 * unregisters every source it registered. The tests cover the empty state, source preselection
 * with QR readback, the advanced toggle's sizing, saving, sign-in and sign-out, dropped sign-in
 * results and the logo's pixels.
 */
#include "dialog/settings_dialog.hpp"

#include "manager_support.hpp"
#include "services/account/google_sign_in.hpp"
#include "services/settings/identifiers.hpp"
#include "services/settings/vault.hpp"
#include "signaling_test_target.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using norvane_test::ControlPlaneFixture;
using norvane_test::ManagerSession;
using relmux::GlobalSettingsDialog;
using relmux::test_support::RecordingTarget;

namespace {

std::string ImageDir()
{
	// Images go under the build folder taken from the environment, or under the current folder
	// when the variable is unset.
	const char *bin = std::getenv("NORVANE_BINARY_DIR");
	std::string dir = std::string(bin ? bin : ".") + "/plugin/source/dialog/tests/images";
	std::filesystem::create_directories(dir);
	return dir;
}

std::string Save(const QPixmap &pixmap, const std::string &name)
{
	const std::string path = ImageDir() + "/" + name + ".png";
	// A failed save is recorded as a test failure, but the path is still returned, so the decode
	// that follows fails with its own message.
	EXPECT_TRUE(pixmap.save(QString::fromStdString(path)));
	return path;
}

std::string Zbar(const std::string &path)
{
	std::string out;
	// --raw prints only the decoded payload. The path is single-quoted for the shell, and stderr
	// is discarded.
	FILE *pipe = popen(("zbarimg --quiet --raw '" + path + "' 2>/dev/null").c_str(), "r");
	if (!pipe) {
		// The fixed text cannot equal any expected payload, so a failed start shows up as a
		// mismatch.
		return "(zbarimg did not start)";
	}
	char buffer[512];
	while (fgets(buffer, sizeof buffer, pipe)) {
		out += buffer;
	}
	pclose(pipe);
	// zbarimg ends its output with a newline, which is stripped so the result compares equal to
	// the plain payload.
	while (!out.empty() && out.back() == '\n') {
		out.pop_back();
	}
	return out;
}

// Runs the event loop until cond holds or the (generous) deadline passes.
bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 30s)
{
	// Returns false on timeout without failing the test, so callers wrap it in ASSERT or EXPECT,
	// or use it only to wait.
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!cond()) {
		if (std::chrono::steady_clock::now() >= deadline) {
			return false;
		}
		// Processing events lets queued calls, timers and resizes run. The short sleep keeps the
		// loop from spinning while a worker thread runs.
		QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
		QThread::msleep(10);
	}
	return true;
}

// Every message box that opens is written down (title and text), saved as a picture and closed.
class MessageBoxWatcher {
public:
	MessageBoxWatcher()
	{
		// QMessageBox::warning runs its own modal event loop, which this timer still fires in.
		// done() ends that loop, so the click that opened the box returns. The watcher must exist
		// before the click.
		timer.setInterval(50);
		QObject::connect(&timer, &QTimer::timeout, [this] {
			for (QWidget *w : QApplication::topLevelWidgets()) {
				auto *box = qobject_cast<QMessageBox *>(w);
				if (box && box->isVisible()) {
					seen.push_back(box->windowTitle().toStdString() + "|" + box->text().toStdString());
					Save(box->grab(), "message_box_" + std::to_string(seen.size()));
					box->done(QMessageBox::Ok);
				}
			}
		});
		timer.start();
	}
	std::vector<std::string> seen;

private:
	QTimer timer;
};

// Counts the queued calls that reach the application object: the sign-in thread hands its result
// back as one of them.
class QueuedCallCounter : public QObject {
public:
	// Filters events sent to the application object; a queued invokeMethod call arrives there as a
	// MetaCall event.
	QueuedCallCounter() { qApp->installEventFilter(this); }
	~QueuedCallCounter() override { qApp->removeEventFilter(this); }
	int count = 0;

protected:
	bool eventFilter(QObject *watched, QEvent *event) override
	{
		if (watched == qApp && event->type() == QEvent::MetaCall) {
			++count;
		}
		// Returning false lets every counted call still run.
		return false;
	}
};

// A missing name is reported along with the name, and a null pointer is returned.
template <typename T> T *Child(QWidget &dialog, const char *name)
{
	T *w = dialog.findChild<T *>(QString::fromLatin1(name));
	EXPECT_NE(w, nullptr) << name;
	return w;
}

std::string Text(QLabel *label)
{
	return label->text().toStdString();
}

class SettingsDialogTest : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(cp.ok());
		session = std::make_unique<ManagerSession>(cp, norvane_test::FastTimings());
		// 20 s is shorter than WaitUntil's 30 s default.
		relmux::SetSignInCallbackWaitForTesting(20s);
	}
	void TearDown() override
	{
		// Sources are unregistered while the session that holds them still exists.
		for (auto &t : targets) {
			session->manager.UnregisterSource(t.get());
		}
		session.reset();
	}
	// Registers a source with this code and label; returns the code it got.
	std::string AddSource(const std::string &code, const std::string &label)
	{
		// RegisterSource may hand back a different UUID or code. Both are stored on the target,
		// and the code is returned so tests can check that the wanted code was kept.
		const std::string wanted_uuid = relmux::MakeUuid();
		targets.push_back(std::make_unique<RecordingTarget>(wanted_uuid, code, label));
		std::string uuid, got;
		session->manager.RegisterSource(targets.back().get(), wanted_uuid, code, &uuid, &got);
		targets.back()->uuid = uuid;
		targets.back()->code = got;
		return got;
	}

	ControlPlaneFixture cp;
	std::unique_ptr<ManagerSession> session;
	std::vector<std::unique_ptr<RecordingTarget>> targets;
};

} // namespace

TEST_F(SettingsDialogTest, WithoutSourcesTheQrAreaAsksForOne)
{
	GlobalSettingsDialog dialog("", "", nullptr);
	dialog.show();
	auto *combo = Child<QComboBox>(dialog, "source_combo");
	EXPECT_EQ(combo->count(), 0);
	EXPECT_EQ(Text(Child<QLabel>(dialog, "qr_label")), "Add a Vivorov Odu source first");
	EXPECT_EQ(Child<QLabel>(dialog, "qr_label")->styleSheet().toStdString(), "color: #9CA3AF;");
	EXPECT_EQ(Text(Child<QLabel>(dialog, "channel_code_label")), "No active source");
	EXPECT_EQ(Text(Child<QLabel>(dialog, "account_label")), "Not signed in");
	EXPECT_FALSE(Child<QPushButton>(dialog, "sign_out_button")->isEnabled());
	EXPECT_EQ(dialog.windowTitle().toStdString(), "Vivorov Odu \xE2\x80\x94 Google Account");
	// Opening the advanced panel before the grab puts the panel in the saved picture.
	Child<QPushButton>(dialog, "advanced_button")->click();
	Save(dialog.grab(), "dialog_no_sources_advanced");
}

TEST_F(SettingsDialogTest, SourceListAndPreselection)
{
	struct Case {
		const char *name;
		std::vector<std::pair<std::string, std::string>> sources; // code, label
		std::string preselect;
		std::string label;
		std::vector<std::string> items;
		int selected;
	};
	// Traced through the constructor: in "listed code" B is found when count is 1, so index 1 is
	// selected. In "code not listed" no entry is added and index 0 is selected. With an empty list
	// the fallback entry is used, named "Selected Source" when the label is empty.
	const std::vector<Case> cases = {
	    {"listed code", {{"CAM-AAAA-AA", "Front"}, {"CAM-BBBB-BB", "Back"}}, "CAM-BBBB-BB", "Back",
	     {"Front (CAM-AAAA-AA)", "Back (CAM-BBBB-BB)"}, 1},
	    {"code not listed", {{"CAM-AAAA-AA", "Front"}, {"CAM-BBBB-BB", "Back"}}, "CAM-ZZZZ-ZZ", "Gone",
	     {"Front (CAM-AAAA-AA)", "Back (CAM-BBBB-BB)"}, 0},
	    {"tools menu", {{"CAM-AAAA-AA", "Front"}, {"CAM-BBBB-BB", "Back"}}, "", "",
	     {"Front (CAM-AAAA-AA)", "Back (CAM-BBBB-BB)"}, 0},
	    {"empty list, no label", {}, "CAM-CCCC-CC", "", {"Selected Source (CAM-CCCC-CC)"}, 0},
	    {"empty list, label", {}, "CAM-CCCC-CC", "Desk Cam", {"Desk Cam (CAM-CCCC-CC)"}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case starts from no registered sources, since the fixture only tears down once.
		for (auto &t : targets) {
			session->manager.UnregisterSource(t.get());
		}
		targets.clear();
		for (const auto &[code, label] : c.sources) {
			ASSERT_EQ(AddSource(code, label), code);
		}
		GlobalSettingsDialog dialog(c.preselect, c.label, nullptr);
		dialog.show();
		Child<QPushButton>(dialog, "advanced_button")->click();
		auto *combo = Child<QComboBox>(dialog, "source_combo");
		std::vector<std::string> items;
		for (int i = 0; i < combo->count(); ++i) {
			items.push_back(combo->itemText(i).toStdString());
		}
		EXPECT_EQ(items, c.items);
		ASSERT_EQ(combo->currentIndex(), c.selected);
		const std::string code = combo->currentData().toString().toStdString();
		EXPECT_EQ(Text(Child<QLabel>(dialog, "channel_code_label")), code);
		auto *qr = Child<QLabel>(dialog, "qr_label");
		ASSERT_FALSE(qr->pixmap(Qt::ReturnByValue).isNull());
		// 212 is the size ShowChannel renders at.
		EXPECT_EQ(qr->pixmap(Qt::ReturnByValue).size(), QSize(212, 212));
		// The image itself and the label as it shows on screen both read back.
		const std::string uri = "vivorovodu://pair?code=" + code + "&v=1.2";
		EXPECT_EQ(Zbar(Save(qr->pixmap(Qt::ReturnByValue), "qr_image")), uri);
		// The whole-dialog grab checks that the QR still decodes as it appears on screen, not only
		// as a pixmap.
		EXPECT_EQ(Zbar(Save(dialog.grab(), std::string("dialog_sources_") + std::to_string(&c - &cases[0]))), uri);

		// Choosing another source shows its code and QR.
		if (combo->count() > 1) {
			// With two items, 1 - selected flips 0 to 1 or 1 to 0. The change fires
			// OnSourceChanged, which redraws the code label and the QR.
			combo->setCurrentIndex(1 - c.selected);
			const std::string other = combo->currentData().toString().toStdString();
			EXPECT_EQ(Text(Child<QLabel>(dialog, "channel_code_label")), other);
			EXPECT_EQ(Zbar(Save(qr->pixmap(Qt::ReturnByValue), "qr_image_other")),
				  "vivorovodu://pair?code=" + other + "&v=1.2");
		}
	}
}

TEST_F(SettingsDialogTest, AdvancedToggleGrowsAndReturnsToTheCompactSize)
{
	AddSource("CAM-AAAA-AA", "Front");
	GlobalSettingsDialog dialog("CAM-AAAA-AA", "Front", nullptr);
	dialog.show();
	// Measuring after adjustSize gives the same compact size that hiding the panel shrinks back
	// to.
	dialog.adjustSize();
	const QSize compact = dialog.size();
	auto *button = Child<QPushButton>(dialog, "advanced_button");
	auto *panel = Child<QWidget>(dialog, "advanced_panel");
	EXPECT_FALSE(panel->isVisible());
	EXPECT_EQ(button->text().toStdString(), "Advanced...");
	EXPECT_GE(compact.width(), 450);
	Save(dialog.grab(), "dialog_compact");

	button->click();
	EXPECT_TRUE(panel->isVisible());
	EXPECT_EQ(button->text().toStdString(), "Hide Advanced");
	EXPECT_GT(dialog.size().height(), compact.height() + 200);
	Save(dialog.grab(), "dialog_advanced");
	std::printf("dialog sizes: compact %dx%d, advanced %dx%d\n", compact.width(), compact.height(),
		    dialog.width(), dialog.height());

	button->click();
	EXPECT_FALSE(panel->isVisible());
	EXPECT_EQ(button->text().toStdString(), "Advanced...");
	// The resize back can settle only after pending layout events run, hence the wait.
	EXPECT_TRUE(WaitUntil([&] { return dialog.size() == compact; }, 10s))
		<< dialog.width() << "x" << dialog.height() << " vs " << compact.width() << "x" << compact.height();
}

TEST_F(SettingsDialogTest, SaveTrimsTheFieldsKeepsTheCredentialAndClampsPorts)
{
	// A vault with ports below the spin boxes' range.
	relmux::ServiceSettings stored = session->manager.GetSettings();
	// Both ports are below the spin range. They are written straight to the vault while the
	// manager is shut down, and reinitialising makes the manager read them back.
	stored.udp_port_min = 80;
	stored.udp_port_max = 443;
	session->manager.Shutdown();
	ASSERT_TRUE(relmux::SaveVault(stored, session->vault_path, nullptr));
	session->manager.Initialize(session->vault_path);
	EXPECT_TRUE(session->manager.WaitForVaultRead(std::chrono::seconds(20)));

	GlobalSettingsDialog dialog("", "", nullptr);
	dialog.show();
	Child<QPushButton>(dialog, "advanced_button")->click();
	// Both show 1024 because setValue clamps 80 and 443 up to the spin minimum.
	EXPECT_EQ(Child<QSpinBox>(dialog, "udp_port_min_spin")->value(), 1024);
	EXPECT_EQ(Child<QSpinBox>(dialog, "udp_port_max_spin")->value(), 1024);
	EXPECT_EQ(Child<QLineEdit>(dialog, "control_plane_url_edit")->text().toStdString(),
		  session->manager.GetSettings().control_plane_url);

	// Surrounding spaces and tabs should be trimmed away. The credential has spaces inside and
	// around it, and all of them should be kept.
	Child<QLineEdit>(dialog, "control_plane_url_edit")->setText(QString::fromStdString("  " + cp.Url() + " \t"));
	Child<QLineEdit>(dialog, "client_id_edit")->setText(" 42-abc.apps.googleusercontent.com  ");
	Child<QLineEdit>(dialog, "turn_url_edit")->setText("\tturn:turn.example.com:3478?transport=udp ");
	Child<QLineEdit>(dialog, "turn_username_edit")->setText("  ada ");
	Child<QLineEdit>(dialog, "turn_credential_edit")->setText("  s3cret pass  ");
	Child<QCheckBox>(dialog, "upnp_check")->setChecked(false);
	Save(dialog.grab(), "dialog_typed");
	// Created before the click, so a failure box would be recorded and closed rather than blocking
	// the test.
	MessageBoxWatcher boxes;
	Child<QPushButton>(dialog, "save_button")->click();

	const relmux::ServiceSettings s = session->manager.GetSettings();
	EXPECT_EQ(s.control_plane_url, cp.Url());
	EXPECT_EQ(s.desktop_google_client_id, "42-abc.apps.googleusercontent.com");
	EXPECT_EQ(s.custom_turn_url, "turn:turn.example.com:3478?transport=udp");
	EXPECT_EQ(s.custom_turn_username, "ada");
	EXPECT_EQ(s.custom_turn_credential, "  s3cret pass  ");
	EXPECT_EQ(s.udp_port_min, 1024);
	EXPECT_EQ(s.udp_port_max, 1024);
	// The form is not reloaded: it keeps what was typed.
	EXPECT_EQ(Child<QLineEdit>(dialog, "turn_username_edit")->text().toStdString(), "  ada ");
	EXPECT_TRUE(boxes.seen.empty());
	// And the vault holds it too.
	relmux::ServiceSettings reloaded;
	ASSERT_TRUE(relmux::LoadVault(&reloaded, session->vault_path, nullptr));
	EXPECT_EQ(reloaded.custom_turn_credential, "  s3cret pass  ");
	EXPECT_EQ(reloaded.udp_port_min, 1024);
}

TEST_F(SettingsDialogTest, FailedSaveWarnsWithTheManagersMessage)
{
	// A vault whose folder is a plain file cannot be written, not even by root.
	const std::string blocker = norvane_test::ScratchDir() + "/not-a-folder";
	std::ofstream(blocker) << "x";
	session->manager.Shutdown();
	session->manager.Initialize(blocker + "/secrets.dpapi");
	EXPECT_TRUE(session->manager.WaitForVaultRead(std::chrono::seconds(20)));

	GlobalSettingsDialog dialog("", "", nullptr);
	dialog.show();
	Child<QPushButton>(dialog, "advanced_button")->click();
	Child<QLineEdit>(dialog, "turn_username_edit")->setText("typed");
	std::string expected;
	// Calling UpdateSettings directly gives the exact error text the dialog's warning should
	// repeat.
	EXPECT_FALSE(session->manager.UpdateSettings(cp.Url(), "id", "", "typed", "", 50000, 50100, false, &expected));
	ASSERT_FALSE(expected.empty());

	MessageBoxWatcher boxes;
	Child<QPushButton>(dialog, "save_button")->click();
	ASSERT_EQ(boxes.seen.size(), 1u);
	EXPECT_EQ(boxes.seen[0], "Save Failed|" + expected);
	EXPECT_EQ(Child<QLineEdit>(dialog, "turn_username_edit")->text().toStdString(), "typed");
	session->manager.Shutdown();
	// Points the manager back at the usual vault for the rest of the run.
	session->manager.Initialize(session->vault_path);
	EXPECT_TRUE(session->manager.WaitForVaultRead(std::chrono::seconds(20)));
}

TEST_F(SettingsDialogTest, SignInShowsTheAccountAndSignOutClearsIt)
{
	// Created outside the block so it watches both dialogs.
	MessageBoxWatcher boxes;
	{
		GlobalSettingsDialog dialog("", "", nullptr);
		dialog.show();
		auto *sign_in = Child<QPushButton>(dialog, "sign_in_button");
		auto *account = Child<QLabel>(dialog, "account_label");
		sign_in->click();
		EXPECT_FALSE(sign_in->isEnabled());
		EXPECT_EQ(Text(account), "Waiting for Google sign-in in browser...");
		Save(dialog.grab(), "dialog_signing_in");
		// The button comes back only in OnSignInFinished, which means the sign-in thread's result
		// has arrived.
		ASSERT_TRUE(WaitUntil([&] { return sign_in->isEnabled(); }));
		// Either state is accepted, because signaling may or may not have connected by the time
		// Refresh ran.
		EXPECT_TRUE(Text(account) == "Signed in as: streamer@example.org (Connected)" ||
			    Text(account) == "Signed in as: streamer@example.org (Connecting...)")
			<< Text(account);
		EXPECT_TRUE(Child<QPushButton>(dialog, "sign_out_button")->isEnabled());
	}
	// Reopened once the signaling is up, the dialog shows the connected account.
	ASSERT_TRUE(WaitUntil([&] { return session->manager.IsConnected(); }));
	GlobalSettingsDialog dialog("", "", nullptr);
	dialog.show();
	auto *account = Child<QLabel>(dialog, "account_label");
	EXPECT_EQ(Text(account), "Signed in as: streamer@example.org (Connected)");
	Save(dialog.grab(), "dialog_signed_in");

	Child<QPushButton>(dialog, "sign_out_button")->click();
	EXPECT_EQ(Text(account), "Not signed in");
	EXPECT_FALSE(Child<QPushButton>(dialog, "sign_out_button")->isEnabled());
	Save(dialog.grab(), "dialog_signed_out");
	EXPECT_TRUE(boxes.seen.empty()) << boxes.seen[0];
}

TEST_F(SettingsDialogTest, FailedSignInWarnsAndGivesTheButtonBack)
{
	// The control plane now refuses authorisation, so SignIn fails with the access_denied message
	// checked below.
	ASSERT_TRUE(cp.Configure({{"auth_mode", "refuse"}}).is_object());
	MessageBoxWatcher boxes;
	GlobalSettingsDialog dialog("", "", nullptr);
	dialog.show();
	auto *sign_in = Child<QPushButton>(dialog, "sign_in_button");
	sign_in->click();
	ASSERT_TRUE(WaitUntil([&] { return sign_in->isEnabled() && !boxes.seen.empty(); }));
	EXPECT_EQ(boxes.seen, std::vector<std::string>{"Google Sign-In Failed|Google OAuth returned error: access_denied"});
	EXPECT_EQ(Text(Child<QLabel>(dialog, "account_label")), "Not signed in");
}

TEST_F(SettingsDialogTest, ClosingWhileSignInIsPendingDropsItsResult)
{
	struct Case {
		const char *name;
		const char *auth_mode;
		bool signed_in;
	};
	for (const Case &c : {Case{"grant", "grant", true}, Case{"refuse", "refuse", false}}) {
		SCOPED_TRACE(c.name);
		// Each case starts signed out, so the reopened dialog reflects only this case's sign-in.
		session->manager.SignOut();
		ASSERT_TRUE(cp.Configure({{"auth_mode", c.auth_mode}}).is_object());
		MessageBoxWatcher boxes;
		QueuedCallCounter completions;
		{
			auto dialog = std::make_unique<GlobalSettingsDialog>("", "", nullptr);
			dialog->show();
			Child<QPushButton>(*dialog, "sign_in_button")->click();
			// Closed and destroyed before the sign-in thread can have answered.
			Child<QPushButton>(*dialog, "close_button")->click();
			EXPECT_EQ(dialog->result(), QDialog::Accepted);
		}
		// The sign-in thread runs to its end; its completion then finds no dialog.
		ASSERT_TRUE(WaitUntil([&] { return completions.count > 0; }));
		WaitUntil([] { return false; }, 500ms);
		EXPECT_TRUE(boxes.seen.empty()) << boxes.seen[0];
		// The manager still finishes the sign-in even though the dialog dropped the result, so the
		// reopened dialog shows the outcome.
		GlobalSettingsDialog reopened("", "", nullptr);
		const std::string account = Text(Child<QLabel>(reopened, "account_label"));
		if (c.signed_in) {
			// rfind at position 0 returns 0 only when the text starts with the prefix; the
			// connection state after it may differ.
			EXPECT_EQ(account.rfind("Signed in as: streamer@example.org (", 0), 0u) << account;
		} else {
			EXPECT_EQ(account, "Not signed in");
		}
	}
}

TEST_F(SettingsDialogTest, LogoColoursAtTheirPlaces)
{
	GlobalSettingsDialog dialog("", "", nullptr);
	dialog.show();
	QWidget *logo = Child<QWidget>(dialog, "TarmelokLogoWidget");
	ASSERT_EQ(logo->size(), QSize(40, 40));
	const QImage image = logo->grab().toImage();
	image.save(QString::fromStdString(ImageDir() + "/logo.png"));
	struct Probe {
		int x, y;
		QRgb colour;
	};
	// Widget coordinates: the path and the dot are drawn 4 pixels in.
	for (const Probe &p : {Probe{13, 15, qRgb(0xED, 0xED, 0xED)}, Probe{13, 27, qRgb(0xED, 0xED, 0xED)},
			       Probe{28, 28, qRgb(0xED, 0xED, 0xED)}, Probe{26, 14, qRgb(0xFF, 0x8A, 0x3D)},
			       Probe{25, 13, qRgb(0xFF, 0x8A, 0x3D)}, Probe{19, 15, qRgb(0x0F, 0x0F, 0x0F)},
			       Probe{34, 8, qRgb(0x0F, 0x0F, 0x0F)}, Probe{20, 20, qRgb(0x0F, 0x0F, 0x0F)}}) {
		EXPECT_EQ(image.pixel(p.x, p.y) & 0xFFFFFF, p.colour & 0xFFFFFF) << p.x << "," << p.y;
	}
	// The tile's border, half a pixel either side of x 1, is lighter than the tile.
	EXPECT_GT(qRed(image.pixel(1, 20)), 0x0F);
	EXPECT_LE(qRed(image.pixel(1, 20)), 0x2A);
}
