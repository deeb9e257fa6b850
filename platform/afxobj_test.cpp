/*
 * Checks run-time class information on a small hierarchy: CCircle derives from CShape, and CShape
 * and CLine each derive from CObject. The test reads the class record through a base reference,
 * follows its base link, and then asks IsKindOf about related, unrelated and null classes.
 */
#include "platform/afxobj.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class CShape : public CObject {
    DECLARE_DYNAMIC(CShape)
};
// The double makes CCircle larger than CShape, so the object-size check can tell the two records
// apart.
class CCircle : public CShape {
    DECLARE_DYNAMIC(CCircle)

    double m_radius = 1;
};
class CLine : public CObject {
    DECLARE_DYNAMIC(CLine)
};

}  // namespace

IMPLEMENT_DYNAMIC(CShape, CObject)
IMPLEMENT_DYNAMIC(CCircle, CShape)
IMPLEMENT_DYNAMIC(CLine, CObject)

namespace {

TEST(RuntimeClassTest, ObjectsKnowTheirClassThroughAnyBase) {
    CCircle circle;
    CLine line;
    const CObject& object = circle;
    const CRuntimeClass* rc = object.GetRuntimeClass();
    EXPECT_EQ(rc, RUNTIME_CLASS(CCircle));
    EXPECT_STREQ(rc->m_lpszClassName, "CCircle");
    EXPECT_EQ(rc->m_nObjectSize, int(sizeof(CCircle)));
    EXPECT_EQ(rc->m_wSchema, 0xFFFFu);
    EXPECT_EQ(rc->m_pfnCreateObject, nullptr);
    EXPECT_EQ(rc->m_pBaseClass, RUNTIME_CLASS(CShape));
    EXPECT_EQ(RUNTIME_CLASS(CObject)->m_pBaseClass, nullptr);

    const struct {
        const CObject* object;
        const CRuntimeClass* asked;
        BOOL kind;
    } cases[] = {
        {&circle, RUNTIME_CLASS(CCircle), TRUE}, {&circle, RUNTIME_CLASS(CShape), TRUE},
        {&circle, RUNTIME_CLASS(CObject), TRUE}, {&circle, RUNTIME_CLASS(CLine), FALSE},
        {&circle, nullptr, FALSE},               {&line, RUNTIME_CLASS(CShape), FALSE},
        {&line, RUNTIME_CLASS(CObject), TRUE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.object->IsKindOf(c.asked), c.kind) << (c.asked ? c.asked->m_lpszClassName : "null");
    // Kinship runs only from derived to base: a plain CShape is no CCircle, though a CCircle is a
    // CShape.
    CShape shape;
    EXPECT_FALSE(shape.IsKindOf(RUNTIME_CLASS(CCircle)));
    EXPECT_TRUE(shape.IsKindOf(RUNTIME_CLASS(CShape)));
}

}  // namespace
