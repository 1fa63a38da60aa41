// Text repair before JSON decoding.
#pragma once

#include <string>
#include <string_view>

namespace tallo::agentipc {

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, so that
// a JSON reader accepts such text inside strings the way the peers' encoders do.
std::string ValidUtf8(std::string_view s);

}  // namespace tallo::agentipc
