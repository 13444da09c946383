#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the 31 interface texts in their stored form: one file per resource id
# (133..163), UTF-16LE code units followed by one U+0000, no byte-order mark.
# Run it from this folder after changing a text; the files are committed.
import pathlib

TEXTS = [
    "智能点验钞机升级程序",
    "联机模式",
    "下载模式",
    "启动联机模式",
    "退出",
    "点钞张数：",
    "面        额：",
    "合计金额累计：",
    "张",
    "元",
    "进入下载模式",
    "取消",
    "型号：",
    "序号：",
    "程序版本号：",
    "载入文件",
    "更新目标芯片",
    "预置：",
    "校验和：",
    "目标芯片不存在 !\r\n请上电或更改\"侦测速率\" !",
    "读取目标芯片讯息错误 !",
    "型号选择错误 !",
    "波特率过高 !",
    "时间溢出 !",
    "擦除芯片失败 !",
    "烧录失败 !",
    "成功 !",
    "更新中",
    "停止",
    "MA101联结错误 !",
    "MA101设置模式错误 !",
]

assert len(TEXTS) == 31
assert len(TEXTS[6]) == 11 and len(TEXTS[19]) == 25
here = pathlib.Path(__file__).resolve().parent
for i, text in enumerate(TEXTS):
    (here / f"{133 + i}.scstring").write_bytes(text.encode("utf-16-le") + b"\0\0")
