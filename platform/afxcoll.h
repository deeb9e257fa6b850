// The framework's arrays: CArray<TYPE, ARG_TYPE> and its typed relatives.
//
// Indexes are INT_PTR. Element access outside 0..GetUpperBound(), a negative
// size or count, and removal past the end throw CInvalidArgException;
// running out of memory while growing throws CMemoryException (the array may
// then hold part of the new contents). New elements made by SetSize,
// SetAtGrow and InsertAt past the end are value-initialised: zero for plain
// types and for plain structures.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/afxexcept.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray {
    static_assert(!std::is_same_v<TYPE, bool>, "elements must be addressable");

public:
    CArray() = default;
    CArray(const CArray&) = default;
    CArray(CArray&&) noexcept = default;
    CArray& operator=(const CArray&) = default;
    CArray& operator=(CArray&&) noexcept = default;
    virtual ~CArray() = default;

    INT_PTR GetSize() const noexcept { return static_cast<INT_PTR>(m_data.size()); }
    INT_PTR GetCount() const noexcept { return GetSize(); }
    INT_PTR GetUpperBound() const noexcept { return GetSize() - 1; }
    bool IsEmpty() const noexcept { return m_data.empty(); }

    // The grow increment is accepted for the framework's callers; the
    // storage grows geometrically whatever it is.
    void SetSize(INT_PTR newSize, INT_PTR growBy = -1) {
        (void)growBy;
        if (newSize < 0) AfxThrowInvalidArgException();
        Guarded([&] { m_data.resize(static_cast<std::size_t>(newSize)); });
    }

    const TYPE& GetAt(INT_PTR index) const { return m_data[Checked(index)]; }
    TYPE& GetAt(INT_PTR index) { return m_data[Checked(index)]; }
    void SetAt(INT_PTR index, ARG_TYPE element) { m_data[Checked(index)] = element; }
    TYPE& ElementAt(INT_PTR index) { return m_data[Checked(index)]; }
    const TYPE& ElementAt(INT_PTR index) const { return m_data[Checked(index)]; }
    TYPE& operator[](INT_PTR index) { return m_data[Checked(index)]; }
    const TYPE& operator[](INT_PTR index) const { return m_data[Checked(index)]; }

    // Null for an empty array.
    TYPE* GetData() noexcept { return m_data.empty() ? nullptr : m_data.data(); }
    const TYPE* GetData() const noexcept { return m_data.empty() ? nullptr : m_data.data(); }

    // Sets the element, growing the array when the index is past the end.
    void SetAtGrow(INT_PTR index, ARG_TYPE element) {
        if (index < 0) AfxThrowInvalidArgException();
        TYPE copy(element);  // the element may live in this array
        if (index >= GetSize()) SetSize(index + 1);
        m_data[static_cast<std::size_t>(index)] = std::move(copy);
    }

    // Returns the index of the new element.
    INT_PTR Add(ARG_TYPE element) {
        TYPE copy(element);
        Guarded([&] { m_data.push_back(std::move(copy)); });
        return GetUpperBound();
    }

    // Appends the elements of `src` (which may be this array); returns the
    // index of the first one appended.
    INT_PTR Append(const CArray& src) {
        INT_PTR first = GetSize();
        std::vector<TYPE> copy = Guarded([&] { return src.m_data; });
        Guarded([&] { m_data.insert(m_data.end(), copy.begin(), copy.end()); });
        return first;
    }

    void Copy(const CArray& src) {
        if (&src == this) return;
        Guarded([&] { m_data = src.m_data; });
    }

    // Inserts `count` copies of the element at `index`; an index past the
    // end grows the array up to it first.
    void InsertAt(INT_PTR index, ARG_TYPE element, INT_PTR count = 1) {
        if (index < 0 || count < 0) AfxThrowInvalidArgException();
        TYPE copy(element);
        if (index > GetSize()) SetSize(index);
        Guarded([&] {
            m_data.insert(m_data.begin() + index, static_cast<std::size_t>(count), copy);
        });
    }

    // Inserts all elements of another array (which may be this one) at `start`.
    void InsertAt(INT_PTR start, const CArray* newArray) {
        if (!newArray || start < 0) AfxThrowInvalidArgException();
        std::vector<TYPE> copy = Guarded([&] { return newArray->m_data; });
        if (start > GetSize()) SetSize(start);
        Guarded([&] { m_data.insert(m_data.begin() + start, copy.begin(), copy.end()); });
    }

    void RemoveAt(INT_PTR index, INT_PTR count = 1) {
        if (index < 0 || count < 0 || index > GetSize() - count) AfxThrowInvalidArgException();
        m_data.erase(m_data.begin() + index, m_data.begin() + index + count);
    }

    void RemoveAll() noexcept { m_data.clear(); }
    void FreeExtra() { m_data.shrink_to_fit(); }

private:
    std::size_t Checked(INT_PTR index) const {
        if (index < 0 || index >= GetSize()) AfxThrowInvalidArgException();
        return static_cast<std::size_t>(index);
    }

    template <class F>
    static auto Guarded(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (const std::bad_alloc&) {
            AfxThrowMemoryException();
        } catch (const std::length_error&) {
            AfxThrowMemoryException();
        }
    }

    std::vector<TYPE> m_data;
};

class CStringArray : public CArray<CString, const CString&> {};
class CByteArray : public CArray<BYTE, BYTE> {};
class CWordArray : public CArray<WORD, WORD> {};
class CDWordArray : public CArray<DWORD, DWORD> {};
class CUIntArray : public CArray<UINT, UINT> {};
class CPtrArray : public CArray<void*, void*> {};
