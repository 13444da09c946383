// SPDX-License-Identifier: MIT
// What the widget tests share: dialog units in pixels, finding a control by its id,
// the scripted bridge (ScriptedBridge.h) and the scripted ISP library (ScriptedIsp.h)
// in place of the two libraries, a log of the message boxes the pages would show, and
// the comparison of the counter's digit cells on screen with the glyph pictures their
// bytes select.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "DisplayRegisters.h"
#include "MessageSeam.h"
#include "OnlineLink.h"
#include "ScriptedBridge.h"
#include "ScriptedIsp.h"
#include "UpdaterApp.h"

// main() of a test of the whole window: the test object runs inside the application
// object the program makes for itself, with its names, version and texts.
#define COUNTER_APP_TEST_MAIN(TestClass)        \
    int main(int argc, char** argv) {           \
        counter::UpdaterApp app(argc, argv);    \
        TestClass test;                         \
        return QTest::qExec(&test, argc, argv); \
    }

namespace counter::test {

// Dialog units to pixels at 96 DPI with the templates' font: x * 1.5 and y * 1.625,
// each to the nearest pixel with halves going up.
constexpr int DuX(int x) {
    return (3 * x + 1) / 2;
}
constexpr int DuY(int y) {
    return (13 * y + 4) / 8;
}
inline QRect DuRect(int x, int y, int width, int height) {
    return {DuX(x), DuY(y), DuX(width), DuY(height)};
}

// The one descendant of root whose dynamic property controlId is id; nullptr (and a
// test failure) when there is none or more than one.
QWidget* ControlById(QWidget& root, int id);
template <class T>
T* Control(QWidget& root, int id) {
    return qobject_cast<T*>(ControlById(root, id));
}

// Records every message a page hands to its seam, questions included, and answers
// each question with `yes`.
struct MessageLog {
    std::vector<PageMessage> shown;
    bool yes = false;
    MessageSeam::Hook Hook() {
        return [this](const PageMessage& message) { shown.push_back(message); };
    }
    MessageSeam::Answer Answer() {
        return [this](const PageMessage&) { return yes; };
    }
};

// Every label, button and tab under root whose text would be cut or squeezed,
// measured with the control's own font against its contents rectangle; each as
// "name: text needs N px, has M". Empty when every text fits.
QStringList MisfitsUnder(QWidget& root);

// The 24 register bytes in hexadecimal, field by field, for readable comparisons.
QString RegistersText(const DisplayRegisters& registers);

// The page picture of the online page as the screen shows it (the window's own
// pixels, grabbed through the platform), in RGB32.
QImage ScreenOfPage(QWidget& page);

// Empty when every digit cell of `picture` (page pixels) shows the glyph picture that
// its register byte selects; a cell whose byte selects no glyph must equal the same
// cell of `before`. Otherwise a description of the first difference.
QString CompareCells(const QImage& picture, const DisplayRegisters& registers,
                     const QImage& before = QImage());

}  // namespace counter::test
