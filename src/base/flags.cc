/*
 * Parses command-line flags. Each String, Bool, Int or Uint call stores a heap Flag under its name
 * and returns a pointer to that Flag's value, which Parse overwrites in place, so every flag must
 * be defined before parsing. Parse reads arguments up to the first non-flag or "--" and keeps the
 * rest in rest_. On failure it records the message, writes it with the usage text to out_ when one
 * is set, and returns kError.
 */
#include "base/flags.h"

#include <cstdlib>

#include "base/text.h"

namespace tallo {

// Only the value field matching kind is read or written. def_text keeps the default as text for
// the usage listing, and max bounds only Uint values.
struct FlagSet::Flag {
  enum class Kind { kString, kBool, kInt, kUint } kind;
  std::string name;
  std::string usage;
  std::string def_text;
  std::string s;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  uint64_t max = UINT64_MAX;
};

namespace {

enum class NumError { kNone, kSyntax, kRange };

// Parses an unsigned number the way strconv.ParseUint(s, 0, 64) does: 0x/0o/0b prefixes,
// a leading 0 for octal, underscores between digits only with a prefix.
NumError ParseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return NumError::kSyntax;
  int base = 10;
  bool prefixed = false;
  // A leading 0 picks the base from the next character, and any other character after it means
  // octal with the 0 dropped. All of these count as prefixed, which allows underscores. Example:
  // "0x1_F" gives 31, "017" gives 15, and "08" fails.
  if (s[0] == '0' && s.size() > 1) {
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x')
      base = 16, s.remove_prefix(2), prefixed = true;
    else if (c == 'o')
      base = 8, s.remove_prefix(2), prefixed = true;
    else if (c == 'b')
      base = 2, s.remove_prefix(2), prefixed = true;
    else
      base = 8, s.remove_prefix(1), prefixed = true;
  }
  if (s.empty() && base != 8) return NumError::kSyntax;
  uint64_t v = 0;
  bool range = false;
  char prev = '_';
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      // An underscore needs a prefix and may not follow another underscore or open the digits,
      // since prev starts as '_'. So "1_0" fails for lack of a prefix.
      if (!prefixed || prev == '_') return NumError::kSyntax;
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = (c | 0x20) - 'a' + 10;
    else
      return NumError::kSyntax;
    if (d >= base) return NumError::kSyntax;
    // Overflow is only noted here. Scanning goes on, so a bad character later still reports a
    // syntax error, which takes precedence over the range error.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      range = true;
    else
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    prev = c;
    any = true;
  }
  if (prev == '_') return NumError::kSyntax;
  if (!any && !(base == 8 && prefixed)) return NumError::kSyntax;
  if (range) return NumError::kRange;
  out = v;
  return NumError::kNone;
}

NumError ParseSigned(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  const NumError e = ParseUnsigned(s, u);
  if (e != NumError::kNone) return e;
  // The negative limit is one larger, which admits INT64_MIN. 0 - u wraps in unsigned arithmetic,
  // so u = 2^63 becomes INT64_MIN.
  const uint64_t limit =
      neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  if (u > limit) return NumError::kRange;
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumError::kNone;
}

bool ParseBoolText(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

const char* NumErrorText(NumError e) {
  return e == NumError::kRange ? "value out of range" : "parse error";
}

}  // namespace

std::unique_ptr<FlagSet::Flag> FlagSet::NewFlag(int kind, const std::string& name,
                                                std::string usage, std::string def_text) {
  auto f = std::make_unique<Flag>();
  f->kind = static_cast<Flag::Kind>(kind);
  f->name = name;
  f->usage = std::move(usage);
  f->def_text = std::move(def_text);
  return f;
}

FlagSet::FlagSet(std::string name, FILE* out) : name_(std::move(name)), out_(out) {}
FlagSet::~FlagSet() = default;

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // Registering a name again replaces its Flag and frees the old one, so a pointer returned for
  // the earlier definition no longer points at a live value.
  auto f = NewFlag(static_cast<int>(Flag::Kind::kString), name, std::move(usage), def);
  f->s = def;
  auto* p = &f->s;
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto f =
      NewFlag(static_cast<int>(Flag::Kind::kBool), name, std::move(usage), def ? "true" : "false");
  f->b = def;
  auto* p = &f->b;
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  auto f = NewFlag(static_cast<int>(Flag::Kind::kInt), name, std::move(usage), std::to_string(def));
  f->i = def;
  auto* p = &f->i;
  flags_[name] = std::move(f);
  return p;
}

uint64_t* FlagSet::Uint(const std::string& name, uint64_t def, std::string usage, uint64_t max) {
  auto f =
      NewFlag(static_cast<int>(Flag::Kind::kUint), name, std::move(usage), std::to_string(def));
  f->u = def;
  f->max = max;
  auto* p = &f->u;
  flags_[name] = std::move(f);
  return p;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage text names the value; otherwise the type does.
    std::string usage = f->usage;
    std::string type_word;
    // Only the first back-quoted word is used, and its quotes are removed. For example, usage
    // "write to `file`" prints "-out file" and "write to file".
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        type_word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type_word + usage.substr(close + 1);
      }
    }
    if (type_word.empty()) {
      switch (f->kind) {
        case Flag::Kind::kString: type_word = "string"; break;
        case Flag::Kind::kInt: type_word = "int"; break;
        case Flag::Kind::kUint: type_word = "uint"; break;
        case Flag::Kind::kBool: break;
      }
    }
    if (!type_word.empty()) line += " " + type_word;
    // "  -x" is four characters, so a one-letter flag with no type word keeps its usage on the
    // same line after a tab. A longer head puts the usage on an indented next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Zero defaults are not shown: an empty string, false, or 0 for numbers. String defaults
    // appear quoted.
    const bool zero = f->kind == Flag::Kind::kString ? f->def_text.empty()
                      : f->kind == Flag::Kind::kBool ? f->def_text == "false"
                                                     : f->def_text == "0";
    if (!zero) {
      line += " (default ";
      line += f->kind == Flag::Kind::kString ? Quote(f->def_text) : f->def_text;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintUsage() const {
  if (!out_) return;
  const std::string text = "Usage of " + name_ + ":\n" + Defaults();
  fwrite(text.data(), 1, text.size(), out_);
}

FlagSet::Outcome FlagSet::Fail(std::string message) {
  error_ = std::move(message);
  if (out_) {
    const std::string line = error_ + "\n";
    fwrite(line.data(), 1, line.size(), out_);
    PrintUsage();
  }
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that is not a flag, including a lone "-" or an empty
    // string. "--" is consumed and also stops it.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Fail("bad flag syntax: " + MaskUrlUserInfo(s));
    ++i;
    bool has_value = false;
    std::string value;
    // The search starts at 1 since name[0] cannot be '='. "-n=5" splits into name "n" and value
    // "5", and "-s=" gives an explicit empty value.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage();
        return Outcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + MaskUrlUserInfo(name));
    }
    Flag& f = *it->second;
    // A bool flag takes a value only as "-b=value". With "-b false" the flag is set true, and
    // "false" stops parsing as the first non-flag.
    if (f.kind == Flag::Kind::kBool) {
      if (has_value) {
        if (!ParseBoolText(value, f.b)) {
          return Fail("invalid boolean value " + Quote(MaskUrlUserInfo(value)) + " for -" + name +
                      ": parse error");
        }
      } else {
        f.b = true;
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    NumError err = NumError::kNone;
    switch (f.kind) {
      case Flag::Kind::kString: f.s = value; break;
      case Flag::Kind::kInt: err = ParseSigned(value, f.i); break;
      case Flag::Kind::kUint: {
        uint64_t u = 0;
        err = ParseUnsigned(value, u);
        // A Uint value over its max counts as out of range. Numeric values are stored only when
        // they parse without error.
        if (err == NumError::kNone && u > f.max) err = NumError::kRange;
        if (err == NumError::kNone) f.u = u;
        break;
      }
      case Flag::Kind::kBool: break;
    }
    if (err != NumError::kNone) {
      return Fail("invalid value " + Quote(MaskUrlUserInfo(value)) + " for flag -" + name + ": " +
                  NumErrorText(err));
    }
  }
  // rest_ is filled only on success. After an error it stays empty, while flags parsed before the
  // error keep their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseOrExit(std::span<const std::string> args) {
  // Help exits with 0 and errors with 2, after Parse has already written any message to out_ if
  // one is set.
  switch (Parse(args)) {
    case Outcome::kOk: return;
    case Outcome::kHelp: std::exit(0);
    case Outcome::kError: std::exit(2);
  }
}

}  // namespace tallo
