// The formatting library's compiled part, built once for the whole program: every other file
// includes only its headers (no FMT_HEADER_ONLY), which keeps each of them quick to compile and
// the program free of one more shared library at start.
// Numbers are formatted as in the "C" locale, which is all this program uses: no thousands
// separator, '.' as the decimal point. Fixing them here keeps the C++ locale machinery (and its
// start-up work) out of the program.
#define FMT_STATIC_THOUSANDS_SEPARATOR 0
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

// The templates the headers declare `extern` or leave undefined, made here for the character
// types and floating-point types the headers name.
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
