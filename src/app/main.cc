// Tallo: the desktop control app. Runs tallo-agent as a child process to install, check,
// repair, pair and remove; see content_view.h for the window.
//
// Options: --agent <path> uses that agent program in place of the copy shipped with the app;
// --help and --version (their texts also make the manual page tallo(1)).
// The home directory is the one in HOME.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <memory>

#include "app/agent_service.h"
#include "app/clock.h"
#include "app/content_view.h"
#include "app/language.h"
#include "app/process_runner.h"
#include "app/service_config.h"
#include "app/style.h"
#include "version.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tallo"));
  QApplication::setApplicationVersion(QStringLiteral(TALLO_VERSION));
  QApplication::setOrganizationDomain(QStringLiteral("vask.com"));
  QApplication::setWindowIcon(QIcon(tallo::app::style::symbolResource(QStringLiteral("app"))));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.vask.Tallo"));
  // Installed before any widget exists, so every text is made in the system's language.
  const tallo::app::AppTranslation translation(tallo::app::systemLanguage());
  if (!translation.isLoaded()) {
    qWarning("Tallo: the English translation is missing from the app; showing the Chinese texts");
  }

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Tallo desktop control app"));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption agentOption(
      QStringLiteral("agent"), QStringLiteral("Use this tallo-agent instead of the shipped copy."),
      QStringLiteral("path"));
  parser.addOption(agentOption);
  parser.process(app);

  tallo::app::style::applyAppFont();
  auto config = tallo::app::ServiceConfig::fromEnvironment(QApplication::applicationDirPath(),
                                                           parser.value(agentOption));
  auto service = std::make_shared<const tallo::app::AgentService>(
      std::move(config), std::make_shared<const tallo::app::QProcessRunner>());
  tallo::app::ContentView window(service, std::make_shared<const tallo::app::SystemClock>(),
                                 std::make_unique<tallo::app::TimerTicker>());
  window.show();
  return QApplication::exec();
}
