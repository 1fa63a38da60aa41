// A minimal D-Bus client that asks one question: does a Secret Service answer on this bus?
#pragma once

#include <chrono>
#include <string_view>

namespace tallo::keystore {

// True when, on the bus at `address` (the DBUS_SESSION_BUS_ADDRESS form, entries separated by
// ";"), a Ping to "org.freedesktop.secrets" gets a reply within `timeout`. The bus may start an
// activatable service for the ping. Only "unix:path=" and "unix:abstract=" entries are tried;
// every other transport, a refused authentication, an error reply, a malformed message or the
// deadline counts as no answer. Blocks at most about `timeout`. Thread-safe.
bool SecretServiceAnswers(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace tallo::keystore
