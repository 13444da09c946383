// SPDX-License-Identifier: MIT
// A bench for the ISP tests: a simulated chip on a virtual line whose flash starts as
// the test says, the host's frames counted by command as they go out, and a whole
// update followed to its end value.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "ChipModels.h"
#include "IspSession.h"
#include "IspUpdate.h"
#include "TestSupport.h"
#include "VirtualLine.h"

namespace counter::isp::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kTarget = 2;  // MG82FE216 in the chip table

// Fills n bytes from their index alone, so two calls with the same n give equal images and a test
// can rebuild what it expects.
inline Bytes Pattern(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // i * 13 repeats every 256 bytes in the low byte, so i / 512 is added to make neighbouring
        // 512-byte blocks differ; without it, a block written at the wrong place could go unseen.
        // Byte 0 is 0x3A, byte 1 is 0x0D ^ 0x3A = 0x37, and byte 512 is 0x01 ^ 0x3A = 0x3B.
        bytes[i] = static_cast<std::uint8_t>((i * 13 + i / 512) ^ 0x3A);
    }
    return bytes;
}

// The host's frames by command, read off what it writes.
struct HostFrames {
    std::map<std::uint8_t, int> counts;
    int Of(Command command) const {
        // Uses find and not operator[], which would insert an entry and is not available on a
        // const map; a command never sent counts as 0.
        const auto it = counts.find(static_cast<std::uint8_t>(command));
        return it == counts.end() ? 0 : it->second;
    }
};

// Forwards every call to the inner transport and looks only at what is written. It keeps a
// reference to the counts, so their owner must outlive the port.
class CountingPort final : public link::Transport {
  public:
    CountingPort(std::unique_ptr<link::Transport> inner, HostFrames& frames)
        : inner_(std::move(inner)), frames_(frames) {}
    link::LinkStatus SetLineRate(std::uint32_t baud) override { return inner_->SetLineRate(baud); }
    link::LinkStatus Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                          std::size_t& got) override {
        return inner_->Read(buffer, timeout, got);
    }
    link::LinkStatus Write(std::span<const std::uint8_t> bytes,
                           std::chrono::milliseconds timeout) override {
        // The parser is a member, so a frame split over several writes is still counted, once its
        // last byte is pushed. Counting comes before the inner write and does not depend on its
        // status.
        for (const std::uint8_t b : bytes) {
            parser_.Push(b);
        }
        while (const auto frame = parser_.Next()) {
            ++frames_.counts[frame->command];
        }
        return inner_->Write(bytes, timeout);
    }
    link::LinkStatus DiscardInput() override { return inner_->DiscardInput(); }
    std::string Describe() const override { return inner_->Describe(); }

  private:
    std::unique_ptr<link::Transport> inner_;
    HostFrames& frames_;
    FrameParser parser_{FrameKind::Command, 0xFFFF};
};

// A chip whose flash starts as `flash` (when given) and whose faults are `faults`.
struct Bench {
    explicit Bench(std::string_view faults = {}, const Bytes& flash = {}) {
        sim::BootloaderOptions options;
        const auto parsed = sim::ParseBootloaderFaults(faults);
        EXPECT_TRUE(parsed.Ok()) << parsed.error;
        options.faults = parsed.faults;
        // The flash file must be complete before the line is made, because options, with the path
        // in it, is moved into VirtualLine. An empty flash leaves flashPath unset.
        if (!flash.empty()) {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(flash.data()),
                      static_cast<std::streamsize>(flash.size()));
            options.flashPath = path.string();
        }
        line = std::make_unique<VirtualLine>(std::move(options));
        env = line->Environment();
        const auto open = env.open;
        // The opener is captured as a copy; calling env.open here instead would call this wrapper
        // again without end. The capture of this ties env to the bench's address. Counts add up
        // over repeated opens.
        env.open = [open, this] {
            link::OpenResult opened = open();
            opened.transport = std::make_unique<CountingPort>(std::move(opened.transport), frames);
            return opened;
        };
    }
    Bytes Flash() {
        return line->WithChip([](const sim::Bootloader& chip) {
            return Bytes(chip.Flash().begin(), chip.Flash().end());
        });
    }
    // The request points into image without copying it, so image must outlive every use of the
    // request. status stays null from the value initialisation; Update sets it.
    IspRequest Request(const Bytes& image, std::uint32_t baud = 57600) const {
        IspRequest request{};
        request.baudRate = baud;
        request.chipIndex = kTarget;
        request.length = static_cast<std::uint32_t>(image.size());
        request.data = image.data();
        return request;
    }
    // A whole update, followed to its end value.
    std::uint8_t Update(const Bytes& image, std::uint32_t baud = 57600) {
        IspRequest request = Request(image, baud);
        std::uint8_t cell = 0;
        request.status = &cell;
        const std::uint8_t result = StartUpdate(&request, env);
        if (result != 0) {
            return result;
        }
        // The cell is read through atomic_ref because the update may write it from another thread
        // while this one polls.
        const auto load = [&cell] { return std::atomic_ref<std::uint8_t>(cell).load(); };
        counter::test::WaitFor(
            [&] {
                return load() == UARTISP_STATUS_DONE || load() == UARTISP_STATUS_TIMEOUT ||
                       load() == UARTISP_STATUS_PROGRAM_FAILED;
            },
            std::chrono::seconds(60));
        // A refused start has already returned its own code above. After a wait that runs out,
        // this is whatever the cell holds at that moment, which need not be an end value.
        return load();
    }

    // Declaration order matters: path is built from dir, and since members are destroyed in
    // reverse, line is gone before the folder that holds its flash file.
    const counter::test::TempDir dir{"isp-bench"};
    const std::filesystem::path path = dir / "flash.bin";
    std::unique_ptr<VirtualLine> line;
    UpdateEnvironment env;
    HostFrames frames;
};

inline Bytes Erased(std::size_t n = kChipModels[kTarget].capacity) {
    return Bytes(n, 0xFF);
}

}  // namespace counter::isp::test
