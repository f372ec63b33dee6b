#pragma once

#include <QDialog>

#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QWidget;

namespace relmux {

// The plug-in's settings window: account, source channel codes with their QR images, and the
// global settings of the vault. Holds no settings itself; it reads and writes the service manager.
class GlobalSettingsDialog : public QDialog {
	Q_OBJECT

public:
	// Preselects the source with this channel code (label names it when no source is listed).
	GlobalSettingsDialog(const std::string &channel_code, const std::string &label, QWidget *parent);

	void Refresh();
	void ShowChannel(const std::string &channel_code);

	void OnSaveClicked();
	void OnSignInClicked();
	void OnSignOutClicked();
	void OnAdvancedToggled(bool checked);
	void OnSourceChanged(int index);
	void OnSignInFinished(bool ok, std::string error);

private:
	QLabel *account_label = nullptr;
	QPushButton *sign_in_button = nullptr;
	QPushButton *sign_out_button = nullptr;
	QLineEdit *control_plane_url_edit = nullptr;
	QLineEdit *client_id_edit = nullptr;
	QLineEdit *turn_url_edit = nullptr;
	QLineEdit *turn_username_edit = nullptr;
	QLineEdit *turn_credential_edit = nullptr;
	QSpinBox *udp_port_min_spin = nullptr;
	QSpinBox *udp_port_max_spin = nullptr;
	QCheckBox *upnp_check = nullptr;
	QComboBox *source_combo = nullptr;
	QLabel *qr_label = nullptr;
	QLabel *channel_code_label = nullptr;
	QPushButton *advanced_button = nullptr;
	QWidget *advanced_panel = nullptr;
	QPushButton *save_button = nullptr;
	std::string preselect_channel_code;
};

} // namespace relmux
