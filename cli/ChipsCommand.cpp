// SPDX-License-Identifier: MIT
// counterctl chips: the ISP library's chip table, with the target chip marked.
#include "ChipsCommand.h"

#include <string>

#include "ChipCalls.h"
#include "ChipUpdate.h"

namespace counter::cli {

void Chips(const ChipsOptions& options) {
    IspLibrary& isp = UartIspLibrary();
    ChipInfo* table = nullptr;
    const std::uint32_t count = isp.GetChipInfo(&table);
    const TargetChoice target = ChooseTargetOrExit(isp);
    std::string out;
    if (options.json) {
        out += '[';
        for (std::uint32_t i = 0; i < count; ++i) {
            const char* name = table[i].name != nullptr ? table[i].name : "";
            out += (i == 0 ? "" : ", ");
            out += "{\"index\": " + std::to_string(i) + ", \"name\": " + JsonString(name) +
                   ", \"capacity\": " + std::to_string(table[i].capacity) +
                   ", \"target\": " + (i == target.chipIndex ? "true" : "false") + "}";
        }
        out += "]\n";
        WriteOut(out);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* name = table[i].name != nullptr ? table[i].name : "";
        out += std::to_string(i) + " " + name + " " + std::to_string(table[i].capacity);
        if (i == target.chipIndex) {
            out += " *";
        }
        out += '\n';
    }
    WriteOut(out);
}

}  // namespace counter::cli
