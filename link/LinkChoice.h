// SPDX-License-Identifier: MIT
// Which link the desktop tools hand the libraries: COUNTER_LINK when the environment
// sets it, else the port the user chose in the tool's Port dialog, else the bridge
// found by its USB id. Written once, so both tools and their tests agree on the order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Language.h"
#include "PortTexts.h"

namespace counter::link {

// The remembered choice that means "the bridge, found by its USB id".
inline constexpr std::string_view kAutomaticPort = "auto";

enum class LinkSource { Environment, Remembered, Automatic };

struct LinkChoice {
    std::string linkString;  // as COUNTER_LINK takes it: "auto", "serial:PATH", ...
    LinkSource source = LinkSource::Automatic;
    std::string port;  // the remembered port when source is Remembered, else empty
};

// environment is COUNTER_LINK's value (nothing when unset; empty counts as unset, as
// the libraries read it); remembered is the stored port: a device path or COM name,
// kAutomaticPort, or nothing.
LinkChoice ChooseLink(std::optional<std::string_view> environment,
                      std::optional<std::string_view> remembered);

// A serial port as the system lists it, and whether it has the bridge's USB id.
struct ListedPort {
    std::string path;
    bool bridge = false;
};

// One row of the Port dialog: kAutomaticPort first, then every listed port in the
// system's order, then the remembered port when the system no longer lists it, so a
// choice that has gone is seen, not silently replaced.
struct PortRow {
    std::string port;
    bool bridge = false;
    bool missing = false;
};

// remembered is compared by PortIdentity, so a link that names a listed port is that
// port.
std::vector<PortRow> PortRows(std::span<const ListedPort> listed,
                              std::optional<std::string_view> remembered);

// A row as the dialog shows it (UTF-8): the automatic row's text, a port's name, or
// the name with the bridge's or the gone port's mark.
std::string PortRowText(const PortRow& row, Language language);

// A Port dialog text with %1 and %2 put in, in UTF-8.
std::string PortTextFilled(PortText id, Language language, std::string_view first,
                           std::string_view second = {});

// The port choice names, as the user knows it: the remembered port, the path of a
// serial: link in COUNTER_LINK (any other value as it is), or for "auto" the one
// listed bridge; "auto" without exactly one bridge gives the automatic row's text.
std::string PortInUse(const LinkChoice& choice, std::span<const ListedPort> listed,
                      Language language);

// A failed start's or update's detail (UTF-8), one line each: the port tried; why,
// which is libraryDetail, or for "auto" without exactly one bridge what the search
// found (the library's own text would send the user to COUNTER_LINK); and the menu
// entry that chooses another port.
std::string LinkFailureDetail(const LinkChoice& choice, std::span<const ListedPort> listed,
                              std::string_view libraryDetail, Language language);

}  // namespace counter::link
