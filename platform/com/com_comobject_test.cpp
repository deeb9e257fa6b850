/*
 * Checks reference counting and interface lookup on objects built from ComObject, and the smart
 * pointer ComPtr that holds them. The first test asks one object with two interface chains for its
 * interfaces and compares addresses; the second follows a single count through copying, moving,
 * conversion, resetting and adoption. Both end by checking a static count of living objects, which
 * shows that the last release destroyed the object.
 */
#include <gtest/gtest.h>

#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/com_testobjects.h"
#include "platform/winerror.h"

namespace {

// An interface derived from IDispatch, as the page objects' interfaces are.
struct IPage : IDispatch {
    static constexpr IID kIid = {0xABCDEF01, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    using Base = IDispatch;
    virtual LONG STDMETHODCALLTYPE Number() = 0;
};

// One object with two unrelated interfaces.
class Both : public ComObject<IPage, IClassFactory> {
public:
    Both() { ++alive; }
    ~Both() override { --alive; }
    LONG STDMETHODCALLTYPE Number() override { return 42; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { return CLASS_E_NOAGGREGATION; }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    static inline int alive = 0;
};

TEST(ComObject, AnswersEveryInterfaceOfEachChain) {
    {
        ComPtr<Both> obj = MakeCom<Both>();
        ASSERT_EQ(Both::alive, 1);
        // IUnknown has to come back at one fixed address, here that of the first interface, since
        // COM clients compare IUnknown pointers to tell whether two interfaces belong to one
        // object.
        struct Case { const IID* iid; void* expected; };
        const Case cases[] = {
            {&IID_IUnknown, static_cast<IPage*>(obj.Get())},
            {&IID_IDispatch, static_cast<IPage*>(obj.Get())},
            {&IPage::kIid, static_cast<IPage*>(obj.Get())},
            {&IID_IClassFactory, static_cast<IClassFactory*>(obj.Get())},
        };
        for (const Case& c : cases) {
            void* p = nullptr;
            ASSERT_EQ(obj->QueryInterface(*c.iid, &p), S_OK);
            EXPECT_EQ(p, c.expected);
            static_cast<IUnknown*>(p)->Release();
        }
        // The two interfaces lie at different addresses in the object; were they equal, the
        // pointer comparisons above could not tell a wrong cast.
        EXPECT_NE(static_cast<void*>(static_cast<IClassFactory*>(obj.Get())),
                  static_cast<void*>(static_cast<IPage*>(obj.Get())));
        void* p = nullptr;
        EXPECT_EQ(obj->QueryInterface(IID_ITypeInfo, &p), E_NOINTERFACE);
        EXPECT_EQ(obj->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

        // Both interfaces share one count.
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(obj.As(factory), S_OK);
        // obj and factory hold one reference each, so AddRef makes 3; the Release through the
        // other interface brings the same count back to 2.
        EXPECT_EQ(factory->AddRef(), 3u);
        EXPECT_EQ(static_cast<IPage*>(obj.Get())->Release(), 2u);
        ComPtr<IPage> page;
        ASSERT_EQ(factory.As(page), S_OK);
        EXPECT_EQ(page->Number(), 42);
    }
    EXPECT_EQ(Both::alive, 0);
}

TEST(ComPtr, CountsItsReferences) {
    Probe* p = new Probe;  // one reference, ours
    {
        ComPtr<Probe> a(p);  // shares
        EXPECT_EQ(p->Refs(), 2u);
        ComPtr<Probe> b = a;
        EXPECT_EQ(p->Refs(), 3u);
        ComPtr<Probe> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(p->Refs(), 3u);
        ComPtr<IUnknown> u = c;  // to a base interface
        EXPECT_EQ(p->Refs(), 4u);
        IUnknown* out = nullptr;
        ASSERT_EQ(u.CopyTo(&out), S_OK);
        EXPECT_EQ(p->Refs(), 5u);
        out->Release();
        // The count fell from 5 to 4 with out->Release(); dropping c leaves ours, a's and u's.
        c.Reset();
        EXPECT_EQ(p->Refs(), 3u);
        // Put drops what was held before handing out the slot.
        *a.Put() = nullptr;
        // Ours and u's remain; the end of the scope then drops u's.
        EXPECT_EQ(p->Refs(), 2u);
    }
    EXPECT_EQ(p->Refs(), 1u);
    ComPtr<Probe> adopted = ComPtr<Probe>::Adopt(p);  // takes our reference over
    EXPECT_EQ(p->Refs(), 1u);
    EXPECT_EQ(Probe::alive, 1);
    adopted = nullptr;
    EXPECT_EQ(Probe::alive, 0);
}

}  // namespace
