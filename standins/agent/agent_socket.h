#pragma once
// The agent's listening socket below the machine root and the blocking
// socket helpers both ends use.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace nvma_wire {

// <machine root>/run/nvma.sock
std::filesystem::path AgentSocketPath();

// A connected stream socket to the agent, or -1.
int ConnectAgent();

// Writes all bytes (no SIGPIPE); false when the peer is gone.
bool WriteAll(int fd, const uint8_t* p, size_t n);
inline bool WriteAll(int fd, const std::vector<uint8_t>& b) { return WriteAll(fd, b.data(), b.size()); }

}  // namespace nvma_wire
