// The data of the kanji variant table (util/text/kanji_variants.h).
#pragma once

constexpr int kKanjiVariantGroupCount = 559;
extern const char16_t* const kKanjiVariantGroups[kKanjiVariantGroupCount];
