// SPDX-License-Identifier: MIT
// The bridge library's calls over a transport the test plays: a port whose every
// answer is chosen, so a vanish reported by the line's setup or a buffer clear can be
// seen to stay, even where the port itself would later say it is open again.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "BridgeLinks.h"
#include "BridgeMini.h"

namespace {

using counter::link::LinkStatus;
using counter::link::StreamState;

// Answers as told; counts what it was asked, so a call that should not reach the
// port any more can be seen not to.
class PlayedPort final : public counter::link::Transport {
  public:
    LinkStatus rateAnswer = LinkStatus::Ok;
    LinkStatus discardAnswer = LinkStatus::Ok;
    int asked = 0;

    LinkStatus SetLineRate(std::uint32_t) override { return Ask(rateAnswer); }
    LinkStatus Read(std::span<std::uint8_t>, std::chrono::milliseconds, std::size_t& got) override {
        got = 0;
        return Ask(LinkStatus::Timeout);
    }
    LinkStatus Write(std::span<const std::uint8_t>, std::chrono::milliseconds) override {
        return Ask(LinkStatus::Ok);
    }
    LinkStatus DiscardInput() override { return Ask(discardAnswer); }
    StreamState State() override {
        ++asked;
        return StreamState::Open;
    }
    std::string Describe() const override { return "played"; }

  private:
    LinkStatus Ask(LinkStatus answer) {
        ++asked;
        return answer;
    }
};

constexpr std::array<std::uint8_t, 4> kMode = {0x01, 0x05, 0x00, 0x01};

// A port that says it has gone, to whichever call found it, is gone for every later
// call on the link, the stream state included; only the disconnect still works.
TEST(BridgeLinks, AVanishFoundByAnyCallMarksTheLinkGone) {
    struct Case {
        const char* call;
        std::function<void(PlayedPort&)> arrange;
        std::function<std::int32_t(LinkConfig&)> run;
    };
    const std::vector<Case> cases = {
        {"SetMode", [](PlayedPort&) {},
         [](LinkConfig& link) { return MA101_SetMode(&link, kMode.data(), 4); }},
        {"ClearDevBuffer", [](PlayedPort& port) { port.discardAnswer = LinkStatus::Vanished; },
         [](LinkConfig& link) { return MA101_ClearDevBuffer(&link); }},
    };
    for (const Case& c : cases) {
        auto owned = std::make_unique<PlayedPort>();
        PlayedPort& port = *owned;
        LinkConfig link{0x0E6A, 0x0103, 0, 0, 0};
        ASSERT_EQ(counter::bridge::ConnectOver(&link, std::move(owned)), MA101_OK) << c.call;
        // The connect has set the rate; from now on the port says it has gone.
        port.rateAnswer = LinkStatus::Vanished;
        c.arrange(port);
        EXPECT_EQ(c.run(link), MA101_ERR_VANISHED) << c.call;
        const int askedBefore = port.asked;
        port.rateAnswer = LinkStatus::Ok;
        port.discardAnswer = LinkStatus::Ok;
        EXPECT_EQ(MA101_GetStreamState(&link), MA101_ERR_VANISHED) << c.call;
        EXPECT_EQ(MA101_SetMode(&link, kMode.data(), 4), MA101_ERR_VANISHED) << c.call;
        EXPECT_EQ(MA101_ClearDevBuffer(&link), MA101_ERR_VANISHED) << c.call;
        std::uint8_t byte = 0;
        std::uint32_t count = 9;
        EXPECT_EQ(MA101_ReadData(&link, &byte, 1, &count), MA101_ERR_VANISHED) << c.call;
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(port.asked, askedBefore) << c.call << ": a gone port is not asked again";
        EXPECT_EQ(MA101_ClearBridgeBuffer(&link), MA101_OK) << c.call;
        EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK) << c.call;
    }
}

// Other failures of those calls leave the link open.
TEST(BridgeLinks, AFailureThatIsNoVanishLeavesTheLinkOpen) {
    auto owned = std::make_unique<PlayedPort>();
    PlayedPort& port = *owned;
    LinkConfig link{0x0E6A, 0x0103, 0, 0, 0};
    ASSERT_EQ(counter::bridge::ConnectOver(&link, std::move(owned)), MA101_OK);
    port.rateAnswer = LinkStatus::NotApplicable;
    port.discardAnswer = LinkStatus::Failed;
    EXPECT_EQ(MA101_SetMode(&link, kMode.data(), 4), MA101_ERR_NOT_SUPPORTED);
    EXPECT_EQ(MA101_ClearDevBuffer(&link), MA101_ERR_IO);
    EXPECT_EQ(MA101_GetStreamState(&link), MA101_OK);
    EXPECT_EQ(MA101_DisconnectBridge(&link), MA101_OK);
}

}  // namespace
