// SPDX-License-Identifier: MIT
// The Port dialog's texts; see PortTexts.h.
#include "PortTexts.h"

#include "BilingualTable.h"

namespace counter {
namespace {

// Holds each text as one constant row of id, Chinese and English, from which TextOf picks by id
// and language. Both languages of a row carry the same %1 and %2 marks, which come back unfilled,
// so the caller has to put the values in.
constexpr BilingualRows<PortText, kPortTextCount> kRows{{
    {PortText::MenuEntry, u"端口(&P)…", u"&Port…"},
    {PortText::Title, u"端口", u"Port"},
    {PortText::Automatic, u"自动（MA101 转换器）", u"Automatic (the bridge)"},
    {PortText::BridgeRow, u"%1（MA101 转换器）", u"%1 (the bridge)"},
    {PortText::MissingRow, u"%1（已不存在）", u"%1 (not present)"},
    {PortText::Refresh, u"刷新(&R)", u"&Refresh"},
    {PortText::EnvironmentWins,
     u"环境变量 COUNTER_LINK=%1 已设置，本次运行使用它；此处的选择仍会保存。",
     u"COUNTER_LINK=%1 is set and this run uses it; the choice here is still saved."},
    {PortText::LastUsed, u"上次使用的端口：%1", u"Last used: %1"},
    {PortText::NoneUsed, u"本次运行尚未使用端口。", u"No port used yet in this run."},
    {PortText::ListFailed, u"无法列出串口：%1", u"The serial ports could not be listed: %1"},
    {PortText::PortTried, u"尝试的端口：%1", u"Port tried: %1"},
    {PortText::NoBridge, u"没有串口带有 MA101 转换器的 USB 标识 %1。",
     u"No serial port has the bridge's USB id %1."},
    {PortText::SeveralBridges, u"%1 个串口带有 MA101 转换器的 USB 标识：%2。",
     u"%1 serial ports have the bridge's USB id: %2."},
    {PortText::ChooseInMenu, u"请在窗口菜单的“端口…”中选择端口。",
     u"Choose the port with the window menu's entry “Port…”."},
}};

// Checked while compiling, so a row out of place stops the build. The row count comes from the
// last enumerator, ChooseInMenu (13 + 1 = 14); a text added after it is not counted until
// kPortTextCount names it instead.
static_assert(RowsInIdOrder(kRows), "one row per text, in the order of PortText, both languages");

}  // namespace

std::u16string_view TextOf(PortText id, Language language) {
    return TextIn(kRows, id, language);
}

}  // namespace counter
