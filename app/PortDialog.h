// SPDX-License-Identifier: MIT
// The Port dialog of the window menu: the serial ports the system lists, the bridge's
// marked, "automatic" first, a remembered port that has gone shown as such; a Refresh
// button; what the last start or update used; and, when COUNTER_LINK is set, that it
// wins for this run. OK keeps the selected row; the window does the rest.
#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LinkChoice.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace counter {

// The ports the system lists now; error says why it could not list them (empty when
// it could). The real listing in the program, a fixed one in tests.
using PortLister = std::function<std::vector<link::ListedPort>(std::string& error)>;

// The system's serial ports (libserialport; the device setup API on Windows), with
// the bridge marked by its USB id.
std::vector<link::ListedPort> ListSystemPorts(std::string& error);

struct PortDialogState {
    std::optional<std::string> environment;  // COUNTER_LINK, when set
    std::string remembered;                  // the stored choice; kAutomaticPort when none
    std::optional<std::string> lastUsed;     // the port of this run's last start or update
};

class PortDialog : public QDialog {
    Q_OBJECT

  public:
    PortDialog(PortLister lister, PortDialogState state, QWidget* parent = nullptr);

    // Lists the ports again, keeping the selected row when its port is still there.
    void Refresh();
    // The selected row's port: a path, a COM name or kAutomaticPort.
    std::string Chosen() const;

    QListWidget& List() const { return *list_; }
    QPushButton& RefreshButton() const { return *refresh_; }
    QLabel& Note() const { return *note_; }
    QLabel& LastUsed() const { return *lastUsed_; }

  private:
    void Select(const std::string& port);

    PortLister lister_;
    PortDialogState state_;
    QListWidget* list_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* lastUsed_ = nullptr;
    QLabel* listError_ = nullptr;
};

}  // namespace counter
