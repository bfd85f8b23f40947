// The answer explained: what the content is called outside the program (its
// media type), and whether the file's name says the same.
#pragma once

#include <string_view>

#include "identify/evidence.h"
#include "identify/formats.h"

namespace tolve {

// The name's extension as a reader of the name sees it: the text after the
// last "." of its last component (the text after its last "/").  Dots that
// open the component start no extension (".zip" has none, as a hidden
// file's name); "name." has an empty one, which counts as none.
std::string_view name_extension(std::string_view name);

enum class NameAgreement {
  kUnchecked,    // nothing to compare: the content is unknown and the
                 // extension announces no format of the tables (or the file
                 // was not read)
  kAgrees,       // the extension is one that the content's format goes by
  kDisagrees,    // the extension is another one, or the content is unknown
                 // and the extension announces a format of the tables
  kNoExtension,  // the content is identified; the name has no extension
};

struct Explained {
  const MediaType* media;    // what the file is; nullptr: unknown content
  const MediaType* carried;  // a self-extractor's archive; else nullptr
  NameAgreement agreement;
};

// For a file that was read: `outcome` and `evidence` from identify_file(),
// `name` the name it goes by.
Explained explain(int outcome, const Evidence& evidence, std::string_view name);

}  // namespace tolve
