// SPDX-License-Identifier: MIT
// The About box over its template.
#include "AboutDialog.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include "UiTexts.h"
#include "VersionRecord.h"
#include "ui_AboutDialog.h"

namespace counter {

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::AboutDialog>()) {
    ui_->setupUi(this);
    // The template's font: 新細明體 9 point, 12 pixels at 96 DPI.
    QFont font(QStringLiteral("新細明體"));
    font.setPixelSize(12);
    setFont(font);
    // The product line follows the version record; its text is the template's own.
    ui_->versionLabel->setText(QStringLiteral("%1 Version %2.%3")
                                   .arg(QString::fromLatin1(kInternalName))
                                   .arg(kVersionMajor)
                                   .arg(kVersionMinor));
    if (InterfaceLanguage() == Language::English) {
        setWindowTitle(QStringLiteral("About Kelvray"));
        ui_->okButton->setText(QStringLiteral("OK"));
    }
    // The stand-in face is taller than the template's (14 pixels a line against the
    // labels' 13): top-aligned as the template's static text is, and a line high, the
    // labels keep the descenders of "p", "y" and "g".
    const int lineHeight = QFontMetrics(font).height();
    for (QLabel* line : {ui_->versionLabel, ui_->secondLine}) {
        if (line->height() < lineHeight) {
            line->resize(line->width(), lineHeight);
        }
    }
    ui_->okButton->setAccessibleName(ui_->okButton->text());
    setAccessibleDescription(QStringLiteral("%1 %2").arg(QString::fromLatin1(kProductName),
                                                         QString::fromLatin1(kFileVersion)));
    setFixedSize(size());
    connect(ui_->okButton, &QPushButton::clicked, this, &QDialog::accept);
}

AboutDialog::~AboutDialog() = default;

}  // namespace counter
