/*
 * Turns an outcome and its evidence into a media type, then checks whether the extension cut from
 * the name is one that type goes by. It reads no file, only its arguments and the constant tables.
 */
#include "identify/explain.h"

namespace tolve {
namespace {

// The extension, a to z folded, equals one of the type's.
bool announces(const MediaType& type, std::string_view extension) {
  for (const char* known : type.extensions) {
    if (known == nullptr) return false;
    std::string_view k = known;
    if (k.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      char c = extension[i];
      // Only the name's side is folded, so a capital in a table entry would never match.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
      same = c == k[i];
    }
    if (same) return true;
  }
  return false;
}

bool announces_any_format(std::string_view extension) {
  for (const MediaType& type : kArchiveMedia) {
    if (announces(type, extension)) return true;
  }
  for (const MediaType& type : kImageMedia) {
    if (announces(type, extension)) return true;
  }
  return false;
}

}  // namespace

std::string_view name_extension(std::string_view name) {
  name = last_component(name);
  std::size_t lead = name.find_first_not_of('.');
  if (lead == std::string_view::npos) return {};
  std::size_t dot = name.rfind('.');
  // For ".zip" lead is 1 and dot 0, so there is none; for ".a.zip" dot is 2, giving "zip".
  if (dot == std::string_view::npos || dot < lead) return {};
  return std::string_view(name.data() + dot + 1,
                          name.size() - dot - 1);  // not substr(), which may throw
}

Explained explain(int outcome, const Evidence& evidence, std::string_view name) {
  Explained e = {media_type(outcome), nullptr, NameAgreement::kUnchecked};
  // The program row replaces the archive's before the comparison, so a self-extracting ZIP named
  // "a.zip" disagrees and "a.exe" agrees.
  if (e.media != nullptr && found_by_scan(evidence.rule)) {
    e.carried = e.media;
    e.media = &kProgramMedia;
  }
  std::string_view extension = name_extension(name);
  if (e.media == nullptr) {
    // An empty extension equals no table entry, so it stays kUnchecked.
    if (announces_any_format(extension)) e.agreement = NameAgreement::kDisagrees;
  } else if (extension.empty()) {
    e.agreement = NameAgreement::kNoExtension;
  } else {
    e.agreement =
        announces(*e.media, extension) ? NameAgreement::kAgrees : NameAgreement::kDisagrees;
  }
  return e;
}

}  // namespace tolve
