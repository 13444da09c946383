// SPDX-License-Identifier: MIT
// The real message box behind MessageSeam.
#include "MessageSeam.h"

#include <QWidget>

namespace counter {

void MessageSeam::Show(const PageMessage& message) const {
    if (hook_) {
        hook_(message);
        return;
    }
    // The texts keep the CR LF of their stored form; a label breaks lines at LF only,
    // and would show the CR.
    QString text = message.text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(message.icon, message.caption, text, QMessageBox::Ok, owner_);
    box.setTextFormat(Qt::PlainText);
    if (!message.detail.isEmpty()) {
        box.setDetailedText(message.detail);
    }
    box.exec();
}

}  // namespace counter
