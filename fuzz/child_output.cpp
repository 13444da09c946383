// SPDX-License-Identifier: MIT
// What the parent of several ports reads from its children, fuzzed: any line of a
// child's stdout must read as an event, a record or neither, without fault; an event
// or a record written with counterctl's own JSON must read back to what was said; and
// a child's environment must hold its port once, whatever was there before. The same
// bytes as a child's stream, in pieces the input chooses, must cut into the same
// lines as when they come whole, none past its bound, none holding a line's end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ChildMessages.h"
#include "Commands.h"
#include "ManyPorts.h"
#include "Spawn.h"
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

    const ChildMessage message = ReadChildMessage(text);
    Check(!(message.event && message.record));
    if (message.event && message.event->kind == ChildEvent::Kind::kProgress) {
        Check(message.event->percent >= 0 && message.event->percent <= 100);
    }
    (void)ReadChildRecord(text);

    const std::string quoted = JsonString(text);
    const ChildRecord record =
        ReadChildRecord("{\"chip\": {\"name\": " + quoted + "}, \"result\": " + quoted + "}");
    Check(record.isObject);
    const std::uint32_t number = size > 4 ? static_cast<std::uint32_t>(data[0]) << 24 |
                                                data[1] << 16 | data[2] << 8 | data[3]
                                          : 0;
    for (const ChildEvent& said :
         {ChildEvent{ChildEvent::Kind::kNote, {}, 0, 0, 0, 0, text},
          ChildEvent{ChildEvent::Kind::kPhase, text, number, 0, 0, 0, text},
          ChildEvent{ChildEvent::Kind::kProgress,
                     {},
                     0,
                     static_cast<int>(number % 101),
                     number,
                     number,
                     text}}) {
        const ChildMessage read = ReadChildMessage(ChildEventLine(said));
        Check(read.event.has_value() && !read.record);
        Check(read.event->kind == said.kind && read.event->baud == said.baud &&
              read.event->percent == said.percent && read.event->done == said.done);
        if (IsUtf8(text)) {
            Check(read.event->line == text && read.event->phase == said.phase);
        }
    }
    if (IsUtf8(text)) {
        Check(record.chip == text && record.result == text);
    }

    // The input as an environment of NUL-separated entries, its first entry's name set.
    std::vector<std::string> environment;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
            environment.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::string name = environment.front().substr(0, environment.front().find('=', 1));
    if (!name.empty()) {
        for (const bool ignoreCase : {false, true}) {
            const std::vector<std::string> child =
                EnvironmentWith(environment, {{name, "/dev/ttyUSB0"}}, ignoreCase);
            Check(!child.empty() && child.back() == name + "=/dev/ttyUSB0");
            Check(child.size() <= environment.size() + 1);
        }
    }
    return 0;
}
