// SPDX-License-Identifier: MIT
// The Qt side the pages share: a table text reaches a widget code unit for code
// unit, and a message handed to the seam reaches its hook whole instead of a box.
#include <QTest>

#include "MessageSeam.h"
#include "TextTable.h"
#include "UiLanguage.h"
#include "UiTexts.h"

namespace {

class GuiCommonTest : public QObject {
    Q_OBJECT

  private slots:
    void tableTextsKeepEveryCodeUnit() {
        for (int i = 0; i < counter::kTextCount; ++i) {
            const auto id = static_cast<counter::TextId>(i);
            const std::u16string_view stored = counter::TextOf(id);
            const QString shown = counter::UiText(id);
            QCOMPARE(shown.size(), static_cast<qsizetype>(stored.size()));
            for (std::size_t k = 0; k < stored.size(); ++k)
                QCOMPARE(shown.at(static_cast<qsizetype>(k)).unicode(), stored[k]);
        }
    }

    // A core's message comes as the stored text; the page shows it in its language.
    void storedTextsShowInTheInterfaceLanguage() {
        const std::u16string_view stored =
            counter::TextOf(counter::TXT_ERR_TIMEOUT, counter::Language::Chinese);
        QCOMPARE(counter::InInterfaceLanguage(stored), counter::FromUtf16(stored));
        counter::SetInterfaceLanguage(counter::Language::English);
        const QString english = counter::InInterfaceLanguage(stored);
        const QString title = counter::UiText(counter::TXT_TITLE);
        const QString other = counter::InInterfaceLanguage(u"Error Code = 0x0005");
        counter::SetInterfaceLanguage(counter::Language::Chinese);
        QCOMPARE(english, counter::FromUtf16(counter::TextOf(counter::TXT_ERR_TIMEOUT,
                                                             counter::Language::English)));
        QCOMPARE(title, QStringLiteral("Banknote Counter Updater"));
        QCOMPARE(other, QStringLiteral("Error Code = 0x0005"));
    }

    void hookReceivesTheMessageInsteadOfABox() {
        counter::MessageSeam seam(nullptr);
        QList<counter::PageMessage> seen;
        seam.SetHook([&](const counter::PageMessage& m) { seen.append(m); });
        seam.Show({QStringLiteral("caption"), QStringLiteral("a\r\nb"), QMessageBox::Critical});
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].caption, QStringLiteral("caption"));
        QCOMPARE(seen[0].text, QStringLiteral("a\r\nb"));
        QCOMPARE(seen[0].icon, QMessageBox::Critical);
    }
};

}  // namespace

QTEST_MAIN(GuiCommonTest)
#include "GuiCommonTest.moc"
