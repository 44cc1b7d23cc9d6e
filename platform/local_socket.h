#pragma once
// Services of this machine on Unix stream sockets below the machine root
// (the classification service, a local sample-analysis server), reached
// without a network port that any account could take while the service is
// down.
//
// Trust on both sides, by account: the socket's folder belongs to root or
// the serving account and nobody else may write to it; a client connects
// only through such a folder and only to a server that runs as root or as
// the client's own account; a server serves only callers of root or its own
// account (it checks each accepted connection with PeerTrusted). The socket
// itself is open to every account (mode 0666): the peer check decides.
//
// No state; every call works on the descriptors and paths it is given.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace plat {

// Root or the account this process runs as.
bool TrustedAccount(uid_t uid);

// Whether the peer of a connected Unix socket runs as a trusted account;
// `uid`, when given, receives its account.
bool PeerTrusted(int fd, uid_t* uid = nullptr);

// Server side: makes the socket's folder (mode 0755) when missing, refuses
// one that another account may write to, refuses when a server answers at
// the path already, replaces a socket a dead server left, binds and listens.
// The listening descriptor (close-on-exec), or -1 with the reason in
// `error`.
int ListenLocal(const std::filesystem::path& socket, std::string& error);

// Client side, before connecting: a new stream socket (close-on-exec) for
// `socket`, or -1 (EACCES) when its folder is not to be trusted. Once it is
// connected, and before anything is sent, the client checks PeerTrusted.
int LocalClientSocket(const std::filesystem::path& socket);

}  // namespace plat
