/*
 * Copies text to the Qt clipboard, returning silently when the running application is not a GUI
 * one.
 */
#include "clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace relmux {

void CopyTextToClipboard(const std::string &text)
{
	if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
		return;
	if (QClipboard *clipboard = QGuiApplication::clipboard())
		clipboard->setText(QString::fromStdString(text));
}

} // namespace relmux
