/*
 * Keeps an in-memory model of Win32 windows, classes, message queues, timers and drawing handles,
 * and answers user-interface calls from it without a real display. One process-wide state behind a
 * single mutex holds all of it except the focus window, which is kept per thread. Messages and
 * timers wait in a queue per thread until GetMessageW or PeekMessageW takes them and
 * DispatchMessageW passes them on. The mutex is not recursive, so it has to be released before
 * calling a window procedure or a function that locks it again. Drawing calls check handles and
 * measure text but produce no pixels.
 */
#include "platform/winuser.h"
#include "platform/locale.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/procid.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/wintime.h"

namespace {

// ---- screen model ---------------------------------------------------------------

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kDpi = 96;
// Insets and GetSystemMetrics share these frame sizes, so a window size that a caller works out
// from the metrics fits the client area GetClientRect reports.
constexpr int kDlgFrame = 3;
constexpr int kBorder = 1;
constexpr int kCaption = 20;
constexpr int kEdge = 2;
constexpr DWORD kBtnFace = 0x00F0F0F0;

// ---- windows ---------------------------------------------------------------------

struct ClassEntry {
    // Its name and menu strings are redirected to the members below, so they outlive the caller's
    // buffers. Share an entry by pointer, since a copied entry would still point into the
    // original's strings.
    WNDCLASSW cls{};
    std::u16string name;
    std::u16string menuName;
};

// Window and id together identify a timer.
struct Timer {
    HWND window;
    UINT_PTR id;
    UINT elapse;
    // GetTickCount64 value, in milliseconds, from which the timer may fire.
    ULONGLONG due;
    TIMERPROC proc;
};

// What one thread has waiting. NextMessage looks at posted messages first, then at due timers, and
// at the quit flag last.
struct Queue {
    std::deque<MSG> posted;
    std::vector<Timer> timers;
    // A flag and not a queued message, so WM_QUIT comes out only when no matching posted message
    // or due timer is left.
    bool quit = false;
    int exitCode = 0;
    // Waited on with the state mutex; posting a message, setting a timer or asking to quit
    // notifies it.
    std::condition_variable wake;
};

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<ClassEntry> cls;
    // Starts as the class's procedure and can be replaced for this one window through
    // SetWindowLongPtrW.
    WNDPROC proc = nullptr;
    std::u16string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    // CreateWindowExW fills in the parent or the owner, not both, depending on WS_CHILD.
    HWND parent = nullptr;   // child windows
    HWND owner = nullptr;    // popups
    int id = 0;
    RECT rect{};             // children: within the parent's client area; others: screen
    DWORD thread = 0;
    HFONT font = nullptr;
    // Cleared at the end of DestroyWindow, so that a shared pointer still held elsewhere can be
    // recognised as stale.
    bool alive = true;
    // There is no update rectangle: the window needs painting as a whole or not at all.
    bool invalid = false;
    bool erase = false;
    // Controls.
    std::vector<std::u16string> items;
    // Progress bar state; the range starts as 0 to 100.
    int pos = 0, low = 0, high = 100, step = 10;
};

// The kind decides which field counts: the font description for a font, the colour for a brush.
struct GdiObject {
    enum Kind { Font, Brush } kind;
    LOGFONTW font{};
    COLORREF colour = 0;
    // Marks shared objects, which DeleteObject leaves in place.
    bool stock = false;
};

struct DeviceContext {
    HWND window = nullptr;
    HGDIOBJ font = nullptr;
    HGDIOBJ brush = nullptr;
};

struct UserState {
    // Guards everything in this structure, including the contents of the windows and queues it
    // points to.
    std::mutex mutex;
    std::map<std::u16string, std::shared_ptr<ClassEntry>> classes;  // by lower-case name
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::vector<HWND> topLevel;  // creation order
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    std::map<HGDIOBJ, std::shared_ptr<GdiObject>> objects;
    std::map<HDC, DeviceContext> dcs;
    // The three handle counters start far apart, so a window, an object and a DC do not get the
    // same value: windows would reach the object range only after 1,015,808 handles.
    std::uintptr_t nextWindow = 0x10010;
    std::uintptr_t nextObject = 0x200010;
    std::uintptr_t nextDc = 0x300010;
    ATOM nextAtom = 0xC000;
    UINT_PTR nextTimer = 0x7000;
    HGDIOBJ guiFont = nullptr;
    HGDIOBJ btnFaceBrush = nullptr;
};

UserState& State() {
    static UserState* state = new UserState;  // outlives every static user
    return *state;
}

// The handle can outlive its window when another thread destroys that window, so GetFocus checks
// it before returning it.
thread_local HWND t_focus = nullptr;

std::u16string Lower(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = WCharLower(c);
    return out;
}

// Counters only go up, so a destroyed window's handle is not given out again and a stale handle
// cannot name a newer window.
HWND MakeHandle(std::uintptr_t& counter) {
    HWND h = reinterpret_cast<HWND>(counter);
    counter += 2;
    return h;
}

// Caller holds the lock. The shared pointer returned keeps the record in memory after the lock is
// released, even if the window is destroyed meanwhile.
std::shared_ptr<Window> Find(UserState& s, HWND h) {
    auto it = s.windows.find(h);
    if (it == s.windows.end() || !it->second->alive) return nullptr;
    return it->second;
}

// The state lock held over one live window: `w` is null, and the thread's
// last error ERROR_INVALID_WINDOW_HANDLE, when the handle names none.
struct LockedWindow {
    // The order of these members matters: they are initialised from top to bottom, so the lock is
    // taken before Find reads the window map.
    UserState& s = State();
    std::lock_guard<std::mutex> lock{s.mutex};
    std::shared_ptr<Window> w;

    explicit LockedWindow(HWND h) : w(Find(s, h)) {
        if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
};

// The window, or null with ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<Window> Get(HWND h) { return LockedWindow(h).w; }

// Makes the queue on first use, so a thread can be posted to before it has asked for a message.
// Caller holds the lock.
Queue& QueueOf(UserState& s, DWORD thread) {
    auto& q = s.queues[thread];
    if (!q) q = std::make_shared<Queue>();
    return *q;
}

// Non-client insets: left, top, right, bottom.
RECT Insets(DWORD style, DWORD exStyle) {
    // WS_CAPTION consists of two bits, WS_BORDER and WS_DLGFRAME, so a caption is there only if
    // both are set. Such a window gets insets 3, 23, 3, 3; one with only WS_BORDER gets 1 on each
    // side.
    int frame = 0;
    if ((style & WS_CAPTION) == WS_CAPTION || (style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME))
        frame = kDlgFrame;
    else if (style & WS_BORDER)
        frame = kBorder;
    int caption = (style & WS_CAPTION) == WS_CAPTION ? kCaption : 0;
    return RECT{frame, frame + caption, frame, frame};
}

// Screen position of the client area's top-left corner. Caller holds the lock.
POINT ClientOrigin(UserState& s, const Window& w);

// A child's rectangle is relative to its parent's client area, so this and ClientOrigin call each
// other up to the top-level window. With a captioned window at (100, 100), the client origin is
// (103, 123) and a child at (10, 10) lands at (113, 133). Caller holds the lock.
RECT ScreenRect(UserState& s, const Window& w) {
    RECT r = w.rect;
    if (w.parent) {
        if (auto p = Find(s, w.parent)) {
            POINT o = ClientOrigin(s, *p);
            r.left += o.x;
            r.right += o.x;
            r.top += o.y;
            r.bottom += o.y;
        }
    }
    return r;
}

POINT ClientOrigin(UserState& s, const Window& w) {
    RECT r = ScreenRect(s, w);
    RECT in = Insets(w.style, w.exStyle);
    return POINT{r.left + in.left, r.top + in.top};
}

bool Matches(UserState& s, const MSG& m, HWND filter, UINT lo, UINT hi) {
    // A filter of -1 accepts only messages that belong to no window, such as those from
    // PostThreadMessageW.
    if (filter == reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1))) {
        if (m.hwnd) return false;
    } else if (filter && m.hwnd != filter) {
        // Messages of the filter window's children count as its own.
        auto w = Find(s, m.hwnd);
        bool child = false;
        // Climbs the whole parent chain, so grandchildren match too. Owned popups have no parent
        // and do not match their owner.
        while (w && w->parent) {
            if (w->parent == filter) {
                child = true;
                break;
            }
            w = Find(s, w->parent);
        }
        if (!child) return false;
    }
    // Two zero bounds mean no range; otherwise both ends are included.
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

// ---- text measuring --------------------------------------------------------------

int LineHeight(const LOGFONTW& f) { return f.lfHeight == 0 ? 16 : std::abs(f.lfHeight); }

// Units below U+2E80 count as half the line height, the others as the full height: at height 12 a
// Latin letter is 6 wide and a kanji 12. Line break characters take no width.
int TextWidth(const LOGFONTW& f, std::u16string_view text) {
    int h = LineHeight(f), width = 0;
    for (char16_t c : text) {
        if (c == u'\r' || c == u'\n') continue;
        width += c < 0x2E80 ? h / 2 : h;
    }
    return width;
}

// The negative height is the Win32 form for character height; LineHeight takes its absolute value,
// 12. The structure starts zeroed, which also terminates the copied face name.
LOGFONTW DefaultFont() {
    LOGFONTW f{};
    f.lfHeight = -12;
    f.lfWeight = 400;
    f.lfCharSet = 1;  // DEFAULT_CHARSET
    const std::u16string_view face = u"DejaVu Sans";
    std::copy(face.begin(), face.end(), f.lfFaceName);
    return f;
}

// A new handle for the object. Caller holds the lock.
HGDIOBJ AddObject(UserState& s, const GdiObject& object) {
    HGDIOBJ h = MakeHandle(s.nextObject);
    s.objects[h] = std::make_shared<GdiObject>(object);
    return h;
}

GdiObject FontObject(const LOGFONTW& font, bool stock = false) {
    GdiObject o{GdiObject::Font};
    o.font = font;
    o.stock = stock;
    return o;
}

GdiObject BrushObject(COLORREF colour, bool stock = false) {
    GdiObject o{GdiObject::Brush};
    o.colour = colour;
    o.stock = stock;
    return o;
}

// Stock objects are made on first use. Caller holds the lock.
HGDIOBJ StockGuiFont(UserState& s) {
    // Marked as stock, so that a caller deleting the shared handle does not take it away from the
    // others.
    if (!s.guiFont) s.guiFont = AddObject(s, FontObject(DefaultFont(), true));
    return s.guiFont;
}

// Falls back twice: a DC without a font uses the stock font, and a font deleted while still
// selected gives the default description. Caller holds the lock.
LOGFONTW FontOfDc(UserState& s, HDC dc) {
    auto it = s.dcs.find(dc);
    HGDIOBJ font = it != s.dcs.end() && it->second.font ? it->second.font : StockGuiFont(s);
    auto o = s.objects.find(font);
    if (o == s.objects.end() || o->second->kind != GdiObject::Font) return DefaultFont();
    return o->second->font;
}

// ---- built-in classes --------------------------------------------------------------

LRESULT ListLikeProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, bool combo);

LRESULT ComboProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    return ListLikeProc(h, msg, wParam, lParam, true);
}
LRESULT ListProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    return ListLikeProc(h, msg, wParam, lParam, false);
}

// Combo and list boxes use different message numbers for the same operations, so the numbers are
// picked first and the handling is shared. Failures return -1. Other messages go to DefWindowProcW
// before the lock is taken, because that function locks for itself.
LRESULT ListLikeProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, bool combo) {
    const UINT add = combo ? CB_ADDSTRING : LB_ADDSTRING;
    const UINT del = combo ? CB_DELETESTRING : LB_DELETESTRING;
    const UINT reset = combo ? CB_RESETCONTENT : LB_RESETCONTENT;
    const UINT count = combo ? CB_GETCOUNT : LB_GETCOUNT;
    const UINT text = combo ? CB_GETLBTEXT : LB_GETTEXT;
    const UINT textLen = combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN;
    const UINT find = combo ? CB_FINDSTRING : LB_FINDSTRING;
    const UINT findExact = combo ? CB_FINDSTRINGEXACT : LB_FINDSTRINGEXACT;
    if (msg != add && msg != del && msg != reset && msg != count && msg != text &&
        msg != textLen && msg != find && msg != findExact)
        return DefWindowProcW(h, msg, wParam, lParam);

    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto w = Find(s, h);
    if (!w) return -1;
    auto& items = w->items;
    // Read as signed, a wParam of -1 fails the range test and can serve as the start position of a
    // search.
    const auto index = static_cast<std::intptr_t>(wParam);
    const bool inRange = index >= 0 && static_cast<size_t>(index) < items.size();
    if (msg == add) {
        if (!lParam) return -1;
        items.emplace_back(reinterpret_cast<LPCWSTR>(lParam));
        return static_cast<LRESULT>(items.size() - 1);
    }
    if (msg == del) {
        if (!inRange) return -1;
        items.erase(items.begin() + index);
        return static_cast<LRESULT>(items.size());
    }
    if (msg == reset) {
        items.clear();
        return 0;
    }
    if (msg == count) return static_cast<LRESULT>(items.size());
    if (msg == textLen) return inRange ? static_cast<LRESULT>(items[index].size()) : -1;
    if (msg == text) {
        if (!inRange || !lParam) return -1;
        auto* out = reinterpret_cast<LPWSTR>(lParam);
        // The message carries no buffer size, so the caller has to provide room for the item's
        // length, as the length message reports it, plus the terminator.
        std::copy(items[index].begin(), items[index].end(), out);
        out[items[index].size()] = u'\0';
        return static_cast<LRESULT>(items[index].size());
    }
    // Find: from the item after wParam (wParam -1: from the start), wrapping.
    if (!lParam || items.empty()) return -1;
    std::u16string wanted = Lower(reinterpret_cast<LPCWSTR>(lParam));
    // With three items and wParam 2, start is 3 and the modulo below wraps it to item 0, so item 2
    // itself is tried last. An index out of range also starts at item 0.
    size_t start = index < 0 || !inRange ? 0 : static_cast<size_t>(index) + 1;
    for (size_t k = 0; k < items.size(); ++k) {
        size_t i = (start + k) % items.size();
        std::u16string item = Lower(items[i]);
        // Exact search compares whole strings, the other one a prefix, both in lower case. An item
        // shorter than the wanted text cannot match.
        bool hit = msg == findExact ? item == wanted
                                    : item.compare(0, wanted.size(), wanted) == 0;
        if (hit) return static_cast<LRESULT>(i);
    }
    return -1;
}

LRESULT ButtonProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != BM_CLICK) return DefWindowProcW(h, msg, wParam, lParam);
    HWND parent;
    int id;
    {
        UserState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto w = Find(s, h);
        // A disabled button swallows the click and its parent hears nothing.
        if (!w || (w->style & WS_DISABLED)) return 0;
        parent = w->parent ? w->parent : w->owner;
        id = w->id;
    }
    // Sent after the lock is released, since the parent's procedure will probably call back into
    // functions that lock. The low word of wParam is the button's id, the high word the click
    // code.
    if (parent)
        SendMessageW(parent, WM_COMMAND, static_cast<WPARAM>(MAKELONG(id, BN_CLICKED)),
                     reinterpret_cast<LPARAM>(h));
    return 0;
}

LRESULT ProgressProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Relies on the progress bar messages being numbered without gaps between these two.
    if (msg < PBM_SETRANGE || msg > PBM_GETPOS) return DefWindowProcW(h, msg, wParam, lParam);
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto w = Find(s, h);
    if (!w) return 0;
    // std::clamp is undefined when the upper bound is below the lower one, so a reversed range
    // shrinks to its low end: with low 10 and high 5 every position becomes 10.
    auto clamp = [&](int v) { return std::clamp(v, w->low, std::max(w->low, w->high)); };
    const int previous = w->pos;
    switch (msg) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
        LRESULT old = MAKELONG(w->low, w->high);
        // PBM_SETRANGE packs two 16-bit limits into lParam, while PBM_SETRANGE32 passes them in
        // separate parameters.
        if (msg == PBM_SETRANGE) {
            w->low = LOWORD(lParam);
            w->high = HIWORD(lParam);
        } else {
            w->low = static_cast<int>(wParam);
            w->high = static_cast<int>(lParam);
        }
        // A position outside the new range moves to its nearest end.
        w->pos = clamp(w->pos);
        return old;
    }
    case PBM_SETPOS: w->pos = clamp(static_cast<int>(wParam)); return previous;
    case PBM_DELTAPOS: w->pos = clamp(w->pos + static_cast<int>(wParam)); return previous;
    case PBM_SETSTEP: {
        int old = w->step;
        w->step = static_cast<int>(wParam);
        return old;
    }
    case PBM_STEPIT:
        w->pos += w->step;
        // A step past the end starts over with the excess: in the range 0 to 100, position 95 and
        // step 10 give 105, then 5. A bar that lands exactly on 100 stays there until the next
        // step.
        if (w->pos > w->high) w->pos = w->low + (w->pos - w->high);
        w->pos = clamp(w->pos);
        return previous;
    case PBM_GETRANGE: return wParam ? w->low : w->high;
    case PBM_GETPOS: return w->pos;
    }
    return 0;
}

LRESULT StaticProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(h, msg, wParam, lParam);
}

void RegisterBuiltIn(UserState& s) {
    // An empty map means first use. Whoever looks up or adds a class must call this first; if
    // another class got in earlier, the map would no longer be empty and the built-in ones would
    // stay missing.
    if (!s.classes.empty()) return;
    const std::pair<const char16_t*, WNDPROC> builtIn[] = {
        {u"STATIC", &StaticProc},   {u"BUTTON", &ButtonProc},
        {u"COMBOBOX", &ComboProc},  {u"LISTBOX", &ListProc},
        {PROGRESS_CLASSW, &ProgressProc}};
    for (const auto& [name, proc] : builtIn) {
        auto e = std::make_shared<ClassEntry>();
        e->name = name;
        e->cls.lpfnWndProc = proc;
        e->cls.lpszClassName = e->name.c_str();
        s.classes[Lower(name)] = e;
    }
}

// The windows to destroy with `h`, in the order of their WM_NCDESTROY:
// owned popups and children before their owner or parent. Caller holds the lock.
void CollectTree(UserState& s, HWND h, std::vector<HWND>& out) {
    // Each dependent window is expanded before `h` is added: a window A with child B, which has
    // child C, gives C, B, A. The map must not change during the walk, as every level of the
    // recursion is iterating over it.
    for (auto& [handle, w] : s.windows)
        if (w->alive && (w->parent == h || w->owner == h)) CollectTree(s, handle, out);
    out.push_back(h);
}

}  // namespace

// ---- classes ---------------------------------------------------------------------------

ATOM RegisterClassW(const WNDCLASSW* wndClass) {
    if (!wndClass || !wndClass->lpszClassName || !*wndClass->lpszClassName || !wndClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    RegisterBuiltIn(s);
    std::u16string key = Lower(wndClass->lpszClassName);
    // Names are compared without case, and the built-in names count as taken.
    if (s.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto e = std::make_shared<ClassEntry>();
    e->cls = *wndClass;
    e->name = wndClass->lpszClassName;
    e->cls.lpszClassName = e->name.c_str();
    // Values below 0x10000 are integer resource ids in pointer form and are kept as they are;
    // reading one as text would touch an invalid address.
    if (wndClass->lpszMenuName && reinterpret_cast<std::uintptr_t>(wndClass->lpszMenuName) >= 0x10000) {
        e->menuName = wndClass->lpszMenuName;
        e->cls.lpszMenuName = e->menuName.c_str();
    }
    s.classes[key] = e;
    return s.nextAtom++;
}

BOOL GetClassInfoW(HINSTANCE, LPCWSTR className, WNDCLASSW* wndClass) {
    if (!className || !wndClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    RegisterBuiltIn(s);
    auto it = s.classes.find(Lower(className));
    if (it == s.classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return FALSE;
    }
    *wndClass = it->second->cls;
    // The name and menu pointers copied out lead into the stored entry, which stays in the map for
    // good.
    return TRUE;
}

// ---- windows ---------------------------------------------------------------------------

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE, LPVOID) {
    UserState& s = State();
    HWND h;
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        RegisterBuiltIn(s);
        auto cls = className ? s.classes.find(Lower(className)) : s.classes.end();
        if (cls == s.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        auto p = parent ? Find(s, parent) : nullptr;
        if (parent && !p) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // A child cannot exist without a parent, whereas a popup may do without an owner.
        if ((style & WS_CHILD) && !p) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        auto w = std::make_shared<Window>();
        w->cls = cls->second;
        w->proc = cls->second->cls.lpfnWndProc;
        w->text = windowName ? windowName : u"";
        w->style = style;
        w->exStyle = exStyle;
        if (style & WS_CHILD) {
            w->parent = parent;
            w->id = static_cast<int>(reinterpret_cast<std::intptr_t>(menu));
        } else {
            // A popup's owner is the top-level window above the given one.
            HWND owner = parent;
            // Given a button inside a dialog, the loop climbs to the dialog and makes that the
            // owner.
            while (owner) {
                auto o = Find(s, owner);
                if (!o || !o->parent) break;
                owner = o->parent;
            }
            w->owner = owner;
        }
        w->rect = RECT{x, y, x + width, y + height};
        w->thread = GetCurrentThreadId();
        h = w->handle = MakeHandle(s.nextWindow);
        // Has to happen before the creation messages, so that the procedure can already use the
        // handle while handling them.
        s.windows[h] = w;
        if (!(style & WS_CHILD)) s.topLevel.push_back(h);
        proc = w->proc;
    }
    // The lock is free by now, because the procedure may call any function here. WM_NCCREATE
    // refuses with zero and WM_CREATE with -1; a refusal of the first skips the second.
    if (!proc(h, WM_NCCREATE, 0, 0) || proc(h, WM_CREATE, 0, 0) == -1) {
        // The refused window goes through the normal teardown, so its procedure still receives the
        // destroy messages. The error is set afterwards, so their handlers cannot overwrite it.
        DestroyWindow(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return h;
}

BOOL DestroyWindow(HWND window) {
    UserState& s = State();
    std::vector<HWND> tree;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!Find(s, window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // The list is taken once under the lock and then walked without it. Handlers may destroy
        // windows themselves, so each handle is checked again before it is used.
        CollectTree(s, window, tree);
    }
    // WM_DESTROY from the top down, WM_NCDESTROY from the bottom up.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
        if (IsWindow(*it)) SendMessageW(*it, WM_DESTROY, 0, 0);
    for (HWND h : tree) {
        std::shared_ptr<Window> w;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            w = Find(s, h);
        }
        if (!w) continue;
        // The record is still registered here, so the handler can read the window's text or data
        // one last time.
        SendMessageW(h, WM_NCDESTROY, 0, 0);
        std::lock_guard<std::mutex> lock(s.mutex);
        // The shared pointer keeps the record valid for this write even if the handler has already
        // destroyed the window itself.
        w->alive = false;
        s.windows.erase(h);
        s.topLevel.erase(std::remove(s.topLevel.begin(), s.topLevel.end(), h), s.topLevel.end());
        // Drops what is still waiting for the window in every thread's queue, so that nothing is
        // delivered to a dead handle.
        for (auto& [thread, q] : s.queues) {
            std::erase_if(q->timers, [h](const Timer& t) { return t.window == h; });
            std::erase_if(q->posted, [h](const MSG& m) { return m.hwnd == h; });
        }
        // Reaches only the calling thread's focus; other threads find out in GetFocus.
        if (t_focus == h) t_focus = nullptr;
    }
    return TRUE;
}

BOOL IsWindow(HWND window) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return Find(s, window) ? TRUE : FALSE;
}

// Looks through all levels of parents. Owned popups do not count, and a window is not its own
// child.
BOOL IsChild(HWND parent, HWND window) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto w = Find(s, window);
    while (w && w->parent) {
        if (w->parent == parent) return TRUE;
        w = Find(s, w->parent);
    }
    return FALSE;
}

HWND GetParent(HWND window) {
    auto w = Get(window);
    if (!w) return nullptr;
    // For a popup this is the owner, so the result need not be a parent in the sense of IsChild.
    return w->parent ? w->parent : w->owner;
}

HWND GetWindow(HWND window, UINT command) {
    auto w = Get(window);
    if (!w) return nullptr;
    if (command != GW_OWNER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return w->owner;
}

// Default answers for messages a procedure leaves alone. The cases that touch the state lock it
// themselves, so the caller must not hold the lock.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    // Zero here would make CreateWindowExW give up.
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_SETTEXT: {
        UserState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto w = Find(s, window);
        if (!w) return FALSE;
        w->text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"";
        return TRUE;
    }
    case WM_GETTEXT: {
        UserState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto w = Find(s, window);
        if (!w || wParam == 0 || !lParam) return 0;
        // The size includes the terminator: with room for 4, the text Hello comes out as Hel and
        // the result is 3.
        size_t n = std::min<size_t>(w->text.size(), wParam - 1);
        auto* out = reinterpret_cast<LPWSTR>(lParam);
        std::copy_n(w->text.begin(), n, out);
        out[n] = u'\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        UserState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto w = Find(s, window);
        return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_SETFONT: {
        UserState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (auto w = Find(s, window)) w->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    }
    case WM_GETFONT: {
        UserState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto w = Find(s, window);
        return w ? reinterpret_cast<LRESULT>(w->font) : 0;
    }
    case WM_ERASEBKGND: {
        HBRUSH brush = nullptr;
        {
            UserState& s = State();
            std::lock_guard<std::mutex> lock(s.mutex);
            auto w = Find(s, window);
            if (w) brush = w->cls->cls.hbrBackground;
        }
        // Zero tells the sender that nothing was erased. The lock has been released above because
        // GetClientRect and FillRect take it again.
        if (!brush) return 0;
        RECT r;
        GetClientRect(window, &r);
        FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
        return 1;
    }
    default: return 0;
    }
}

// Lets a replacement procedure hand messages on to the one that SetWindowLongPtrW returned.
LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(window, message, wParam, lParam) : 0;
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Goes through the window's own procedure, so a subclassed window can change or refuse the
    // text.
    return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int maxCount) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        // Emptied on failure too, so the caller does not go on with old buffer contents.
        if (buffer && maxCount > 0) buffer[0] = u'\0';
        return 0;
    }
    if (!buffer || maxCount <= 0) return 0;
    return static_cast<int>(SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(maxCount),
                                         reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND window) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

// Zero is both the failure result and a possible value. Success does not reset the last error, so
// a caller that has to tell them apart clears it first.
LONG GetWindowLongW(HWND window, int index) {
    auto w = Get(window);
    if (!w) return 0;
    switch (index) {
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
    case GWL_ID: return w->id;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
    }
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
    // Held to the end of the function, so that reading the old value and storing the new one
    // cannot be split by another thread's change.
    LockedWindow locked(window);
    auto& w = locked.w;
    if (!w) return 0;
    LONG old;
    switch (index) {
    case GWL_STYLE: old = static_cast<LONG>(w->style); w->style = static_cast<DWORD>(value); break;
    case GWL_EXSTYLE: old = static_cast<LONG>(w->exStyle); w->exStyle = static_cast<DWORD>(value); break;
    case GWL_ID: old = w->id; w->id = value; break;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
    }
    return old;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    if (index != GWLP_WNDPROC) return GetWindowLongW(window, index);
    auto w = Get(window);
    return w ? reinterpret_cast<LONG_PTR>(w->proc) : 0;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    // Has to come before the lock below, because SetWindowLongW takes it itself. Only the
    // procedure is kept at pointer size.
    if (index != GWLP_WNDPROC) return SetWindowLongW(window, index, static_cast<LONG>(value));
    LockedWindow locked(window);
    auto& w = locked.w;
    if (!w) return 0;
    // SendMessageW calls the stored procedure without testing it, so a null one must not get in.
    if (!value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDPROC old = w->proc;
    w->proc = reinterpret_cast<WNDPROC>(value);
    return reinterpret_cast<LONG_PTR>(old);
}

BOOL EnableWindow(HWND window, BOOL enable) {
    BOOL wasDisabled;
    {
        LockedWindow locked(window);
        auto& w = locked.w;
        if (!w) return FALSE;
        wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
        if (enable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
        // Both sides are 0 or 1, and equal means nothing changes: a disabled window (1) told to
        // stay disabled (!enable is 1) returns here without WM_ENABLE.
        if (wasDisabled == !enable) return wasDisabled;
    }
    SendMessageW(window, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
    auto w = Get(window);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int command) {
    BOOL wasVisible;
    {
        LockedWindow locked(window);
        auto& w = locked.w;
        if (!w) return FALSE;
        wasVisible = (w->style & WS_VISIBLE) ? TRUE : FALSE;
        // Every command other than SW_HIDE simply makes the window visible; position and size stay
        // as they are.
        if (command == SW_HIDE)
            w->style &= ~WS_VISIBLE;
        else
            w->style |= WS_VISIBLE;
    }
    return wasVisible;
}

BOOL IsWindowVisible(HWND window) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A window counts as visible only if it and all its parents have WS_VISIBLE. The state of an
    // owner plays no part.
    auto w = Find(s, window);
    while (w) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!w->parent) return TRUE;
        w = Find(s, w->parent);
    }
    return FALSE;
}

namespace {

// Whether the window exists and the rectangle to fill is there; else the
// reason as the last error.
bool WantRect(const LockedWindow& locked, LPRECT rect) {
    // The last error was already set when LockedWindow failed to find the window.
    if (!locked.w) return false;
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// Moves `point` by the window's client origin: into screen terms with
// direction 1, back into client terms with -1. A missing point counts as a
// bad window handle.
BOOL ShiftByClientOrigin(HWND window, LPPOINT point, int direction) {
    LockedWindow locked(window);
    if (!locked.w || !point) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // With a client origin of (103, 123), the client point (10, 10) becomes (113, 133) on the
    // screen, and direction -1 turns it back.
    POINT o = ClientOrigin(locked.s, *locked.w);
    point->x += direction * o.x;
    point->y += direction * o.y;
    return TRUE;
}

}  // namespace

BOOL GetWindowRect(HWND window, LPRECT rect) {
    LockedWindow locked(window);
    if (!WantRect(locked, rect)) return FALSE;
    *rect = ScreenRect(locked.s, *locked.w);
    return TRUE;
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    LockedWindow locked(window);
    if (!WantRect(locked, rect)) return FALSE;
    const auto& w = locked.w;
    // A captioned window of 200 by 100 loses 6 across and 26 down, leaving 194 by 74. One smaller
    // than its frame gets zero, not a negative size.
    RECT in = Insets(w->style, w->exStyle);
    *rect = RECT{0, 0, std::max(0, w->rect.right - w->rect.left - in.left - in.right),
                 std::max(0, w->rect.bottom - w->rect.top - in.top - in.bottom)};
    return TRUE;
}

BOOL ClientToScreen(HWND window, LPPOINT point) { return ShiftByClientOrigin(window, point, 1); }

BOOL ScreenToClient(HWND window, LPPOINT point) { return ShiftByClientOrigin(window, point, -1); }

// Changes only the stored rectangle and the visible flag: the z-order argument is ignored and no
// message is sent. A child's position is relative to its parent's client area.
BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
    {
        LockedWindow locked(window);
        auto& w = locked.w;
        if (!w) return FALSE;
        RECT r = w->rect;
        if (!(flags & SWP_NOMOVE)) {
            // Moving keeps the size, so the far edges shift by the same distance, worked out
            // before left and top are overwritten. An extent of 10 to 110 moved to x 30 gains 20
            // and becomes 30 to 130.
            r.right += x - r.left;
            r.bottom += y - r.top;
            r.left = x;
            r.top = y;
        }
        if (!(flags & SWP_NOSIZE)) {
            // Builds on the position after any move above, so moving and resizing in one call
            // agree. Negative sizes become zero.
            r.right = r.left + std::max(0, cx);
            r.bottom = r.top + std::max(0, cy);
        }
        w->rect = r;
        if (flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
        if (flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
    }
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    if (!SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE))
        return FALSE;
    if (repaint) InvalidateRect(window, nullptr, TRUE);
    return TRUE;
}

BOOL InvalidateRect(HWND window, LPCRECT, BOOL erase) {
    LockedWindow locked(window);
    auto& w = locked.w;
    if (!w) return FALSE;
    w->invalid = true;
    // Once requested, erasing stays pending until the next update, even if a later call does not
    // ask for it.
    w->erase = w->erase || erase;
    return TRUE;
}

// A visible window with an update region gets WM_ERASEBKGND (when asked) and
// WM_PAINT; drawing itself goes nowhere.
BOOL UpdateWindow(HWND window) {
    bool erase, paint;
    {
        LockedWindow locked(window);
        auto& w = locked.w;
        if (!w) return FALSE;
        paint = w->invalid && (w->style & WS_VISIBLE);
        erase = paint && w->erase;
        // Cleared before the messages go out, so an InvalidateRect made inside a paint handler is
        // kept for the next update. A hidden window keeps both flags until it is updated while
        // visible.
        if (paint) w->invalid = w->erase = false;
    }
    if (erase) {
        HDC dc = GetDC(window);
        SendMessageW(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        ReleaseDC(window, dc);
    }
    if (paint) SendMessageW(window, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL RedrawWindow(HWND window, LPCRECT update, void*, UINT flags) {
    // InvalidateRect reports a bad window by itself; without that flag the handle has to be
    // checked here.
    if (flags & RDW_INVALIDATE) {
        if (!InvalidateRect(window, update, (flags & RDW_ERASE) ? TRUE : FALSE)) return FALSE;
    } else if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (flags & RDW_UPDATENOW) return UpdateWindow(window);
    return TRUE;
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam) {
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<HWND> snapshot;
    {
        UserState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Newest window first. Working from a copy lets the callback run without the lock and
        // create or destroy windows; handles that have died by their turn are skipped.
        snapshot.assign(s.topLevel.rbegin(), s.topLevel.rend());
    }
    for (HWND h : snapshot)
        if (IsWindow(h) && !callback(h, lParam)) break;
    return TRUE;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Covers top-level windows only, newest first, so of several matches the latest created wins.
    for (auto it = s.topLevel.rbegin(); it != s.topLevel.rend(); ++it) {
        auto w = Find(s, *it);
        if (!w) continue;
        // A null class or title matches everything, and both comparisons ignore case.
        if (className && Lower(className) != Lower(w->cls->name)) continue;
        if (windowName && Lower(windowName) != Lower(w->text)) continue;
        return *it;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    auto w = Get(window);
    if (!w) return 0;
    if (processId) *processId = GetCurrentProcessId();
    return w->thread;
}

HWND GetForegroundWindow() { return nullptr; }

HRESULT CoAllowSetForegroundWindow(IUnknown* object, LPVOID) {
    return object ? S_OK : E_INVALIDARG;
}

HWND SetFocus(HWND window) {
    if (window && !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND previous = t_focus;
    if (previous == window) return previous;
    // Set before either message is sent, so a handler calling GetFocus already sees the new
    // window.
    t_focus = window;
    if (previous && IsWindow(previous))
        SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    if (window) SendMessageW(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND GetFocus() {
    if (t_focus && !IsWindow(t_focus)) t_focus = nullptr;
    return t_focus;
}

// ---- messages ------------------------------------------------------------------------------

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Get releases the lock before the procedure runs, and the shared pointer keeps the record
    // alive if the procedure destroys its own window. The call runs on the calling thread,
    // whichever thread created the window.
    auto w = Get(window);
    if (!w) return 0;
    return w->proc(window, message, wParam, lParam);
}

namespace {

BOOL PostTo(DWORD thread, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    Queue& q = QueueOf(s, thread);
    // Without a pointing device the cursor stands where a mouse message says
    // it is (its client point on the screen); elsewhere at (0, 0).
    POINT cursor{0, 0};
    if (message >= 0x0200 && message <= 0x020E && window) {
        if (auto w = Find(s, window)) {
            POINT o = ClientOrigin(s, *w);
            // The casts to SHORT keep the sign: a low word of 0xFFFF is -1, one pixel left of the
            // client area, and not 65535.
            cursor = POINT{o.x + static_cast<SHORT>(LOWORD(lParam)), o.y + static_cast<SHORT>(HIWORD(lParam))};
        }
    }
    q.posted.push_back(MSG{window, message, wParam, lParam, GetTickCount(), cursor});
    q.wake.notify_all();
    return TRUE;
}

// The next message for the calling thread, or false. Caller holds the lock.
bool NextMessage(UserState& s, Queue& q, MSG* msg, HWND filter, UINT lo, UINT hi, bool remove) {
    // Oldest first; messages the filter rejects keep their place for a later call.
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!Matches(s, *it, filter, lo, hi)) continue;
        *msg = *it;
        if (remove) q.posted.erase(it);
        return true;
    }
    ULONGLONG now = GetTickCount64();
    // WM_TIMER is made on the spot and not queued, so a timer that has been due for several
    // periods still yields one message.
    for (auto& t : q.timers) {
        if (t.due > now) continue;
        MSG m{t.window, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), GetTickCount(), POINT{0, 0}};
        if (!Matches(s, m, filter, lo, hi)) continue;
        *msg = m;
        // Counted from now, not from the old due time: a 100 ms timer due at 1000 but taken at
        // 1350 is next due at 1450, so missed periods do not pile up. A peek without removal
        // leaves it due.
        if (remove) t.due = now + t.elapse;
        return true;
    }
    // Quitting ignores the window filter but obeys the message range. Taking the message clears
    // the flag, so it is delivered once.
    if (q.quit && ((lo == 0 && hi == 0) || (WM_QUIT >= lo && WM_QUIT <= hi))) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.exitCode), 0, GetTickCount(), POINT{0, 0}};
        if (remove) q.quit = false;
        return true;
    }
    return false;
}

}  // namespace

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD thread = GetCurrentThreadId();
    if (window) {
        auto w = Get(window);
        if (!w) return FALSE;
        // The message goes to the thread that created the window, whoever posts it; without a
        // window it stays with the caller.
        thread = w->thread;
    }
    return PostTo(thread, window, message, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return PostTo(threadId, nullptr, message, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    Queue& q = QueueOf(s, GetCurrentThreadId());
    q.quit = true;
    q.exitCode = exitCode;
    q.wake.notify_all();
}

// Looks once and never waits. Without PM_REMOVE the message stays and will be found again.
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
    if (!msg) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    Queue& q = QueueOf(s, GetCurrentThreadId());
    return NextMessage(s, q, msg, window, filterMin, filterMax, (removeMessage & PM_REMOVE) != 0)
               ? TRUE
               : FALSE;
}

// The result has three meanings: -1 for an error, 0 for WM_QUIT and 1 for anything else. A loop
// that only tests for nonzero would go on after an error.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    if (!msg) {
        SetLastError(ERROR_NOACCESS);
        return -1;
    }
    // The value -1 is a filter for messages without a window and not a handle, so it is exempt
    // from the check.
    if (window && window != reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1)) && !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    UserState& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto queue = s.queues[GetCurrentThreadId()];
    if (!queue) queue = s.queues[GetCurrentThreadId()] = std::make_shared<Queue>();
    for (;;) {
        if (NextMessage(s, *queue, msg, window, filterMin, filterMax, true))
            return msg->message == WM_QUIT ? FALSE : TRUE;
        // Sleeps until the earliest timer is due, or without limit if there is none. Waiting
        // releases the lock so that other threads can post, and each wake-up goes back to
        // NextMessage, which makes early ones harmless.
        ULONGLONG now = GetTickCount64(), next = 0;
        for (const auto& t : queue->timers)
            if (next == 0 || t.due < next) next = t.due;
        if (next)
            queue->wake.wait_for(lock, std::chrono::milliseconds(next > now ? next - now : 0));
        else
            queue->wake.wait(lock);
    }
}

BOOL TranslateMessage(const MSG* msg) {
    // Keys arrive here already as the characters they stand for.
    return msg && (msg->message == WM_KEYDOWN) ? TRUE : FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) return 0;
    // NextMessage puts a timer's callback into lParam. It is called directly, and the window's
    // procedure does not see the message.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    // Thread messages have no procedure to go to, so a loop that expects them must handle them
    // before dispatching.
    if (!msg->hwnd) return 0;
    return SendMessageW(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    DWORD thread = GetCurrentThreadId();
    if (window) {
        auto w = Get(window);
        if (!w) return 0;
        // A thread's message loop looks only at its own queue, so the timer has to go to the
        // window's thread and not to the caller's.
        thread = w->thread;
    }
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    Queue& q = QueueOf(s, thread);
    // Without a window the id passed in is ignored and a new one is handed out, which KillTimer
    // needs together with a null window.
    if (!window) id = s.nextTimer++;
    // Intervals under 10 ms are raised to 10; with zero the timer would be due again at once.
    elapse = std::max<UINT>(elapse, 10);
    // Setting the same window and id again restarts that timer with the new values instead of
    // adding a second one.
    std::erase_if(q.timers, [&](const Timer& t) { return t.window == window && t.id == id; });
    q.timers.push_back(Timer{window, id, elapse, GetTickCount64() + elapse, proc});
    // The thread may be asleep until a later time and has to work out its wait again.
    q.wake.notify_all();
    // Zero means failure, so a window timer with id 0 reports 1 while the stored id stays 0.
    return window ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Searches the queues of all threads, so a timer can be stopped from a thread other than the
    // one it fires on.
    for (auto& [thread, q] : s.queues) {
        size_t before = q->timers.size();
        std::erase_if(q->timers, [&](const Timer& t) { return t.window == window && t.id == id; });
        if (q->timers.size() != before) return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// ---- screen, parameters, language -----------------------------------------------------------

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN: return kScreenWidth;
    case SM_CYSCREEN: return kScreenHeight;
    case SM_CXBORDER:
    case SM_CYBORDER: return kBorder;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return kDlgFrame;
    case SM_CYCAPTION: return kCaption;
    case SM_CXEDGE:
    case SM_CYEDGE: return kEdge;
    default: return 0;
    }
}

DWORD GetSysColor(int index) { return index == COLOR_BTNFACE ? kBtnFace : 0; }

HBRUSH GetSysColorBrush(int index) {
    if (index != COLOR_BTNFACE) return nullptr;
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Made once and marked as stock, so deleting the shared brush has no effect.
    if (!s.btnFaceBrush) s.btnFaceBrush = AddObject(s, BrushObject(kBtnFace, true));
    return s.btnFaceBrush;
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    // The name is an integer id in pointer form, and the cursor handle returned is that same
    // number, so nothing needs to be stored.
    auto id = reinterpret_cast<std::uintptr_t>(name);
    if (instance || id < 32512 || id > 32651) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HCURSOR>(id);  // system cursors are shared; never freed
}

BOOL SystemParametersInfoW(UINT action, UINT, LPVOID pvParam, UINT) {
    if (action != SPI_GETNONCLIENTMETRICS || !pvParam) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* m = static_cast<NONCLIENTMETRICSW*>(pvParam);
    // The caller states the structure's size, which must match exactly. The whole structure is
    // then overwritten, so cbSize is filled in again below.
    if (m->cbSize != sizeof(NONCLIENTMETRICSW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const LOGFONTW f = DefaultFont();
    *m = NONCLIENTMETRICSW{};
    m->cbSize = sizeof(NONCLIENTMETRICSW);
    m->iBorderWidth = kBorder;
    m->iScrollWidth = m->iScrollHeight = 17;
    m->iCaptionWidth = m->iCaptionHeight = kCaption;
    m->iSmCaptionWidth = m->iSmCaptionHeight = kCaption;
    m->iMenuWidth = m->iMenuHeight = 19;
    m->lfCaptionFont = m->lfSmCaptionFont = m->lfMenuFont = m->lfStatusFont = m->lfMessageFont = f;
    return TRUE;
}

void DragAcceptFiles(HWND window, BOOL accept) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only records the style bit; an unknown window is ignored without an error.
    if (auto w = Find(s, window)) {
        if (accept)
            w->exStyle |= WS_EX_ACCEPTFILES;
        else
            w->exStyle &= ~WS_EX_ACCEPTFILES;
    }
}

// The low 16 bits of a locale id are its language id: 0x00010411 and 0x00000411 both give 0x0411.
LANGID GetUserDefaultLangID() {
    // One setting decides the user's language for every platform call: the
    // user default locale (ZELSV_LOCALE, Japanese unless it names another).
    return static_cast<LANGID>(GetUserDefaultLCID() & 0xFFFF);
}

// ---- drawing ---------------------------------------------------------------------------------

HDC GetDC(HWND window) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null window is allowed and gives a DC that belongs to no window.
    if (window && !Find(s, window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HDC dc = MakeHandle(s.nextDc);
    DeviceContext& d = s.dcs[dc];
    d.window = window;
    // Selected from the start, so the first SelectObject of a font has a previous handle to
    // return, which the caller can put back later.
    d.font = StockGuiFont(s);
    return dc;
}

int ReleaseDC(HWND, HDC dc) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.dcs.erase(dc) ? 1 : 0;
}

int GetDeviceCaps(HDC dc, int index) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.dcs.count(dc)) return 0;
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return kDpi;
    case HORZRES: return kScreenWidth;
    case VERTRES: return kScreenHeight;
    default: return 0;
    }
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto d = s.dcs.find(dc);
    auto o = s.objects.find(object);
    if (d == s.dcs.end() || o == s.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A DC holds one font and one brush, and the object's kind picks the one to replace. The
    // reference makes the assignment below change the DC itself.
    HGDIOBJ& slot = o->second->kind == GdiObject::Font ? d->second.font : d->second.brush;
    HGDIOBJ previous = slot;
    slot = object;
    return previous;
}

HGDIOBJ GetStockObject(int index) {
    if (index != DEFAULT_GUI_FONT) return nullptr;
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return StockGuiFont(s);
}

int GetObjectW(HGDIOBJ object, int size, LPVOID buffer) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto o = s.objects.find(object);
    if (o == s.objects.end() || o->second->kind != GdiObject::Font) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!buffer) return sizeof(LOGFONTW);
    // Copies no more than the caller's size, so a smaller buffer receives just the first bytes of
    // the LOGFONTW; the result is the number copied.
    int n = std::min<int>(size, sizeof(LOGFONTW));
    if (n <= 0) return 0;
    std::memcpy(buffer, &o->second->font, static_cast<size_t>(n));
    return n;
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return AddObject(s, FontObject(*font));
}

HBRUSH CreateSolidBrush(COLORREF colour) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return AddObject(s, BrushObject(colour));
}

BOOL DeleteObject(HGDIOBJ object) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto o = s.objects.find(object);
    if (o == s.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Stock objects report success but stay, because others share the handle. A DC that still has
    // a deleted font selected falls back in FontOfDc.
    if (!o->second->stock) s.objects.erase(o);
    return TRUE;
}

// Only measures: the result is the text's height, and the rectangle changes only with DT_CALCRECT,
// where its top-left corner stays fixed.
int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format) {
    if (!text || !rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LOGFONTW f;
    {
        UserState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.dcs.count(dc)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        f = FontOfDc(s, dc);
    }
    // A negative count means the text runs to its terminator.
    std::u16string_view all = count < 0 ? std::u16string_view(text) : std::u16string_view(text, static_cast<size_t>(count));
    int lines = 0, width = 0;
    size_t start = 0;
    for (;;) {
        // Lines end at newlines only and are not wrapped to the rectangle. In the default font, ab
        // and cde on two lines measure max(12, 18) = 18 wide and 2 * 12 = 24 high. A newline at
        // the end adds one more, empty line.
        size_t end = all.find(u'\n', start);
        std::u16string_view line = all.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        width = std::max(width, TextWidth(f, line));
        ++lines;
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    int height = lines * LineHeight(f);
    if (format & DT_CALCRECT) {
        rect->right = rect->left + width;
        rect->bottom = rect->top + height;
    }
    return height;
}

BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, LPSIZE size) {
    if (!size || (!text && count > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.dcs.count(dc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    LOGFONTW f = FontOfDc(s, dc);
    // Measured as a single line, so line breaks add neither width nor height. The test keeps a
    // null text or a negative count away from the string view; the width is then 0, but the height
    // is still a full line.
    size->cx = count > 0 ? TextWidth(f, std::u16string_view(text, static_cast<size_t>(count))) : 0;
    size->cy = LineHeight(f);
    return TRUE;
}

int FillRect(HDC dc, LPCRECT rect, HBRUSH brush) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The arguments are checked as if something were filled, so a bad handle still shows up as a
    // failure.
    if (!s.dcs.count(dc) || !rect || !s.objects.count(brush)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

BOOL PatBlt(HDC dc, int, int, int, int, DWORD) {
    UserState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.dcs.count(dc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
