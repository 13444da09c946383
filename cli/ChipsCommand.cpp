// SPDX-License-Identifier: MIT
// counterctl chips: the ISP library's chip table, with the target chip marked.
#include "ChipsCommand.h"

#include <string>

#include "ChipCalls.h"
#include "ChipUpdate.h"
#include "Json.h"

namespace counter::cli {

// Lists each entry of the library's table under its index. The target is told by that index and
// not by its name, so two entries with one name cannot both be marked.
void Chips(const ChipsOptions& options) {
    IspLibrary& isp = UartIspLibrary();
    ChipInfo* table = nullptr;
    const std::uint32_t count = isp.GetChipInfo(&table);
    // Settled before anything is written, so an exit here leaves stdout empty in both forms.
    const TargetChoice target = ChooseTargetOrExit(isp);
    if (options.json) {
        Json chips = Json::array();
        for (std::uint32_t i = 0; i < count; ++i) {
            chips.push_back({{"index", i},
                             {"name", table[i].name != nullptr ? table[i].name : ""},
                             {"capacity", table[i].capacity},
                             {"target", i == target.chipIndex}});
        }
        WriteOut(JsonText(chips) + '\n');
        return;
    }
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A null name is shown as empty, because a std::string cannot be built from a null
        // pointer.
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
