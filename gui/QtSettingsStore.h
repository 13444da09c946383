// SPDX-License-Identifier: MIT
// The Qt tool's settings store: an INI file through QSettings at an explicit path,
// never Qt's own choice of place, so both tools and the user know where it is. A file
// that does not parse reads as empty; the first write moves it aside to
// "settings.ini.bad" (QSettings would never write over it) and starts a fresh one.
#pragma once

#include <QSettings>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "UserSettings.h"

namespace counter {

class QtSettingsStore final : public SettingsStore {
  public:
    explicit QtSettingsStore(const QString& file);

    std::optional<std::string> Get(std::string_view key) const override;
    bool Set(std::string_view key, std::string_view value) override;

  private:
    QString file_;
    std::unique_ptr<QSettings> settings_;
};

// The user's own file, from the environment; empty when there is nowhere to keep it.
QString UserSettingsFile();

}  // namespace counter
