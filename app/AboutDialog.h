// SPDX-License-Identifier: MIT
// The About box: the icon, the product and version line, a second line, and OK. It
// closes on OK or Escape; the main window makes a fresh one for every request.
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class AboutDialog;
}

namespace counter {

class AboutDialog : public QDialog {
    Q_OBJECT

  public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

  private:
    std::unique_ptr<Ui::AboutDialog> ui_;
};

}  // namespace counter
