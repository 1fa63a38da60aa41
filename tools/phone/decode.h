// The development phone's readers of outside bytes: the pairing payload it is given and the
// opened frames it receives, kept apart from the program so they can be tested on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "lan/lan.h"

namespace tallo::phone {

// The parts of a pairing payload the phone uses.
struct Payload {
  crypto::SecretString s;  // the secret's text
  std::vector<std::string> addr;
  int64_t exp = 0;
};

// Reads the payload JSON (white space around it ignored). Fails with "pairing payload is not a
// JSON object", "pairing payload has a key of the wrong type", "unsupported pairing payload
// version %d" or "pairing payload carries no secret".
Result<Payload> ParsePayload(std::string_view text);

// One opened frame and the line the phone prints for it.
struct PrintedFrame {
  lan::Frame frame;
  std::string line;  // the frame's JSON on one line, with a final line feed
};

// Checks that an opened frame is a frame (lan::DecodeFrame) and makes its output line: the text
// as sent when it is on one line, else the JSON written again compactly. Fails with
// "bad frame: %v".
Result<PrintedFrame> DecodeFrameLine(std::string_view plain);

}  // namespace tallo::phone
