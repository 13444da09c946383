// SPDX-License-Identifier: MIT
// The update as a user clicks it in the Qt application, for bench/DesktopUpdate.sh: the
// main window over the real libraries on the link COUNTER_LINK names, the image of the
// command line loaded on the download page, then a click on its update button. Prints
// the seconds from the click to the success box and exits 0; a failure box's text goes
// to stderr with status 1. The box is read through the page's message hook, so no one
// has to close it; the click is a mouse press and release delivered to the button, the
// events a user's click becomes, and the window is on the X server all along.
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <optional>

#include "DownloadPage.h"
#include "MainDialog.h"
#include "UpdaterApp.h"

namespace {

QPushButton* ButtonById(QWidget& root, int id) {
    for (QPushButton* button : root.findChildren<QPushButton*>()) {
        if (button->property("controlId").toInt() == id) {
            return button;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: gui_bench_update IMAGE\n", stderr);
        return 2;
    }
    counter::UpdaterApp app(argc, argv);
    counter::MainDialog window(counter::RealLibraries());
    counter::DownloadPage& page = window.Download();
    using Clock = std::chrono::steady_clock;
    Clock::time_point clicked;
    std::optional<counter::PageMessage> box;
    double seconds = 0;
    page.SetMessageHook([&](const counter::PageMessage& message) {
        if (!box) {
            seconds = std::chrono::duration<double>(Clock::now() - clicked).count();
            box = message;
        }
    });
    const QString image = QString::fromLocal8Bit(argv[1]);
    int status = 1;
    QTimer::singleShot(0, &window, [&] {
        QTabBar* tabs = window.TabControl().tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
        page.LoadFile(image);
        QPushButton* update = ButtonById(page, 1002);
        // A note on the image (a box of its own) is no failure when the image loaded.
        if (update != nullptr && update->isEnabled()) {
            box.reset();
        }
        if (update == nullptr || !update->isEnabled() || !QTest::qWaitForWindowExposed(&window)) {
            std::fprintf(stderr, "the image did not load: %s\n",
                         box ? qPrintable(box->text) : "no update button or window");
            window.done(0);
            return;
        }
        clicked = Clock::now();
        QTest::mouseClick(update, Qt::LeftButton);
        if (box && box->icon == QMessageBox::Information) {
            std::printf("%.3f\n", seconds);
            status = 0;
        } else {
            std::fprintf(stderr, "%s\n", box ? qPrintable(box->text) : "no box after the update");
        }
        window.done(0);
    });
    window.exec();
    return status;
}
