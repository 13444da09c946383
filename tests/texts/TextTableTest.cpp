// SPDX-License-Identifier: MIT
// The interface texts, code unit for code unit, as the build embeds them from their
// stored files, and the lookup by resource id.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ResourceTable.h"
#include "TestSupport.h"
#include "TextTable.h"

namespace counter {
namespace {

// Written out with escapes so a mis-encoded source file cannot hide a wrong text.
const char16_t* const kExpected[kTextCount] = {
    u"\u667A\u80FD\u70B9\u9A8C\u949E\u673A\u5347\u7EA7\u7A0B\u5E8F",  // 智能点验钞机升级程序
    u"\u8054\u673A\u6A21\u5F0F",                                      // 联机模式
    u"\u4E0B\u8F7D\u6A21\u5F0F",                                      // 下载模式
    u"\u542F\u52A8\u8054\u673A\u6A21\u5F0F",                          // 启动联机模式
    u"\u9000\u51FA",                                                  // 退出
    u"\u70B9\u949E\u5F20\u6570\uFF1A",                                // 点钞张数：
    u"\u9762        \u989D\uFF1A",                                    // 面        额：
    u"\u5408\u8BA1\u91D1\u989D\u7D2F\u8BA1\uFF1A",                    // 合计金额累计：
    u"\u5F20",                                                        // 张
    u"\u5143",                                                        // 元
    u"\u8FDB\u5165\u4E0B\u8F7D\u6A21\u5F0F",                          // 进入下载模式
    u"\u53D6\u6D88",                                                  // 取消
    u"\u578B\u53F7\uFF1A",                                            // 型号：
    u"\u5E8F\u53F7\uFF1A",                                            // 序号：
    u"\u7A0B\u5E8F\u7248\u672C\u53F7\uFF1A",                          // 程序版本号：
    u"\u8F7D\u5165\u6587\u4EF6",                                      // 载入文件
    u"\u66F4\u65B0\u76EE\u6807\u82AF\u7247",                          // 更新目标芯片
    u"\u9884\u7F6E\uFF1A",                                            // 预置：
    u"\u6821\u9A8C\u548C\uFF1A",                                      // 校验和：
    u"\u76EE\u6807\u82AF\u7247\u4E0D\u5B58\u5728 !\r\n\u8BF7\u4E0A\u7535\u6216\u66F4\u6539"
    u"\"\u4FA6\u6D4B\u901F\u7387\" !",
    u"\u8BFB\u53D6\u76EE\u6807\u82AF\u7247\u8BAF\u606F\u9519\u8BEF !",  // 读取目标芯片讯息错误 !
    u"\u578B\u53F7\u9009\u62E9\u9519\u8BEF !",                          // 型号选择错误 !
    u"\u6CE2\u7279\u7387\u8FC7\u9AD8 !",                                // 波特率过高 !
    u"\u65F6\u95F4\u6EA2\u51FA !",                                      // 时间溢出 !
    u"\u64E6\u9664\u82AF\u7247\u5931\u8D25 !",                          // 擦除芯片失败 !
    u"\u70E7\u5F55\u5931\u8D25 !",                                      // 烧录失败 !
    u"\u6210\u529F !",                                                  // 成功 !
    u"\u66F4\u65B0\u4E2D",                                              // 更新中
    u"\u505C\u6B62",                                                    // 停止
    u"MA101\u8054\u7ED3\u9519\u8BEF !",                                 // MA101联结错误 !
    u"MA101\u8BBE\u7F6E\u6A21\u5F0F\u9519\u8BEF !",                     // MA101设置模式错误 !
};

TEST(TextTable, EveryEntryMatchesCodeUnitForCodeUnit) {
    for (int i = 0; i < kTextCount; ++i) {
        SCOPED_TRACE("TextId " + std::to_string(i));
        ASSERT_NE(Texts()[static_cast<std::size_t>(i)], nullptr);
        EXPECT_EQ(TextOf(static_cast<TextId>(i)), std::u16string_view(kExpected[i]));
    }
    EXPECT_EQ(TextOf(TXT_DENOMINATION).size(), 11u);
    EXPECT_EQ(TextOf(TXT_ERR_NO_TARGET).size(), 25u);
    EXPECT_EQ(TextOf(TXT_TITLE), TextOf(static_cast<TextId>(0)));
    EXPECT_EQ(TextOf(TXT_ERR_BRIDGE_MODE), std::u16string_view(kExpected[30]));
}

// Nobody loads the table: the first readers, several threads at once, each find it whole.
TEST(TextTable, ReadyOnFirstUseFromAnyThread) {
    std::vector<std::thread> readers;
    std::vector<int> missing(8, 0);
    for (std::size_t t = 0; t < missing.size(); ++t) {
        readers.emplace_back([&missing, t] {
            for (int i = 0; i < kTextCount; ++i) {
                const std::u16string_view text = TextOf(static_cast<TextId>(i));
                missing[t] += text == std::u16string_view(kExpected[i]) ? 0 : 1;
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(missing, std::vector<int>(8, 0));
}

TEST(TextTable, EntriesPointIntoTheResourceDataInPlace) {
    for (int i = 0; i < kTextCount; ++i) {
        const ResourceEntry* entry = FindResource("SCSTRING", kFirstTextResourceId + i);
        ASSERT_NE(entry, nullptr) << "id " << kFirstTextResourceId + i;
        EXPECT_EQ(Texts()[static_cast<std::size_t>(i)], entry->data);
        EXPECT_EQ(entry->data[entry->units], u'\0');
    }
}

TEST(TextTable, LookupKnowsOnlyTheProgramsOwnIdsAndType) {
    EXPECT_EQ(LoadScString(132), nullptr);
    EXPECT_EQ(LoadScString(164), nullptr);
    EXPECT_EQ(FindResource("STRING", 133), nullptr);
    EXPECT_NE(LoadScString(133), nullptr);
}

// The stored form is the contract with the resource files: UTF-16LE, one U+0000, no
// byte-order mark. The build must have embedded exactly those bytes.
TEST(TextTable, StoredFilesAreUtf16LeWithOneTerminator) {
    for (int i = 0; i < kTextCount; ++i) {
        const int id = kFirstTextResourceId + i;
        const std::vector<std::uint8_t> bytes = test::ReadBytes(
            std::string(COUNTER_SOURCE_DIR) + "/res/texts/" + std::to_string(id) + ".scstring");
        ASSERT_FALSE(bytes.empty()) << id;
        const std::u16string_view expected(kExpected[i]);
        ASSERT_EQ(bytes.size(), (expected.size() + 1) * 2) << id;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const char16_t unit = static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
            EXPECT_EQ(unit, expected[k]) << "id " << id << " unit " << k;
        }
        EXPECT_EQ(bytes[bytes.size() - 2], 0);
        EXPECT_EQ(bytes[bytes.size() - 1], 0);
    }
}

TEST(TextTable, Utf8FormForTerminals) {
    EXPECT_EQ(ToUtf8(u"MA101\u8054"), "MA101\xE8\x81\x94");
    EXPECT_EQ(ToUtf8(u"\uFF1A"), "\xEF\xBC\x9A");
    EXPECT_EQ(ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace counter
