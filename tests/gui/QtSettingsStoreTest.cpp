// SPDX-License-Identifier: MIT
// The Qt tool's settings file as users have it: written and read again by the next
// run, and never a failure of the program when it is garbled, its folder is missing
// or it cannot be written.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <string>

#include "QtSettingsStore.h"
#include "UserSettings.h"

namespace counter::test {

class QtSettingsStoreTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { QVERIFY(dir_.isValid()); }

    void aValueOutlivesTheStoreAndItsFolderIsMade() {
        const QString file = dir_.filePath(QStringLiteral("config/counter-updater/settings.ini"));
        {
            QtSettingsStore store(file);
            QCOMPARE(store.Get(kLastFirmwareFolderKey), std::nullopt);
            QVERIFY(store.Set(kLastFirmwareFolderKey, "/home/tech/固件"));
            QVERIFY(store.Set("online/port", "/dev/ttyUSB0"));
        }
        QVERIFY(QFile::exists(file));
        const QtSettingsStore again(file);
        QCOMPARE(again.Get(kLastFirmwareFolderKey), std::optional<std::string>("/home/tech/固件"));
        QCOMPARE(again.Get("online/port"), std::optional<std::string>("/dev/ttyUSB0"));
    }

    void aGarbledFileReadsAsEmptyAndIsWrittenAfresh_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("binary bytes") << QByteArray("\x00\xFF\xFE[\x01\n=\x80", 8);
        QTest::newRow("an unclosed section") << QByteArray("[download\nlast-folder=/tmp\n");
        QTest::newRow("a line without a key") << QByteArray("[download]\n=/tmp\nlast-folder\n");
    }
    void aGarbledFileReadsAsEmptyAndIsWrittenAfresh() {
        QFETCH(QByteArray, content);
        const QString file = dir_.filePath(QStringLiteral("garbled.ini"));
        Write(file, content);
        {
            QtSettingsStore store(file);
            QCOMPARE(store.Get(kLastFirmwareFolderKey), std::nullopt);
            // The next load writes its folder all the same, and the next run reads it.
            QVERIFY(store.Set(kLastFirmwareFolderKey, "/firmware"));
            QCOMPARE(store.Get(kLastFirmwareFolderKey), std::optional<std::string>("/firmware"));
        }
        QCOMPARE(QtSettingsStore(file).Get(kLastFirmwareFolderKey),
                 std::optional<std::string>("/firmware"));
        // What was there is kept aside, not lost.
        QFile aside(file + QStringLiteral(".bad"));
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), content);
    }

    void aFileThatCannotBeWrittenOnlyForgets() {
        // A file stands where the folder should be, so nothing can be made under it,
        // whoever runs the test.
        const QString blocker = dir_.filePath(QStringLiteral("blocker"));
        Write(blocker, "not a folder");
        QtSettingsStore store(blocker + QStringLiteral("/settings.ini"));
        QCOMPARE(store.Get(kLastFirmwareFolderKey), std::nullopt);
        QVERIFY(!store.Set(kLastFirmwareFolderKey, "/firmware"));
        QVERIFY(!RememberFolderOf(store, kLastFirmwareFolderKey, "/firmware/A6_V12.bin"));
    }

    void anEmptyOrUnreadableFileIsNoValue() {
        const QString empty = dir_.filePath(QStringLiteral("empty.ini"));
        Write(empty, "");
        QCOMPARE(QtSettingsStore(empty).Get(kLastFirmwareFolderKey), std::nullopt);
        // A folder where the file should be cannot be read as one.
        QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("folder.ini")));
        QCOMPARE(QtSettingsStore(dir_.filePath(QStringLiteral("folder.ini")))
                     .Get(kLastFirmwareFolderKey),
                 std::nullopt);
    }

  private:
    static void Write(const QString& path, const QByteArray& content) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(content) != content.size()) {
            QTest::qFail("cannot write the fixture", __FILE__, __LINE__);
        }
    }

    QTemporaryDir dir_;
};

}  // namespace counter::test

QTEST_MAIN(counter::test::QtSettingsStoreTest)
#include "QtSettingsStoreTest.moc"
