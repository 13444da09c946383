// SPDX-License-Identifier: MIT
// The desktop tools' order of links; see LinkChoice.h.
#include "LinkChoice.h"

#include <algorithm>

#include "BridgeId.h"
#include "HexDigits.h"
#include "PortNames.h"
#include "PortTexts.h"
#include "Unicode.h"

namespace counter::link {

// Picks the link from the environment value and the remembered port, then words that choice for
// the Port dialog and for failure messages. The source recorded in the choice steers the later
// functions: PortInUse and LinkFailureDetail count the listed bridges just for an automatic
// choice. The caller passes the port list in each time, and nothing is kept between calls, so the
// texts are only as fresh as that list.
LinkChoice ChooseLink(std::optional<std::string_view> environment,
                      std::optional<std::string_view> remembered) {
    if (environment && !environment->empty()) {
        return {std::string(*environment), LinkSource::Environment, {}};
    }
    // A remembered "auto" falls through, so its source becomes Automatic and the bridge count
    // applies to it later.
    if (remembered && !remembered->empty() && *remembered != kAutomaticPort) {
        return {"serial:" + std::string(*remembered), LinkSource::Remembered,
                std::string(*remembered)};
    }
    return {std::string(kAutomaticPort), LinkSource::Automatic, {}};
}

namespace {

std::string Filled(PortText id, Language language, std::string_view first,
                   std::string_view second = {}) {
    const std::string text = ToUtf8(TextOf(id, language));
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // One pass over the template: a "%1" inside an inserted port name is not expanded again,
        // and a "%" before anything but 1 or 2, or at the end, stays as text.
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
            out += text[i + 1] == '1' ? first : second;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> Bridges(std::span<const ListedPort> listed) {
    std::vector<std::string> paths;
    for (const ListedPort& port : listed) {
        if (port.bridge) {
            paths.push_back(port.path);
        }
    }
    return paths;
}

}  // namespace

std::string PortTextFilled(PortText id, Language language, std::string_view first,
                           std::string_view second) {
    return Filled(id, language, first, second);
}

std::string PortRowText(const PortRow& row, Language language) {
    // Tested first: the automatic row has neither flag set and would otherwise show the raw
    // "auto".
    if (row.port == kAutomaticPort) {
        return ToUtf8(TextOf(PortText::Automatic, language));
    }
    if (row.missing) {
        return Filled(PortText::MissingRow, language, row.port);
    }
    return row.bridge ? Filled(PortText::BridgeRow, language, row.port) : row.port;
}

std::string PortInUse(const LinkChoice& choice, std::span<const ListedPort> listed,
                      Language language) {
    if (choice.source == LinkSource::Remembered) {
        return choice.port;
    }
    if (choice.source == LinkSource::Environment) {
        // 7 is the length of "serial:", so "serial:/dev/ttyUSB0" gives "/dev/ttyUSB0".
        return choice.linkString.starts_with("serial:") ? choice.linkString.substr(7)
                                                        : choice.linkString;
    }
    const std::vector<std::string> bridges = Bridges(listed);
    return bridges.size() == 1 ? bridges.front() : ToUtf8(TextOf(PortText::Automatic, language));
}

std::string LinkFailureDetail(const LinkChoice& choice, std::span<const ListedPort> listed,
                              std::string_view libraryDetail, Language language) {
    std::string detail = Filled(PortText::PortTried, language, PortInUse(choice, listed, language));
    std::string why(libraryDetail);
    const std::vector<std::string> bridges = Bridges(listed);
    // With exactly one bridge the search succeeded, so libraryDetail stands. "auto" set in the
    // environment has the source Environment and keeps libraryDetail too.
    if (choice.source == LinkSource::Automatic && bridges.empty()) {
        why = Filled(PortText::NoBridge, language,
                     hex::Digits(kBridgeVendorId, 4) + ":" + hex::Digits(kBridgeProductId, 4));
    } else if (choice.source == LinkSource::Automatic && bridges.size() > 1) {
        std::string paths;
        for (const std::string& path : bridges) {
            paths += (paths.empty() ? "" : (language == Language::English ? ", " : "、")) + path;
        }
        why = Filled(PortText::SeveralBridges, language, std::to_string(bridges.size()), paths);
    }
    // An empty reason adds no blank line: the detail is then two lines, not three.
    if (!why.empty()) {
        detail += "\n" + why;
    }
    return detail + "\n" + ToUtf8(TextOf(PortText::ChooseInMenu, language));
}

std::vector<PortRow> PortRows(std::span<const ListedPort> listed,
                              std::optional<std::string_view> remembered) {
    std::vector<PortRow> rows{{std::string(kAutomaticPort), false, false}};
    for (const ListedPort& port : listed) {
        rows.push_back({port.path, port.bridge, false});
    }
    if (remembered && !remembered->empty() && *remembered != kAutomaticPort) {
        // Both sides get the "serial:" prefix because PortIdentity returns a string without it
        // unchanged; a symlink to a listed device would then look missing.
        const std::string identity = PortIdentity("serial:" + std::string(*remembered));
        const bool listedNow = std::any_of(listed.begin(), listed.end(), [&](const ListedPort& p) {
            return PortIdentity("serial:" + p.path) == identity;
        });
        if (!listedNow) {
            // The remembered spelling is kept as stored. The bridge flag stays false, since a port
            // that is not listed has no USB id to go by.
            rows.push_back({std::string(*remembered), false, true});
        }
    }
    return rows;
}

}  // namespace counter::link
