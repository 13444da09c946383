// SPDX-License-Identifier: MIT
// What the parent of several ports reads from its children, fuzzed: any line of a
// child's stderr or stdout must read as a phase, a percentage or a note, or as a
// record or not, without fault; a record written with counterctl's own JSON strings
// must read back to the same chip and result; and any command line must rewrite to
// one that names the child's port and asks for its record. The same bytes as a
// child's stream, in pieces the input chooses, must cut into the same lines as when
// they come whole, none past its bound, none holding a line's end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "ManyPorts.h"
#include "Unicode.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t point = 0;
        const std::size_t length = counter::DecodeUtf8(text, i, point);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace counter::cli;
    const std::string text(reinterpret_cast<const char*>(data), size);

    // A small bound, so that short inputs reach it.
    constexpr std::size_t kBound = 16;
    std::vector<ChildLineAssembler::Line> whole;
    ChildLineAssembler once(kBound);
    once.Feed(text, whole);
    once.Finish(whole);
    std::vector<ChildLineAssembler::Line> pieces;
    ChildLineAssembler piecewise(kBound);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length =
            std::min<std::size_t>(text.size() - at, 1 + static_cast<unsigned char>(text[at]) % 23);
        piecewise.Feed(std::string_view(text).substr(at, length), pieces);
        at += length;
    }
    piecewise.Finish(pieces);
    Check(whole.size() == pieces.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        Check(whole[i].text == pieces[i].text && whole[i].cut == pieces[i].cut);
        Check(whole[i].text.size() <= kBound && whole[i].text.find('\n') == std::string::npos);
    }

    const ChildLine line = ReadChildLine(text);
    if (line.kind == ChildLine::Kind::kProgress) {
        Check(line.percent >= 0 && line.percent <= 100);
    }
    (void)ReadChildRecord(text);

    const std::string quoted = JsonString(text);
    const ChildRecord record =
        ReadChildRecord("{\"chip\": {\"name\": " + quoted + "}, \"result\": " + quoted + "}");
    Check(record.isObject);
    if (IsUtf8(text)) {
        Check(record.chip == text && record.result == text);
    }

    std::vector<std::string> arguments = {"counterctl"};
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
            arguments.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::vector<std::string> child = ChildArguments(arguments, "/dev/ttyUSB0");
    Check(!child.empty() && child.front() == "counterctl");
    Check(std::find(child.begin(), child.end(), "--port=/dev/ttyUSB0") != child.end());
    Check(std::find(child.begin(), child.end(), "--json") != child.end());
    return 0;
}
