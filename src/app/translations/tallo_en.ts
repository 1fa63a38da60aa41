<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>tallo::app::AgentError</name>
    <message>
        <source>找不到 tallo-agent（未打包也未安装）。</source>
        <translation>Can&apos;t find tallo-agent: it isn&apos;t bundled with the app or installed.</translation>
    </message>
    <message>
        <source>这台电脑还没连上局域网，无法生成二维码。请先把它连到 Wi‑Fi（和手机同一个网络），再点「重新生成二维码」。</source>
        <extracomment>The button named at the end is the pairing panel&apos;s &quot;重新生成二维码&quot; button; name it as that button is translated. Keep the non-breaking hyphen (U+2011) in &quot;Wi‑Fi&quot;.</extracomment>
        <translation>This computer isn&apos;t on a local network, so no QR code can be made. Connect it to Wi‑Fi (the same network as your phone), then click &quot;New QR Code&quot;.</translation>
    </message>
    <message>
        <source>tallo-agent %1 失败：%2</source>
        <extracomment>%1 is the agent command (e.g. &quot;pair --emit&quot;), %2 what the agent wrote to its standard error.</extracomment>
        <translation>tallo-agent %1 failed: %2</translation>
    </message>
</context>
<context>
    <name>tallo::app::AgentService</name>
    <message>
        <source>%1 %2 失败：%3</source>
        <extracomment>%1 is a file step (&quot;Creating the folder&quot;, &quot;Reading&quot;, ...), %2 the path, %3 the reason the system gave.</extracomment>
        <translation>%1 %2 failed: %3</translation>
    </message>
    <message>
        <source>无法启动 %1：%2</source>
        <extracomment>%1 is the program&apos;s path, %2 the reason the system gave.</extracomment>
        <translation>Can&apos;t start %1: %2</translation>
    </message>
    <message>
        <source>创建目录</source>
        <extracomment>The file steps (创建目录, 读取, 写入, 删除, 安装) start the sentence &quot;&lt;step&gt; &lt;path&gt; failed: &lt;reason&gt;&quot;.</extracomment>
        <translation>Creating the folder</translation>
    </message>
    <message>
        <source>读取</source>
        <translation>Reading</translation>
    </message>
    <message>
        <source>写入</source>
        <translation>Writing</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Removing</translation>
    </message>
    <message>
        <source>无法删除目录</source>
        <translation>The folder can&apos;t be removed</translation>
    </message>
    <message>
        <source>安装</source>
        <translation>Installing</translation>
    </message>
</context>
<context>
    <name>tallo::app::ContentView</name>
    <message>
        <source>Tallo 控制面板</source>
        <translation>Tallo Control Panel</translation>
    </message>
    <message>
        <source>把这台电脑接入 Tallo</source>
        <translation>Connect this computer to Tallo</translation>
    </message>
    <message>
        <source>安装会做两件事，都在你自己的电脑上：</source>
        <translation>Installing does two things, both on your own computer:</translation>
    </message>
    <message>
        <source>给本机 AI 工具加 Tallo hook（Claude Code；检测到 Codex 时也会接入），用来感知忙 / 等待 / 完成。</source>
        <translation>Adds Tallo hooks to the AI tools on this computer (Claude Code, and Codex when it&apos;s found) to tell when they&apos;re busy, waiting or done.</translation>
    </message>
    <message>
        <source>装一个登录时自启的后台助手，把状态发到你的手机。</source>
        <translation>Installs a background service that starts when you log in and sends the status to your phone.</translation>
    </message>
    <message>
        <source>不采集你的代码或对话，只发状态。Codex 接入后需在 Codex 的 /hooks 里确认信任。随时可在这里卸载。</source>
        <translation>Your code and conversations are never collected, only the status. Once Codex is connected, confirm that you trust the hooks in Codex&apos;s /hooks. You can uninstall here at any time.</translation>
    </message>
    <message>
        <source>安装并接入</source>
        <translation>Install and Connect</translation>
    </message>
    <message>
        <source>卸载</source>
        <translation>Uninstall</translation>
    </message>
    <message>
        <source>工具接入</source>
        <translation>AI Tools</translation>
    </message>
    <message>
        <source>已接入</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>正在安装…</source>
        <translation>Installing…</translation>
    </message>
    <message>
        <source>正在卸载…</source>
        <translation>Uninstalling…</translation>
    </message>
    <message>
        <source>正在重启助手…</source>
        <translation>Restarting the background service…</translation>
    </message>
    <message>
        <source>正在修复桌面助手…</source>
        <translation>Repairing the background service…</translation>
    </message>
    <message>
        <source>正在重新接入 Codex…</source>
        <translation>Reconnecting Codex…</translation>
    </message>
    <message>
        <source>卸载 Tallo 桌面助手？</source>
        <translation>Uninstall the Tallo background service?</translation>
    </message>
    <message>
        <source>将移除 Tallo 的桌面 hook、停止并删除后台助手、清除配对密钥。手机端的状态会随之停更。</source>
        <translation>This removes Tallo&apos;s hooks from this computer, stops and deletes the background service and erases the pairing key. Your phone stops getting status updates.</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>桌面助手运行中</source>
        <translation>Background service running</translation>
    </message>
    <message>
        <source>已安装，但未在运行</source>
        <translation>Installed, but not running</translation>
    </message>
</context>
<context>
    <name>tallo::app::NotRunningRecovery</name>
    <message>
        <source>后台助手没在运行，手机会收不到状态。</source>
        <translation>The background service isn&apos;t running, so your phone gets no status updates.</translation>
    </message>
    <message>
        <source>重启助手</source>
        <translation>Restart Background Service</translation>
    </message>
    <message>
        <source>重启后助手仍未运行。多半是配对已损坏——请点下方「卸载」，然后重新安装并配对。</source>
        <extracomment>「卸载」 names the window&apos;s uninstall button; name it as that button is translated.</extracomment>
        <translation>The background service still isn&apos;t running after the restart. The pairing is probably damaged: click &quot;Uninstall&quot;, then install and pair again.</translation>
    </message>
    <message>
        <source>再试一次重启</source>
        <translation>Restart Again</translation>
    </message>
</context>
<context>
    <name>tallo::app::PairingSection</name>
    <message>
        <source>用手机打开 Tallo →「扫码配对」，扫下面的二维码完成配对。</source>
        <extracomment>「扫码配对」 is the phone app&apos;s pairing button; name it as the phone app does.</extracomment>
        <translation>On your phone, open Tallo → &quot;Scan to Pair&quot; and scan this code.</translation>
    </message>
    <message>
        <source>二维码已过期，请刷新</source>
        <translation>This QR code has expired.</translation>
    </message>
    <message>
        <source>重新生成二维码</source>
        <translation>New QR Code</translation>
    </message>
    <message>
        <source>二维码含配对密钥，别截图外发；约 3 分钟后过期。</source>
        <translation>The QR code holds your pairing key, so don&apos;t share screenshots of it. It expires in about 3 minutes.</translation>
    </message>
</context>
<context>
    <name>tallo::app::QRCodeView</name>
    <message>
        <source>二维码生成失败</source>
        <translation>Couldn&apos;t make the QR code</translation>
    </message>
</context>
<context>
    <name>tallo::app::ToolRow</name>
    <message>
        <source>Tallo 的 hook 没有完整写入 Claude Code，状态无法上报。</source>
        <translation>Some of Tallo&apos;s hooks are missing from Claude Code, so its status can&apos;t be reported.</translation>
    </message>
    <message>
        <source>重新接入 Claude</source>
        <translation>Reconnect Claude</translation>
    </message>
    <message>
        <source>Tallo 的 hook 没有完整写入 Codex，状态无法上报。</source>
        <translation>Some of Tallo&apos;s hooks are missing from Codex, so its status can&apos;t be reported.</translation>
    </message>
    <message>
        <source>重新接入 Codex</source>
        <translation>Reconnect Codex</translation>
    </message>
    <message>
        <source>Tallo 桌面助手组件不可用，无法检查接入。</source>
        <translation>Tallo&apos;s background service can&apos;t be used, so the connection can&apos;t be checked.</translation>
    </message>
    <message>
        <source>修复桌面助手</source>
        <translation>Repair Background Service</translation>
    </message>
    <message>
        <source>读取接入配置失败，文件可能不可读或损坏。</source>
        <translation>Couldn&apos;t read the connection settings. The file may be unreadable or damaged.</translation>
    </message>
    <message>
        <source>重新检查</source>
        <translation>Check Again</translation>
    </message>
    <message>
        <source>未检测到</source>
        <translation>Not found</translation>
    </message>
    <message>
        <source>未信任</source>
        <translation>Not trusted</translation>
    </message>
    <message>
        <source>接入不全</source>
        <translation>Incomplete</translation>
    </message>
    <message>
        <source>组件异常</source>
        <translation>Service error</translation>
    </message>
    <message>
        <source>无法检查</source>
        <translation>Can&apos;t check</translation>
    </message>
    <message>
        <source>这台电脑上还没检测到 %1。安装并使用后，Tallo 会自动接入。</source>
        <extracomment>%1 is the AI tool&apos;s name (Claude Code, Codex).</extracomment>
        <translation>%1 wasn&apos;t found on this computer. Once you install and use it, Tallo connects to it automatically.</translation>
    </message>
    <message>
        <source>Tallo 已接入 %1，但 %1 默认不运行未信任的 hook。请信任 Tallo：终端版运行 /hooks 确认信任；客户端版可直接对话让它「信任 Tallo 的 hooks」。信任后回到本窗口会自动更新。</source>
        <extracomment>%1 is the AI tool&apos;s name (Codex). &quot;/hooks&quot; is the tool&apos;s own command and stays as it is.</extracomment>
        <translation>Tallo is connected to %1, but %1 doesn&apos;t run hooks it doesn&apos;t trust. Trust Tallo: in the terminal version, run /hooks and confirm; in the desktop app, just ask it to &quot;trust Tallo&apos;s hooks&quot;. This window updates when you come back to it.</translation>
    </message>
</context>
</TS>
