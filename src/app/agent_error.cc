#include "app/agent_error.h"

namespace tallo::app {
AgentError AgentError::command(QString label, QString stdErr) {
  return AgentError(Kind::Command, std::move(label), std::move(stdErr));
}

AgentError AgentError::notFound() { return AgentError(Kind::NotFound, {}, {}); }

AgentError AgentError::system(QString description) {
  return AgentError(Kind::System, {}, std::move(description));
}

QString AgentError::errorDescription() const {
  switch (m_kind) {
    case Kind::NotFound: return tr("找不到 tallo-agent（未打包也未安装）。");
    case Kind::Command:
      // Surrounding white space and line ends go; inner line breaks stay.
      return friendly(m_label, m_detail.trimmed());
    case Kind::System: return m_detail;
  }
  return m_detail;
}

QString AgentError::friendly(const QString& label, const QString& stdErr) {
  if (stdErr.contains(QLatin1String("non-loopback"))) {
    // The hyphen in "Wi‑Fi" is U+2011, which never breaks a line; written as the character
    // itself because lupdate reads no \u escapes.
    //: The button named at the end is the pairing panel's "重新生成二维码" button; name it as
    //: that button is translated. Keep the non-breaking hyphen (U+2011) in "Wi‑Fi".
    return tr(
        "这台电脑还没连上局域网，无法生成二维码。请先把它连到 Wi‑Fi（和手机同一个网络），"
        "再点「重新生成二维码」。");
  }
  //: %1 is the agent command (e.g. "pair --emit"), %2 what the agent wrote to its standard error.
  return tr("tallo-agent %1 失败：%2").arg(label, stdErr);
}

}  // namespace tallo::app
