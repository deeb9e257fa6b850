#include "util/text/kanji_variants.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Whether a group's string (standard form first) holds exactly these units.
bool GroupIs(const char16_t* group, std::u16string_view expected) { return std::u16string_view(group) == expected; }

// The lookups rest on each character having one group at most.
TEST(KanjiVariantData, GroupsAreDisjointAndInRange) {
    const char16_t* const* groups = HxCharVariantTable::Groups();
    ASSERT_EQ(HxCharVariantTable::GroupCount(), 559);
    std::set<char16_t> seen;
    size_t total = 0;
    for (int g = 0; g < HxCharVariantTable::GroupCount(); ++g) {
        std::u16string_view group(groups[g]);
        EXPECT_GE(group.size(), 2u) << g;
        EXPECT_LE(group.size(), 6u) << g;
        for (char16_t c : group) {
            EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF) << g;
            EXPECT_TRUE(seen.insert(c).second) << "group " << g << " repeats U+" << std::hex << int(c);
        }
        total += group.size();
    }
    EXPECT_EQ(total, 1159u);
    EXPECT_TRUE(GroupIs(groups[0], u"治冶"));
    EXPECT_TRUE(GroupIs(groups[1], u"鍜鍛"));
    EXPECT_TRUE(GroupIs(groups[2], u"韻韵"));
    EXPECT_TRUE(GroupIs(groups[558], u"麩麸"));
}

TEST(KanjiVariants, Pairs) {
    struct {
        char16_t a, b;
        int expected;
    } cases[] = {
        {u'関', u'關', 1}, {u'關', u'関', 1}, {u'舎', u'舍', 1}, {u'対', u'對', 1}, {u'桝', u'枡', 1},
        {u'枡', u'桝', 1}, {u'治', u'冶', 1}, {u'園', u'薗', 1}, {u'岡', u'崗', 1}, {u'麸', u'麩', 1},
        // two variants of one standard form
        {u'烟', u'菸', 1}, {u'菸', u'烟', 1},
        // equal characters, in a group or not
        {u'関', u'関', 1}, {u'a', u'a', 1},
        // unrelated
        {u'関', u'治', 0}, {u'關', u'對', 0}, {u'冶', u'鍛', 0}, {u'a', u'A', 0}, {u'東', u'京', 0},
        {u'関', 0, 0},     {0, u'關', 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsVariantChar(c.a, c.b), c.expected) << "U+" << std::hex << int(c.a) << " U+" << int(c.b);
}

// The table remembers the last pair it found; a query after it that shares
// one character must still be answered from the groups.
TEST(KanjiVariants, LastPairDoesNotLeakIntoOtherQueries) {
    HxCharVariantTable table;
    EXPECT_EQ(table.IsBuilt(), 0);
    EXPECT_EQ(table.IsVariant(u'關', u'関'), 1);
    EXPECT_EQ(table.IsBuilt(), 1);
    EXPECT_EQ(table.IsVariant(u'關', u'對'), 0);
    EXPECT_EQ(table.IsVariant(u'関', u'對'), 0);
    EXPECT_EQ(table.IsVariant(u'烟', u'菸'), 1);
    EXPECT_EQ(table.IsVariant(u'烟', u'關'), 0);
    EXPECT_EQ(table.IsVariant(u'煙', u'菸'), 1);  // the pair remembered above, standard first
    EXPECT_EQ(table.IsVariant(u'煙', u'關'), 0);
}

TEST(KanjiVariants, StandardForm) {
    HxCharVariantTable& table = CharVariantTable();
    EXPECT_EQ(table.StandardForm(u'關'), u'関');
    EXPECT_EQ(table.StandardForm(u'関'), u'関');
    EXPECT_EQ(table.StandardForm(u'菸'), u'煙');
    EXPECT_EQ(table.StandardForm(u'x'), u'x');
}

TEST(KanjiVariants, FirstCharactersOfTexts) {
    EXPECT_EQ(IsVariantCharOf(u"関西", u"關東"), 1);
    EXPECT_EQ(IsVariantCharOf(u"関西", u"東関"), 0);
    EXPECT_EQ(IsVariantCharOf(nullptr, u"関"), 0);
    EXPECT_EQ(IsVariantCharOf(u"関", nullptr), 0);
}

}  // namespace
