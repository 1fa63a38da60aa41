// The sending side of the local event socket and the checks on the socket file.
//
// Hook processes deliver one Event per connection as one line (compact JSON + "\n") to the
// per-user Unix stream socket ~/.tallo/agent.sock; the service reads it with a Listener
// (listener.h). This side needs no event loop: it uses one blocking socket whose connect and
// write are bounded by kDialTimeout, so a missing or stuck service never delays the caller
// for long. A peer that closed the connection never raises SIGPIPE.
//
// Thread-safety: Deliver, Responding and FilePresent may be called from any thread.
// SetSocketPath must not run concurrently with any other call of this module.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agentipc/event.h"
#include "base/error.h"

namespace tallo::agentipc {

// Bound of the whole client side: connect, set the deadline and write.
inline constexpr std::chrono::milliseconds kDialTimeout{300};

using SocketPathProvider = std::function<Result<std::string>()>;

// The socket path, resolved again at every call through the current provider.
Result<std::string> SocketPath();
// Replaces the provider (tests, embedding programs); nullptr restores defaultSocketPath.
void SetSocketPath(SocketPathProvider provider);
// HOME/.tallo/agent.sock; "agentipc: home dir: %w" when the home directory is unknown.
Result<std::string> defaultSocketPath();

// Connects, writes EncodeEvent(ev) + "\n" and hangs up; reads no answer. Errors: the path
// provider's error unchanged, "agentipc: dial: %w" (nobody listening, no socket file, or no
// connection within kDialTimeout), "agentipc: set deadline: %w", "agentipc: write: %w" (also
// when the line could not be written before the deadline).
Status Deliver(const Event& ev);

// True when a connection to the socket path succeeds within kDialTimeout; the connection is
// closed at once. Any failure, including an unresolvable path, is false.
bool Responding();

// Whether anything exists at the socket path (symbolic links followed; the file is not
// opened). Its absence is false without error; an unresolvable path or any other lookup
// failure is that error.
Result<bool> FilePresent();

}  // namespace tallo::agentipc
