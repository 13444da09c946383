// SPDX-License-Identifier: MIT
// Prints the interface language the application would choose in this environment:
// "en" or "zh". The language test runs it with one environment per case.
#include <QCoreApplication>

#include <cstdio>

#include "UiLanguage.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool english = counter::ChooseInterfaceLanguage() == counter::Language::English;
    std::puts(english ? "en" : "zh");
    return 0;
}
