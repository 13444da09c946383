// SPDX-License-Identifier: MIT
// The Qt side the pages share: a table text reaches a widget code unit for code
// unit and in the interface's language, Qt's own texts follow that language, and a
// message handed to the seam reaches its hook whole instead of a box.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "MessageSeam.h"
#include "TextTable.h"
#include "UiLanguage.h"
#include "UiTexts.h"

namespace {

class GuiCommonTest : public QObject {
    Q_OBJECT

  private slots:
    // A message box and the file dialog speak the interface's language too: Qt's own
    // buttons are not the tool's texts, so they come from Qt's translations.
    void qtOwnTextsFollowTheInterfaceLanguage_data() {
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("ok");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("open");
        QTest::newRow("Chinese") << true << QStringLiteral("确定") << QStringLiteral("显示详情...")
                                 << QStringLiteral("打开(&O)");
        QTest::newRow("English") << false << QStringLiteral("OK")
                                 << QStringLiteral("Show Details...") << QStringLiteral("&Open");
    }
    void qtOwnTextsFollowTheInterfaceLanguage() {
        QFETCH(bool, chinese);
        QFETCH(QString, ok);
        QFETCH(QString, details);
        QFETCH(QString, open);
        const auto language = chinese ? counter::Language::Chinese : counter::Language::English;
        QVERIFY(counter::InstallQtTranslations(*QCoreApplication::instance(), language));
        QMessageBox box(QMessageBox::Critical, QStringLiteral("caption"), QStringLiteral("text"),
                        QMessageBox::Ok);
        box.setDetailedText(QStringLiteral("detail"));
        QStringList buttons;
        for (const QAbstractButton* button : box.findChildren<QAbstractButton*>()) {
            buttons << button->text();
        }
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        const auto* buttonBox = dialog.findChild<QDialogButtonBox*>();
        QVERIFY(buttonBox != nullptr);
        const QString openText = buttonBox->button(QDialogButtonBox::Open)->text();
        counter::InstallQtTranslations(*QCoreApplication::instance(), counter::Language::English);
        QVERIFY2(buttons.contains(ok), qPrintable(buttons.join(u'|')));
        QVERIFY2(buttons.contains(details), qPrintable(buttons.join(u'|')));
        QCOMPARE(openText, open);
    }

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
    // A page asks for an entry by its id and gets it in the interface's language.
    void tableTextsFollowTheInterfaceLanguage() {
        const QString chinese = counter::UiText(counter::TXT_ERR_TIMEOUT);
        counter::SetInterfaceLanguage(counter::Language::English);
        const QString english = counter::UiText(counter::TXT_ERR_TIMEOUT);
        const QString title = counter::UiText(counter::TXT_TITLE);
        counter::SetInterfaceLanguage(counter::Language::Chinese);
        QCOMPARE(chinese, counter::FromUtf16(counter::TextOf(counter::TXT_ERR_TIMEOUT)));
        QCOMPARE(english, counter::FromUtf16(counter::TextOf(counter::TXT_ERR_TIMEOUT,
                                                             counter::Language::English)));
        QCOMPARE(title, QStringLiteral("Banknote Counter Updater"));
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

    // Under a hook a question is seen like any message and answered by the test; a
    // hook without an answer says No, so an unprepared test writes nothing.
    void aHookedQuestionIsAnsweredByTheTestOrNo() {
        counter::MessageSeam seam(nullptr);
        QList<counter::PageMessage> seen;
        const counter::PageMessage question{QStringLiteral("caption"), QStringLiteral("write?"),
                                            QMessageBox::Question};
        seam.SetHook([&](const counter::PageMessage& m) { seen.append(m); });
        QVERIFY(!seam.Ask(question));
        seam.SetHook([&](const counter::PageMessage& m) { seen.append(m); },
                     [](const counter::PageMessage& m) { return m.text == "write?"; });
        QVERIFY(seam.Ask(question));
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[1].icon, QMessageBox::Question);
    }

    // The real box: the question's icon, text and caption, Yes and No alone, and No
    // for a key pressed without looking.
    void aQuestionIsAYesNoBoxThatKeysAnswerNo_data() {
        QTest::addColumn<int>("key");  // 0: a click on Yes
        QTest::addColumn<bool>("answer");
        QTest::newRow("Yes clicked") << 0 << true;
        QTest::newRow("Enter") << int{Qt::Key_Return} << false;
        QTest::newRow("Esc") << int{Qt::Key_Escape} << false;
    }
    void aQuestionIsAYesNoBoxThatKeysAnswerNo() {
        QFETCH(int, key);
        QFETCH(bool, answer);
        counter::MessageSeam seam(nullptr);
        QString caption;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !caption.isNull()) {
                return;
            }
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            if (key == 0) {
                box->button(QMessageBox::Yes)->click();
            } else {
                QTest::keyClick(box, static_cast<Qt::Key>(key));
            }
        });
        watch.start(5);
        const bool said = seam.Ask(
            {QStringLiteral("caption"), QStringLiteral("cut\r\nwrite?"), QMessageBox::Question});
        QCOMPARE(said, answer);
        QCOMPARE(caption, QStringLiteral("caption"));
        QCOMPARE(text, QStringLiteral("cut\nwrite?"));
        QCOMPARE(icon, QMessageBox::Question);
        QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::No);
    }
};

}  // namespace

QTEST_MAIN(GuiCommonTest)
#include "GuiCommonTest.moc"
