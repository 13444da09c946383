// SPDX-License-Identifier: MIT
// The child process of the start-up benchmark. `updater` runs the application's main
// window over the real libraries, `bare` an empty dialog of the same size; either way
// the process prints "painted" once the window's first paint has been handled, then
// closes the window and ends, so the parent times process start to first paint and
// reads the peak memory of the run.
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

#include "MainDialog.h"
#include "UpdaterApp.h"

namespace {

// Reports the first paint of the window it watches and then closes the window.
class FirstPaint : public QObject {
  public:
    explicit FirstPaint(QDialog& window) : window_(window) { window.installEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // After this paint the backing store is flushed to the platform; report
            // from the next turn of the event loop.
            QTimer::singleShot(0, &window_, [this] {
                std::puts("painted");
                std::fflush(stdout);
                window_.done(0);
            });
        }
        return false;
    }

  private:
    QDialog& window_;
    bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const bool bare = argc > 1 && std::strcmp(argv[1], "bare") == 0;
    if (bare) {
        QApplication app(argc, argv);
        QDialog window;
        window.setFixedSize(680, 484);
        FirstPaint watch(window);
        window.exec();
        return 0;
    }
    counter::UpdaterApp app(argc, argv);
    counter::MainDialog window(counter::RealLibraries());
    FirstPaint watch(window);
    window.exec();
    return 0;
}
