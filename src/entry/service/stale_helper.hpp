#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

// Finding and ending a stale privileged RPC helper of this program that
// still listens on the supervisor's port. The process table shows who holds
// the listening socket; only a process running the same executable file as
// this one is ended, so that nothing unrelated on the port is touched.
namespace lumora::entry::service {

// Inodes of the TCP sockets listening on `port` (any local address), from
// <procRoot>/net/tcp and <procRoot>/net/tcp6. Files that cannot be read
// add nothing.
std::vector<std::uint64_t> ListeningSocketInodes(const std::string& procRoot, std::uint16_t port);

// Process ids (other than this process) holding one of the sockets open,
// from <procRoot>/<pid>/fd.
std::vector<int> SocketHolders(const std::string& procRoot, const std::vector<std::uint64_t>& inodes);

// Whether <procRoot>/<pid>/exe is the same file as `executable` (same
// device and inode).
bool RunsExecutable(const std::string& procRoot, int pid, const std::string& executable);

// Ends every process that holds a socket listening on `port` and runs
// `executable`: SIGTERM, then SIGKILL when it is still there after `grace`.
// True when one was ended; a port that is not a number, or that nobody of
// this executable holds, gives false.
bool releaseStaleHelper(const std::string& procRoot, std::string_view port, const std::string& executable,
                        std::chrono::milliseconds grace);

}  // namespace lumora::entry::service
