// SPDX-License-Identifier: MIT
// The About box over its template.
#include "AboutDialog.h"

#include <QPushButton>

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
    setFixedSize(size());
    connect(ui_->okButton, &QPushButton::clicked, this, &QDialog::accept);
}

AboutDialog::~AboutDialog() = default;

}  // namespace counter
