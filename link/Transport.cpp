// SPDX-License-Identifier: MIT
// The connection string and the choice of transport.
#include <cstdlib>

#include "Transport.h"
#include "Transports.h"
#if defined(_WIN32)
#include "WindowsPorts.h"
#endif

namespace counter::link {

std::string_view LinkStatusName(LinkStatus status) {
    switch (status) {
        case LinkStatus::Ok:
            return "ok";
        case LinkStatus::NotFound:
            return "not found";
        case LinkStatus::AmbiguousDevice:
            return "more than one bridge";
        case LinkStatus::PermissionDenied:
            return "permission denied";
        case LinkStatus::Busy:
            return "busy";
        case LinkStatus::Vanished:
            return "vanished";
        case LinkStatus::Timeout:
            return "timeout";
        case LinkStatus::NotApplicable:
            return "not applicable";
        case LinkStatus::BadLinkString:
            return "bad connection string";
        case LinkStatus::BadArgument:
            return "not usable";
        case LinkStatus::Failed:
            return "failed";
    }
    return "unknown";
}

std::string PermissionAdvice(std::string_view path) {
    // The rule hands the port to the user at the seat only, so a login over SSH, a
    // cron job or a container needs the group instead; a rule installed while the
    // bridge was plugged in takes effect only at the next plug.
    return "permission denied opening " + std::string(path) + ". The package's udev rule " +
           std::string(kUdevRuleName) +
           " gives the bridge to the user logged in at the seat (TAG+=\"uaccess\") and names "
           "it " +
           std::string(kBridgeAlias) +
           ": if the rule is installed (in /usr/lib/udev/rules.d or /etc/udev/rules.d), unplug "
           "the bridge and plug it in again. Without a seat (SSH, cron, a container), join the "
           "'dialout' group instead: sudo usermod -aG dialout $USER, then log in again";
}

std::string LinkStringFromEnvironment() {
#if defined(_WIN32)
    // The wide environment, since the narrow one holds the ANSI code page's text.
    const wchar_t* wide = _wgetenv(L"COUNTER_LINK");
    const std::string linkString = wide == nullptr ? std::string() : Utf8FromWide(wide);
    return linkString.empty() ? std::string("auto") : linkString;
#else
    const char* linkString = std::getenv("COUNTER_LINK");
    return linkString == nullptr || *linkString == '\0' ? std::string("auto")
                                                        : std::string(linkString);
#endif
}

OpenResult OpenTransport(std::string_view linkString, std::uint16_t vendorId,
                         std::uint16_t productId) {
    const auto badLinkString = [&](std::string why) {
        return OpenResult{nullptr, LinkStatus::BadLinkString,
                          "COUNTER_LINK='" + std::string(linkString) + "': " + std::move(why) +
                              "; use auto, serial:PATH, sim, sim:OPTIONS or replay:FILE"};
    };
    // A setting of the simulator is not the link string's fault, so the detail does
    // not list the transports.
    const auto badSimSetting = [&](std::string why) {
        return OpenResult{nullptr, LinkStatus::BadLinkString,
                          "bad simulator setting for COUNTER_LINK='" + std::string(linkString) +
                              "': " + std::move(why)};
    };
    if (linkString.empty() || linkString == "auto") {
        return OpenAutoTransport(vendorId, productId);
    }
    if (linkString.starts_with("serial:")) {
        const std::string path(linkString.substr(7));
        if (path.empty()) {
            return badLinkString("serial: names no port");
        }
        return OpenSerialTransport(path);
    }
    if (linkString == "sim" || linkString.starts_with("sim:")) {
        sim::SimOptionsResult options = sim::SimOptionsFromEnvironment();
        if (options.Ok() && linkString.size() > 4) {
            options = sim::ParseSimOptions(linkString.substr(4), options.options);
        }
        if (!options.Ok()) {
            return badSimSetting(options.error);
        }
        return OpenSimTransport(options.options, sim::BootloaderOptionsFromEnvironment());
    }
    if (linkString.starts_with("replay:")) {
        const std::string path(linkString.substr(7));
        if (path.empty()) {
            return badLinkString("replay: names no file");
        }
        const std::optional<double> speed = sim::SimSpeedFromEnvironment();
        if (!speed) {
            return badSimSetting("COUNTER_SIM_SPEED must be a positive number up to 1000000");
        }
        return OpenReplayTransport(path, *speed);
    }
    return badLinkString("no such transport");
}

}  // namespace counter::link
