// SPDX-License-Identifier: MIT
// Placeholder bootloader: never wakes, so the simulated counter only shows its display.
#include "Bootloader.h"

namespace counter::sim {

struct Bootloader::Impl {
    BootloaderOptions options;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(16384, 0xFF);
};

Bootloader::Bootloader(BootloaderOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}
Bootloader::~Bootloader() = default;
void Bootloader::Receive(std::span<const std::uint8_t>, SimClock::time_point, std::uint32_t) {}
void Bootloader::Poll(SimClock::time_point, std::vector<std::uint8_t>&) {}
bool Bootloader::Active() const { return false; }
bool Bootloader::LinkDropped() const { return false; }
std::span<const std::uint8_t> Bootloader::Flash() const { return impl_->flash; }

}  // namespace counter::sim
