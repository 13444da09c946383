// SPDX-License-Identifier: MIT
// The settings store over QSettings.
#include "QtSettingsStore.h"

#include <QFile>

namespace counter {
namespace {

QString KeyOf(std::string_view key) {
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

}  // namespace

QtSettingsStore::QtSettingsStore(const QString& file)
    : file_(file), settings_(std::make_unique<QSettings>(file, QSettings::IniFormat)) {
    // QSettings parses lazily, and a fault shows only once its part of the file was
    // read; listing every key reads it all, so the status is known from here.
    (void)settings_->allKeys();
}

std::optional<std::string> QtSettingsStore::Get(std::string_view key) const {
    // A file that does not parse is read as empty rather than in part: a half-read
    // file could hand back a value from the middle of garbage.
    if (settings_->status() != QSettings::NoError) {
        return std::nullopt;
    }
    const QVariant value = settings_->value(KeyOf(key));
    if (!value.isValid() || value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

bool QtSettingsStore::Set(std::string_view key, std::string_view value) {
    if (settings_->status() == QSettings::FormatError) {
        // QSettings would write its own reading of the garbled file back, mixed with
        // the new value. The file is kept aside instead, one generation deep, for
        // whoever wants to see what broke it, and a fresh one takes the value. The old
        // object goes first: a second one on the same path would share its parsed
        // state.
        const QString aside = file_ + QStringLiteral(".bad");
        settings_.reset();
        QFile::remove(aside);
        const bool moved = QFile::rename(file_, aside);
        settings_ = std::make_unique<QSettings>(file_, QSettings::IniFormat);
        if (!moved) {
            return false;
        }
    }
    settings_->setValue(KeyOf(key),
                        QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}

QString UserSettingsFile() {
    const std::optional<std::filesystem::path> path =
        UserSettingsPath(SettingsPlatform::Posix, [](std::string_view name) {
            const QByteArray variable = qgetenv(std::string(name).c_str());
            return variable.isEmpty()
                       ? std::optional<std::filesystem::path>()
                       : std::optional<std::filesystem::path>(variable.toStdString());
        });
    return path ? QFile::decodeName(QByteArray::fromStdString(path->string())) : QString();
}

}  // namespace counter
