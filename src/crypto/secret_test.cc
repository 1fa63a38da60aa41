#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace tallo::crypto {
namespace {

// Copying a secret is never implicit; moving never throws.
template <class T>
constexpr bool kMoveOnly =
    !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
    std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>;
static_assert(kMoveOnly<SecretBytes<32>>);
static_assert(kMoveOnly<SecretString>);
static_assert(kMoveOnly<SecretBuffer>);
// A plain std::string is only ever taken over, never copied in.
static_assert(!std::is_constructible_v<SecretString, const std::string&>);
static_assert(!std::is_constructible_v<SecretBuffer, const std::vector<uint8_t>&>);
// No implicit way from a secret text to a plain one (`plain += secret` would copy it).
static_assert(!std::is_convertible_v<const SecretString&, std::string_view>);

// The address range of a buffer: only its numbers are kept, so a range that was freed is never
// read.
struct Held {
  uintptr_t begin = 0;
  size_t size = 0;
};

template <class T>
Held HeldAt(const T* p, size_t n) {
  return {reinterpret_cast<uintptr_t>(p), n * sizeof(T)};
}

// Records every range Wipe zeroes while it lives, and whether the range was all zero right
// after the wipe (when it still belonged to its owner).
class WipeLog {
 public:
  WipeLog() {
    current_ = this;
    internal::SetWipeObserver(&Record);
  }
  ~WipeLog() {
    internal::SetWipeObserver(nullptr);
    current_ = nullptr;
  }
  WipeLog(const WipeLog&) = delete;
  WipeLog& operator=(const WipeLog&) = delete;

  // True when one wipe covered all of `r` and left it zero.
  bool Covered(Held r) const {
    return std::ranges::any_of(wipes_, [&](const Entry& w) {
      return w.zero && w.range.begin <= r.begin && r.begin + r.size <= w.range.begin + w.range.size;
    });
  }

 private:
  struct Entry {
    Held range;
    bool zero;
  };
  static void Record(const void* p, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    current_->wipes_.push_back(
        {HeldAt(bytes, n), std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; })});
  }
  static inline WipeLog* current_ = nullptr;
  std::vector<Entry> wipes_;
};

const std::string kShortText = "short";           // kept inside the string object itself
const std::string kLongText(200, 's');            // kept on the heap
const std::vector<uint8_t> kSecretBytes(100, 7);  // a decoded buffer

TEST(SecretTypesTest, DestructionWipesEveryByteHeld) {
  struct HoldCase {
    const char* name;
    // Makes a holder, notes where its bytes live, and destroys it.
    std::function<Held()> hold_and_drop;
  } const cases[] = {
      {"fixed bytes",
       [] {
         auto s = std::make_unique<SecretBytes<32>>();
         std::ranges::fill(s->Span(), 0xaa);
         return HeldAt(s->data(), s->size());
       }},
      {"short text",
       [] {
         auto s = std::make_unique<SecretString>(std::string(kShortText));
         return HeldAt(s->data(), s->Capacity());
       }},
      {"long text",
       [] {
         auto s = std::make_unique<SecretString>(std::string(kLongText));
         return HeldAt(s->data(), s->Capacity());
       }},
      {"text cut short: the bytes cut off go too",
       [] {
         auto s = std::make_unique<SecretString>(std::string(kLongText));
         s->Resize(3);
         return HeldAt(s->data(), kLongText.size());
       }},
      {"bytes",
       [] {
         auto s = std::make_unique<SecretBuffer>(std::vector<uint8_t>(kSecretBytes));
         return HeldAt(s->Span().data(), s->Capacity());
       }},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    WipeLog log;
    const Held held = c.hold_and_drop();
    EXPECT_TRUE(log.Covered(held));
  }
}

TEST(SecretTypesTest, MovingHandsTheBytesOnAndWipesWhatIsLeft) {
  for (const std::string& text : {kShortText, kLongText}) {
    SCOPED_TRACE(text.size());
    WipeLog log;
    SecretString a{std::string(text)};
    const Held a_buffer = HeldAt(a.data(), a.Capacity());
    SecretString b(std::move(a));
    EXPECT_EQ(b.View(), text);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
    // A short text was copied out of a's own storage, which is then wiped; a long one changed
    // owner without a copy.
    if (b.data() != reinterpret_cast<const char*>(a_buffer.begin)) {
      EXPECT_TRUE(log.Covered(a_buffer));
    }

    SecretString c{std::string(kLongText)};
    const Held c_buffer = HeldAt(c.data(), c.Capacity());
    c = std::move(b);
    EXPECT_EQ(c.View(), text);
    EXPECT_TRUE(b.empty());              // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(log.Covered(c_buffer));  // what c held before
  }

  const std::array<uint8_t, 4> bytes{1, 2, 3, 4};
  SecretBytes<4> x(bytes);
  SecretBytes<4> y(std::move(x));
  EXPECT_TRUE(std::ranges::equal(y.Span(), bytes));
  EXPECT_TRUE(std::ranges::all_of(x.Span(), [](uint8_t b) { return b == 0; }));  // NOLINT
  SecretBytes<4> z;
  z = std::move(y);
  EXPECT_TRUE(std::ranges::equal(z.Span(), bytes));
  EXPECT_TRUE(std::ranges::all_of(y.Span(), [](uint8_t b) { return b == 0; }));  // NOLINT

  SecretBuffer p{std::vector<uint8_t>(kSecretBytes)};
  SecretBuffer q(std::move(p));
  EXPECT_TRUE(std::ranges::equal(q.Span(), kSecretBytes));
  EXPECT_TRUE(p.empty());  // NOLINT(bugprone-use-after-move)
}

// Growing past the capacity moves the bytes to a larger buffer; the old one is wiped before it
// is freed, whichever way the growth comes.
TEST(SecretTypesTest, GrowingWipesTheBufferLeftBehind) {
  struct GrowCase {
    const char* name;
    std::function<void(SecretString&)> grow;
  } const cases[] = {
      {"Append", [](SecretString& s) { s.Append(kLongText); }},
      {"Resize", [](SecretString& s) { s.Resize(1000); }},
      {"Reserve", [](SecretString& s) { s.Reserve(1000); }},
      {"Room", [](SecretString& s) { s.Room(4096); }},
  };
  for (const std::string& start : {kShortText, std::string(40, 'x')}) {
    for (const GrowCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(start.size()));
      WipeLog log;
      SecretString s{std::string(start)};
      const Held before = HeldAt(s.data(), s.Capacity());
      c.grow(s);
      ASSERT_NE(s.data(), reinterpret_cast<const char*>(before.begin));
      EXPECT_TRUE(log.Covered(before));
      EXPECT_EQ(s.View().substr(0, start.size()), start);
    }
  }

  WipeLog log;
  SecretBuffer b{std::vector<uint8_t>(kSecretBytes)};
  const Held before = HeldAt(b.Span().data(), b.Capacity());
  b.Resize(10'000);
  EXPECT_TRUE(log.Covered(before));
  EXPECT_TRUE(std::ranges::equal(b.Span().first(kSecretBytes.size()), kSecretBytes));
}

TEST(SecretTypesTest, TakingOverAStringWipesTheSource) {
  for (const std::string& text : {kShortText, kLongText}) {
    SCOPED_TRACE(text.size());
    WipeLog log;
    std::string plain = text;
    const Held plain_buffer = HeldAt(plain.data(), plain.capacity());
    SecretString s(std::move(plain));
    EXPECT_EQ(s.View(), text);
    EXPECT_TRUE(plain.empty());  // NOLINT(bugprone-use-after-move)
    // Either the buffer itself changed owner, or the source's own storage was wiped.
    EXPECT_TRUE(s.data() == reinterpret_cast<const char*>(plain_buffer.begin) ||
                log.Covered(plain_buffer));
  }
}

TEST(SecretTypesTest, ClonesAreDeliberateIndependentCopies) {
  const SecretString s{std::string(kLongText)};
  SecretString t = s.Clone();
  EXPECT_EQ(t.View(), s.View());
  EXPECT_NE(t.data(), s.data());
  t.Clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(s.View(), kLongText);

  const SecretBuffer b{std::vector<uint8_t>(kSecretBytes)};
  EXPECT_TRUE(std::ranges::equal(b.Clone().Span(), kSecretBytes));

  SecretBytes<4> k(std::array<uint8_t, 4>{1, 2, 3, 4});
  const SecretBytes<4> copy = k.Clone();
  EXPECT_EQ(copy, k);
  k[3] = 5;
  EXPECT_NE(copy, k);
  EXPECT_EQ(copy[3], 4);
}

// The text is read straight into the room it hands out; what a reader does not fill is given
// back.
TEST(SecretTypesTest, TakesBytesAsASink) {
  SecretString s{std::string("ab")};
  ByteSink& sink = s;
  std::span<char> room = sink.Room(100);
  ASSERT_EQ(room.size(), 100u);
  EXPECT_TRUE(std::ranges::all_of(room, [](char c) { return c == 0; }));
  room[0] = 'c';
  room[1] = 'd';
  sink.Commit(2);
  EXPECT_EQ(s.View(), "abcd");
  sink.Room(10);
  sink.Commit(0);
  EXPECT_EQ(s.View(), "abcd");
}

}  // namespace
}  // namespace tallo::crypto
