// The service commands of the general page, each with the capability the
// server demands for it. Installing and removing the service, restarting
// and rebooting end the running runtime.

export const COMMANDS = [
  { type: 'installService', capability: 'runtime-service.manage', ends: true, show: (g) => g?.serviceExists !== true },
  { type: 'uninstallService', capability: 'runtime-service.manage', ends: true, show: (g) => g?.serviceExists !== false },
  { type: 'restart', capability: 'runtime-service.manage', ends: true, show: () => true },
  { type: 'reboot', capability: 'system.reboot', ends: true, danger: true, show: () => true },
  { type: 'generateCertificates', capability: 'runtime-service.manage', ends: false, show: () => true },
]

// The commands a caller may run, given the device's general status.
export function availableCommands(can, general) {
  return COMMANDS.filter((c) => can(c.capability) && c.show(general))
}

// Why a shown command cannot run in this build, as a catalogue key, or ''
// when it can: a runtime that reports `restartAvailable` false has nothing
// to restart it with, so the button is disabled with that reason instead of
// answering "Restart sent.".
export function unavailableReason(command, general) {
  if (command?.type === 'restart' && general?.restartAvailable === false) return 'general.unavailable.restart'
  return ''
}
