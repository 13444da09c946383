// SPDX-License-Identifier: MIT
// The real message box behind MessageSeam.
#include "MessageSeam.h"

#include <QWidget>

namespace counter {

namespace {

// The texts keep the CR LF of their stored form; a label breaks lines at LF only,
// and would show the CR.
QString BoxText(const PageMessage& message) {
    QString text = message.text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

}  // namespace

void MessageSeam::Show(const PageMessage& message) const {
    if (hook_) {
        hook_(message);
        return;
    }
    QMessageBox box(message.icon, message.caption, BoxText(message), QMessageBox::Ok, owner_);
    box.setTextFormat(Qt::PlainText);
    if (!message.detail.isEmpty()) {
        box.setDetailedText(message.detail);
    }
    box.exec();
}

bool MessageSeam::Ask(const PageMessage& question) const {
    if (hook_) {
        hook_(question);
        return answer_ && answer_(question);
    }
    QMessageBox box(question.icon, question.caption, BoxText(question),
                    QMessageBox::Yes | QMessageBox::No, owner_);
    box.setTextFormat(Qt::PlainText);
    // A stray Enter must not write what the user did not choose.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace counter
