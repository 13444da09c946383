// SPDX-License-Identifier: MIT
// The Port dialog's controls, built in code: a small dialog of the menu, with no
// template of its own to keep.
#include "PortDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "BridgeId.h"
#include "PortNames.h"
#include "PortTexts.h"
#include "Transports.h"
#include "UiLanguage.h"
#include "UiTexts.h"

namespace counter {
namespace {

QString Text(PortText id) {
    return FromUtf16(TextOf(id, InterfaceLanguage()));
}

}  // namespace

// Any listing error is passed to the caller beside whatever ports were returned, so an error does
// not empty the result here. The caller's string is overwritten on success too.
std::vector<link::ListedPort> ListSystemPorts(std::string& error) {
    link::SerialPortList list = link::ListSerialPorts();
    error = std::move(list.error);
    std::vector<link::ListedPort> ports;
    for (link::SerialPortInfo& port : list.ports) {
        ports.push_back({std::move(port.path), IsBridgePort(port.vendorId, port.productId)});
    }
    return ports;
}

// The lister and the state are moved into members first, so the body reads state_ and never the
// emptied parameter.
PortDialog::PortDialog(PortLister lister, PortDialogState state, QWidget* parent)
    : QDialog(parent), lister_(std::move(lister)), state_(std::move(state)) {
    setWindowTitle(Text(PortText::Title));
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    layout->addWidget(list_);
    listError_ = new QLabel(this);
    listError_->setWordWrap(true);
    listError_->hide();
    layout->addWidget(listError_);

    lastUsed_ = new QLabel(this);
    lastUsed_->setText(state_.lastUsed
                           ? Text(PortText::LastUsed).arg(QString::fromStdString(*state_.lastUsed))
                           : Text(PortText::NoneUsed));
    layout->addWidget(lastUsed_);
    note_ = new QLabel(this);
    note_->setWordWrap(true);
    if (state_.environment) {
        note_->setText(
            Text(PortText::EnvironmentWins).arg(QString::fromStdString(*state_.environment)));
    } else {
        note_->hide();
    }
    layout->addWidget(note_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // ActionRole triggers neither accepted nor rejected, so a click on this button leaves the
    // dialog open.
    refresh_ = buttons->addButton(Text(PortText::Refresh), QDialogButtonBox::ActionRole);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(refresh_, &QPushButton::clicked, this, &PortDialog::Refresh);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);

    // This has to follow the creation of list_ and listError_, which it uses. The list has no
    // current row yet, so the remembered port serves as the selection.
    Refresh();
    Select(state_.remembered);
}

void PortDialog::Refresh() {
    // Read before clear() below, which deletes the items that Chosen() reads from.
    const std::string selected = list_->currentItem() ? Chosen() : state_.remembered;
    std::string error;
    // An empty lister counts as no ports and no error, so the error label stays hidden.
    const std::vector<link::ListedPort> listed =
        lister_ ? lister_(error) : std::vector<link::ListedPort>{};
    listError_->setVisible(!error.empty());
    listError_->setText(Text(PortText::ListFailed).arg(QString::fromStdString(error)));
    list_->clear();
    for (const link::PortRow& row : link::PortRows(listed, state_.remembered)) {
        // Passing list_ to the constructor appends the item and gives the list ownership of it.
        auto* item = new QListWidgetItem(
            QString::fromStdString(link::PortRowText(row, InterfaceLanguage())), list_);
        // The port is kept apart from the displayed text, so Select() and Chosen() don't depend on
        // wording or language.
        item->setData(Qt::UserRole, QString::fromStdString(row.port));
        item->setData(Qt::UserRole + 1, row.bridge);
        item->setData(Qt::UserRole + 2, row.missing);
    }
    // PortRows() is told of the remembered port, not of the selected one. With COM3 remembered and
    // COM7 selected, a COM7 that is no longer among the rows sends the selection to row 0.
    Select(selected);
}

void PortDialog::Select(const std::string& port) {
    const std::string identity = link::PortIdentity("serial:" + port);
    for (int i = 0; i < list_->count(); ++i) {
        const std::string rowPort = list_->item(i)->data(Qt::UserRole).toString().toStdString();
        // The first row that matches wins, either by exact text or by equal identity, so two
        // spellings that PortIdentity() treats as one port still match.
        if (rowPort == port || link::PortIdentity("serial:" + rowPort) == identity) {
            list_->setCurrentRow(i);
            return;
        }
    }
    // On an empty list this selects nothing, and Chosen() then answers kAutomaticPort.
    list_->setCurrentRow(0);
}

std::string PortDialog::Chosen() const {
    const QListWidgetItem* item = list_->currentItem();
    return item ? item->data(Qt::UserRole).toString().toStdString()
                : std::string(link::kAutomaticPort);
}

}  // namespace counter
