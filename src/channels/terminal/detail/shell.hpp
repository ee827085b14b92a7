#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the terminal's shell is chosen and prepared; open to the component's
// tests.
namespace lumora::channels::terminal::detail {

// The shells tried when SHELL is not usable, in this order.
inline constexpr std::string_view kShellCandidates[] = {
    "/bin/bash",     "/usr/bin/bash", "/bin/zsh",    "/usr/bin/zsh", "/bin/fish",
    "/usr/bin/fish", "/bin/sh",       "/usr/bin/sh", "/bin/dash",    "/usr/bin/dash",
};
inline constexpr std::string_view kLastResortShell = "/bin/sh";
inline constexpr std::string_view kLoginShellsFile = "/etc/shells";

// Columns and rows after the defaults and clamps.
std::pair<std::uint16_t, std::uint16_t> size(std::uint16_t cols, std::uint16_t rows);

// The requested directory when it is an existing directory, else HOME when
// it is one, else this process's directory, else empty.
std::string initialWorkDir(const std::string& requested);

// The trimmed entries of the file, without empty and "#" lines; empty when it
// cannot be read.
std::vector<std::string> readLoginShells(const std::string& path);

// An absolute path, not named false or nologin, listed when `allowed` is not
// empty, naming an existing non-directory with an execute bit.
bool isUsableShell(std::string_view path, const std::vector<std::string>& allowed);

// The cleaned SHELL when usable, else the first usable candidate, else
// "/bin/sh".
std::string chooseInteractiveShell(std::string_view shellEnv, const std::vector<std::string>& allowed,
                                   std::span<const std::string_view> candidates = kShellCandidates);

// chooseInteractiveShell of the trimmed SHELL and the login shells.
std::string interactiveShell();

// The shell's arguments after its path.
std::vector<std::string> interactiveShellArgs();

// The prompt variable given to a shell whose environment has none: PS1 for
// bash, PROMPT for zsh, nothing for others.
std::optional<std::pair<std::string, std::string>> defaultPrompt(std::string_view shell);

// The environment without TERM, SHELL and COLORTERM, with the terminal's own
// values and, when missing, the default prompt.
std::vector<std::string> withTerminalEnv(const std::vector<std::string>& env, std::string_view shell);

// The session id in the /proc/<pid>/stat open at `fd`; nothing when the file
// cannot be read (its process has ended) or does not parse.
std::optional<long> statSession(int fd);

}  // namespace lumora::channels::terminal::detail
