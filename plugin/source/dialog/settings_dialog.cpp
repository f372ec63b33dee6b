/*
 * Builds the plug-in's modal settings window. It holds only widget pointers and the preselected
 * channel code, and it reads and writes every setting through the service manager singleton. The
 * constructor builds a header with a painted logo, an account group and a hidden advanced panel
 * holding the pairing QR, the network and TURN fields and a save button. It then fills the source
 * list and ends with Refresh, which loads the stored settings into the form. Button clicks go to
 * the On* handlers. Sign-in runs on a detached thread, and its result comes back as a queued call
 * on the application object. That call reaches OnSignInFinished only while the dialog still
 * exists.
 */
#include "dialog/settings_dialog.hpp"

#include "card/idle_card.hpp"
#include "services/signaling/service_manager.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <system_error>
#include <thread>
#include <utility>

namespace relmux {

namespace {

// The brand mark in the dialog's header: a rounded tile with a white "L" and an orange dot.
class TarmelokLogoWidget : public QWidget {
public:
	using QWidget::QWidget;

protected:
	// Coordinates are fixed for the 40x40 size the constructor gives this widget. The tile
	// rectangle starts at 1 and is 38 wide, so its 1-pixel border stays inside the widget.
	void paintEvent(QPaintEvent *) override
	{
		QPainter painter(this);
		painter.setRenderHint(QPainter::Antialiasing, true);
		painter.setBrush(QColor("#0F0F0F"));
		painter.setPen(QPen(QColor("#2A2A2E"), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
		painter.drawRoundedRect(QRectF(1, 1, 38, 38), 9, 9, Qt::AbsoluteSize);

		// The translate shifts the L path and the dot 4 pixels in, so the dot drawn at (22,10)
		// lands at widget pixel (26,14). save/restore keeps that shift to this block.
		painter.save();
		painter.translate(4, 4);
		painter.scale(1, 1);
		QPainterPath path;
		path.moveTo(6, 6.5);
		// Each corner of the outline is a quarter arc in a 3x3 box, which gives a 1.5-pixel
		// radius. The negative sweeps turn clockwise as the outline goes round.
		path.arcTo(QRectF(6, 5, 3, 3), 180, -90);
		path.lineTo(10.5, 5);
		path.arcTo(QRectF(9, 5, 3, 3), 90, -90);
		path.lineTo(12, 21);
		path.lineTo(25.5, 21);
		path.arcTo(QRectF(24, 21, 3, 3), 90, -90);
		path.lineTo(27, 25.5);
		path.arcTo(QRectF(24, 24, 3, 3), 0, -90);
		path.lineTo(7.5, 27);
		path.arcTo(QRectF(6, 24, 3, 3), 270, -90);
		path.closeSubpath();
		painter.setPen(Qt::NoPen);
		painter.setBrush(QColor("#EDEDED"));
		painter.drawPath(path);
		painter.setBrush(QColor("#FF8A3D"));
		painter.drawEllipse(QPointF(22, 10), 4, 4);
		painter.restore();
	}
};

// Set on the dialog itself, so it cascades to every child widget. The advanced button overrides
// the QPushButton rules with its own sheet.
const char kDialogStyle[] =
	"QDialog { background-color: #0F0F0F; color: #EDEDED; }\n"
	"QGroupBox { background-color: #17171A; border: 1px solid #2A2A2E; border-radius: 10px; margin-top: 12px; "
	"padding: 14px; font-weight: bold; color: #FF8A3D; }\n"
	"QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 6px; }\n"
	"QLineEdit, QSpinBox, QComboBox { background-color: #0F0F0F; color: #EDEDED; border: 1px solid #2A2A2E; "
	"border-radius: 6px; padding: 6px; }\n"
	"QPushButton { background-color: #FF8A3D; color: #0F0F0F; border: none; border-radius: 6px; padding: 7px 14px; "
	"font-weight: 700; }\n"
	"QPushButton:hover { background-color: #EA762B; }\n"
	"QPushButton:disabled { background-color: #2A2A2E; color: #6B7280; }\n";

const char kAdvancedButtonStyle[] =
	"QPushButton { background-color: transparent; color: #9CA3AF; border: 1px solid #2A2A2E; font-weight: normal; "
	"padding: 6px 10px; }\n"
	"QPushButton:hover { color: #EDEDED; border-color: #52525B; }\n"
	"QPushButton:checked { color: #FF8A3D; border-color: #FF8A3D; }\n";

// Creates a widget and gives it an object name. The tests find widgets with findChild by these
// names, so renaming one breaks those lookups.
template <typename Widget, typename... Args> Widget *Named(const char *name, Args &&...args)
{
	auto *widget = new Widget(std::forward<Args>(args)...);
	widget->setObjectName(QString::fromLatin1(name));
	return widget;
}

// Converts a UTF-8 std::string to QString; every manager string shown in the dialog passes through
// here.
QString Q(const std::string &text)
{
	return QString::fromStdString(text);
}

// Body of the detached sign-in thread: it touches no widget. The result goes back through the
// application object, which outlives every dialog, and is dropped there when the dialog is gone.
void SignInTask(QPointer<GlobalSettingsDialog> dialog)
{
	std::string error;
	// SignIn runs on this thread, away from the GUI thread, so the dialog stays responsive for as
	// long as the call takes.
	const bool ok = RelMuxServiceManager::Instance().SignIn(&error);
	QCoreApplication *app = QCoreApplication::instance();
	if (!app) {
		return; // OBS has shut its application down meanwhile: nobody to tell
	}
	// The call is queued on the application object, so the lambda runs on that object's thread
	// rather than this one. The QPointer has been null since the dialog was destroyed, and the
	// check below then drops the result.
	QMetaObject::invokeMethod(
		app,
		[dialog = std::move(dialog), ok, error = std::move(error)]() mutable {
			if (dialog) {
				dialog->OnSignInFinished(ok, std::move(error));
			}
		},
		Qt::QueuedConnection);
}

} // namespace

// Only the channel code is kept. The label is used once, below, to name a fallback entry.
GlobalSettingsDialog::GlobalSettingsDialog(const std::string &channel_code, const std::string &label, QWidget *parent)
    : QDialog(parent), preselect_channel_code(channel_code)
{
	setObjectName(QStringLiteral("GlobalSettingsDialog"));
	setWindowTitle(QString::fromUtf8("Vivorov Odu \xE2\x80\x94 Google Account"));
	setMinimumWidth(450);
	setStyleSheet(QString::fromLatin1(kDialogStyle));

	auto *main_layout = new QVBoxLayout(this);
	main_layout->setSpacing(12);

	// Header
	auto *header = new QHBoxLayout();
	header->setSpacing(12);
	// The logo is a child of the dialog, so it is destroyed with it. Its object name is what the
	// logo test looks up.
	auto *logo = Named<TarmelokLogoWidget>("TarmelokLogoWidget", this);
	logo->setFixedSize(40, 40);
	header->addWidget(logo);
	auto *titles = new QVBoxLayout();
	titles->setSpacing(1);
	auto *title = new QLabel(QStringLiteral("Vivorov Odu"), this);
	title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700; color: #EDEDED;"));
	auto *subtitle = new QLabel(QString::fromUtf8("by TARMELOK  \xE2\x80\xA2  P-WEAVE Auto Multipath"), this);
	subtitle->setStyleSheet(QStringLiteral("font-size: 11px; color: #9CA3AF;"));
	titles->addWidget(title);
	titles->addWidget(subtitle);
	header->addLayout(titles);
	header->addStretch();
	main_layout->addLayout(header);

	// Account
	auto *account_group = new QGroupBox(QStringLiteral("Google Account"), this);
	auto *account_layout = new QVBoxLayout(account_group);
	account_label = Named<QLabel>("account_label", QStringLiteral("Not signed in"), account_group);
	auto *hint = new QLabel(QStringLiteral("Sign in with the same Google account on Android to auto-discover your "
					       "Vivorov Odu sources."),
				account_group);
	hint->setWordWrap(true);
	hint->setStyleSheet(QStringLiteral("color: #9CA3AF; font-weight: normal;"));
	auto *account_buttons = new QHBoxLayout();
	sign_in_button = Named<QPushButton>("sign_in_button", QStringLiteral("Sign in with Google"), account_group);
	sign_out_button = Named<QPushButton>("sign_out_button", QStringLiteral("Sign Out"), account_group);
	account_buttons->addWidget(sign_in_button);
	account_buttons->addWidget(sign_out_button);
	account_buttons->addStretch();
	account_layout->addWidget(account_label);
	account_layout->addWidget(hint);
	account_layout->addLayout(account_buttons);
	main_layout->addWidget(account_group);

	// Advanced panel ("&&" shows one ampersand: a single one would mark a keyboard shortcut)
	advanced_panel = Named<QWidget>("advanced_panel", this);
	auto *panel_layout = new QVBoxLayout(advanced_panel);
	panel_layout->setContentsMargins(0, 0, 0, 0);
	panel_layout->setSpacing(10);

	auto *pairing_group = new QGroupBox(QStringLiteral("Manual Channel Pairing && QR Code (Optional)"), advanced_panel);
	auto *pairing_layout = new QHBoxLayout(pairing_group);
	auto *pairing_left = new QVBoxLayout();
	pairing_left->addWidget(new QLabel(QStringLiteral("Select Camera Source:"), pairing_group));
	source_combo = Named<QComboBox>("source_combo", pairing_group);
	pairing_left->addWidget(source_combo);
	channel_code_label = Named<QLabel>("channel_code_label", QStringLiteral("No active source"), pairing_group);
	channel_code_label->setStyleSheet(
		QStringLiteral("font-family: Consolas; font-size: 20px; font-weight: bold; color: #F8FAFC;"));
	pairing_left->addWidget(channel_code_label);
	pairing_left->addStretch();
	pairing_layout->addLayout(pairing_left, 1);
	qr_label = Named<QLabel>("qr_label", pairing_group);
	// The QR image is set as a pixmap by ShowChannel. When no source exists, this label shows text
	// instead.
	qr_label->setFixedSize(200, 200);
	qr_label->setStyleSheet(QStringLiteral("background-color: #FFFFFF; padding: 4px;"));
	pairing_layout->addWidget(qr_label);
	panel_layout->addWidget(pairing_group);

	auto *network_group = new QGroupBox(QStringLiteral("Control Plane && Studio NAT Settings"), advanced_panel);
	auto *network_form = new QFormLayout(network_group);
	control_plane_url_edit = Named<QLineEdit>("control_plane_url_edit", network_group);
	network_form->addRow(QStringLiteral("Control Plane URL:"), control_plane_url_edit);
	client_id_edit = Named<QLineEdit>("client_id_edit", network_group);
	client_id_edit->setPlaceholderText(QStringLiteral("123456789012-abcdefexample.apps.googleusercontent.com"));
	network_form->addRow(QStringLiteral("Desktop OAuth Client ID:"), client_id_edit);
	auto *ports = new QHBoxLayout();
	udp_port_min_spin = Named<QSpinBox>("udp_port_min_spin", network_group);
	udp_port_max_spin = Named<QSpinBox>("udp_port_max_spin", network_group);
	// Stored ports outside 1024..65535 are clamped when Refresh sets them. For example, a stored
	// 80 shows as 1024, and a later save writes 1024.
	udp_port_min_spin->setRange(1024, 65535);
	udp_port_max_spin->setRange(1024, 65535);
	ports->addWidget(udp_port_min_spin);
	ports->addWidget(new QLabel(QStringLiteral("to"), network_group));
	ports->addWidget(udp_port_max_spin);
	network_form->addRow(QStringLiteral("UDP Port Range:"), ports);
	upnp_check = Named<QCheckBox>("upnp_check", QStringLiteral("Enable Automatic UPnP Port Mapping"), network_group);
	network_form->addRow(QString(), upnp_check);
	panel_layout->addWidget(network_group);

	auto *turn_group = new QGroupBox(QStringLiteral("Optional Private Custom TURN Fallback (DPAPI Encrypted)"),
					 advanced_panel);
	auto *turn_form = new QFormLayout(turn_group);
	turn_url_edit = Named<QLineEdit>("turn_url_edit", turn_group);
	turn_url_edit->setPlaceholderText(QStringLiteral("turn:turn.example.com:3478?transport=udp"));
	turn_form->addRow(QStringLiteral("TURN URL:"), turn_url_edit);
	turn_username_edit = Named<QLineEdit>("turn_username_edit", turn_group);
	turn_form->addRow(QStringLiteral("Username:"), turn_username_edit);
	turn_credential_edit = Named<QLineEdit>("turn_credential_edit", turn_group);
	// Password echo hides the TURN credential on screen; the text itself is unchanged.
	turn_credential_edit->setEchoMode(QLineEdit::Password);
	turn_form->addRow(QStringLiteral("Credential:"), turn_credential_edit);
	panel_layout->addWidget(turn_group);

	auto *save_row = new QHBoxLayout();
	save_row->addStretch();
	save_button = Named<QPushButton>("save_button", QStringLiteral("Save Advanced Settings"), advanced_panel);
	save_row->addWidget(save_button);
	panel_layout->addLayout(save_row);

	// The panel starts hidden. OnAdvancedToggled shows it and resizes the dialog.
	advanced_panel->setVisible(false);
	main_layout->addWidget(advanced_panel);

	// Sources, in registration order; the preselected one first when it is listed.
	int selected = 0;
	// `selected` takes count() just before the matching addItem, which is the index that item will
	// get. With sources A and B and B preselected, count is 1 at that point, so selected is 1. An
	// unlisted or empty code leaves selected at 0, the first source.
	const std::vector<SourceSummary> sources = RelMuxServiceManager::Instance().ListSources();
	for (const SourceSummary &source : sources) {
		if (source.channel_code == preselect_channel_code) {
			selected = source_combo->count();
		}
		source_combo->addItem(Q(source.source_label + " (" + source.channel_code + ")"), Q(source.channel_code));
	}
	// The fallback entry is added only when no source is listed at all. If sources exist but the
	// code is not among them, the first source is chosen instead.
	if (!preselect_channel_code.empty() && source_combo->count() == 0) {
		const std::string name = label.empty() ? std::string("Selected Source") : label;
		// Item data holds the bare channel code, which ShowChannel and OnSourceChanged read back.
		// The displayed text adds the label.
		source_combo->addItem(Q(name + " (" + preselect_channel_code + ")"), Q(preselect_channel_code));
	}
	// currentIndexChanged is not connected until further down, so this selection fires no handler.
	// ShowChannel has to be called directly to fill the code label and the QR.
	if (source_combo->count() > 0) {
		source_combo->setCurrentIndex(selected);
		ShowChannel(source_combo->currentData().toString().toStdString());
	} else {
		// With no source, the code label keeps "No active source". The stylesheet here replaces
		// the white background used behind a QR.
		qr_label->setText(QStringLiteral("Add a Vivorov Odu source first"));
		qr_label->setStyleSheet(QStringLiteral("color: #9CA3AF;"));
	}

	// Bottom row
	auto *bottom = new QHBoxLayout();
	advanced_button = Named<QPushButton>("advanced_button", QStringLiteral("Advanced..."), this);
	// Checkable, so toggled carries the on/off state that OnAdvancedToggled needs.
	advanced_button->setCheckable(true);
	advanced_button->setChecked(false);
	advanced_button->setStyleSheet(QString::fromLatin1(kAdvancedButtonStyle));
	bottom->addWidget(advanced_button);
	bottom->addStretch();
	auto *close_button = Named<QPushButton>("close_button", QStringLiteral("Close"), this);
	bottom->addWidget(close_button);
	main_layout->addLayout(bottom);

	connect(advanced_button, &QPushButton::toggled, this, &GlobalSettingsDialog::OnAdvancedToggled);
	connect(sign_in_button, &QPushButton::clicked, this, &GlobalSettingsDialog::OnSignInClicked);
	connect(sign_out_button, &QPushButton::clicked, this, &GlobalSettingsDialog::OnSignOutClicked);
	connect(save_button, &QPushButton::clicked, this, &GlobalSettingsDialog::OnSaveClicked);
	// Close accepts the dialog, which ends exec() in the caller.
	connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
	connect(source_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
		&GlobalSettingsDialog::OnSourceChanged);

	// Runs last, because it writes into widgets that must all exist by now.
	Refresh();
}

// Overwrites every field with a fresh settings snapshot, discarding anything typed and not yet
// saved. It also updates the account line and the Sign Out button.
void GlobalSettingsDialog::Refresh()
{
	RelMuxServiceManager &manager = RelMuxServiceManager::Instance();
	const ServiceSettings s = manager.GetSettings();
	control_plane_url_edit->setText(Q(s.control_plane_url));
	client_id_edit->setText(Q(s.desktop_google_client_id));
	turn_url_edit->setText(Q(s.custom_turn_url));
	turn_username_edit->setText(Q(s.custom_turn_username));
	turn_credential_edit->setText(Q(s.custom_turn_credential));
	udp_port_min_spin->setValue(s.udp_port_min);
	udp_port_max_spin->setValue(s.udp_port_max);
	upnp_check->setChecked(s.enable_upnp);

	// The account counts as signed in only when both the refresh token and the email are
	// non-empty. IsConnected is read once here, so the label shows "Connecting..." until the next
	// Refresh.
	if (!s.refresh_token.empty() && !s.email.empty()) {
		const char *link = manager.IsConnected() ? "Connected" : "Connecting...";
		account_label->setText(Q("Signed in as: " + s.email + " (" + link + ")"));
		sign_out_button->setEnabled(true);
	} else {
		account_label->setText(QStringLiteral("Not signed in"));
		sign_out_button->setEnabled(false);
	}
}

void GlobalSettingsDialog::ShowChannel(const std::string &channel_code)
{
	// An empty code leaves the current code label and QR as they were.
	if (channel_code.empty()) {
		return;
	}
	channel_code_label->setText(Q(channel_code));
	// The QR is rendered at 212 pixels square, which is the pixmap size the tests expect.
	const IdleFrame frame = RenderQrImage(channel_code, 212);
	// This QImage wraps the frame's buffer without copying it, with a stride of 4 bytes per ARGB32
	// pixel. copy() makes an image that owns its pixels before the local frame is destroyed.
	const QImage image(frame.pixels.data(), frame.width, frame.height, frame.width * 4, QImage::Format_ARGB32);
	qr_label->setPixmap(QPixmap::fromImage(image.copy()));
}

void GlobalSettingsDialog::OnSourceChanged(int index)
{
	// The combo reports -1 when it has no current item; there is no code to show then.
	if (index < 0) {
		return;
	}
	ShowChannel(source_combo->itemData(index, Qt::UserRole).toString().toStdString());
}

void GlobalSettingsDialog::OnAdvancedToggled(bool checked)
{
	advanced_panel->setVisible(checked);
	advanced_button->setText(checked ? QStringLiteral("Hide Advanced") : QStringLiteral("Advanced..."));
	// Resizes to the new size hint, so hiding the panel shrinks the dialog back to its compact
	// size.
	adjustSize();
}

// Text fields are trimmed, and the spin ranges keep both port values within uint16_t. On success
// nothing is shown and the form is not reloaded. On failure the manager's error text is shown in a
// warning box.
void GlobalSettingsDialog::OnSaveClicked()
{
	std::string error;
	// The credential is kept exactly as typed: blanks may be part of it.
	const bool saved = RelMuxServiceManager::Instance().UpdateSettings(
		control_plane_url_edit->text().trimmed().toStdString(), client_id_edit->text().trimmed().toStdString(),
		turn_url_edit->text().trimmed().toStdString(), turn_username_edit->text().trimmed().toStdString(),
		turn_credential_edit->text().toStdString(), static_cast<uint16_t>(udp_port_min_spin->value()),
		static_cast<uint16_t>(udp_port_max_spin->value()), upnp_check->isChecked(), &error);
	if (!saved) {
		QMessageBox::warning(this, QStringLiteral("Save Failed"), Q(error), QMessageBox::Ok);
	}
}

void GlobalSettingsDialog::OnSignInClicked()
{
	// Saving first means the sign-in uses the URL and client ID just typed. A failed save shows
	// its warning, but the sign-in still starts.
	OnSaveClicked();
	// The button stays disabled until OnSignInFinished, so only one sign-in thread is started at a
	// time.
	sign_in_button->setEnabled(false);
	account_label->setText(QStringLiteral("Waiting for Google sign-in in browser..."));
	try {
		// The QPointer is created here on the GUI thread and passed by value to the thread, which
		// never dereferences it.
		std::thread(SignInTask, QPointer<GlobalSettingsDialog>(this)).detach();
	} catch (const std::system_error &e) {
		// No thread, so no result will come: give the button back and say why.
		OnSignInFinished(false, std::string("Could not start the sign-in: ") + e.what());
	}
}

void GlobalSettingsDialog::OnSignInFinished(bool ok, std::string error)
{
	// Refresh reloads the whole form, so unsaved edits are replaced by the stored values.
	sign_in_button->setEnabled(true);
	Refresh();
	if (!ok) {
		QMessageBox::warning(this, QStringLiteral("Google Sign-In Failed"), Q(error), QMessageBox::Ok);
	}
}

void GlobalSettingsDialog::OnSignOutClicked()
{
	// The manager clears the account, and Refresh then shows "Not signed in" and disables Sign
	// Out.
	RelMuxServiceManager::Instance().SignOut();
	Refresh();
}

} // namespace relmux
