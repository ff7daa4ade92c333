#include "keldrin/core/util/name_fold.hpp"

#include <unicode/errorcode.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "keldrin/core/util/unicode.hpp"

namespace keldrin::util {
namespace {

constexpr char32_t kMarksFirst = 0x0300;  // Combining Diacritical Marks block
constexpr char32_t kMarksLast = 0x036F;
constexpr char16_t kDStroke = 0x0111;
constexpr char16_t kShortStrokeOverlay = 0x0335;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSigma = 0x03C3;
constexpr char32_t kRightSingleQuote = 0x2019;

// The base a name character is compared under. A typed space must find a no-break space
// (or any other White_Space), a query typed in capitals ends in σ where the stored name has
// ς in mid-text, and keyboards give "'" where documents hold the typographic apostrophe.
char32_t name_base(char32_t c) {
  if (is_unicode_whitespace(c)) return U' ';
  if (c == kFinalSigma) return kSigma;
  if (c == kRightSingleQuote) return U'\'';
  return c;
}

}  // namespace

std::vector<CharGroup> decompose_name_chars(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  // đ has no canonical decomposition; spelling it d + stroke lets "dj" find "Đjordje".
  static const icu::UnicodeString d_stroke(kDStroke);
  static const icu::UnicodeString d_with_overlay =
      icu::UnicodeString(u'd').append(kShortStrokeOverlay);
  s.findAndReplace(d_stroke, d_with_overlay);

  icu::ErrorCode status;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString decomposed = status.isSuccess() ? nfd->normalize(s, status) : s;
  if (status.isFailure()) decomposed = s;

  std::vector<CharGroup> groups;
  groups.reserve(static_cast<std::size_t>(decomposed.length()));
  for (int32_t i = 0; i < decomposed.length();) {
    const auto c = static_cast<char32_t>(decomposed.char32At(i));
    i = decomposed.moveIndex32(i, 1);
    if (c >= kMarksFirst && c <= kMarksLast) {
      if (!groups.empty()) groups.back().marks.push_back(c);
      continue;
    }
    const char32_t base = name_base(c);
    // A run of White_Space is one space, so the number of blanks typed never matters.
    if (base == U' ' && !groups.empty() && groups.back().base == U' ') continue;
    groups.push_back(CharGroup{base, {}});
  }
  return groups;
}

std::string fold_name_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const CharGroup& group : decompose_name_chars(text)) {
    if (group.base == U' ') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    append_utf8(out, group.base);
  }
  return out;
}

}  // namespace keldrin::util
