// SPDX-License-Identifier: MIT
// The desktop tools' order of links; see LinkChoice.h.
#include "LinkChoice.h"

#include <algorithm>

#include "PortNames.h"

namespace counter::link {

LinkChoice ChooseLink(std::optional<std::string_view> environment,
                      std::optional<std::string_view> remembered) {
    if (environment && !environment->empty()) {
        return {std::string(*environment), LinkSource::Environment, {}};
    }
    if (remembered && !remembered->empty() && *remembered != kAutomaticPort) {
        return {"serial:" + std::string(*remembered), LinkSource::Remembered,
                std::string(*remembered)};
    }
    return {std::string(kAutomaticPort), LinkSource::Automatic, {}};
}

std::vector<PortRow> PortRows(std::span<const ListedPort> listed,
                              std::optional<std::string_view> remembered) {
    std::vector<PortRow> rows{{std::string(kAutomaticPort), false, false}};
    for (const ListedPort& port : listed) {
        rows.push_back({port.path, port.bridge, false});
    }
    if (remembered && !remembered->empty() && *remembered != kAutomaticPort) {
        const std::string identity = PortIdentity("serial:" + std::string(*remembered));
        const bool listedNow = std::any_of(listed.begin(), listed.end(), [&](const ListedPort& p) {
            return PortIdentity("serial:" + p.path) == identity;
        });
        if (!listedNow) {
            rows.push_back({std::string(*remembered), false, true});
        }
    }
    return rows;
}

}  // namespace counter::link
