// SPDX-License-Identifier: MIT
// counterctl ports: the serial ports libserialport sees, one a line, the bridge's
// marked, so a user can tell which one to give to -p.
#include <libserialport.h>

#include <cstdio>
#include <string>

#include "LinkCommands.h"

namespace counter::cli {

void Ports() {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        char* message = sp_last_error_message();
        Error(std::string("cannot list the serial ports: ") +
              (message != nullptr ? message : "unknown error"));
        sp_free_error_message(message);
        Exit(kExitFailure);
    }
    std::string out;
    for (sp_port** port = ports; *port != nullptr; ++port) {
        const char* name = sp_get_port_name(*port);
        const char* description = sp_get_port_description(*port);
        std::string id = "-";
        bool bridge = false;
        int vid = 0;
        int pid = 0;
        if (sp_get_port_transport(*port) == SP_TRANSPORT_USB &&
            sp_get_port_usb_vid_pid(*port, &vid, &pid) == SP_OK) {
            char text[16];
            std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(vid) & 0xFFFFu,
                          static_cast<unsigned>(pid) & 0xFFFFu);
            id = text;
            bridge = vid == 0x0E6A && pid == 0x0103;
        }
        out += bridge ? "* " : "  ";
        out += name != nullptr ? name : "";
        out += '\t' + id + '\t' + (description != nullptr ? description : "") + '\n';
    }
    sp_free_port_list(ports);
    if (out.empty()) {
        Note("no serial ports found");
        return;
    }
    WriteOut(out);
}

}  // namespace counter::cli
