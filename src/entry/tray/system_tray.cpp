#include "entry/tray/system_tray.hpp"

#include "app/entry_ports/entry_ports.hpp"
#include "entry/tray/appindicator_platform.hpp"
#include "entry/tray/xdg_opener.hpp"
#include "platform/service_control/service_control.hpp"

namespace lumora::entry::tray {

namespace sc = platform::service_control;

ServiceCommands SystemServiceCommands(boost::asio::io_context& io) {
  return ServiceCommands{
      .privileged =
          [&io](std::string_view action) {
            return app::entry_ports::tray::PrivilegedServiceCommand(io, action);
          },
      .install = [] { return sc::InstallService(); },
      .uninstall = [] { return sc::UninstallService(); },
      .stop = [] { return sc::StopService(); },
  };
}

Status RunSystemTray(TraySource& source, dispatch::ProcessValues& values, boost::asio::io_context& io,
                     SystemTrayOptions options) {
  AppIndicatorPlatform platform{std::string(kIndicatorId)};
  XdgOpener opener;
  Tray tray(platform, opener, source, SystemServiceCommands(io),
            TrayConfig{
                .applicationName = values.applicationData.config.Name,
                .applicationDescription = values.applicationData.config.Description,
                // The cloud service's web application (a build setting).
                .cloudWebAddress = app::entry_ports::tray::CloudWebOrigin(),
                .webServerEnabled = options.webServerEnabled,
                .localUIURL = std::move(options.localUIURL),
                .fromService = values.fromService,
                .serviceInstalled = [&values] { return values.serviceInstalled; },
                .setServiceInstalled = [&values](bool installed) { values.serviceInstalled = installed; },
                .exit = [&values] { dispatch::CloseStop(values); },
                .stop = values.stopChan.Token(),
            });
  return RunTray(platform, tray, values.stopChan.Token());
}

}  // namespace lumora::entry::tray
