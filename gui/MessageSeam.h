// SPDX-License-Identifier: MIT
// The pages' message boxes. A page hands what it wants shown to its MessageSeam:
// by default a modal QMessageBox owned by the page, with the caption, the icon and a
// single OK, or Yes and No for a question; a test installs a hook instead and reads
// what would have been shown, and answers the questions, so nothing blocks.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

namespace counter {

struct PageMessage {
    QString caption;
    QString text;  // as the page built it; "\r\n" line ends included
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Why it failed, in the words of the library that failed: the box's detailed text,
    // behind its "Show Details..." button; empty for none.
    QString detail = QString();
};

class MessageSeam {
  public:
    using Hook = std::function<void(const PageMessage&)>;
    // Answers a question in the user's place: true for Yes.
    using Answer = std::function<bool(const PageMessage&)>;

    explicit MessageSeam(QWidget* owner) : owner_(owner) {}

    // Replaces the message box; an empty hook brings the box back. Under a hook a
    // question reaches the hook too and then answer, or is answered No without one.
    void SetHook(Hook hook, Answer answer = {}) {
        hook_ = std::move(hook);
        answer_ = std::move(answer);
    }

    // Returns once the user closed the box (at once with a hook).
    void Show(const PageMessage& message) const;

    // A question box with Yes and No, No the default and the answer of Esc; true once
    // the user chose Yes.
    bool Ask(const PageMessage& question) const;

  private:
    QWidget* owner_;
    Hook hook_;
    Answer answer_;
};

}  // namespace counter
