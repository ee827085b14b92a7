#include "entry/command_line/command_line.hpp"

namespace lumora::entry::command_line {
namespace {

std::string S(std::string_view v) { return std::string(v); }

bool DroppedAfterUpdate(std::string_view name) {
  return name == kOptUpdate || name == kOptUpdateChannel || name == kOptUpdateVersion;
}

}  // namespace

void RegisterOptions(FlagSet& flags, Options& o, bool remoteDesktop, bool service) {
  flags.Bool(&o.v, S(kOptVersion), false, S(kUsageVersion));
  flags.Bool(&o.d, S(kOptDebug), false, S(kUsageDebug));
  flags.Bool(&o.q, S(kOptQuiet), false, S(kUsageQuiet));
  flags.Bool(&o.r, S(kOptRegister), false, S(kUsageRegister));
  flags.Bool(&o.c, S(kOptConnections), true, S(kUsageConnections));
  flags.String(&o.p, S(kOptPassword), "", S(kUsagePassword));
  flags.Bool(&o.n, S(kOptVpn), true, S(kUsageVpn));
  flags.Bool(&o.e, S(kOptWebrtc), true, S(kUsageWebrtc));
  if (remoteDesktop) flags.Bool(&o.i, S(kOptInteraction), true, S(kUsageInteraction));
  if (service) {
    flags.Var(&o.service, S(kOptService), S(kUsageService));
    flags.String(&o.serviceActions, S(kOptServiceActions), "", S(kUsageServiceActions));
    flags.Bool(&o.fromService, S(kOptFromService), false, "");
    flags.Bool(&o.standalone, S(kOptStandalone), false, S(kUsageStandalone));
  }
  flags.Bool(&o.privilegedRpcServer, S(kOptPrivilegedRpcServer), false, "");
  flags.Bool(&o.w, S(kOptWebServer), true, S(kUsageWebServer));
  flags.Bool(&o.s, S(kOptSave), false, S(kUsageSave));
  flags.Bool(&o.u, S(kOptUpdate), false, S(kUsageUpdate));
  flags.String(&o.updateChannel, S(kOptUpdateChannel), "", S(kUsageUpdateChannel));
  flags.String(&o.updateVersion, S(kOptUpdateVersion), "", S(kUsageUpdateVersion));
  flags.Bool(&o.remoteDesktopOverlayHelper, S(kOptOverlayHelper), false, "");
  flags.Bool(&o.updateCompatibilityProbe, S(kOptCompatibilityProbe), false, S(kUsageCompatibilityProbe));
  flags.String(&o.updateGuard, S(kOptUpdateGuard), "", S(kUsageUpdateGuard));
  flags.Bool(&o.resetLocalAdmin, S(kOptResetLocalAdmin), false, S(kUsageResetLocalAdmin));
  flags.Bool(&o.showInitialAdminPassword, S(kOptShowInitialAdminPassword), false,
             S(kUsageShowInitialAdminPassword));
}

std::vector<std::string> argumentsAfterUpdate(const FlagSet& flags,
                                              const std::vector<std::string>& arguments) {
  if (arguments.empty()) return arguments;
  std::vector<std::string> out;
  out.reserve(arguments.size());
  out.push_back(arguments.front());

  std::size_t i = 1;
  for (; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--" || !arg.starts_with('-')) break;
    std::string_view body = arg;
    body.remove_prefix(1);
    if (body.starts_with('-')) body.remove_prefix(1);
    std::string_view name = body;
    const auto eq = body.find('=');
    const bool has_value = eq != std::string_view::npos;
    if (has_value) name = body.substr(0, eq);
    const Flag* flag = flags.Lookup(name);
    if (flag == nullptr) break;

    const bool dropped = DroppedAfterUpdate(name);
    if (!dropped) out.push_back(arg);
    if (!has_value && !flag->value->IsBool() && i + 1 < arguments.size()) {
      ++i;
      if (!dropped) out.push_back(arguments[i]);
    }
  }
  out.insert(out.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return out;
}

}  // namespace lumora::entry::command_line
